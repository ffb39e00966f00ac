# The fidelity bench: where quillmoss's trees disagree with R and knitr on
# real code. See bench/README.md.
#
# Usage: Rscript bench/fidelity.R [--max=N]
#   --max=N  list at most N cases of each kind (default 25; the counts are
#            always of all)
#
# It reads the corpus of bench/cran-corpus.R (downloaded once into the
# cache; without CRAN and without the tarballs it says so and stops without
# failing) and prints, for every R file under the packages' R/ folders:
#   1. files that base R's parse() accepts and whose tree has an ERROR or
#      MISSING node;
#   2. files that both accept but read as a different number of top-level
#      expressions;
#   3. files whose tree has no ERROR node but that base R refuses;
# each with the construct (the line where the two part) and whether the
# README's table of limitations names it. For every .Rmd and .qmd vignette:
#   4. chunks where parse_document() and knitr's own chunk detection
#      (knitr::all_patterns$md, split as knitr splits a document) differ;
#   5. R chunks with an ERROR node whose code base R parses;
#   6. chunks whose code, cut from the document by their byte range, is not
#      the code knitr gives for them.

options(warn = 1)
args <- commandArgs(trailingOnly = TRUE)
unknown <- args[!grepl("^--max=[0-9]+$", args)]
if (length(unknown) > 0) {
  stop("unknown argument ", unknown[1], "; usage: Rscript bench/fidelity.R [--max=N]", call. = FALSE)
}
max_listed <- if (length(args) > 0) as.integer(sub("^--max=", "", args[length(args)])) else 25L
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
bench_dir <- dirname(normalizePath(script))
source(file.path(bench_dir, "cran-corpus.R"))

needed <- c("quillmoss.r", "quillmoss.markdown", "quillmoss.markdowninline", "knitr")
missing <- needed[!vapply(needed, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing) > 0) {
  message(sprintf("fidelity bench skipped: %s not installed.", paste(missing, collapse = ", ")))
  quit(status = 0)
}
cache <- corpus_cache(bench_dir)
tarballs <- corpus_tarballs(cache, "fidelity bench")
if (is.null(tarballs)) {
  quit(status = 0)
}
suppressPackageStartupMessages(library(quillmoss))
r <- language_load("r")
started <- proc.time()[["elapsed"]]

# --- the README's table of limitations ---------------------------------------------

readme <- file.path(dirname(bench_dir), "README.md")
limitations <- if (file.exists(readme)) {
  lines <- readLines(readme, encoding = "UTF-8", warn = FALSE)
  paste(grep("^[|] `r` [|]", lines, value = TRUE), collapse = " ")
} else {
  ""
}

# Constructs known to part the grammar from R: a pattern over the line where
# they part, and the words that the README's row would name them by.
constructs <- list(
  list(name = "hexadecimal float", line = "0[xX][0-9a-fA-F]*([.][0-9a-fA-F]*)?[pP]", words = "hexadecimal floats"),
  list(name = "..N followed by a name", line = "[.][.][0-9]+[A-Za-z._]", words = "..2dge"),
  list(name = "NULL or return as an argument name", line = "(NULL|return)[[:space:]]*=[^=]", words = "argument names"),
  list(name = "raw string", line = "[rR][\"'][-]*[([{]", words = "raw string"),
  list(name = "[[ ]] with a space or line break", line = "\\][[:space:]]+\\]|\\[\\[[^]]*\\][[:space:]]*$", words = "[[ ]]"),
  list(name = "else on its own line at the top level", line = "^[[:space:]]*else\\b", words = "else"),
  list(name = "expressions side by side on one line", line = "", words = "side by side")
)

# The construct a line shows, and whether the README names it.
classify <- function(line, default = NA_character_) {
  for (construct in constructs) {
    if (nzchar(construct$line) && grepl(construct$line, line, perl = TRUE)) {
      return(c(construct$name, if (grepl(construct$words, limitations, fixed = TRUE)) "yes" else "no"))
    }
  }
  if (!is.na(default)) {
    construct <- Filter(function(x) x$name == default, constructs)[[1]]
    return(c(default, if (grepl(construct$words, limitations, fixed = TRUE)) "yes" else "no"))
  }
  c("other", "no")
}

shorten <- function(text, width = 100) {
  text <- encodeString(trimws(text))
  if (nchar(text) > width) paste0(substr(text, 1, width - 3), "...") else text
}

# --- R files ---------------------------------------------------------------------

r_files <- corpus_files(cache, tarballs, "R/.*[.][Rr]$")
read_text <- function(path) {
  bytes <- readBin(path, "raw", file.size(path))
  if (any(bytes == as.raw(0))) {
    return(NA_character_)
  }
  text <- rawToChar(bytes)
  Encoding(text) <- "UTF-8"
  if (validUTF8(text)) text else NA_character_
}

# Base R's top-level expressions: their first lines (1-based), or the error.
# A file is read as R reads it (R CMD INSTALL, source()): through a file
# connection, which takes the \r of a \r\n line end as part of the end.
base_read <- function(text, path = NULL) {
  exprs <- tryCatch(
    if (is.null(path)) {
      parse(text = text, keep.source = TRUE, encoding = "UTF-8")
    } else {
      parse(file = path, keep.source = TRUE, encoding = "UTF-8")
    },
    error = function(e) e
  )
  if (inherits(exprs, "error")) {
    where <- regmatches(conditionMessage(exprs), regexec(":([0-9]+):([0-9]+):", conditionMessage(exprs)))[[1]]
    return(list(ok = FALSE, message = conditionMessage(exprs),
      line = if (length(where) == 3) as.integer(where[[2]]) else NA_integer_))
  }
  refs <- attr(exprs, "srcref")
  list(ok = TRUE, count = length(exprs),
    first = vapply(refs, function(ref) as.integer(ref[[1]]), integer(1)),
    last = vapply(refs, function(ref) as.integer(ref[[3]]), integer(1)))
}

line_of <- function(lines, i) if (!is.na(i) && i >= 1 && i <= length(lines)) lines[[i]] else ""

findings <- list(error_where_base_parses = list(), count_differs = list(), silent_where_base_refuses = list())
counts <- c(files = 0, unreadable = 0, base_parses = 0, base_refuses = 0, error_where_base_parses = 0,
  count_differs = 0, silent_where_base_refuses = 0, misparses_reported = 0)
add <- function(kind, path, line, construct, note = "") {
  findings[[kind]][[length(findings[[kind]]) + 1]] <<- c(path = path, line = line,
    snippet = shorten(construct), known = paste(classify(construct), collapse = "\t"), note = note)
}
for (path in r_files) {
  counts[["files"]] <- counts[["files"]] + 1
  text <- read_text(path)
  if (is.na(text)) {
    counts[["unreadable"]] <- counts[["unreadable"]] + 1
    next
  }
  lines <- strsplit(text, "\n", fixed = TRUE)[[1]]
  base <- base_read(text, path)
  tree <- parse_text(text, r)
  root <- tree_root(tree)
  misparses <- tree_misparses(tree)
  counts[["misparses_reported"]] <- counts[["misparses_reported"]] + nrow(misparses)
  short <- sub(paste0("^", cache, "/src/"), "", path)
  if (!base$ok) {
    counts[["base_refuses"]] <- counts[["base_refuses"]] + 1
    if (!tree_has_error(tree)) {
      counts[["silent_where_base_refuses"]] <- counts[["silent_where_base_refuses"]] + 1
      add("silent_where_base_refuses", short, base$line, line_of(lines, base$line),
        sub("^.*:[0-9]+:[0-9]+: ", "", strsplit(base$message, "\n")[[1]][[1]]))
    }
    next
  }
  counts[["base_parses"]] <- counts[["base_parses"]] + 1
  if (tree_has_error(tree)) {
    counts[["error_where_base_parses"]] <- counts[["error_where_base_parses"]] + 1
    nodes <- node_descendants(root)
    bad <- nodes[nodes$is_error | nodes$is_missing, ][1, ]
    row <- bad$start_row + 1L
    add("error_where_base_parses", short, row, line_of(lines, row),
      if (bad$is_missing) paste("MISSING", bad$type) else "ERROR")
    next
  }
  top <- node_children(root, named = TRUE)
  top <- top[node_type(top) != "comment"]
  if (length(top) != base$count) {
    counts[["count_differs"]] <- counts[["count_differs"]] + 1
    rows <- node_start_point(top)[, 1] + 1L
    n <- min(length(rows), base$count)
    parted <- which(rows[seq_len(n)] != base$first[seq_len(n)])
    at <- if (length(parted) > 0) base$first[[parted[[1]]]] else base$first[[n]]
    add("count_differs", short, at, line_of(lines, at),
      sprintf("%d top-level expressions, base R %d%s", length(top), base$count,
        if (nrow(misparses) > 0) sprintf("; tree_misparses(): %s", paste(unique(misparses$construct), collapse = ", ")) else ""))
  }
}

# --- vignettes -----------------------------------------------------------------------

vignettes <- corpus_files(cache, tarballs, "vignettes/.*[.](Rmd|qmd)$")
patterns <- knitr::all_patterns$md

# knitr's chunks of a document, as knitr splits it: the opening fence's row
# (1-based), the code's rows and the code, with the opening fence's
# indentation and `>` markers taken off each line as knitr does.
knitr_chunks <- function(lines) {
  groups <- suppressWarnings(knitr:::group_indices(
    grepl(patterns$chunk.begin, lines), grepl(patterns$chunk.end, lines), lines, TRUE
  ))
  chunks <- list()
  for (g in unique(groups[groups %% 2 == 0])) {
    rows <- which(groups == g)
    first <- rows[[1]]
    last <- rows[[length(rows)]]
    closed <- length(rows) >= 2 && grepl(patterns$chunk.end, lines[[last]])
    code_rows <- if (closed) setdiff(rows, c(first, last)) else setdiff(rows, first)
    prefix <- sub("^([\t >]*).*$", "\\1", lines[[first]])
    code <- lines[code_rows]
    if (nzchar(prefix)) {
      code <- ifelse(startsWith(code, prefix), substring(code, nchar(prefix) + 1), sub("^[\t >]*", "", code))
    }
    chunks[[length(chunks) + 1]] <- list(fence = first, rows = code_rows, code = code)
  }
  chunks
}

# The code of a row of a document as its ranges cut it from the text.
cut_code <- function(bytes, ranges) {
  pieces <- vapply(seq_len(nrow(ranges)), function(i) {
    piece <- rawToChar(bytes[seq_len(ranges$end_byte[[i]] - ranges$start_byte[[i]]) + ranges$start_byte[[i]]])
    Encoding(piece) <- "UTF-8"
    piece
  }, character(1))
  paste(pieces, collapse = "")
}

doc_findings <- list(boundary = list(), error_where_base_parses = list(), cut_differs = list())
doc_counts <- c(documents = 0, knitr_chunks = 0, quillmoss_chunks = 0, boundary = 0, r_chunks = 0,
  base_parses = 0, error_where_base_parses = 0, cut_checked = 0, cut_differs = 0, display_blocks = 0)
add_doc <- function(kind, path, line, snippet, note) {
  doc_findings[[kind]][[length(doc_findings[[kind]]) + 1]] <<- c(path = path, line = line,
    snippet = shorten(snippet), known = "", note = note)
}
for (path in vignettes) {
  doc_counts[["documents"]] <- doc_counts[["documents"]] + 1
  short <- sub(paste0("^", cache, "/src/"), "", path)
  doc <- tryCatch(parse_document(path), error = function(e) e)
  if (inherits(doc, "error")) {
    add_doc("boundary", short, NA, "", paste("parse_document() failed:", conditionMessage(doc)))
    next
  }
  text <- attr(doc, "text")
  bytes <- charToRaw(text)
  lines <- sub("\r$", "", strsplit(text, "\n", fixed = TRUE)[[1]])
  theirs <- knitr_chunks(lines)
  ours <- doc[doc$kind == "chunk", ]
  doc_counts[["display_blocks"]] <- doc_counts[["display_blocks"]] + sum(doc$kind == "display")
  doc_counts[["knitr_chunks"]] <- doc_counts[["knitr_chunks"]] + length(theirs)
  doc_counts[["quillmoss_chunks"]] <- doc_counts[["quillmoss_chunks"]] + nrow(ours)
  # A chunk's code starts on the row after its opening fence; an empty
  # chunk's range is where its closing fence starts, on that row too.
  our_fences <- ours$start_row
  their_fences <- vapply(theirs, function(chunk) chunk$fence, integer(1))
  blocks <- doc[doc$kind %in% c("chunk", "display"), ]
  for (fence in setdiff(their_fences, our_fences)) {
    doc_counts[["boundary"]] <- doc_counts[["boundary"]] + 1
    # knitr reads fences line by line; Markdown reads a fence inside a block
    # of a longer fence as that block's text.
    within <- which(blocks$start_row < fence - 1L & blocks$end_row >= fence)
    add_doc("boundary", short, fence, lines[[fence]], paste(
      "a knitr chunk that parse_document() does not find",
      if (length(within) > 0) sprintf("(it is text of the %s opened on line %d)",
        c(chunk = "chunk", display = "display block")[[blocks$kind[[within[[1]]]]]],
        blocks$start_row[[within[[1]]]]) else ""
    ))
  }
  for (fence in setdiff(our_fences, their_fences)) {
    doc_counts[["boundary"]] <- doc_counts[["boundary"]] + 1
    add_doc("boundary", short, fence, line_of(lines, fence), "a parse_document() chunk that knitr does not find")
  }
  for (k in seq_len(nrow(ours))) {
    chunk <- theirs[[match(ours$start_row[[k]], their_fences)]]
    if (is.null(chunk)) next
    code <- cut_code(bytes, ours$ranges[[k]])
    knitr_code <- if (length(chunk$code) > 0) paste0(paste(chunk$code, collapse = "\n"), "\n") else ""
    last_rows <- max(c(ours$end_row[[k]] - (ours$end_col[[k]] == 0), ours$start_row[[k]]))
    doc_counts[["cut_checked"]] <- doc_counts[["cut_checked"]] + 1
    code <- gsub("\r\n", "\n", code)
    if (!identical(code, knitr_code)) {
      doc_counts[["cut_differs"]] <- doc_counts[["cut_differs"]] + 1
      ours_lines <- strsplit(code, "\n")[[1]]
      why <- if (identical(sub("^[ ]+", "", ours_lines), sub("^[ ]+", "", chunk$code))) {
        "the same lines, but the code keeps the indentation of the fence, which knitr takes off"
      } else {
        sprintf("%d lines by its byte range, %d lines by knitr", length(ours_lines), length(chunk$code))
      }
      add_doc("cut_differs", short, chunk$fence, lines[[chunk$fence]], why)
      next
    }
    if (!identical(ours$language[[k]], "r") || is.null(ours$tree[[k]])) next
    doc_counts[["r_chunks"]] <- doc_counts[["r_chunks"]] + 1
    base <- base_read(knitr_code)
    if (!base$ok) next
    doc_counts[["base_parses"]] <- doc_counts[["base_parses"]] + 1
    if (tree_has_error(ours$tree[[k]])) {
      doc_counts[["error_where_base_parses"]] <- doc_counts[["error_where_base_parses"]] + 1
      nodes <- node_descendants(tree_root(ours$tree[[k]]))
      bad <- nodes[nodes$is_error | nodes$is_missing, ][1, ]
      add_doc("error_where_base_parses", short, bad$start_row + 1L, line_of(lines, bad$start_row + 1L),
        if (bad$is_missing) paste("MISSING", bad$type) else "ERROR")
    }
  }
}
elapsed <- proc.time()[["elapsed"]] - started

# --- the report ------------------------------------------------------------------------

versions <- sub("[.]tar[.]gz$", "", basename(tarballs))
cat(sprintf("Fidelity of quillmoss's trees on %d CRAN packages (%s ... %s)\n\n", length(tarballs),
  paste(utils::head(versions, 3), collapse = ", "), utils::tail(versions, 1)))
row <- function(label, value) cat(sprintf("%-66s %7d\n", label, as.integer(value)))
row("R files", counts[["files"]])
row("  not UTF-8 or holding a NUL (left out)", counts[["unreadable"]])
row("  base R's parse() accepts", counts[["base_parses"]])
row("    1. the tree has an ERROR or MISSING node", counts[["error_where_base_parses"]])
row("    2. no ERROR node, another number of top-level expressions", counts[["count_differs"]])
row("  base R refuses", counts[["base_refuses"]])
row("    3. the tree has no ERROR node", counts[["silent_where_base_refuses"]])
row("  constructs reported by tree_misparses()", counts[["misparses_reported"]])
cat("\n")
row("R Markdown and Quarto vignettes", doc_counts[["documents"]])
row("  chunks by knitr's own detection", doc_counts[["knitr_chunks"]])
row("  chunks by parse_document() (kind \"chunk\")", doc_counts[["quillmoss_chunks"]])
row("    4. found by one and not the other", doc_counts[["boundary"]])
row("  display blocks (kind \"display\", not run by knitr)", doc_counts[["display_blocks"]])
row("  chunks whose code was compared with knitr's", doc_counts[["cut_checked"]])
row("    6. code cut by the byte range is not knitr's code", doc_counts[["cut_differs"]])
row("  R chunks whose code base R parses", doc_counts[["base_parses"]])
row("    5. with an ERROR or MISSING node", doc_counts[["error_where_base_parses"]])

listing <- function(title, items, known = TRUE) {
  if (length(items) == 0) {
    return(invisible())
  }
  cat(sprintf("\n%s (%d%s):\n", title, length(items), if (length(items) > max_listed) sprintf(", the first %d", max_listed) else ""))
  for (item in utils::head(items, max_listed)) {
    known_parts <- strsplit(item[["known"]], "\t")[[1]]
    cat(sprintf("  %s:%s  %s\n", item[["path"]], item[["line"]], item[["snippet"]]))
    details <- c(if (nzchar(item[["note"]])) item[["note"]],
      if (known && length(known_parts) == 2) sprintf("construct: %s; in the README's limitations: %s", known_parts[[1]], known_parts[[2]]))
    if (length(details) > 0) cat(sprintf("      %s\n", paste(details, collapse = "; ")))
  }
}
listing("1. base R parses, the tree has an ERROR or MISSING node", findings$error_where_base_parses)
listing("2. another number of top-level expressions", findings$count_differs)
listing("3. base R refuses, the tree has no ERROR node", findings$silent_where_base_refuses)
listing("4. chunk boundaries that differ from knitr's", doc_findings$boundary, known = FALSE)
listing("5. R chunks with an ERROR node whose code base R parses", doc_findings$error_where_base_parses, known = FALSE)
listing("6. code cut by the byte range that is not knitr's", doc_findings$cut_differs, known = FALSE)

unlisted <- function(items) sum(vapply(items, function(item) endsWith(item[["known"]], "\tno"), logical(1)))
cat(sprintf("\nfiles parting from base R in a construct the limitations table does not name: %d; %.1f s\n",
  unlisted(c(findings$error_where_base_parses, findings$count_differs)), elapsed))
