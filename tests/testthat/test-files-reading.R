skip_if_not_installed("quillmoss.r")

# Files that are not plain source files: pipes, devices, files of the
# kernel, files too large. Reading never waits, and nothing is lost without
# an error that names the file.

r_lang <- function() language_load("r")

refusal <- function(expr) {
  tryCatch({
    expr
    "no error"
  }, quillmoss_file_error = function(e) conditionMessage(e))
}

test_that("a FIFO is refused at once, alone or found in a folder, with or without a writer", {
  skip_on_os("windows")
  skip_if_not_installed("callr")
  skip_if(!nzchar(Sys.which("mkfifo")), "no mkfifo")
  dir <- withr::local_tempdir()
  # A child process, so that a read that waits for ever cannot hold up the
  # tests: it is stopped at the time bound, which no sound read comes near.
  found <- callr::r(function(dir) {
    library(quillmoss)
    r <- language_load("r")
    fifo <- file.path(dir, "pipe.R")
    stopifnot(system2("mkfifo", fifo) == 0)
    writeLines("x <- 1", file.path(dir, "a.R"))
    alone <- tryCatch(parse_file(fifo, r), quillmoss_file_error = conditionMessage)
    document_fifo <- file.path(tempdir(), "doc.Rmd")
    stopifnot(system2("mkfifo", document_fifo) == 0)
    document <- tryCatch(parse_document(document_fifo), quillmoss_file_error = conditionMessage)
    walked <- suppressWarnings(parse_files(dir, r))
    queried <- suppressWarnings(query_files(query_new(r, "(identifier) @id"), dir))
    # A writer that waits for a reader: the refusal does not open the pipe,
    # so the writer is still waiting and not left with a broken pipe.
    writer <- callr::r_bg(function(fifo) writeLines("y <- 2", fifo), list(fifo))
    Sys.sleep(0.5)
    with_writer <- tryCatch(parse_file(fifo, r), quillmoss_file_error = conditionMessage)
    writer_alive <- writer$is_alive()
    writer$kill()
    list(
      alone = alone, document = document, with_writer = with_writer, writer_alive = writer_alive,
      walked = names(walked), walked_errors = attr(walked, "errors"),
      queried = unique(queried$file), queried_errors = attr(queried, "errors")$path
    )
  }, list(dir = dir), timeout = 120)
  fifo <- file.path(dir, "pipe.R")
  message <- sprintf(paste(
    "File \"%s\" is a named pipe (FIFO), not a regular file: it is not read, since its",
    "content may never end (read it yourself and give the text to parse_text())."
  ), fifo)
  expect_identical(found$alone, message)
  expect_match(found$document, "doc.Rmd\" is a named pipe (FIFO), not a regular file", fixed = TRUE)
  expect_identical(found$with_writer, message)
  expect_true(found$writer_alive)
  expect_identical(found$walked, file.path(dir, "a.R"))
  expect_identical(found$walked_errors, data.frame(path = fifo, message = message))
  expect_identical(found$queried, file.path(dir, "a.R"))
  expect_identical(found$queried_errors, fifo)
})

test_that("files of the kernel are read to their end, devices to their end or refused", {
  skip_if_not(file.exists("/proc/self/status") && file.exists("/dev/zero"), "no /proc or /dev")
  # /proc files claim a size of 0 and hold more.
  expect_identical(file.size("/proc/self/status"), 0)
  tree <- parse_file("/proc/self/status", r_lang())
  expect_match(tree_text(tree), "^Name:")
  expect_match(tree_text(tree), "\nPid:\t[0-9]+\n")
  expect_identical(tree_text(parse_file("/dev/null", r_lang())), "")

  withr::local_options(quillmoss.max_file_size = 4096)
  for (device in c("/dev/zero", "/dev/urandom")) {
    expect_identical(refusal(parse_file(device, r_lang())), sprintf(paste(
      "File \"%s\" holds more than the limit of 4 KB: it is not read.",
      "Raise the limit with `options(quillmoss.max_file_size = )`, in bytes."
    ), device))
    expect_identical(refusal(parse_file(device, r_lang(), encoding = "latin1")),
      refusal(parse_file(device, r_lang())))
  }
})

test_that("a file larger than the limit is refused before it is read", {
  dir <- withr::local_tempdir()
  path <- write_text("x <- c(1, 2, 3)\n", dir, "small.R")
  withr::local_options(quillmoss.max_file_size = 10)
  expected <- sprintf(paste(
    "File \"%s\" has 16 bytes, more than the limit of 10 bytes: it is not read.",
    "Raise the limit with `options(quillmoss.max_file_size = )`, in bytes."
  ), path)
  expect_identical(refusal(parse_file(path, r_lang())), expected)
  expect_identical(refusal(parse_file(path, r_lang(), encoding = "latin1")), expected)
  expect_warning(found <- descendants_files(dir, r_lang()), "1 of 1 files failed")
  expect_identical(attr(found, "errors")$message, expected)

  withr::local_options(quillmoss.max_file_size = 16)
  expect_identical(tree_text(parse_file(path, r_lang())), "x <- c(1, 2, 3)\n")
  withr::local_options(quillmoss.max_file_size = "1 GB")
  expect_error(parse_file(path, r_lang()), paste(
    "`options(quillmoss.max_file_size =)` must be a number of bytes from 0 (or Inf),",
    "not the string \"1 GB\"."
  ), fixed = TRUE)

  # A file of 3 GB (sparse: it takes no room on the disk) is refused from
  # its size alone: reading it would take 3 GB of memory first.
  withr::local_options(quillmoss.max_file_size = NULL)
  huge <- file.path(dir, "huge.R")
  con <- file(huge, "wb")
  written <- tryCatch({
    seek(con, 3e9 - 1, rw = "write")
    writeBin(as.raw(0x31), con)
    TRUE
  }, error = function(e) FALSE)
  close(con)
  skip_if(!written || !identical(file.size(huge), 3e9), "no sparse files here")
  expect_identical(refusal(parse_file(huge, r_lang())), sprintf(paste(
    "File \"%s\" has 2.79 GB (3000000000 bytes), more than the limit of 128 MB: it is not read.",
    "Raise the limit with `options(quillmoss.max_file_size = )`, in bytes."
  ), huge))
  withr::local_options(quillmoss.max_file_size = Inf)
  expect_identical(refusal(parse_file(huge, r_lang())), sprintf(paste(
    "File \"%s\" has 2.79 GB (3000000000 bytes), more than the longest text R can hold, 2 GB."
  ), huge))
})
