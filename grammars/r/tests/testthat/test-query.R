test_that("string content is one alias over two grammar rules", {
  parsed <- parse_text("x <- c(\"double\", 'single')")
  found <- query_captures(parsed, "(string_content) @content")
  expect_identical(found$type, c("string_content", "string_content"))
  expect_identical(
    found$grammar_type,
    c("_double_quoted_string_content", "_single_quoted_string_content")
  )
  expect_identical(found$text, c("double", "single"))
})

test_that("arguments of calls and subsets share a name but not a grammar symbol", {
  parsed <- parse_text("f(x)\nx[1]\nx[[1]]")
  query <- native("c_ts_query_new", language(), "(_ arguments: (arguments) @args) @owner")
  found <- native("c_ts_query_captures", query, parsed$root)
  owners <- found$node[found$name == "owner"]
  args <- found$node[found$name == "args"]
  expect_identical(vapply(owners, node_type, ""), c("call", "subset", "subset2"))
  expect_identical(vapply(args, node_type, ""), rep("arguments", 3))
  expect_identical(vapply(args, grammar_type, ""), rep("arguments", 3))

  symbols <- vapply(args, function(n) native("c_ts_node_symbol", n), 1L)
  grammar_symbols <- vapply(args, function(n) native("c_ts_node_grammar_symbol", n), 1L)
  expect_identical(length(unique(symbols)), 1L)
  expect_identical(length(unique(grammar_symbols)), 3L)
  expect_identical(
    vapply(grammar_symbols, function(s) {
      native("c_ts_language_symbol_name", language(), s)
    }, ""),
    rep("arguments", 3)
  )
})
