# language() itself is checked in test-module.R, which every module shares.
skip_if_not_installed("quillmoss")

test_that("the sample module parses without an error", {
  tree <- parse_text(read_fixture("sample.py"), language())
  root <- tree_root(tree)
  expect_identical(node_type(root), "module")
  expect_false(node_has_error(root))
})

test_that("indentation closes each block where Python closes it", {
  tree <- parse_text(read_fixture("sample.py"), language())
  # The external scanner turns indentation into block boundaries; a wrong
  # dedent would move a statement into a neighbouring block.
  expect_identical(
    vapply(node_children(tree_root(tree), named = TRUE), node_type, ""),
    c(
      "expression_statement", "future_import_statement", "import_statement",
      "import_from_statement", "import_from_statement", "expression_statement",
      "function_definition", "decorated_definition", "class_definition",
      "function_definition", "function_definition", "if_statement"
    )
  )
  cached <- node_child_by_field(node_at(tree, "def cached"), "body")
  expect_identical(
    vapply(node_children(cached, named = TRUE), node_type, ""),
    c(
      "expression_statement", "expression_statement", "function_definition",
      "return_statement"
    )
  )
  expect_identical(
    node_text(node_named_child(cached, 4)), "return wrapper"
  )
  item <- node_child_by_field(node_at(tree, "class Item"), "body")
  expect_identical(
    vapply(node_children(item, named = TRUE), node_type, ""),
    c(
      "expression_statement", "expression_statement", "expression_statement",
      "decorated_definition", "function_definition"
    )
  )
})

test_that("decorators wrap the definition they apply to", {
  tree <- parse_text(read_fixture("sample.py"), language())
  cases <- data.frame(
    at = c("@dataclass(frozen=True)", "@property", "@cached"),
    decorator = c("dataclass(frozen=True)", "property", "cached"),
    definition = c("class_definition", "function_definition", "function_definition"),
    name = c("Item", "gross", "tagged")
  )
  for (i in seq_len(nrow(cases))) {
    decorated <- node_parent(node_at(tree, cases$at[i]))
    expect_identical(node_type(decorated), "decorated_definition")
    decorator <- node_named_child(decorated, 1)
    expect_identical(node_text(node_named_child(decorator, 1)), cases$decorator[i])
    definition <- node_child_by_field(decorated, "definition")
    expect_identical(node_type(definition), cases$definition[i])
    expect_identical(node_text(node_child_by_field(definition, "name")), cases$name[i])
  }
})

test_that("function definitions keep async, parameters and return types", {
  tree <- parse_text(read_fixture("sample.py"), language())
  fetch <- node_at(tree, "async def fetch_price")
  expect_identical(node_type(fetch), "function_definition")
  expect_identical(node_type(node_child(fetch, 1)), "async")
  expect_identical(node_text(node_child_by_field(fetch, "name")), "fetch_price")
  expect_identical(node_text(node_child_by_field(fetch, "return_type")), "tuple[str, float]")
  expect_identical(
    vapply(node_children(node_child_by_field(fetch, "parameters"), named = TRUE), node_type, ""),
    c("typed_parameter", "typed_default_parameter")
  )

  default <- node_at(tree, "width: int = 20")
  expect_identical(node_type(default), "typed_default_parameter")
  expect_identical(node_text(node_child_by_field(default, "name")), "width")
  expect_identical(node_text(node_child_by_field(default, "type")), "int")
  expect_identical(node_text(node_child_by_field(default, "value")), "20")

  wrapper <- node_child_by_field(node_at(tree, "def wrapper"), "parameters")
  expect_identical(
    vapply(node_children(wrapper, named = TRUE), node_type, ""),
    c("list_splat_pattern", "dictionary_splat_pattern")
  )
})

test_that("f-strings split into interpolations, format specifiers and escapes", {
  tree <- parse_text(read_fixture("sample.py"), language())
  label <- node_at(tree, "f\"{self.name")
  expect_identical(node_type(label), "string")
  parts <- node_children(label)
  expect_identical(
    vapply(parts, node_type, ""),
    c(
      "string_start", "interpolation", "string_content", "interpolation",
      "string_content", "string_end"
    )
  )
  name <- parts[[2]]
  expect_identical(node_text(node_child_by_field(name, "expression")), "self.name")
  expect_identical(node_text(node_child_by_field(name, "format_specifier")), ":<{width}")
  expect_identical(node_text(node_child_by_field(parts[[4]], "format_specifier")), ":>8.2f")
  escape <- node_children(parts[[5]], named = TRUE)
  expect_length(escape, 1)
  expect_identical(node_type(escape[[1]]), "escape_sequence")
  expect_identical(node_text(escape[[1]]), "\\u20ac")
})

test_that("comprehensions, lambdas and await are told apart", {
  tree <- parse_text(read_fixture("sample.py"), language())
  cases <- data.frame(
    at = c(
      "{item.name: item for item in items}",
      "[i.name for i in",
      "(fetch_price(n) for n in names)",
      "i.gross for i in self._items.values()",
      "{name: price for name, price in results if price > 0}"
    ),
    type = c(
      "dictionary_comprehension", "list_comprehension", "generator_expression",
      "generator_expression", "dictionary_comprehension"
    ),
    body = c("item.name: item", "i.name", "fetch_price(n)", "i.gross", "name: price")
  )
  for (i in seq_len(nrow(cases))) {
    node <- node_at(tree, cases$at[i])
    expect_identical(node_type(node), cases$type[i])
    expect_identical(node_text(node_child_by_field(node, "body")), cases$body[i])
  }
  filtered <- node_at(tree, cases$at[5])
  expect_identical(
    vapply(node_children(filtered, named = TRUE), node_type, ""),
    c("pair", "for_in_clause", "if_clause")
  )

  lambda <- node_at(tree, "lambda i: i.price")
  expect_identical(node_type(lambda), "lambda")
  expect_identical(node_text(node_child_by_field(lambda, "parameters")), "i")
  expect_identical(node_text(node_child_by_field(lambda, "body")), "i.price")

  expect_identical(node_type(node_at(tree, "await asyncio.sleep(delay)")), "await")
  expect_identical(node_type(node_at(tree, "ranked[:n]")), "subscript")
})

test_that("compound statements keep their clauses", {
  tree <- parse_text(read_fixture("sample.py"), language())
  handler <- node_at(tree, "try:")
  expect_identical(node_type(handler), "try_statement")
  expect_identical(
    vapply(node_children(handler, named = TRUE), node_type, ""),
    c("block", "except_clause", "finally_clause")
  )
  raise <- node_at(tree, "raise RuntimeError")
  expect_identical(node_type(raise), "raise_statement")
  expect_identical(node_text(node_child_by_field(raise, "cause")), "err")

  loop <- node_at(tree, "while len(stock) > 5")
  expect_identical(node_type(loop), "while_statement")
  expect_identical(node_text(node_child_by_field(loop, "condition")), "len(stock) > 5")
  expect_identical(node_type(node_child_by_field(loop, "alternative")), "else_clause")

  expect_identical(node_type(node_at(tree, "with open(")), "with_statement")
  scan <- node_at(tree, "for item in stock.cheapest(n=2)")
  expect_identical(node_type(scan), "for_statement")
  expect_identical(node_text(node_child_by_field(scan, "left")), "item")
  expect_identical(node_text(node_child_by_field(scan, "right")), "stock.cheapest(n=2)")
})
