# Node lists, and the identity of nodes.

#' Lists of nodes
#'
#' A `quillmoss_node_list` holds nodes of one tree: what [node_children()]
#' returns and what the `node` column of [query_captures()] holds. Every
#' `node_*` property and navigation function takes a node list as well as a
#' single node and answers for all its nodes in one native call: a property
#' gives a vector with one element per node (positions: a two-column
#' integer matrix, see [node_start_point()]), a move gives a node list.
#'
#' A node list can hold absent nodes: moving from a list gives one where
#' there is no such node (the parent of the root, a child past the last).
#' `[[` gives `NULL` for them, properties give `NA` and [node_is_null()]
#' gives `TRUE`.
#'
#' The nodes are kept as one raw vector, so a list of many nodes costs 32
#' bytes a node and no R object each. Elements become `quillmoss_node`
#' objects when they are read with `[[`, `as.list()`, [lapply()] or
#' [vapply()]. A `for` loop over a node list does not see its nodes; loop
#' over `as.list(x)` or `seq_along(x)` instead.
#'
#' @param x A `quillmoss_node_list` (for `c()`, also a `quillmoss_node`).
#' @param i For `[[`, a position; for `[`, positions as for any vector.
#' @param ... For `c()`, more nodes or node lists of the same tree; ignored
#'   otherwise.
#' @return `[[`: a `quillmoss_node` or `NULL`. `[`, `c()`: a
#'   `quillmoss_node_list`. `length()`: the number of nodes. `as.list()`: a
#'   plain list of nodes and `NULL`s. `format()`: one line per node.
#' @examplesIf requireNamespace("quillmoss.json", quietly = TRUE)
#' tree <- parse_text('{"a": [1, 2], "b": null}', quillmoss.json::language())
#' pairs <- node_children(node_child(tree_root(tree), 1), named = TRUE)
#' pairs
#' length(pairs)
#' pairs[[2]]
#' node_type(pairs)
#' node_text(node_child_by_field(pairs, "key"))
#' node_start_point(pairs)
#'
#' # Moving from a list keeps one entry per node, absent where there is none.
#' values <- node_child_by_field(pairs, "value")
#' node_named_child(values, 1)
#' node_is_null(node_named_child(values, 1))
#'
#' pairs[2:1]
#' c(pairs, node_child(tree_root(tree), 1))
#' vapply(as.list(pairs), node_text, character(1))
#' @seealso [saving] for saving these objects and sending them to workers.
#' @name node-list
NULL

#' @rdname node-list
#' @export
length.quillmoss_node_list <- function(x) length(.subset2(x, 1L)) %/% 32L

#' @rdname node-list
#' @export
`[[.quillmoss_node_list` <- function(x, i, ...) .Call(c_qm_node_list_elt, x, i)

#' @rdname node-list
#' @export
`[.quillmoss_node_list` <- function(x, i, ...) {
  if (missing(i)) {
    return(x)
  }
  .Call(c_qm_node_list_subset, x, seq_len(length(x))[i])
}

#' @rdname node-list
#' @export
as.list.quillmoss_node_list <- function(x, ...) .Call(c_qm_node_list_elt, x, NULL)

#' @rdname node-list
#' @export
c.quillmoss_node_list <- function(...) {
  parts <- list(...)
  .Call(c_qm_node_list_c, parts[!vapply(parts, is.null, logical(1))])
}

#' @rdname node-list
#' @export
c.quillmoss_node <- c.quillmoss_node_list

#' @rdname node-list
#' @export
format.quillmoss_node_list <- function(x, ...) {
  shown <- node_for_display(x, TRUE)
  if (is.character(shown)) {
    return(rep(sprintf("<restored node: %s>", shown), length(x)))
  }
  if (is.null(shown)) {
    node_refused(x, "x", .Call(c_qm_node_problem, x, TRUE), TRUE, sys.call())
  }
  x <- shown
  label <- sprintf("<%s>", node_labels(x))
  label[node_is_null(x)] <- "NULL"
  label
}

#' Node identity
#'
#' Nodes are compared as the runtime compares them: two nodes are equal when
#' they are the same node of the same tree, wherever their objects came
#' from (a child and the same child found again, a capture and the node it
#' captured). Nodes of different trees are unequal, even when the trees were
#' parsed from the same text. A root taken with an offset is the same node as
#' the root taken without.
#'
#' `==` and `!=` take nodes and node lists on both sides and recycle as R's
#' comparisons do; an absent node of a list compares as `NA`.
#'
#' `node_id()` is the runtime's identifier of a node: unique among the nodes
#' of one tree that are alive together, and the same for the same node.
#' It is a number, not a position; don't keep it beyond the tree's life.
#'
#' `node_is_ancestor(node, of)` tells whether `of` contains `node`: whether
#' `node` lies in the subtree below `of`. A node is not its own ancestor, and
#' a node of another tree has none there.
#'
#' @param node,of,e1,e2 A `quillmoss_node` or a `quillmoss_node_list`.
#' @return `==`, `!=`, `node_is_ancestor()`: logical vectors, one element
#'   per pair of nodes. `node_id()`: a double vector.
#' @examplesIf requireNamespace("quillmoss.json", quietly = TRUE)
#' tree <- parse_text('{"a": [1, 2]}', quillmoss.json::language())
#' root <- tree_root(tree)
#' object <- node_child(root, 1)
#' pair <- node_named_child(object, 1)
#' node_parent(pair) == object
#' pair != object
#' node_id(pair) == node_id(node_parent(node_child(pair, 1)))
#' node_is_ancestor(pair, root)
#' node_is_ancestor(root, pair)
#' node_is_ancestor(pair, pair)
#' @name node-identity
NULL

#' @rdname node-identity
#' @export
Ops.quillmoss_node <- function(e1, e2) {
  call <- sys.call()
  call[[1]] <- as.name(.Generic)
  if (!.Generic %in% c("==", "!=") || missing(e2)) {
    abort(sprintf("`%s` is not defined for quillmoss nodes: only `==` and `!=` are.", .Generic), call)
  }
  for (x in list(e1, e2)) {
    if (!inherits(x, c("quillmoss_node", "quillmoss_node_list"))) {
      abort(sprintf("`%s` compares nodes with nodes, not with %s.", .Generic, describe(x)), call)
    }
  }
  equal <- .Call(c_qm_node_equal, e1, e2)
  if (.Generic == "==") equal else !equal
}

#' @rdname node-identity
#' @export
Ops.quillmoss_node_list <- Ops.quillmoss_node

#' @rdname node-identity
#' @export
node_id <- function(node) .Call(c_qm_node_prop, node, 19L)

#' @rdname node-identity
#' @export
node_is_ancestor <- function(node, of) .Call(c_qm_node_is_ancestor, node, of)
