# Parses cut short by their deadline, and the tree that follows them.
#
# For 4 MB of R (the corpus' R files, concatenated) and 4 MB of C (the
# corpus' C sources), each run parses the text under deadlines of DEADLINE
# microseconds until one parse has been cut CUTS times, then parses the same
# text with no deadline, with the same parser, and compares that tree's
# descendant table with a fresh parse's. Two paths are timed:
#
# - "runtime resume": the native routine `c_ts_parse`, which leaves a parse
#   cut by its deadline in the parser, so the next call resumes it (the
#   runtime's own behaviour); the parse is resumed until it finishes.
# - "parser_parse": the public function, after which (in this version) the
#   next parse starts afresh.
#
# It prints, per language and path, how many of RUNS runs gave a tree
# identical to the fresh parse, and the cuts made.
#
# Usage (from the package root):
#   Rscript bench/deadline-resume.R [RUNS] [DEADLINE] [CUTS]
# The corpus is read from QUILLMOSS_CORPUS (default bench/out/corpus, see
# bench/corpus.R), whose src/<pkg>/<pkg>/{R,src} folders hold the sources.

suppressPackageStartupMessages(library(quillmoss))
args <- commandArgs(TRUE)
runs <- if (length(args) >= 1) as.integer(args[[1]]) else 20L
deadline_us <- if (length(args) >= 2) as.numeric(args[[2]]) else 100
cuts_max <- if (length(args) >= 3) as.integer(args[[3]]) else 500L

corpus <- Sys.getenv("QUILLMOSS_CORPUS", file.path("bench", "out", "corpus"))
gather <- function(pattern, bytes) {
  files <- sort(Sys.glob(file.path(corpus, "src", "*", "*", pattern)))
  if (length(files) == 0) stop("no files match ", pattern, " under ", corpus)
  text <- character()
  size <- 0
  for (file in files) {
    piece <- readChar(file, file.size(file), useBytes = TRUE)
    if (!validUTF8(piece) || grepl("\r", piece, fixed = TRUE)) next
    text <- c(text, piece)
    size <- size + nchar(piece, "bytes")
    if (size >= bytes) break
  }
  paste(text, collapse = "\n")
}

texts <- list(
  r = list(text = gather("R/*.R", 4e6), language = quillmoss.r::language()),
  c = list(text = gather("src/*.c", 4e6), language = quillmoss.c::language())
)

ns <- asNamespace("quillmoss")
table_of <- function(tree) node_descendants(tree_root(tree))

# The runtime's own resumption: c_ts_parse keeps a cut parse in the parser.
runtime_resume <- function(parser, text, language) {
  cuts <- 0L
  repeat {
    handle <- tryCatch(.Call(ns$c_ts_parse, parser$handle, text, NULL, deadline_us),
                       error = function(e) NULL)
    if (!is.null(handle)) break
    cuts <- cuts + 1L
  }
  .Call(ns$c_ts_tree_register_finalizer, handle)
  list(tree = ns$new_tree(handle, text, language), cuts = cuts)
}

# The public path: cut up to `cuts_max` times, then parsed with no deadline.
public_path <- function(parser, text, language) {
  cuts <- 0L
  while (cuts < cuts_max) {
    tree <- tryCatch(parser_parse(parser, text, timeout_us = deadline_us),
                     quillmoss_timeout = function(e) NULL)
    if (!is.null(tree)) return(list(tree = tree, cuts = cuts))
    cuts <- cuts + 1L
  }
  list(tree = parser_parse(parser, text), cuts = cuts)
}

cat(sprintf("%d runs, deadlines of %g microseconds\n", runs, deadline_us))
cat(sprintf("%-4s %8s  %-15s %10s %14s\n", "lang", "MB", "path", "identical", "cuts per run"))
for (name in names(texts)) {
  text <- texts[[name]]$text
  language <- texts[[name]]$language
  fresh <- table_of(parse_text(text, language))
  for (path in c("runtime resume", "parser_parse")) {
    same <- 0L
    cuts <- integer()
    for (run in seq_len(runs)) {
      parser <- parser_new(language)
      got <- if (path == "runtime resume") runtime_resume(parser, text, language) else
        public_path(parser, text, language)
      same <- same + identical(table_of(got$tree), fresh)
      cuts <- c(cuts, got$cuts)
    }
    cat(sprintf("%-4s %8.2f  %-15s %7d/%-2d %14s\n", name, nchar(text, "bytes") / 1e6, path,
                same, runs, paste(range(cuts), collapse = "-")))
  }
}
