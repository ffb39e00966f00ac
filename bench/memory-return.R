# Memory given back: the resident size of a session after it parsed the R
# sources of the 40-package corpus (bench/corpus.R caches them), kept every
# tree, dropped them and collected, against its size before the first parse
# plus R's own heap at the end. See bench/README.md.
#
# Usage: Rscript bench/memory-return.R [--threads=N]
# Target: at most 1.5 times.

args <- commandArgs(TRUE)
threads <- as.integer(sub("^--threads=", "", c(grep("^--threads=", args, value = TRUE), "--threads=1")[1]))
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
source(file.path(dirname(normalizePath(script)), "corpus-files.R"))
files <- corpus_files()
if (length(files) == 0 || !file.exists("/proc/self/status")) {
  message("No corpus (run bench/corpus.R first) or no /proc/self/status: nothing to measure.")
  quit(status = 0)
}
resident_mb <- function() {
  line <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}
r_heap_mb <- function() sum(gc()[, 2])

suppressPackageStartupMessages(library(quillmoss))
r <- language_load("r")
invisible(parse_text("x", r))
invisible(gc())
before <- resident_mb()
trees <- parse_files(files, r, threads = threads)
held <- resident_mb()
live <- quillmoss_memory()[["live_bytes"]] / 2^20
rm(trees)
invisible(gc())
after <- resident_mb()
heap <- r_heap_mb()
ratio <- after / (before + heap)
cat(sprintf("corpus: %d files, %.1f MB; threads = %d\n", length(files), sum(file.size(files)) / 1e6, threads))
cat(sprintf("resident before the first parse: %.0f MB; with every tree: %.0f MB (runtime live: %.0f MB)\n",
  before, held, live))
cat(sprintf("after dropping them and gc(): %.0f MB; R's heap: %.0f MB; runtime live: %.1f MB\n",
  after, heap, quillmoss_memory()[["live_bytes"]] / 2^20))
cat(sprintf("row: resident after / (before + R heap) = %.2f (target <= 1.5): %s\n", ratio,
  if (ratio <= 1.5) "met" else "NOT met"))
