test_that("language() is one static grammar handle", {
  expect_type(language(), "externalptr")
  expect_identical(language(), language())
})

test_that("a JSON document parses into pairs, arrays and scalars", {
  parsed <- parse_text(paste(
    "{",
    "  \"name\": \"quill\\u00e9 \\\"moss\\\"\",",
    "  \"sizes\": [1, -2.5e3, 0.125],",
    "  \"flags\": {\"on\": true, \"off\": false, \"none\": null}",
    "}",
    sep = "\n"
  ))
  expect_identical(node_type(parsed$root), "document")
  expect_false(native("c_ts_node_has_error", parsed$root))

  object <- named_children(parsed$root)[[1]]
  pairs <- named_children(object)
  expect_identical(
    vapply(pairs, function(p) node_text(parsed, field(p, "key")), ""),
    c("\"name\"", "\"sizes\"", "\"flags\"")
  )
  expect_identical(
    vapply(pairs, function(p) node_type(field(p, "value")), ""),
    c("string", "array", "object")
  )
  # This grammar's escape token ends after `\u`: the four hex digits are
  # string content of their own.
  parts <- named_children(field(pairs[[1]], "value"))
  expect_identical(
    vapply(parts, node_type, ""),
    c(
      "string_content", "escape_sequence", "string_content",
      "escape_sequence", "string_content", "escape_sequence"
    )
  )
  expect_identical(
    vapply(parts, function(e) node_text(parsed, e), ""),
    c("quill", "\\u", "00e9 ", "\\\"", "moss", "\\\"")
  )
  expect_identical(
    vapply(named_children(field(pairs[[2]], "value")), function(n) node_text(parsed, n), ""),
    c("1", "-2.5e3", "0.125")
  )
  flags <- named_children(field(pairs[[3]], "value"))
  expect_identical(
    vapply(flags, function(p) node_type(field(p, "value")), ""),
    c("true", "false", "null")
  )
})

test_that("dropped language handles free nothing when collected", {
  text <- "[{\"a\": [1, 2, {\"b\": null}]}, \"x\"]"
  expected <- native("c_ts_node_sexpr", parse_text(text)$root)

  # The handle that bound this parser is gone before the parser is used.
  parser <- native("c_ts_parser_new")
  stopifnot(native("c_ts_parser_set_language", parser, language()))
  for (i in 1:200) language()
  gc(full = TRUE)

  tree <- native("c_ts_parse", parser, text, NULL, 0)
  native("c_ts_tree_register_finalizer", tree)
  rm(parser)
  gc(full = TRUE)
  root <- native("c_ts_tree_root_node", tree)
  expect_identical(native("c_ts_node_sexpr", root), expected)

  # The grammar is the same static record for every handle, before and
  # after collections.
  expect_identical(language(), language())
  expect_identical(native("c_ts_node_sexpr", parse_text(text)$root), expected)
})

test_that("a language handle does not survive serialization", {
  parser <- native("c_ts_parser_new")
  restored <- unserialize(serialize(language(), NULL))
  expect_type(restored, "externalptr")
  expect_error(
    native("c_ts_parser_set_language", parser, restored),
    "language has been freed",
    fixed = TRUE
  )
  rm(restored)
  gc(full = TRUE)
  expect_true(native("c_ts_parser_set_language", parser, language()))
})
