# 1-based lines and columns, and the package of each file.

test_that("with_lines() adds 1-based positions, counting bytes", {
  skip_if_not_installed("quillmoss.r")
  tree <- parse_text("x <- 1\n\u00e9 <- f(x)\n", "r")
  captures <- query_captures(query_new("r", "(identifier) @id"), tree_root(tree))
  lined <- with_lines(captures)
  expect_identical(names(lined), c(names(captures), "line", "column", "end_line", "end_column"))
  expect_identical(lined$text, c("x", "\u00e9", "f", "x"))
  expect_identical(lined$line, c(1L, 2L, 2L, 2L))
  # "é" is two bytes: what follows it starts a byte later.
  expect_identical(lined$column, c(1L, 1L, 7L, 9L))
  expect_identical(lined$end_line, lined$line)
  expect_identical(lined$end_column, c(2L, 3L, 8L, 10L))
  for (name in names(captures)) expect_identical(lined[[name]], captures[[name]])
  expect_identical(attr(lined, "exceeded_match_limit"), FALSE)
  # Again: the columns are replaced, not added twice.
  expect_identical(with_lines(lined), lined)
  nodes <- with_lines(node_descendants(tree_root(tree)))
  expect_identical(nodes$end_line[[1]], 3L)
  expect_null(nodes$package)
})

test_that("with_lines() names the package of each file from the nearest DESCRIPTION", {
  skip_if_not_installed("quillmoss.r")
  root <- withr::local_tempdir()
  dir.create(file.path(root, "pkg", "R"), recursive = TRUE)
  dir.create(file.path(root, "pkg", "inst", "inner", "R"), recursive = TRUE)
  dir.create(file.path(root, "loose"))
  writeLines(c("Package: outer", "Version: 1.0"), file.path(root, "pkg", "DESCRIPTION"))
  writeLines(c("Package: inner", "Version: 1.0"), file.path(root, "pkg", "inst", "inner", "DESCRIPTION"))
  files <- c(
    file.path(root, "pkg", "R", "a.R"), file.path(root, "pkg", "inst", "inner", "R", "b.R"),
    file.path(root, "pkg", "inst", "c.R"), file.path(root, "loose", "d.R")
  )
  for (file in files) writeLines("f(1)", file)
  found <- with_lines(query_files(query_new("r", "(call) @call"), root))
  expect_identical(basename(found$file), c("d.R", "a.R", "c.R", "b.R"))
  expect_identical(found$package, c(NA, "outer", "outer", "inner"))
  expect_identical(found$line, rep(1L, 4))

  expect_identical(quillmoss:::file_package(c(files, NA, "", file.path(root, "pkg"))),
    c("outer", "inner", "outer", NA, NA, NA, "outer"))
  # Relative paths, from the working directory.
  withr::with_dir(file.path(root, "pkg"), {
    expect_identical(quillmoss:::file_package(c("R/a.R", "R", "no/such/file.R")), rep("outer", 3))
  })
  # A DESCRIPTION changed since it was read is read again; one without a
  # Package field names no package.
  writeLines(c("Package: renamed", "Version: 1.0", "Title: A longer file"), file.path(root, "pkg", "DESCRIPTION"))
  expect_identical(quillmoss:::file_package(files[[1]]), "renamed")
  writeLines("Version: 1.0", file.path(root, "pkg", "DESCRIPTION"))
  expect_identical(quillmoss:::file_package(files[[1]]), NA_character_)
})

test_that("with_lines() refuses a table without positions", {
  expect_error(with_lines(list(start_row = 1)),
    "`x` must be a data frame with the columns `start_row`, `start_col`, `end_row`, `end_col`, not a list of length 1.",
    fixed = TRUE, class = "quillmoss_error")
  expect_error(with_lines(data.frame(start_row = 1L, end_row = 1L)),
    "`x` must have the columns `start_row`, `start_col`, `end_row`, `end_col`; it has no `start_col`, `end_col`.",
    fixed = TRUE, class = "quillmoss_error")
  expect_error(with_lines(data.frame(start_row = "1", start_col = 1L, end_row = 1L, end_col = 1L)),
    "`x$start_row` must be numeric, not the string \"1\".",
    fixed = TRUE, class = "quillmoss_error")
  expect_error(with_lines(data.frame(start_row = 0, start_col = 2^31, end_row = 1.5, end_col = 1)),
    "`x$start_col` must hold whole numbers from 0 to 2147483646 (or `NA`), as 0-based positions do.",
    fixed = TRUE, class = "quillmoss_error")
  # Missing positions stay missing.
  expect_identical(with_lines(data.frame(start_row = NA_integer_, start_col = 0, end_row = 0, end_col = 0))$line, NA_integer_)
})
