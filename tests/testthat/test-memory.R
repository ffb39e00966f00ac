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

test_that("trees made and dropped in any order stay whole and give all their memory back", {
  probe <- parse_text("[1]", json_language())
  skip_if(quillmoss_memory()[["live_bytes"]] == 0, "the C library here does not size its blocks")
  set.seed(42)
  # Sizes from a handful of nodes to thousands, so that small blocks of
  # every size fill many slabs, which then empty in a random order; R code
  # and nested arrays make blocks of other sizes than JSON objects do.
  texts <- c(
    vapply(c(1, 3, 40, 700, 3000, 9000), json_objects_text, character(1)),
    json_nested_arrays(500),
    strrep("f <- function(x, y = 2) { if (x) list(a = x[[1]], b = y$z) else NULL }\n", 300)
  )
  languages <- list(json_language(), language_load("r"))
  gc()
  start <- quillmoss_memory()[["live_bytes"]]
  trees <- list()
  expected <- character()
  is_r <- startsWith(texts, "f <-")
  made_from <- sample(rep(seq_along(texts), 3))
  for (i in made_from) {
    trees[[length(trees) + 1]] <- parse_text(texts[[i]], languages[[if (is_r[[i]]) 2 else 1]])
    expected[[length(trees)]] <- node_sexpr(tree_root(trees[[length(trees)]]))
  }
  # Reparses share subtrees with the trees they came from.
  parser <- parser_new(json_language())
  for (i in which(made_from %in% which(!is_r) & made_from > 2)[1:3]) {
    trees[[length(trees) + 1]] <- parser_reparse(parser, trees[[i]], sub("\"k\": 1,", "\"k\": 10,", tree_text(trees[[i]])))
    expected[[length(trees)]] <- node_sexpr(tree_root(parse_text(tree_text(trees[[length(trees)]]), json_language())))
  }
  rm(parser)
  order <- sample(seq_along(trees))
  for (batch in split(order, rep(1:5, length.out = length(order)))) {
    trees[batch] <- list(NULL)
    gc()
    for (i in which(!vapply(trees, is.null, logical(1)))) {
      expect_identical(node_sexpr(tree_root(trees[[i]])), expected[[i]])
    }
    # Blocks freed by the dropped trees are taken by new ones.
    again <- parse_text(texts[[4]], json_language())
    expect_identical(node_sexpr(tree_root(again)), node_sexpr(tree_root(parse_text(texts[[4]], json_language()))))
    rm(again)
  }
  rm(trees)
  gc()
  expect_identical(quillmoss_memory()[["live_bytes"]], start)
})
