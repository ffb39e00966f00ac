# Queries: compiling, metadata, captures and matches with predicates applied.

#' Queries
#'
#' A query is a set of patterns in tree-sitter's query language, compiled
#' for one language. Running it over a node finds every place in the node's
#' subtree where a pattern matches; the nodes that a pattern names with
#' `@name` are its captures.
#'
#' Patterns are numbered from 1, in the order of the query source, like
#' every R index; byte offsets in the query source are 0-based.
#'
#' @section Predicates:
#' `query_captures()` and `query_matches()` apply these predicates, as other
#' tree-sitter bindings do. The first argument is a capture; the second is a
#' string or, for the `eq` family, another capture.
#'
#' * `#eq?`, `#not-eq?`: the capture's text equals (does not equal) the
#'   string, or the other capture's text.
#' * `#match?`, `#not-match?`: the capture's text matches (does not match)
#'   the regular expression, a Perl-compatible one as [grepl()] with
#'   `perl = TRUE` reads it; it may match anywhere in the text unless
#'   anchored with `^` and `$`.
#' * `#any-of?`, `#not-any-of?`: the capture's text is (is not) one of the
#'   strings that follow.
#' * `#any-eq?`, `#any-not-eq?`, `#any-match?`, `#any-not-match?`: see below.
#'
#' A capture can hold several nodes in one match, when it is quantified
#' (`(number)+ @n`). A plain predicate then holds when every node of the
#' capture satisfies it, and an `any-` predicate when at least one does. A
#' capture that holds no node in a match satisfies every plain predicate
#' and no `any-` predicate. A predicate between two captures compares their
#' nodes pair by pair in order; a node left without a partner counts as
#' unequal.
#'
#' A match whose predicates fail is dropped, and so are its captures.
#' Every other predicate or directive, such as `#set!`, `#is?` or
#' `#select-adjacent!`, is not applied: it is kept with its pattern and
#' returned in the `directives` column of `query_matches()` and by
#' `query_predicates()`.
#'
#' @section Quantifiers and compile time:
#' The pinned tree-sitter runtime never finishes compiling a repetition of a
#' pattern that may match nothing. `query_new()` therefore rewrites, before
#' compiling, what such a source means: stacked quantifiers on one pattern
#' (`(comment)?+`, `(comment)? @c +`) become the single quantifier they
#' amount to (`+` only if all are `+`, `?` only if all are `?`, otherwise
#' `*`), and `+` after a group or alternation that may match nothing
#' (`((comment)?)+`) becomes `*`. Quantifier characters inside strings,
#' comments and names are left alone. The query keeps the source as given,
#' and byte offsets (in errors and [query_pattern_range()]) refer to it.
#'
#' The runtime's compile time grows with the cube of the number of
#' optional or repeated patterns side by side in one node or group (about
#' 0.1 s of CPU time for 100, up to 0.8 s for 160, over a second for 240,
#' on a machine of this project's kind): a source
#' with more than 100 of them in one node or group is refused with an
#' error of class `quillmoss_query_error`. Spread over several patterns or
#' nodes they compile quickly.
#'
#' @param language A language handle from a grammar package, or a
#'   `quillmoss_language`.
#' @param source The query source, a single string.
#' @param query A `quillmoss_query`.
#' @param node The `quillmoss_node` whose subtree the query runs over.
#' @param pattern A pattern number, from 1.
#' @param x A `quillmoss_query`.
#' @param ... Ignored.
#' @return
#' * `query_new()`: a `quillmoss_query`. A source that does not compile is
#'   an error that tells where and why.
#' * `query_pattern_count()`, `query_capture_count()`,
#'   `query_string_count()`: single integers (the number of patterns, of
#'   distinct capture names and of string literals).
#' * `query_capture_names()`: the capture names, without `@`, in the order
#'   in which they first appear.
#' * `query_pattern_range()`: the 0-based byte offsets at which the pattern
#'   starts and ends in the query source, `c(start_byte = , end_byte = )`.
#' * `query_predicates()`: a data frame with one row per predicate or
#'   directive: `pattern`, `name` (such as `"eq?"` or `"set!"`), `args` (a
#'   list of character vectors whose names tell `"capture"` from `"string"`
#'   arguments) and `applied` (whether quillmoss applies it).
#' * `query_captures()`: a data frame with one row per capture, in the order
#'   of the text: `name` (the capture's name), `type`, `text`,
#'   `start_byte`, `end_byte`, `start_row`, `start_col`, `end_row`,
#'   `end_col` (0-based) and `node` (a list of `quillmoss_node`s).
#' * `query_matches()`: a data frame with one row per match: `pattern` (its
#'   number, from 1), `captures` (a list of data frames, each laid out as
#'   the result of `query_captures()`, in the order of the pattern) and
#'   `directives` (a list: for each match, the predicates and directives of
#'   its pattern that quillmoss does not apply, each a character vector as
#'   in `query_predicates()`, its first element the name).
#'
#' @examplesIf requireNamespace("quillmoss.json", quietly = TRUE)
#' json <- quillmoss.json::language()
#' tree <- parse_text('{"name": "quillmoss", "version": "0.1", "size": 3}', json)
#' query <- query_new(json, '
#'   (pair key: (string (string_content) @key) value: (string) @value)
#'   ((pair key: (string (string_content) @key) value: (number) @number)
#'    (#eq? @key "size") (#set! kind "count"))
#' ')
#' query
#' query_pattern_count(query)
#' query_capture_count(query)
#' query_capture_names(query)
#' query_string_count(query)
#' query_pattern_range(query, 2)
#' query_predicates(query)
#' query_captures(query, tree_root(tree))
#' matches <- query_matches(query, tree_root(tree))
#' matches
#' matches$captures[[1]]$text
#' @seealso [saving] for saving these objects and sending them to workers.
#' @name query
NULL

#' @rdname query
#' @export
query_new <- function(language, source) {
  call <- sys.call()
  language <- as_language(language, call = call, expr = substitute(language))
  source <- as_source_text(source, "source", call)
  # The runtime's compiler never returns from some quantified patterns;
  # it is given the same patterns with the quantifiers they mean.
  compiled <- safe_query_source(source)
  crowded <- crowded_query_node(compiled)
  if (!is.null(crowded)) {
    at <- nchar(substr(source, 1, crowded$at - 1), "bytes")
    abort(sprintf(paste(
      "`source` has more than %d optional or repeated patterns side by side in the node or group at",
      "byte %.0f (line %d): the runtime would take seconds or more to compile it. Split them over",
      "several patterns."
    ), query_optional_limit, at, sum(charToRaw(substr(source, 1, crowded$at)) == as.raw(10L)) + 1L),
    call, class = "quillmoss_query_error")
  }
  handle <- tryCatch(.Call(c_ts_query_new, language$handle, compiled), error = function(e) e)
  if (inherits(handle, "error")) {
    abort(query_error_message(conditionMessage(handle), source), call, class = "quillmoss_query_error")
  }
  predicates <- .Call(c_ts_query_predicates, handle)
  check_predicates(predicates, call)
  structure(
    list(
      handle = handle, language = language, source = source,
      capture_names = .Call(c_ts_query_capture_names, handle),
      predicates = predicates
    ),
    class = "quillmoss_query"
  )
}

query_error_kinds <- c(
  "a syntax error", "an unknown node type", "an unknown field", "an unknown capture",
  "an impossible pattern", "a language the runtime cannot use"
)

# "failed to compile query (error type 2 at byte 5)" in the user's terms,
# with the place in the source.
query_error_message <- function(message, source) {
  parts <- regmatches(message, regexec("error type ([0-9]+) at byte ([0-9]+)", message))[[1]]
  if (length(parts) != 3) {
    return(message)
  }
  type <- as.integer(parts[[2]])
  byte <- as.numeric(parts[[3]])
  kind <- if (type >= 1 && type <= 6) query_error_kinds[[type]] else paste("error type", type)
  if (type == 6) {
    return(sprintf("`source` cannot be compiled: %s.", kind))
  }
  bytes <- charToRaw(source)
  before <- bytes[seq_len(byte)]
  line <- sum(before == as.raw(10L)) + 1
  rest <- rawToChar(bytes[seq_along(bytes) > byte])
  Encoding(rest) <- "UTF-8"
  sprintf(
    "`source` has %s at byte %s (line %d): %s", kind, format(byte), line,
    snippet(if (nzchar(rest)) rest else "<end of source>", 40)
  )
}

#' @rdname query
#' @export
query_pattern_count <- function(query) {
  check_query(query, call = sys.call())
  .Call(c_ts_query_pattern_count, query$handle)
}

#' @rdname query
#' @export
query_capture_count <- function(query) {
  check_query(query, call = sys.call())
  .Call(c_ts_query_capture_count, query$handle)
}

#' @rdname query
#' @export
query_capture_names <- function(query) {
  check_query(query, call = sys.call())
  .Call(c_ts_query_capture_names, query$handle)
}

#' @rdname query
#' @export
query_string_count <- function(query) {
  check_query(query, call = sys.call())
  .Call(c_ts_query_string_count, query$handle)
}

#' @rdname query
#' @export
query_pattern_range <- function(query, pattern) {
  call <- sys.call()
  check_query(query, call = call)
  count <- .Call(c_ts_query_pattern_count, query$handle)
  if (length(pattern) != 1 || !is_whole(pattern, 1, count)) {
    abort(sprintf("`pattern` must be a pattern number from 1 to %d, not %s.", count, describe(pattern)), call)
  }
  c(
    start_byte = .Call(c_ts_query_start_byte_for_pattern, query$handle, pattern - 1),
    end_byte = .Call(c_ts_query_end_byte_for_pattern, query$handle, pattern - 1)
  )
}

#' @rdname query
#' @export
query_predicates <- function(query) {
  check_query(query, call = sys.call())
  per_pattern <- query$predicates
  pattern <- rep(seq_along(per_pattern), lengths(per_pattern))
  all <- unlist(per_pattern, recursive = FALSE)
  name <- vapply(all, `[[`, character(1), 1L)
  args <- lapply(all, `[`, -1L)
  new_data_frame(list(
    pattern = pattern, name = name,
    args = new_list_column(args, "quillmoss_predicate_args"),
    applied = name %in% names(predicate_kinds)
  ), length(pattern))
}

#' @rdname query
#' @export
query_captures <- function(query, node) {
  call <- sys.call()
  check_query(query, call = call)
  node <- check_node(node, call = call)
  check_query_language(query, node, call)
  captures <- .Call(c_ts_query_captures, query$handle, node$value)
  if (has_applied_predicates(query)) {
    captures <- keep_captures_of(captures, kept_matches(query, node))
  }
  capture_table(captures$name, captures$node, node)
}

#' @rdname query
#' @export
query_matches <- function(query, node) {
  call <- sys.call()
  check_query(query, call = call)
  node <- check_node(node, call = call)
  check_query_language(query, node, call)
  matches <- kept_matches(query, node)
  patterns <- vapply(matches, function(m) m$pattern, double(1)) + 1
  directives <- lapply(patterns, function(p) unapplied_predicates(query$predicates[[p]]))
  new_data_frame(list(
    pattern = as.integer(patterns),
    captures = new_list_column(
      lapply(matches, function(m) capture_table(m$name, m$node, node)),
      "quillmoss_capture_tables"
    ),
    directives = new_list_column(directives, "quillmoss_directives")
  ), length(matches))
}

# The runtime matches a query's node types and fields by their numbers in
# the query's grammar: over a tree of another grammar it would capture
# unrelated nodes.
check_query_language <- function(query, node, call) {
  if (!identical(query$language$handle, .subset2(.subset2(node, "tree"), "language")$handle)) {
    abort("`node` belongs to a tree of another language than `query`'s.", call)
  }
}

# The runtime's matches whose applied predicates hold.
kept_matches <- function(query, node) {
  matches <- .Call(c_ts_query_matches, query$handle, node$value)
  if (!has_applied_predicates(query)) {
    return(matches)
  }
  text_of <- function(value) value_text(value, node$tree, node$shift)
  keep <- vapply(matches, function(m) {
    match_holds(query$predicates[[m$pattern + 1]], m$name, m$node, text_of)
  }, logical(1))
  matches[keep]
}

has_applied_predicates <- function(query) {
  any(vapply(unlist(query$predicates, recursive = FALSE), function(p) p[[1]] %in% names(predicate_kinds),
    logical(1)))
}

# The runtime's captures list, less the captures of dropped matches. It is
# kept in the runtime's order (the order of the text); a capture appears
# once per match that holds it, so each (name, node) pair keeps as many
# places as the kept matches give it.
keep_captures_of <- function(captures, matches) {
  key <- function(name, value) paste(name, paste(as.character(value), collapse = ""))
  wanted <- table(unlist(lapply(matches, function(m) {
    vapply(seq_along(m$name), function(i) key(m$name[[i]], m$node[[i]]), character(1))
  })))
  keys <- vapply(seq_along(captures$name), function(i) key(captures$name[[i]], captures$node[[i]]),
    character(1))
  seen <- stats::ave(seq_along(keys), keys, FUN = seq_along)
  allowed <- as.vector(wanted[keys])
  keep <- !is.na(allowed) & seen <= allowed
  list(name = captures$name[keep], node = captures$node[keep])
}

capture_table <- function(names, values, node) {
  tree <- node$tree
  shift <- node$shift
  n <- length(values)
  position <- function(routine) vapply(values, function(v) .Call(routine, v), integer(1))
  points <- function(routine) {
    matrix(vapply(values, function(v) .Call(routine, v), integer(2)), nrow = 2)
  }
  start <- points(c_ts_node_start_point)
  end <- points(c_ts_node_end_point)
  new_data_frame(list(
    name = as.character(names),
    type = vapply(values, function(v) .Call(c_ts_node_type, v), character(1)),
    text = vapply(values, value_text, character(1), tree = tree, shift = shift),
    start_byte = position(c_ts_node_start_byte),
    end_byte = position(c_ts_node_end_byte),
    start_row = start[1, ], start_col = start[2, ],
    end_row = end[1, ], end_col = end[2, ],
    node = new_node_list(values, tree, shift)
  ), n)
}

#' @export
format.quillmoss_query <- function(x, ..., width = getOption("width")) {
  problem <- query_revival_problem(x)
  if (!is.null(problem)) {
    return(sprintf("<quillmoss_query> (restored from a saved workspace; %s)", problem))
  }
  patterns <- .Call(c_ts_query_pattern_count, x$handle)
  captures <- x$capture_names
  header <- sprintf(
    "<quillmoss_query> %s: %d pattern%s, %d capture%s", x$language$name,
    patterns, if (patterns == 1) "" else "s", length(captures), if (length(captures) == 1) "" else "s"
  )
  bytes <- charToRaw(x$source)
  pattern_lines <- vapply(seq_len(patterns), function(p) {
    start <- .Call(c_ts_query_start_byte_for_pattern, x$handle, p - 1)
    end <- .Call(c_ts_query_end_byte_for_pattern, x$handle, p - 1)
    text <- rawToChar(bytes[seq_len(end - start) + start])
    Encoding(text) <- "UTF-8"
    text <- gsub("[[:space:]]+", " ", trimws(text))
    label <- sprintf("%d: ", p)
    paste0(label, snippet(text, max(width - nchar(label), 10), escape = FALSE))
  }, character(1))
  c(
    header, pattern_lines,
    if (length(captures) > 0) paste("Captures:", paste0("@", captures, collapse = ", "))
  )
}

#' @rdname query
#' @export
print.quillmoss_query <- function(x, ...) {
  cat(format(x, ...), sep = "\n")
  invisible(x)
}

#' @export
format.quillmoss_capture_tables <- function(x, ...) {
  vapply(x, function(captures) {
    if (nrow(captures) == 0) {
      return("(no captures)")
    }
    snippet(paste0("@", captures$name, ": ", captures$text, collapse = ", "), 60)
  }, character(1))
}

#' @export
format.quillmoss_directives <- function(x, ...) {
  vapply(x, function(predicates) paste(vapply(predicates, format_predicate, character(1)), collapse = " "),
    character(1))
}

#' @export
format.quillmoss_predicate_args <- function(x, ...) {
  vapply(x, function(args) format_predicate(c(string = "", args), name = FALSE), character(1))
}

# A predicate as written in a query: (#set! key "value"), (#eq? @a "b").
format_predicate <- function(steps, name = TRUE) {
  args <- steps[-1]
  shown <- ifelse(names(args) == "capture", paste0("@", args), encodeString(args, quote = "\""))
  if (!name) {
    return(paste(shown, collapse = " "))
  }
  sprintf("(#%s)", paste(c(steps[[1]], shown), collapse = " "))
}
