# The document-size bench: parse_document() and query_document() on
# generated R Markdown documents of 1, 4 and 8 MB, against the Markdown
# parse of the same text (parse_text() with the Markdown grammar), timed in
# the same run. See bench/README.md.
#
# Usage: Rscript bench/document-size.R [--sizes=1,4,8] [--runs=N]
#
# Target: the 8 MB document of long paragraphs in at most 3 times its
# Markdown parse, and the ratio about the same at every size (time in
# proportion to the text).

options(warn = 1)
args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  given <- grep(sprintf("^--%s=", name), args, value = TRUE)
  if (length(given) == 0) default else sub("^.*=", "", given[length(given)])
}
sizes <- as.numeric(strsplit(option("sizes", "1,4,8"), ",")[[1]])
runs <- max(1L, as.integer(option("runs", 1L)))
needed <- c("quillmoss.markdown", "quillmoss.markdowninline", "quillmoss.r", "quillmoss.yaml")
missing <- needed[!vapply(needed, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing) > 0) {
  message(sprintf("document-size bench skipped: %s not installed.", paste(missing, collapse = ", ")))
  quit(status = 0)
}
suppressPackageStartupMessages(library(quillmoss))

# Sections of a YAML-less R Markdown document: a long paragraph (about
# 200 KB of prose with code spans, emphasis and links), an R chunk and a
# display block. `inline_every`: one paragraph in this many holds inline
# chunks (three), the others none, as in prose that mentions results now
# and then; 1 puts inline chunks in every paragraph, the worst case, where
# all the prose goes through the inline grammar.
make_document <- function(mb, inline_every) {
  sentence <- "The value of `y` is more than *this*, see [a link](https://example.org) and `code`. "
  count <- ceiling(200 * 1024 / nchar(sentence))
  plain <- paste(rep(sentence, count), collapse = "")
  sentences <- rep(sentence, count)
  sentences[c(10, count %/% 2, count - 10)] <- "We have `r nrow(x)` rows. "
  with_inline <- paste(sentences, collapse = "")
  section <- function(paragraph) {
    paste0("## Part\n\n", paragraph, "\n\n```{r}\nx <- c(1, 2)\nf(x)\n```\n\n```r\ny <- 2\n```\n\n")
  }
  sections <- c(rep(section(plain), inline_every - 1), section(with_inline))
  n <- ceiling(mb * 2^20 / sum(nchar(sections, "bytes")))
  paste(rep(sections, n), collapse = "")
}

timed <- function(f) {
  times <- vapply(seq_len(runs), function(i) {
    gc()
    system.time(f())[["elapsed"]]
  }, numeric(1))
  stats::median(times)
}

markdown <- language_load("markdown")
calls <- query_new(language_load("r"), "(call function: (identifier) @fun)")
cat(sprintf("%-44s %6s %8s %8s %8s %6s %8s\n", "document", "MB", "rows", "markdown", "document", "ratio", "query"))
rows <- list()
for (shape in list(list(name = "long paragraphs, 1 in 4 with inline chunks", every = 4),
                   list(name = "long paragraphs, all with inline chunks", every = 1))) {
  for (mb in sizes) {
    text <- make_document(mb, shape$every)
    base <- timed(function() parse_text(text, markdown))
    doc <- NULL
    took <- timed(function() doc <<- parse_document(text))
    query <- timed(function() query_document(calls, doc))
    cat(sprintf("%-44s %6.1f %8d %7.2fs %7.2fs %6.2f %7.2fs\n", shape$name, nchar(text, "bytes") / 2^20,
      nrow(doc), base, took, took / base, query))
    rows[[length(rows) + 1]] <- list(shape = shape$every, mb = mb, ratio = took / base)
  }
}
target <- Filter(function(row) row$shape == 4 && row$mb == max(sizes), rows)
if (length(target) == 1) {
  cat(sprintf("target (%.0f MB of long paragraphs, at most 3 times its Markdown parse): %.2f, %s\n",
    max(sizes), target[[1]]$ratio, if (target[[1]]$ratio <= 3) "met" else "not met"))
}
