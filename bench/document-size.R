# The document-size bench: parse_document() and query_document() on
# generated R Markdown documents of 1, 4 and 8 MB, against the Markdown
# parse of the same text (parse_text() with the Markdown grammar), timed in
# the same run. See bench/README.md.
#
# Usage: Rscript bench/document-size.R [--sizes=1,4,8] [--runs=N] [--shapes=a,b]
#
# Target: every shape's 8 MB document in at most 3 times its Markdown parse,
# and the ratio about the same at every size (time in proportion to the
# text).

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

sentence <- "The value of `y` is more than *this*, see [a link](https://example.org) and `code`. "
inline_sentence <- "We have `r nrow(x)` rows. "

# A paragraph of `count` sentences of prose with code spans, emphasis and
# links; `inline` of them (spread out) hold an inline chunk.
paragraph <- function(count, inline) {
  sentences <- rep(sentence, count)
  if (inline > 0) {
    sentences[unique(round(seq(10, count - 10, length.out = inline)))] <- inline_sentence
  }
  paste(sentences, collapse = "")
}

# The sections of each shape; `make_document()` repeats them up to the size.
# Long paragraphs (about 200 KB each) with an R chunk and a display block
# after each: one paragraph in four with inline chunks (three), as in prose
# that mentions results now and then, or every one, where all the prose
# goes through the inline grammar. Many short chunks: a line of prose, then
# a three-line R chunk, as in a tutorial. One huge paragraph: the whole
# document one paragraph (a hard-wrapped one, a line every sentence), with
# an inline chunk every 100 sentences, then a single chunk.
shapes <- list(
  list(key = "quarter", name = "long paragraphs, 1 in 4 with inline chunks", sections = function(mb) {
    count <- ceiling(200 * 1024 / nchar(sentence))
    section <- function(text) {
      paste0("## Part\n\n", text, "\n\n```{r}\nx <- c(1, 2)\nf(x)\n```\n\n```r\ny <- 2\n```\n\n")
    }
    c(rep(section(paragraph(count, 0)), 3), section(paragraph(count, 3)))
  }),
  list(key = "every", name = "long paragraphs, all with inline chunks", sections = function(mb) {
    count <- ceiling(200 * 1024 / nchar(sentence))
    paste0("## Part\n\n", paragraph(count, 3), "\n\n```{r}\nx <- c(1, 2)\nf(x)\n```\n\n```r\ny <- 2\n```\n\n")
  }),
  list(key = "short", name = "many short chunks", sections = function(mb) {
    paste0("Then `x` is *doubled*, see [here](https://example.org):\n\n",
      "```{r}\ny <- x * 2\nsummary(y)\nplot(y, main = \"y\")\n```\n\n")
  }),
  list(key = "huge", name = "one huge paragraph", sections = function(mb) {
    count <- ceiling(mb * 2^20 / nchar(sentence))
    sentences <- rep(paste0(sentence, "\n"), count)
    sentences[seq(50, count, by = 100)] <- paste0(inline_sentence, "\n")
    paste0("# Title\n\n", paste(sentences, collapse = ""), "\n```{r}\nx <- 1\n```\n")
  })
)
wanted <- strsplit(option("shapes", paste(vapply(shapes, `[[`, "", "key"), collapse = ",")), ",")[[1]]
shapes <- Filter(function(shape) shape$key %in% wanted, shapes)

make_document <- function(shape, mb) {
  sections <- shape$sections(mb)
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

# A call too quick for the clock's resolution is repeated for at least a
# fifth of a second, and the time of one call given.
timed_short <- function(f) {
  times <- vapply(seq_len(runs), function(i) {
    gc()
    calls <- 0
    start <- proc.time()[["elapsed"]]
    repeat {
      f()
      calls <- calls + 1
      took <- proc.time()[["elapsed"]] - start
      if (took >= 0.2) break
    }
    took / calls
  }, numeric(1))
  stats::median(times)
}

markdown <- language_load("markdown")
r <- language_load("r")
calls <- query_new(r, "(call function: (identifier) @fun)")
cat(sprintf("%-44s %6s %8s %8s %8s %6s %8s %8s %6s\n", "document", "MB", "rows", "markdown", "document",
  "ratio", "query", "one tree", "ratio"))
rows <- list()
for (shape in shapes) {
  for (mb in sizes) {
    text <- make_document(shape, mb)
    base <- timed(function() parse_text(text, markdown))
    doc <- NULL
    took <- timed(function() doc <<- parse_document(text))
    query <- timed_short(function() query_document(calls, doc))
    # The query's baseline: the same query over one tree of all the R code
    # of the document's chunks, one after the other (parsed untimed).
    ours <- doc$kind %in% c("chunk", "inline") & doc$language %in% "r"
    code <- vapply(which(ours), function(i) {
      ranges <- doc$ranges[[i]]
      paste(substring(text, ranges$start_byte + 1, ranges$end_byte), collapse = "")
    }, "")
    root <- tree_root(parse_text(paste(code, collapse = "\n"), r))
    one <- timed_short(function() query_captures(calls, root))
    cat(sprintf("%-44s %6.1f %8d %7.2fs %7.2fs %6.2f %7.3fs %7.3fs %6.2f\n", shape$name,
      nchar(text, "bytes") / 2^20, nrow(doc), base, took, took / base, query, one, query / one))
    rows[[length(rows) + 1]] <- list(shape = shape$name, mb = mb, ratio = took / base)
  }
}
for (row in Filter(function(row) row$mb == max(sizes), rows)) {
  cat(sprintf("target (%s, %.0f MB, at most 3 times its Markdown parse): %.2f, %s\n",
    row$shape, row$mb, row$ratio, if (row$ratio <= 3) "met" else "not met"))
}
