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

passed <- failed <- skipped <- 0
for (i in seq_along(suites)) {
  cat("\n== ", packages[i], " (", suites[i], ")\n", sep = "")
  results <- as.data.frame(test_dir(
    suites[i],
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
