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
    header, if (!is.null(file)) paste("File:", snippet(file, width - 6, escape = FALSE)),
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
