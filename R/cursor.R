# Tree cursors: walking a subtree without making a node object per step.

#' Tree cursors
#'
#' A cursor walks the subtree of the node it was made at: down to the first
#' child, along to the next sibling, back up to the parent. It never leaves
#' that subtree, and its depth counts levels below its starting node (0
#' there). Moving is cheaper than navigating node by node, since only the
#' node asked for with `cursor_node()` becomes an R object.
#'
#' @param node The `quillmoss_node` to start at.
#' @param cursor A `quillmoss_cursor`.
#' @param x A `quillmoss_cursor`.
#' @param ... Ignored.
#' @return
#' * `cursor_new()`: a `quillmoss_cursor`, which keeps the tree alive.
#' * `cursor_node()`: the node the cursor stands at.
#' * `cursor_goto_first_child()`, `cursor_goto_next_sibling()`,
#'   `cursor_goto_parent()`: `TRUE` when the cursor moved, `FALSE` (and it
#'   stays where it was) when there is no such node.
#' * `cursor_field_name()`: the field under which the current node hangs
#'   from its parent, or `NA` (always `NA` at the starting node).
#' * `cursor_depth()`: the number of levels below the starting node.
#'
#' @examplesIf requireNamespace("quillmoss.json", quietly = TRUE)
#' tree <- parse_text('{"a": [1, 2]}', quillmoss.json::language())
#' cursor <- cursor_new(tree_root(tree))
#' cursor_goto_first_child(cursor) # the object
#' cursor_goto_first_child(cursor) # its opening brace
#' cursor_goto_next_sibling(cursor) # the pair
#' cursor_goto_first_child(cursor) # the key
#' cursor_field_name(cursor)
#' cursor_depth(cursor)
#' cursor_node(cursor)
#' cursor
#' cursor_goto_parent(cursor)
#'
#' # Every node of the tree, in document order.
#' walk <- function(cursor, depth = 0) {
#'   cat(strrep("  ", depth), node_type(cursor_node(cursor)), "\n", sep = "")
#'   if (cursor_goto_first_child(cursor)) {
#'     repeat {
#'       walk(cursor, depth + 1)
#'       if (!cursor_goto_next_sibling(cursor)) break
#'     }
#'     cursor_goto_parent(cursor)
#'   }
#' }
#' walk(cursor_new(tree_root(tree)))
#' @name cursor
NULL

#' @rdname cursor
#' @export
cursor_new <- function(node) {
  check_node(node, call = sys.call())
  # The cursor handle holds the tree object: the runtime cursor points into
  # the tree, which must outlive it.
  handle <- .Call(c_ts_cursor_new, node$value, node$tree)
  structure(list(handle = handle, tree = node$tree, shift = node$shift), class = "quillmoss_cursor")
}

#' @rdname cursor
#' @export
cursor_node <- function(cursor) {
  check_cursor(cursor, call = sys.call())
  new_node(.Call(c_ts_cursor_node, cursor$handle), cursor$tree, cursor$shift)
}

#' @rdname cursor
#' @export
cursor_goto_first_child <- function(cursor) {
  check_cursor(cursor, call = sys.call())
  .Call(c_ts_cursor_goto_first_child, cursor$handle)
}

#' @rdname cursor
#' @export
cursor_goto_next_sibling <- function(cursor) {
  check_cursor(cursor, call = sys.call())
  .Call(c_ts_cursor_goto_next_sibling, cursor$handle)
}

#' @rdname cursor
#' @export
cursor_goto_parent <- function(cursor) {
  check_cursor(cursor, call = sys.call())
  .Call(c_ts_cursor_goto_parent, cursor$handle)
}

#' @rdname cursor
#' @export
cursor_field_name <- function(cursor) {
  check_cursor(cursor, call = sys.call())
  .Call(c_ts_cursor_field_name, cursor$handle)
}

#' @rdname cursor
#' @export
cursor_depth <- function(cursor) {
  check_cursor(cursor, call = sys.call())
  .Call(c_ts_cursor_depth, cursor$handle)
}

#' @export
format.quillmoss_cursor <- function(x, ...) {
  if (is_cleared(x$handle)) {
    return("<quillmoss_cursor> (restored from a saved workspace: unusable)")
  }
  field <- .Call(c_ts_cursor_field_name, x$handle)
  sprintf(
    "<quillmoss_cursor> at %s, depth %d%s", node_label(.Call(c_ts_cursor_node, x$handle)),
    .Call(c_ts_cursor_depth, x$handle), if (is.na(field)) "" else paste0(", field ", field)
  )
}

#' @rdname cursor
#' @export
print.quillmoss_cursor <- function(x, ...) {
  cat(format(x, ...), sep = "\n")
  invisible(x)
}
