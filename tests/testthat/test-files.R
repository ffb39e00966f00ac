skip_if_not_installed("quillmoss.r")

r_lang <- function() language_load("r")

write_bytes <- function(bytes, dir = withr::local_tempdir(.local_envir = parent.frame()),
                        name = "file.R") {
  path <- file.path(dir, name)
  writeBin(bytes, path)
  path
}

utf8 <- function(text) charToRaw(enc2utf8(text))
utf16le <- function(text) iconv(list(utf8(text)), "UTF-8", "UTF-16LE", toRaw = TRUE)[[1]]

# Where the identifier `y` starts: c(start_byte, start_row, start_col).
y_position <- function(tree) {
  nodes <- node_descendants(tree_root(tree))
  y <- nodes[nodes$type == "identifier" & nodes$text == "y", ]
  c(y$start_byte, y$start_row, y$start_col)
}

test_that("parse_file() converts each encoding to UTF-8 and counts positions in the parsed text", {
  # "é" is two bytes in UTF-8: `y` on the second row starts at byte 10.
  text <- "x <- \"\u00e9\"\ny <- 1\n"
  cases <- list(
    list(name = "UTF-8", bytes = utf8(text), encoding = "UTF-8", expected = c(10, 1, 0)),
    list(name = "UTF-8, lower case", bytes = utf8(text), encoding = "utf8", expected = c(10, 1, 0)),
    list(name = "latin1", bytes = iconv(list(utf8(text)), "UTF-8", "latin1", toRaw = TRUE)[[1]],
      encoding = "latin1", expected = c(10, 1, 0)),
    # The byte-order mark is dropped: positions count from the byte after it.
    list(name = "UTF-8 with BOM", bytes = c(as.raw(c(0xEF, 0xBB, 0xBF)), utf8(text)),
      encoding = "UTF-8", expected = c(10, 1, 0)),
    list(name = "UTF-16LE", bytes = utf16le(text), encoding = "UTF-16LE", expected = c(10, 1, 0)),
    list(name = "UTF-16LE with BOM", bytes = c(as.raw(c(0xFF, 0xFE)), utf16le(text)),
      encoding = "UTF-16LE", expected = c(10, 1, 0))
  )
  for (case in cases) {
    tree <- parse_file(write_bytes(case$bytes), r_lang(), encoding = case$encoding)
    expect_identical(tree_text(tree), enc2utf8(text), label = case$name)
    expect_equal(y_position(tree), case$expected, label = case$name)
    expect_false(node_has_error(tree_root(tree)), label = case$name)
  }

  # CRLF stays: the "\r" ends each row as one more column.
  tree <- parse_file(write_bytes(utf8("x <- 1\r\ny <- 2\r\n")), r_lang())
  expect_identical(tree_text(tree), "x <- 1\r\ny <- 2\r\n")
  expect_equal(y_position(tree), c(8, 1, 0))
  expect_equal(node_end_point(node_named_child(tree_root(tree), 1)), c(row = 0L, column = 6L))
})

test_that("NUL characters and invalid bytes are refused with the file and the offset of the first", {
  cases <- list(
    list(bytes = c(utf8("x <- 1"), as.raw(0), utf8("\n")), encoding = "UTF-8",
      message = "has a NUL character at byte offset 6 (0-based)."),
    list(bytes = c(utf8("x <- \"caf"), as.raw(0xE9), utf8("\"\n")), encoding = "UTF-8",
      message = "is not valid UTF-8: its first invalid byte is at byte offset 9 (0-based)."),
    # Offsets count the file's bytes, the byte-order mark too.
    list(bytes = c(as.raw(c(0xEF, 0xBB, 0xBF)), utf8("\u00e9"), as.raw(0xFF)), encoding = "UTF-8",
      message = "is not valid UTF-8: its first invalid byte is at byte offset 5 (0-based)."),
    # A character cut short by the end of the file, and an encoded surrogate.
    list(bytes = c(utf8("ab"), as.raw(0xE2), as.raw(0x82)), encoding = "UTF-8",
      message = "is not valid UTF-8: its first invalid byte is at byte offset 2 (0-based)."),
    list(bytes = c(utf8("a"), as.raw(c(0xED, 0xA0, 0x80))), encoding = "UTF-8",
      message = "is not valid UTF-8: its first invalid byte is at byte offset 1 (0-based)."),
    # An invalid byte before a NUL: the first one is named.
    list(bytes = c(utf8("a"), as.raw(0xC3), utf8("b"), as.raw(0)), encoding = "UTF-8",
      message = "is not valid UTF-8: its first invalid byte is at byte offset 1 (0-based)."),
    list(bytes = c(utf8("ab"), as.raw(0), utf8("c")), encoding = "latin1",
      message = "has a NUL character at byte offset 2 (0-based)."),
    list(bytes = c(utf16le("ab"), as.raw(c(0, 0)), utf16le("c")), encoding = "UTF-16LE",
      message = "has a NUL character at byte offset 4 (0-based)."),
    # A high surrogate with no low one after it, and an odd number of bytes.
    list(bytes = c(utf16le("ab"), as.raw(c(0x3D, 0xD8)), utf16le("c")), encoding = "UTF-16LE",
      message = "is not valid UTF-16LE: its first invalid byte is at byte offset 4 (0-based)."),
    list(bytes = c(utf16le("abc"), as.raw(0x41)), encoding = "UTF-16LE",
      message = "is not valid UTF-16LE: its first invalid byte is at byte offset 6 (0-based).")
  )
  for (case in cases) {
    path <- write_bytes(case$bytes)
    expect_error(
      parse_file(path, r_lang(), encoding = case$encoding),
      paste0("File \"", path, "\" ", case$message), fixed = TRUE, class = "quillmoss_file_error"
    )
  }
})

test_that("raw vectors are parsed as UTF-8 bytes, by parse_text() and parser_parse()", {
  text <- "x <- \"\u00e9\"\ny <- 1\n"
  expected <- node_sexpr(tree_root(parse_text(text, r_lang())))
  parser <- parser_new(r_lang())
  for (bytes in list(utf8(text), c(as.raw(c(0xEF, 0xBB, 0xBF)), utf8(text)))) {
    expect_identical(tree_text(parse_text(bytes, r_lang())), enc2utf8(text))
    tree <- parser_parse(parser, bytes)
    expect_identical(node_sexpr(tree_root(tree)), expected)
    expect_equal(y_position(tree), c(10, 1, 0))
  }
  expect_error(parse_text(c(utf8("x"), as.raw(0)), r_lang()),
    "`text` has a NUL character at byte offset 1 (0-based).", fixed = TRUE)
  expect_error(parser_parse(parser, as.raw(c(0x78, 0xC0, 0x80))),
    "`text` is not valid UTF-8: its first invalid byte is at byte offset 1 (0-based).", fixed = TRUE)
  expect_identical(tree_text(parse_text(raw(), r_lang())), "")
})

test_that("a tree remembers its file, and parse_text() warns about a path given as text", {
  path <- write_bytes(utf8("f <- function(x) x\n"), name = "f.R")
  tree <- parse_file(path, r_lang())
  expect_identical(tree_file(tree), path)
  expect_identical(format(tree)[[2]], paste("File:", path))
  expect_identical(tree_file(parse_text("1", r_lang())), NA_character_)
  expect_length(format(parse_text("1", r_lang())), 2)

  expect_warning(
    parse_text(path, r_lang()),
    sprintf("`text` is the path of an existing file, \"%s\", and is parsed as code; parse_file() parses the file.", path),
    fixed = TRUE, class = "quillmoss_path_warning"
  )
  # Code, a directory, and text with a line end are not paths of files.
  expect_no_warning(parse_text("x <- 1", r_lang()))
  expect_no_warning(parse_text(dirname(path), r_lang()))
  expect_no_warning(parse_text(paste0(path, "\n"), r_lang()))
  # A string of bytes is refused before anything looks for a file of its name.
  bytes <- "x\xff"
  Encoding(bytes) <- "bytes"
  expect_error(parse_text(bytes, r_lang()), "`text` must be valid UTF-8 text.", fixed = TRUE)
})

test_that("parse_file() refuses what it cannot read, with the file's name", {
  dir <- withr::local_tempdir()
  missing <- file.path(dir, "gone.R")
  expect_error(parse_file(missing, r_lang()),
    sprintf("File \"%s\" does not exist.", missing), fixed = TRUE, class = "quillmoss_file_error")
  expect_error(parse_file(dir, r_lang()),
    sprintf("File \"%s\" is a directory; parse_files() reads the files in it.", dir), fixed = TRUE)
  expect_error(parse_file(1, r_lang()), "`path` must be a single string, not the number 1.", fixed = TRUE)
  expect_error(parse_file(missing, r_lang(), encoding = "no-such-encoding"),
    "`encoding` must be an encoding that iconv() knows (see iconvlist()), not the string \"no-such-encoding\".",
    fixed = TRUE)
  expect_error(parse_file(missing, r_lang(), timeout = 0),
    "`timeout` must be a positive number or `Inf`, not the number 0.", fixed = TRUE)

  skip_if(identical(Sys.info()[["user"]], "root"), "root reads files without read permission")
  locked <- write_bytes(utf8("x\n"), dir, "locked.R")
  Sys.chmod(locked, "000")
  expect_error(parse_file(locked, r_lang()),
    sprintf("File \"%s\" cannot be read: Permission denied.", locked), fixed = TRUE)
})

# A small code base: R sources at two depths, in both extensions, beside
# files of other kinds.
code_base <- function(envir = parent.frame()) {
  dir <- withr::local_tempdir(.local_envir = envir)
  dir.create(file.path(dir, "R", "inner"), recursive = TRUE)
  files <- list(
    "R/b.R" = "b <- sapply(x, f)\n",
    "R/a.R" = "a <- function(x) {\n  for (i in 1:length(x)) sapply(x, g)\n}\n",
    "R/inner/c.r" = "c <- vapply(x, h, 1)\n",
    "R/notes.txt" = "sapply(x, not_r)\n",
    "DESCRIPTION" = "Package: base\n",
    "top.R" = "sapply(1, top)\n"
  )
  for (name in names(files)) writeBin(utf8(files[[name]]), file.path(dir, name))
  dir
}

apply_query <- function() {
  query_new(r_lang(), '(call function: (identifier) @fun (#any-of? @fun "sapply" "vapply")) @call')
}

test_that("directories stand for their files with the language's extensions, in order", {
  dir <- code_base()
  expect_identical(language_extensions(r_lang()), c("R", "r"))
  expect_identical(language_extensions(quillmoss.r::language()), c("R", "r"))

  trees <- parse_files(c(file.path(dir, "R"), file.path(dir, "top.R"), file.path(dir, "R", "a.R")), r_lang())
  expected <- file.path(dir, c("R/a.R", "R/b.R", "R/inner/c.r", "top.R"))
  expect_identical(names(trees), expected)
  expect_identical(unname(vapply(trees, tree_file, character(1))), expected)
  expect_identical(tree_text(trees[[4]]), "sapply(1, top)\n")
  expect_identical(attr(trees, "errors"), data.frame(path = character(), message = character()))

  # A trailing slash does not double in the paths.
  expect_identical(names(parse_files(paste0(file.path(dir, "R", "inner"), "/"), r_lang())),
    file.path(dir, "R/inner/c.r"))
  expect_identical(parse_files(character(), r_lang()), structure(list(),
    names = character(), errors = data.frame(path = character(), message = character())))
})

test_that("query_files() binds the captures of every file, in file order, with a file column", {
  dir <- code_base()
  query <- apply_query()
  found <- query_files(query, dir)
  files <- file.path(dir, c("R/a.R", "R/b.R", "R/inner/c.r", "top.R"))

  each <- lapply(files, function(path) {
    captures <- query_captures(query, tree_root(parse_file(path, r_lang())))
    captures$node <- NULL
    cbind(file = rep(path, nrow(captures)), captures)
  })
  expected <- do.call(rbind, each)
  expect_identical(names(found), c("file", "name", "type", "text", "start_byte", "end_byte",
    "start_row", "start_col", "end_row", "end_col", "pattern", "match"))
  # Match numbers go on from file to file.
  offsets <- cumsum(c(0L, vapply(each, function(table) max(c(0L, table$match)), integer(1))))
  expected$match <- expected$match + rep(offsets[seq_along(each)], vapply(each, nrow, integer(1)))
  expect_equal(found, expected, ignore_attr = TRUE)
  expect_identical(found$text[found$name == "fun"], c("sapply", "sapply", "vapply", "sapply"))
  expect_identical(found$start_row[found$name == "fun"], c(1L, 0L, 0L, 0L))

  empty <- query_files(query, character())
  expect_identical(names(empty), names(found))
  expect_identical(nrow(empty), 0L)
  expect_type(empty$start_byte, "integer")
})

test_that("descendants_files() binds the descendant tables of every file", {
  dir <- code_base()
  files <- file.path(dir, c("R/b.R", "top.R"))
  nodes <- descendants_files(files, r_lang())
  expected <- do.call(rbind, lapply(files, function(path) {
    table <- node_descendants(tree_root(parse_file(path, r_lang())))
    cbind(file = rep(path, nrow(table)), table)
  }))
  expect_equal(nodes, expected, ignore_attr = TRUE)
  expect_identical(names(nodes)[[1]], "file")
})

test_that("files that fail are set aside with their errors, and the others still give results", {
  dir <- code_base()
  gone <- file.path(dir, "R", "gone.R")
  file.symlink(gone, file.path(dir, "R", "dangling.R"))
  latin1 <- write_bytes(as.raw(c(0x78, 0x20, 0x3C, 0x2D, 0x20, 0xE9, 0x0A)), dir, "latin1.R")
  nul <- write_bytes(c(utf8("sapply(x, f)"), as.raw(0)), dir, "nul.R")

  query <- apply_query()
  expect_warning(
    found <- query_files(query, c(file.path(dir, "R"), latin1, nul, file.path(dir, "top.R"))),
    "3 of 7 files failed; their errors are in `attr(, \"errors\")`.", fixed = TRUE,
    class = "quillmoss_files_warning"
  )
  expect_identical(unique(found$file), file.path(dir, c("R/a.R", "R/b.R", "R/inner/c.r", "top.R")))
  expect_identical(attr(found, "errors"), data.frame(
    path = c(file.path(dir, "R", "dangling.R"), latin1, nul),
    message = c(
      sprintf("File \"%s\" does not exist.", file.path(dir, "R", "dangling.R")),
      sprintf(paste(
        "File \"%s\" is not valid UTF-8: its first invalid byte is at byte offset 5 (0-based).",
        "Give the file's encoding with `encoding =`, for example `encoding = \"latin1\"`."
      ), latin1),
      sprintf("File \"%s\" has a NUL character at byte offset 12 (0-based).", nul)
    )
  ))
  # The same failures in parse_files() and descendants_files().
  expect_warning(trees <- parse_files(c(latin1, file.path(dir, "top.R")), r_lang()), "1 of 2 files failed")
  expect_identical(names(trees), file.path(dir, "top.R"))
  expect_identical(attr(trees, "errors")$path, latin1)
  expect_warning(nodes <- descendants_files(c(nul, file.path(dir, "top.R")), r_lang()), "1 of 2 files failed")
  expect_identical(unique(nodes$file), file.path(dir, "top.R"))

  # A parse that runs out of time fails only its own file: a deadline is
  # checked every few hundred parser steps, which a one-line file never takes.
  big <- write_bytes(utf8(strrep("x <- c(1, 2, sapply(y, f))\n", 20000)), dir, "big.R")
  expect_warning(
    found <- query_files(query, c(file.path(dir, "top.R"), big), timeout = 1e-6),
    "1 of 2 files failed"
  )
  expect_identical(unique(found$file), file.path(dir, "top.R"))
  expect_match(attr(found, "errors")$message, "^Parsing did not finish within the timeout")
})

test_that("each file is one step of progress", {
  skip_if_not_installed("progressr")
  withr::local_options(progressr.enable = TRUE)
  dir <- code_base()
  steps <- 0
  withCallingHandlers(
    query_files(apply_query(), dir),
    progression = function(condition) {
      if (identical(condition$type, "update")) steps <<- steps + condition$amount
    }
  )
  expect_identical(steps, 4)
})

test_that("query_files() gives the same results on two workers as sequentially", {
  skip_if_not_installed("future.apply")
  dir <- code_base()
  bad <- file.path(dir, "bad.R")
  writeBin(c(utf8("x"), as.raw(0)), bad)
  files <- c(file.path(dir, "R"), file.path(dir, "top.R"), bad)
  query <- apply_query()
  # A language named after the variable that holds it still reaches the
  # workers, by its grammar's name.
  lang <- quillmoss.r::language()

  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  expect_warning(sequential <- query_files(query, files), "1 of 5 files failed")
  sequential_nodes <- suppressWarnings(descendants_files(files, lang))

  future::plan(future::multisession, workers = 2)
  expect_warning(parallel <- query_files(query, files), "1 of 5 files failed")
  expect_identical(parallel, sequential)
  expect_identical(suppressWarnings(descendants_files(files, lang)), sequential_nodes)
  expect_identical(nrow(sequential), 8L)
})
