# A corpus of real R code made from the running R itself: every function of
# the base packages below, turned back into source with deparse() and written
# as `name <- function ...` assignments. Functions whose deparsed form base
# R's own parser refuses are left out, so that parse() accepts the corpus.
#
# Used by run.R; `Rscript bench/gen-r.R FILE` writes one to FILE.

r_corpus_packages <- c("base", "stats", "utils", "methods", "tools",
                       "graphics", "grDevices")

r_corpus_pieces <- function(packages = r_corpus_packages) {
  pieces <- character()
  for (package in packages) {
    namespace <- asNamespace(package)
    for (name in sort(ls(namespace, all.names = TRUE))) {
      f <- get(name, envir = namespace)
      if (!is.function(f) || is.primitive(f)) next
      lhs <- deparse(as.name(name), backtick = TRUE)
      body <- paste(deparse(f), collapse = "\n")
      pieces[length(pieces) + 1] <- paste0(lhs, " <- ", body)
    }
  }
  pieces
}

# The corpus as one UTF-8 string, and how many functions were left out.
make_r_corpus <- function(packages = r_corpus_packages) {
  pieces <- r_corpus_pieces(packages)
  text <- paste0(paste(pieces, collapse = "\n\n"), "\n")
  ok <- tryCatch({
    parse(text = text, keep.source = FALSE)
    TRUE
  }, error = function(e) FALSE)
  dropped <- 0L
  if (!ok) {
    # Rare: test each piece on its own and keep those R reads back.
    parses <- vapply(pieces, function(piece) {
      tryCatch({
        parse(text = piece, keep.source = FALSE)
        TRUE
      }, error = function(e) FALSE)
    }, TRUE, USE.NAMES = FALSE)
    dropped <- sum(!parses)
    text <- paste0(paste(pieces[parses], collapse = "\n\n"), "\n")
    parse(text = text, keep.source = FALSE)
  }
  structure(enc2utf8(text), functions = length(pieces) - dropped,
            dropped = dropped)
}

if (sys.nframe() == 0) {
  args <- commandArgs(trailingOnly = TRUE)
  if (length(args) != 1) stop("usage: Rscript bench/gen-r.R FILE")
  writeBin(charToRaw(make_r_corpus()), args[1])
}
