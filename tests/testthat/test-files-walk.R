skip_if_not_installed("quillmoss.r")

# Directory walks: links, names in any encoding, paths that do not exist,
# directories without sources, and packages that declare their encoding.

r_lang <- function() language_load("r")

test_that("a walk follows no link to a directory it has walked: parents and loops read each file once", {
  skip_on_os("windows")
  skip_if_not_installed("callr")
  dir <- withr::local_tempdir()
  write_text("a <- 1\n", dir, "pkg/R/a.R")
  write_text("b <- 2\n", dir, "pkg/R/inner/b.R")
  write_text("c <- 3\n", dir, "elsewhere/c.R")
  file.symlink("..", file.path(dir, "pkg", "R", "inner", "up"))
  file.symlink(file.path(dir, "pkg", "R"), file.path(dir, "pkg", "R", "inner", "loop"))
  # A link to a directory that nothing else leads to is followed.
  file.symlink(file.path(dir, "elsewhere"), file.path(dir, "pkg", "R", "linked"))
  # In a child, so that a walk that never ends is stopped at the bound.
  found <- callr::r(function(root) {
    library(quillmoss)
    r <- language_load("r")
    list(
      parsed = names(parse_files(root, r)),
      queried = unique(query_files(query_new(r, "(identifier) @id"), root)$file),
      nodes = unique(descendants_files(root, r)$file),
      errors = nrow(attr(parse_files(root, r), "errors"))
    )
  }, list(root = file.path(dir, "pkg")), timeout = 120)
  expected <- file.path(dir, "pkg", c("R/a.R", "R/inner/b.R", "R/linked/c.R"))
  expect_identical(found$parsed, expected)
  expect_identical(found$queried, expected)
  expect_identical(found$nodes, expected)
  expect_identical(found$errors, 0L)
})

test_that("walks sort paths by their bytes, and take names beyond ASCII, in any locale", {
  dir <- withr::local_tempdir()
  names <- c("b.R", "\u00e9t\u00e9.R", "B.R", "a/z.R", "a.R", "\u4e2d/x.R", "a-b.R")
  for (name in names) write_text("x <- 1\n", dir, name)
  # By bytes: "-" < "." < "/" < "B" < "a" < "b" < "é" (C3) < "中" (E4).
  expected <- file.path(dir, c("B.R", "a-b.R", "a.R", "a/z.R", "b.R", "\u00e9t\u00e9.R", "\u4e2d/x.R"))
  expect_identical(enc2utf8(names(parse_files(dir, r_lang()))), enc2utf8(expected))

  # A directory whose only file has such a name: every walk works.
  only <- withr::local_tempdir()
  path <- write_text("caf\u00e9 <- 1\n", only, "\u00e9t\u00e9.R")
  expect_identical(enc2utf8(names(parse_files(only, r_lang()))), enc2utf8(path))
  expect_identical(enc2utf8(unique(descendants_files(only, r_lang())$file)), enc2utf8(path))
  found <- query_files(query_new(r_lang(), "(identifier) @id"), only)
  expect_identical(found$text, "caf\u00e9")

  skip_if_not_installed("callr")
  skip_on_os("windows")
  in_c <- callr::r(function(dir) {
    library(quillmoss)
    # As bytes: a native string of a C session would not travel back as UTF-8.
    charToRaw(paste(names(parse_files(dir, language_load("r"))), collapse = "\n"))
  }, list(dir = dir), env = c(callr::rcmd_safe_env(), LANG = "C", LC_ALL = "C"), timeout = 120)
  expect_identical(in_c, charToRaw(paste(enc2utf8(expected), collapse = "\n")))
})

test_that("a file or directory whose name is not valid UTF-8 is listed in the errors", {
  skip_on_os("windows")
  skip_if_not(l10n_info()[["UTF-8"]], "a session in a UTF-8 locale")
  dir <- withr::local_tempdir()
  write_text("x <- 1\n", dir, "good.R")
  bad_name <- rawToChar(as.raw(c(0x62, 0xE9, 0x2E, 0x52)))
  bad_dir <- rawToChar(as.raw(c(0x64, 0xFF)))
  bad_file <- paste0(dir, "/", bad_name)
  writeBin(charToRaw("y <- 2\n"), bad_file)
  dir.create(paste0(dir, "/", bad_dir))
  writeBin(charToRaw("z <- 3\n"), paste0(dir, "/", bad_dir, "/z.R"))
  # A name without the language's extension is no source, whatever its bytes.
  writeBin(charToRaw("notes"), paste0(dir, "/", rawToChar(as.raw(c(0x6E, 0xE9)))))

  expect_warning(trees <- parse_files(dir, r_lang()), "2 of 3 files failed", fixed = TRUE)
  expect_identical(names(trees), file.path(dir, "good.R"))
  errors <- attr(trees, "errors")
  expect_identical(errors$path, c(bad_file, paste0(dir, "/", bad_dir)))
  expect_identical(errors$message, c(
    sprintf("File \"%s/b\\xe9.R\" has a name that is not valid UTF-8: it is not read. Rename it, or run in a locale of its encoding.", dir),
    sprintf("Directory \"%s/d\\xff\" has a name that is not valid UTF-8: it is not read. Rename it, or run in a locale of its encoding.", dir)
  ))
  expect_warning(found <- query_files(query_new(r_lang(), "(identifier) @id"), dir), "2 of 3 files failed")
  expect_identical(attr(found, "errors"), errors)
  expect_identical(found$text, "x")
})

test_that("a path that does not exist is an error naming it; a directory without sources warns", {
  dir <- withr::local_tempdir()
  good <- write_text("x <- 1\n", dir, "good.R")
  gone <- file.path(dir, "gone.R")
  query <- query_new(r_lang(), "(identifier) @id")
  calls <- list(
    parse_file = function(paths) parse_file(paths[[1]], r_lang()),
    parse_files = function(paths) parse_files(paths, r_lang()),
    query_files = function(paths) query_files(query, paths),
    descendants_files = function(paths) descendants_files(paths, r_lang())
  )
  for (name in names(calls)) {
    expect_error(calls[[name]](c(gone, good)), class = "quillmoss_file_error", label = name)
    message <- tryCatch(calls[[name]](c(gone, good)), error = conditionMessage)
    expect_match(message, gone, fixed = TRUE, label = name)
  }
  expect_error(parse_files(c(good, gone, paste0(gone, "2")), r_lang()), sprintf(
    "`paths` names files that do not exist: \"%s\", \"%s2\".", gone, gone
  ), fixed = TRUE, class = "quillmoss_file_error")
  expect_error(query_files(query, gone), sprintf(
    "`paths` names a file that does not exist: \"%s\".", gone
  ), fixed = TRUE, class = "quillmoss_file_error")

  empty <- withr::local_tempdir()
  write_text("not R\n", empty, "notes.txt")
  message <- sprintf(
    "The directory \"%s\" holds no file with an extension of r (.R, .r), in it or below it.", empty
  )
  for (name in c("parse_files", "query_files", "descendants_files")) {
    expect_warning(result <- calls[[name]](empty), message, fixed = TRUE,
      class = "quillmoss_files_warning", label = name)
    expect_identical(nrow(attr(result, "errors")), 0L)
  }
  # A directory that gives files and one that gives none: the one warns.
  expect_warning(trees <- parse_files(c(dir, empty), r_lang()), message, fixed = TRUE)
  expect_identical(names(trees), good)
})

test_that("a package that declares its encoding is read in it, unless `encoding` is given", {
  packages <- withr::local_tempdir()
  pkg <- file.path(packages, "latinus")
  dir.create(pkg)
  write_text("utf8 <- \"\u00e9\"\n", packages, "other/R/utf8.R")
  writeLines(c("Package: latinus", "Version: 1.0", "Encoding: latin1"), file.path(pkg, "DESCRIPTION"))
  dir.create(file.path(pkg, "R"))
  latin1 <- file.path(pkg, "R", "caf.R")
  writeBin(c(charToRaw("caf"), as.raw(0xE9), charToRaw(" <- \"cr"), as.raw(0xE8), charToRaw("me\"\n")), latin1)
  expected <- "caf\u00e9 <- \"cr\u00e8me\"\n"
  query <- query_new(r_lang(), "(identifier) @id")

  expect_identical(tree_text(parse_files(pkg, r_lang())[[1]]), expected)
  # Its R/ directory alone, and a folder of packages, take it too.
  expect_identical(tree_text(parse_files(file.path(pkg, "R"), r_lang())[[1]]), expected)
  both <- parse_files(packages, r_lang())
  expect_identical(lapply(both, tree_text), list(latin1 = expected, utf8 = "utf8 <- \"\u00e9\"\n") |>
    stats::setNames(file.path(packages, c("latinus/R/caf.R", "other/R/utf8.R"))))
  expect_identical(query_files(query, pkg)$text, "caf\u00e9")
  expect_identical(descendants_files(pkg, r_lang())$text[[1]], expected)

  # Given explicitly, the encoding is the one used.
  expect_warning(found <- query_files(query, pkg, encoding = "UTF-8"), "1 of 1 files failed")
  expect_identical(attr(found, "errors")$message, sprintf(paste(
    "File \"%s\" is not valid UTF-8: its first invalid byte is at byte offset 3 (0-based).",
    "Give the file's encoding with `encoding =`, for example `encoding = \"latin1\"`."
  ), latin1))
  expect_error(parse_file(latin1, r_lang()), "Give the file's encoding with `encoding =`", fixed = TRUE,
    class = "quillmoss_file_error")
  odd <- file.path(packages, "odd.R")
  writeBin(as.raw(c(0x61, 0x00, 0x41)), odd)
  expect_error(parse_file(odd, r_lang(), encoding = "UTF-16LE"), sprintf(paste(
    "File \"%s\" is not valid UTF-16LE: its first invalid byte is at byte offset 2 (0-based).",
    "Give the file's encoding with `encoding =`, for example `encoding = \"UTF-8\"`."
  ), odd), fixed = TRUE, class = "quillmoss_file_error")

  skip_if_not_installed("future.apply")
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  expect_identical(query_files(query, pkg)$text, "caf\u00e9")
})
