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
#' * `#has-ancestor?`, `#not-has-ancestor?`: some node above the capture's
#'   node in the whole tree (not only below the node the query runs over)
#'   has (no node above it has) one of the node types that follow, such as
#'   `(#not-has-ancestor? @id function_definition call)`.
#' * `#has-parent?`, `#not-has-parent?`: the capture's parent has (has
#'   not) one of the node types that follow.
#' * `#any-eq?`, `#any-not-eq?`, `#any-match?`, `#any-not-match?`: see below.
#'
#' Texts are compared byte for byte. The predicates are applied natively
#' while the query runs, except the regular expressions of the `match`
#' family: each is tried once, with one [grepl()] call over the texts of
#' every match that waits for it.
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
#' `query_predicates()`. A predicate (a name ending in `?`) that quillmoss
#' does not know, other than `#is?` and `#is-not?`, filters nothing: one
#' within two edits of a predicate that it knows (`#eqq?`, `#any_of?`,
#' `#matches?`) is taken for a misspelling of it, and `query_new()` stops
#' with an error of class `quillmoss_query_error` that names the predicate
#' meant; any other gets a warning of class `quillmoss_unknown_predicate`.
#'
#' @section Bounds:
#' `byte_range = c(start, end)` and `point_range = list(start = c(row,
#' column), end = c(row, column))` (0-based, ends exclusive, in the
#' positions of the node's tree as the result's columns show them) restrict
#' the query to the matches that intersect the range, as the runtime does:
#' a match whose nodes reach into the range is returned whole, captures
#' outside the range included (in `query_captures()` only the captures that
#' intersect the range are listed). An end of `Inf` means the end of the
#' text (or of a row). A range that starts after its end is an error. An
#' empty range at the very start (`c(0, 0)`, end `c(0, 0)`) intersects
#' nothing and gives no rows: the runtime itself would read that end as
#' "no end". Both ranges may be given together.
#'
#' `match_limit` bounds the number of matches the runtime keeps in
#' progress at once; past it, the earliest are dropped (patterns such as
#' `(_ (_ (_) @a (_) @b) @c (_) @d)` otherwise take seconds over a few
#' kilobytes). `max_start_depth` bounds how deep below `node` a match may
#' start: 0 for matches at `node` itself. Both results carry
#' `attr(, "exceeded_match_limit")`: `TRUE` when matches were dropped
#' for the limit.
#'
#' `timeout` (seconds) or `timeout_us` (microseconds) set a deadline, as in
#' [parser_parse()]: a query that runs past it stops with an error of class
#' `quillmoss_timeout`, and returns nothing. However long the timeout
#' (`1e10` seconds, `.Machine$double.xmax`), it is a deadline that is never
#' passed, never an error. Ctrl-C stops a query too.
#'
#' @section Changing a query:
#' `query_disable_capture()` and `query_disable_pattern()` change the
#' compiled query in place: every copy of the query object shares it, and
#' there is no way back (compile the source again for the whole query). A
#' disabled capture is left out of every result; a disabled pattern
#' matches nothing. Both keep their names and numbers:
#' `query_capture_names()`, `query_pattern_count()` and
#' `query_predicates()` are unchanged. A capture that an applied predicate
#' tests cannot be disabled, since the predicate would see no node. Both
#' return the query invisibly.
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
#' @param language The language: a name such as `"r"` or an alias such as
#'   `"R"` (see [languages()]), a language handle from a grammar package, or
#'   a `quillmoss_language`.
#' @param source The query source, a single string.
#' @param query A `quillmoss_query`.
#' @param node The `quillmoss_node` whose subtree the query runs over.
#' @param pattern A pattern number, from 1 (for `query_pattern_is_rooted()`
#'   and `query_pattern_is_non_local()`, pattern numbers).
#' @param name The name of a capture, without `@`.
#' @param byte_range `NULL`, or `c(start, end)`: 0-based byte offsets; see
#'   Bounds.
#' @param point_range `NULL`, or `list(start = c(row, column), end = c(row,
#'   column))`, 0-based; see Bounds.
#' @param match_limit `NULL`, or the most matches kept in progress at once.
#' @param max_start_depth `NULL`, or how deep below `node` a match may
#'   start.
#' @param timeout The longest the query may run, in seconds; `Inf` for no
#'   deadline.
#' @param timeout_us The same in microseconds, instead of `timeout`.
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
#' * `query_captures()`: a data frame with one row per capture of each
#'   match that `query_matches()` gives, in the order of the text: `name`
#'   (the capture's name), `type`, `text`, `start_byte`, `end_byte`,
#'   `start_row`, `start_col`, `end_row`, `end_col` (0-based; [with_lines()]
#'   adds 1-based lines and columns), `pattern` (the number of the pattern
#'   that matched, from 1), `match` (a number shared by the captures of one
#'   match, 1 for the match that comes first in the table, then 2, ...) and
#'   `node` (a [node list][node-list]). A node captured by several matches
#'   has a row for each. Like [node_descendants()]'s, the text column cuts
#'   a cell from the text when it is first read.
#' * `query_matches()`: a data frame with one row per match: `pattern` (its
#'   number, from 1), `captures` (a list of data frames, each laid out as
#'   the result of `query_captures()`, in the order of the pattern, their
#'   `match` the row of the match) and
#'   `directives` (a list: for each match, the predicates and directives of
#'   its pattern that quillmoss does not apply, each a character vector as
#'   in `query_predicates()`, its first element the name).
#' * `query_disable_capture()`, `query_disable_pattern()`: `query`,
#'   invisibly, changed in place.
#' * `query_pattern_is_rooted()`: whether each pattern has a single root
#'   node. `query_pattern_is_non_local()`: whether each pattern has several
#'   root nodes and can match within a repeating sequence of nodes (such
#'   patterns make ranged queries slower). Logical vectors, one element per
#'   pattern number.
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
#' # The captures of each match, by the match they belong to.
#' captures <- query_captures(query, tree_root(tree))
#' split(captures$text, captures$match)
#' matches <- query_matches(query, tree_root(tree))
#' matches
#' matches$captures[[1]]$text
#'
#' # Bounds: only what intersects the first 20 bytes, and a deadline.
#' query_captures(query, tree_root(tree), byte_range = c(0, 20), timeout = 1)
#'
#' # Exclude contexts, and ask about patterns.
#' list_tree <- parse_text('["top", {"key": "inner"}]', json)
#' outside <- query_new(json, "((string) @s (#not-has-ancestor? @s pair))")
#' query_captures(outside, tree_root(list_tree))$text
#' query_pattern_is_rooted(query, 1:2)
#' query_pattern_is_non_local(query, 1:2)
#'
#' # Switching parts of a query off changes it in place.
#' query_disable_capture(query, "value")
#' query_captures(query, tree_root(tree))$name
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
  check_pattern(query, pattern, call)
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
query_captures <- function(query, node, byte_range = NULL, point_range = NULL, match_limit = NULL,
                           max_start_depth = NULL, timeout = Inf, timeout_us = NULL) {
  call <- sys.call()
  check_query(query, call = call)
  node <- check_node(node, call = call)
  check_query_language(query, node, call)
  bounds <- query_bounds(
    byte_range, point_range, match_limit, max_start_depth,
    timeout_in_us(timeout, timeout_us, !missing(timeout), call), call
  )
  new_table(run_query(query, node, bounds, FALSE, call))
}

#' @rdname query
#' @export
query_matches <- function(query, node, byte_range = NULL, point_range = NULL, match_limit = NULL,
                          max_start_depth = NULL, timeout = Inf, timeout_us = NULL) {
  call <- sys.call()
  check_query(query, call = call)
  node <- check_node(node, call = call)
  check_query_language(query, node, call)
  bounds <- query_bounds(
    byte_range, point_range, match_limit, max_start_depth,
    timeout_in_us(timeout, timeout_us, !missing(timeout), call), call
  )
  found <- run_query(query, node, bounds, TRUE, call)
  # The directives come from the compiled query itself, which the object's
  # fields only describe.
  unapplied <- lapply(.Call(c_ts_query_predicates, query$handle), unapplied_predicates)
  structure(
    new_data_frame(list(
      pattern = found$pattern,
      captures = new_list_column(lapply(found$captures, new_table), "quillmoss_capture_tables"),
      directives = new_list_column(unapplied[found$pattern], "quillmoss_directives")
    ), length(found$pattern)),
    exceeded_match_limit = attr(found, "exceeded_match_limit")
  )
}

# One native pass: the runtime's captures or matches, the predicates
# applied, the tables built. NULL means the deadline passed.
run_query <- function(query, node, bounds, matches, call) {
  found <- .Call(c_qm_query_run, query$handle, node, bounds, matches)
  if (is.null(found)) {
    abort(sprintf(
      "The query did not finish within the timeout (%s microseconds).",
      format(bounds[[9]], scientific = FALSE)
    ), call, class = "quillmoss_timeout")
  }
  found
}

# The runtime matches a query's node types and fields by their numbers in
# the query's grammar: over a tree of another grammar it would capture
# unrelated nodes.
check_query_language <- function(query, node, call) {
  if (!identical(query$language$handle, .subset2(.subset2(node, "tree"), "language")$handle)) {
    abort("`node` belongs to a tree of another language than `query`'s.", call)
  }
}

# The bounds of one run as the native routine reads them: byte range,
# point range (start row and column, end row and column), match limit,
# maximum start depth and timeout in microseconds; NA where not given.
query_bounds <- function(byte_range, point_range, match_limit, max_start_depth, us, call) {
  u32_max <- 4294967295
  bounds <- rep(NA_real_, 9)
  if (!is.null(byte_range)) {
    if (!is.numeric(byte_range) || is.object(byte_range) || length(byte_range) != 2 ||
      !is_whole(byte_range[[1]], 0, u32_max) ||
      !(is_whole(byte_range[[2]], 0, u32_max) || identical(as.numeric(byte_range[[2]]), Inf))) {
      abort(sprintf(
        "`byte_range` must be two whole numbers c(start, end) from 0 (the end may be `Inf`), not %s.",
        describe(byte_range)
      ), call)
    }
    if (byte_range[[1]] > byte_range[[2]]) {
      abort(sprintf(
        "`byte_range` starts at byte %s, after its end at byte %s.",
        format(byte_range[[1]], scientific = FALSE), format(byte_range[[2]], scientific = FALSE)
      ), call)
    }
    bounds[1:2] <- as.numeric(byte_range)
  }
  if (!is.null(point_range)) {
    point_ok <- function(p, end) {
      is.numeric(p) && !is.object(p) && length(p) == 2 &&
        all(vapply(p, function(x) is_whole(x, 0, u32_max) || (end && identical(as.numeric(x), Inf)), TRUE))
    }
    if (!is.list(point_range) || is.object(point_range) || length(point_range) != 2 ||
      !identical(names(point_range), c("start", "end")) ||
      !point_ok(point_range$start, FALSE) || !point_ok(point_range$end, TRUE)) {
      abort(sprintf(paste(
        "`point_range` must be list(start = c(row, column), end = c(row, column)) of whole numbers",
        "from 0 (the end's may be `Inf`), not %s."
      ), describe(point_range)), call)
    }
    start <- as.numeric(point_range$start)
    end <- as.numeric(point_range$end)
    if (start[[1]] > end[[1]] || (start[[1]] == end[[1]] && start[[2]] > end[[2]])) {
      abort(sprintf(
        "`point_range` starts at row %s, column %s, after its end at row %s, column %s.",
        format(start[[1]]), format(start[[2]]), format(end[[1]]), format(end[[2]])
      ), call)
    }
    bounds[3:6] <- c(start, end)
  }
  if (!is.null(match_limit)) {
    if (length(match_limit) != 1 || !is_whole(match_limit, 1, u32_max - 1)) {
      abort(sprintf("`match_limit` must be a whole number from 1 to 4294967294, not %s.",
        describe(match_limit)), call)
    }
    bounds[[7]] <- match_limit
  }
  if (!is.null(max_start_depth)) {
    if (length(max_start_depth) != 1 || !is_whole(max_start_depth, 0, u32_max - 1)) {
      abort(sprintf("`max_start_depth` must be a whole number from 0 to 4294967294, not %s.",
        describe(max_start_depth)), call)
    }
    bounds[[8]] <- max_start_depth
  }
  if (us > 0) bounds[[9]] <- us
  bounds
}

#' @rdname query
#' @export
query_disable_capture <- function(query, name) {
  call <- sys.call()
  check_query(query, call = call)
  names <- .Call(c_ts_query_capture_names, query$handle)
  if (!is.character(name) || is.object(name) || length(name) != 1 || is.na(name) || !name %in% names) {
    abort(sprintf(
      "`name` must be the name of one of `query`'s captures (%s), not %s.",
      if (length(names) == 0) "it has none" else paste0('"', names, '"', collapse = ", "),
      describe(name)
    ), call)
  }
  # A predicate would see no node of a disabled capture and hold or fail
  # for every match.
  predicates <- .Call(c_ts_query_predicates, query$handle)
  for (pattern in seq_along(predicates)) {
    for (steps in predicates[[pattern]]) {
      if (steps[[1]] %in% names(predicate_kinds) && name %in% steps[-1][names(steps)[-1] == "capture"]) {
        abort(sprintf(
          "`name` \"%s\" is tested by %s in pattern %d: it cannot be disabled.",
          name, format_predicate(steps), pattern
        ), call)
      }
    }
  }
  .Call(c_ts_query_disable_capture, query$handle, name)
  invisible(query)
}

#' @rdname query
#' @export
query_disable_pattern <- function(query, pattern) {
  call <- sys.call()
  check_query(query, call = call)
  check_pattern(query, pattern, call)
  .Call(c_ts_query_disable_pattern, query$handle, pattern - 1)
  invisible(query)
}

#' @rdname query
#' @export
query_pattern_is_rooted <- function(query, pattern) {
  call <- sys.call()
  check_query(query, call = call)
  check_pattern(query, pattern, call, several = TRUE)
  vapply(pattern, function(p) .Call(c_ts_query_is_pattern_rooted, query$handle, p - 1), TRUE)
}

#' @rdname query
#' @export
query_pattern_is_non_local <- function(query, pattern) {
  call <- sys.call()
  check_query(query, call = call)
  check_pattern(query, pattern, call, several = TRUE)
  vapply(pattern, function(p) .Call(c_ts_query_is_pattern_non_local, query$handle, p - 1), TRUE)
}

check_pattern <- function(query, pattern, call, several = FALSE) {
  count <- .Call(c_ts_query_pattern_count, query$handle)
  if ((!several && length(pattern) != 1) || !is_whole(pattern, 1, count)) {
    abort(sprintf(
      "`pattern` must be %s from 1 to %d, not %s.",
      if (several) "pattern numbers" else "a pattern number", count, describe(pattern)
    ), call)
  }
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
    paste0(label, snippet(text, max(width - nchar(label), 10)))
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

# The `match` column of tables bound one after another (`rows` rows each),
# each numbering its matches from 1: numbered on, so that a number stays
# one match in the bound table.
number_matches_on <- function(match, rows) {
  if (length(rows) < 2 || length(match) == 0) {
    return(match)
  }
  part <- rep.int(seq_along(rows), rows)
  counts <- integer(length(rows))
  # Each table's matches are 1 to its count, so its count is its largest number.
  counts[rows > 0] <- vapply(split(match, part), max, integer(1), USE.NAMES = FALSE)
  match + (cumsum(counts) - counts)[part]
}
