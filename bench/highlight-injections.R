# Highlighting a text full of injections against parsing it: an HTML page
# of BYTES bytes (default 2 MB) holding REGIONS `<script>` elements (default
# 2,000; a `<style>` element after every tenth), through
# highlight(format = "html"), against parse_text() of the same page, timed
# in the same run. Each injected region is parsed on its own, so the
# highlighting should cost about one parse of the page's code, not one
# parse of the page per region.
#
# A second row, without a target, sets the same highlighting against that
# of the page's code alone: its scripts as one JavaScript text and its style
# sheets as one CSS text, each highlighted once. Near 1, what the regions
# cost is their own code's parse and queries, not a cost per region.
#
# Usage: Rscript bench/highlight-injections.R [BYTES] [REGIONS] [--runs=N]
# Target: at most 5 times the parse.

args <- commandArgs(trailingOnly = TRUE)
runs_arg <- grep("^--runs=[0-9]+$", args, value = TRUE)
runs <- if (length(runs_arg) > 0) max(1L, as.integer(sub("^--runs=", "", runs_arg[[1]]))) else 3L
args <- setdiff(args, runs_arg)
bytes <- if (length(args) >= 1) as.numeric(args[[1]]) else 2e6
regions <- if (length(args) >= 2) as.integer(args[[2]]) else 2000L

for (package in c("quillmoss.html", "quillmoss.javascript", "quillmoss.css")) {
  if (!requireNamespace(package, quietly = TRUE)) {
    cat("highlight with injections: skipped:", package, "not installed\n")
    quit(status = 0)
  }
}
suppressPackageStartupMessages(library(quillmoss))
html <- language_load("html")

# One section of the page: markup, a script, now and then a style sheet.
section <- function(i, filler) {
  paste0(
    "<section id=\"s", i, "\">\n  <h2 class=\"title\">Part ", i, "</h2>\n",
    "  <p>", filler, "</p>\n",
    "  <script>\n    var total", i, " = 0;\n",
    "    function add", i, "(x, y) { return x + y * ", i, "; }\n",
    "    for (let k = 0; k < 10; k++) { total", i, " = add", i, "(total", i, ", k); }\n",
    "    document.getElementById(\"s", i, "\").dataset.total = String(total", i, ");\n",
    "  </script>\n",
    if (i %% 10 == 0) paste0("  <style>\n    #s", i, " .title { color: #336; margin: 0 0 1em 0; }\n  </style>\n"),
    "</section>\n"
  )
}
plain <- paste(vapply(seq_len(regions), section, "", filler = ""), collapse = "")
words <- "Lorem ipsum dolor sit amet, <em>consectetur</em> adipiscing elit; sed do eiusmod tempor. "
per_section <- max(0, (bytes - nchar(plain, "bytes")) / regions)
filler <- strrep(words, ceiling(per_section / nchar(words)))
text <- paste0("<!DOCTYPE html>\n<html>\n<body>\n",
  paste(vapply(seq_len(regions), section, "", filler = filler), collapse = ""), "</body>\n</html>\n")

time_median <- function(f) {
  times <- vapply(seq_len(runs), function(i) {
    gc()
    start <- as.numeric(Sys.time())
    f()
    as.numeric(Sys.time()) - start
  }, double(1))
  stats::median(times)
}

invisible(highlight("<script>var x = 1;</script><style>a { color: red; }</style>", html, format = "html"))
parse_time <- time_median(function() parse_text(text, html))
out <- NULL
highlight_time <- time_median(function() out <<- highlight(text, html, format = "html"))
ratio <- highlight_time / parse_time
# The code of the regions, each kind as one text.
inner <- function(tag) {
  found <- regmatches(text, gregexpr(sprintf("(?s)<%s>(.*?)</%s>", tag, tag), text, perl = TRUE))[[1]]
  paste(substring(found, nchar(tag) + 3, nchar(found) - nchar(tag) - 3), collapse = "\n")
}
scripts <- inner("script")
styles <- inner("style")
code_time <- time_median(function() {
  highlight(scripts, "javascript", format = "html")
  highlight(styles, "css", format = "html")
})
cat(sprintf("%-40s %10s %10s %7s %8s %s\n", "row", "quillmoss", "baseline", "ratio", "target", "met"))
cat(sprintf("%-40s %9.3fs %9.3fs %6.2fx %8s %s\n", "highlight(html) vs parse_text, injections",
  highlight_time, parse_time, ratio, "<= 5x", if (ratio <= 5) "yes" else "no"))
cat(sprintf("%-40s %9.3fs %9.3fs %6.2fx %8s %s\n", "highlight(html) vs its code alone",
  highlight_time, code_time, highlight_time / code_time, "-", "-"))
cat(sprintf("page: %.2f MB, %d <script> and %d <style> elements (%.2f MB of code); %.1f MB of HTML out; median of %d runs\n",
  nchar(text, "bytes") / 1e6, regions, regions %/% 10, (nchar(scripts, "bytes") + nchar(styles, "bytes")) / 1e6,
  nchar(out, "bytes") / 1e6, runs))
