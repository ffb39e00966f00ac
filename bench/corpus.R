# The corpus bench: the R sources of 40 CRAN packages, searched and linted
# with quillmoss and with base R and lintr. See bench/README.md.
#
# Usage: Rscript bench/corpus.R [--runs=N] [--files=N] [--rows=ROWS]
#   --runs=N     runs of each timed side (default 3; lintr runs once)
#   --files=N    only the first N files of the corpus, for a quick look
#   --rows=ROWS  only these rows, comma-separated: workers, parse, lint
#
# The source tarballs are downloaded once into bench/out/corpus (or the
# folder named by QUILLMOSS_CORPUS); without CRAN and without them, the
# bench says so and stops without failing.

options(warn = 1)
args <- commandArgs(trailingOnly = TRUE)
all_rows <- c("workers", "parse", "lint")
usage <- "usage: Rscript bench/corpus.R [--runs=N] [--files=N] [--rows=workers,parse,lint]"
unknown <- args[!grepl("^--(runs|files)=[0-9]+$", args) &
  !grepl(sprintf("^--rows=(%s)(,(%s))*$", paste(all_rows, collapse = "|"),
    paste(all_rows, collapse = "|")), args)]
if (length(unknown) > 0) {
  stop("unknown argument ", unknown[1], "; ", usage, call. = FALSE)
}
option <- function(name, default) {
  given <- grep(sprintf("^--%s=", name), args, value = TRUE)
  if (length(given) == 0) default else sub("^.*=", "", given[length(given)])
}
runs <- max(1L, as.integer(option("runs", 3L)))
max_files <- max(1L, as.numeric(option("files", Inf)))
rows_wanted <- strsplit(option("rows", paste(all_rows, collapse = ",")), ",")[[1]]

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
bench_dir <- dirname(normalizePath(script))
source(file.path(bench_dir, "cran-corpus.R"))
cache <- corpus_cache(bench_dir)
say <- function(...) message(sprintf(...))

# Widely used packages (bench/cran-corpus.R). The first run downloads each
# one's current source tarball; later runs read the cached tarballs, so a
# cache keeps reading the same code (the table names the versions).
packages <- corpus_packages

# --- the corpus ---------------------------------------------------------------------

tarballs <- corpus_tarballs(cache, "corpus bench", packages)
if (is.null(tarballs)) {
  quit(status = 0)
}
versions <- sub("[.]tar[.]gz$", "", basename(tarballs))
for (i in seq_along(packages)) {
  target <- file.path(cache, "src", versions[[i]])
  if (!dir.exists(target)) {
    dir.create(target)
    untar(tarballs[[i]], files = file.path(packages[[i]], "R"), exdir = target)
  }
}
dirs <- file.path(cache, "src", versions, packages, "R")

suppressPackageStartupMessages({
  library(quillmoss)
  library(future)
})
r <- language_load("r")
all_files <- unlist(lapply(dirs, function(dir) {
  file.path(dir, sort(list.files(dir, pattern = "[.][Rr]$"), method = "radix"))
}))

# Files both sides can read: UTF-8 text that base R parses. The others
# (a few latin1 files, files meant for another R version) are counted and
# left out of every row.
readable <- vapply(all_files, function(path) {
  bytes <- readBin(path, "raw", file.size(path))
  if (any(bytes == as.raw(0))) {
    return(FALSE)
  }
  text <- rawToChar(bytes)
  Encoding(text) <- "UTF-8"
  validUTF8(text) &&
    !inherits(try(parse(text = text, keep.source = FALSE), silent = TRUE), "try-error")
}, logical(1))
files <- head(all_files[readable], max_files)
say("corpus: %d packages, %d R files (%.1f MB); %d files left out (not UTF-8, or base R does not parse them)",
  length(packages), length(files), sum(file.size(files)) / 2^20, sum(!readable))

# Elapsed time where workers run beside this process; elsewhere this
# process's CPU time, which other work on a shared machine disturbs less.
seconds <- function(f, cpu) {
  time <- system.time(f(), gcFirst = TRUE)
  if (cpu) time[["user.self"]] + time[["sys.self"]] else time[["elapsed"]]
}
median_time <- function(n, f, cpu = TRUE) {
  stats::median(vapply(seq_len(n), function(i) seconds(f, cpu), double(1)))
}
# Both sides of a row, run in turns, so that a change in the machine's load
# during the row falls on both; the median of each side. `before_each`
# sets up each side outside its timing.
paired_times <- function(n, ours, theirs, cpu, before_ours = function() NULL,
                         before_theirs = function() NULL) {
  times <- vapply(seq_len(n), function(i) {
    before_theirs()
    baseline <- seconds(theirs, cpu)
    before_ours()
    c(seconds(ours, cpu), baseline)
  }, double(2))
  say("    each run: %s", paste(sprintf("%.2f vs %.2f", times[1, ], times[2, ]), collapse = "; "))
  apply(times, 1, stats::median)
}

rows <- list()
figures <- list()
add_row <- function(row, quillmoss, baseline, target, faster_by) {
  ratio <- baseline / quillmoss
  say("  %s: %.2f s vs %.2f s, %.1fx (target >= %.1fx)", row, quillmoss, baseline, ratio, faster_by)
  rows[[length(rows) + 1]] <<- data.frame(
    row = row, quillmoss_s = round(quillmoss, 2), baseline_s = round(baseline, 2),
    ratio = sprintf("%.1fx", ratio), target = sprintf(">= %.1fx", faster_by),
    met = ratio >= faster_by
  )
  figures[[length(figures) + 1]] <<- data.frame(
    comparison = paste("CRAN corpus:", row), input = NA_character_,
    quillmoss = quillmoss, baseline = baseline,
    unit = "s", times_faster = ratio
  )
}

# --- the four lint rules --------------------------------------------------------------

lint_source <- paste(readLines(system.file("examples", "lint.scm", package = "quillmoss")), collapse = "\n")
lint_query <- query_new(r, lint_source)
rules <- c("seq_linter", "T_and_F_symbol_linter", "equals_na_linter", "undesirable_function_linter")

# The captures that are findings: a symbol rule's identifier that is only a
# name (an argument's, a parameter's, after $ or @) is none.
findings <- function(captures) {
  names <- captures[captures$name == "name", ]
  found <- captures[captures$name %in% rules, ]
  symbol_rule <- found$name %in% c("T_and_F_symbol_linter", "undesirable_function_linter")
  only_name <- paste(found$file, found$start_byte) %in% paste(names$file, names$start_byte)
  found <- found[!(symbol_rule & only_name), ]
  data.frame(file = found$file, line = found$start_row + 1L, rule = found$name)
}

# --- query_files(): sequential and two workers ---------------------------------------------

# Two workers started once, before any timing, as a user sets a plan once:
# the plan goes back and forth between them and sequential, and they stay.
# One thread on each side (each worker then reads its files in R, one after
# the other): the row is of workers against one R session; the rows of
# native threads, and of workers with threads, are bench/threads.R's and
# bench/workers.R's.
if ("workers" %in% rows_wanted) {
  say("query_files(): sequential and 2 workers, in turns")
  plan(sequential)
  sequential_result <- query_files(lint_query, files, threads = 1)
  # As ?query_files asks, so that a future does not wait for the system's
  # delayed acknowledgement before its worker starts.
  options(socketOptions = "no-delay")
  workers <- parallelly::makeClusterPSOCK(2)
  plan(cluster, workers = workers)
  parallel_result <- query_files(lint_query, files, threads = 1)
  if (!identical(parallel_result, sequential_result)) {
    stop("query_files() on 2 workers differs from the sequential result", call. = FALSE)
  }
  times <- paired_times(runs, function() query_files(lint_query, files, threads = 1),
    function() query_files(lint_query, files, threads = 1),
    cpu = FALSE,
    before_ours = function() plan(cluster, workers = workers),
    before_theirs = function() plan(sequential)
  )
  add_row("query_files(), 2 workers vs sequential", times[[1]], times[[2]], NA, 1.6)
  say("progress of one more run on 2 workers:")
  plan(cluster, workers = workers)
  # progressr reports nothing in a non-interactive session unless told to.
  options(progressr.enable = TRUE)
  invisible(progressr::with_progress(
    query_files(lint_query, files, threads = 1),
    handlers = progressr::handler_txtprogressbar(file = stderr())
  ))
  options(progressr.enable = NULL)
  plan(sequential)
  parallel::stopCluster(workers)
}

# --- parse + table, against base R ---------------------------------------------------

if ("parse" %in% rows_wanted) {
  say("parse + table: quillmoss and base R, in turns")
  times <- paired_times(runs, function() {
    for (path in files) node_descendants(tree_root(parse_file(path, r)))
  }, function() {
    for (path in files) utils::getParseData(parse(path, keep.source = TRUE, encoding = "UTF-8"))
  }, cpu = TRUE)
  add_row("parse + table vs parse(keep.source) + getParseData()", times[[1]], times[[2]], NA, 1.8)
}

# --- the lint rules, against lintr ----------------------------------------------------

if ("lint" %in% rows_wanted) {
  say("lint: quillmoss")
  quillmoss_lint <- median_time(runs, function() findings(query_files(lint_query, files)))
  ours <- findings(query_files(lint_query, files))

  say("lint: lintr (one run; it takes a while)")
  linters <- list(
    lintr::seq_linter(), lintr::T_and_F_symbol_linter(), lintr::equals_na_linter(),
    lintr::undesirable_function_linter(c(sapply = NA))
  )
  theirs <- NULL
  lintr_failed <- character()
  lintr_lint <- seconds(function() {
    lints <- lapply(files, function(path) {
      tryCatch(
        as.data.frame(lintr::lint(path, linters = linters, parse_settings = FALSE)),
        error = function(e) {
          lintr_failed <<- c(lintr_failed, sprintf("%s: %s", path, conditionMessage(e)))
          NULL
        }
      )
    })
    theirs <<- do.call(rbind, lints)
  }, cpu = TRUE)
  if (length(lintr_failed) > 0) {
    say("lintr failed on %d files; their findings count on neither side:\n%s", length(lintr_failed),
      paste(substr(lintr_failed, 1, 300), collapse = "\n"))
    failed_paths <- sub(": .*$", "", lintr_failed)
    ours <- ours[!ours$file %in% failed_paths, ]
  }
  add_row("4 lint rules vs lintr::lint() with the same linters", quillmoss_lint, lintr_lint, NA, 20)
}

# --- the table --------------------------------------------------------------------------

table <- do.call(rbind, rows)
cat(sprintf("\nPackages: %s\n", paste(versions, collapse = ", ")))
cat(sprintf(paste0(
  "\nCorpus: %d packages, %d R files, %.1f MB (%d more left out); median of %d runs;\n",
  "seconds of elapsed time for the workers row, of this process's CPU time for the others\n\n"
),
  length(packages), length(files), sum(file.size(files)) / 2^20, sum(!readable), runs))
print(table, row.names = FALSE)
# A run over part of the corpus is a quick look, not a figure.
if (is.infinite(max_files)) {
  source(file.path(bench_dir, "figures.R"))
  figures <- do.call(rbind, figures)
  figures$input <- sprintf("%s files of %d CRAN packages, %.1f MB", format(length(files), big.mark = ","),
    length(packages), sum(file.size(files)) / 2^20)
  write_figures(figures, paste(c("Rscript bench/corpus.R", args), collapse = " "),
    dirname(bench_dir))
}

if ("lint" %in% rows_wanted) {
  # Agreement on the findings, by file, line and rule (a rule may find a line
  # more than once: each finding counts).
  theirs <- theirs[theirs$linter %in% rules, ]
  key <- function(file, line, rule) paste(normalizePath(file), line, rule, sep = "\r")
  ours_keys <- key(ours$file, ours$line, ours$rule)
  theirs_keys <- key(theirs$filename, theirs$line_number, theirs$linter)
  count_of <- function(keys) table(factor(keys, levels = unique(c(ours_keys, theirs_keys))))
  ours_count <- count_of(ours_keys)
  theirs_count <- count_of(theirs_keys)
  rule_of <- sub("^.*\r", "", names(ours_count))
  agreement <- do.call(rbind, lapply(rules, function(rule) {
    in_rule <- rule_of == rule
    data.frame(
      rule = rule,
      quillmoss = sum(ours_count[in_rule]), lintr = sum(theirs_count[in_rule]),
      both = sum(pmin(ours_count, theirs_count)[in_rule]),
      only_quillmoss = sum(pmax(ours_count - theirs_count, 0)[in_rule]),
      only_lintr = sum(pmax(theirs_count - ours_count, 0)[in_rule])
    )
  }))
  cat("\nFindings by file, line and rule:\n\n")
  print(agreement, row.names = FALSE)
  cat(sprintf("\nIn all: %d of %d lintr findings also found by quillmoss; %d only by quillmoss.\n",
    sum(agreement$both), sum(agreement$lintr), sum(agreement$only_quillmoss)))

  differing <- names(ours_count)[ours_count != theirs_count]
  if (length(differing) > 0) {
    out <- file.path(bench_dir, "out", "corpus-differences.txt")
    # bench/out holds the corpus only when QUILLMOSS_CORPUS names no other place.
    dir.create(dirname(out), showWarnings = FALSE)
    writeLines(sprintf("%s: ours %d, lintr's %d", gsub("\r", " ", differing),
      ours_count[differing], theirs_count[differing]), out)
    cat(sprintf("The %d lines found differently are listed in %s.\n", length(differing), out))
  }
}
