# What saving and restoring objects costs: each row against a baseline in
# the same run. Elapsed time, median of several runs.
#
# Usage: Rscript bench/saving.R [--quick]
# Rows:
#   serialize(tree) vs serialize(text)         the record of the nodes, written
#   serialized size of a tree vs of its text   8 bytes a node, before compression
#   first use of a restored tree vs parse_text()  a parse, and nothing more
#   first use of a restored node               the parse, then the table of nodes
#   node_type() of a restored node (each call finds it again) vs of a live node

options(width = 200)
suppressMessages(library(quillmoss))
quick <- "--quick" %in% commandArgs(trailingOnly = TRUE)
runs <- if (quick) 3L else 7L

elapsed <- function(f) {
  times <- vapply(seq_len(runs), function(i) {
    gc(FALSE)
    start <- proc.time()[["elapsed"]]
    f()
    proc.time()[["elapsed"]] - start
  }, double(1))
  stats::median(times)
}

json <- language_load("json")
text <- paste0("[", paste(rep('{"k": [1, "v", null], "n": {"m": true}}', 20000), collapse = ","), "]")
tree <- parse_text(text, json)
root <- tree_root(tree)
node <- node_named_child(node_named_child(root, 1), 1000)
count <- node_descendant_count(root)
bytes <- serialize(list(tree = tree, node = node), NULL)

rows <- list()
add <- function(row, value, baseline = NA, unit = "ms", scale = 1e3) {
  rows[[length(rows) + 1]] <<- data.frame(
    row = row, value = sprintf("%.2f %s", value * scale, unit),
    baseline = if (is.na(baseline)) "" else sprintf("%.2f %s", baseline * scale, unit),
    ratio = if (is.na(baseline)) "" else sprintf("%.2f", value / baseline)
  )
}

add(
  sprintf("serialize(tree) vs serialize(text), %d bytes, %d nodes", nchar(text, "bytes"), count),
  elapsed(function() serialize(tree, NULL)), elapsed(function() serialize(text, NULL))
)
add("serialized size of the tree vs of its text", length(serialize(tree, NULL)),
  length(serialize(text, NULL)), unit = "MB", scale = 1e-6)
add(
  "restored tree: first tree_root() vs parse_text()",
  elapsed(function() tree_root(unserialize(bytes)$tree)), elapsed(function() parse_text(text, json))
)
add(
  "restored node: first node_type() vs parse_text()",
  elapsed(function() node_type(unserialize(bytes)$node)), elapsed(function() parse_text(text, json))
)
restored <- unserialize(bytes)
invisible(node_type(restored$node))
calls <- if (quick) 2000L else 20000L
per_call <- function(x) elapsed(function() for (i in seq_len(calls)) node_type(x)) / calls
add("node_type() of a restored node, found again each call, vs of a live node",
  per_call(restored$node), per_call(node), unit = "us", scale = 1e6)

cat("quillmoss: saving and restoring, elapsed time, median of", runs, "runs\n")
print(do.call(rbind, rows), right = FALSE, row.names = FALSE)
