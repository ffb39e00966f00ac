# Many-files calls on a real multisession plan of two workers, in a child
# session: after Ctrl-C stops a call half-way, and after a worker dies in
# the middle of one, the next call gives the full result again.

workers_child_script <- '
args <- commandArgs(TRUE)
suppressPackageStartupMessages({
  library(quillmoss)
  library(future)
})
say <- function(...) {
  cat(..., "\\n", sep = "")
  flush(stdout())
}
plan(multisession, workers = 2)
query <- query_new(quillmoss.r::language(), "(identifier) @id")
run <- function() nrow(query_files(query, args[[1]]))
# Each of two slow futures takes a worker of its own.
pids <- function() {
  futures <- lapply(1:2, function(i) future({Sys.sleep(1); Sys.getpid()}, globals = FALSE))
  paste(vapply(futures, value, numeric(1)), collapse = " ")
}
withCallingHandlers({
  expected <- run()
  say("ready")
  # Call after call until the interrupt lands: on threads a call can end
  # before the signal comes, however many files it has.
  outcome <- tryCatch({
    say("go interrupt")
    repeat run()
  }, interrupt = function(e) "stopped")
  say(outcome)
  say("same ", identical(run(), expected))
  say("pids ", pids())
  outcome <- tryCatch({
    say("go kill")
    run()
    "finished"
  }, error = function(e) paste("failed", class(e)[[1]]))
  say(outcome)
  say("same ", identical(run(), expected))
}, interrupt = function(e) invokeRestart("resume"))
'

test_that("after Ctrl-C or a dead worker, the next many-files call works", {
  skip_on_os("windows")
  skip_if_not_installed("processx")
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  skip_if_not_installed("quillmoss.r")

  # 300 files of about 40 KB: a few seconds of work for two workers.
  dir <- withr::local_tempdir()
  code <- paste(rep("f <- function(x, y = 2) {\n  z <- x + y * 3\n  if (z > 1) g(z) else h(z)\n}\n", 550),
    collapse = "")
  for (i in 1:300) writeLines(code, file.path(dir, sprintf("f%03d.R", i)))
  script <- withr::local_tempfile(fileext = ".R")
  writeLines(workers_child_script, script)
  child <- processx::process$new(file.path(R.home("bin"), "Rscript"), c("--vanilla", script, dir),
    stdout = "|", stderr = "|")
  on.exit(child$kill_tree(), add = TRUE)
  buffered <- character()
  deadline <- Sys.time() + 600
  next_line <- function(signal = NULL) {
    since <- Sys.time()
    while (length(buffered) == 0) {
      if (Sys.time() > deadline) stop("the child did not answer in time")
      if (!is.null(signal) && as.numeric(difftime(Sys.time(), since, units = "secs")) > 10) {
        signal()
        since <- Sys.time()
      }
      child$poll_io(200)
      buffered <<- c(buffered, child$read_output_lines())
      if (length(buffered) == 0 && !child$is_alive() && !child$is_incomplete_output()) {
        stop("the child ended early (status ", child$get_exit_status(), "): ", paste(child$read_all_error_lines(), collapse = "\n"))
      }
    }
    line <- buffered[[1]]
    buffered <<- buffered[-1]
    line
  }

  expect_identical(next_line(), "ready")
  expect_identical(next_line(), "go interrupt")
  Sys.sleep(1)
  child$interrupt()
  expect_identical(next_line(function() child$interrupt()), "stopped")
  expect_identical(next_line(), "same TRUE")

  pids <- as.integer(strsplit(sub("^pids ", "", next_line()), " ")[[1]])
  expect_length(pids, 2)
  expect_identical(next_line(), "go kill")
  Sys.sleep(1)
  tools::pskill(pids[[1]], tools::SIGKILL)
  # The call that lost its worker fails with a classed error (or had sent
  # all its work elsewhere already).
  outcome <- next_line()
  expect_match(outcome, "^(failed quillmoss_worker_error|finished)$")
  expect_identical(next_line(), "same TRUE")
})
