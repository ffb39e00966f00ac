# The documents check: every R Markdown and Quarto vignette of the corpus
# packages (bench/corpus.R), read with parse_document(). See bench/README.md.
#
# Usage: Rscript bench/documents.R
#
# It reads the source tarballs that bench/corpus.R keeps in bench/out/corpus
# (or the folder named by QUILLMOSS_CORPUS); without them it says so and
# stops without failing. For each R chunk it compares quillmoss with base R
# on their own terms: the chunk's code is cut from the document by fence
# lines here, not taken from quillmoss, so a chunk placed at the wrong bytes
# shows up as a first node that does not match the text.

options(warn = 1)
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
bench_dir <- dirname(normalizePath(script))
source(file.path(bench_dir, "cran-corpus.R"))
cache <- corpus_cache(bench_dir)
say <- function(...) message(sprintf(...))

tarballs <- Sys.glob(file.path(cache, "*_*.tar.gz"))
if (length(tarballs) == 0) {
  say("documents check skipped: no source tarballs in %s (bench/corpus.R downloads them).", cache)
  quit(status = 0)
}
needed <- c("quillmoss.markdown", "quillmoss.markdowninline", "quillmoss.r", "quillmoss.yaml")
missing <- needed[!vapply(needed, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing) > 0) {
  say("documents check skipped: %s not installed.", paste(missing, collapse = ", "))
  quit(status = 0)
}
suppressPackageStartupMessages(library(quillmoss))

# --- the vignettes ---------------------------------------------------------------

vignettes <- corpus_files(cache, tarballs, "vignettes/.*[.](Rmd|qmd)$")
say("%d vignettes (.Rmd, .qmd) in %d tarballs", length(vignettes), length(tarballs))

# --- R chunks found by their fences ---------------------------------------------------

# A knitr chunk opens with ```{r ...} (three or more backticks, indented or
# not: knitr runs chunks inside list items too) and closes with a fence of at
# least as many backticks. A Markdown code block marked as R (```r, ``` R,
# ```{.r}) is shown, not run, but it is R code all the same and quillmoss
# reads it as such, so it is checked too.
fenced_r_chunks <- function(lines) {
  opening <- regmatches(lines, regexec("^[ \t]*(`{3,})[ ]*(\\{[ ]*[.]?[rR]([ ,}].*)?|[rR])[ ]*$", lines))
  chunks <- list()
  i <- 1L
  while (i <= length(lines)) {
    found <- opening[[i]]
    if (length(found) == 0) {
      i <- i + 1L
      next
    }
    ticks <- nchar(found[[2]])
    close <- i + 1L
    while (close <= length(lines) && !grepl(sprintf("^[ \t]*`{%d,}[ ]*$", ticks), lines[[close]])) {
      close <- close + 1L
    }
    body <- if (close > i + 1L) lines[(i + 1L):(close - 1L)] else character()
    chunks[[length(chunks) + 1L]] <- list(first_row = i, body = body) # 0-based row of line i + 1
    i <- close + 1L
  }
  chunks
}

# The first token of a chunk as base R reads it: line (1-based in the chunk)
# and text of the first terminal that is not a comment.
first_token <- function(code) {
  data <- utils::getParseData(parse(text = code, keep.source = TRUE), includeText = TRUE)
  data <- data[data$terminal & data$token != "COMMENT", ]
  if (nrow(data) == 0) {
    return(NULL)
  }
  data <- data[order(data$line1, data$col1), ]
  list(line = data$line1[[1]], text = data$text[[1]])
}

# The first leaf of the chunk tree that is not a comment.
first_leaf <- function(tree) {
  table <- node_descendants(tree_root(tree))
  is_leaf <- !(seq_len(nrow(table)) %in% table$parent)
  leaves <- table[is_leaf & table$type != "comment" & !table$is_extra, ]
  if (nrow(leaves) == 0) NULL else leaves[1, ]
}

# --- the check -----------------------------------------------------------------------

started <- proc.time()[["elapsed"]]
counts <- c(documents = 0, failed_documents = 0, r_chunks = 0, cut_here = 0, base_parses = 0,
  error_where_base_parses = 0, error_where_base_refuses = 0, silent_where_base_refuses = 0, first_checked = 0, first_mismatch = 0)
problems <- character()
for (path in vignettes) {
  counts[["documents"]] <- counts[["documents"]] + 1
  doc <- tryCatch(parse_document(path), error = function(e) e)
  if (inherits(doc, "error")) {
    counts[["failed_documents"]] <- counts[["failed_documents"]] + 1
    problems <- c(problems, sprintf("%s: parse_document() failed: %s", path, conditionMessage(doc)))
    next
  }
  text <- attr(doc, "text")
  lines <- strsplit(text, "\n", fixed = TRUE)[[1]]
  lines <- sub("\r$", "", lines)
  fenced <- fenced_r_chunks(lines)
  starts <- vapply(fenced, function(chunk) chunk$first_row, integer(1))
  # Chunks knitr runs and display blocks alike: R code either way.
  chunks <- doc[doc$kind %in% c("chunk", "display") & doc$language %in% "r", ]
  counts[["r_chunks"]] <- counts[["r_chunks"]] + nrow(chunks)
  for (k in seq_len(nrow(chunks))) {
    # The chunk's first line of code is the row after its opening fence.
    at <- match(chunks$start_row[[k]], starts)
    if (is.na(at)) {
      at <- match(chunks$start_row[[k]] - 1L, starts)
    }
    if (is.na(at)) {
      next
    }
    counts[["cut_here"]] <- counts[["cut_here"]] + 1
    body <- fenced[[at]]$body
    tree <- chunks$tree[[k]]
    has_error <- node_has_error(tree_root(tree))
    code <- paste(body, collapse = "\n")
    base <- tryCatch(parse(text = code, keep.source = TRUE), error = function(e) NULL)
    where <- sprintf("%s:%d", path, fenced[[at]]$first_row)
    if (is.null(base)) {
      counts[["error_where_base_refuses"]] <- counts[["error_where_base_refuses"]] + has_error
      counts[["silent_where_base_refuses"]] <- counts[["silent_where_base_refuses"]] + !has_error
      next
    }
    counts[["base_parses"]] <- counts[["base_parses"]] + 1
    if (has_error) {
      counts[["error_where_base_parses"]] <- counts[["error_where_base_parses"]] + 1
      problems <- c(problems, sprintf("%s: an ERROR node in a chunk base R parses", where))
    }
    token <- first_token(code)
    leaf <- first_leaf(tree)
    if (is.null(token) || is.null(leaf)) {
      next
    }
    counts[["first_checked"]] <- counts[["first_checked"]] + 1
    row <- fenced[[at]]$first_row + token$line - 1L # 0-based document row
    line <- if (leaf$start_row + 1L <= length(lines)) lines[[leaf$start_row + 1L]] else ""
    bytes <- charToRaw(line)
    from_here <- rawToChar(utils::tail(bytes, max(0L, length(bytes) - leaf$start_col)))
    if (leaf$start_row != row || !startsWith(from_here, token$text)) {
      counts[["first_mismatch"]] <- counts[["first_mismatch"]] + 1
      problems <- c(problems, sprintf("%s: first node %s at row %d col %d, base R's first token %s at row %d",
        where, encodeString(leaf$text, quote = "\""), leaf$start_row, leaf$start_col,
        encodeString(token$text, quote = "\""), row))
    }
  }
}
elapsed <- proc.time()[["elapsed"]] - started

cat(sprintf("%-56s %8s\n", "R Markdown and Quarto vignettes of the corpus", "count"))
labels <- c(
  documents = "documents read",
  failed_documents = "  of which parse_document() refused",
  r_chunks = "R chunks and R code blocks (quillmoss)",
  cut_here = "  of which also found by their fences here",
  base_parses = "    of which base R's parse() accepts",
  error_where_base_parses = "      with an ERROR node in quillmoss's tree (target 0)",
  error_where_base_refuses = "    base R refuses, quillmoss has an ERROR node",
  silent_where_base_refuses = "    base R refuses, quillmoss has none",
  first_checked = "first nodes compared with base R's first token",
  first_mismatch = "  not at base R's row or not the same text (target 0)"
)
for (name in names(labels)) {
  cat(sprintf("%-56s %8d\n", labels[[name]], as.integer(counts[[name]])))
}
met <- counts[["error_where_base_parses"]] == 0 && counts[["first_mismatch"]] == 0 &&
  counts[["failed_documents"]] == 0
cat(sprintf("target met: %s; %.1f s\n", if (met) "yes" else "no", elapsed))
if (length(problems) > 0) {
  cat("\n", paste(problems, collapse = "\n"), "\n", sep = "")
}
