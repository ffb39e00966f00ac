skip_if_not_installed("quillmoss")

test_that("the expression supertypes match their concrete subtypes", {
  tree <- parse_text(paste(
    "a = 1", "b = x + 1", "c = not y", "d = lambda: 0", "e = f(x)[0]", "g = h",
    sep = "\n"
  ), language())
  cases <- list(
    list(
      query = "(assignment right: (expression) @value)",
      types = c(
        "integer", "binary_operator", "not_operator", "lambda", "subscript",
        "identifier"
      )
    ),
    # `not` and `lambda` are expressions but not primary expressions.
    list(
      query = "(assignment right: (primary_expression) @value)",
      types = c("integer", "binary_operator", "subscript", "identifier")
    ),
    list(
      query = "(assignment right: (primary_expression/identifier) @value)",
      types = "identifier"
    )
  )
  for (case in cases) {
    found <- captures_of(tree, case$query)
    expect_identical(found$type, case$types)
    # A supertype is never a node of its own.
    expect_identical(found$grammar_type, case$types)
  }
  expect_identical(
    captures_of(tree, cases[[3]]$query)$text, "h"
  )
})

test_that("aliased nodes show the alias and keep the grammar's own name", {
  tree <- parse_text(paste(
    "match = print",
    "if ok: pass",
    "with open(path) as handle: pass",
    "print(f\"{x:>{width}}\")",
    sep = "\n"
  ), language())
  cases <- data.frame(
    query = c(
      "(assignment left: (identifier) @soft_keyword)",
      "(assignment right: (identifier) @soft_keyword)",
      "(if_statement consequence: (block) @one_line)",
      "(as_pattern_target) @target",
      "(format_expression) @nested"
    ),
    type = c(
      "identifier", "identifier", "block", "as_pattern_target",
      "format_expression"
    ),
    grammar_type = c(
      "match", "print", "_simple_statements", "expression", "interpolation"
    ),
    text = c("match", "print", "pass", "handle", "{width}")
  )
  for (i in seq_len(nrow(cases))) {
    found <- captures_of(tree, cases$query[i])
    expect_identical(found$type, cases$type[i])
    expect_identical(found$grammar_type, cases$grammar_type[i])
    expect_identical(found$text, cases$text[i])
  }
})
