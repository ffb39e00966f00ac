# The R files of the corpus that bench/corpus.R caches (or QUILLMOSS_CORPUS
# names), in byte order, for the benches that read it whole; sourced by
# bench/threads.R and bench/memory-return.R. Empty without a cache.
corpus_files <- function() {
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
  bench_dir <- dirname(normalizePath(script))
  cache <- Sys.getenv("QUILLMOSS_CORPUS", "")
  if (!nzchar(cache)) {
    candidates <- c(file.path(bench_dir, "out", "corpus"), "/work/corpus")
    cache <- candidates[dir.exists(file.path(candidates, "src"))][1]
  }
  sort(Sys.glob(file.path(cache, "src", "*", "*", "R", "*.R")), method = "radix")
}
