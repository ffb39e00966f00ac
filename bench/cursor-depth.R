# cursor_depth() deep in a tree against the same call at the cursor's root:
# the depth is kept along the moves, so the two should cost the same.
#
# Usage: Rscript bench/cursor-depth.R [levels]   (default 100,000 nested arrays)

library(quillmoss)
args <- commandArgs(trailingOnly = TRUE)
levels <- if (length(args) > 0) as.integer(args[[1]]) else 100000L
calls <- 10000L

tree <- parse_text(paste0(strrep("[", levels), strrep("]", levels)), language_load("json"))
cursor <- cursor_new(tree_root(tree))
per_call <- function() {
  start <- proc.time()[["elapsed"]]
  for (i in seq_len(calls)) cursor_depth(cursor)
  (proc.time()[["elapsed"]] - start) / calls * 1e6
}
at_root <- per_call()
# Pre-order: the document, then "[" and the array inside it at every level;
# the innermost "[" is the deepest node.
cursor_goto_descendant(cursor, 2 * levels)
deep <- per_call()
cat(sprintf("cursor_depth() at depth %d: %.2f us a call; at depth 0: %.2f us; ratio %.2f (target: at most 1.5)\n",
            cursor_depth(cursor), deep, at_root, deep / at_root))
start <- proc.time()[["elapsed"]]
cursor_goto_descendant(cursor, 0)
cursor_goto_descendant(cursor, 2 * levels)
cat(sprintf("cursor_goto_descendant() to the root and back down to depth %d: %.1f ms\n",
            cursor_depth(cursor), (proc.time()[["elapsed"]] - start) * 1000))
