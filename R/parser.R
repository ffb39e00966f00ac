# Parsers: parsing under a deadline, incremental reparse, included ranges.

#' Parsers
#'
#' A parser turns text into a syntax tree with the grammar of its language.
#' `parse_text()` does both steps at once for a single text.
#'
#' @section Timeouts:
#' `timeout` is in seconds and `timeout_us` in microseconds; give at most
#' one of them. The default, `Inf`, sets no deadline. A finite timeout must
#' be positive: the parse is then stopped once it has run that long (checked
#' every few hundred parser operations, so the deadline is met to within a
#' fraction of a millisecond), and the call fails with an error of class
#' `quillmoss_timeout`. A parse cut short by its deadline is dropped, not
#' kept for resuming: the parser's next parse starts afresh, so every tree a
#' parser gives is the tree of an uninterrupted parse of its text. (The
#' runtime can resume a cut parse, but a resumed parse does not always end
#' with the same tree: cut every few hundred parser operations and resumed,
#' parses of a few megabytes of R or C end with trees that differ from a
#' fresh parse, `bench/deadline-resume.R` in the package sources measures
#' it.) To parse a text that needs longer, allow more time. However long a
#' timeout is (`1e10` seconds, `.Machine$double.xmax`), it is a deadline
#' that is never passed, never an error.
#'
#' @section Interrupts:
#' A parse, even without a deadline, stops within a fraction of a second of
#' Ctrl-C (an R interrupt), and the interrupt reaches R as usual. A parse
#' stopped that way is dropped, not kept for resuming: the parser's next
#' parse starts afresh.
#'
#' @section Included ranges:
#' `parser_set_included_ranges()` restricts later parses to some stretches
#' of the text, for example the code chunks of a document. `ranges` is a
#' data frame with the columns `start_byte`, `start_row`, `start_col`,
#' `end_byte`, `end_row` and `end_col`, one row per range, in the order of
#' the text and not overlapping. Bytes, rows and columns are 0-based, and
#' columns count bytes. `NULL` (or a data frame without rows) makes the
#' parser read the whole text again.
#'
#' Positions reach R as integers, so every value must lie from 0 to
#' 2147483647. The one exception is an end of 4294967295 (`end_byte`,
#' `end_row` or `end_col`): it means that the range runs to the end of the
#' text, as in the result of [tree_included_ranges()] for a parse of a whole
#' text, which can therefore be given back. The ranges are checked against
#' each text when it is parsed: a range that starts past the end of the text,
#' that starts or ends inside a UTF-8 character, or whose rows or columns
#' would pass 2147483647 is an error naming the range. A range may end past
#' the end of the text; it then runs to the end.
#'
#' @section Logs:
#' With `log = TRUE` (in `parser_parse()`, [parser_reparse()] and
#' `parse_text()`), the tree carries the runtime's log of the parse as
#' `attr(tree, "log")`: a character vector with one element per line, named
#' `"parse"` for the parser's messages (states, shifts, reductions, error
#' recovery) and `"lex"` for the lexer's (characters consumed, tokens
#' found). The lines are gathered while the runtime parses and become R
#' strings after it returns; a parse logs several lines per token, so keep
#' logs for small texts. Past 256 MB of lines, later lines are dropped and
#' the log gets the attribute `truncated = TRUE`. A parse that fails or is
#' interrupted leaves no log.
#'
#' @param language The language: a name such as `"r"` or an alias such as
#'   `"R"` (see [languages()]), a language handle from a grammar package, or
#'   a `quillmoss_language`.
#' @param parser A `quillmoss_parser`.
#' @param text The text to parse: a single string (converted to UTF-8), or
#'   a raw vector of UTF-8 bytes (a leading byte-order mark is dropped; a
#'   NUL byte or invalid UTF-8 is an error that gives its byte offset).
#'   [parse_file()] reads a file, in any encoding.
#' @param old_tree `NULL`, or an earlier tree of the same parser's
#'   language: the runtime then reuses the parts of it that the change of
#'   text left alone (see [parser_reparse()], which this calls when the texts
#'   differ).
#' @param timeout The longest the parse may run, in seconds; `Inf` for no
#'   limit.
#' @param timeout_us The same in microseconds, instead of `timeout`.
#' @param log `TRUE` to keep the runtime's log of the parse (see the section
#'   Logs).
#' @param ranges A data frame of included ranges, or `NULL`.
#' @param x A `quillmoss_parser`.
#' @param ... Ignored.
#'
#' @return
#' * `parser_new()`: a `quillmoss_parser`.
#' * `parser_parse()`, `parse_text()`: a `quillmoss_tree`.
#' * `parser_set_language()`, `parser_set_included_ranges()`: the parser,
#'   invisibly; they change it in place.
#' * `parser_language()`: the parser's `quillmoss_language`.
#' * `parser_included_ranges()`: the ranges set, as a data frame (no rows
#'   when the parser reads the whole text).
#'
#' @examplesIf requireNamespace("quillmoss.json", quietly = TRUE)
#' parser <- parser_new(quillmoss.json::language())
#' parser
#' tree <- parser_parse(parser, '{"a": [1, 2, 3]}')
#' tree
#'
#' # The same in one step:
#' parse_text('{"a": [1, 2, 3]}', quillmoss.json::language())
#'
#' # Under a deadline: a parse cut short is dropped; the next starts afresh.
#' big <- paste0("[", paste(1:20000, collapse = ", "), "]")
#' tree <- tryCatch(
#'   parser_parse(parser, big, timeout_us = 1),
#'   quillmoss_timeout = function(e) parser_parse(parser, big)
#' )
#' node_child_count(node_child(tree_root(tree), 1))
#'
#' # What the runtime did, line by line.
#' logged <- parser_parse(parser, "[1]", log = TRUE)
#' head(attr(logged, "log"))
#'
#' # Parse only the text between the two markers.
#' text <- "skip [1, 2] skip"
#' parser_set_included_ranges(parser, data.frame(
#'   start_byte = 5, start_row = 0, start_col = 5,
#'   end_byte = 11, end_row = 0, end_col = 11
#' ))
#' parser_included_ranges(parser)
#' tree_root(parser_parse(parser, text))
#' parser_set_included_ranges(parser, NULL)
#'
#' parser_set_language(parser, language_load("json"))
#' parser_language(parser)
#' @name parser
NULL

#' @rdname parser
#' @export
parser_new <- function(language) {
  call <- sys.call()
  language <- as_language(language, call = call, expr = substitute(language))
  new_parser(language, call)
}

# A parser for a language already checked by as_language().
new_parser <- function(language, call) {
  parser <- new.env(parent = emptyenv())
  parser$handle <- .Call(c_ts_parser_new)
  parser$language <- NULL
  parser$ranges <- NULL
  # Always NULL now that no cut parse is kept; read by older callers.
  parser$interrupted <- NULL
  class(parser) <- "quillmoss_parser"
  bind_language(parser, language, call)
  parser
}

#' @rdname parser
#' @export
parser_set_language <- function(parser, language) {
  call <- sys.call()
  check_parser(parser, call = call)
  language <- as_language(language, call = call, expr = substitute(language))
  bind_language(parser, language, call)
  invisible(parser)
}

bind_language <- function(parser, language, call) {
  parser$interrupted <- NULL
  if (!.Call(c_ts_parser_set_language, parser$handle, language$handle)) {
    # The runtime has dropped the previous language too: give it back, so
    # that a refused language leaves the parser as it was.
    if (!is.null(parser$language)) {
      .Call(c_ts_parser_set_language, parser$handle, parser$language$handle)
    }
    abort(paste(
      "`language` was refused by the tree-sitter runtime: its ABI version lies",
      "outside 13 to 15 (the grammar was generated for another runtime)."
    ), call)
  }
  parser$language <- language
}

#' @rdname parser
#' @export
parser_language <- function(parser) {
  check_parser(parser, call = sys.call())
  parser$language
}

#' @rdname parser
#' @export
parser_parse <- function(parser, text, old_tree = NULL, timeout = Inf, timeout_us = NULL,
                         log = FALSE) {
  call <- sys.call()
  check_parser(parser, call = call)
  text <- as_source_text(text, call = call)
  check_flag(log, "log", call)
  check_ranges_fit(parser$ranges, text, call)
  if (!is.null(old_tree)) {
    check_old_tree(old_tree, parser, "old_tree", call)
  }
  us <- timeout_in_us(timeout, timeout_us, !missing(timeout), call)
  if (!is.null(old_tree) && !identical(old_tree$text, text)) {
    return(reparse(parser, old_tree, text, text_edit(old_tree$text, text), us, call, log))
  }
  tree <- run_parse(parser, text, us, call, function() {
    .Call(parse_routine(log), parser$handle, text, old_tree$handle, us, NULL)
  })
  if (!is.null(old_tree)) {
    tree <- remember_origin(tree, old_tree, NULL)
  }
  tree
}

#' @rdname parser
#' @export
parse_text <- function(text, language, log = FALSE) {
  call <- sys.call()
  language <- as_language(language, call = call, expr = substitute(language))
  given_string <- is.character(text)
  text <- as_source_text(text, call = call)
  check_flag(log, "log", call)
  if (given_string && looks_like_path(text)) {
    warning(warningCondition(sprintf(paste(
      "`text` is the path of an existing file, %s, and is parsed as code;",
      "parse_file() parses the file."
    ), encodeString(text, quote = "\"")), class = "quillmoss_path_warning", call = call))
  }
  parser <- parser_new(language)
  run_parse(parser, text, 0, call, function() {
    .Call(parse_routine(log), parser$handle, text, NULL, 0, NULL)
  })
}

# Both take the same arguments; the logged parse gives list(handle, log).
parse_routine <- function(log) {
  if (log) c_qm_parser_parse_logged else c_ts_parser_parse_with_options
}

# parse_text("R/zzz.R", r) would quietly parse the path. Code is seldom
# one line that names a file, so the look is cheap and rarely wrong.
looks_like_path <- function(text) {
  # In a session whose locale cannot hold the text's characters,
  # file.exists() warns that it cannot translate them: no file has that name.
  nchar(text, "bytes") < 4096 && !grepl("\n", text, fixed = TRUE) &&
    suppressWarnings(file.exists(text)) && !dir.exists(text)
}

# Timeouts reach the runtime in microseconds, where 0 means no deadline.
timeout_in_us <- function(timeout, timeout_us, timeout_given, call) {
  if (!is.null(timeout_us)) {
    if (timeout_given) {
      abort("Give `timeout` or `timeout_us`, not both.", call)
    }
    check_timeout(timeout_us, "timeout_us", call)
    us <- timeout_us
  } else {
    check_timeout(timeout, "timeout", call)
    us <- timeout * 1e6
  }
  if (is.infinite(us)) 0 else us
}

check_timeout <- function(x, arg, call) {
  if (!is.numeric(x) || is.object(x) || length(x) != 1 || is.na(x) || x <= 0) {
    abort(sprintf("`%s` must be a positive number or `Inf`, not %s.", arg, describe(x)), call)
  }
}

check_old_tree <- function(tree, parser, arg, call) {
  check_tree(tree, arg, call)
  # Subtrees of another grammar would be read with this grammar's tables.
  if (!identical(tree$language$handle, parser$language$handle)) {
    abort(sprintf("`%s` was parsed with another language than `parser`'s.", arg), call)
  }
}

# Runs one parse. A parse cut short by its deadline or by Ctrl-C is dropped
# by the native code, so the parser holds none between calls. The handle
# comes back with its finalizer.
run_parse <- function(parser, text, us, call, parse) {
  handle <- tryCatch(parse(), error = function(e) e)
  if (inherits(handle, "error")) {
    if (identical(conditionMessage(handle), "parse timed out")) {
      parse_timed_out(parser, text, us, call)
    }
    abort(conditionMessage(handle), call)
  }
  if (is.list(handle)) {
    tree <- new_tree(handle[[1]], text, parser$language)
    attr(tree, "log") <- handle[[2]]
    return(tree)
  }
  new_tree(handle, text, parser$language)
}

parse_timed_out <- function(parser, text, us, call) {
  abort(sprintf(
    paste(
      "Parsing did not finish within the timeout (%s microseconds).",
      "A parse cut short is not resumed: allow more time."
    ),
    format(us)
  ), call, class = "quillmoss_timeout")
}

discard_interrupted <- function(parser) {
  .Call(c_ts_parser_set_language, parser$handle, parser$language$handle)
  parser$interrupted <- NULL
}

#' @rdname parser
#' @export
parser_set_included_ranges <- function(parser, ranges) {
  call <- sys.call()
  check_parser(parser, call = call)
  ranges <- as_ranges(ranges, call)
  accepted <- .Call(
    c_ts_parser_set_included_ranges, parser$handle,
    ranges$start_byte, ranges$start_row, ranges$start_col,
    ranges$end_byte, ranges$end_row, ranges$end_col
  )
  if (!accepted) {
    abort(paste(
      "`ranges` must be in the order of the text and must not overlap: each range",
      "must end at or after its start and start at or after the end of the one before."
    ), call)
  }
  parser$ranges <- if (nrow(ranges) > 0) ranges
  invisible(parser)
}

# The parser's ranges against the text about to be parsed: the runtime
# would read a range that starts past the end as text it was never given,
# cut characters in two at a range that splits one, and count rows and
# columns past what an R integer holds.
check_ranges_fit <- function(ranges, text, call) {
  if (is.null(ranges)) {
    return(invisible())
  }
  n <- nchar(text, "bytes")
  past <- which(ranges$start_byte > n)
  if (length(past) > 0) {
    i <- past[[1]]
    abort(sprintf(
      "Included range %d starts at byte %.0f, past the end of `text` (%.0f bytes).",
      i, ranges$start_byte[[i]], n
    ), call)
  }
  bytes <- charToRaw(text)
  inside <- function(at) {
    within <- at < n
    within[within] <- bitwAnd(as.integer(bytes[at[within] + 1]), 0xC0L) == 0x80L
    within
  }
  for (end in c("start", "end")) {
    at <- ranges[[paste0(end, "_byte")]]
    split <- which(inside(at))
    if (length(split) > 0) {
      i <- split[[1]]
      abort(sprintf(
        "Included range %d %ss at byte %.0f, inside a UTF-8 character of `text`: ranges must start and end between characters.",
        i, end, at[[i]]
      ), call)
    }
  }
  # Within a range rows grow by its line breaks and columns by its bytes
  # until the first one; beyond the largest R integer they would wrap.
  room <- .Machine$integer.max
  for (i in seq_len(nrow(ranges))) {
    from <- ranges$start_byte[[i]]
    length <- min(ranges$end_byte[[i]], n) - from
    if (ranges$start_row[[i]] + length <= room && ranges$start_col[[i]] + length <= room) next
    breaks <- which(bytes[seq_len(max(length, 0)) + from] == as.raw(10L))
    first_line <- if (length(breaks) > 0) breaks[[1]] - 1 else length
    if (ranges$start_row[[i]] + length(breaks) > room || ranges$start_col[[i]] + first_line > room) {
      abort(sprintf(
        "Included range %d starts at row %.0f, column %.0f: positions in `text` would pass 2147483647, the largest an R integer holds.",
        i, ranges$start_row[[i]], ranges$start_col[[i]]
      ), call)
    }
  }
  invisible()
}

#' @rdname parser
#' @export
parser_included_ranges <- function(parser) {
  check_parser(parser, call = sys.call())
  if (is.null(parser$ranges)) as_ranges(NULL) else parser$ranges
}

range_columns <- c("start_byte", "start_row", "start_col", "end_byte", "end_row", "end_col")

as_ranges <- function(ranges, call = NULL) {
  if (is.null(ranges)) {
    ranges <- new_data_frame(rep(list(double()), 6), 0L)
    names(ranges) <- range_columns
    return(ranges)
  }
  if (!is.data.frame(ranges)) {
    abort(sprintf("`ranges` must be a data frame or `NULL`, not %s.", describe(ranges)), call)
  }
  missing <- setdiff(range_columns, names(ranges))
  if (length(missing) > 0) {
    abort(sprintf("`ranges` lacks the column%s %s.", if (length(missing) > 1) "s" else "",
      paste0("`", missing, "`", collapse = ", ")), call)
  }
  # Positions reach R as integers, so a range may not start or end past the
  # largest one. The runtime marks a range that runs to the end of the text
  # with the end 4294967295 (what tree_included_ranges() gives for a parse
  # of the whole text), and that end is accepted as meaning just that.
  columns <- lapply(range_columns, function(column) {
    values <- ranges[[column]]
    is_end <- startsWith(column, "end_")
    fits <- is_whole(values, 0, 4294967295)
    if (fits) {
      beyond <- values > .Machine$integer.max
      fits <- !any(if (is_end) beyond & values != 4294967295 else beyond)
    }
    if (!fits) {
      abort(sprintf(
        "`ranges$%s` must hold whole numbers from 0 to 2147483647%s.", column,
        if (is_end) ", or 4294967295 for a range that runs to the end of the text" else ""
      ), call)
    }
    as.double(values)
  })
  names(columns) <- range_columns
  new_data_frame(columns, nrow(ranges))
}

#' @export
format.quillmoss_parser <- function(x, ...) {
  if (is_cleared(x$handle)) {
    return("<quillmoss_parser> (restored from a saved workspace: unusable)")
  }
  lines <- sprintf("<quillmoss_parser> %s", x$language$name)
  if (!is.null(x$ranges)) {
    lines <- c(lines, sprintf("Included ranges: %d (bytes %s)", nrow(x$ranges),
      paste0(x$ranges$start_byte, "-", x$ranges$end_byte, collapse = ", ")))
  }
  lines
}

#' @rdname parser
#' @export
print.quillmoss_parser <- function(x, ...) {
  cat(format(x, ...), sep = "\n")
  invisible(x)
}

# --- incremental reparse ----------------------------------------------------------

#' Reparse a changed text
#'
#' `parser_reparse()` parses a new version of a tree's text incrementally:
#' the runtime reuses the parts of the old tree that the change left alone.
#' The old tree is not changed: it and its nodes still describe the old text.
#'
#' @section What a reparse guarantees:
#' The new tree is a tree of the new text: it covers exactly that text, its
#' nodes' positions are positions of that text, and [tree_changed_ranges()]
#' tells what changed. It is *usually*, but not always, the very tree a fresh
#' parse of the new text gives. The runtime reuses old subtrees wherever the
#' grammar allows it, and where the text is ambiguous or in error, a reused
#' subtree can settle an ambiguity another way than a fresh parse would: the
#' trees then differ in shape (for example in how an `ERROR` is cut, or in
#' which of two equally good readings is taken), never in the text they
#' cover. Such cases are rare, but random edits of real C and bash sources
#' do meet them. Where the exact tree of a fresh parse matters (a
#' reference tree compared byte for byte, a cache keyed by text), parse the
#' new text afresh with [parser_parse()] without `old_tree`.
#'
#' Give only the new text, and the change is computed from the two texts: the
#' bytes that they share at the start and at the end are kept, and the
#' stretch between them is the single edit (`tree_edit()` shows it). Both
#' ends of the edit lie between characters, the shared start and end never
#' overlap, and the search runs natively: for a text of megabytes it takes
#' a few milliseconds. Or give
#' the `edit` yourself, as a named numeric vector or list with the elements
#' `start_byte`, `old_end_byte`, `new_end_byte`, `start_row`, `start_col`,
#' `old_end_row`, `old_end_col`, `new_end_row` and `new_end_col`: where the
#' change starts, where it ended in the old text and where it ends in the new
#' one. Bytes, rows and columns are 0-based and columns count bytes.
#'
#' A given edit is checked against the two texts before the runtime sees it:
#' they must agree byte for byte before `start_byte` and after the edit's
#' ends (the same number of bytes, the same bytes), and each row and column
#' must be where its byte is. An edit that does not describe the change is
#' refused with an error of class `quillmoss_edit_error`. An edit wider than
#' the change (starting earlier or ending later) describes it too.
#'
#' @param parser A `quillmoss_parser` of the tree's language.
#' @param tree The `quillmoss_tree` of the old text.
#' @param text The whole new text, a single string.
#' @param edit `NULL` to compute the edit from the two texts, or the edit.
#' @inheritParams parser
#' @return `parser_reparse()`: a new `quillmoss_tree`. `tree_edit()`: the
#'   edit from the tree's text to `text`, a named double vector of the nine
#'   elements listed above.
#' @examplesIf requireNamespace("quillmoss.json", quietly = TRUE)
#' parser <- parser_new(quillmoss.json::language())
#' old <- parser_parse(parser, '{"name": "quillmoss", "tags": ["r"]}')
#' new_text <- '{"name": "quillmoss", "tags": ["r", "parsing"]}'
#' tree_edit(old, new_text)
#' new <- parser_reparse(parser, old, new_text)
#' node_sexpr(tree_root(new))
#'
#' # With the edit given: "r" becomes "R".
#' parser_reparse(parser, old, '{"name": "quillmoss", "tags": ["R"]}', edit = c(
#'   start_byte = 32, old_end_byte = 33, new_end_byte = 33,
#'   start_row = 0, start_col = 32, old_end_row = 0, old_end_col = 33,
#'   new_end_row = 0, new_end_col = 33
#' ))
#' @export
parser_reparse <- function(parser, tree, text, edit = NULL, timeout = Inf, timeout_us = NULL,
                           log = FALSE) {
  call <- sys.call()
  check_parser(parser, call = call)
  check_old_tree(tree, parser, "tree", call)
  text <- as_source_text(text, call = call)
  check_flag(log, "log", call)
  check_ranges_fit(parser$ranges, text, call)
  us <- timeout_in_us(timeout, timeout_us, !missing(timeout), call)
  edit <- if (is.null(edit)) text_edit(tree$text, text) else as_edit(edit, tree$text, text, call)
  reparse(parser, tree, text, edit, us, call, log)
}

reparse <- function(parser, tree, text, edit, us, call, log = FALSE) {
  edit <- as.double(edit[edit_fields])
  new <- run_parse(parser, text, us, call, function() {
    .Call(parse_routine(log), parser$handle, text, tree$handle, us, edit)
  })
  remember_origin(new, tree, edit)
}

# A tree made from an old one remembers which (by the old tree's identity,
# which no other tree gets, in this session or another: the old tree itself
# is not kept alive) and the edit it was made with, for
# tree_changed_ranges(). `edit` is NULL when the text did not change.
remember_origin <- function(tree, old, edit) {
  attr(tree, "reparsed_from") <- list(tree = tree_id(old), edit = edit)
  tree
}

edit_fields <- c(
  "start_byte", "old_end_byte", "new_end_byte", "start_row", "start_col",
  "old_end_row", "old_end_col", "new_end_row", "new_end_col"
)

#' @rdname parser_reparse
#' @export
tree_edit <- function(tree, text) {
  call <- sys.call()
  check_tree(tree, call = call)
  text <- as_source_text(text, call = call)
  text_edit(tree$text, text)
}

# The single edit that turns `old` into `new`, found natively: the bytes
# they share at the start and at the end are kept, both ends lie on
# character boundaries, and the shared start and end never overlap. A named
# double vector of the nine edit fields.
text_edit <- function(old, new) .Call(c_text_edit, old, new)

as_edit <- function(edit, old, new, call) {
  values <- if (is.list(edit) && !is.object(edit)) unlist(edit) else edit
  if (!is.numeric(values) || is.object(values) || is.null(names(values)) ||
    !all(edit_fields %in% names(values))) {
    abort(sprintf(
      "`edit` must be a named numeric vector or list with the elements %s, not %s.",
      paste0("`", edit_fields, "`", collapse = ", "), describe(edit)
    ), call)
  }
  values <- values[edit_fields]
  if (!is_whole(values, 0, .Machine$integer.max)) {
    abort("`edit` must hold whole numbers from 0.", call)
  }
  # The runtime takes the edit on trust; one that points outside either
  # text would make it reuse nodes at positions that do not exist.
  if (values[["start_byte"]] > values[["old_end_byte"]] ||
    values[["start_byte"]] > values[["new_end_byte"]] ||
    values[["old_end_byte"]] > nchar(old, "bytes") ||
    values[["new_end_byte"]] > nchar(new, "bytes")) {
    abort(paste(
      "`edit` does not fit the texts: it needs start_byte <= old_end_byte <= the",
      "old text's length and start_byte <= new_end_byte <= the new text's length."
    ), call)
  }
  # Nor does it compare the texts: an edit that does not describe the change
  # keeps nodes at positions the new text does not have.
  problem <- .Call(c_qm_edit_problem, old, new, as.double(values))
  if (!is.null(problem)) {
    abort(sprintf(
      "`edit` does not describe the change from the tree's text to `text`: %s.", problem
    ), call, class = "quillmoss_edit_error")
  }
  values + 0
}
