# Tables of code bases written chunk by chunk, into a database or a folder,
# read back equal to what the call gives in memory.

into_fixture <- function(env = parent.frame()) {
  dir <- withr::local_tempdir(.local_envir = env)
  for (i in 1:7) {
    writeLines(sprintf("f%d <- function(x) g(x, %d) + h(x)\n# note %d", i, i, i), file.path(dir, sprintf("f%d.R", i)))
  }
  # A file that fails stays that file's error.
  writeBin(c(charToRaw("x <- \"caf"), as.raw(0xE9), charToRaw("\"\n")), file.path(dir, "latin1.R"))
  dir
}

read_parts <- function(folder) {
  do.call(rbind, lapply(list.files(folder, "^part-[0-9]+[.]rds$", full.names = TRUE), readRDS))
}

test_that("into a folder and into SQLite, the rows are those of the table in memory", {
  skip_if_not_installed("quillmoss.r")
  dir <- into_fixture()
  r <- language_load("r")
  query <- query_new(r, "(call function: (identifier) @f)")
  withr::local_options(quillmoss.into_chunk = 3)
  cases <- list(
    list(run = function(...) query_files(query, dir, ...)),
    list(run = function(...) descendants_files(dir, r, ...))
  )
  for (case in cases) {
    expected <- suppressWarnings(case$run())
    folder <- file.path(withr::local_tempdir(), "out")
    expect_warning(written <- case$run(into = folder), class = "quillmoss_files_warning")
    expect_equal(as.numeric(written), nrow(expected))
    expect_identical(attr(written, "errors"), attr(expected, "errors"))
    expect_length(list.files(folder, "^part-"), 3)
    expect_identical(read_parts(folder), as.data.frame(expected), ignore_attr = TRUE)
    # A second run would mix its chunks with these.
    expect_error(case$run(into = folder), "already holds the chunks", class = "quillmoss_file_error")

    skip_if_not_installed("RSQLite")
    con <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
    # A table name is quoted, never pasted into SQL.
    name <- "calls; DROP TABLE x"
    suppressWarnings(case$run(into = con, table = name))
    back <- DBI::dbReadTable(con, name)
    expected_plain <- as.data.frame(expected)
    for (column in names(expected_plain)) {
      if (is.logical(expected_plain[[column]])) back[[column]] <- as.logical(back[[column]])
    }
    expect_identical(back, expected_plain, ignore_attr = TRUE)
    DBI::dbDisconnect(con)
  }
})

test_that("into is checked before any file is read", {
  skip_if_not_installed("quillmoss.r")
  dir <- into_fixture()
  r <- language_load("r")
  file <- withr::local_tempfile()
  writeLines("x", file)
  expect_error(descendants_files(dir, r, into = file), "must be a folder", class = "quillmoss_file_error")
  expect_error(descendants_files(dir, r, into = 42), "`into` must", class = "quillmoss_error")
  expect_error(descendants_files(dir, r, table = "t"), "`table` is for `into`", class = "quillmoss_error")
  expect_error(descendants_files(dir, r, into = tempfile(), table = "t"), "not a folder", class = "quillmoss_error")
})
