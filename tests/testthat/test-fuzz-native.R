# The registered routines given malformed arguments: each batch runs in a
# child R process, so a crash fails the test with the seed and the call
# instead of ending the run. The long form is bench/fuzz.R.

test_that("the fuzzer knows every registered routine and its argument count", {
  registered <- getDLLRegisteredRoutines("quillmoss")$.Call
  arity <- vapply(registered, function(r) r$numParameters, integer(1))
  names(arity) <- vapply(registered, function(r) r$name, character(1))
  expect_setequal(names(fuzz_signatures), names(arity))
  expect_identical(lengths(fuzz_signatures)[names(arity)], arity)

  world <- fuzz_world()
  kinds <- c(unlist(fuzz_good_kinds), fuzz_bad_kinds, fuzz_live_handles)
  kinds <- unique(kinds[!startsWith(kinds, "result_")])
  expect_identical(setdiff(kinds, names(world)), character())
})

test_that("6,000 malformed calls crash no child process", {
  skip_if_not_installed("callr")
  helper <- normalizePath(test_path("helper-fuzz.R"))
  seeds <- 801:805
  results <- fuzz_batches(seeds, 1200, helper)

  crashes <- results$crash[!is.na(results$crash)]
  expect_identical(
    crashes, character(),
    info = paste(sprintf("seed %d: %s", results$seed[!is.na(results$crash)],
                         crashes), collapse = "\n")
  )
  expect_identical(sum(results$calls), 6000L)
  # Malformed calls mostly end in R errors; the rest must reach the runtime.
  expect_true(all(results$returned > 200))
  expect_true(all(results$errors > 200))

  covered <- unique(unlist(lapply(seeds, function(seed) {
    vapply(fuzz_plan(seed, 1200), `[[`, "", "routine")
  })))
  expect_setequal(covered, names(fuzz_signatures))
})

test_that("a tree finalizer is refused for an environment", {
  # R would attach it, and the finalizer would take the environment's frame
  # for a tree when the environment is collected.
  expect_error(native("c_ts_tree_register_finalizer", new.env()),
               "tree handle must be an external pointer, not an environment",
               fixed = TRUE)
  expect_no_error(gc())
})

test_that("every handle slot refuses a live handle of every other kind", {
  skip_if_not_installed("callr")
  # Each handle's tag names its kind; before, a tree handle given as a
  # parser reached the runtime as a parser. Languages come untagged from
  # their grammar modules.
  cases <- fuzz_wrong_kind_cases()
  outcomes <- fuzz_wrong_kind_outcomes(normalizePath(test_path("helper-fuzz.R")), cases)
  expected <- vapply(cases, function(case) {
    given <- if (case$wrong == "language") "an untagged external pointer"
             else sprintf("a %s handle", case$wrong)
    sprintf("error: `%s` must be a %s handle, not %s", case$expected, case$expected, given)
  }, "")
  described <- vapply(cases, fuzz_describe, "")
  expect_identical(stats::setNames(outcomes, described), stats::setNames(expected, described))
  expect_gt(length(cases), 100)
})
