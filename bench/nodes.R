# Node functions against their floor: each row times a node function of the
# installed quillmoss and, in the same run, an R function whose body is
# only the .Call of the same routine (the cost of an R closure call plus the
# routine itself). Process CPU time, median of several runs.
#
# Usage: Rscript bench/nodes.R [--quick]
# Rows:
#   node_type(n), node_start_byte(n)   target: at most 1.5x the floor
#   node_type() over 100,000 nodes     target: at most 60 ns a node
#   node_child(n, 1), node_parent(n), n == m (for the record)

options(width = 200)
suppressMessages(library(quillmoss))
quick <- "--quick" %in% commandArgs(trailingOnly = TRUE)
runs <- if (quick) 5L else 11L
calls <- if (quick) 2e4 else 2e5

cpu <- function() sum(proc.time()[c("user.self", "sys.self")])
ns <- asNamespace("quillmoss")
c_prop <- get("c_qm_node_prop", ns)
c_nav <- get("c_qm_node_nav", ns)
c_equal <- get("c_qm_node_equal", ns)

json <- quillmoss.json::language()
text <- paste0("[", paste(rep('{"k": [1, "v", null]}', 20000), collapse = ","), "]")
tree <- parse_text(text, json)
root <- tree_root(tree)
node <- node_named_child(node_named_child(root, 1), 1)

# The 100,000 nodes: the first nodes of the tree's walk, as one node list.
many <- local({
  cursor <- cursor_new(root)
  nodes <- vector("list", 1e5)
  k <- 0L
  repeat {
    k <- k + 1L
    nodes[[k]] <- cursor_node(cursor)
    if (k == length(nodes)) break
    if (cursor_goto_first_child(cursor)) next
    while (!cursor_goto_next_sibling(cursor)) cursor_goto_parent(cursor)
  }
  do.call(c, nodes)
})
stopifnot(length(many) == 1e5)

per_call <- function(f, x, n = calls) {
  f(x)
  start <- cpu()
  for (i in seq_len(n)) f(x)
  (cpu() - start) / n
}

floors <- list(
  type = function(node) .Call(c_prop, node, 1L),
  start_byte = function(node) .Call(c_prop, node, 10L),
  parent = function(node) .Call(c_nav, node, 1L, NULL, NULL)
)

rows <- list()
add <- function(name, qm, floor, target, unit = 1e9, label = "ns") {
  rows[[length(rows) + 1L]] <<- data.frame(
    row = name, quillmoss = sprintf("%.0f %s", qm * unit, label),
    floor = if (is.na(floor)) "" else sprintf("%.0f %s", floor * unit, label),
    ratio = if (is.na(floor)) "" else sprintf("%.2f", qm / floor),
    target = target
  )
}

median_of <- function(expr_f) median(vapply(seq_len(runs), function(i) expr_f(), 0))

m_type <- median_of(function() per_call(node_type, node))
f_type <- median_of(function() per_call(floors$type, node))
add("node_type(n) vs function(node) .Call(routine)", m_type, f_type, "ratio <= 1.5")
m_start <- median_of(function() per_call(node_start_byte, node))
f_start <- median_of(function() per_call(floors$start_byte, node))
add("node_start_byte(n) vs the same floor", m_start, f_start, "ratio <= 1.5")
m_parent <- median_of(function() per_call(node_parent, node))
f_parent <- median_of(function() per_call(floors$parent, node))
add("node_parent(n) vs the same floor", m_parent, f_parent, "")
other <- node_parent(node)
add("n == m", median_of(function() per_call(function(x) x == other, node)), NA, "")

list_runs <- max(3L, runs %/% 2L)
per_node <- median(vapply(seq_len(list_runs), function(i) {
  start <- cpu()
  for (k in 1:10) node_type(many)
  (cpu() - start) / 10 / length(many)
}, 0))
add("node_type() over 100,000 nodes, per node", per_node, NA, "<= 60 ns")
per_node_byte <- median(vapply(seq_len(list_runs), function(i) {
  start <- cpu()
  for (k in 1:10) node_start_byte(many)
  (cpu() - start) / 10 / length(many)
}, 0))
add("node_start_byte() over 100,000 nodes, per node", per_node_byte, NA, "")
per_node_nav <- median(vapply(seq_len(list_runs), function(i) {
  start <- cpu()
  for (k in 1:3) node_child(many, 1)
  (cpu() - start) / 3 / length(many)
}, 0))
add("node_child(list, 1) over 100,000 nodes, per node", per_node_nav, NA, "")
sapply_per_node <- local({
  some <- as.list(many[1:10000])
  start <- cpu()
  vapply(some, node_type, "")
  (cpu() - start) / length(some)
})
add("vapply(as.list(list), node_type), per node (the old road)", sapply_per_node, NA, "")

table <- do.call(rbind, rows)
cat("quillmoss node functions, process CPU time, median of", runs, "runs\n")
print(table, row.names = FALSE, right = FALSE)
