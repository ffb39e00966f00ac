# Trees: the parsed text, its language, and the entry into the tree.

# Every tree object is made here, from a handle that the parse routine
# returned with its finalizer already attached.
new_tree <- function(handle, text, language) {
  tree <- list(handle = handle, text = text, language = language)
  # Saved with the tree, so that a reparse made from it is recognised in any
  # session (see tree_changed_ranges()).
  attr(tree, "id") <- .Call(c_qm_tree_id_new)
  class(tree) <- "quillmoss_tree"
  tree
}

# The identity new_tree() gave, or NULL for a tree saved before trees had one.
tree_id <- function(tree) {
  id <- attr(tree, "id", exact = TRUE)
  if (is.character(id) && length(id) == 1 && !is.na(id)) id
}

#' Syntax trees
#'
#' A `quillmoss_tree` is the result of a parse. It keeps its text and its
#' language, so that nodes give their text without being handed the source
#' again, and it stays alive as long as any node, cursor or capture of it
#' does.
#'
#' `tree_root()` gives the root node. With an offset, every position in the
#' tree is moved by it: use it when the text was cut out of a larger
#' document, so that positions count in the larger document. Node text is
#' still read from the tree's own text.
#'
#' @param tree A `quillmoss_tree`.
#' @param byte_offset A 0-based byte offset added to every byte position.
#' @param point_offset A point, `c(row, column)`, added to every row and
#'   column position (the column only on the first row of the tree).
#' @param x A `quillmoss_tree`.
#' @param ... Ignored.
#' @return
#' * `tree_root()`: a `quillmoss_node`.
#' * `tree_text()`: the text that was parsed, a single string.
#' * `tree_language()`: the `quillmoss_language` of the parse.
#' * `tree_included_ranges()`: a data frame with the columns `start_byte`,
#'   `start_row`, `start_col`, `end_byte`, `end_row` and `end_col` (doubles,
#'   0-based, columns counted in bytes): the ranges the parse read. A parse
#'   of the whole text gives one range that ends at 4294967295.
#'
#' @examplesIf requireNamespace("quillmoss.json", quietly = TRUE)
#' tree <- parse_text('{"a": [1, 2]}', quillmoss.json::language())
#' tree
#' tree_root(tree)
#' tree_root(tree, byte_offset = 100, point_offset = c(10, 0))
#' tree_text(tree)
#' tree_language(tree)
#' tree_included_ranges(tree)
#' @seealso [saving] for saving these objects and sending them to workers.
#' @name tree
NULL

#' @rdname tree
#' @export
tree_root <- function(tree, byte_offset = 0, point_offset = c(0, 0)) {
  call <- sys.call()
  check_tree(tree, call = call)
  if (missing(byte_offset) && missing(point_offset)) {
    return(new_node(.Call(c_ts_tree_root_node, tree$handle), tree))
  }
  check_position(byte_offset, "byte_offset", call)
  check_point(point_offset, "point_offset", call)
  if (byte_offset == 0 && all(point_offset == 0)) {
    return(new_node(.Call(c_ts_tree_root_node, tree$handle), tree))
  }
  # Positions reach R as integers: moved past the largest one, they would
  # wrap around to negative numbers and NA.
  bytes <- nchar(tree$text, "bytes")
  rows <- sum(charToRaw(tree$text) == as.raw(10L))
  room <- .Machine$integer.max
  if (byte_offset > room - bytes) {
    abort(sprintf(
      "`byte_offset` must be at most %.0f for a text of %.0f bytes, so that every position fits in an R integer.",
      room - bytes, bytes
    ), call)
  }
  if (point_offset[[1]] > room - rows || point_offset[[2]] > room - bytes) {
    abort(sprintf(
      "`point_offset` must be at most c(%.0f, %.0f) for this text, so that every position fits in an R integer.",
      room - rows, room - bytes
    ), call)
  }
  value <- .Call(
    c_ts_tree_root_node_with_offset, tree$handle,
    byte_offset, point_offset[[1]], point_offset[[2]]
  )
  new_node(value, tree, byte_offset)
}

#' @rdname tree
#' @export
tree_text <- function(tree) {
  check_tree(tree, call = sys.call())
  tree$text
}

#' @rdname tree
#' @export
tree_language <- function(tree) {
  check_tree(tree, call = sys.call())
  tree$language
}

#' @rdname tree
#' @export
tree_included_ranges <- function(tree) {
  check_tree(tree, call = sys.call())
  columns <- .Call(c_ts_tree_included_ranges, tree$handle)
  names(columns) <- range_columns
  new_data_frame(columns)
}

#' @rdname parse_file
#' @export
tree_file <- function(tree) {
  check_tree(tree, call = sys.call())
  file <- attr(tree, "file", exact = TRUE)
  if (is.null(file)) NA_character_ else file
}

#' Whether a tree has syntax errors
#'
#' `tree_has_error()` tells whether the parse met text that its grammar
#' does not allow: whether the tree holds an `ERROR` node or a `MISSING`
#' node (a token the parser inserted to recover). It is
#' [node_has_error()] of the root. A tree without errors is not always the
#' tree that the language's own parser would build: see the README's table
#' of limitations, and [tree_misparses()] for R.
#'
#' @param tree A `quillmoss_tree`.
#' @return `TRUE` or `FALSE`.
#' @examplesIf requireNamespace("quillmoss.json", quietly = TRUE)
#' json <- quillmoss.json::language()
#' tree_has_error(parse_text('{"a": [1, 2]}', json))
#' broken <- parse_text('{"a": [1, 2}', json)
#' tree_has_error(broken)
#'
#' # Where the errors are: the ERROR and MISSING nodes.
#' nodes <- node_descendants(tree_root(broken))
#' nodes[nodes$is_error | nodes$is_missing, c("type", "start_row", "start_col", "text")]
#' @export
tree_has_error <- function(tree) {
  check_tree(tree, call = sys.call())
  .Call(c_ts_node_has_error, .Call(c_ts_tree_root_node, tree$handle))
}

#' @export
format.quillmoss_tree <- function(x, ..., width = getOption("width")) {
  problem <- tree_revival_problem(x)
  if (!is.null(problem)) {
    return(sprintf("<quillmoss_tree> (restored from a saved workspace; %s)", problem))
  }
  root <- .Call(c_ts_tree_root_node, x$handle)
  header <- sprintf(
    "<quillmoss_tree> %s, %d bytes, %d nodes%s", x$language$name,
    nchar(x$text, "bytes"), .Call(c_ts_node_descendant_count, root),
    if (.Call(c_ts_node_has_error, root)) ", with syntax errors" else ""
  )
  file <- attr(x, "file", exact = TRUE)
  c(
    header, if (!is.null(file)) paste("File:", snippet(file, width - 6)),
    snippet(.Call(c_ts_node_sexpr, root), width)
  )
}

#' @rdname tree
#' @export
print.quillmoss_tree <- function(x, ...) {
  cat(format(x, ...), sep = "\n")
  invisible(x)
}

# --- copies and changed ranges ------------------------------------------------------

#' Copy a tree, and find what a reparse changed
#'
#' `tree_changed_ranges()` compares a tree with one that [parser_reparse()]
#' (or [parser_parse()] with `old_tree`) made from it, and gives the ranges
#' of the new text whose syntactic structure differs: where nodes were added
#' or removed, or changed type or extent. An editor re-highlights or re-lints
#' only these. A range that was only edited (the same structure around other
#' characters, a longer identifier, say) is not listed: compare the texts for
#' that ([tree_edit()]).
#'
#' The runtime compares the new tree with the old one *as edited*. Trees are
#' never edited in place here, so a tree made by a reparse remembers its old
#' tree and the edit it was made with (given as `edit =` or found from the
#' texts), and `tree_changed_ranges()` applies that edit to a private copy of
#' `old`. `new` must therefore have been made from `old` itself, not from a
#' copy of it or from another tree with the same text; anything else is an
#' error.
#'
#' Each tree gets an identity when it is made (128 random bits), which is
#' saved with it, and a tree made by a reparse records its old tree's
#' identity. So the two trees of a reparse are recognised as such in any
#' session: saved together or apart, and read back in another session or on
#' a worker (see [saving]), `tree_changed_ranges(old, new)` compares the two
#' trees parsed again from their texts, whose structure is the one that was
#' saved. Unrelated trees are refused there too, as are trees saved by
#' versions of the package that gave trees no identity.
#'
#' Ctrl-C stops `tree_changed_ranges()` inside the call, so a caller's
#' `tryCatch(interrupt = )` sees it. Applying the edit to the private copy is
#' one runtime call that cannot be stopped half-way; for an edit that spans
#' megabytes it takes a fraction of a second, after which the interrupt is
#' raised.
#'
#' The ranges are exactly those of the runtime's own comparison
#' (`ts_tree_get_changed_ranges()`), found by a walk of the package's own
#' that takes the same steps but goes straight past what the two trees hold
#' alike: after a small edit in a long file, most of both trees.
#'
#' `tree_copy()` gives a tree of its own that shares the original's nodes
#' (the runtime copies trees in constant time). Trees never change once
#' made, so a copy is rarely needed; it remembers the reparse the original
#' came from.
#'
#' @param old A `quillmoss_tree`.
#' @param new A `quillmoss_tree` that a reparse made from `old`.
#' @param tree A `quillmoss_tree`.
#' @return `tree_changed_ranges()`: a data frame with the columns of
#'   [tree_included_ranges()] (`start_byte`, `start_row`, `start_col`,
#'   `end_byte`, `end_row`, `end_col`; doubles, 0-based, positions in the new
#'   text), one row per range, in the order of the text; no rows when the
#'   structure did not change. `tree_copy()`: a `quillmoss_tree`.
#' @examplesIf requireNamespace("quillmoss.json", quietly = TRUE)
#' parser <- parser_new(quillmoss.json::language())
#' old <- parser_parse(parser, '{"a": 1, "b": [2]}')
#' new <- parser_reparse(parser, old, '{"a": 1, "b": [2, {"c": 3}]}')
#' changed <- tree_changed_ranges(old, new)
#' changed
#' substring(tree_text(new), changed$start_byte + 1, changed$end_byte)
#'
#' # A changed number is the same structure: nothing to report.
#' tree_changed_ranges(old, parser_reparse(parser, old, '{"a": 7, "b": [2]}'))
#'
#' copy <- tree_copy(new)
#' identical(node_sexpr(tree_root(copy)), node_sexpr(tree_root(new)))
#' @name tree_changed_ranges
NULL

#' @rdname tree_changed_ranges
#' @export
tree_changed_ranges <- function(old, new) {
  call <- sys.call()
  check_tree(old, "old", call)
  check_tree(new, "new", call)
  from <- attr(new, "reparsed_from", exact = TRUE)
  if (!is.list(from) || is.null(tree_id(old)) || !identical(from$tree, tree_id(old))) {
    abort(paste(
      "`new` was not reparsed from `old`: changed ranges compare a tree with one",
      "that `parser_reparse()` or `parser_parse(old_tree =)` made from it."
    ), call)
  }
  columns <- .Call(c_qm_tree_changed_ranges, old$handle, new$handle, from$edit)
  names(columns) <- range_columns
  new_data_frame(columns)
}

#' @rdname tree_changed_ranges
#' @export
tree_copy <- function(tree) {
  check_tree(tree, call = sys.call())
  copy <- new_tree(.Call(c_qm_tree_copy, tree$handle), tree$text, tree$language)
  attr(copy, "reparsed_from") <- attr(tree, "reparsed_from", exact = TRUE)
  copy
}

# --- misparses ------------------------------------------------------------------------

#' Code that the grammar reads otherwise than its language does
#'
#' A grammar can read some valid code otherwise than the language's own
#' parser, without an `ERROR` node to say so (see the README's table of
#' limitations). A grammar module that knows such cases ships a query for
#' them, `misparses.scm` (see [language_queries()]); `tree_misparses()` runs
#' it over a tree and gives the places where the tree is wrong.
#'
#' The query alone over-reports: for R, `0x1` followed by `p1` is a
#' hexadecimal float only where `p1` starts at the byte where `0x1` ends
#' (`0x1p1`); on two lines (`i <- ..1` then `x`), they are two expressions,
#' read rightly. A query's predicates cannot compare two captures'
#' positions, so `tree_misparses()` applies that condition: a match whose
#' pattern has several captures is kept only where each capture starts
#' where the one before it ends.
#'
#' For R (`quillmoss.r`) the constructs are `hex_float` (`0x1p+53`,
#' `0x1.8p3`: R reads one number, the tree a number and a second
#' expression), `dots_symbol` (`..2dge`: R reads one symbol, the tree `..2`
#' and a second expression) and `argument_name` (`f(NULL = 1)`,
#' `list(return = 1)`: R reads a named argument, the tree an assignment).
#'
#' @param tree A `quillmoss_tree` whose grammar module ships
#'   `misparses.scm`.
#' @return A data frame (a `quillmoss_table`) with one row per misread
#'   construct, in the order of the text: `construct` (the capture names'
#'   prefix, such as `"hex_float"`), `why` (what the language reads there),
#'   `text` (the construct's text, from its first capture to its last),
#'   `start_byte`, `end_byte`, `start_row`, `start_col`, `end_row`,
#'   `end_col` (0-based, as in [query_captures()]) and `node` (the first
#'   node of the construct).
#' @examplesIf requireNamespace("quillmoss.r", quietly = TRUE)
#' r <- language_load("r")
#' tree <- parse_text("x <- 0x1p+53\nf(..1)\ny <- ..1\nz <- list(return = 1)\n", r)
#' tree_has_error(tree)
#' tree_misparses(tree)[c("construct", "text", "start_row", "why")]
#' @export
tree_misparses <- function(tree) {
  call <- sys.call()
  check_tree(tree, call = call)
  query <- misparses_query(tree$language, call)
  matches <- query_matches(query, tree_root(tree))
  keep <- vapply(matches$captures, captures_adjacent, logical(1))
  found <- matches$captures[keep]
  first <- function(column) vapply(found, function(t) t[[column]][[1]], integer(1))
  last <- function(column) vapply(found, function(t) t[[column]][[nrow(t)]], integer(1))
  construct <- vapply(found, function(t) sub("[.].*$", "", t$name[[1]]), character(1))
  start_byte <- first("start_byte")
  end_byte <- last("end_byte")
  bytes <- charToRaw(tree$text)
  text <- vapply(seq_along(found), function(i) {
    piece <- rawToChar(bytes[seq_len(end_byte[[i]] - start_byte[[i]]) + start_byte[[i]]])
    Encoding(piece) <- "UTF-8"
    piece
  }, character(1))
  nodes <- lapply(found, function(t) t$node[[1]])
  node <- if (length(nodes) > 0) do.call(c, nodes) else query_captures(query, tree_root(parse_text("", tree$language)))$node
  table <- new_data_frame(list(
    construct = construct,
    why = unname(ifelse(construct %in% names(misparse_reasons), misparse_reasons[construct],
      "The language reads this code otherwise than the tree does.")),
    text = text, start_byte = start_byte, end_byte = end_byte,
    start_row = first("start_row"), start_col = first("start_col"),
    end_row = last("end_row"), end_col = last("end_col"),
    node = node
  ), length(found))
  new_table(table[order(table$start_byte, table$end_byte), , drop = FALSE])
}

misparse_reasons <- c(
  hex_float = "R reads one hexadecimal number (0x1p+53); the tree has a number and a second expression.",
  dots_symbol = "R reads one symbol (..2dge); the tree has ..2 and a second expression.",
  argument_name = "R reads a named argument (f(NULL = 1)); the tree has an assignment."
)

# A match is a misparse where its captures touch: each starts at the byte
# where the one before it ends. Captures come in the order of the pattern.
captures_adjacent <- function(captures) {
  n <- nrow(captures)
  n > 0 && (n == 1 || all(captures$start_byte[-1] == captures$end_byte[-n]))
}

# Compiled once a grammar and kept: a linter asks for every file.
misparses_query <- function(language, call) {
  key <- paste0("misparses:", language$name)
  cached <- the[[key]]
  if (!is.null(cached) && identical(cached$language$handle, language$handle) && !is_cleared(cached$handle)) {
    return(cached)
  }
  queries <- tryCatch(language_queries(language), quillmoss_error = function(e) character())
  if (!"misparses" %in% names(queries)) {
    abort(sprintf(
      "The grammar of %s ships no misparses query (misparses.scm): tree_misparses() knows no misread code in it.",
      language$name
    ), call)
  }
  query <- query_new(language, queries[["misparses"]])
  the[[key]] <- query
  query
}
