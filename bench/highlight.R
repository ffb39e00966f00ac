# Highlighting against parsing: highlight(format = "html") of the R corpus
# (gen-r.R) and parse_text() of the same text, timed in the same run, and
# their ratio. See bench/README.md.
#
# Usage: Rscript bench/highlight.R [--runs=N] [--cpu]

args <- commandArgs(trailingOnly = TRUE)
runs_arg <- grep("^--runs=[0-9]+$", args, value = TRUE)
runs <- if (length(runs_arg) > 0) max(1L, as.integer(sub("^--runs=", "", runs_arg[[1]]))) else 3L
use_cpu <- "--cpu" %in% args
now <- if (use_cpu) {
  function() sum(proc.time()[c("user.self", "sys.self")])
} else {
  function() as.numeric(Sys.time())
}

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
source(file.path(dirname(normalizePath(script)), "gen-r.R"))

if (!requireNamespace("quillmoss.r", quietly = TRUE)) {
  cat("highlight vs parse: skipped: quillmoss.r not installed\n")
  quit(status = 0)
}
library(quillmoss)
r <- language_load("r")
text <- make_r_corpus()

time_median <- function(f) {
  times <- vapply(seq_len(runs), function(i) {
    gc()
    start <- now()
    f()
    now() - start
  }, double(1))
  stats::median(times)
}

invisible(highlight("x <- 1", r, format = "html")) # compiles the query once
parse_time <- time_median(function() parse_text(text, r))
html <- NULL
highlight_time <- time_median(function() html <<- highlight(text, r, format = "html"))
# Every "<" of the output opens or closes a tag (the text's own are escaped),
# and only an opening one is followed by "s". regmatches(gregexpr()) over a
# string this long, with a character past ASCII, never finished: both take
# time that grows with the square of its length or faster.
html_bytes <- charToRaw(html)
spans <- sum(html_bytes[which(html_bytes == charToRaw("<")) + 1L] == charToRaw("s"))
# The part of highlight() spent running the highlights query (as highlight()
# runs it: positions and capture ids only, no table); the rest is the parse,
# the painting and the writing.
tree <- parse_text(text, r)
highlights <- quillmoss:::highlight_queries(r)$highlights
captures_time <- time_median(function() {
  .Call(quillmoss:::c_qm_query_spans, highlights$handle, tree_root(tree))
})
rest <- highlight_time - captures_time

ratio <- highlight_time / parse_time
cat(sprintf("%-34s %10s %10s %7s %8s %s\n", "row", "quillmoss", "baseline", "ratio", "target", "met"))
cat(sprintf("%-34s %9.3fs %9.3fs %6.2fx %8s %s\n", "highlight(html) vs parse_text, R",
  highlight_time, parse_time, ratio, "<= 3x", if (ratio <= 3) "yes" else "no"))
cat(sprintf("%-34s %9.3fs %9.3fs %6.2fx %8s %s\n", "  of which the highlights query",
  captures_time, parse_time, captures_time / parse_time, "", ""))
cat(sprintf("%-34s %9.3fs %9.3fs %6.2fx %8s %s\n", "  the rest (parse, paint, write)",
  rest, parse_time, rest / parse_time, "", ""))
cat(sprintf("corpus: %.1f MB; %d spans, %.1f MB of HTML; median of %d runs (%s time)\n",
  nchar(text, "bytes") / 1e6, spans, nchar(html, "bytes") / 1e6, runs,
  if (use_cpu) "CPU" else "elapsed"))
