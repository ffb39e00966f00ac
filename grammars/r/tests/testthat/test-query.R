skip_if_not_installed("quillmoss")

test_that("string content is one alias over two grammar rules", {
  tree <- parse_text("x <- c(\"double\", 'single')", language())
  found <- captures_of(tree, "(string_content) @content")
  expect_identical(found$type, c("string_content", "string_content"))
  expect_identical(
    found$grammar_type,
    c("_double_quoted_string_content", "_single_quoted_string_content")
  )
  expect_identical(found$text, c("double", "single"))
})

test_that("arguments of calls and subsets share a name but not a grammar symbol", {
  tree <- parse_text("f(x)\nx[1]\nx[[1]]", language())
  query <- query_new(language(), "(_ arguments: (arguments) @args) @owner")
  found <- query_captures(query, tree_root(tree))
  owners <- found$node[found$name == "owner"]
  args <- found$node[found$name == "args"]
  expect_identical(vapply(owners, node_type, ""), c("call", "subset", "subset2"))
  expect_identical(vapply(args, node_type, ""), rep("arguments", 3))
  expect_identical(vapply(args, node_grammar_type, ""), rep("arguments", 3))

  symbols <- vapply(args, node_symbol, 1L)
  grammar_symbols <- vapply(args, node_grammar_symbol, 1L)
  expect_identical(length(unique(symbols)), 1L)
  expect_identical(length(unique(grammar_symbols)), 3L)
  expect_identical(language_symbol_name(language(), grammar_symbols), rep("arguments", 3))
})
