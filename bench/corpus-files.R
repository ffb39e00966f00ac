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

# The value of the option `--name=value` among the script's arguments (the
# last one given), as a string, or `default`.
bench_option <- function(name, default) {
  args <- commandArgs(trailingOnly = TRUE)
  given <- grep(sprintf("^--%s=", name), args, value = TRUE)
  if (length(given) == 0) default else sub("^.*=", "", given[length(given)])
}

# The corpus's files, the first `max_files` of them; without a cache the
# script says so and stops without failing.
bench_corpus <- function(max_files = Inf) {
  files <- corpus_files()
  if (length(files) == 0) {
    message("No corpus: run bench/corpus.R first (it downloads the sources once).")
    quit(status = 0)
  }
  files[seq_len(min(length(files), max_files))]
}

# Stops the script without failing when a package it needs is missing.
bench_needs <- function(packages, bench) {
  for (needed in packages) {
    if (!requireNamespace(needed, quietly = TRUE)) {
      message(sprintf("The %s bench needs the package %s.", bench, needed))
      quit(status = 0)
    }
  }
}
