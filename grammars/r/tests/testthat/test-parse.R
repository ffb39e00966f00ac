# language() itself is checked in test-module.R, which every module shares.
skip_if_not_installed("quillmoss")

test_that("the sample script parses without an error, as base R reads it", {
  tree <- parse_text(read_fixture("sample.R"), language())
  root <- tree_root(tree)
  expect_identical(node_type(root), "program")
  expect_false(node_has_error(root))

  # Base R's own parser is the reference for what the script contains.
  exprs <- parse(text = tree_text(tree), keep.source = TRUE)
  top_level <- vapply(node_children(root, named = TRUE), node_type, "")
  expect_length(top_level[top_level != "comment"], length(exprs))
  table <- node_descendants(root)
  tokens <- utils::getParseData(exprs)
  expect_identical(
    table$text[table$type == "string"],
    tokens$text[tokens$token == "STR_CONST"]
  )
})

test_that("assignments, formulas, pipes and operators keep their fields", {
  tree <- parse_text(read_fixture("sample.R"), language())
  cases <- data.frame(
    at = c(
      "rescale <- function",
      "value ~ dose",
      "measurements$value |>\n  rescale() |>\n  round(digits = 3)",
      "tally %% 2",
      "stats::setNames"
    ),
    type = c(
      "binary_operator", "binary_operator", "binary_operator",
      "binary_operator", "namespace_operator"
    ),
    operator = c("<-", "~", "|>", "%%", "::"),
    lhs = c(
      "rescale", "value", "measurements$value |>\n  rescale()", "tally",
      "stats"
    ),
    rhs_type = c(
      "function_definition", "binary_operator", "call", "float", "identifier"
    )
  )
  for (i in seq_len(nrow(cases))) {
    node <- node_at(tree, cases$at[i])
    expect_identical(node_type(node), cases$type[i])
    expect_identical(node_text(node_child_by_field(node, "operator")), cases$operator[i])
    expect_identical(node_text(node_child_by_field(node, "lhs")), cases$lhs[i])
    expect_identical(node_type(node_child_by_field(node, "rhs")), cases$rhs_type[i])
  }

  # The native pipe groups to the left.
  pipe <- node_at(tree, cases$at[3])
  expect_identical(node_type(node_child_by_field(pipe, "lhs")), "binary_operator")
  expect_identical(
    node_text(node_child_by_field(node_child_by_field(pipe, "rhs"), "function")), "round"
  )
})

test_that("function definitions list their parameters", {
  tree <- parse_text(read_fixture("sample.R"), language())
  definition <- node_child_by_field(node_at(tree, "rescale <- function"), "rhs")
  parameters <- node_children(node_child_by_field(definition, "parameters"), named = TRUE)
  parameters <- parameters[vapply(parameters, node_type, "") == "parameter"]
  expect_identical(
    vapply(parameters, function(p) node_text(node_child_by_field(p, "name")), ""),
    c("x", "na.rm", "...")
  )
  expect_identical(node_type(node_child_by_field(parameters[[2]], "default")), "true")
  expect_identical(node_type(node_child_by_field(parameters[[3]], "name")), "dots")
  expect_identical(node_type(node_child_by_field(definition, "body")), "braced_expression")

  lambda <- node_at(tree, "\\(v) v^2")
  expect_identical(node_type(lambda), "function_definition")
  expect_identical(node_text(node_child_by_field(lambda, "name")), "\\")
  expect_identical(node_text(node_child_by_field(lambda, "body")), "v^2")
})

test_that("control flow nodes carry their parts", {
  tree <- parse_text(read_fixture("sample.R"), language())

  branch <- node_at(tree, "if (diff(rng) == 0)")
  expect_identical(node_type(branch), "if_statement")
  expect_identical(node_text(node_child_by_field(branch, "condition")), "diff(rng) == 0")
  # `else if` nests a second if_statement as the alternative.
  inner <- node_child_by_field(branch, "alternative")
  expect_identical(node_type(inner), "if_statement")
  expect_identical(node_text(node_child_by_field(inner, "condition")), "anyNA(rng)")
  expect_identical(node_type(node_child_by_field(inner, "alternative")), "braced_expression")

  loop <- node_at(tree, "for (i in seq_along(groups))")
  expect_identical(node_type(loop), "for_statement")
  expect_identical(node_text(node_child_by_field(loop, "variable")), "i")
  expect_identical(node_text(node_child_by_field(loop, "sequence")), "seq_along(groups)")

  expect_identical(node_type(node_at(tree, "while (tally < 10)")), "while_statement")
  expect_identical(node_type(node_at(tree, "repeat {")), "repeat_statement")
  expect_identical(node_type(node_at(tree, "next")), "next")
  expect_identical(node_type(node_at(tree, "break")), "break")
})

test_that("strings keep their escapes, and raw strings end where R ends them", {
  tree <- parse_text(read_fixture("sample.R"), language())

  escaped <- node_at(tree, "\"cannot rescale")
  expect_identical(node_type(escaped), "string")
  escapes <- node_children(node_child_by_field(escaped, "content"), named = TRUE)
  expect_identical(
    vapply(escapes, node_text, ""),
    c("\\\"", "\\\"", "\\n")
  )

  # The external scanner reads the raw string: the quotes inside it do not
  # end it, and its backslashes are not escapes.
  raw <- node_at(tree, "r\"(C:")
  expect_identical(node_type(raw), "string")
  expect_identical(node_text(raw), "r\"(C:\\data\\file-\"1\".csv)\"")
  expect_length(node_children(raw, named = TRUE), 0)
})

test_that("calls, subsets and namespaces are told apart", {
  tree <- parse_text(read_fixture("sample.R"), language())
  cases <- data.frame(
    at = c("rng[1]", "data[[by]]", "sd(g)", "data$value"),
    type = c("subset", "subset2", "call", "extract_operator")
  )
  for (i in seq_len(nrow(cases))) {
    expect_identical(node_type(node_at(tree, cases$at[i])), cases$type[i])
  }
  call <- node_at(tree, "sd(g)")
  expect_identical(node_text(node_child_by_field(call, "function")), "sd")
  expect_identical(node_text(node_child_by_field(call, "arguments")), "(g)")
})
