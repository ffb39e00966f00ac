# Grammar languages: the handle a grammar package gives, with a name for
# display, and the grammar's metadata.

#' Grammar languages and their metadata
#'
#' A language is a grammar compiled into a grammar package, such as
#' `quillmoss.json`, whose `language()` function returns its handle. Every
#' function of quillmoss that takes a `language` accepts the grammar's name
#' (or an alias, see [languages()]), that handle as it is, or a
#' `quillmoss_language` object, which adds a name for display.
#' `language_load("json")` loads the grammar package `quillmoss.json` and
#' names the language `"json"`; so does `language_load("JSON")`.
#'
#' Symbols are the grammar's node types, numbered from 0 as the runtime
#' numbers them; fields are numbered from 1; parse states from 0. These are
#' identifiers, not R indices: they are the numbers that [node_symbol()],
#' [node_parse_state()] and [node_child_by_field_id()] use.
#'
#' @param language The language: a name such as `"r"` or an alias such as
#'   `"R"` (see [languages()]), a language handle from a grammar package, or
#'   a `quillmoss_language`.
#' @param name For `language_load()`, the grammar's name, in any case, or
#'   one of its aliases (see [languages()]): `"json"` loads the grammar
#'   package `quillmoss.json`. For `language_new()`, the name to show.
#'   For `language_symbol_for_name()` and `language_field_id_for_name()`, a
#'   character vector of names to look up.
#' @param handle A language handle from a grammar package.
#' @param symbol Integer vector of symbol identifiers.
#' @param field Integer vector of field identifiers.
#' @param named For `language_symbol_for_name()`: look up named node types
#'   (`TRUE`) or anonymous ones such as punctuation (`FALSE`).
#' @param state A parse state, from 0 to `language_state_count() - 1`.
#' @param x A `quillmoss_language`.
#' @param ... Ignored.
#'
#' @return
#' * `language_load()`, `language_new()`: a `quillmoss_language`.
#' * `language_symbol_count()`, `language_field_count()`,
#'   `language_state_count()`: a single integer.
#' * `language_symbols()`: a data frame with one row per symbol: `symbol`
#'   (its identifier), `name`, and `named` (`TRUE` for a named node type,
#'   `FALSE` for an anonymous one, `NA` for a symbol that no lookup by name
#'   gives back: hidden rules, and names used by several symbols).
#' * `language_fields()`: a data frame with one row per field: `field` (its
#'   identifier) and `name`.
#' * `language_symbol_name()`, `language_field_name_for_id()`: a character
#'   vector as long as the identifiers given, `NA` where the grammar has no
#'   such identifier.
#' * `language_symbol_for_name()`, `language_field_id_for_name()`: an
#'   integer vector as long as the names given, `NA` for names the grammar
#'   does not have.
#' * `language_next_state()`: the parse state that the grammar moves to from
#'   `state` on `symbol`, an integer vector as long as the longer argument.
#'
#' @examplesIf requireNamespace("quillmoss.json", quietly = TRUE)
#' json <- language_load("json")
#' json
#' language_new(quillmoss.json::language(), "JSON")
#' language_symbol_count(json)
#' language_field_count(json)
#' language_state_count(json)
#' head(language_symbols(json))
#' language_fields(json)
#' language_symbol_name(json, c(1, 2, 65535))
#' language_symbol_for_name(json, c("pair", "nonsense"))
#' language_symbol_for_name(json, ":", named = FALSE)
#' language_field_name_for_id(json, 1:3)
#' language_field_id_for_name(json, c("key", "value"))
#' language_next_state(json, 1, language_symbol_for_name(json, "object"))
#' @seealso [saving] for saving these objects and sending them to workers.
#' @name language
NULL

#' @rdname language
#' @export
language_load <- function(name) {
  call <- sys.call()
  check_string(name, "name", call)
  load_language_named(name, "name", call)
}

#' @rdname language
#' @export
language_new <- function(handle, name) {
  call <- sys.call()
  if (typeof(handle) != "externalptr" || is.object(handle)) {
    abort(sprintf("`handle` must be a language handle (an external pointer), not %s.", describe(handle)), call)
  }
  check_string(name, "name", call)
  # The name goes into messages, printed output and cache keys, which R
  # cannot build from a string marked as bytes.
  if (Encoding(name) == "bytes" || !validUTF8(name)) {
    abort("`name` must be valid UTF-8 text.", call)
  }
  if (is_cleared(handle)) {
    abort(restored_message("handle", "was", "get it again from its grammar package"), call)
  }
  language <- new_language(handle, name)
  check_language(language, "handle", call)
  language
}

# `package`: the grammar package the handle came from, which loads the
# language again in another session (see ?saving); looked up among the
# loaded grammar packages when not given.
new_language <- function(handle, name, package = grammar_package_of(handle)) {
  structure(list(handle = handle, name = name), package = package, class = "quillmoss_language")
}

# A language argument as a quillmoss_language: a grammar's name or alias
# (see ?languages), a handle, or a quillmoss_language. A bare handle is
# named after what the user wrote: `quillmoss.json::language()` gives
# "json", a variable gives its name.
as_language <- function(x, arg = "language", call = sys.call(-1), expr = NULL) {
  if (is.character(x) && !is.object(x) && length(x) == 1 && !is.na(x)) {
    return(load_language_named(x, arg, call))
  }
  if (typeof(x) == "externalptr" && !is.object(x)) {
    # A bare handle has no name that says which grammar to load again.
    if (is_cleared(x)) {
      abort(restored_message(arg, "was", "get it again from its grammar package"), call)
    }
    x <- new_language(x, language_name_from(expr))
  }
  check_language(x, arg, call)
  x
}

check_language <- function(x, arg = "language", call = sys.call(-1)) {
  if (!inherits(x, "quillmoss_language")) {
    abort(sprintf(
      "`%s` must be a language name such as \"r\", a quillmoss_language or a language handle from a grammar package, not %s.",
      arg, describe(x)
    ), call)
  }
  # Handles of this package name their kind; a grammar's handle names none.
  kind <- .Call(c_qm_handle_kind, x$handle)
  if (is_cleared(x$handle)) {
    if (is.na(kind) || kind %in% c("parser", "tree", "cursor", "query")) {
      abort(restored_message(arg, "was", "get it again from its grammar package"), call)
    }
    problem <- language_revival_problem(x)
    if (!is.null(problem)) {
      abort(revival_message(arg, problem), call)
    }
  }
  if (kind %in% c("parser", "tree", "cursor", "query")) {
    abort(sprintf("`%s` must be a language handle, not a %s handle.", arg, kind), call)
  }
}

language_name_from <- function(expr) {
  if (is.symbol(expr)) {
    return(as.character(expr))
  }
  if (is.call(expr) && length(expr) == 1 && is.call(expr[[1]]) &&
    identical(expr[[1]][[1]], as.name("::"))) {
    return(sub("^quillmoss\\.", "", as.character(expr[[1]][[2]])))
  }
  "language"
}

#' @export
format.quillmoss_language <- function(x, ...) {
  problem <- language_revival_problem(x)
  if (!is.null(problem)) {
    return(sprintf("<quillmoss_language> %s (restored from a saved workspace; %s)", x$name, problem))
  }
  sprintf(
    "<quillmoss_language> %s: %d symbols, %d fields, %d parse states",
    x$name, .Call(c_ts_language_symbol_count, x$handle),
    .Call(c_ts_language_field_count, x$handle),
    .Call(c_ts_language_state_count, x$handle)
  )
}

#' @rdname language
#' @export
print.quillmoss_language <- function(x, ...) {
  cat(format(x, ...), sep = "\n")
  invisible(x)
}

#' @rdname language
#' @export
language_symbol_count <- function(language) {
  language <- as_language(language, call = sys.call())
  .Call(c_ts_language_symbol_count, language$handle)
}

#' @rdname language
#' @export
language_field_count <- function(language) {
  language <- as_language(language, call = sys.call())
  .Call(c_ts_language_field_count, language$handle)
}

#' @rdname language
#' @export
language_state_count <- function(language) {
  language <- as_language(language, call = sys.call())
  .Call(c_ts_language_state_count, language$handle)
}

#' @rdname language
#' @export
language_symbols <- function(language) {
  language <- as_language(language, call = sys.call())
  handle <- language$handle
  symbol <- seq_len(.Call(c_ts_language_symbol_count, handle)) - 1L
  name <- symbol_names(handle, symbol)
  as_named <- symbol_ids(handle, name, TRUE)
  as_anonymous <- symbol_ids(handle, name, FALSE)
  # Both lookups answer 0 for "not found", and 0 is the end-of-input symbol.
  named <- ifelse(as_named == symbol & symbol != 0L, TRUE,
    ifelse(as_anonymous == symbol & symbol != 0L, FALSE, NA)
  )
  new_data_frame(list(symbol = symbol, name = name, named = named))
}

#' @rdname language
#' @export
language_fields <- function(language) {
  language <- as_language(language, call = sys.call())
  field <- seq_len(.Call(c_ts_language_field_count, language$handle))
  new_data_frame(list(field = field, name = field_names(language$handle, field)))
}

#' @rdname language
#' @export
language_symbol_name <- function(language, symbol) {
  call <- sys.call()
  language <- as_language(language, call = call)
  check_identifiers(symbol, "symbol", call)
  symbol_names(language$handle, symbol)
}

#' @rdname language
#' @export
language_symbol_for_name <- function(language, name, named = TRUE) {
  call <- sys.call()
  language <- as_language(language, call = call)
  check_strings(name, "name", call)
  check_flag(named, "named", call)
  ids <- symbol_ids(language$handle, name, named)
  # The runtime answers 0 for a name it does not know; symbol 0 is the
  # end-of-input symbol, which no lookup by name gives. It compares only as
  # many bytes as the name has, so the empty name would match "ERROR".
  ids[ids == 0L | name == ""] <- NA_integer_
  ids
}

#' @rdname language
#' @export
language_field_name_for_id <- function(language, field) {
  call <- sys.call()
  language <- as_language(language, call = call)
  check_identifiers(field, "field", call)
  field_names(language$handle, field)
}

#' @rdname language
#' @export
language_field_id_for_name <- function(language, name) {
  call <- sys.call()
  language <- as_language(language, call = call)
  check_strings(name, "name", call)
  ids <- vapply(name, function(n) .Call(c_ts_language_field_id_for_name, language$handle, n),
    integer(1), USE.NAMES = FALSE)
  ids[ids == 0L] <- NA_integer_
  ids
}

#' @rdname language
#' @export
language_next_state <- function(language, state, symbol) {
  call <- sys.call()
  language <- as_language(language, call = call)
  handle <- language$handle
  check_identifiers(state, "state", call)
  check_identifiers(symbol, "symbol", call)
  states <- .Call(c_ts_language_state_count, handle)
  symbols <- .Call(c_ts_language_symbol_count, handle)
  if (any(state >= states)) {
    abort(sprintf("`state` must hold parse states from 0 to %d, not %s.", states - 1L, describe(state)), call)
  }
  # 65534 and 65535 are the runtime's two error symbols, valid in every
  # grammar.
  if (any(symbol >= symbols & symbol < 65534)) {
    abort(sprintf(
      "`symbol` must hold symbols from 0 to %d (or 65534, 65535), not %s.",
      symbols - 1L, describe(symbol)
    ), call)
  }
  if (length(state) != length(symbol) && length(state) != 1 && length(symbol) != 1) {
    abort("`state` and `symbol` must have the same length, or one of them length 1.", call)
  }
  n <- if (length(state) == 0 || length(symbol) == 0) 0L else max(length(state), length(symbol))
  state <- rep_len(state, n)
  symbol <- rep_len(symbol, n)
  vapply(seq_len(n), function(i) .Call(c_ts_language_next_state, handle, state[[i]], symbol[[i]]),
    integer(1))
}

check_identifiers <- function(x, arg, call) {
  if (!is_whole(x, 0, 65535)) {
    abort(sprintf("`%s` must hold whole numbers from 0 to 65535, not %s.", arg, describe(x)), call)
  }
}

symbol_names <- function(handle, symbol) {
  vapply(symbol, function(s) .Call(c_ts_language_symbol_name, handle, s), character(1),
    USE.NAMES = FALSE)
}

symbol_ids <- function(handle, name, named) {
  vapply(name, function(n) .Call(c_ts_language_symbol_for_name, handle, n, named), integer(1),
    USE.NAMES = FALSE)
}

field_names <- function(handle, field) {
  vapply(field, function(f) .Call(c_ts_language_field_name_for_id, handle, f), character(1),
    USE.NAMES = FALSE)
}

#' The query files a grammar ships
#'
#' Grammars ship tree-sitter queries beside their sources: `highlights.scm`
#' names captures for syntax highlighting (`@keyword`, `@string`, ...),
#' `injections.scm` marks text written in another language, `locals.scm`
#' scopes, definitions and references, `tags.scm` definitions and references
#' for code navigation. Each grammar package installs its grammar's files
#' unchanged; `language_queries()` reads them, ready for [query_new()].
#'
#' The grammar package is found from the handle itself: it is the loaded
#' `quillmoss.<name>` package whose `language()` gives the same handle, so
#' the name given to [language_new()] does not matter.
#'
#' @param language The language: a name such as `"r"` or an alias such as
#'   `"R"` (see [languages()]), a language handle from a grammar package, or
#'   a `quillmoss_language`.
#'
#' @return A named character vector with one element per query file, named
#'   after the file without `.scm` (`"highlights"`) and holding its text, in
#'   the order of the names. Empty, with names, for a grammar that ships none.
#'
#' @examplesIf requireNamespace("quillmoss.json", quietly = TRUE)
#' json <- language_load("json")
#' queries <- language_queries(json)
#' names(queries)
#' cat(queries[["highlights"]])
#'
#' highlights <- query_new(json, queries[["highlights"]])
#' tree <- parse_text('{"a": [1, true, null]}', json)
#' query_captures(highlights, tree_root(tree))[c("name", "text")]
#' @export
language_queries <- function(language) {
  call <- sys.call()
  language <- as_language(language, call = call)
  package <- grammar_package(language)
  if (is.null(package)) {
    abort(paste0(
      "`language` must come from a loaded grammar package (quillmoss.<name>) ",
      "to have query files; no such package made this handle."
    ), call)
  }
  files <- list.files(system.file("queries", package = package), pattern = "\\.scm$")
  names <- sub("\\.scm$", "", files)
  files <- files[order(names, method = "radix")]
  path <- system.file("queries", files, package = package)
  text <- vapply(path, read_utf8, "", USE.NAMES = FALSE)
  names(text) <- sort(names, method = "radix")
  text
}

# The grammar package whose language() gives the handle of `language`, or
# NULL. The package that the language's name points to is tried first, as
# language_load() names languages after their packages.
grammar_package <- function(language) {
  loaded <- grep("^quillmoss\\.[A-Za-z][A-Za-z0-9]*$", loadedNamespaces(), value = TRUE)
  own <- paste0("quillmoss.", language$name)
  for (package in c(intersect(own, loaded), setdiff(loaded, own))) {
    make <- get0("language", envir = asNamespace(package), mode = "function", inherits = FALSE)
    if (!is.null(make) && "language" %in% getNamespaceExports(package) &&
      identical(make(), language$handle)) {
      return(package)
    }
  }
  NULL
}

read_utf8 <- function(path) {
  size <- file.size(path)
  if (size == 0) {
    return("")
  }
  text <- readChar(path, size, useBytes = TRUE)
  Encoding(text) <- "UTF-8"
  text
}

#' Grammar versions, supertypes and parse-state lookahead
#'
#' What a grammar records about itself, and what the parse table allows.
#'
#' `language_abi_version()` is the version of the table layout the grammar
#' was generated for (13 to 15 here). Grammars of ABI 15 also record their
#' name, their own semantic version and their supertypes; grammars of ABI 14
#' (such as JSON and R here) record none of these, so `language_name()` and
#' `language_version()` give `NA` and `language_supertypes()` and
#' `language_subtypes()` give no symbols for them.
#'
#' A supertype is a hidden grammar rule that stands for a choice of node
#' types, such as `expression` or `statement`; `language_subtypes()` lists
#' the symbols it stands for. `language_symbol_type()` sorts symbols into
#' `"regular"` (named node types), `"anonymous"` (punctuation and keywords),
#' `"supertype"` and `"auxiliary"` (other hidden rules and helper symbols).
#'
#' `language_lookahead()` lists the symbols for which the parse table has an
#' entry in a parse state: the tokens that may come next there, but also
#' the non-terminal symbols the state can move on after a reduction, and
#' symbol 0, the end of input (named `"end"`), where the input may stop.
#' The tables reduce a finished rule on any token that does not matter to
#' the decision, so a state reached after a complete node can list tokens
#' that the grammar refuses one step later; the list is exact after an
#' opening token. Symbols are listed once each in the runtime's order; an
#' alias can give the same name to several symbols, so a name may appear
#' more than once. [node_next_parse_state()] gives the state after a node;
#' for completions, keep the rows whose `type` is `"anonymous"` or
#' `"regular"`. `language_symbol_type()` reads the grammar's symbol table,
#' which marks supertypes in grammars of ABI 14 too.
#'
#' @param language The language: a name such as `"r"` or an alias such as
#'   `"R"` (see [languages()]), a language handle from a grammar package, or
#'   a `quillmoss_language`.
#' @param supertype A single symbol identifier, from `language_supertypes()`.
#' @param symbol Integer vector of symbol identifiers.
#' @param state A single parse state, from 0 to `language_state_count() - 1`.
#' @return
#' * `language_name()`: the grammar's name as it records it, or `NA`.
#' * `language_abi_version()`: a single integer.
#' * `language_version()`: the grammar's version as a string
#'   `"major.minor.patch"`, or `NA`.
#' * `language_supertypes()`, `language_subtypes()`: integer vectors of
#'   symbol identifiers, empty for a grammar that records no supertypes (and
#'   for a symbol that is no supertype).
#' * `language_symbol_type()`: a character vector as long as `symbol`.
#' * `language_lookahead()`: a data frame with one row per symbol: `symbol`,
#'   `name` and `type` (as `language_symbol_type()` gives it).
#'
#' @examplesIf requireNamespace("quillmoss.python", quietly = TRUE)
#' python <- language_load("python")
#' language_name(python)
#' language_abi_version(python)
#' language_version(python)
#' supertypes <- language_supertypes(python)
#' language_symbol_name(python, supertypes)
#' language_symbol_name(python, language_subtypes(python, supertypes[[1]]))
#' language_symbol_type(python, c(0, 1, 2, supertypes[[1]]))
#'
#' # What may come after the opening bracket of a JSON array.
#' json <- language_load("json")
#' tree <- parse_text("[1]", json)
#' bracket <- node_child(node_child(tree_root(tree), 1), 1)
#' language_lookahead(json, node_next_parse_state(bracket))
#' @name language-metadata
NULL

#' @rdname language-metadata
#' @export
language_name <- function(language) {
  language <- as_language(language, call = sys.call())
  .Call(c_ts_language_name, language$handle)
}

#' @rdname language-metadata
#' @export
language_abi_version <- function(language) {
  language <- as_language(language, call = sys.call())
  .Call(c_ts_language_abi_version, language$handle)
}

#' @rdname language-metadata
#' @export
language_version <- function(language) {
  language <- as_language(language, call = sys.call())
  .Call(c_ts_language_metadata, language$handle)
}

#' @rdname language-metadata
#' @export
language_supertypes <- function(language) {
  language <- as_language(language, call = sys.call())
  .Call(c_ts_language_supertypes, language$handle)
}

#' @rdname language-metadata
#' @export
language_subtypes <- function(language, supertype) {
  call <- sys.call()
  language <- as_language(language, call = call)
  if (length(supertype) != 1) {
    abort(sprintf("`supertype` must be a single symbol identifier, not %s.", describe(supertype)), call)
  }
  check_symbols(language$handle, supertype, "supertype", call)
  .Call(c_ts_language_subtypes, language$handle, supertype)
}

symbol_types <- c("regular", "anonymous", "supertype", "auxiliary")

#' @rdname language-metadata
#' @export
language_symbol_type <- function(language, symbol) {
  call <- sys.call()
  language <- as_language(language, call = call)
  check_symbols(language$handle, symbol, "symbol", call)
  handle <- language$handle
  symbol_types[vapply(symbol, function(s) .Call(c_ts_language_symbol_type, handle, s), integer(1),
    USE.NAMES = FALSE
  ) + 1L]
}

#' @rdname language-metadata
#' @export
language_lookahead <- function(language, state) {
  call <- sys.call()
  language <- as_language(language, call = call)
  handle <- language$handle
  states <- .Call(c_ts_language_state_count, handle)
  if (length(state) != 1 || !is_whole(state, 0, states - 1)) {
    abort(sprintf("`state` must be a single parse state from 0 to %d, not %s.", states - 1L, describe(state)), call)
  }
  symbol <- .Call(c_ts_lookahead_iterator_symbols, handle, state)
  type <- symbol_types[vapply(symbol, function(s) .Call(c_ts_language_symbol_type, handle, s), integer(1)) + 1L]
  new_data_frame(list(symbol = symbol, name = symbol_names(handle, symbol), type = type))
}

# Symbols the grammar has: the runtime reads its symbol tables at the given
# index without a test. 65534 and 65535 are the runtime's error symbols.
check_symbols <- function(handle, symbol, arg, call) {
  check_identifiers(symbol, arg, call)
  symbols <- .Call(c_ts_language_symbol_count, handle)
  if (any(symbol >= symbols & symbol < 65534)) {
    abort(sprintf(
      "`%s` must hold symbols from 0 to %d (or 65534, 65535), not %s.",
      arg, symbols - 1L, describe(symbol)
    ), call)
  }
}

# --- languages by name ------------------------------------------------------------

#' Installed languages, and the names they go by
#'
#' Every function of quillmoss that takes a `language` takes its name too:
#' `parse_text("x <- 1", "r")`, `query_new("python", "(call) @c")`. A name
#' is the name of a grammar module, the package `quillmoss.<name>` that
#' holds the grammar, or one of the usual aliases below; names are read
#' without regard to case and to spaces around them, and may carry the
#' package prefix (`"quillmoss.r"`). `languages()` lists the grammar modules
#' installed in the library paths.
#'
#' | Name | Package | Also known as |
#' |---|---|---|
#' | `bash` | `quillmoss.bash` | `sh`, `shell` |
#' | `c` | `quillmoss.c` | |
#' | `cpp` | `quillmoss.cpp` | `c++`, `cxx`, `cc`, `hpp` |
#' | `css` | `quillmoss.css` | |
#' | `html` | `quillmoss.html` | `htm`, `xhtml` |
#' | `javascript` | `quillmoss.javascript` | `js`, `jsx`, `mjs`, `cjs`, `node` |
#' | `json` | `quillmoss.json` | |
#' | `markdown` | `quillmoss.markdown` | `md` |
#' | `markdowninline` | `quillmoss.markdowninline` | `markdown_inline`, `markdown-inline`, `md_inline` |
#' | `python` | `quillmoss.python` | `py`, `python3`, `py3` |
#' | `r` | `quillmoss.r` | `R`, `rscript` |
#' | `sql` | `quillmoss.sql` | |
#' | `yaml` | `quillmoss.yaml` | `yml` |
#'
#' Another grammar module built with `tools/new-grammar.R`, say
#' `quillmoss.toml`, goes by its own name (`"toml"`).
#'
#' A name that no installed module answers to is an error of class
#' `quillmoss_language_error` that lists the installed languages, suggests
#' the nearest name, and names the package to install. The grammar modules
#' are installed from the quillmoss sources with
#' `R CMD INSTALL grammars/<name>` (`tools/setup.sh` installs them all).
#'
#' @return A data frame with one row per installed grammar module, sorted by
#'   name: `name` (what [language_load()] takes), `package`, `version` (the
#'   package's version, which is the grammar's), `abi` (the grammar's ABI
#'   version, see [language_abi_version()]; `NA` where it does not load),
#'   `extensions` (a list of character vectors: the file name extensions
#'   that [parse_files()] and the other file functions look for),
#'   `queries` (a list of character vectors: the names of the query files it
#'   ships, such as `"highlights.scm"`, see [language_queries()]), `loads`
#'   (whether its package loads and gives a language handle) and `aliases`
#'   (a list of character vectors: the other names it answers to).
#'
#' @examplesIf requireNamespace("quillmoss.r", quietly = TRUE)
#' languages()[c("name", "package", "version", "abi", "loads")]
#' languages()$extensions[[1]]
#'
#' # Names and aliases, in any case, wherever a language is taken.
#' tree <- parse_text("x <- 1", "R")
#' tree
#' language_load("r")
#'
#' # An unknown name says what is there.
#' try(language_load("pyhton"))
#' @seealso [language_load()], [language_queries()], [language_extensions()].
#' @export
languages <- function() {
  modules <- installed_grammars()
  rows <- lapply(seq_len(nrow(modules)), function(i) {
    name <- modules$name[[i]]
    package <- modules$package[[i]]
    handle <- tryCatch(
      suppressWarnings(getExportedValue(package, "language")()),
      error = function(e) NULL
    )
    loads <- typeof(handle) == "externalptr" && !is.object(handle) && !is_cleared(handle) &&
      !.Call(c_qm_handle_kind, handle) %in% c("parser", "tree", "cursor", "query")
    list(
      abi = if (loads) .Call(c_ts_language_abi_version, handle) else NA_integer_,
      extensions = description_extensions(modules$path[[i]], name),
      queries = sort(list.files(file.path(modules$path[[i]], "queries"), pattern = "[.]scm$"),
        method = "radix"),
      loads = loads,
      aliases = language_aliases[[name]] %||% character()
    )
  })
  field <- function(name, type) vapply(rows, `[[`, type, name)
  new_data_frame(list(
    name = modules$name,
    package = modules$package,
    version = modules$version,
    abi = field("abi", integer(1)),
    extensions = lapply(rows, `[[`, "extensions"),
    queries = lapply(rows, `[[`, "queries"),
    loads = field("loads", logical(1)),
    aliases = lapply(rows, `[[`, "aliases")
  ), nrow(modules))
}

# The aliases of the grammar modules of this project, lower-cased: the one
# table that the help page above shows.
language_aliases <- list(
  bash = c("sh", "shell"),
  c = character(),
  cpp = c("c++", "cxx", "cc", "hpp"),
  css = character(),
  html = c("htm", "xhtml"),
  javascript = c("js", "jsx", "mjs", "cjs", "node"),
  json = character(),
  markdown = "md",
  markdowninline = c("markdown_inline", "markdown-inline", "md_inline"),
  python = c("py", "python3", "py3"),
  r = "rscript",
  sql = character(),
  yaml = "yml"
)

`%||%` <- function(x, y) if (is.null(x)) y else x

# The grammar modules installed in the library paths: name, package,
# version and folder, the first of each name in the order of .libPaths(),
# as library() would find them.
installed_grammars <- function() {
  folders <- unlist(lapply(.libPaths(), function(lib) {
    list.files(lib, pattern = "^quillmoss[.][A-Za-z][A-Za-z0-9]*$", full.names = TRUE)
  }))
  folders <- folders[file.exists(file.path(folders, "DESCRIPTION"))]
  package <- basename(folders)
  keep <- !duplicated(package)
  folders <- folders[keep]
  package <- package[keep]
  version <- vapply(folders, function(folder) {
    fields <- tryCatch(read.dcf(file.path(folder, "DESCRIPTION"), fields = "Version"),
      error = function(e) NULL)
    if (is.null(fields) || nrow(fields) == 0) NA_character_ else unname(fields[1, "Version"])
  }, character(1), USE.NAMES = FALSE)
  name <- sub("^quillmoss[.]", "", package)
  order <- order(tolower(name), method = "radix")
  new_data_frame(list(
    name = name[order], package = package[order], version = version[order],
    path = unname(folders[order])
  ), length(order))
}

# The extensions a grammar module declares in its DESCRIPTION, read
# without loading it; the ones quillmoss knows where it declares none.
description_extensions <- function(folder, name) {
  fields <- tryCatch(
    read.dcf(file.path(folder, "DESCRIPTION"), fields = "Config/quillmoss/extensions"),
    error = function(e) NULL
  )
  value <- if (!is.null(fields) && nrow(fields) > 0) fields[1, 1] else NA_character_
  if (is.na(value)) {
    return(known_extensions[[name]] %||% character())
  }
  extensions <- strsplit(trimws(value), "[[:space:],]+")[[1]]
  unique(sub("^[.]", "", extensions[nzchar(extensions)]))
}

# The module name that a language name stands for: lower-cased, the package
# prefix taken off, an alias replaced by its module's name. NA for what
# cannot name a grammar module.
grammar_for_name <- function(name) {
  key <- tolower(trimws(name))
  key <- sub("^quillmoss[.]", "", key)
  for (grammar in names(language_aliases)) {
    if (key == grammar || key %in% language_aliases[[grammar]]) {
      return(grammar)
    }
  }
  if (grepl("^[a-z][a-z0-9]*$", key)) key else NA_character_
}

# The language that a name stands for, or an error that says what is
# installed, what was probably meant, and what to install.
load_language_named <- function(name, arg, call) {
  if (Encoding(name) == "bytes" || !validUTF8(name)) {
    abort(sprintf(
      "`%s` must be a language name such as \"r\", not a string that is not valid UTF-8 text.", arg
    ), call, class = "quillmoss_language_error")
  }
  grammar <- grammar_for_name(name)
  # A grammar module already loaded is the one requireNamespace() would
  # give: the libraries need not be listed again (a document asks for its
  # grammars many times).
  if (!is.na(grammar) && isNamespaceLoaded(paste0("quillmoss.", grammar))) {
    package <- paste0("quillmoss.", grammar)
    return(new_language(getExportedValue(package, "language")(), grammar, package))
  }
  installed <- installed_grammars()
  if (!is.na(grammar)) {
    i <- match(grammar, tolower(installed$name))
    if (!is.na(i) && requireNamespace(installed$package[[i]], quietly = TRUE)) {
      package <- installed$package[[i]]
      return(new_language(getExportedValue(package, "language")(), installed$name[[i]], package))
    }
  }
  abort(unknown_language_message(name, grammar, installed$name, arg), call,
    class = "quillmoss_language_error")
}

unknown_language_message <- function(name, grammar, installed, arg) {
  shown <- encodeString(name, quote = "\"")
  listing <- if (length(installed) == 0) {
    "No grammar module is installed."
  } else {
    sprintf("Installed: %s.", paste0("\"", installed, "\"", collapse = ", "))
  }
  install <- function(grammar) {
    sprintf(
      "install the grammar package quillmoss.%s (from the quillmoss sources: R CMD INSTALL grammars/%s)",
      grammar, grammar
    )
  }
  if (!is.na(grammar) && grammar %in% names(language_aliases)) {
    # A module of this project that is not installed, or does not load.
    return(sprintf("`%s` %s is the language of quillmoss.%s, which is not installed: %s. %s",
      arg, shown, grammar, install(grammar), listing))
  }
  guess <- nearest_language_name(name, installed)
  hint <- if (is.null(guess)) {
    ""
  } else if (guess$grammar %in% tolower(installed)) {
    sprintf(" Did you mean \"%s\"?", guess$name)
  } else {
    sprintf(" Did you mean \"%s\"? Then %s.", guess$name, install(guess$grammar))
  }
  sprintf(
    "`%s` %s names no installed grammar module: no package quillmoss.%s is installed.%s %s",
    arg, shown, if (is.na(grammar)) "<name>" else grammar, hint, listing
  )
}

# The closest name or alias to a misspelt one, within a third of its
# length in edits (at least 1), or NULL.
nearest_language_name <- function(name, installed) {
  candidates <- c(
    stats::setNames(names(language_aliases), names(language_aliases)),
    stats::setNames(unlist(language_aliases, use.names = FALSE),
      rep(names(language_aliases), lengths(language_aliases))),
    stats::setNames(tolower(installed), tolower(installed))
  )
  key <- sub("^quillmoss[.]", "", tolower(trimws(name)))
  distance <- utils::adist(key, candidates)[1, ]
  best <- which.min(distance)
  if (length(best) == 0 || distance[[best]] > max(1, nchar(key) %/% 3)) {
    return(NULL)
  }
  list(name = unname(candidates[[best]]), grammar = names(candidates)[[best]])
}
