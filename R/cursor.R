# Tree cursors: walking a subtree without making a node object per step.

#' Tree cursors
#'
#' A cursor walks the subtree of the node it was made at: down to the first
#' or last child, along to the next or previous sibling, back up to the
#' parent, or straight to a node by its place in the subtree. It never
#' leaves that subtree, and its depth counts levels below its starting node
#' (0 there). Moving is cheaper than navigating node by node, since only the
#' node asked for with `cursor_node()` becomes an R object.
#'
#' Descendant indices number the nodes of the subtree in pre-order (a node
#' before its children, children in document order) from 0, the starting
#' node itself; they are the rows of [node_descendants()] less one. The
#' child index of `cursor_goto_first_child_for_byte()` and
#' `cursor_goto_first_child_for_point()` counts from 1, like
#' [node_child()]: the cursor then stands at `node_child(parent, index)`.
#'
#' `cursor_reset()` moves the cursor to another node of the same tree,
#' which becomes its new starting node. `cursor_copy()` makes an
#' independent cursor at the same place, with the same starting node.
#'
#' @param node The `quillmoss_node` to start at.
#' @param cursor A `quillmoss_cursor`.
#' @param index A descendant index, from 0 (the starting node) to
#'   `node_descendant_count()` of the starting node, less one.
#' @param byte A 0-based byte offset.
#' @param point A point `c(row, column)`, both 0-based.
#' @param x A `quillmoss_cursor`.
#' @param ... Ignored.
#' @return
#' * `cursor_new()`, `cursor_copy()`: a `quillmoss_cursor`, which keeps the
#'   tree alive.
#' * `cursor_node()`: the node the cursor stands at.
#' * `cursor_goto_first_child()`, `cursor_goto_last_child()`,
#'   `cursor_goto_next_sibling()`, `cursor_goto_previous_sibling()`,
#'   `cursor_goto_parent()`: `TRUE` when the cursor moved, `FALSE` (and it
#'   stays where it was) when there is no such node.
#' * `cursor_goto_first_child_for_byte()`, `cursor_goto_first_child_for_point()`:
#'   the index (from 1) of the first child of the current node that ends
#'   after `byte` or `point`, where the cursor has moved; `NA` when no child
#'   does, and the cursor stays where it was.
#' * `cursor_goto_descendant()`, `cursor_reset()`: the cursor, invisibly.
#' * `cursor_descendant_index()`: the current node's descendant index.
#' * `cursor_field_name()`, `cursor_field_id()`: the field under which the
#'   current node hangs from its parent, by name or by identifier (see
#'   [language_fields()]), or `NA` (always `NA` at the starting node).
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
#'
#' # Straight to a node, and back along the siblings.
#' cursor <- cursor_new(tree_root(tree))
#' cursor_goto_descendant(cursor, 13)
#' cursor_node(cursor)
#' cursor_goto_previous_sibling(cursor)
#' cursor_descendant_index(cursor)
#' cursor_goto_parent(cursor)
#' cursor_goto_last_child(cursor)
#' cursor_node(cursor)
#'
#' # The child of the array that holds byte 10.
#' cursor_reset(cursor, tree_root(tree))
#' cursor_goto_descendant(cursor, 9)
#' cursor_goto_first_child_for_byte(cursor, 10)
#' cursor_node(cursor)
#' saved <- cursor_copy(cursor)
#' cursor_goto_parent(cursor)
#' cursor_field_id(cursor)
#' cursor_node(saved)
#' @name cursor
NULL

#' @rdname cursor
#' @export
cursor_new <- function(node) {
  node <- check_node(node, call = sys.call())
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

#' @rdname cursor
#' @export
cursor_goto_last_child <- function(cursor) {
  check_cursor(cursor, call = sys.call())
  .Call(c_ts_cursor_goto_last_child, cursor$handle)
}

#' @rdname cursor
#' @export
cursor_goto_previous_sibling <- function(cursor) {
  check_cursor(cursor, call = sys.call())
  .Call(c_ts_cursor_goto_previous_sibling, cursor$handle)
}

#' @rdname cursor
#' @export
cursor_goto_descendant <- function(cursor, index) {
  call <- sys.call()
  check_cursor(cursor, call = call)
  if (length(index) != 1 || !is_whole(index, 0, .Machine$integer.max)) {
    abort(sprintf(
      "`index` must be a whole number from 0 (a 0-based descendant index), not %s.", describe(index)
    ), call)
  }
  # The routine moves only to an index inside the subtree, and answers with
  # the number of nodes there.
  count <- .Call(c_ts_cursor_goto_descendant, cursor$handle, index)
  if (index >= count) {
    abort(sprintf(
      "`index` must be below %d, the number of nodes under the cursor's starting node, not %s.",
      count, describe(index)
    ), call)
  }
  invisible(cursor)
}

#' @rdname cursor
#' @export
cursor_descendant_index <- function(cursor) {
  check_cursor(cursor, call = sys.call())
  .Call(c_ts_cursor_descendant_index, cursor$handle)
}

#' @rdname cursor
#' @export
cursor_goto_first_child_for_byte <- function(cursor, byte) {
  call <- sys.call()
  check_cursor(cursor, call = call)
  check_position(byte, "byte", call)
  .Call(c_ts_cursor_goto_first_child_for_byte, cursor$handle, byte) + 1L
}

#' @rdname cursor
#' @export
cursor_goto_first_child_for_point <- function(cursor, point) {
  call <- sys.call()
  check_cursor(cursor, call = call)
  check_point(point, "point", call)
  .Call(c_ts_cursor_goto_first_child_for_point, cursor$handle, point[[1]], point[[2]]) + 1L
}

#' @rdname cursor
#' @export
cursor_field_id <- function(cursor) {
  check_cursor(cursor, call = sys.call())
  id <- .Call(c_ts_cursor_field_id, cursor$handle)
  if (id == 0L) NA_integer_ else id
}

#' @rdname cursor
#' @export
cursor_reset <- function(cursor, node) {
  call <- sys.call()
  check_cursor(cursor, call = call)
  node <- check_node(node, call = call)
  # The cursor object names its tree and offset for the nodes it makes; it
  # is a value that this call cannot change in the caller's hands, so the
  # node must share them.
  if (!identical(.subset2(node$tree, "handle"), .subset2(cursor$tree, "handle")) ||
    !identical(as.numeric(node$shift), as.numeric(cursor$shift))) {
    abort("`node` must be a node of the cursor's tree (make a new cursor with cursor_new() for another tree).", call)
  }
  .Call(c_ts_cursor_reset, cursor$handle, node$value, node$tree)
  invisible(cursor)
}

#' @rdname cursor
#' @export
cursor_copy <- function(cursor) {
  check_cursor(cursor, call = sys.call())
  structure(
    list(handle = .Call(c_ts_cursor_copy, cursor$handle), tree = cursor$tree, shift = cursor$shift),
    class = "quillmoss_cursor"
  )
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
