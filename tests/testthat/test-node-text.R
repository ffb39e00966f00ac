# A node's slice of its source text, and the s-expression of its subtree.

test_that("a node's text is its own slice of the source", {
  # Five bytes: the second number is byte 3 alone.
  parsed <- json_parse("[1,2]")
  array <- json_child(parsed$root, 0)
  expect_identical(native("c_ts_node_text", json_child(array, 1), parsed$text),
                   "2")
  expect_identical(native("c_ts_node_text", array, parsed$text), "[1,2]")

  text <- '{"a": [1,\n true]} // c'
  parsed <- json_parse(text)
  cases <- list(
    list(integer(), text),
    list(0, '{"a": [1,\n true]}'),
    list(c(0, 1), '"a": [1,\n true]'),
    list(c(0, 1, 0, 1), "a"),
    list(c(0, 1, 2), "[1,\n true]"),
    list(c(0, 1, 2, 2), ","),
    list(1, "// c")
  )
  for (case in cases) {
    node <- json_any_child(parsed$root, case[[1]])
    expect_identical(native("c_ts_node_text", node, text), case[[2]])
  }
})

test_that("only the first element of the source is read", {
  parsed <- json_parse("[1]")
  expect_identical(native("c_ts_node_text", parsed$root, c("[1]", "xyz")),
                   "[1]")
})

test_that("zero-width and wrapped-around nodes have empty text", {
  parsed <- json_parse("[1")
  missing <- json_any_child(parsed$root, 0, 2)
  expect_true(native("c_ts_node_is_missing", missing))
  expect_identical(native("c_ts_node_text", missing, parsed$text), "")

  # With a byte offset of -1 the root starts at 4294967295 and ends at byte
  # 1: the range is reversed and the text empty, not an error.
  wrapped <- native("c_ts_tree_root_node_with_offset", parsed$tree, -1L, 0L, 0L)
  expect_identical(native("c_ts_node_text", wrapped, ""), "")
})

test_that("multi-byte text comes back marked UTF-8, end minus start bytes long", {
  text <- '["h\u00e9 \u4e16", 1]'
  parsed <- json_parse(text)
  content <- json_child(parsed$root, 0, 0, 0)
  slice <- native("c_ts_node_text", content, text)
  expect_identical(slice, "h\u00e9 \u4e16")
  expect_identical(Encoding(slice), "UTF-8")
  expect_identical(
    nchar(slice, "bytes"),
    native("c_ts_node_end_byte", content) - native("c_ts_node_start_byte", content)
  )
  # The number after it is plain ASCII.
  number <- native("c_ts_node_text", json_child(parsed$root, 0, 1), text)
  expect_identical(number, "1")
  expect_identical(Encoding(number), "unknown")
})

test_that("a source shorter than the node is refused, not read past its end", {
  text <- '{"a": [1, true]}'
  parsed <- json_parse(text)
  cases <- list(
    list(parsed$root, substr(text, 1, 15), 15, 16),
    list(parsed$root, "", 0, 16),
    # NA_character_ is stored as the two bytes NA.
    list(parsed$root, NA_character_, 2, 16),
    list(json_child(parsed$root, 0, 0, 1), "{\"a\": [1, ", 10, 15)
  )
  for (case in cases) {
    expect_error(
      native("c_ts_node_text", case[[1]], case[[2]]),
      sprintf("`source` has %d bytes but the node ends at byte %d: pass the text the tree was parsed from",
              case[[3]], case[[4]]),
      fixed = TRUE
    )
  }
  # A source that reaches the node's end is enough, whatever follows.
  brace <- json_any_child(parsed$root, 0, 0)
  expect_identical(native("c_ts_node_text", brace, "{"), "{")
})

test_that("a source that is not a non-empty character vector is refused", {
  parsed <- json_parse("[1]")
  cases <- list(
    list(character(), "an empty character vector"),
    list(NULL, "NULL"),
    list(1L, "an integer vector"),
    list(list("[1]"), "a list"),
    list(charToRaw("[1]"), "a raw vector of length 3")
  )
  for (case in cases) {
    expect_error(
      native("c_ts_node_text", parsed$root, case[[1]]),
      paste("`source` must be a character vector with at least one element,",
            "not", case[[2]]),
      fixed = TRUE
    )
  }
})

test_that("s-expressions render the subtree in the runtime's notation", {
  cases <- list(
    list('{"a": [1, true]}', integer(),
         "(document (object (pair key: (string (string_content)) value: (array (number) (true)))))"),
    list('{"a": [1, true]}', c(0, 1),
         "(pair key: (string (string_content)) value: (array (number) (true)))"),
    list('{"a": [1, true]}', c(0, 0), '("{")'),
    list("[1", integer(), '(document (array (number) (MISSING "]")))'),
    list("[1", c(0, 2), '(MISSING "]")'),
    list("[1 2]", integer(), "(document (array (ERROR (number)) (number)))"),
    list("[1] // c", integer(), "(document (array (number)) (comment))"),
    list("", integer(), "(document)")
  )
  for (case in cases) {
    parsed <- json_parse(case[[1]])
    node <- json_any_child(parsed$root, case[[2]])
    expect_identical(native("c_ts_node_sexpr", node), case[[3]])
  }
})

test_that("repeated s-expressions are equal, with or without an offset", {
  parsed <- json_parse(json_objects_text(50))
  first <- native("c_ts_node_sexpr", parsed$root)
  expect_true(startsWith(first, "(document (array (object"))
  repeated <- vapply(1:200, function(i) native("c_ts_node_sexpr", parsed$root),
                     character(1))
  expect_identical(unique(repeated), first)
  shifted <- native("c_ts_tree_root_node_with_offset", parsed$tree, 10L, 2L, 0L)
  expect_identical(native("c_ts_node_sexpr", shifted), first)
})
