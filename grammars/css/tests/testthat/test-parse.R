# language() itself is checked in test-module.R, which every module shares.
skip_if_not_installed("quillmoss")

# The grammar has no fields: a rule's parts are its selectors and block, a
# declaration's its property name and values, in order.

test_that("the sample stylesheet parses without an error", {
  tree <- parse_text(read_fixture("sample.css"), language())
  root <- tree_root(tree)
  expect_identical(node_type(root), "stylesheet")
  expect_false(node_has_error(root))
  expect_identical(language_field_count(language()), 0L)
  expect_identical(
    vapply(node_children(root, named = TRUE), node_type, ""),
    c("comment", "rule_set", "rule_set", "rule_set", "media_statement", "import_statement")
  )
})

test_that("selectors and values have their types", {
  tree <- parse_text(read_fixture("sample.css"), language())
  cases <- data.frame(
    at = c(
      ":root", ".plot", "#summary > p", "a:hover::after", "#2a6f97",
      "calc(100% - 2em)", "!important", "\"\\2192\"", "(max-width: 600px)"
    ),
    type = c(
      "pseudo_class_selector", "class_selector", "child_selector",
      "pseudo_element_selector", "color_value", "call_expression", "important",
      "string_value", "feature_query"
    )
  )
  for (i in seq_len(nrow(cases))) {
    expect_identical(node_type(node_at(tree, cases$at[i])), cases$type[i], info = cases$at[i])
  }

  calc <- node_at(tree, "calc(100% - 2em)")
  expect_identical(
    node_sexpr(calc),
    paste(
      "(call_expression (function_name) (arguments (binary_expression",
      "(integer_value (unit)) (integer_value (unit)))))"
    )
  )
  escape <- node_named_child(node_at(tree, "\"\\2192\""), 1)
  expect_identical(node_type(escape), "escape_sequence")
  expect_identical(node_text(escape), "\\2192")
})

test_that("a query lists every declaration with its property", {
  tree <- parse_text(read_fixture("sample.css"), language())
  found <- captures_of(tree, "(declaration (property_name) @property)")
  expect_identical(
    found$text,
    c("--accent", "width", "color", "content", "width")
  )
  # A custom property is used through var().
  found <- captures_of(tree, paste(
    "((call_expression (function_name) @f (arguments (plain_value) @name))",
    "(#eq? @f \"var\"))"
  ))
  expect_identical(found$text, c("var", "--accent"))
})
