test_that("language() is one static grammar handle", {
  expect_type(language(), "externalptr")
  expect_identical(language(), language())
})

test_that("the sample module parses without an error", {
  parsed <- parse_text(read_fixture("sample.py"))
  expect_identical(node_type(parsed$root), "module")
  expect_false(native("c_ts_node_has_error", parsed$root))
})

test_that("indentation closes each block where Python closes it", {
  parsed <- parse_text(read_fixture("sample.py"))
  # The external scanner turns indentation into block boundaries; a wrong
  # dedent would move a statement into a neighbouring block.
  expect_identical(
    vapply(named_children(parsed$root), node_type, ""),
    c(
      "expression_statement", "future_import_statement", "import_statement",
      "import_from_statement", "import_from_statement", "expression_statement",
      "function_definition", "decorated_definition", "class_definition",
      "function_definition", "function_definition", "if_statement"
    )
  )
  cached <- field(node_at(parsed, "def cached"), "body")
  expect_identical(
    vapply(named_children(cached), node_type, ""),
    c(
      "expression_statement", "expression_statement", "function_definition",
      "return_statement"
    )
  )
  expect_identical(
    node_text(parsed, named_children(cached)[[4]]), "return wrapper"
  )
  item <- field(node_at(parsed, "class Item"), "body")
  expect_identical(
    vapply(named_children(item), node_type, ""),
    c(
      "expression_statement", "expression_statement", "expression_statement",
      "decorated_definition", "function_definition"
    )
  )
})

test_that("decorators wrap the definition they apply to", {
  parsed <- parse_text(read_fixture("sample.py"))
  cases <- data.frame(
    at = c("@dataclass(frozen=True)", "@property", "@cached"),
    decorator = c("dataclass(frozen=True)", "property", "cached"),
    definition = c("class_definition", "function_definition", "function_definition"),
    name = c("Item", "gross", "tagged")
  )
  for (i in seq_len(nrow(cases))) {
    decorated <- native("c_ts_node_parent", node_at(parsed, cases$at[i]))
    expect_identical(node_type(decorated), "decorated_definition")
    decorator <- named_children(decorated)[[1]]
    expect_identical(node_text(parsed, named_children(decorator)[[1]]), cases$decorator[i])
    definition <- field(decorated, "definition")
    expect_identical(node_type(definition), cases$definition[i])
    expect_identical(node_text(parsed, field(definition, "name")), cases$name[i])
  }
})

test_that("function definitions keep async, parameters and return types", {
  parsed <- parse_text(read_fixture("sample.py"))
  fetch <- node_at(parsed, "async def fetch_price")
  expect_identical(node_type(fetch), "function_definition")
  expect_identical(node_type(native("c_ts_node_child", fetch, 0)), "async")
  expect_identical(node_text(parsed, field(fetch, "name")), "fetch_price")
  expect_identical(node_text(parsed, field(fetch, "return_type")), "tuple[str, float]")
  expect_identical(
    vapply(named_children(field(fetch, "parameters")), node_type, ""),
    c("typed_parameter", "typed_default_parameter")
  )

  default <- node_at(parsed, "width: int = 20")
  expect_identical(node_type(default), "typed_default_parameter")
  expect_identical(node_text(parsed, field(default, "name")), "width")
  expect_identical(node_text(parsed, field(default, "type")), "int")
  expect_identical(node_text(parsed, field(default, "value")), "20")

  wrapper <- field(node_at(parsed, "def wrapper"), "parameters")
  expect_identical(
    vapply(named_children(wrapper), node_type, ""),
    c("list_splat_pattern", "dictionary_splat_pattern")
  )
})

test_that("f-strings split into interpolations, format specs and escapes", {
  parsed <- parse_text(read_fixture("sample.py"))
  label <- node_at(parsed, "f\"{self.name")
  expect_identical(node_type(label), "string")
  parts <- native("c_ts_node_children", label, FALSE)
  expect_identical(
    vapply(parts, node_type, ""),
    c(
      "string_start", "interpolation", "string_content", "interpolation",
      "string_content", "string_end"
    )
  )
  name <- parts[[2]]
  expect_identical(node_text(parsed, field(name, "expression")), "self.name")
  expect_identical(node_text(parsed, field(name, "format_specifier")), ":<{width}")
  expect_identical(node_text(parsed, field(parts[[4]], "format_specifier")), ":>8.2f")
  escape <- named_children(parts[[5]])
  expect_length(escape, 1)
  expect_identical(node_type(escape[[1]]), "escape_sequence")
  expect_identical(node_text(parsed, escape[[1]]), "\\u20ac")
})

test_that("comprehensions, lambdas and await are told apart", {
  parsed <- parse_text(read_fixture("sample.py"))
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
    node <- node_at(parsed, cases$at[i])
    expect_identical(node_type(node), cases$type[i])
    expect_identical(node_text(parsed, field(node, "body")), cases$body[i])
  }
  filtered <- node_at(parsed, cases$at[5])
  expect_identical(
    vapply(named_children(filtered), node_type, ""),
    c("pair", "for_in_clause", "if_clause")
  )

  lambda <- node_at(parsed, "lambda i: i.price")
  expect_identical(node_type(lambda), "lambda")
  expect_identical(node_text(parsed, field(lambda, "parameters")), "i")
  expect_identical(node_text(parsed, field(lambda, "body")), "i.price")

  expect_identical(node_type(node_at(parsed, "await asyncio.sleep(delay)")), "await")
  expect_identical(node_type(node_at(parsed, "ranked[:n]")), "subscript")
})

test_that("compound statements keep their clauses", {
  parsed <- parse_text(read_fixture("sample.py"))
  handler <- node_at(parsed, "try:")
  expect_identical(node_type(handler), "try_statement")
  expect_identical(
    vapply(named_children(handler), node_type, ""),
    c("block", "except_clause", "finally_clause")
  )
  raise <- node_at(parsed, "raise RuntimeError")
  expect_identical(node_type(raise), "raise_statement")
  expect_identical(node_text(parsed, field(raise, "cause")), "err")

  loop <- node_at(parsed, "while len(stock) > 5")
  expect_identical(node_type(loop), "while_statement")
  expect_identical(node_text(parsed, field(loop, "condition")), "len(stock) > 5")
  expect_identical(node_type(field(loop, "alternative")), "else_clause")

  expect_identical(node_type(node_at(parsed, "with open(")), "with_statement")
  scan <- node_at(parsed, "for item in stock.cheapest(n=2)")
  expect_identical(node_type(scan), "for_statement")
  expect_identical(node_text(parsed, field(scan, "left")), "item")
  expect_identical(node_text(parsed, field(scan, "right")), "stock.cheapest(n=2)")
})
