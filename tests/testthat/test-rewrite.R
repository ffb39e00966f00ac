# Rewrites of texts and files, their edits and diffs, and the file writer.

r_language <- function() {
  skip_if_not_installed("quillmoss.r")
  language_load("r")
}

test_that("templates fill in metavariables of each kind, and functions decide per match", {
  r <- r_language()
  cases <- list(
    list("$X == NA", "is.na($X)", "if (x == NA || f(a)$b == NA) 1", "if (is.na(x) || is.na(f(a)$b)) 1"),
    list("1:length($X)", "seq_along($X)", "for (i in 1:length(xs)) y[1:length(z)]", "for (i in seq_along(xs)) y[seq_along(z)]"),
    list("sapply($$$A)", "vapply($$$A, FUN.VALUE = numeric(1))", "sapply(x, f, n = 2); sapply()",
      "vapply(x, f, n = 2, FUN.VALUE = numeric(1)); vapply(FUN.VALUE = numeric(1))"),
    list("if ($C) return(TRUE) else return(FALSE)", "return($C)", "f <- function(x) if (x > 1) return(TRUE) else return(FALSE)",
      "f <- function(x) return(x > 1)"),
    list("$A + $A", "2 * $A", "a + a + b + b", "2 * a + b + b")
  )
  for (case in cases) {
    result <- rewrite(case[[3]], pattern_new(r, case[[1]]), case[[2]])
    expect_identical(result$text, case[[4]], info = case[[1]])
  }
  keep_dollar <- function(m) if (grepl("\\$", m$X)) NA else paste0("is.na(", m$X, ")")
  expect_identical(
    rewrite("a == NA; b$c == NA", pattern_new(r, "$X == NA"), keep_dollar)$text,
    "is.na(a); b$c == NA"
  )
  seen <- NULL
  rewrite("f(1, 2)", pattern_new(r, "f($$$A)"), function(m) {
    seen <<- m
    NULL
  })
  expect_identical(seen[c("text", "line", "column", "A")], list(text = "f(1, 2)", line = 1, column = 1, A = c("1", "2")))
  expect_identical(node_type(seen$node), "call")
  # The node tells an identifier T from a field or an argument's name.
  only_values <- function(m) {
    parent <- node_parent(m$node)
    name <- node_child_by_field(parent, "name")
    is_name <- !node_is_null(name) && isTRUE(name == m$node)
    if (node_type(parent) %in% c("extract_operator", "parameter") || is_name) NA else "TRUE"
  }
  expect_identical(rewrite("f(T, T = T, x$T)", pattern_new(r, "T"), only_values)$text, "f(TRUE, T = TRUE, x$T)")
  expect_error(
    rewrite("x", pattern_new(r, "$X"), "f($Y)"),
    "`replacement` uses the metavariable Y, which `pattern` does not have (it has $X).", fixed = TRUE
  )
  expect_error(rewrite("f(x)", pattern_new(r, "f($_)"), "g($_)"), "cannot use `$_` or `$$$`", fixed = TRUE)
})

test_that("the edits table takes the old text to the new one, one reparse at a time", {
  r <- r_language()
  old <- "x == NA\nf(y == NA, z)\n  w == NA # c\n"
  result <- rewrite(old, pattern_new(r, "$X == NA"), "is.na(\n  $X)")
  parser <- parser_new(r)
  tree <- parser_parse(parser, old)
  text <- old
  for (i in seq_len(nrow(result$edits))) {
    row <- result$edits[i, ]
    bytes <- charToRaw(text)
    text <- paste0(
      rawToChar(bytes[seq_len(row$start_byte)]), row$new_text,
      rawToChar(bytes[seq_along(bytes) > row$old_end_byte])
    )
    edit <- unlist(row[c(
      "start_byte", "old_end_byte", "new_end_byte", "start_row", "start_col",
      "old_end_row", "old_end_col", "new_end_row", "new_end_col"
    )])
    tree <- parser_reparse(parser, tree, text, edit = edit)
  }
  expect_identical(text, result$text)
  expect_identical(node_sexpr(tree_root(tree)), node_sexpr(tree_root(parse_text(result$text, r))))
  expect_identical(result$edits$old_text, c("w == NA", "y == NA", "x == NA"))
})

test_that("multi-line replacements are re-indented to the line they land on", {
  r <- r_language()
  code <- paste0(
    "f <- function(x) {\n",
    "  if (a) {\n",
    "    y <- sapply(x,\n",
    "                function(i) {\n",
    "                  i + 1\n",
    "                })\n",
    "  }\n",
    "}\n"
  )
  # The metavariable's lines keep their place when the template keeps it.
  same <- rewrite(code, pattern_new(r, "sapply($$$A)"), "vapply($$$A, FUN.VALUE = numeric(1))")$text
  expect_identical(same, sub("sapply", "vapply", sub("})\n  }", "}, FUN.VALUE = numeric(1))\n  }", code, fixed = TRUE)))
  # A template of several lines, and a metavariable moved within it.
  moved <- rewrite(code, pattern_new(r, "sapply($X, $F)"), "{\n  out <- lapply($X,\n    $F)\n  unlist(out)\n}")$text
  expect_identical(moved, paste0(
    "f <- function(x) {\n",
    "  if (a) {\n",
    "    y <- {\n",
    "      out <- lapply(x,\n",
    "        function(i) {\n",
    "          i + 1\n",
    "        })\n",
    "      unlist(out)\n",
    "    }\n",
    "  }\n",
    "}\n"
  ))
  expect_false(is.null(parse(text = moved)))
  # A function's text is placed at the match's line too; a line inside a
  # string that does not start with the indentation is left alone.
  fn <- rewrite("  z <- g(1)\n", pattern_new(r, "g($X)"), function(m) "h(\n  1,\n\"a\n b\"\n)")$text
  expect_identical(fn, "  z <- h(\n    1,\n  \"a\n b\"\n  )\n")
  expect_identical(reindent("a\n    b\n  c\n\n", "    ", "\t"), "a\n\tb\n  c\n\n")
  # A value's string keeps its lines when the value moves.
  strings <- rewrite("  g(\"a\n  b\")\n", pattern_new(r, "g($X)"), "{\n  h($X)\n}")$text
  expect_identical(strings, "  {\n    h(\"a\n  b\")\n  }\n")
})

test_that("overlapping matches: the outer wins, and nested = TRUE rewrites inside out", {
  r <- r_language()
  p <- pattern_new(r, "$X == NA")
  outer <- rewrite("x == NA == NA", p, "is.na($X)")
  expect_identical(outer$text, "is.na(x == NA)")
  expect_identical(outer$skipped$text, "x == NA")
  expect_identical(outer$skipped$reason, "inside another match")
  nested <- rewrite("x == NA == NA; f(y == NA) == NA", p, "is.na($X)", nested = TRUE)
  expect_identical(nested$text, "is.na(is.na(x)); is.na(f(is.na(y)))")
  expect_identical(nrow(nested$skipped), 0L)
  # A match inside another but outside its metavariables is skipped.
  q <- pattern_new(r, "f($X, g(1))")
  inner <- rewrite("f(f(a, g(1)), g(1))", q, "h($X)", nested = TRUE)
  expect_identical(inner$text, "h(h(a))")
  # A function sees its metavariables rewritten.
  wrap <- function(m) sprintf("is.na(%s)", m$X)
  expect_identical(rewrite("x == NA == NA", p, wrap, nested = TRUE)$text, "is.na(is.na(x))")
  two <- pattern_new(r, "g($$$A)")
  expect_identical(rewrite("g(g(1), 2)", two, function(m) sprintf("k[%s]", paste(m$A, collapse = "; ")), nested = TRUE)$text,
    "k[k[1]; 2]")
  expect_identical(rewrite("g(g(1), g(2))", two, "k($$$A)", nested = TRUE)$text, "k(k(1), k(2))")
  expect_identical(rewrite("g(g(1), g(2))", two, "k($$$A)")$skipped$text, c("g(1)", "g(2)"))
})

# A file of `bytes` in a temporary directory that lasts as long as the
# calling test.
temp_source <- function(bytes, name = "a.R", env = parent.frame()) {
  dir <- withr::local_tempdir(.local_envir = env)
  path <- file.path(dir, name)
  writeBin(bytes, path)
  path
}

# A package directory with one file per case, for the file tests.
write_cases <- function(dir, files) {
  for (name in names(files)) writeBin(files[[name]], file.path(dir, name))
  invisible(dir)
}

# Every byte of `old` outside the edited ranges is in `new`, in order: the
# bytes before the first edit, between edits and after the last.
expect_outside_unchanged <- function(old, new, edited) {
  expect_identical(new[seq_len(edited[[1]])], old[seq_len(edited[[1]])])
  tail_old <- old[seq(edited[[2]] + 1, length.out = length(old) - edited[[2]])]
  expect_identical(new[seq(length(new) - length(tail_old) + 1, length.out = length(tail_old))], tail_old)
}

test_that("files are written back byte for byte outside the edits: CRLF, latin1, a byte-order mark", {
  r <- r_language()
  dir <- withr::local_tempdir()
  crlf <- charToRaw("# é\r\nif (x == NA) {\r\n  y\r\n}\r\n")
  bom <- c(as.raw(c(0xef, 0xbb, 0xbf)), charToRaw("a <- \"\u00e9\"\ny == NA\n"))
  open_end <- charToRaw("z == NA")
  write_cases(dir, list("crlf.R" = crlf, "bom.R" = bom, "open.R" = open_end))
  Sys.chmod(file.path(dir, "crlf.R"), "0750")
  diff <- rewrite_files(dir, pattern_new(r, "$X == NA"), "is.na($X)", write = TRUE)
  files <- attr(diff, "files")
  expect_identical(basename(files$file), c("bom.R", "crlf.R", "open.R"))
  expect_identical(files$status, rep("written", 3))
  expect_identical(readBin(file.path(dir, "crlf.R"), "raw", 100), charToRaw("# é\r\nif (is.na(x)) {\r\n  y\r\n}\r\n"))
  expect_identical(readBin(file.path(dir, "bom.R"), "raw", 100),
    c(as.raw(c(0xef, 0xbb, 0xbf)), charToRaw("a <- \"\u00e9\"\nis.na(y)\n")))
  expect_identical(readBin(file.path(dir, "open.R"), "raw", 100), charToRaw("is.na(z)"))
  expect_identical(format(file.info(file.path(dir, "crlf.R"))$mode), "750")
  expect_identical(sort(list.files(dir, all.files = TRUE, no.. = TRUE)), c("bom.R", "crlf.R", "open.R"))

  latin1 <- c(charToRaw("# caf"), as.raw(0xe9), charToRaw("\nw == NA # \u00e9 not here\n"))
  latin1 <- c(charToRaw("# caf"), as.raw(0xe9), charToRaw("\nw == NA # caf"), as.raw(0xe9), charToRaw("\n"))
  write_cases(dir, list("latin1.R" = latin1))
  diff <- rewrite_files(file.path(dir, "latin1.R"), pattern_new(r, "$X == NA"), "is.na($X)",
    write = TRUE, encoding = "latin1")
  written <- readBin(file.path(dir, "latin1.R"), "raw", 100)
  expect_outside_unchanged(latin1, written, c(7, 14))
  expect_identical(written[8:15], charToRaw("is.na(w)"))
})

test_that("a diff is a patch that git apply takes, and nothing is written without write = TRUE", {
  r <- r_language()
  skip_if(Sys.which("git") == "", "git is not installed")
  dir <- withr::local_tempdir()
  withr::local_dir(dir)
  system2("git", c("init", "-q", "."))
  dir.create("R")
  lines <- c("f <- function(x) {", paste0("  a", 1:8, " <- 1"), "  if (x == NA) 1", "}", "g <- y == NA")
  crlf <- charToRaw("if (x == NA) {\r\n  y\r\n}")
  writeLines(lines, "R/a.R")
  writeBin(crlf, "R/b.R")
  before <- list(readBin("R/a.R", "raw", 1000), readBin("R/b.R", "raw", 1000))
  diff <- rewrite_files("R", pattern_new(r, "$X == NA"), "is.na($X)")
  expect_s3_class(diff, "quillmoss_diff")
  expect_identical(attr(diff, "files")$status, c("changed", "changed"))
  expect_identical(list(readBin("R/a.R", "raw", 1000), readBin("R/b.R", "raw", 1000)), before)
  expect_identical(strsplit(diff[[1]], "\n")[[1]][1:3], c("--- a/R/a.R", "+++ b/R/a.R", "@@ -7,6 +7,6 @@"))
  writeLines(diff, "changes.patch")
  expect_identical(system2("git", c("apply", "--check", "changes.patch"), stdout = FALSE, stderr = FALSE), 0L)
  expect_identical(system2("git", c("apply", "changes.patch"), stdout = FALSE, stderr = FALSE), 0L)
  expect_identical(readLines("R/a.R")[c(10, 12)], c("  if (is.na(x)) 1", "g <- is.na(y)"))
  expect_identical(readBin("R/b.R", "raw", 1000), charToRaw("if (is.na(x)) {\r\n  y\r\n}"))
  output <- capture.output(print(diff))
  expect_identical(output[[1]], "<quillmoss_diff> 2 files changed, 0 refused, 3 edits")
  expect_false(any(grepl("\033", output, fixed = TRUE)))
  expect_true("-  if (x == NA) 1" %in% output)
})

test_that("a rewrite that would add a syntax error is refused, and so is a file changed since it was read", {
  r <- r_language()
  path <- temp_source(charToRaw("x == NA\n"))
  diff <- rewrite_files(path, pattern_new(r, "$X == NA"), "is.na($X", write = TRUE)
  files <- attr(diff, "files")
  expect_identical(files$status, "refused")
  expect_match(files$message, "more syntax errors", fixed = TRUE)
  expect_length(unclass(diff), 0)
  expect_identical(readLines(path), "x == NA")
  expect_true(any(grepl("Refused:", capture.output(print(diff)), fixed = TRUE)))

  # The replacement runs after the file was read, before it is written.
  sneaky <- function(m) {
    writeLines("x == NA # edited meanwhile", path)
    "is.na(x)"
  }
  diff <- rewrite_files(path, pattern_new(r, "$X == NA"), sneaky, write = TRUE)
  expect_identical(attr(diff, "files")$status, "refused")
  expect_match(attr(diff, "files")$message, "changed since it was read", fixed = TRUE)
  expect_identical(readLines(path), "x == NA # edited meanwhile")
})

test_that("edit_files() applies edits given by offsets, skipping overlaps and refusing stale ones", {
  r <- r_language()
  path <- temp_source(charToRaw("a <- 1\r\nb <- 2\r\n"))
  edits <- data.frame(
    file = path, start_byte = c(0, 0, 13), end_byte = c(1, 4, 14), replacement = c("A", "zz <-", "B"),
    stringsAsFactors = FALSE
  )
  diff <- edit_files(edits, language = r)
  files <- attr(diff, "files")
  expect_identical(files$status, "changed")
  expect_identical(files[c("edits", "skipped")], data.frame(edits = 2, skipped = 1))
  diff <- edit_files(edits, write = TRUE, language = r)
  expect_identical(readBin(path, "raw", 100), charToRaw("A <- 1\r\nb <- B\r\n"))
  stale <- data.frame(file = path, start_byte = 0, end_byte = 1, replacement = "C", old_text = "a")
  expect_identical(attr(edit_files(stale, write = TRUE, language = r), "files")$status, "refused")
  expect_identical(readBin(path, "raw", 100), charToRaw("A <- 1\r\nb <- B\r\n"))
  cut <- data.frame(file = path, start_byte = 0, end_byte = 100, replacement = "")
  expect_match(attr(edit_files(cut), "files")$message, "does not fit the text", fixed = TRUE)
  missing <- data.frame(file = file.path(dirname(path), "none.R"), start_byte = 0, end_byte = 0, replacement = "x")
  expect_identical(attr(edit_files(missing), "files")$status, "refused")
})

test_that("the writer keeps a symbolic link and writes its target", {
  r <- r_language()
  skip_on_os("windows")
  target <- temp_source(charToRaw("x == NA\n"), "real.R")
  link <- file.path(dirname(target), "link.R")
  file.symlink(target, link)
  rewrite_files(link, pattern_new(r, "$X == NA"), "is.na($X)", write = TRUE)
  expect_true(nzchar(Sys.readlink(link)))
  expect_identical(readLines(target), "is.na(x)")
})

test_that("diffs and rewrites on the console show control characters escaped", {
  r <- r_language()
  path <- temp_source(charToRaw("x == NA # \033[2J bell \a\n"))
  diff <- rewrite_files(path, pattern_new(r, "$X == NA"), "is.na($X)")
  shown <- paste(capture.output(print(diff)), collapse = "\n")
  expect_false(grepl("\033", shown, fixed = TRUE))
  expect_false(grepl("\a", shown, fixed = TRUE))
  expect_match(shown, "\\u001b[2J", fixed = TRUE)
  # The patch itself keeps the bytes.
  expect_match(diff[[1]], "\033[2J", fixed = TRUE)
  shown <- capture.output(print(rewrite("y == NA # \033]0;title\a", pattern_new(r, "$X == NA"), "is.na($X)")))
  expect_false(any(grepl("\033", shown, fixed = TRUE)))
})

test_that("a package's files are written back in the encoding its DESCRIPTION declares", {
  r <- r_language()
  dir <- withr::local_tempdir()
  dir.create(file.path(dir, "R"))
  writeLines(c("Package: p", "Version: 1.0", "Encoding: latin1"), file.path(dir, "DESCRIPTION"))
  old <- c(charToRaw("# caf"), as.raw(0xe9), charToRaw("\nx == NA\n"))
  writeBin(old, file.path(dir, "R", "a.R"))
  diff <- rewrite_files(dir, pattern_new(r, "$X == NA"), "is.na($X) # \u00e9", write = TRUE)
  expect_identical(attr(diff, "files")$status, "written")
  expect_identical(
    readBin(file.path(dir, "R", "a.R"), "raw", 100),
    c(charToRaw("# caf"), as.raw(0xe9), charToRaw("\nis.na(x) # "), as.raw(0xe9), charToRaw("\n"))
  )
})
