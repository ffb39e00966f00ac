# Texts, paths and reference walks for the tests of trees and nodes.

# A JSON array of `n` small objects. A few thousand of them take the parser
# through many progress checks.
json_objects_text <- function(n) {
  items <- paste0('{"k": ', seq_len(n), ', "v": [true, null]}')
  paste0("[", paste(items, collapse = ", "), "]")
}

# `depth` arrays, each the only element of the one around it.
json_nested_arrays <- function(depth) {
  paste0(strrep("[", depth), strrep("]", depth))
}

# Children of a node, named and anonymous, following a path of 0-based
# indices (json_child follows named children only).
json_any_child <- function(node, ...) {
  for (i in c(...)) node <- native("c_ts_node_child", node, i)
  node
}

# The nodes of a subtree in pre-order, found with c_ts_node_child alone: the
# reference for the routines that walk a subtree in one call. An explicit
# stack keeps deep trees clear of R's expression nesting limit.
nodes_preorder <- function(node) {
  out <- vector("list", native("c_ts_node_descendant_count", node))
  stack <- list(node)
  k <- 0L
  while (length(stack) > 0) {
    current <- stack[[length(stack)]]
    stack[[length(stack)]] <- NULL
    k <- k + 1L
    out[[k]] <- current
    count <- native("c_ts_node_child_count", current)
    for (i in rev(seq_len(count) - 1L)) {
      stack[[length(stack) + 1L]] <- native("c_ts_node_child", current, i)
    }
  }
  out[seq_len(k)]
}

# The descendant table as the single-node routines describe it, row by row.
descendants_one_by_one <- function(node, source) {
  nodes <- nodes_preorder(node)
  ints <- function(f) vapply(nodes, f, integer(1))
  data.frame(
    type = vapply(nodes, function(n) native("c_ts_node_type", n), ""),
    named = vapply(nodes, function(n) native("c_ts_node_is_named", n), NA),
    text = vapply(nodes, function(n) native("c_ts_node_text", n, source), ""),
    start_row = ints(function(n) native("c_ts_node_start_point", n)[[1]]),
    start_col = ints(function(n) native("c_ts_node_start_point", n)[[2]]),
    end_row = ints(function(n) native("c_ts_node_end_point", n)[[1]]),
    end_col = ints(function(n) native("c_ts_node_end_point", n)[[2]]),
    start_byte = ints(function(n) native("c_ts_node_start_byte", n)),
    end_byte = ints(function(n) native("c_ts_node_end_byte", n)),
    stringsAsFactors = FALSE
  )
}
