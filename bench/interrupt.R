# Time from Ctrl-C to R's control during long native work: a child Rscript
# parses a 14 MB JSON text, runs a slow query, builds the descendant table,
# renders the s-expression of the whole tree and takes the changed ranges of
# two such trees that differ throughout, and is sent SIGINT 0.25 s into
# each, ten times over; the median seconds per kind are printed, with
# the runtime's live bytes after a warm-up round and after the last.
#
# Usage (from the package root): Rscript bench/interrupt.R [BYTES] [ROUNDS]
# Target: a median under 0.5 s for the parse, the query and the table.

source("tests/testthat/helper-interrupt.R")
args <- commandArgs(TRUE)
bytes <- if (length(args) >= 1) as.numeric(args[[1]]) else 14e6
rounds <- if (length(args) >= 2) as.integer(args[[2]]) else 10

result <- interrupt_rounds(bytes, rounds, c("parse", "query", "descendants", "sexpr", "changed"))
cat(sprintf("%-12s %8s %8s %8s %s\n", "work", "median", "min", "max", "(seconds from SIGINT to the handler)"))
for (kind in names(result$seconds)) {
  s <- result$seconds[[kind]]
  cat(sprintf("%-12s %8.3f %8.3f %8.3f%s\n", kind, median(s, na.rm = TRUE),
              min(s, na.rm = TRUE), max(s, na.rm = TRUE),
              if (anyNA(s)) sprintf("  (%d finished before the signal)", sum(is.na(s))) else ""))
}
cat(sprintf("live runtime bytes: %.0f after the warm-up round, %.0f after %d rounds\n",
            result$live_warm, result$live_end, rounds))
cat("parser afterwards:", result$check, "\n")
