# Parsers, languages and c_ts_parse: freed checks, bad arguments, timeouts,
# interrupted parses and refused languages.

sexpr_of <- function(tree) {
  native("c_ts_tree_register_finalizer", tree)
  native("c_ts_node_sexpr", native("c_ts_tree_root_node", tree))
}

test_that("a new parser has no language until one is set", {
  parser <- native("c_ts_parser_new")
  expect_identical(typeof(parser), "externalptr")
  expect_error(native("c_ts_parse", parser, "[1]", NULL, 0),
               "parsing failed (no language set?)", fixed = TRUE)

  expect_true(native("c_ts_parser_set_language", parser, json_language()))
  expect_identical(sexpr_of(native("c_ts_parse", parser, "[1]", NULL, 0)),
                   "(document (array (number)))")
})

test_that("handle arguments that are not external pointers are refused", {
  parser <- json_parser()
  cases <- list(
    list(quote(native("c_ts_parser_set_language", "parser", json_language())),
         "parser handle must be an external pointer, not a character vector"),
    list(quote(native("c_ts_parser_set_language", NULL, json_language())),
         "parser handle must be an external pointer, not NULL"),
    list(quote(native("c_ts_parser_set_language", parser, list())),
         "language handle must be an external pointer, not an empty list"),
    list(quote(native("c_ts_parser_set_language", parser, 1L)),
         "language handle must be an external pointer, not an integer vector"),
    list(quote(native("c_ts_parse", json_language, "[1]", NULL, 0)),
         "parser handle must be an external pointer, not a function"),
    list(quote(native("c_ts_parse", parser, "[1]", "tree", 0)),
         "tree handle must be an external pointer or NULL, not a character vector")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
  }
})

test_that("cleared handles fail the freed check, the parser's first", {
  parser <- json_parser()
  language <- json_language()
  cases <- list(
    list(restored(parser), language, "parser has been freed"),
    list(parser, restored(language), "language has been freed"),
    list(restored(parser), restored(language), "parser has been freed"),
    # The parser is checked before the kind of the language is looked at.
    list(restored(parser), "language", "parser has been freed")
  )
  for (case in cases) {
    expect_error(native("c_ts_parser_set_language", case[[1]], case[[2]]),
                 case[[3]], fixed = TRUE)
  }
  # The freed check of c_ts_parse comes before any other argument is read.
  expect_error(native("c_ts_parse", restored(parser), character(), "x", "y"),
               "parser has been freed", fixed = TRUE)
  # The failed calls left the live parser as it was.
  expect_identical(sexpr_of(native("c_ts_parse", parser, "[1]", NULL, 0)),
                   "(document (array (number)))")
})

test_that("a cleared old tree means a parse from scratch", {
  parser <- json_parser()
  old <- json_parse('{"a": 1}', parser = parser)$tree
  for (timeout in c(0, 1e9)) {
    tree <- native("c_ts_parse", parser, "[true]", restored(old), timeout)
    expect_identical(sexpr_of(tree), "(document (array (true)))")
  }
})

test_that("a text that is not a non-empty character vector is refused", {
  parser <- json_parser()
  cases <- list(
    list(character(), "an empty character vector"),
    list(NULL, "NULL"),
    list(1L, "an integer vector"),
    list(list("[1]"), "a list"),
    list(factor("[1]"), "a factor"),
    list(charToRaw("[1]"), "a raw vector of length 3")
  )
  for (case in cases) {
    for (timeout in c(0, 1e9)) {
      expect_error(
        native("c_ts_parse", parser, case[[1]], NULL, timeout),
        paste("`text` must be a character vector with at least one element,",
              "not", case[[2]]),
        fixed = TRUE
      )
    }
  }
})

test_that("only the first element of the text is parsed", {
  for (timeout in c(0, 1e9)) {
    tree <- native("c_ts_parse", json_parser(), c("[1]", "{}", "x"), NULL,
                   timeout)
    expect_identical(sexpr_of(tree), "(document (array (number)))")
  }
})

test_that("timeouts that set no deadline, or one never reached, parse all", {
  # Long enough for many progress checks, so that NA and Inf deadlines are
  # consulted and must not cancel.
  text <- json_objects_text(3000)
  expected <- sexpr_of(native("c_ts_parse", json_parser(), text, NULL, 0))
  expect_true(startsWith(expected, "(document (array (object (pair key:"))
  timeouts <- list(0, 0L, -1, -Inf, NA, NA_real_, NA_integer_, NaN, Inf, 6e7)
  for (timeout in timeouts) {
    tree <- native("c_ts_parse", json_parser(), text, NULL, timeout)
    expect_identical(sexpr_of(tree), expected, info = format(timeout))
  }
})

test_that("without a language the timeout alone chooses the message", {
  timeouts <- list(
    list(0, "parsing failed (no language set?)"),
    list(-1, "parsing failed (no language set?)"),
    list(-Inf, "parsing failed (no language set?)"),
    list(NA, "parsing failed (no language set?)"),
    list(NaN, "parsing failed (no language set?)"),
    list(1e6, "parse timed out"),
    list(1e-3, "parse timed out"),
    list(Inf, "parse timed out")
  )
  parser <- native("c_ts_parser_new")
  for (case in timeouts) {
    expect_error(native("c_ts_parse", parser, "[1]", NULL, case[[1]]),
                 case[[2]], fixed = TRUE)
  }
  # Neither error spoils the parser.
  expect_true(native("c_ts_parser_set_language", parser, json_language()))
  expect_identical(sexpr_of(native("c_ts_parse", parser, "[1]", NULL, 1e9)),
                   "(document (array (number)))")
})

test_that("an empty text gives the tree of the empty document", {
  for (timeout in list(0, 1e9, NA)) {
    parsed <- json_parse("", timeout = timeout)
    expect_identical(native("c_ts_node_sexpr", parsed$root), "(document)")
    expect_identical(native("c_ts_node_end_byte", parsed$root), 0L)
    expect_false(native("c_ts_node_has_error", parsed$root))
  }
})

test_that("a tiny timeout on a large text times out and the parser goes on", {
  text <- json_objects_text(20000)
  expected <- sexpr_of(native("c_ts_parse", json_parser(), text, NULL, 0))
  parser <- json_parser()
  expect_error(native("c_ts_parse", parser, text, NULL, 1), "parse timed out",
               fixed = TRUE)
  # A second try with a deadline resumes the interrupted parse and can time
  # out again; without one it runs to the end.
  expect_error(native("c_ts_parse", parser, text, NULL, 1), "parse timed out",
               fixed = TRUE)
  expect_identical(sexpr_of(native("c_ts_parse", parser, text, NULL, 0)),
                   expected)
  # Nothing of the finished parse is left for the next one.
  expect_identical(sexpr_of(native("c_ts_parse", parser, "[1]", NULL, 0)),
                   "(document (array (number)))")
})

test_that("an interrupted parse is resumed whatever the next text; a language setting discards it", {
  text <- json_objects_text(20000)
  small <- "[1]"
  parser <- json_parser()
  expect_error(native("c_ts_parse", parser, text, NULL, 1), "parse timed out",
               fixed = TRUE)
  # The runtime keeps the state of the first text and reads on in the second,
  # which ends before the position reached: the result is a broken tree of
  # the first text's beginning, not the tree of the second text.
  resumed <- json_parse(small, parser = parser)
  expect_true(native("c_ts_node_has_error", resumed$root))
  expect_gt(native("c_ts_node_end_byte", resumed$root), nchar(small))
  first <- native("c_ts_node_named_child", resumed$root, 0)
  expect_identical(native("c_ts_node_text", first, text),
                   '{"k": 1, "v": [true, null]}')

  expect_error(native("c_ts_parse", parser, text, NULL, 1), "parse timed out",
               fixed = TRUE)
  expect_true(native("c_ts_parser_set_language", parser, json_language()))
  expect_identical(sexpr_of(native("c_ts_parse", parser, small, NULL, 0)),
                   "(document (array (number)))")
})

test_that("a language of an unsupported ABI version is refused with FALSE", {
  # The copy with the grammar's own version shows that the fixture is a
  # working language, refused below for its version alone.
  parser <- native("c_ts_parser_new")
  expect_true(native("c_ts_parser_set_language", parser, abi_language(14)))
  expect_identical(sexpr_of(native("c_ts_parse", parser, "[1]", NULL, 0)),
                   "(document (array (number)))")

  for (abi in c(12, 16)) {
    parser <- json_parser()
    expect_false(native("c_ts_parser_set_language", parser, abi_language(abi)))
    # The refusal dropped the language that was set before.
    expect_error(native("c_ts_parse", parser, "[1]", NULL, 0),
                 "parsing failed (no language set?)", fixed = TRUE)
    expect_error(native("c_ts_parse", parser, "[1]", NULL, 1e6),
                 "parse timed out", fixed = TRUE)
    expect_true(native("c_ts_parser_set_language", parser, json_language()))
    expect_identical(sexpr_of(native("c_ts_parse", parser, "[1]", NULL, 0)),
                     "(document (array (number)))")
  }
})
