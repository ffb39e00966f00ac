# The threads bench: query_files() and descendants_files() over the R
# sources of the 40-package corpus (bench/corpus.R caches them), on native
# threads against one thread, against base R, and one thread against the
# quillmoss installed in the site library; lint_files() and
# pattern_matches() on threads against one thread. See bench/README.md.
#
# Usage: Rscript bench/threads.R [--runs=N] [--files=N]
#   --runs=N   runs of each timed side (default 3; base R runs once)
#   --files=N  only the first N files, for a quick look
#
# Elapsed time for every row: threads only pay off in elapsed time. The
# machine is often shared, so the bench prints its core count and load
# average before and after.

options(warn = 1)
args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  given <- grep(sprintf("^--%s=", name), args, value = TRUE)
  if (length(given) == 0) default else as.numeric(sub("^.*=", "", given[length(given)]))
}
runs <- max(1L, as.integer(option("runs", 3)))
max_files <- max(1, option("files", Inf))

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
source(file.path(dirname(normalizePath(script)), "corpus-files.R"))
files <- corpus_files()
if (length(files) == 0) {
  message("No corpus: run bench/corpus.R first (it downloads the sources once).")
  quit(status = 0)
}
files <- files[seq_len(min(length(files), max_files))]

suppressPackageStartupMessages(library(quillmoss))
r <- language_load("r")
rules <- query_new(r, paste(readLines(system.file("examples", "lint.scm", package = "quillmoss")),
  collapse = "\n"))
cores <- parallel::detectCores()
load_average <- function() {
  if (file.exists("/proc/loadavg")) paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ") else "unknown"
}
cat(sprintf("cores: %d (parallelly::availableCores(): %s); load average before: %s\n", cores,
  if (requireNamespace("parallelly", quietly = TRUE)) parallelly::availableCores() else "n/a",
  load_average()))
cat(sprintf("corpus: %d files, %.1f MB\n", length(files), sum(file.size(files)) / 1e6))

elapsed <- function(f, times = runs) {
  median(vapply(seq_len(times), function(i) {
    invisible(gc())
    system.time(f())[["elapsed"]]
  }, numeric(1)))
}

rows <- list()
row <- function(name, quillmoss, baseline, target, met) {
  rows[[length(rows) + 1]] <<- data.frame(
    row = name, quillmoss_s = round(quillmoss, 3), baseline_s = round(baseline, 3),
    speedup = round(baseline / quillmoss, 2), target = target, met = met
  )
  message(sprintf("%s: %.3f s against %.3f s", name, quillmoss, baseline))
}

# --- query_files() of the lint rules, threads = n against threads = 1 ---------

one <- elapsed(function() query_files(rules, files, threads = 1))
for (n in c(2, 4, 8)) {
  if (n > cores) next
  t <- elapsed(function() query_files(rules, files, threads = n))
  row(sprintf("query_files(), lint rules, threads = %d vs 1", n), t, one,
    sprintf(">= %.1fx", 0.7 * n), one / t >= 0.7 * n)
}

# --- the layers on the files engine, threads = n against threads = 1 ---------
# lint_files() runs its rules as one query on the threads, then makes its
# findings in R; pattern_matches() runs its pattern on the threads, then
# makes the matches of all captures in R. No target: the rows show how much
# of each call the threads take.

layer_rows <- function() {
  lint_rules <- lint_rules_lintr()
  pattern <- pattern_new(r, "sapply($X, $$$A)")
  layers <- list(
    "lint_files(, lint_rules_lintr())" = function(n) lint_files(files, lint_rules, threads = n),
    "pattern_matches(sapply($X, $$$A))" = function(n) pattern_matches(pattern, files, threads = n)
  )
  for (name in names(layers)) {
    run <- function(n) suppressWarnings(layers[[name]](n))
    one <- elapsed(function() run(1))
    for (n in c(4, 8)) {
      if (n > cores) next
      row(sprintf("%s, threads = %d vs 1", name, n), elapsed(function() run(n)), one, "", NA)
    }
  }
}
layer_rows()

# --- descendants_files() against base R's parse data --------------------------

base_r <- elapsed(function() {
  for (file in files) {
    exprs <- tryCatch(parse(file, keep.source = TRUE, encoding = "UTF-8"), error = function(e) NULL)
    if (!is.null(exprs)) utils::getParseData(exprs)
  }
}, 1)
for (n in unique(c(4, cores))) {
  if (n > cores) next
  t <- elapsed(function() descendants_files(files, r, threads = n))
  row(sprintf("descendants_files(), threads = %d vs base R parse + getParseData", n), t, base_r,
    if (n == 4) ">= 5x" else "", if (n == 4) base_r / t >= 5 else NA)
}

# --- one thread against the quillmoss of the site library ---------------------

site <- .Library.site[file.exists(file.path(.Library.site, "quillmoss"))][1]
if (!is.na(site) && requireNamespace("callr", quietly = TRUE)) {
  # Both sides in a fresh child process each, so that neither pays for the
  # garbage the rows above left in this session's heap.
  one_thread <- function(libpath) {
    callr::r(function(files, runs) {
      suppressPackageStartupMessages(library(quillmoss))
      r <- language_load("r")
      args <- if ("threads" %in% names(formals(descendants_files))) list(threads = 1) else list()
      median(vapply(seq_len(runs), function(i) {
        invisible(gc())
        system.time(do.call(descendants_files, c(list(files, r), args)))[["elapsed"]]
      }, numeric(1)))
    }, list(files, runs), libpath = c(libpath, .Library), env = c(callr::rcmd_safe_env(), R_LIBS = ""))
  }
  mine <- dirname(find.package("quillmoss"))
  today <- one_thread(site)
  this <- one_thread(mine)
  row("descendants_files(), threads = 1 vs the site library's quillmoss", this, today,
    ">= 1x", today / this >= 0.97)
} else {
  message("No quillmoss in the site library (or no callr): the one-thread row is left out.")
}

table <- do.call(rbind, rows)
print(table, row.names = FALSE, right = FALSE)
cat(sprintf("load average after: %s\n", load_average()))
