# The runtime's memory as quillmoss_memory() counts it, and the collections
# the package asks for so that dropped trees do not pile up unseen.

test_that("quillmoss_memory() counts what trees hold and what they give back", {
  probe <- parse_text("[1]", json_language())
  memory <- quillmoss_memory()
  expect_named(memory, c("live_bytes", "peak_bytes", "live_blocks", "allocations",
                         "collections", "collect_above"))
  expect_type(memory, "double")
  skip_if(memory[["live_bytes"]] == 0, "the C library here does not size its blocks")

  gc()
  before <- quillmoss_memory()
  tree <- parse_text(json_objects_text(2000), json_language())
  during <- quillmoss_memory()
  expect_gt(during[["live_bytes"]] - before[["live_bytes"]], 100000)
  expect_gt(during[["allocations"]], before[["allocations"]])
  expect_gte(during[["peak_bytes"]], during[["live_bytes"]])
  # An s-expression's string and a tree's included ranges are handed over
  # by the runtime and freed through the same count.
  node_sexpr(tree_root(tree))
  tree_included_ranges(tree)
  rm(tree)
  gc()
  expect_identical(quillmoss_memory()[["live_bytes"]], before[["live_bytes"]])
})

test_that("dropped trees are collected without gc()", {
  probe <- parse_text("[1]", json_language())
  skip_if(quillmoss_memory()[["live_bytes"]] == 0, "the C library here does not size its blocks")
  text <- json_objects_text(15000)
  parser <- parser_new(json_language())
  gc()
  start <- quillmoss_memory()
  tree <- parser_parse(parser, text)
  one_tree <- quillmoss_memory()[["live_bytes"]] - start[["live_bytes"]]
  highest <- 0
  for (i in 1:15) {
    tree <- parser_parse(parser, text)
    highest <- max(highest, quillmoss_memory()[["live_bytes"]])
  }
  after <- quillmoss_memory()
  # Left to R, the 16 trees would all be alive here.
  expect_gt(16 * one_tree, start[["collect_above"]] + 2 * one_tree)
  expect_gt(after[["collections"]], start[["collections"]])
  expect_lte(highest, start[["collect_above"]] + 2 * one_tree)
})
