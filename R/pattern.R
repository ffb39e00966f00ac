# Code patterns: a snippet of the language with metavariables, parsed with
# the grammar and compiled into a query of the package's query engine, so
# that a pattern runs wherever a query does.

#' Code patterns
#'
#' A pattern is a snippet of code with holes. `pattern_new()` parses the
#' snippet with the language's grammar and compiles its tree into a query
#' ([query_new()]): the result is a query, usable wherever one is
#' ([query_captures()], [query_matches()], [query_files()],
#' [query_document()]), and `pattern_matches()` gives its matches as rows.
#'
#' @section Metavariables:
#' * `$NAME` stands for any one node (an expression, an argument, a
#'   statement...); its text is kept, under `NAME`.
#' * `$$$NAME` stands for any number of consecutive siblings, none
#'   included: the arguments of a call, the statements of a block.
#' * `$_` and `$$$` are the same without a name: their text is not kept,
#'   and two of them need not match the same text.
#' * A name used twice means the same text: `$X == $X` finds `a == a` and
#'   not `a == b`.
#'
#' Names are upper-case letters, digits and `_`, starting with a letter or
#' `_`. Before the snippet is parsed each metavariable becomes an
#' identifier of the language (`QMMETAVAR_NAME`), and the node the
#' grammar makes of it is compiled into a wildcard: at the level of the
#' largest node that holds nothing else (an R `argument`, a Python
#' `expression_statement`), so that `$X` alone in an argument or statement
#' matches any argument or statement, not only a name. In R, `$` followed
#' by an upper-case name is always a metavariable: write `x[["NAME"]]` for
#' the element.
#'
#' @section What matching ignores:
#' Whitespace and line breaks, and comments between the nodes of a match,
#' are ignored; so are comments in the snippet. Everything else counts: the
#' nodes, their order and number (`f($X)` does not match `f(a, b)`: write
#' `f($$$ARGS)`), their fields, the operators and keywords, and the text of
#' every leaf (names, numbers, strings). With `strict = FALSE`, in R, the
#' parentheses of a lone expression are ignored too: `$X == NA` also finds
#' `(x) == NA`, and `($X) == NA` is read as `$X == NA`.
#'
#' A snippet that does not parse, or one whose metavariables stand where no
#' node can (inside a string, as part of a longer name), is an error of
#' class `quillmoss_query_error` that gives the position in the snippet. A
#' snippet is one expression or statement. In C, whose files hold no
#' statements at the top level, the snippet is parsed inside a function
#' body (and with a `;` added when it needs one).
#'
#' @section The query:
#' `print()` shows the snippet and the query it became. Each named
#' metavariable is a capture of the same name (`@X`; a `$$$` one a
#' quantified capture `(_)* @NAME`), the node of the whole match is the
#' capture `@qm.match`, and captures whose names start with `qm.` are the
#' pattern's own (leaf texts tested with `#eq?`).
#'
#' @param language A language handle from a grammar package, a
#'   `quillmoss_language`, or a language name.
#' @param code The snippet, a single string.
#' @param strict `FALSE` to ignore, in R, the parentheses of a lone
#'   expression.
#' @param pattern A `quillmoss_pattern`.
#' @param x What to search: a node, a tree, a text (a single string that is
#'   not the path of a file or directory, or any string wrapped in [I()]),
#'   or the paths of files and directories (read as [query_files()] reads
#'   them, with its threads, workers and progress).
#' @param encoding,timeout For paths: see [query_files()].
#' @inheritParams files
#' @return `pattern_new()`: a `quillmoss_pattern`, which is also a
#'   `quillmoss_query`. `pattern_matches()`: a data frame with one row per
#'   match in the order of the text (of the files, in the order of `paths`):
#'   `file` (`NA` for a text, or a tree not read from a file), `text`,
#'   `start_byte`, `end_byte`, `start_row`, `start_col`, `end_row`,
#'   `end_col` (0-based, in bytes), `line` and `column` (1-based, where the
#'   match starts), one column per named metavariable (its text; for a
#'   `$$$` one a list of the texts of its nodes), and, for a node, tree or
#'   text, `node` (a [node list][node-list]). For paths, the attribute
#'   `errors` as in [query_files()].
#' @seealso [rewrite()] to replace the matches.
#' @examplesIf requireNamespace("quillmoss.r", quietly = TRUE)
#' r <- language_load("r")
#' p <- pattern_new(r, "$X == NA")
#' p
#' pattern_matches(p, "if (x == NA || f(a)$b == NA) y == NA")
#'
#' # The same name twice, and any number of arguments.
#' pattern_matches(pattern_new(r, "$X - $X"), "a - a + a - b")$X
#' found <- pattern_matches(pattern_new(r, "sapply($$$ARGS)"), "sapply(x, f, n = 2)")
#' found$ARGS
#'
#' # A pattern is a query.
#' query_captures(p, tree_root(parse_text("z == NA", r)))[c("name", "text")]
#'
#' # Over the files of a package.
#' package <- system.file("examples", "lintme", package = "quillmoss")
#' pattern_matches(pattern_new(r, "sapply($$$A)"), package)[c("line", "text")]
#' @name pattern
NULL

#' @rdname pattern
#' @export
pattern_new <- function(language, code, strict = TRUE) {
  call <- sys.call()
  language <- as_language(language, call = call, expr = substitute(language))
  code <- as_source_text(code, "code", call)
  check_flag(strict, "strict", call)
  compiled <- compile_pattern(language, code, strict, call)
  query <- query_new(language, compiled$source)
  query$code <- code
  query$strict <- strict
  query$metavariables <- compiled$metavariables
  class(query) <- c("quillmoss_pattern", class(query))
  query
}

# The capture of a match's whole node.
pattern_match_capture <- "qm.match"

metavariable_regex <- "\\$\\$\\$(?:[A-Z_][A-Z0-9_]*)?|\\$[A-Z_][A-Z0-9_]*"
placeholder_prefix <- "QMMETAVAR_"

# The snippet with each metavariable made an identifier: the metavariables
# (their names, kinds and positions in the snippet and in the text that is
# parsed) and that text.
placeholders <- function(code, wrap = c("", "")) {
  found <- gregexpr(metavariable_regex, code, perl = TRUE)[[1]]
  if (found[[1]] == -1) {
    return(list(text = code, vars = NULL))
  }
  tokens <- regmatches(code, list(found))[[1]]
  starts <- as.integer(found)
  lengths <- attr(found, "match.length")
  multiple <- startsWith(tokens, "$$$")
  names <- sub("^\\$+", "", tokens)
  anonymous <- names %in% c("", "_")
  ids <- ifelse(anonymous, paste0("ANON", seq_along(tokens)), names)
  identifiers <- paste0(wrap[[1]], placeholder_prefix, ifelse(multiple, "M", "S"), "_", ids, wrap[[2]])
  pieces <- character(2 * length(tokens) + 1)
  from <- 1L
  text_starts <- integer(length(tokens))
  bytes_so_far <- 0
  for (i in seq_along(tokens)) {
    before <- substr(code, from, starts[[i]] - 1L)
    pieces[[2 * i - 1]] <- before
    bytes_so_far <- bytes_so_far + nchar(before, "bytes")
    text_starts[[i]] <- bytes_so_far
    pieces[[2 * i]] <- identifiers[[i]]
    bytes_so_far <- bytes_so_far + nchar(identifiers[[i]], "bytes")
    from <- starts[[i]] + lengths[[i]]
  }
  pieces[[length(pieces)]] <- substr(code, from, nchar(code))
  code_bytes <- nchar(substr(code, 1, starts - 1L), "bytes")
  list(
    text = paste(pieces, collapse = ""),
    vars = data.frame(
      token = tokens, name = ifelse(anonymous, NA_character_, names), multiple = multiple,
      identifier = identifiers, code_byte = code_bytes, text_byte = text_starts,
      text_end = text_starts + nchar(identifiers, "bytes"), stringsAsFactors = FALSE
    )
  )
}

# Grammars without identifiers take a metavariable as another node that
# can stand anywhere a value can: in JSON, a string.
placeholder_wraps <- list(json = c("\"", "\""))

# How each language's snippet is placed in a text the grammar parses:
# prefix and suffix around it, tried in order.
snippet_contexts <- list(
  c = list(c("", ""), c("int qm_pattern(void) {\n", "\n}\n"), c("int qm_pattern(void) {\n", ";\n}\n"))
)

compile_pattern <- function(language, code, strict, call) {
  key <- language_key(language)
  wraps <- placeholder_wraps[[key]]
  if (is.null(wraps)) wraps <- c("", "")
  ph <- placeholders(code, wraps)
  vars <- ph$vars
  if (!is.null(vars)) {
    bad <- vars$name[!is.na(vars$name) & duplicated(vars$name) &
      vars$multiple != vars$multiple[match(vars$name, vars$name)]]
    if (length(bad) > 0) {
      abort(sprintf(
        "`code` uses the metavariable name %s both for one node ($%s) and for several ($$$%s).",
        bad[[1]], bad[[1]], bad[[1]]
      ), call, class = "quillmoss_query_error")
    }
  }
  trimmed <- regexpr("^[[:space:]]*", ph$text)
  lead <- attr(trimmed, "match.length")
  body <- trimws(ph$text)
  if (!nzchar(body)) {
    abort("`code` must hold a snippet of code, not only white space.", call, class = "quillmoss_query_error")
  }
  contexts <- snippet_contexts[[key]]
  if (is.null(contexts)) contexts <- list(c("", ""))
  tree <- NULL
  for (context in contexts) {
    text <- paste0(context[[1]], body, context[[2]])
    candidate <- parse_text(text, language)
    if (is.null(tree) || !node_has_error(tree_root(candidate))) {
      tree <- candidate
      offset <- nchar(context[[1]], "bytes")
    }
    if (!errors_in(tree_root(tree))) break
  }
  root <- tree_root(tree)
  # Where the snippet's bytes sit in the parsed text, for error positions.
  to_code <- function(byte) {
    byte <- byte - offset + lead
    if (!is.null(vars)) {
      before <- vars$text_end <= byte
      shift <- sum(vars$text_end[before] - vars$text_byte[before] - nchar(vars$token[before], "bytes"))
      byte <- byte - shift
    }
    max(0, min(byte, nchar(code, "bytes")))
  }
  problem <- first_error(root)
  if (!is.null(problem)) {
    at <- to_code(node_start_byte(problem))
    abort(sprintf(
      "`code` does not parse as %s: %s at byte %d (%s): %s",
      key, if (node_is_missing(problem)) sprintf("\"%s\" is missing", node_type(problem)) else "a syntax error",
      at, line_column(code, at), snippet_at(code, at)
    ), call, class = "quillmoss_query_error")
  }
  start <- offset
  end <- offset + nchar(body, "bytes")
  top <- node_named_descendant_for_byte_range(root, start, end)
  if (node_start_byte(top) != start || node_end_byte(top) != end ||
    identical(node_type(top), node_type(root))) {
    abort(sprintf(
      "`code` must be one expression or statement of %s; it holds several: %s",
      key, snippet_at(code, lead)
    ), call, class = "quillmoss_query_error")
  }
  # Metavariables by the byte where their identifier starts in the text.
  if (!is.null(vars)) {
    vars$text_byte <- vars$text_byte - lead + offset
    vars$text_end <- vars$text_end - lead + offset
    for (i in seq_len(nrow(vars))) {
      node <- node_named_descendant_for_byte_range(root, vars$text_byte[[i]], vars$text_end[[i]])
      if (node_start_byte(node) != vars$text_byte[[i]] || node_end_byte(node) != vars$text_end[[i]] ||
        (!nzchar(wraps[[1]]) && node_named_child_count(node) > 0)) {
        at <- vars$code_byte[[i]]
        abort(sprintf(
          "`code` has the metavariable %s at byte %d (%s) where no node of %s can stand: %s",
          vars$token[[i]], at, line_column(code, at), key, snippet_at(code, at)
        ), call, class = "quillmoss_query_error")
      }
    }
  }
  state <- new.env(parent = emptyenv())
  state$sequences <- sequence_nodes(root, vars, language, contexts, body, offset, lead, wraps)
  state$literal <- 0L
  state$seen <- character()
  state$predicates <- character()
  state$vars <- vars
  state$wrapped <- nzchar(wraps[[1]])
  state$comment <- if (language_has_type(language, "comment")) "(comment)"
  state$strict <- strict || key != "r"
  if (!state$strict) {
    top <- unwrap_parentheses(top)
  }
  lone <- child_metavariable(top, state)
  if (!is.null(lone) && lone$multiple) {
    abort(sprintf(
      "`code` is only the sequence %s; a pattern must have one node at its top, such as `f(%s)`.",
      lone$token, lone$token
    ), call, class = "quillmoss_query_error")
  }
  source <- compile_node(top, state, root = TRUE)
  metavariables <- if (is.null(vars)) {
    data.frame(name = character(), multiple = logical(), stringsAsFactors = FALSE)
  } else {
    named <- vars[!is.na(vars$name) & !duplicated(vars$name), ]
    data.frame(name = named$name, multiple = named$multiple, stringsAsFactors = FALSE)
  }
  if (length(state$predicates) > 0) {
    source <- paste0("(", source, "\n ", paste(state$predicates, collapse = "\n "), ")")
  }
  list(source = source, metavariables = metavariables)
}

# The grammar's name, the key of per-language behaviour: a handle's display
# name may be that of the variable that held it.
language_key <- function(language) {
  tryCatch(grammar_name(language, NULL), error = function(e) {
    name <- language$name
    if (is.character(name) && length(name) == 1 && !is.na(name) && Encoding(name) != "bytes" && validUTF8(name)) {
      tolower(name)
    } else {
      "the language"
    }
  })
}

language_has_type <- function(language, type) {
  isTRUE(tryCatch(language_symbol_for_name(language, type) > 0, error = function(e) FALSE))
}

# Whether the tree has an ERROR node or a MISSING one other than a
# statement's end, which a snippet may leave out.
errors_in <- function(node) !is.null(first_error(node))

first_error <- function(node) {
  if (!node_has_error(node)) {
    return(NULL)
  }
  if (node_is_error(node) || (node_is_missing(node) && !node_type(node) %in% c(";", "\n"))) {
    return(node)
  }
  for (child in as.list(node_children(node))) {
    found <- first_error(child)
    if (!is.null(found)) {
      return(found)
    }
  }
  NULL
}

line_column <- function(code, byte) {
  before <- rawToChar(charToRaw(code)[seq_len(byte)])
  lines <- strsplit(paste0(before, "x"), "\n", fixed = TRUE)[[1]]
  sprintf("line %d, column %d", length(lines), nchar(lines[[length(lines)]], "bytes"))
}

snippet_at <- function(code, byte) {
  bytes <- charToRaw(code)
  rest <- rawToChar(bytes[seq_along(bytes) > byte])
  Encoding(rest) <- "UTF-8"
  snippet(if (nzchar(rest)) rest else "<end of code>", 40)
}

# The metavariable whose placeholder is this node, if it is one.
metavariable_of <- function(node, state) {
  vars <- state$vars
  if (is.null(vars) || (!isTRUE(state$wrapped) && node_named_child_count(node) > 0)) {
    return(NULL)
  }
  i <- which(vars$text_byte == node_start_byte(node) & vars$text_end == node_end_byte(node))
  # A `$$$` one whose sequence was found stands for its node alone.
  i <- i[!i %in% state$sequences]
  if (length(i) == 0) NULL else vars[i[[1]], ]
}

# The node that each `$$$` metavariable stands for, as a vector of the
# metavariables' rows named by node id. Which of the nodes around its
# placeholder is one of a sequence shows when the snippet is parsed again
# with two placeholders in its place: the sequence's elements are the
# children of the node that holds both (an R `argument`, a Python
# statement, not the Python `block` that holds it alone).
sequence_nodes <- function(root, vars, language, contexts, body, offset, lead, wraps) {
  found <- integer()
  if (is.null(vars)) {
    return(found)
  }
  body_bytes <- charToRaw(body)
  for (i in which(vars$multiple)) {
    at <- vars$text_byte[[i]] - offset
    size <- vars$text_end[[i]] - vars$text_byte[[i]]
    second <- sub("(.)$", "2\\1", vars$identifier[[i]])
    if (!nzchar(wraps[[2]])) second <- paste0(vars$identifier[[i]], "2")
    indent <- line_indent(body_bytes, at)
    # Of the separators the grammar takes there, the one that makes the
    # largest elements: a Python block's statements, not a tuple's items.
    best <- -1
    for (sep in c(", ", paste0("\n", indent), "; ", " ")) {
      text <- paste0(
        rawToChar(body_bytes[seq_len(at)]), vars$identifier[[i]], sep, second,
        rawToChar(body_bytes[seq_along(body_bytes) > at + size])
      )
      tree <- NULL
      for (context in contexts) {
        candidate <- parse_text(paste0(context[[1]], text, context[[2]]), language)
        if (!errors_in(tree_root(candidate))) {
          tree <- candidate
          shift <- nchar(context[[1]], "bytes")
          break
        }
      }
      if (is.null(tree)) next
      variant <- tree_root(tree)
      first_at <- at + shift
      second_at <- first_at + size + nchar(sep, "bytes")
      one <- node_named_descendant_for_byte_range(variant, first_at, first_at + size)
      two <- node_named_descendant_for_byte_range(variant, second_at, second_at + size + 1)
      levels <- 0
      while (!node_is_null(node_parent(one)) && !node_is_ancestor(two, node_parent(one))) {
        one <- node_parent(one)
        levels <- levels + 1
      }
      best <- max(best, levels)
    }
    if (best >= 0) {
      node <- node_named_descendant_for_byte_range(root, vars$text_byte[[i]], vars$text_end[[i]])
      for (k in seq_len(best)) node <- node_parent(node)
      found[[as.character(node_id(node))]] <- i
    }
  }
  found
}

# The metavariable that a child stands for: the node a `$$$` one stands
# for, a placeholder's node, or a node that wraps one and nothing else (an
# R `argument`, a Python `expression_statement`).
child_metavariable <- function(node, state) {
  sequence <- state$sequences[as.character(node_id(node))]
  if (length(sequence) == 1 && !is.na(sequence)) {
    return(state$vars[sequence, ])
  }
  repeat {
    var <- metavariable_of(node, state)
    if (!is.null(var)) {
      return(var)
    }
    kids <- Filter(function(k) !node_is_missing(k) && !node_is_extra(k), node_children(node))
    if (length(kids) == 0) {
      return(NULL)
    }
    named <- Filter(node_is_named, kids)
    if (length(named) != 1) {
      return(NULL)
    }
    others <- vapply(Filter(Negate(node_is_named), kids), node_type, character(1))
    inner <- named[[1]]
    if (length(others) > 0) {
      # Only a statement's terminator, and only for a sequence.
      deepest <- inner
      while (is.null(metavariable_of(deepest, state)) && node_named_child_count(deepest) == 1 &&
        node_child_count(deepest) == 1) {
        deepest <- node_named_child(deepest, 1)
      }
      var <- metavariable_of(deepest, state)
      if (!all(others == ";") || is.null(var) || !var$multiple) {
        return(NULL)
      }
      return(var)
    }
    node <- inner
  }
}

unwrap_parentheses <- function(node) {
  while (identical(node_type(node), "parenthesized_expression") && node_named_child_count(node) == 1) {
    node <- node_named_child(node, 1)
  }
  node
}

query_string <- function(x) encodeString(x, quote = "\"")

# The capture of a named metavariable: its name the first time, and a
# capture tested for the same text each time after.
metavariable_capture <- function(var, state) {
  if (is.na(var$name)) {
    return("")
  }
  if (!var$name %in% state$seen) {
    state$seen <- c(state$seen, var$name)
    return(paste0(" @", var$name))
  }
  state$literal <- state$literal + 1L
  alias <- sprintf("qm.same.%d", state$literal)
  state$predicates <- c(state$predicates, sprintf("(#eq? @%s @%s)", alias, var$name))
  paste0(" @", alias)
}

compile_node <- function(node, state, root = FALSE) {
  match <- if (root) paste0(" @", pattern_match_capture) else ""
  var <- if (root) child_metavariable(node, state) else NULL
  if (!is.null(var)) {
    return(paste0(if (var$multiple) "_*" else "(_)", metavariable_capture(var, state), match))
  }
  if (!node_is_named(node)) {
    return(query_string(node_type(node)))
  }
  type <- node_type(node)
  kids <- node_children(node)
  fields <- if (length(kids) > 0) node_field_name_for_child(node) else character()
  keep <- vapply(kids, function(k) !node_is_missing(k) && !node_is_extra(k), logical(1))
  kids <- kids[keep]
  fields <- fields[keep]
  if (!any(vapply(kids, node_is_named, logical(1)))) {
    # A leaf: its type and its text.
    state$literal <- state$literal + 1L
    capture <- if (root) pattern_match_capture else sprintf("qm.leaf.%d", state$literal)
    state$predicates <- c(state$predicates, sprintf("(#eq? @%s %s)", capture, query_string(node_text(node))))
    return(sprintf("(%s) @%s", type, capture))
  }
  if (!state$strict) {
    kids <- lapply(as.list(kids), function(kid) if (node_is_named(kid)) unwrap_parentheses(kid) else kid)
  } else {
    kids <- as.list(kids)
  }
  vars <- lapply(kids, function(kid) if (node_is_named(kid)) child_metavariable(kid, state))
  quantified <- vapply(vars, function(var) !is.null(var) && var$multiple, logical(1))
  separator <- vapply(kids, function(kid) node_type(kid) %in% list_separators, logical(1))
  # A separator next to a sequence goes with it, so that the sequence may
  # be empty: `f($X, $$$A)` finds `f(x)`.
  next_to_sequence <- separator & (c(quantified[-1], FALSE) | c(FALSE, quantified[-length(quantified)]))
  kept <- which(!next_to_sequence)
  steps <- vapply(kept, function(i) {
    kid <- kids[[i]]
    var <- vars[[i]]
    if (!is.null(var)) {
      step <- paste0(if (var$multiple) "_*" else "(_)", metavariable_capture(var, state))
    } else if (separator[[i]]) {
      step <- if (node_is_named(kid)) sprintf("(%s)", node_type(kid)) else query_string(node_type(kid))
    } else if (node_is_named(kid)) {
      step <- compile_node(kid, state)
      if (!state$strict) {
        step <- sprintf("[%s (parenthesized_expression . %s .)]", step, step)
      }
    } else {
      step <- query_string(node_type(kid))
    }
    field <- fields[[i]]
    if (!is.na(field) && nzchar(field) && !quantified[[i]]) {
      step <- paste0(field, ": ", step)
    }
    step
  }, character(1))
  quantified <- quantified[kept]
  # Anchors hold the children to the snippet's: no other node before the
  # first, after the last or between two, but comments between them.
  out <- character()
  for (i in seq_along(steps)) {
    if (i == 1) {
      out <- c(out, ".")
    } else {
      gap <- !quantified[[i]] && !quantified[[i - 1]] && !is.null(state$comment)
      out <- c(out, if (gap) paste0(". ", state$comment, "* .") else ".")
    }
    out <- c(out, steps[[i]])
  }
  # The runtime reads a last-child anchor after a repetition as holding
  # the repetition to the last node alone; a repetition that ends the
  # children takes every node left anyway.
  if (!quantified[[length(steps)]]) out <- c(out, ".")
  sprintf("(%s %s)%s", type, paste(out, collapse = " "), match)
}

#' @export
format.quillmoss_pattern <- function(x, ...) {
  query <- x
  class(query) <- setdiff(class(x), "quillmoss_pattern")
  code <- strsplit(x$code, "\n", fixed = TRUE)[[1]]
  c(
    sprintf("<quillmoss_pattern> %s%s", x$language$name, if (isTRUE(x$strict)) "" else " (strict = FALSE)"),
    paste0("  ", console_safe(code)),
    "Query:",
    paste0("  ", strsplit(x$source, "\n", fixed = TRUE)[[1]]),
    if (nrow(x$metavariables) > 0) {
      paste("Metavariables:", paste0(ifelse(x$metavariables$multiple, "$$$", "$"), x$metavariables$name,
        collapse = ", "))
    }
  )
}

#' @export
print.quillmoss_pattern <- function(x, ...) {
  cat(format(x, ...), sep = "\n")
  invisible(x)
}

check_pattern_object <- function(x, arg, call) {
  check_class(x, "quillmoss_pattern", arg, call)
  check_query(x, arg, call)
}

# --- matches ----------------------------------------------------------------------

#' @rdname pattern
#' @export
pattern_matches <- function(pattern, x, encoding = "UTF-8", timeout = Inf, threads = NULL) {
  call <- sys.call()
  check_pattern_object(pattern, "pattern", call)
  check_encoding(encoding, call)
  check_timeout(timeout, "timeout", call)
  threads <- files_threads(threads, call)
  if (is_paths_argument(x)) {
    check_files_args(x, encoding, timeout, call)
    files <- expand_paths(x, pattern$language, call, encoding, from_description = missing(encoding))
    # The pattern is a query: the files engine runs it where it runs the
    # files (on threads, on workers), and its captures become matches here.
    captures <- run_files(files, pattern$language, pattern, encoding, timeout, call, threads = threads)
    return(matches_of_captures(captures, pattern$metavariables))
  }
  node <- as_search_node(x, pattern$language, "x", call)
  check_query_language(pattern, node, call)
  matches <- node_matches(pattern, node, pattern$metavariables, call)
  table <- matches_table(matches, pattern$metavariables)
  file <- tree_file(.subset2(node, "tree"))
  columns <- c(list(file = rep(as.character(file), length(table$text))), table)
  columns$node <- matches$node
  new_data_frame(columns, length(table$text))
}

# A character vector is paths when each of its elements names a file or
# directory, unless wrapped in I().
is_paths_argument <- function(x) {
  is.character(x) && !inherits(x, "AsIs") && length(x) > 0 && !anyNA(x) &&
    all(Encoding(x) != "bytes") && all(validUTF8(x)) &&
    !any(grepl("\n", x, fixed = TRUE, useBytes = TRUE)) && all(file.exists(x))
}

as_search_node <- function(x, language, arg, call) {
  if (inherits(x, "quillmoss_tree")) {
    check_tree(x, arg, call)
    return(tree_root(x))
  }
  if (inherits(x, "quillmoss_node")) {
    return(check_node(x, arg, call))
  }
  if (is.character(x) || is.raw(x)) {
    text <- as_source_text(unclass(x), arg, call)
    return(tree_root(parse_text(text, language)))
  }
  abort(sprintf(
    "`%s` must be a quillmoss_node, a quillmoss_tree, a text or the paths of files, not %s.",
    arg, describe(x)
  ), call)
}

# The matches of a pattern over a node, one per matched node (the first
# the runtime gives for it), in the order of the text: a list with the
# match node's positions and, per match, the spans of its metavariables.
node_matches <- function(query, node, metavariables, call) {
  bounds <- query_bounds(NULL, NULL, NULL, NULL, 0, call)
  found <- run_query(query, node, bounds, TRUE, call)
  collect_matches(found$captures, metavariables)
}

# Separators of lists, which a `$$$` metavariable takes with it.
list_separators <- c("comma", ",", ";")

# Nodes a `$$$` metavariable spans that its list of texts leaves out.
sequence_separators <- c(list_separators, "comment")

collect_matches <- function(captures, metavariables) {
  whole <- lapply(captures, function(c) c[c$name == pattern_match_capture, , drop = FALSE])
  keep <- vapply(whole, nrow, integer(1)) == 1
  captures <- captures[keep]
  whole <- whole[keep]
  start <- vapply(whole, function(w) as.numeric(w$start_byte), numeric(1))
  end <- vapply(whole, function(w) as.numeric(w$end_byte), numeric(1))
  unique_match <- !duplicated(cbind(start, end))
  order <- order(start[unique_match], -end[unique_match])
  picked <- which(unique_match)[order]
  captures <- captures[picked]
  whole <- whole[picked]
  vars <- lapply(captures, function(c) {
    spans <- lapply(seq_len(nrow(metavariables)), function(j) {
      rows <- c$name == metavariables$name[[j]]
      list(
        start = as.numeric(c$start_byte[rows]), end = as.numeric(c$end_byte[rows]), text = c$text[rows],
        listed = !c$type[rows] %in% sequence_separators,
        separator = c$type[rows] %in% list_separators
      )
    })
    names(spans) <- metavariables$name
    spans
  })
  position <- function(column) vapply(whole, function(w) as.numeric(w[[column]]), numeric(1))
  nodes <- if (length(whole) > 0) do.call(c, lapply(whole, function(w) w$node)) else NULL
  list(
    text = vapply(whole, function(w) w$text, character(1)),
    start_byte = position("start_byte"), end_byte = position("end_byte"),
    start_row = position("start_row"), start_col = position("start_col"),
    end_row = position("end_row"), end_col = position("end_col"),
    vars = vars, node = nodes
  )
}

# The columns of pattern_matches() but `file` and `node`.
matches_table <- function(matches, metavariables) {
  columns <- list(
    text = matches$text,
    start_byte = matches$start_byte, end_byte = matches$end_byte,
    start_row = matches$start_row, start_col = matches$start_col,
    end_row = matches$end_row, end_col = matches$end_col,
    line = matches$start_row + 1, column = matches$start_col + 1
  )
  for (j in seq_len(nrow(metavariables))) {
    name <- metavariables$name[[j]]
    texts <- lapply(matches$vars, function(v) as.character(v[[name]]$text[v[[name]]$listed]))
    columns[[name]] <- if (metavariables$multiple[[j]]) {
      new_list_column(texts, "quillmoss_texts")
    } else {
      vapply(texts, function(t) if (length(t) == 0) NA_character_ else t[[1]], character(1))
    }
  }
  columns
}

# The matches of the files from the table of their captures (query_files()
# gives it): what collect_matches() and matches_table() make of each
# file's matches, for all files at once. The table numbers matches in the
# order of their first capture by start byte, pattern and the runtime's
# order, which for two matches of the same node is the runtime's order,
# whose first collect_matches() keeps.
matches_of_captures <- function(captures, metavariables) {
  n <- nrow(captures)
  name <- captures$name[seq_len(n)]
  match_numbers <- unique(captures$match)
  key <- match(captures$match, match_numbers)
  whole <- which(name == pattern_match_capture)
  # A match with its whole node captured once (as collect_matches() wants).
  once <- tabulate(key[whole], length(match_numbers)) == 1
  whole <- whole[once[key[whole]]]
  file <- captures$file[whole]
  start <- as.numeric(captures$start_byte[whole])
  end <- as.numeric(captures$end_byte[whole])
  # One match per node of a file, the first, in the order of the text.
  first <- !duplicated(data.frame(file, start, end))
  picked <- whole[first][order(match(file[first], unique(file[first])), start[first], -end[first])]
  position <- function(column) as.numeric(captures[[column]][picked])
  columns <- list(
    text = as.character(captures$text[picked]),
    start_byte = position("start_byte"), end_byte = position("end_byte"),
    start_row = position("start_row"), start_col = position("start_col"),
    end_row = position("end_row"), end_col = position("end_col")
  )
  columns$line <- columns$start_row + 1
  columns$column <- columns$start_col + 1
  type <- captures$type[seq_len(n)]
  for (j in seq_len(nrow(metavariables))) {
    rows <- which(name == metavariables$name[[j]] & !type %in% sequence_separators)
    texts <- split(as.character(captures$text[rows]), factor(key[rows], seq_along(match_numbers)))
    texts <- unname(texts[key[picked]])
    columns[[metavariables$name[[j]]]] <- if (metavariables$multiple[[j]]) {
      new_list_column(texts, "quillmoss_texts")
    } else {
      vapply(texts, function(t) if (length(t) == 0) NA_character_ else t[[1]], character(1))
    }
  }
  found <- new_data_frame(c(list(file = as.character(captures$file[picked])), columns), length(picked))
  attr(found, "errors") <- attr(captures, "errors")
  found
}

#' @export
format.quillmoss_texts <- function(x, ...) {
  vapply(x, function(texts) {
    if (length(texts) == 0) "(none)" else snippet(paste(texts, collapse = ", "), 40)
  }, character(1))
}

# Source text for the console: control characters made visible, by the
# package's console helper when it has one, else as \uXXXX here.
console_safe <- function(x) {
  helper <- get0("console_text", envir = asNamespace("quillmoss"), mode = "function", inherits = FALSE)
  if (!is.null(helper)) {
    return(helper(x))
  }
  x <- enc2utf8(as.character(x))
  bad <- !is.na(x) & grepl("[\001-\010\013-\037\177]", x, useBytes = TRUE)
  x[bad] <- vapply(x[bad], function(text) {
    codes <- utf8ToInt(text)
    if (anyNA(codes)) {
      return(encodeString(text))
    }
    control <- (codes < 32 & !codes %in% c(9, 10)) | codes == 127
    chars <- vapply(codes, intToUtf8, character(1))
    chars[control] <- sprintf("\\u%04x", codes[control])
    paste(chars, collapse = "")
  }, character(1), USE.NAMES = FALSE)
  x
}
