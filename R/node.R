# Nodes: a 32-byte node value together with the tree it points into.

# `shift` is the byte offset of a root taken with tree_root(byte_offset =):
# the runtime moves every position of that root's nodes, and the text is
# cut from the tree's own text at the positions moved back.
#
# Node objects and node lists are made natively (src/nodes.cpp), sealed so
# that one native call can vouch for them later: these two take values that
# a routine has just returned for `tree`.
new_node <- function(value, tree, shift = 0) {
  .Call(c_qm_node_new, value, tree, shift)
}

new_node_list <- function(values, tree, shift) {
  .Call(c_qm_node_list_new, values, tree, shift)
}

#' Properties of a node
#'
#' A `quillmoss_node` is one node of a syntax tree. It keeps its tree alive,
#' so it can be used for as long as it is kept, and it gives its own text.
#'
#' Every function takes a single node or a `quillmoss_node_list` (see
#' [node-list]) and answers for a whole list in one native call: one element
#' per node, `NA` for an absent node (`TRUE` from `node_is_null()`).
#'
#' Positions are 0-based, as in the runtime and in [node_descendants()]:
#' byte offsets count from 0, rows (lines) count from 0, and columns count
#' bytes from the start of the row. End positions point just past the node.
#'
#' @param node A `quillmoss_node` or a `quillmoss_node_list`.
#' @param x A `quillmoss_node` or a `quillmoss_node_list`, or for
#'   `node_is_null()` also `NULL`.
#' @param width Width of the text shown by `format()`.
#' @param ... Ignored.
#' @return
#' * `node_type()`, `node_grammar_type()`: the node's type as a string,
#'   after aliases and as the grammar's rule names it.
#' * `node_symbol()`, `node_grammar_symbol()`: the same as numeric symbol
#'   identifiers (see [language_symbol_name()]); 65535 for `ERROR`.
#' * `node_is_named()`, `node_is_error()`, `node_is_missing()`,
#'   `node_is_extra()`, `node_has_error()`: `TRUE` or `FALSE`. A missing node
#'   is one that the parser inserted to recover from a syntax error; an
#'   extra is one that may appear anywhere, such as a comment.
#' * `node_is_null()`: `TRUE` for `NULL`, which stands for an absent node
#'   (a child past the last one, the parent of the root, ...), `FALSE` for a
#'   node.
#' * `node_start_byte()`, `node_end_byte()`: 0-based byte offsets.
#' * `node_start_point()`, `node_end_point()`: an integer vector
#'   `c(row = , column = )`, both 0-based; for a node list, an integer
#'   matrix with the columns `row` and `column` and one row per node.
#' * `node_child_count()`, `node_named_child_count()`,
#'   `node_descendant_count()`: counts; the descendant count includes the
#'   node itself.
#' * `node_parse_state()`, `node_next_parse_state()`: parse states (see
#'   [language_next_state()]); 65535 when the node has none.
#' * `node_text()`: the node's text, a string.
#' * `node_sexpr()`: the subtree as an s-expression, a string.
#'
#' For a node list, each is a vector of the same type with one element per
#' node (a character vector from `node_text()`, say).
#'
#' @examplesIf requireNamespace("quillmoss.json", quietly = TRUE)
#' tree <- parse_text('{"name": "quillmoss", "size": [1, 2}', quillmoss.json::language())
#' root <- tree_root(tree)
#' pair <- node_named_child(node_named_child(root, 1), 1)
#' pair
#' node_type(pair)
#' node_grammar_type(pair)
#' node_symbol(pair)
#' node_grammar_symbol(pair)
#' node_is_named(pair)
#' node_is_null(pair)
#' node_is_null(node_parent(root))
#' node_text(pair)
#' node_sexpr(pair)
#' node_start_byte(pair)
#' node_end_byte(pair)
#' node_start_point(pair)
#' node_end_point(pair)
#' node_child_count(pair)
#' node_named_child_count(pair)
#' node_descendant_count(pair)
#' node_parse_state(pair)
#' node_next_parse_state(pair)
#'
#' # The array lacks its "]": the parser inserted a missing node.
#' node_has_error(root)
#' array <- node_descendant_for_byte_range(root, 29, 35)
#' missing <- node_child(array, node_child_count(array))
#' missing
#' node_is_missing(missing)
#' node_is_error(missing)
#' node_is_extra(missing)
#'
#' # Over every child at once.
#' children <- node_children(array)
#' node_type(children)
#' node_is_missing(children)
#' node_start_point(children)
#' @seealso [saving] for saving these objects and sending them to workers.
#' @name node-properties
NULL

#' @rdname node-properties
#' @export
node_type <- function(node) .Call(c_qm_node_prop, node, 1L)

#' @rdname node-properties
#' @export
node_grammar_type <- function(node) .Call(c_qm_node_prop, node, 2L)

#' @rdname node-properties
#' @export
node_symbol <- function(node) .Call(c_qm_node_prop, node, 3L)

#' @rdname node-properties
#' @export
node_grammar_symbol <- function(node) .Call(c_qm_node_prop, node, 4L)

#' @rdname node-properties
#' @export
node_is_named <- function(node) .Call(c_qm_node_prop, node, 5L)

#' @rdname node-properties
#' @export
node_is_null <- function(x) {
  if (is.null(x)) {
    return(TRUE)
  }
  call <- sys.call()
  if (!inherits(x, c("quillmoss_node", "quillmoss_node_list"))) {
    abort(sprintf("`x` must be a quillmoss_node, a quillmoss_node_list or `NULL`, not %s.", describe(x)), call)
  }
  x <- check_node(x, "x", call, lists = TRUE)
  .Call(c_qm_node_prop, x, 22L)
}

#' @rdname node-properties
#' @export
node_is_error <- function(node) .Call(c_qm_node_prop, node, 6L)

#' @rdname node-properties
#' @export
node_is_missing <- function(node) .Call(c_qm_node_prop, node, 7L)

#' @rdname node-properties
#' @export
node_is_extra <- function(node) .Call(c_qm_node_prop, node, 8L)

#' @rdname node-properties
#' @export
node_has_error <- function(node) .Call(c_qm_node_prop, node, 9L)

#' @rdname node-properties
#' @export
node_start_byte <- function(node) .Call(c_qm_node_prop, node, 10L)

#' @rdname node-properties
#' @export
node_end_byte <- function(node) .Call(c_qm_node_prop, node, 11L)

#' @rdname node-properties
#' @export
node_start_point <- function(node) .Call(c_qm_node_prop, node, 12L)

#' @rdname node-properties
#' @export
node_end_point <- function(node) .Call(c_qm_node_prop, node, 13L)

#' @rdname node-properties
#' @export
node_child_count <- function(node) .Call(c_qm_node_prop, node, 14L)

#' @rdname node-properties
#' @export
node_named_child_count <- function(node) .Call(c_qm_node_prop, node, 15L)

#' @rdname node-properties
#' @export
node_descendant_count <- function(node) .Call(c_qm_node_prop, node, 16L)

#' @rdname node-properties
#' @export
node_parse_state <- function(node) .Call(c_qm_node_prop, node, 17L)

#' @rdname node-properties
#' @export
node_next_parse_state <- function(node) .Call(c_qm_node_prop, node, 18L)

#' @rdname node-properties
#' @export
node_text <- function(node) .Call(c_qm_node_prop, node, 20L)

#' @rdname node-properties
#' @export
node_sexpr <- function(node) .Call(c_qm_node_prop, node, 21L)

#' @rdname node-properties
#' @export
format.quillmoss_node <- function(x, ..., width = getOption("width")) {
  shown <- node_for_display(x, FALSE)
  if (is.character(shown)) {
    return(sprintf("<quillmoss_node> (restored from a saved workspace; %s)", shown))
  }
  if (is.null(shown)) {
    node_refused(x, "x", .Call(c_qm_node_problem, x, FALSE), FALSE, sys.call())
  }
  x <- shown
  head <- sprintf("<quillmoss_node> %s", node_labels(x))
  paste0(head, " ", snippet(node_text(x), max(width - nchar(head) - 1, 10)))
}

# "pair [1, 2] - [1, 20]": the type (in parentheses when the node is named,
# in quotes when it is a token such as a bracket) and the range.
node_label <- function(value) {
  type <- .Call(c_ts_node_type, value)
  if (!.Call(c_ts_node_is_named, value)) {
    type <- encodeString(type, quote = "\"")
  }
  paste(type, format_range(.Call(c_ts_node_start_point, value), .Call(c_ts_node_end_point, value)))
}

# The same for a node or every node of a list, in one native call a
# property; NA for an absent node.
node_labels <- function(x) {
  type <- node_type(x)
  type <- ifelse(node_is_named(x), type, encodeString(type, quote = "\""))
  start <- matrix(node_start_point(x), ncol = 2)
  end <- matrix(node_end_point(x), ncol = 2)
  label <- sprintf("%s [%d, %d] - [%d, %d]", type, start[, 1], start[, 2], end[, 1], end[, 2])
  label[is.na(type)] <- NA_character_
  label
}

#' @rdname node-properties
#' @export
print.quillmoss_node <- function(x, ...) {
  cat(format(x, ...), sep = "\n")
  invisible(x)
}

# --- navigation -------------------------------------------------------------------

#' Move from a node to related nodes
#'
#' Every function returns a `quillmoss_node`, or `NULL` when there is no such
#' node: a child past the last, the parent of the root, a sibling past either
#' end, a field the node does not have. [node_is_null()] tests for that.
#'
#' Every function also takes a `quillmoss_node_list` (see [node-list]) and
#' then moves from each of its nodes in one native call: the result is a node
#' list with one entry per node, absent where there is no such node (`NULL`
#' when read with `[[`). `node_children()` of a node list gives a list of
#' node lists; the field-name functions take a single index `i` for a node
#' list and give one name per node.
#'
#' Child indices are 1-based, like every R index: `node_child(node, 1)` is
#' the first child. Named children are the children of named grammar rules,
#' leaving out anonymous tokens such as brackets and commas. Byte offsets,
#' rows and columns are 0-based, as everywhere in quillmoss.
#'
#' @param node A `quillmoss_node` or a `quillmoss_node_list`.
#' @param i A child index, from 1.
#' @param name A field name of the node's grammar, such as `"key"`.
#' @param id A field identifier (see [language_fields()]).
#' @param byte A 0-based byte offset.
#' @param start,end For the byte-range functions, 0-based byte offsets;
#'   for the point-range functions, points `c(row, column)`, both 0-based.
#' @param named Only named children (`TRUE`) or all (`FALSE`).
#' @return
#' * `node_child()`, `node_named_child()`, `node_parent()`, the sibling
#'   functions, `node_child_by_field()`, `node_child_by_field_id()`,
#'   `node_first_child_for_byte()`, `node_first_named_child_for_byte()` and
#'   the descendant functions: a `quillmoss_node` or `NULL`.
#'   `node_first_child_for_byte()` gives the first child that ends after
#'   `byte`; the descendant functions give the smallest node that spans the
#'   range.
#' * `node_field_name_for_child()`, `node_field_name_for_named_child()`: the
#'   field names of the children at the indices `i` (all children by
#'   default), `NA` for a child under no field.
#' * `node_children()`: a list of nodes (class `quillmoss_node_list`).
#'
#' Given a node list, the moves give a node list, the field names a
#' character vector.
#'
#' @examplesIf requireNamespace("quillmoss.json", quietly = TRUE)
#' tree <- parse_text('{"a": 1, "b": [true, null]}', quillmoss.json::language())
#' object <- node_child(tree_root(tree), 1)
#' node_children(object)
#' node_children(object, named = TRUE)
#' first <- node_named_child(object, 1)
#' node_child(first, 1)
#' node_child(first, 10)
#' node_parent(first)
#' node_next_sibling(first)
#' node_prev_sibling(first)
#' second <- node_next_named_sibling(first)
#' node_prev_named_sibling(second)
#' node_child_by_field(second, "value")
#' node_child_by_field_id(second, 1)
#' node_field_name_for_child(second)
#' node_field_name_for_named_child(second, 1:2)
#' node_first_child_for_byte(object, 5)
#' node_first_named_child_for_byte(object, 5)
#' node_descendant_for_byte_range(object, 15, 16)
#' node_named_descendant_for_byte_range(object, 15, 16)
#' node_descendant_for_point_range(object, c(0, 15), c(0, 16))
#' node_named_descendant_for_point_range(object, c(0, 15), c(0, 16))
#'
#' # From every pair at once: the keys, then the first element of each value.
#' pairs <- node_children(object, named = TRUE)
#' node_text(node_child_by_field(pairs, "key"))
#' node_named_child(node_child_by_field(pairs, "value"), 1)
#' @name node-navigation
NULL

#' @rdname node-navigation
#' @export
node_child <- function(node, i) {
  check_index(i, call = sys.call())
  .Call(c_qm_node_nav, node, 6L, i, NULL)
}

#' @rdname node-navigation
#' @export
node_named_child <- function(node, i) {
  check_index(i, call = sys.call())
  .Call(c_qm_node_nav, node, 7L, i, NULL)
}

#' @rdname node-navigation
#' @export
node_children <- function(node, named = FALSE) {
  check_flag(named, "named", sys.call())
  if (inherits(node, "quillmoss_node_list")) {
    return(lapply(as.list(node), function(n) if (!is.null(n)) .Call(c_qm_node_children, n, named)))
  }
  .Call(c_qm_node_children, node, named)
}

#' @rdname node-navigation
#' @export
node_parent <- function(node) .Call(c_qm_node_nav, node, 1L, NULL, NULL)

#' @rdname node-navigation
#' @export
node_next_sibling <- function(node) .Call(c_qm_node_nav, node, 2L, NULL, NULL)

#' @rdname node-navigation
#' @export
node_prev_sibling <- function(node) .Call(c_qm_node_nav, node, 3L, NULL, NULL)

#' @rdname node-navigation
#' @export
node_next_named_sibling <- function(node) .Call(c_qm_node_nav, node, 4L, NULL, NULL)

#' @rdname node-navigation
#' @export
node_prev_named_sibling <- function(node) .Call(c_qm_node_nav, node, 5L, NULL, NULL)

#' @rdname node-navigation
#' @export
node_child_by_field <- function(node, name) {
  check_string(name, "name", sys.call())
  .Call(c_qm_node_nav, node, 8L, enc2utf8(name), NULL)
}

#' @rdname node-navigation
#' @export
node_child_by_field_id <- function(node, id) {
  if (length(id) != 1 || !is_whole(id, 0, 65535)) {
    abort(sprintf("`id` must be a field identifier, a whole number from 0 to 65535, not %s.", describe(id)), sys.call())
  }
  .Call(c_qm_node_nav, node, 9L, id, NULL)
}

#' @rdname node-navigation
#' @export
node_field_name_for_child <- function(node, i = seq_len(node_child_count(node))) {
  field_names_of_children(node, i, missing(i), FALSE, sys.call())
}

#' @rdname node-navigation
#' @export
node_field_name_for_named_child <- function(node, i = seq_len(node_named_child_count(node))) {
  field_names_of_children(node, i, missing(i), TRUE, sys.call())
}

field_names_of_children <- function(node, i, default, named, call) {
  if (inherits(node, "quillmoss_node_list")) {
    if (default || length(i) != 1) {
      abort("`i` must be a single child index when `node` is a quillmoss_node_list.", call)
    }
    check_index(i, call = call)
  } else {
    node <- check_node(node, call = call)
    check_indices(i, call = call)
  }
  .Call(c_qm_node_field_name, node, i, named)
}

#' @rdname node-navigation
#' @export
node_first_child_for_byte <- function(node, byte) {
  check_position(byte, "byte", sys.call())
  .Call(c_qm_node_nav, node, 10L, byte, NULL)
}

#' @rdname node-navigation
#' @export
node_first_named_child_for_byte <- function(node, byte) {
  check_position(byte, "byte", sys.call())
  .Call(c_qm_node_nav, node, 11L, byte, NULL)
}

#' @rdname node-navigation
#' @export
node_descendant_for_byte_range <- function(node, start, end) {
  call <- sys.call()
  check_position(start, "start", call)
  check_position(end, "end", call)
  .Call(c_qm_node_nav, node, 12L, start, end)
}

#' @rdname node-navigation
#' @export
node_named_descendant_for_byte_range <- function(node, start, end) {
  call <- sys.call()
  check_position(start, "start", call)
  check_position(end, "end", call)
  .Call(c_qm_node_nav, node, 13L, start, end)
}

#' @rdname node-navigation
#' @export
node_descendant_for_point_range <- function(node, start, end) {
  call <- sys.call()
  check_point(start, "start", call)
  check_point(end, "end", call)
  .Call(c_qm_node_nav, node, 14L, start, end)
}

#' @rdname node-navigation
#' @export
node_named_descendant_for_point_range <- function(node, start, end) {
  call <- sys.call()
  check_point(start, "start", call)
  check_point(end, "end", call)
  .Call(c_qm_node_nav, node, 15L, start, end)
}

# --- the descendant table -----------------------------------------------------------

#' A node's whole subtree as a data frame
#'
#' One row per node of the subtree, the node itself first, then every
#' descendant in document order (pre-order: a node before its children,
#' children in order), anonymous tokens included. Made in one pass over the
#' tree, without a node object per row.
#'
#' The table keeps the tree's shape: `parent` gives the row of each node's
#' parent, so the tree can be rebuilt from the table alone, as from the
#' `parent` column of [utils::getParseData()]. The first row is the node
#' given, whose parent (if any) is not in the table: its `parent` is 0, its
#' `depth` 0 and its `field` `NA`, whatever it is in the whole tree.
#'
#' The `text` column is an ordinary character vector whose cells are cut
#' from the parsed text when they are first read, so a table that is
#' filtered before its texts are read never makes the others: deep
#' documents, where every level repeats the text of all the levels below,
#' stay cheap. The table keeps the parsed text alive while it lives. Under a
#' root taken with `tree_root(byte_offset =)` the byte columns carry the
#' offset and the texts are cut from the tree's text at the positions moved
#' back; the text is never copied.
#'
#' @param node A `quillmoss_node`.
#' @return A data frame with the columns
#' * `type` (character), `named` (logical), `text` (character);
#' * `start_row`, `start_col`, `end_row`, `end_col`, `start_byte` and
#'   `end_byte` (integers). Positions are 0-based, as the runtime gives them:
#'   rows and byte offsets count from 0, columns count bytes from the start
#'   of the row, and ends point just past the node. Add 1 to a row to get a
#'   line number;
#' * `parent` (integer): the row (from 1) of the node's parent in this
#'   table, 0 for the first row;
#' * `depth` (integer): levels below the first row, which has depth 0;
#' * `field` (character): the field name under which the node hangs in its
#'   parent (`"key"`, `"value"`, ...), `NA` for a node under no field and
#'   for the first row;
#' * `is_error`, `is_missing`, `is_extra` (logical): as [node_is_error()],
#'   [node_is_missing()] and [node_is_extra()].
#' @examplesIf requireNamespace("quillmoss.json", quietly = TRUE)
#' tree <- parse_text('{"a": [1, 2]}', quillmoss.json::language())
#' nodes <- node_descendants(tree_root(tree))
#' nodes
#'
#' # The parent of every number, and the field each pair's parts hang under.
#' nodes$type[nodes$parent[nodes$type == "number"]]
#' nodes[!is.na(nodes$field), c("type", "field", "text")]
#' @export
node_descendants <- function(node) {
  node <- check_node(node, call = sys.call())
  tree <- .subset2(node, "tree")
  new_table(.Call(c_qm_node_descendants, .subset2(node, "value"), tree$text, .subset2(node, "shift")))
}
