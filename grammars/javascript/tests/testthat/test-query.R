skip_if_not_installed("quillmoss")

test_that("identifiers in property, shorthand and label places are aliases", {
  tree <- parse_text(paste(
    "a.b = {c, d: 1};",
    "const {e, f = 2} = g;",
    "outer: for (;;) { break outer; }",
    sep = "\n"
  ), language())
  found <- captures_of(tree, paste(
    "(property_identifier) @name",
    "(shorthand_property_identifier) @name",
    "(shorthand_property_identifier_pattern) @name",
    "(statement_identifier) @name"
  ))
  expect_identical(
    found$type,
    c(
      "property_identifier", "shorthand_property_identifier",
      "property_identifier", "shorthand_property_identifier_pattern",
      "shorthand_property_identifier_pattern", "statement_identifier",
      "statement_identifier"
    )
  )
  # Every one of them is the grammar's plain identifier rule underneath.
  expect_identical(found$grammar_type, rep("identifier", 7))
  expect_identical(found$text, c("b", "c", "d", "e", "f", "outer", "outer"))
})

test_that("the supertypes match their concrete subtypes", {
  tree <- parse_text(paste(
    "a.b = 1;",
    "const c = d;",
    "let s = \"x\" + 'y';",
    "let r = /ab+/g;",
    sep = "\n"
  ), language())
  cases <- list(
    list(
      query = "(program (statement) @node)",
      types = c(
        "expression_statement", "lexical_declaration", "lexical_declaration",
        "lexical_declaration"
      )
    ),
    list(
      query = "(program (declaration) @node)",
      types = c("lexical_declaration", "lexical_declaration", "lexical_declaration")
    ),
    list(
      query = "(variable_declarator value: (expression) @node)",
      types = c("identifier", "binary_expression", "regex")
    ),
    # A binary expression is an expression but not a primary expression.
    list(
      query = "(variable_declarator value: (primary_expression) @node)",
      types = c("identifier", "regex")
    )
  )
  for (case in cases) {
    found <- captures_of(tree, case$query)
    expect_identical(found$type, case$types)
    expect_identical(found$grammar_type, case$types)
  }
})
