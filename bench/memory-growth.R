# Resident size of an R process that parses a 0.9 MB JSON text 1,000 times
# in a loop without calling gc(), each tree replacing the last: the runtime's
# memory is invisible to R's collector, so only the collections quillmoss
# asks for keep the dropped trees from piling up. Prints the resident size
# after the first 10 parses, after all of them, and their ratio.
#
# Usage (from the package root): Rscript bench/memory-growth.R [PARSES]
# Target: a ratio under 2.

suppressPackageStartupMessages(library(quillmoss))
source("bench/gen-json.R")
args <- commandArgs(TRUE)
parses <- if (length(args) >= 1) as.integer(args[[1]]) else 1000L

rss_mb <- function() {
  line <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}

text <- make_json(0.9e6)
parser <- parser_new(quillmoss.json::language())
started <- Sys.time()
for (i in seq_len(parses)) {
  tree <- parser_parse(parser, text)
  if (i == 10) after_10 <- rss_mb()
}
after_all <- rss_mb()
memory <- quillmoss_memory()
cat(sprintf("text: %.2f MB; %d parses in %.0f s\n", nchar(text, "bytes") / 1e6, parses,
            as.numeric(difftime(Sys.time(), started, units = "secs"))))
cat(sprintf("resident after 10 parses: %.0f MB; after %d: %.0f MB; ratio %.2f (target < 2)\n",
            after_10, parses, after_all, after_all / after_10))
cat(sprintf("runtime: %.0f MB live, %.0f MB at the peak; %.0f collections asked for\n",
            memory[["live_bytes"]] / 2^20, memory[["peak_bytes"]] / 2^20, memory[["collections"]]))
