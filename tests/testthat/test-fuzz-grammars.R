# Texts of every installed grammar module that nest its constructs deep,
# fill one long line, or mangle its samples: each grammar's texts run in a
# child R process, so a crash fails the test with the text that caused it
# instead of ending the run. Bounded in time (a few seconds of texts per
# grammar); the long form, 10,000 texts a grammar, is
# bench/fuzz-grammars.R.
#
# The fuzz lives here rather than in each module's own tests: one generator
# and one watcher of children for all grammars, the table of what each
# grammar nests beside the others, and the test runs through quillmoss as
# users call it.

test_that("no text crashes any grammar", {
  skip_if_not_installed("callr")
  helper <- normalizePath(test_path("helper-fuzz-grammars.R"))
  modules <- grammar_fuzz_modules()
  skip_if(length(modules) == 0, "no grammar module is installed")
  runs <- lapply(modules, function(name) {
    # The first texts nest each construct 1,100 levels deep; then what the
    # seed draws, 10 MB lines and 100,000 levels included. All 150 texts of
    # this seed end within their deadline in every grammar (others make
    # the inline Markdown grammar's merging of its parse stacks run for
    # minutes in one step, which the long run reports as hung), so a fast
    # machine cannot reach one.
    grammar_fuzz(name, seed = 20270101, n = 150, helper = helper,
                 long = 1e7, max_depth = 1e5, deadline = 1, budget = 1, hang = 30,
                 min_texts = length(grammar_fuzz_constructs[[name]]))
  })
  crashes <- do.call(rbind, runs)
  expect_identical(
    nrow(crashes), 0L,
    info = paste(sprintf("%s, seed %.0f, text %d (%s): %s", crashes$grammar, crashes$seed,
                         crashes$index, crashes$why, crashes$what), collapse = "\n")
  )
  # Every grammar got past its construct texts: each ran at least those.
  ran <- vapply(runs, attr, numeric(1), "texts")
  expected <- lengths(grammar_fuzz_constructs[modules])
  expect_true(all(ran >= expected), info = paste(modules, ran, collapse = ", "))
})

test_that("the watcher reports a child that dies or hangs, and goes on after it", {
  skip_if_not_installed("callr")
  # A grammar's child that ends on its third text, as a crash would end
  # it, and never finishes its fifth: each is reported with its text, and
  # the texts after them still run.
  helper <- tempfile(fileext = ".R")
  on.exit(unlink(helper))
  writeLines(c(
    readLines(test_path("helper-fuzz-grammars.R")),
    "grammar_fuzz_one <- function(case, ...) {",
    "  if (identical(case$index, 3L)) tools::pskill(Sys.getpid(), tools::SIGKILL)",
    "  if (identical(case$index, 5L)) Sys.sleep(600)",
    "  'ok'",
    "}",
    "grammar_fuzz_text <- function(name, seed, i, ...) list(text = 'x', kind = 'nest', what = 'x', index = i)"
  ), helper)
  source(helper, local = TRUE)
  crashes <- grammar_fuzz("json", seed = 1, n = 6, helper = helper, deadline = 1, hang = 3)
  expect_identical(crashes$index, c(3L, 5L))
  expect_identical(crashes$why, c("died", "hung"))
  expect_identical(attr(crashes, "texts"), 6)
})
