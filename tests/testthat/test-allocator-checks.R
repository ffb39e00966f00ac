# The slabs of small blocks under the sanitizers: `make asan` and
# `make valgrind` build the module with the checks that see inside a slab,
# and there a deliberate fault must be caught. The fault runs in a child
# process, which the sanitizer stops.

fault <- function(kind) .Call(quillmoss:::c_qm_allocator_fault, kind)

test_that("deliberate faults run only behind their switch", {
  withr::local_envvar(QUILLMOSS_TEST_FAULTS = NA)
  expect_true(fault("checked_by") %in% c("asan", "valgrind", "none", "system"))
  for (kind in c("use_after_free", "overflow")) {
    expect_error(fault(kind), "deliberate faults are for the tests: they run only with QUILLMOSS_TEST_FAULTS=1")
  }
})

test_that("a checked build catches a use after free and an overflow inside a slab", {
  skip_on_cran()
  skip_if_not_installed("processx")
  checked_by <- fault("checked_by")
  skip_if_not(checked_by %in% c("asan", "valgrind"),
    "the slabs are checked only in the builds of make asan and make valgrind")
  expected <- list(
    asan = c(use_after_free = "ERROR: AddressSanitizer: use-after-poison",
      overflow = "ERROR: AddressSanitizer: use-after-poison"),
    valgrind = c(use_after_free = "Invalid read of size 1", overflow = "Invalid write of size 1")
  )[[checked_by]]
  for (kind in names(expected)) {
    code <- sprintf('invisible(.Call(quillmoss:::c_qm_allocator_fault, "%s"))', kind)
    env <- c("current", QUILLMOSS_TEST_FAULTS = "1", R_LIBS = paste(.libPaths(), collapse = ":"))
    if (checked_by == "asan") {
      # The child inherits the preloaded runtime and its options.
      run <- processx::run(file.path(R.home("bin"), "Rscript"), c("--vanilla", "-e", code),
        env = env, error_on_status = FALSE, timeout = 300)
      report <- run$stderr
    } else {
      # Its own log: the suite's run counts every record in the logs it made.
      log <- withr::local_tempfile(fileext = ".log")
      run <- processx::run(file.path(R.home("bin"), "R"),
        c("--vanilla", "--quiet", "-d", sprintf("valgrind --log-file=%s", log), "-e", code),
        env = env, error_on_status = FALSE, timeout = 600)
      report <- paste(readLines(log), collapse = "\n")
    }
    expect_match(report, expected[[kind]], fixed = TRUE, label = kind)
    expect_match(report, "c_qm_allocator_fault", fixed = TRUE, label = kind)
  }
})
