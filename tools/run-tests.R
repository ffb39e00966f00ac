# Runs the test suites of quillmoss and of every grammar module against the
# installed packages, prints one closing count line, and exits non-zero when
# any test failed or errored.
suppressPackageStartupMessages(library(testthat))

# This is the developers' and CI's run, not CRAN's: tests that CRAN's
# machines should skip (worker processes, say) run here.
Sys.setenv(NOT_CRAN = "true")

suites <- c("tests/testthat", Sys.glob("grammars/*/tests/testthat"))
packages <- c("quillmoss", vapply(
  dirname(dirname(suites[-1])),
  function(dir) read.dcf(file.path(dir, "DESCRIPTION"), "Package")[1, 1],
  character(1)
))
filters <- rep(list(NULL), length(suites))

# QUILLMOSS_TEST_SHARE="k/n" runs quillmoss's suite alone, and of it every
# n-th file from the k-th, largest first, so that n processes share the
# suite out (tools/valgrind.sh); QUILLMOSS_TEST_FILTER keeps the files whose
# names match a regular expression.
share <- Sys.getenv("QUILLMOSS_TEST_SHARE")
only <- Sys.getenv("QUILLMOSS_TEST_FILTER")
if (nzchar(share) || nzchar(only)) {
  files <- list.files(suites[1], "^test.*\\.[rR]$")
  if (nzchar(only)) files <- files[grepl(only, files)]
  if (nzchar(share)) {
    parts <- as.integer(strsplit(share, "/", fixed = TRUE)[[1]])
    files <- files[order(-file.size(file.path(suites[1], files)), files)]
    files <- files[seq_along(files) %% parts[2] == parts[1] %% parts[2]]
  }
  if (length(files) == 0) {
    cat("\n0 passed, 0 failed, 0 skipped\n")
    quit(status = 0)
  }
  # test_dir() matches its filter against the names without "test-" and
  # the extension.
  names <- sub("^test[-_]?", "", sub("\\.[rR]$", "", files))
  suites <- suites[1]
  packages <- packages[1]
  filters <- list(paste0("^(", paste(gsub(".", "\\.", names, fixed = TRUE), collapse = "|"), ")$"))
}

passed <- failed <- skipped <- 0
for (i in seq_along(suites)) {
  cat("\n== ", packages[i], " (", suites[i], ")\n", sep = "")
  results <- as.data.frame(test_dir(
    suites[i],
    filter = filters[[i]],
    package = packages[i],
    load_package = "installed",
    reporter = ProgressReporter$new(show_praise = FALSE),
    stop_on_failure = FALSE
  ))
  failed <- failed + sum(results$failed) + sum(results$error)
  skipped <- skipped + sum(results$skipped)
  passed <- passed + sum(results$passed)
}

cat(sprintf("\n%d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(status = if (failed > 0) 1 else 0)
