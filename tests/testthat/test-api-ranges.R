# Included ranges against what R can carry and against the text parsed:
# positions past the largest R integer, ranges that cut a UTF-8 character,
# ranges past the end of the text.

skip_if_not_installed("quillmoss.json")

one_range <- function(start, end, start_row = 0, start_col = start, end_row = 0, end_col = end) {
  data.frame(
    start_byte = start, start_row = start_row, start_col = start_col,
    end_byte = end, end_row = end_row, end_col = end_col
  )
}

beyond_start <- "must hold whole numbers from 0 to 2147483647."
beyond_end <- "must hold whole numbers from 0 to 2147483647, or 4294967295 for a range that runs to the end of the text."

test_that("positions past the largest R integer are refused when the ranges are set", {
  parser <- parser_new(json_lang())
  cases <- list(
    list(one_range(3e9, 3e9 + 10), paste("`ranges$start_byte`", beyond_start)),
    list(one_range(2^31, 2^31 + 10), paste("`ranges$start_byte`", beyond_start)),
    list(one_range(0, 2^31), paste("`ranges$end_byte`", beyond_end)),
    list(one_range(0, 4294967294), paste("`ranges$end_byte`", beyond_end)),
    list(one_range(0, 10, start_row = 2^31), paste("`ranges$start_row`", beyond_start)),
    list(one_range(0, 10, start_col = 3e9), paste("`ranges$start_col`", beyond_start)),
    list(one_range(0, 10, end_row = 2^31), paste("`ranges$end_row`", beyond_end)),
    # The open end is one value, not a bound.
    list(one_range(0, 4294967295, start_col = 4294967295), paste("`ranges$start_col`", beyond_start))
  )
  for (case in cases) {
    expect_error(parser_set_included_ranges(parser, case[[1]]), case[[2]], fixed = TRUE)
  }
  expect_identical(nrow(parser_included_ranges(parser)), 0L)
  tree <- parser_parse(parser, "[1, 2]")
  expect_identical(node_start_byte(tree_root(tree)), 0L)
  expect_identical(format(tree_root(tree)), "<quillmoss_node> document [0, 0] - [0, 6] [1, 2]")
})

test_that("the ranges of a whole parse can be given back: their end means the end of the text", {
  parser <- parser_new(json_lang())
  whole <- tree_included_ranges(parse_text("[1]", json_lang()))
  expect_identical(whole$end_byte, 4294967295)
  parser_set_included_ranges(parser, whole)
  text <- '{"a": [1, 2]}\n'
  tree <- parser_parse(parser, text)
  expect_identical(node_sexpr(tree_root(tree)), node_sexpr(tree_root(parse_text(text, json_lang()))))
  expect_identical(tree_included_ranges(tree), whole)
  # An open end after a first range that ends before it.
  parser_set_included_ranges(parser, rbind(one_range(0, 3), one_range(10, 4294967295, end_row = 4294967295,
    end_col = 4294967295)))
  tree <- parser_parse(parser, "[1]  skip [2]")
  expect_identical(node_text(tree_root(tree)), "[1]  skip [2]")
  expect_identical(node_sexpr(tree_root(tree)), "(document (array (number)) (array (number)))")
})

test_that("a range that cuts a UTF-8 character is refused when the text is parsed", {
  parser <- parser_new(json_lang())
  text <- '["caf\u00e9", "\u540d", "\U0001F600"]'
  bytes <- charToRaw(text)
  e_acute <- which(bytes == as.raw(0xC3)) - 1
  cases <- list(
    list(one_range(e_acute + 1, 20), "Included range 1 starts at byte 6"),
    list(one_range(0, e_acute + 1), "Included range 1 ends at byte 6"),
    list(one_range(0, 13), "Included range 1 ends at byte 13"),
    list(one_range(0, 20), "Included range 1 ends at byte 20"),
    list(rbind(one_range(0, 1), one_range(12, 20)), "Included range 2 starts at byte 12")
  )
  for (case in cases) {
    parser_set_included_ranges(parser, case[[1]])
    expect_error(parser_parse(parser, text),
      paste0(case[[2]], ", inside a UTF-8 character of `text`: ranges must start and end between characters."),
      fixed = TRUE)
  }
  # Ranges on character boundaries: every text cell is valid UTF-8.
  parser_set_included_ranges(parser, rbind(one_range(0, e_acute), one_range(e_acute + 2, nchar(text, "bytes"))))
  table <- node_descendants(tree_root(parser_parse(parser, text)))
  expect_true(all(validUTF8(table$text)))
  expect_false(anyNA(nchar(table$text)))
})

test_that("a range that starts past the end of the text is refused when the text is parsed", {
  parser <- parser_new(json_lang())
  old <- parser_parse(parser, "[1]")
  parser_set_included_ranges(parser, one_range(100, 200))
  message <- "Included range 1 starts at byte 100, past the end of `text` (3 bytes)."
  expect_error(parser_parse(parser, "[1]"), message, fixed = TRUE)
  expect_error(parser_parse(parser, "[1]", old_tree = old), message, fixed = TRUE)
  expect_error(parser_reparse(parser, old, "[1]"), message, fixed = TRUE)
  parser_set_included_ranges(parser, rbind(one_range(0, 3), one_range(5, 7)))
  expect_error(parser_parse(parser, "[1] "),
    "Included range 2 starts at byte 5, past the end of `text` (4 bytes).", fixed = TRUE)
  # A range may start at the very end, or end past it.
  expect_identical(node_text(tree_root(parser_parse(parser, "[1]  "))), "[1]  ")
  parser_set_included_ranges(parser, one_range(1, 200))
  tree <- parser_parse(parser, " [1]")
  expect_identical(node_sexpr(tree_root(tree)), "(document (array (number)))")
  expect_identical(node_text(tree_root(tree)), "[1]")
})

test_that("rows and columns that would pass the largest R integer are refused when the text is parsed", {
  parser <- parser_new(json_lang())
  room <- .Machine$integer.max
  parser_set_included_ranges(parser, one_range(0, 100, start_row = room - 1, start_col = 0))
  root <- tree_root(parser_parse(parser, "[1,\n2]"))
  expect_identical(node_end_point(root), c(row = room, column = 2L))
  expect_error(parser_parse(parser, "[1,\n2\n]"), paste(
    "Included range 1 starts at row 2147483646, column 0: positions in `text` would pass 2147483647,",
    "the largest an R integer holds."
  ), fixed = TRUE)
  parser_set_included_ranges(parser, one_range(0, 100, start_col = room - 3))
  expect_identical(node_end_point(tree_root(parser_parse(parser, "[1]"))), c(row = 0L, column = room))
  # After a line break, columns start again.
  expect_identical(node_end_point(tree_root(parser_parse(parser, "[1\n, 2]"))), c(row = 1L, column = 4L))
  expect_error(parser_parse(parser, "[1, 2]"), paste(
    "Included range 1 starts at row 0, column 2147483644: positions in `text` would pass 2147483647,",
    "the largest an R integer holds."
  ), fixed = TRUE)
})
