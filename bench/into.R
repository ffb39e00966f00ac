# The `into =` bench: the peak resident size of a call that writes the
# whole corpus's table into SQLite chunk by chunk, against the peak of one
# chunk's work in memory, and whether the rows written are those of the
# table in memory. See bench/README.md.
#
# Usage: Rscript bench/into.R [--threads=N] [--files=N]
#   --threads=N  the threads of every call (default 4)
#   --files=N    only the first N files, for a quick look
#
# Each figure comes from a fresh child R process (callr), which reads its
# own peak (VmHWM in /proc/self/status) at the end: a peak is per process,
# and this one's would hold whatever ran before.

options(warn = 1)
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
source(file.path(dirname(normalizePath(script)), "corpus-files.R"))
threads <- max(1L, as.integer(bench_option("threads", 4)))
files <- bench_corpus(max(1, as.numeric(bench_option("files", Inf))))
bench_needs(c("callr", "DBI", "RSQLite"), "into")
if (!file.exists("/proc/self/status")) {
  message("The into bench reads peak resident sizes from /proc/self/status, which this system lacks.")
  quit(status = 0)
}
chunk <- getOption("quillmoss.into_chunk", 500)
cat(sprintf("corpus: %d files, %.1f MB; chunks of %d files; threads = %d\n", length(files),
  sum(file.size(files)) / 1e6, chunk, threads))

# A child runs `work` (a function of the files, the threads, the chunk
# size and `extra`) with quillmoss and the R grammar loaded, and returns
# its value with the process's peak resident size in MB. The children use
# this session's library path, so they load the same quillmoss.
in_child <- function(work, extra = NULL) {
  callr::r(function(work, files, threads, chunk, extra) {
    suppressPackageStartupMessages(library(quillmoss))
    options(quillmoss.into_chunk = chunk)
    value <- work(files, threads, chunk, extra)
    status <- readLines("/proc/self/status")
    peak <- as.numeric(sub("^VmHWM:[[:space:]]*([0-9]+) kB$", "\\1", grep("^VmHWM:", status, value = TRUE)))
    list(value = value, peak_mb = peak / 1024)
  }, list(work, files, threads, chunk, extra), libpath = .libPaths())
}

database <- tempfile(fileext = ".sqlite")
lint <- system.file("examples", "lint.scm", package = "quillmoss", lib.loc = .libPaths())

kinds <- list(
  `descendants_files()` = function(files, threads, into = NULL, table = NULL) {
    descendants_files(files, language_load("r"), threads = threads, into = into, table = table)
  },
  `query_files()` = function(files, threads, into = NULL, table = NULL) {
    query <- query_new(language_load("r"), paste(readLines(getOption("bench.lint")), collapse = "\n"))
    query_files(query, files, threads = threads, into = into, table = table)
  }
)

rows <- list()
for (kind in names(kinds)) {
  run <- kinds[[kind]]
  table <- if (kind == "descendants_files()") "nodes" else "captures"
  message(sprintf("%s into SQLite, the whole corpus", kind))
  written <- in_child(function(files, threads, chunk, extra) {
    options(bench.lint = extra$lint)
    con <- DBI::dbConnect(RSQLite::SQLite(), extra$database)
    on.exit(DBI::dbDisconnect(con))
    as.numeric(suppressWarnings(extra$run(files, threads, into = con, table = extra$table)))
  }, list(run = run, database = database, table = table, lint = lint))
  message(sprintf("%s in memory, one chunk", kind))
  one_chunk <- in_child(function(files, threads, chunk, extra) {
    options(bench.lint = extra$lint)
    nrow(suppressWarnings(extra$run(files[seq_len(min(length(files), chunk))], threads)))
  }, list(run = run, lint = lint))
  # The rows read back, column by column, after the mapping of types that
  # SQLite makes: logical columns come back as integers 0 and 1.
  message(sprintf("%s in memory, the whole corpus, against the rows read back", kind))
  same <- in_child(function(files, threads, chunk, extra) {
    options(bench.lint = extra$lint)
    expected <- as.data.frame(suppressWarnings(extra$run(files, threads)))
    attr(expected, "errors") <- NULL
    con <- DBI::dbConnect(RSQLite::SQLite(), extra$database)
    on.exit(DBI::dbDisconnect(con))
    back <- DBI::dbReadTable(con, extra$table)
    if (!identical(names(back), names(expected)) || nrow(back) != nrow(expected)) {
      return(FALSE)
    }
    all(vapply(names(expected), function(name) {
      column <- back[[name]]
      if (is.logical(expected[[name]])) column <- as.logical(column)
      identical(column, expected[[name]][seq_len(nrow(expected))])
    }, logical(1)))
  }, list(run = run, database = database, table = table, lint = lint))
  difference <- written$peak_mb - one_chunk$peak_mb
  rows[[length(rows) + 1]] <- data.frame(
    row = sprintf("%s into SQLite vs one chunk in memory", kind),
    rows = written$value, into_peak_MB = round(written$peak_mb, 1),
    chunk_peak_MB = round(one_chunk$peak_mb, 1), difference_MB = round(difference, 1),
    target = "at most + 200 MB", met = difference <= 200, rows_identical = same$value
  )
}

print(do.call(rbind, rows), row.names = FALSE, right = FALSE)
cat("peaks: VmHWM of a fresh child process each; rows_identical: the table read back from SQLite,",
  "column by column, against the whole corpus's table made in memory in a third child\n")
unlink(database)
