# Grammar languages: the handle a grammar package gives, with a name for
# display, and the grammar's metadata.

#' Grammar languages and their metadata
#'
#' A language is a grammar compiled into a grammar package, such as
#' `quillmoss.json`, whose `language()` function returns its handle. Every
#' function of quillmoss that takes a `language` accepts that handle as it
#' is, or a `quillmoss_language` object, which adds a name for display.
#' `language_load("json")` loads the grammar package `quillmoss.json` and
#' names the language `"json"`.
#'
#' Symbols are the grammar's node types, numbered from 0 as the runtime
#' numbers them; fields are numbered from 1; parse states from 0. These are
#' identifiers, not R indices: they are the numbers that [node_symbol()],
#' [node_parse_state()] and [node_child_by_field_id()] use.
#'
#' @param language A language handle from a grammar package, or a
#'   `quillmoss_language`.
#' @param name For `language_load()`, the grammar's name: the grammar
#'   package is `quillmoss.<name>`. For `language_new()`, the name to show.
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
  if (!grepl("^[A-Za-z][A-Za-z0-9]*$", name)) {
    abort(sprintf("`name` must be a grammar name such as \"json\", not %s.", describe(name)), call)
  }
  package <- paste0("quillmoss.", name)
  if (!requireNamespace(package, quietly = TRUE)) {
    abort(sprintf("The grammar package %s is not installed.", package), call)
  }
  new_language(getExportedValue(package, "language")(), name, package)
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

# A language argument as a quillmoss_language. A bare handle is named after
# what the user wrote: `quillmoss.json::language()` gives "json", a variable
# gives its name.
as_language <- function(x, arg = "language", call = sys.call(-1), expr = NULL) {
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
      "`%s` must be a quillmoss_language or a language handle from a grammar package, not %s.",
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
#' @param language A language handle from a grammar package, or a
#'   `quillmoss_language`.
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
#' @param language A language handle from a grammar package, or a
#'   `quillmoss_language`.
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
