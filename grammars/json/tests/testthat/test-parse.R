# language() itself is checked in test-module.R, which every module shares.
skip_if_not_installed("quillmoss")

test_that("a JSON document parses into pairs, arrays and scalars", {
  tree <- parse_text(paste(
    "{",
    "  \"name\": \"quill\\u00e9 \\\"moss\\\"\",",
    "  \"sizes\": [1, -2.5e3, 0.125],",
    "  \"flags\": {\"on\": true, \"off\": false, \"none\": null}",
    "}",
    sep = "\n"
  ), language())
  root <- tree_root(tree)
  expect_identical(node_type(root), "document")
  expect_false(node_has_error(root))

  object <- node_named_child(root, 1)
  pairs <- node_children(object, named = TRUE)
  expect_identical(
    vapply(pairs, function(p) node_text(node_child_by_field(p, "key")), ""),
    c("\"name\"", "\"sizes\"", "\"flags\"")
  )
  expect_identical(
    vapply(pairs, function(p) node_type(node_child_by_field(p, "value")), ""),
    c("string", "array", "object")
  )
  # This grammar's escape token ends after `\u`: the four hex digits are
  # string content of their own.
  parts <- node_children(node_child_by_field(pairs[[1]], "value"), named = TRUE)
  expect_identical(
    vapply(parts, node_type, ""),
    c(
      "string_content", "escape_sequence", "string_content",
      "escape_sequence", "string_content", "escape_sequence"
    )
  )
  expect_identical(
    vapply(parts, node_text, ""),
    c("quill", "\\u", "00e9 ", "\\\"", "moss", "\\\"")
  )
  sizes <- node_child_by_field(pairs[[2]], "value")
  expect_identical(
    vapply(node_children(sizes, named = TRUE), node_text, ""),
    c("1", "-2.5e3", "0.125")
  )
  flags <- node_children(node_child_by_field(pairs[[3]], "value"), named = TRUE)
  expect_identical(
    vapply(flags, function(p) node_type(node_child_by_field(p, "value")), ""),
    c("true", "false", "null")
  )
})

test_that("dropped language handles free nothing when collected", {
  text <- "[{\"a\": [1, 2, {\"b\": null}]}, \"x\"]"
  expected <- node_sexpr(tree_root(parse_text(text, language())))

  # Two hundred handles to the grammar are made and collected before the
  # parser is used.
  parser <- parser_new(language())
  for (i in 1:200) language()
  gc(full = TRUE)

  # The parser is gone before its tree is used.
  tree <- parser_parse(parser, text)
  rm(parser)
  gc(full = TRUE)
  expect_identical(node_sexpr(tree_root(tree)), expected)

  # The grammar is the same static record for every handle, before and
  # after collections.
  expect_identical(language(), language())
  expect_identical(node_sexpr(tree_root(parse_text(text, language()))), expected)
})

test_that("a language handle does not survive serialization", {
  restored <- unserialize(serialize(language(), NULL))
  expect_type(restored, "externalptr")
  expect_error(
    parser_new(restored),
    "`language` was restored from a saved workspace or freed; get it again from its grammar package.",
    fixed = TRUE
  )
  rm(restored)
  gc(full = TRUE)
  expect_identical(node_type(tree_root(parse_text("[]", language()))), "document")
})
