test_that("language() is one static grammar handle", {
  expect_type(language(), "externalptr")
  expect_identical(language(), language())
})

test_that("the sample script parses without an error, as base R reads it", {
  parsed <- parse_text(read_fixture("sample.R"))
  expect_identical(node_type(parsed$root), "program")
  expect_false(native("c_ts_node_has_error", parsed$root))

  # Base R's own parser is the reference for what the script contains.
  exprs <- parse(text = parsed$text, keep.source = TRUE)
  top_level <- vapply(named_children(parsed$root), node_type, "")
  expect_length(top_level[top_level != "comment"], length(exprs))
  table <- native("c_ts_node_descendants_df", parsed$root, parsed$text)
  tokens <- utils::getParseData(exprs)
  expect_identical(
    table$text[table$type == "string"],
    tokens$text[tokens$token == "STR_CONST"]
  )
})

test_that("assignments, formulas, pipes and operators keep their fields", {
  parsed <- parse_text(read_fixture("sample.R"))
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
    node <- node_at(parsed, cases$at[i])
    expect_identical(node_type(node), cases$type[i])
    expect_identical(node_text(parsed, field(node, "operator")), cases$operator[i])
    expect_identical(node_text(parsed, field(node, "lhs")), cases$lhs[i])
    expect_identical(node_type(field(node, "rhs")), cases$rhs_type[i])
  }

  # The native pipe groups to the left.
  pipe <- node_at(parsed, cases$at[3])
  expect_identical(node_type(field(pipe, "lhs")), "binary_operator")
  expect_identical(
    node_text(parsed, field(field(pipe, "rhs"), "function")), "round"
  )
})

test_that("function definitions list their parameters", {
  parsed <- parse_text(read_fixture("sample.R"))
  definition <- field(node_at(parsed, "rescale <- function"), "rhs")
  parameters <- named_children(field(definition, "parameters"))
  parameters <- parameters[vapply(parameters, node_type, "") == "parameter"]
  expect_identical(
    vapply(parameters, function(p) node_text(parsed, field(p, "name")), ""),
    c("x", "na.rm", "...")
  )
  expect_identical(node_type(field(parameters[[2]], "default")), "true")
  expect_identical(node_type(field(parameters[[3]], "name")), "dots")
  expect_identical(node_type(field(definition, "body")), "braced_expression")

  lambda <- node_at(parsed, "\\(v) v^2")
  expect_identical(node_type(lambda), "function_definition")
  expect_identical(node_text(parsed, field(lambda, "name")), "\\")
  expect_identical(node_text(parsed, field(lambda, "body")), "v^2")
})

test_that("control flow nodes carry their parts", {
  parsed <- parse_text(read_fixture("sample.R"))

  branch <- node_at(parsed, "if (diff(rng) == 0)")
  expect_identical(node_type(branch), "if_statement")
  expect_identical(node_text(parsed, field(branch, "condition")), "diff(rng) == 0")
  # `else if` nests a second if_statement as the alternative.
  inner <- field(branch, "alternative")
  expect_identical(node_type(inner), "if_statement")
  expect_identical(node_text(parsed, field(inner, "condition")), "anyNA(rng)")
  expect_identical(node_type(field(inner, "alternative")), "braced_expression")

  loop <- node_at(parsed, "for (i in seq_along(groups))")
  expect_identical(node_type(loop), "for_statement")
  expect_identical(node_text(parsed, field(loop, "variable")), "i")
  expect_identical(node_text(parsed, field(loop, "sequence")), "seq_along(groups)")

  expect_identical(node_type(node_at(parsed, "while (tally < 10)")), "while_statement")
  expect_identical(node_type(node_at(parsed, "repeat {")), "repeat_statement")
  expect_identical(node_type(node_at(parsed, "next")), "next")
  expect_identical(node_type(node_at(parsed, "break")), "break")
})

test_that("strings keep their escapes, and raw strings end where R ends them", {
  parsed <- parse_text(read_fixture("sample.R"))

  escaped <- node_at(parsed, "\"cannot rescale")
  expect_identical(node_type(escaped), "string")
  escapes <- named_children(field(escaped, "content"))
  expect_identical(
    vapply(escapes, function(e) node_text(parsed, e), ""),
    c("\\\"", "\\\"", "\\n")
  )

  # The external scanner reads the raw string: the quotes inside it do not
  # end it, and its backslashes are not escapes.
  raw <- node_at(parsed, "r\"(C:")
  expect_identical(node_type(raw), "string")
  expect_identical(node_text(parsed, raw), "r\"(C:\\data\\file-\"1\".csv)\"")
  expect_length(named_children(raw), 0)
})

test_that("calls, subsets and namespaces are told apart", {
  parsed <- parse_text(read_fixture("sample.R"))
  cases <- data.frame(
    at = c("rng[1]", "data[[by]]", "sd(g)", "data$value"),
    type = c("subset", "subset2", "call", "extract_operator")
  )
  for (i in seq_len(nrow(cases))) {
    expect_identical(node_type(node_at(parsed, cases$at[i])), cases$type[i])
  }
  call <- node_at(parsed, "sd(g)")
  expect_identical(node_text(parsed, field(call, "function")), "sd")
  expect_identical(node_text(parsed, field(call, "arguments")), "(g)")
})
