# Tree handles: the finalizer, the root node and the root node with offset.

text <- '{"a": [1, true]}'

test_that("registering the finalizer returns NULL and leaves the handle usable", {
  parser <- json_parser()
  tree <- native("c_ts_parse", parser, text, NULL, 0)
  root <- native("c_ts_tree_root_node", tree)
  expect_null(native("c_ts_tree_register_finalizer", tree))
  # Twice is harmless: the second run finds the handle already cleared.
  expect_null(native("c_ts_tree_register_finalizer", tree))
  expect_identical(native("c_ts_tree_root_node", tree), root)
  expect_identical(native("c_ts_node_text", root, text), text)
  rm(tree, root)
  expect_no_error(gc())
  # R itself refuses a value that cannot carry a finalizer.
  expect_error(native("c_ts_tree_register_finalizer", "tree"),
               "can only weakly reference/finalize reference objects",
               fixed = TRUE)
})

test_that("the root node is a 32-byte node value of the whole text", {
  parsed <- json_parse(text)
  root <- parsed$root
  expect_identical(typeof(root), "raw")
  expect_length(root, 32)
  expect_identical(native("c_ts_tree_root_node", parsed$tree), root)
  expect_false(native("c_ts_node_is_null", root))
  expect_identical(native("c_ts_node_type", root), "document")
  expect_null(native("c_ts_node_parent", root))
  expect_identical(native("c_ts_node_start_byte", root), 0L)
  expect_identical(native("c_ts_node_end_byte", root), nchar(text, "bytes"))
})

test_that("cleared trees and non-handles are refused by both root routines", {
  tree <- json_parse(text)$tree
  # The freed check comes before the offsets are read.
  calls <- list(
    function(t) native("c_ts_tree_root_node", t),
    function(t) native("c_ts_tree_root_node_with_offset", t, "x", NULL, list())
  )
  for (call in calls) {
    expect_error(call(restored(tree)), "tree has been freed", fixed = TRUE)
    expect_error(call("tree"),
                 "tree handle must be an external pointer, not a character vector",
                 fixed = TRUE)
    expect_error(call(NULL), "tree handle must be an external pointer, not NULL",
                 fixed = TRUE)
  }
})

test_that("a root with a zero offset is the plain root, byte for byte", {
  parsed <- json_parse(text)
  for (zero in list(0L, 0, FALSE)) {
    expect_identical(
      native("c_ts_tree_root_node_with_offset", parsed$tree, zero, zero, zero),
      parsed$root
    )
  }
})

test_that("an offset moves the root and every node below it", {
  parsed <- json_parse(text)
  shifted <- native("c_ts_tree_root_node_with_offset", parsed$tree, 10L, 2L, 0L)
  expect_identical(native("c_ts_node_start_byte", shifted), 10L)
  expect_identical(native("c_ts_node_end_byte", shifted), 26L)
  expect_identical(native("c_ts_node_start_point", shifted),
                   c(row = 2L, column = 0L))
  expect_identical(native("c_ts_node_end_point", shifted),
                   c(row = 2L, column = 16L))

  # The whole table moves: bytes by 10, rows by 2, and the text cut from a
  # source whose bytes sit at the shifted offsets is unchanged.
  padded <- paste0("\n\n        ", text)
  plain <- native("c_ts_node_descendants_df", parsed$root, text)
  moved <- native("c_ts_node_descendants_df", shifted, padded)
  expected <- plain
  expected[c("start_byte", "end_byte")] <- plain[c("start_byte", "end_byte")] + 10L
  expected[c("start_row", "end_row")] <- plain[c("start_row", "end_row")] + 2L
  expect_identical(moved, expected)

  # The source the tree was parsed from is too short for the shifted root.
  expect_error(
    native("c_ts_node_text", shifted, text),
    "`source` has 16 bytes but the node ends at byte 26: pass the text the tree was parsed from",
    fixed = TRUE
  )
})

test_that("a column offset moves the first row only", {
  parsed <- json_parse('{\n"a": 1}')
  shifted <- native("c_ts_tree_root_node_with_offset", parsed$tree, 0L, 3L, 5L)
  pair <- json_child(shifted, 0, 0)
  expect_identical(native("c_ts_node_start_point", shifted),
                   c(row = 3L, column = 5L))
  expect_identical(native("c_ts_node_start_point", pair),
                   c(row = 4L, column = 0L))
  expect_identical(native("c_ts_node_end_point", pair),
                   c(row = 4L, column = 6L))
})

test_that("negative and NA offsets reach the runtime as unsigned numbers", {
  parsed <- json_parse(text)
  # -1 is 4294967295: the start wraps to 4294967295 (-1 as an R integer)
  # and the end to one byte before the plain end.
  wrapped <- native("c_ts_tree_root_node_with_offset", parsed$tree, -1L, 0L, 0L)
  expect_identical(native("c_ts_node_start_byte", wrapped), -1L)
  expect_identical(native("c_ts_node_end_byte", wrapped), 15L)
  # NA is 2147483648, which R reads back as NA; the end lies past 2^31.
  far <- native("c_ts_tree_root_node_with_offset", parsed$tree, NA, NA, NA)
  expect_identical(native("c_ts_node_start_byte", far), NA_integer_)
  expect_identical(native("c_ts_node_start_point", far),
                   c(row = NA_integer_, column = NA_integer_))
  expect_error(
    native("c_ts_node_text", far, text),
    "`source` has 16 bytes but the node ends at byte 2147483664: pass the text the tree was parsed from",
    fixed = TRUE
  )
})

test_that("tree_misparses() reports the constructs R reads otherwise, only where their parts touch", {
  skip_if_not_installed("quillmoss.r")
  r <- language_load("r")
  cases <- list(
    list("x <- 0x1p+53\n", "hex_float", "x <- 0x1p+53"),
    list("{\n  0x1.8p3\n}\n", "hex_float", "0x1.8p3"),
    list("..2dge\n", "dots_symbol", "..2dge"),
    list("f(NULL = 1)\n", "argument_name", "NULL"),
    list("list(return = 1)\n", "argument_name", "return"),
    # Two expressions on two lines, as R reads them too: not misparses.
    list("i <- ..1\nx\n", character(), character()),
    list("function(...) {\n  i <- ..1\n  j\n}\n", character(), character()),
    list("w <- 0x1\np1 <- 2\n", character(), character()),
    list("x <- 0x1F\n.5\n", character(), character()),
    list("f(a = NULL, b = 1)\n", character(), character()),
    list("", character(), character())
  )
  for (case in cases) {
    found <- tree_misparses(parse_text(case[[1]], r))
    expect_identical(found$construct, case[[2]], label = case[[1]])
    expect_identical(found$text, case[[3]], label = case[[1]])
    expect_true(all(nzchar(found$why)))
  }
  several <- tree_misparses(parse_text("a <- ..1\nb <- 0x1p3\nf(NULL = 2)\n", r))
  expect_identical(several$construct, c("hex_float", "argument_name"))
  expect_identical(several$start_row, c(1L, 2L))
  expect_identical(node_text(several$node[[2]]), "NULL")
  expect_s3_class(several, "quillmoss_table")
})

test_that("tree_misparses() says so for a grammar without a misparses query", {
  skip_if_not_installed("quillmoss.json")
  tree <- parse_text("[1]", language_load("json"))
  expect_error(tree_misparses(tree), class = "quillmoss_error",
    regexp = "The grammar of json ships no misparses query (misparses.scm): tree_misparses() knows no misread code in it.",
    fixed = TRUE)
  expect_error(tree_misparses("x"), class = "quillmoss_error")
})
