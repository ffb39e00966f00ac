# The workers bench: descendants_files() over the R sources of the corpus
# (bench/corpus.R caches them) on two local worker sessions, each with its
# share of the threads, against one session with the same threads in all.
# See bench/README.md.
#
# Usage: Rscript bench/workers.R [--runs=N] [--files=N] [--threads=2,4,8]
#   --runs=N        runs of each side (default 3); the figure is the median
#   --files=N       only the first N files, for a quick look
#   --threads=LIST  the threads in all of each row (default 2, 4 and 8, up
#                   to the cores); each of the two workers gets half
#
# Elapsed time: the work runs in other processes. The two workers are
# started once, before any timing, as a user sets a plan once, and warmed
# with a small call (each loads quillmoss and the grammar then): what a row
# times is the call, not the start of R sessions. They are the PSOCK
# cluster that plan(multisession, workers = 2) starts, made by hand so that
# plan(cluster, workers =) can go back and forth between it and
# plan(sequential) while they stay: the two sides run in turns, one run of
# each, so that a change in the machine's load falls on both.

options(warn = 1)
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
source(file.path(dirname(normalizePath(script)), "corpus-files.R"))
runs <- max(1L, as.integer(bench_option("runs", 3)))
totals <- as.integer(strsplit(bench_option("threads", "2,4,8"), ",")[[1]])
files <- bench_corpus(max(1, as.numeric(bench_option("files", Inf))))
bench_needs(c("future", "future.apply", "parallelly"), "workers")

suppressPackageStartupMessages(library(quillmoss))
r <- language_load("r")
cores <- parallel::detectCores()
load_average <- function() {
  if (file.exists("/proc/loadavg")) paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ") else "unknown"
}
cat(sprintf("cores: %d (parallelly::availableCores(): %s); load average before: %s\n", cores,
  parallelly::availableCores(), load_average()))
cat(sprintf("corpus: %d files, %.1f MB\n", length(files), sum(file.size(files)) / 1e6))

# As the package's documentation asks: without it, this session's end of
# each worker's socket holds back the rest of a message until the worker's
# system acknowledges its first part, some 40 ms later, and every future
# waits that long to start.
options(socketOptions = "no-delay")
workers <- parallelly::makeClusterPSOCK(2)
on_workers <- function() future::plan(future::cluster, workers = workers)
in_session <- function() future::plan(future::sequential)
on_workers()
invisible(descendants_files(files[seq_len(min(4, length(files)))], r, threads = 2))

# Every value of both tables, the lazy text column's cells too.
same_table <- function(a, b) {
  identical(names(a), names(b)) && nrow(a) == nrow(b) &&
    all(vapply(names(a), function(name) identical(a[[name]][seq_len(nrow(a))], b[[name]][seq_len(nrow(b))]),
      logical(1))) && identical(attr(a, "errors"), attr(b, "errors"))
}

rules <- query_new(r, paste(readLines(system.file("examples", "lint.scm", package = "quillmoss")),
  collapse = "\n"))
# The row of the target, and one that shows the same for a query, whose
# tables are small: the lint rules.
kinds <- list(
  `descendants_files()` = list(run = function(threads) descendants_files(files, r, threads = threads),
    target = TRUE),
  `query_files(), lint rules,` = list(run = function(threads) query_files(rules, files, threads = threads),
    target = FALSE)
)

rows <- list()
for (kind in names(kinds)) {
  run <- kinds[[kind]]$run
  # What the workers send back in all: the table but its file column (made
  # here), its text column lazy (none of its cells read yet), as the
  # workers send it.
  in_session()
  fresh <- unclass(run(2))[-1]
  size <- length(serialize(quillmoss:::pack_chunk(list(table = fresh))$table, NULL, xdr = FALSE))
  rm(fresh)
  for (total in totals[totals <= cores]) {
    in_session()
    alone <- run(total)
    on_workers()
    spread <- run(total)
    if (!same_table(alone, spread)) {
      stop(sprintf("%s on 2 workers with %d threads differs from one session", kind, total), call. = FALSE)
    }
    rm(alone, spread)
    times <- matrix(NA_real_, runs, 2)
    for (i in seq_len(runs)) {
      in_session()
      invisible(gc())
      times[i, 1] <- system.time(run(total))[["elapsed"]]
      on_workers()
      invisible(gc())
      times[i, 2] <- system.time(run(total))[["elapsed"]]
      message(sprintf("%s threads %d, run %d: one session %.3f s, 2 workers %.3f s", kind, total, i,
        times[i, 1], times[i, 2]))
    }
    one <- median(times[, 1])
    two <- median(times[, 2])
    rows[[length(rows) + 1]] <- data.frame(
      row = sprintf("%s, 2 workers x %d threads vs 1 session x %d", sub(",$", "", kind), max(1, total %/% 2),
        total),
      workers_s = round(two, 3), session_s = round(one, 3), speedup = round(one / two, 2),
      target = if (kinds[[kind]]$target) ">= 1x" else "", met = if (kinds[[kind]]$target) one / two >= 1 else NA,
      sent_MB = round(size / 1e6, 1)
    )
  }
}
in_session()
parallel::stopCluster(workers)

print(do.call(rbind, rows), row.names = FALSE, right = FALSE)
cat("sent_MB: the serialized size of the whole table as the workers send it back (in chunks, without its file column)\n")
cat(sprintf("load average after: %s\n", load_average()))
