# Parsing only stretches of a text, and reading back the ranges a tree was
# parsed with.

# A Markdown-like document with two JSON blocks, and the byte ranges and
# points of the two blocks.
embedded <- local({
  pieces <- c(
    "# Settings\n\nSome text, caf\u00e9 and \u540d.\n```json\n",
    '{"a": [1, 2],\n "b": "x"}',
    "\n```\n\nMore {text} here, [not json.\n```json\n",
    "[true, null]",
    "\n```\n"
  )
  text <- paste(pieces, collapse = "")
  ends <- cumsum(nchar(pieces, type = "bytes"))
  starts <- c(ends[1], ends[3])
  stops <- c(ends[2], ends[4])
  start_points <- lapply(starts, text_point, text = text)
  end_points <- lapply(stops, text_point, text = text)
  list(
    text = text,
    json = pieces[c(2, 4)],
    ranges = list(
      as.double(starts),
      as.double(vapply(start_points, `[`, 1L, 1)),
      as.double(vapply(start_points, `[`, 1L, 2)),
      as.double(stops),
      as.double(vapply(end_points, `[`, 1L, 1)),
      as.double(vapply(end_points, `[`, 1L, 2))
    )
  )
})

set_ranges <- function(parser, ranges) {
  do.call(native, c(list("c_ts_parser_set_included_ranges", parser), ranges))
}

tree_ranges <- function(tree) native("c_ts_tree_included_ranges", tree)

whole_document <- list(0, 0, 0, 4294967295, 4294967295, 4294967295)

# Texts of the named children of the root.
top_level_texts <- function(parsed) {
  values <- native("c_ts_node_children", parsed$root, TRUE)
  vapply(values, function(node) native("c_ts_node_text", node, parsed$text),
         "")
}

test_that("two ranges parse the JSON embedded in another text", {
  parser <- json_parser()
  expect_true(set_ranges(parser, embedded$ranges))
  parsed <- json_parse(embedded$text, parser = parser)

  expect_false(native("c_ts_node_has_error", parsed$root))
  expect_identical(top_level_texts(parsed), embedded$json)
  expect_identical(
    native("c_ts_node_sexpr", parsed$root),
    paste0("(document (object (pair key: (string (string_content)) ",
           "value: (array (number) (number))) (pair key: ",
           "(string (string_content)) value: (string (string_content)))) ",
           "(array (true) (null)))")
  )
  # Positions are those of the whole text.
  array <- json_child(parsed$root, 1)
  expect_identical(native("c_ts_node_start_byte", array),
                   as.integer(embedded$ranges[[1]][2]))
  expect_identical(native("c_ts_node_start_point", array),
                   c(row = as.integer(embedded$ranges[[2]][2]),
                     column = as.integer(embedded$ranges[[3]][2])))
  expect_identical(tree_ranges(parsed$tree), embedded$ranges)

  # The same text parsed whole is no JSON.
  whole <- json_parse(embedded$text)
  expect_true(native("c_ts_node_has_error", whole$root))
})

test_that("the parser keeps its ranges for every later parse", {
  parser <- json_parser()
  expect_true(set_ranges(parser, embedded$ranges))
  for (i in 1:2) {
    parsed <- json_parse(embedded$text, parser = parser)
    expect_identical(top_level_texts(parsed), embedded$json)
  }
})

test_that("zero ranges are accepted and the whole text is parsed again", {
  parser <- json_parser()
  expect_true(set_ranges(parser, embedded$ranges))
  expect_true(set_ranges(parser, rep(list(double()), 6)))
  text <- '{"whole": [1, 2, 3]}'
  parsed <- json_parse(text, parser = parser)
  expect_identical(top_level_texts(parsed), text)
  expect_identical(tree_ranges(parsed$tree), whole_document)
})

test_that("a tree parsed without ranges covers the whole document", {
  parsed <- json_parse("[1]")
  ranges <- tree_ranges(parsed$tree)
  expect_identical(ranges, whole_document)
  expect_null(names(ranges))
  expect_null(attributes(ranges))
})

test_that("the ranges come back as six unnamed double columns", {
  parser <- json_parser()
  three <- list(c(0, 4, 9), c(0, 0, 1), c(0, 4, 0), c(3, 7, 12),
                c(0, 0, 1), c(3, 7, 3))
  expect_true(set_ranges(parser, three))
  parsed <- json_parse("[1] [2] \n[3]", parser = parser)
  ranges <- tree_ranges(parsed$tree)
  expect_type(ranges, "list")
  expect_length(ranges, 6)
  expect_null(attributes(ranges))
  for (column in ranges) {
    expect_type(column, "double")
    expect_length(column, 3)
    expect_null(attributes(column))
  }
  expect_identical(ranges, three)
  expect_identical(top_level_texts(parsed), c("[1]", "[2]", "[3]"))
})

test_that("values above 2^31 round-trip unchanged", {
  parser <- json_parser()
  big <- list(
    c(0, 2^31 + 3),
    c(0, 2^31),
    c(0, 7),
    c(6, 4294967295),
    c(0, 4294967294),
    c(6, 2^31 + 1)
  )
  expect_true(set_ranges(parser, big))
  parsed <- json_parse("[1, 2]", parser = parser)
  expect_identical(tree_ranges(parsed$tree), big)
  expect_identical(native("c_ts_node_sexpr", parsed$root),
                   "(document (array (number) (number)))")
})

test_that("fractional values are truncated toward zero", {
  parser <- json_parser()
  expect_true(set_ranges(parser, list(0.5, 0.9, 0.1, 3.9, 0.99, 3.5)))
  parsed <- json_parse("[1]   [2]", parser = parser)
  expect_identical(tree_ranges(parsed$tree), list(0, 0, 0, 3, 0, 3))
  expect_identical(top_level_texts(parsed), "[1]")
})

test_that("ranges out of order are refused and the old ones stay", {
  parser <- json_parser()
  expect_true(set_ranges(parser, embedded$ranges))
  swap <- function(ranges, f) lapply(ranges, f)
  refused <- list(
    reversed = swap(embedded$ranges, rev),
    overlapping = replace(embedded$ranges, 1,
                          list(c(embedded$ranges[[1]][1],
                                 embedded$ranges[[4]][1] - 1))),
    backwards = list(10, 0, 10, 5, 0, 5),
    "backwards second" = replace(embedded$ranges, 4,
                                 list(c(embedded$ranges[[4]][1],
                                        embedded$ranges[[1]][2] - 1)))
  )
  for (case in names(refused)) {
    expect_false(set_ranges(parser, refused[[case]]), label = case)
    parsed <- json_parse(embedded$text, parser = parser)
    expect_identical(tree_ranges(parsed$tree), embedded$ranges, label = case)
    expect_identical(top_level_texts(parsed), embedded$json, label = case)
  }
})

test_that("only bytes decide the order of ranges", {
  parser <- json_parser()
  # Points that run backwards while the bytes run forwards.
  odd <- list(c(0, 4), c(5, 1), c(0, 0), c(3, 7), c(5, 1), c(3, 3))
  expect_true(set_ranges(parser, odd))
  parsed <- json_parse("[1] [2]", parser = parser)
  expect_identical(tree_ranges(parsed$tree), odd)
})

test_that("malformed columns are refused before they reach the runtime", {
  parser <- json_parser()
  expect_true(set_ranges(parser, embedded$ranges))
  good <- embedded$ranges
  cases <- list(
    list(at = 5, value = c(1L, 2L),
         message = "`end_row` must be a double vector, not an integer vector"),
    list(at = 1, value = c(1L, 2L),
         message = "`start_byte` must be a double vector, not an integer vector"),
    list(at = 3, value = c("0", "1"),
         message = "`start_col` must be a double vector, not a character vector"),
    list(at = 4, value = NULL,
         message = "`end_byte` must be a double vector, not NULL"),
    list(at = 6, value = 1,
         message = "`end_col` must have the length of `start_byte` (2), not 1"),
    list(at = 2, value = c(0, 1, 2),
         message = "`start_row` must have the length of `start_byte` (2), not 3"),
    list(at = 1, value = c(NA, 1),
         message = "`start_byte` must be a finite number, not NA"),
    list(at = 4, value = c(10, Inf),
         message = "`end_byte` must be a finite number, not an infinite or huge number"),
    list(at = 3, value = c(0, NaN),
         message = "`start_col` must be a finite number, not NaN")
  )
  for (case in cases) {
    ranges <- good
    ranges[case$at] <- list(case$value)
    expect_error(set_ranges(parser, ranges), case$message, fixed = TRUE)
  }
  # A first column of another length: the others are measured against it.
  expect_error(set_ranges(parser, c(list(1), good[-1])),
               "`start_row` must have the length of `start_byte` (1), not 2",
               fixed = TRUE)
  parsed <- json_parse(embedded$text, parser = parser)
  expect_identical(tree_ranges(parsed$tree), embedded$ranges)
})

test_that("cleared parser and tree handles are refused", {
  parsed <- json_parse("[1]")
  expect_error(set_ranges(restored(parsed$parser), whole_document),
               "parser has been freed", fixed = TRUE)
  expect_error(tree_ranges(restored(parsed$tree)),
               "tree has been freed", fixed = TRUE)
  expect_error(tree_ranges(NULL),
               "tree handle must be an external pointer, not NULL",
               fixed = TRUE)
  # The parser is checked before any column is looked at.
  expect_error(set_ranges(restored(parsed$parser), rep(list("x"), 6)),
               "parser has been freed", fixed = TRUE)
})
