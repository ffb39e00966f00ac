skip_if_not_installed("quillmoss.json")

test_that("a parser parses text into a tree that keeps its text and language", {
  parser <- parser_new(quillmoss.json::language())
  expect_s3_class(parser, "quillmoss_parser")
  expect_identical(parser_language(parser)$name, "json")
  tree <- parser_parse(parser, packages_json)
  expect_s3_class(tree, "quillmoss_tree")
  expect_identical(tree_text(tree), packages_json)
  expect_identical(tree_language(tree)$name, "json")
  expect_identical(node_sexpr(tree_root(tree)), node_sexpr(tree_root(parse_text(packages_json, json_lang()))))
  expect_identical(node_text(tree_root(tree)), packages_json)

  # Text in another encoding is parsed as its UTF-8 bytes.
  latin1 <- iconv("\"Zürich\"", "UTF-8", "latin1")
  expect_identical(Encoding(latin1), "latin1")
  expect_identical(node_text(tree_root(parse_text(latin1, json_lang()))), "\"Zürich\"")
  expect_error(parse_text("\"\xff\"", json_lang()), "`text` must be valid UTF-8 text.", fixed = TRUE)
  expect_error(parser_parse(parser, c("[1]", "[2]")),
    "`text` must be a single string, not a character vector of length 2.", fixed = TRUE)
})

test_that("languages are named after what the user gave", {
  json <- json_lang()
  expect_identical(parser_language(parser_new(quillmoss.json::language()))$name, "json")
  expect_identical(parser_language(parser_new(json))$name, "json")
  expect_identical(tree_language(parse_text("1", json_lang()))$name, "language")
  expect_identical(parser_language(parser_new(language_new(json, "JSON")))$name, "JSON")
  # A name marked as bytes would break every message and printout that shows it.
  expect_error(language_new(json, `Encoding<-`("caf\xc3\xa9", "bytes")), "`name` must be valid UTF-8 text.",
    fixed = TRUE)
  expect_identical(parser_language(parser_new(language_load("json")))$name, "json")
  expect_error(language_load("nonexistent"),
    "`name` \"nonexistent\" names no installed grammar module: no package quillmoss.nonexistent is installed.",
    fixed = TRUE, class = "quillmoss_language_error")
  expect_error(language_load("../x"),
    "`name` \"../x\" names no installed grammar module: no package quillmoss.<name> is installed.",
    fixed = TRUE, class = "quillmoss_language_error")
})

test_that("setting a language or ranges changes the parser in place and returns it invisibly", {
  parser <- parser_new(json_lang())
  expect_invisible(parser_set_language(parser, language_new(json_lang(), "other name")))
  expect_identical(parser_language(parser)$name, "other name")

  text <- "skip [1, 2] skip [3] skip"
  ranges <- data.frame(
    start_byte = c(5, 17), start_row = 0, start_col = c(5, 17),
    end_byte = c(11, 20), end_row = 0, end_col = c(11, 20)
  )
  expect_invisible(parser_set_included_ranges(parser, ranges))
  expect_equal(parser_included_ranges(parser), ranges, ignore_attr = TRUE)
  tree <- parser_parse(parser, text)
  expect_equal(tree_included_ranges(tree), ranges, ignore_attr = TRUE)
  expect_identical(
    node_descendants(tree_root(tree))$text[node_descendants(tree_root(tree))$type == "number"],
    c("1", "2", "3")
  )

  expect_error(parser_set_included_ranges(parser, ranges[2:1, ]),
    "`ranges` must be in the order of the text and must not overlap", fixed = TRUE)
  expect_error(parser_set_included_ranges(parser, ranges[, -2]), "`ranges` lacks the column `start_row`.",
    fixed = TRUE)
  expect_error(parser_set_included_ranges(parser, transform(ranges, end_col = -1)),
    paste(
      "`ranges$end_col` must hold whole numbers from 0 to 2147483647,",
      "or 4294967295 for a range that runs to the end of the text."
    ), fixed = TRUE)
  # A refused set leaves the ranges as they were.
  expect_equal(tree_included_ranges(parser_parse(parser, text)), ranges, ignore_attr = TRUE)

  parser_set_included_ranges(parser, NULL)
  expect_identical(nrow(parser_included_ranges(parser)), 0L)
  whole <- tree_included_ranges(parser_parse(parser, "[1]"))
  expect_identical(whole$end_byte, 4294967295)
})

test_that("timeouts are positive seconds or microseconds, one of the two", {
  parser <- parser_new(json_lang())
  expect_s3_class(parser_parse(parser, "[1]", timeout = 10), "quillmoss_tree")
  expect_s3_class(parser_parse(parser, "[1]", timeout_us = 1e7), "quillmoss_tree")
  cases <- list(
    list(list(timeout = 0), "`timeout` must be a positive number or `Inf`, not the number 0."),
    list(list(timeout = -1), "`timeout` must be a positive number or `Inf`, not the number -1."),
    list(list(timeout = NA_real_), "`timeout` must be a positive number or `Inf`, not a double `NA`."),
    list(list(timeout_us = "1"), "`timeout_us` must be a positive number or `Inf`, not the string \"1\"."),
    list(list(timeout = 1, timeout_us = 1), "Give `timeout` or `timeout_us`, not both.")
  )
  for (case in cases) {
    expect_error(do.call(parser_parse, c(list(parser, "[1]"), case[[1]])), case[[2]], fixed = TRUE)
  }
})

test_that("a timeout beyond any clock saturates to no deadline", {
  parser <- parser_new(json_lang())
  old <- parser_parse(parser, "[1]")
  path <- withr::local_tempfile(fileext = ".json")
  writeLines("[1, 2]", path)
  for (timeout in list(list(timeout = 1e10), list(timeout = .Machine$double.xmax),
                       list(timeout_us = 1e19), list(timeout_us = 1e300))) {
    label <- format(timeout)
    expect_identical(node_sexpr(tree_root(do.call(parser_parse, c(list(parser, "[1, 2]"), timeout)))),
      "(document (array (number) (number)))", label = label)
    expect_identical(node_sexpr(tree_root(do.call(parser_reparse, c(list(parser, old, "[1, 2]"), timeout)))),
      "(document (array (number) (number)))", label = label)
  }
  for (timeout in c(1e10, .Machine$double.xmax)) {
    expect_identical(node_sexpr(tree_root(parse_file(path, json_lang(), timeout = timeout))),
      "(document (array (number) (number)))")
  }
})

test_that("a parse cut by its deadline is dropped, and the next parse starts afresh", {
  parser <- parser_new(quillmoss.json::language())
  long <- long_json(3000)
  expect_error(parser_parse(parser, long, timeout_us = 1), paste(
    "Parsing did not finish within the timeout (1 microseconds).",
    "A parse cut short is not resumed: allow more time."
  ), fixed = TRUE, class = "quillmoss_timeout")
  expect_identical(format(parser), "<quillmoss_parser> json")

  # Another text gets its own tree, not the rest of the interrupted one.
  short <- parser_parse(parser, '{"short": true}')
  expect_identical(node_sexpr(tree_root(short)), node_sexpr(tree_root(parse_text('{"short": true}', json_lang()))))

  # The same text after cuts is parsed from its start: the tree of a parse
  # that was never cut.
  tree <- parse_after_cuts(parser, long, 1, 50)
  expect_identical(node_descendants(tree_root(tree)), node_descendants(tree_root(parse_text(long, json_lang()))))

  # Reparsing another text after an interruption is not fed the old one
  # either.
  old <- parser_parse(parser, "[1]")
  expect_error(parser_parse(parser, long, timeout_us = 1), class = "quillmoss_timeout")
  expect_identical(node_sexpr(tree_root(parser_reparse(parser, old, "[1, 2]"))), "(document (array (number) (number)))")

  # Included ranges set after a cut apply to the next parse.
  expect_error(parser_parse(parser, long, timeout_us = 1), class = "quillmoss_timeout")
  first <- data.frame(start_byte = 1, start_row = 0, start_col = 1, end_byte = 31, end_row = 0, end_col = 31)
  parser_set_included_ranges(parser, first)
  expected <- parser_set_included_ranges(parser_new(json_lang()), first)
  expect_identical(node_sexpr(tree_root(parser_parse(parser, long))),
    node_sexpr(tree_root(parser_parse(expected, long))))
})

test_that("after many short deadlines, megabytes of R and of C parse into the tree of a fresh parse", {
  skip_on_cran() # some seconds a language
  skip_if_not_installed("quillmoss.r")
  skip_if_not_installed("quillmoss.c")
  skip_if_not_installed("callr")
  # The runtime's own resumption of such cut parses ends with another tree
  # (bench/deadline-resume.R runs 20 of them on 4 MB of each): a dropped
  # cut parse never shows through. In a child session: the tables of a
  # million rows would leave this session's heap grown for later tests.
  same <- callr::r(function(helper) {
    library(quillmoss)
    source(helper, local = TRUE)
    texts <- deadline_texts(1.9e6)
    languages <- list(r = quillmoss.r::language(), c = quillmoss.c::language())
    vapply(names(texts), function(name) {
      parser <- parser_new(languages[[name]])
      tree <- parse_after_cuts(parser, texts[[name]], 100, 3000)
      fresh <- parse_text(texts[[name]], languages[[name]])
      identical(node_descendants(tree_root(tree)), node_descendants(tree_root(fresh)))
    }, logical(1))
  }, list(normalizePath(test_path("helper-deadline.R"))), libpath = .libPaths())
  expect_identical(same, c(r = TRUE, c = TRUE))
})

test_that("an old tree must be of the parser's language", {
  skip_if_not_installed("quillmoss.r")
  parser <- parser_new(json_lang())
  r_tree <- parse_text("x <- 1", quillmoss.r::language())
  expect_error(parser_parse(parser, "[1]", old_tree = r_tree),
    "`old_tree` was parsed with another language than `parser`'s.", fixed = TRUE)
  expect_error(parser_reparse(parser, r_tree, "[1]"),
    "`tree` was parsed with another language than `parser`'s.", fixed = TRUE)
})
