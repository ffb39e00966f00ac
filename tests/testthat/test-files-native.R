skip_if_not_installed("quillmoss.r")

# UTF-8 files and raw vectors are read and checked natively; these tests
# hold the native reading to the rule of R's validUTF8() and to what the R
# reading of a file did before it.

r_lang <- function() language_load("r")

write_bytes <- function(bytes, name = "file.R", dir = withr::local_tempdir(.local_envir = parent.frame())) {
  path <- file.path(dir, name)
  writeBin(bytes, path)
  path
}

# The offset that the R layer's own rule gives: the longest prefix of whole
# characters (validUTF8() of the prefix) without a NUL, or NA when all of it
# is valid text.
reference_offset <- function(bytes) {
  for (k in rev(seq_len(length(bytes) + 1L) - 1L)) {
    prefix <- bytes[seq_len(k)]
    if (!any(prefix == as.raw(0)) && validUTF8(rawToChar(prefix))) {
      return(if (k == length(bytes)) NA_real_ else as.numeric(k))
    }
  }
}

utf8_offset <- function(bytes) {
  found <- native("c_qm_utf8_text", bytes)
  if (is.character(found)) NA_real_ else found[[2]]
}

test_that("the native check of UTF-8 agrees with validUTF8() on the edge cases of the encoding", {
  cases <- list(
    ascii = charToRaw("x <- 1"),
    two_bytes = as.raw(c(0x61, 0xC3, 0xA9)),
    largest = as.raw(c(0xF4, 0x8F, 0xBF, 0xBF)),
    before_surrogates = as.raw(c(0xED, 0x9F, 0xBF)),
    surrogate = as.raw(c(0x61, 0xED, 0xA0, 0x80)),
    past_largest = as.raw(c(0x61, 0xF4, 0x90, 0x80, 0x80)),
    overlong_two = as.raw(c(0xC0, 0x80)),
    overlong_two_c1 = as.raw(c(0x61, 0xC1, 0xBF)),
    overlong_three = as.raw(c(0xE0, 0x9F, 0xBF)),
    smallest_three = as.raw(c(0xE0, 0xA0, 0x80)),
    overlong_four = as.raw(c(0xF0, 0x8F, 0xBF, 0xBF)),
    smallest_four = as.raw(c(0xF0, 0x90, 0x80, 0x80)),
    lead_f5 = as.raw(c(0x61, 0x62, 0xF5, 0x80, 0x80, 0x80)),
    five_bytes = as.raw(c(0xF8, 0x88, 0x80, 0x80, 0x80)),
    lone_continuation = as.raw(c(0x61, 0x80)),
    cut_by_end = as.raw(c(0x61, 0xE2, 0x82)),
    cut_by_ascii = as.raw(c(0xE2, 0x82, 0x41)),
    bad_third = as.raw(c(0xF0, 0x9F, 0x98, 0x41)),
    nul_first = as.raw(c(0x00, 0x61)),
    nul_after_char = as.raw(c(0xC3, 0xA9, 0x00)),
    byte_order_mark = as.raw(c(0xEF, 0xBB, 0xBF, 0x61)),
    ff = as.raw(0xFF)
  )
  for (name in names(cases)) {
    expect_identical(utf8_offset(cases[[name]]), reference_offset(cases[[name]]), label = name)
  }

  # Random bytes, most of them from around the boundaries of the encoding.
  withr::local_seed(20261216)
  pool <- as.raw(c(0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
    0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF))
  for (i in 1:400) {
    bytes <- sample(pool, sample(1:8, 1), replace = TRUE)
    expect_identical(utf8_offset(bytes), reference_offset(bytes),
      label = paste(as.character(bytes), collapse = " "))
  }
})

test_that("valid bytes become the text without the byte-order mark, as a UTF-8 string", {
  cases <- list(
    list(bytes = raw(), text = ""),
    list(bytes = as.raw(c(0xEF, 0xBB, 0xBF)), text = ""),
    list(bytes = c(as.raw(c(0xEF, 0xBB, 0xBF)), charToRaw("x")), text = "x"),
    # Only a leading mark is dropped.
    list(bytes = c(charToRaw("x"), as.raw(c(0xEF, 0xBB, 0xBF))), text = "x\ufeff"),
    list(bytes = as.raw(c(0x63, 0x61, 0x66, 0xC3, 0xA9)), text = "caf\u00e9")
  )
  for (case in cases) {
    text <- native("c_qm_utf8_text", case$bytes)
    expect_identical(text, case$text)
    expect_identical(Encoding(text), Encoding(case$text))
  }
  expect_error(native("c_qm_utf8_text", "x"), "`bytes` must be a raw vector, not a character vector",
    fixed = TRUE)
})

test_that("parse_file() reads empty files, files that are only a mark, and files of any size", {
  dir <- withr::local_tempdir()
  empty <- parse_file(write_bytes(raw(), "empty.R", dir), r_lang())
  expect_identical(tree_text(empty), "")
  expect_identical(node_type(tree_root(empty)), "program")
  expect_identical(tree_text(parse_file(write_bytes(as.raw(c(0xEF, 0xBB, 0xBF)), "mark.R", dir), r_lang())), "")

  # Larger than any buffer a reader might use, with characters of three
  # bytes throughout (11-byte lines: some of them straddle any boundary).
  line <- "x <- \"\u20ac\"\n"
  text <- strrep(line, 100000)
  tree <- parse_file(write_bytes(charToRaw(text), "big.R", dir), r_lang())
  expect_identical(tree_text(tree), text)
  expect_identical(node_named_child_count(tree_root(tree)), 100000L)
  expect_false(node_has_error(tree_root(tree)))

  # A bad byte far into a large file is found at its offset.
  bytes <- charToRaw(text)
  bytes[[700001]] <- as.raw(0xFF)
  path <- write_bytes(bytes, "bad.R", dir)
  expect_error(parse_file(path, r_lang()),
    sprintf("File \"%s\" is not valid UTF-8: its first invalid byte is at byte offset 700000 (0-based).", path),
    fixed = TRUE, class = "quillmoss_file_error")
  bytes[[700001]] <- as.raw(0)
  writeBin(bytes, path)
  expect_error(parse_file(path, r_lang()),
    sprintf("File \"%s\" has a NUL character at byte offset 700000 (0-based).", path),
    fixed = TRUE, class = "quillmoss_file_error")
})

test_that("file names with letters beyond ASCII, and from the home directory, reach their file", {
  skip_if_not(isTRUE(l10n_info()[["UTF-8"]]), "file names are UTF-8 only in a UTF-8 locale")
  path <- write_bytes(charToRaw("x <- 1\n"), "caf\u00e9.R")
  expect_identical(tree_file(parse_file(path, r_lang())), path)
  expect_identical(tree_text(parse_file(path, r_lang())), "x <- 1\n")
  # "~" stands for the home directory, as in the rest of R.
  home <- normalizePath("~")
  up <- strrep("/..", length(strsplit(home, "/", fixed = TRUE)[[1]]) - 1)
  from_home <- paste0("~", up, normalizePath(path))
  expect_identical(tree_text(parse_file(from_home, r_lang())), "x <- 1\n")
})

test_that("a parse of a file that runs out of time fails with the timeout class", {
  path <- write_bytes(charToRaw(strrep("x <- c(1, 2, sapply(y, f))\n", 20000)))
  expect_error(parse_file(path, r_lang(), timeout = 1e-6),
    "^Parsing did not finish within the timeout \\(1 microseconds\\)", class = "quillmoss_timeout")
  # The parser of parse_files() goes on to the next file afresh.
  small <- write_bytes(charToRaw("y <- 2\n"), "small.R", dirname(path))
  again <- file.path(dirname(path), "again.R")
  file.copy(path, again)
  expect_warning(trees <- parse_files(c(path, small, again), r_lang(), timeout = 1e-6), "2 of 3 files failed")
  expect_identical(names(trees), small)
  expect_identical(tree_text(trees[[1]]), "y <- 2\n")
})

test_that("parse_file() starts each file afresh, whatever the call before it did", {
  text <- strrep("x <- c(1, 2, sapply(y, f))\n", 20000)
  big <- write_bytes(charToRaw(text))
  whole <- node_sexpr(tree_root(parse_text(text, r_lang())))
  json <- write_bytes(charToRaw('{"a": [1, 2]}'), "a.json", dirname(big))
  small <- write_bytes(charToRaw("y <- 2\n"), "small.R", dirname(big))
  # A parse cut short by its deadline is not resumed by the next call.
  expect_error(parse_file(big, r_lang(), timeout = 1e-6), class = "quillmoss_timeout")
  expect_identical(node_sexpr(tree_root(parse_file(big, r_lang()))), whole)
  expect_error(parse_file(big, r_lang(), timeout = 1e-6), class = "quillmoss_timeout")
  expect_identical(node_sexpr(tree_root(parse_file(small, r_lang()))), "(program (binary_operator lhs: (identifier) rhs: (float)))")
  # Files of other languages in turn each get their own grammar.
  for (i in 1:2) {
    expect_identical(node_type(tree_root(parse_file(json, json_lang()))), "document")
    expect_identical(node_type(tree_root(parse_file(small, r_lang()))), "program")
  }
  # A file that is refused leaves the next one to parse as usual.
  bad <- write_bytes(as.raw(c(0x78, 0xff, 0x0a)), "bad.R", dirname(big))
  expect_error(parse_file(bad, r_lang()), class = "quillmoss_file_error")
  expect_identical(tree_text(parse_file(small, r_lang())), "y <- 2\n")
})

test_that("what is not a regular file is read the R way", {
  skip_on_os("windows")
  # A device has no size to read by: R reads it as empty, and so does
  # parse_file().
  expect_identical(tree_text(parse_file("/dev/null", r_lang())), "")
})

test_that("query_files() compiles each query for its own language, also after another", {
  skip_if_not_installed("quillmoss.json")
  dir <- withr::local_tempdir()
  r_file <- write_bytes(charToRaw("# r\nx <- 1 # two\n"), "a.R", dir)
  json_file <- write_bytes(charToRaw("// json\n[1]\n"), "a.json", dir)
  json <- language_load("json")
  source <- "(comment) @c"
  # The same source in two grammars, and two sources in one, in turns:
  # each call must compile its own.
  runs <- list(
    list(query = query_new(json, source), file = json_file, texts = "// json"),
    list(query = query_new(r_lang(), source), file = r_file, texts = c("# r", "# two")),
    list(query = query_new(r_lang(), "(float) @f"), file = r_file, texts = "1"),
    list(query = query_new(json, source), file = json_file, texts = "// json")
  )
  for (run in runs) {
    expect_identical(query_files(run$query, run$file)$text, run$texts)
  }
})

test_that("the files are shared out in chunks of consecutive files of about the same size", {
  dir <- withr::local_tempdir()
  sizes <- c(100, 5000, 300, 20000, 50, 7000, 7000, 0, 900, 12000, 3000, 40)
  files <- file.path(dir, sprintf("f%02d.R", seq_along(sizes)))
  for (i in seq_along(files)) writeBin(charToRaw(strrep("x", sizes[[i]])), files[[i]])
  # Little to read: one chunk a worker.
  expect_length(quillmoss:::file_chunks(files, 2), 2)
  withr::local_options(quillmoss.chunk_bytes = 1000)
  chunks <- quillmoss:::file_chunks(files, 2)
  # Enough: two a worker; every file once, in order.
  expect_length(chunks, 4)
  expect_identical(unlist(chunks), seq_along(files))
  # No chunk larger than a quarter of the whole plus its largest file.
  weight <- function(chunk) sum(sizes[chunk] + 500)
  expect_true(all(vapply(chunks, weight, 1) <= sum(sizes + 500) / 4 + max(sizes) + 500))
  # Workers that share a chunk out to threads get one chunk each.
  threaded <- quillmoss:::file_chunks(files, 2, threaded = TRUE)
  expect_length(threaded, 2)
  expect_identical(unlist(threaded), seq_along(files))
  expect_true(all(vapply(threaded, weight, 1) <= sum(sizes + 500) / 2 + max(sizes) + 500))
  expect_identical(quillmoss:::file_chunks(files, 1), list(seq_along(files)))
  expect_identical(quillmoss:::file_chunks(files[1:3], 8), list(1L, 2L, 3L))
  expect_identical(quillmoss:::file_chunks(character(), 2), list())
})
