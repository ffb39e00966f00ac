skip_if_not_installed("quillmoss.json")

test_that("symbol and field tables agree with the lookups both ways", {
  json <- language_load("json")
  symbols <- language_symbols(json)
  expect_identical(names(symbols), c("symbol", "name", "named"))
  expect_identical(nrow(symbols), language_symbol_count(json))
  expect_identical(symbols$symbol, seq_len(language_symbol_count(json)) - 1L)
  expect_identical(language_symbol_name(json, symbols$symbol), symbols$name)
  named <- symbols[symbols$named %in% TRUE, ]
  expect_identical(language_symbol_for_name(json, named$name), named$symbol)
  anonymous <- symbols[symbols$named %in% FALSE, ]
  expect_identical(language_symbol_for_name(json, anonymous$name, named = FALSE), anonymous$symbol)
  expect_true(all(c("pair", "object", "string") %in% named$name))
  expect_true(all(c("{", ":", ",") %in% anonymous$name))

  expect_identical(language_fields(json), data.frame(field = 1:2, name = c("key", "value")))
  expect_identical(language_field_id_for_name(json, c("value", "key", "nope")), c(2L, 1L, NA))
  expect_identical(language_field_name_for_id(json, 0:3), c(NA, "key", "value", NA))
  expect_identical(language_field_count(json), 2L)

  expect_identical(language_symbol_for_name(json, c("nonsense", "")), c(NA_integer_, NA_integer_))
  expect_identical(language_symbol_name(json, c(65535, 65534, language_symbol_count(json))), c("ERROR", "_ERROR", NA))
  expect_identical(language_symbol_name(json, integer()), character())
})

test_that("next states follow the grammar's parse table", {
  json <- quillmoss.json::language()
  tree <- parse_text("[1]", json)
  number <- node_named_child(node_child(tree_root(tree), 1), 1)
  # The state after a node is the one the grammar moves to from the node's
  # own state on the node's symbol.
  expect_identical(
    language_next_state(json, node_parse_state(number), node_grammar_symbol(number)),
    node_next_parse_state(number)
  )
  states <- language_state_count(json)
  expect_identical(language_next_state(json, c(1, 1), c(65535, 65534)), c(0L, 0L))
  expect_error(language_next_state(json, states, 1),
    sprintf("`state` must hold parse states from 0 to %d, not the number %d.", states - 1, states), fixed = TRUE)
  expect_error(language_next_state(json, 1, language_symbol_count(json)),
    "`symbol` must hold symbols from 0 to", fixed = TRUE)
  expect_error(language_next_state(json, 1:2, 1:3),
    "`state` and `symbol` must have the same length, or one of them length 1.", fixed = TRUE)
})
