# language() itself is checked in test-module.R, which every module shares.
skip_if_not_installed("quillmoss")

test_that("the sample module parses without an error", {
  tree <- parse_text(read_fixture("sample.js"), language())
  root <- tree_root(tree)
  expect_identical(node_type(root), "program")
  expect_false(node_has_error(root))
  expect_identical(
    vapply(node_children(root, named = TRUE), node_type, ""),
    c(
      "comment", "import_statement", "import_statement", "lexical_declaration",
      "lexical_declaration", "export_statement", "export_statement",
      "lexical_declaration", "export_statement", "export_statement"
    )
  )
})

test_that("a slash starts a regex literal where an expression may start", {
  tree <- parse_text(read_fixture("sample.js"), language())
  cases <- data.frame(
    at = c("/^(\\d{4}", "/\\r?\\n/"),
    pattern = c("^(\\d{4}-\\d{2}-\\d{2})\\s+\\[(?<level>[A-Z]+)\\]\\s+(.*)$", "\\r?\\n"),
    flags = c("u", NA)
  )
  for (i in seq_len(nrow(cases))) {
    regex <- node_at(tree, cases$at[i])
    expect_identical(node_type(regex), "regex")
    expect_identical(node_text(node_child_by_field(regex, "pattern")), cases$pattern[i])
    flags <- node_child_by_field(regex, "flags")
    if (is.na(cases$flags[i])) {
      expect_null(flags)
    } else {
      expect_identical(node_text(flags), cases$flags[i])
    }
  }
})

test_that("class members keep their kinds and names", {
  tree <- parse_text(read_fixture("sample.js"), language())
  class <- node_child_by_field(node_at(tree, "export class LogEntry"), "declaration")
  expect_identical(node_type(class), "class_declaration")
  expect_identical(node_text(node_child_by_field(class, "name")), "LogEntry")
  members <- node_children(node_child_by_field(class, "body"), named = TRUE)
  expect_identical(
    vapply(members, node_type, ""),
    c(
      "field_definition", "field_definition", "method_definition",
      "method_definition", "method_definition"
    )
  )
  expect_identical(
    node_type(node_child_by_field(members[[1]], "property")), "private_property_identifier"
  )
  expect_identical(node_text(node_child_by_field(members[[2]], "value")), "0")
  expect_identical(
    vapply(members[3:5], function(m) node_text(node_child_by_field(m, "name")), ""),
    c("constructor", "summary", "parse")
  )
  # `get` and `static` are anonymous children in front of the name.
  expect_identical(node_type(node_child(members[[4]], 1)), "get")
  expect_identical(node_type(node_child(members[[5]], 1)), "static")
})

test_that("template literals split into fragments, substitutions and escapes", {
  tree <- parse_text(read_fixture("sample.js"), language())
  cases <- list(
    list(
      at = "`${this.level",
      parts = c(
        "template_substitution", "string_fragment", "template_substitution",
        "string_fragment", "template_substitution"
      )
    ),
    list(
      at = "`cannot read",
      parts = c(
        "string_fragment", "template_substitution", "string_fragment",
        "escape_sequence", "escape_sequence", "template_substitution"
      )
    )
  )
  for (case in cases) {
    template <- node_at(tree, case$at)
    expect_identical(node_type(template), "template_string")
    expect_identical(vapply(node_children(template, named = TRUE), node_type, ""), case$parts)
  }
  error <- node_children(node_at(tree, "`cannot read"), named = TRUE)
  expect_identical(node_text(error[[4]]), "\\n")
  expect_identical(node_text(error[[6]]), "${err.message}")
})

test_that("destructuring, defaults and arrow functions keep their fields", {
  tree <- parse_text(read_fixture("sample.js"), language())
  holes <- node_at(tree, "[, date, , message]")
  expect_identical(node_type(holes), "array_pattern")
  expect_identical(
    vapply(node_children(holes, named = TRUE), node_text, ""),
    c("date", "message")
  )

  options <- node_at(tree, "{ limit = DEFAULTS.limit, ...rest } = {}")
  expect_identical(node_type(options), "assignment_pattern")
  expect_identical(node_text(node_child_by_field(options, "right")), "{}")
  pattern <- node_children(node_child_by_field(options, "left"), named = TRUE)
  expect_identical(
    vapply(pattern, node_type, ""),
    c("object_assignment_pattern", "rest_pattern")
  )
  expect_identical(node_text(node_child_by_field(pattern[[1]], "left")), "limit")
  expect_identical(node_text(node_child_by_field(pattern[[1]], "right")), "DEFAULTS.limit")

  key <- node_at(tree, "(e) => e.level")
  expect_identical(node_type(key), "arrow_function")
  expect_identical(node_text(node_child_by_field(key, "parameters")), "(e)")
  expect_identical(node_text(node_child_by_field(key, "body")), "e.level")
  severity <- node_at(tree, "(level) => {")
  expect_identical(node_type(node_child_by_field(severity, "body")), "statement_block")

  chain <- node_at(tree, "match.groups?.level")
  expect_identical(node_type(node_child_by_field(chain, "optional_chain")), "optional_chain")
  expect_identical(node_text(node_child_by_field(chain, "object")), "match.groups")
  fallback <- node_at(tree, "level ?? DEFAULTS.level")
  expect_identical(node_text(node_child_by_field(fallback, "operator")), "??")
  expect_identical(node_type(node_at(tree, "...(groups.get(k) ?? [])")), "spread_element")
})

test_that("statements without semicolons end at the line break", {
  tree <- parse_text(read_fixture("sample.js"), language())
  declaration <- node_at(tree, "const entries = text")
  expect_identical(node_type(declaration), "lexical_declaration")
  expect_match(node_text(declaration), "\\.slice\\(0, limit\\)$")
  following <- node_next_named_sibling(declaration)
  expect_identical(node_text(following), "let worst = -Infinity")
  loop <- node_next_named_sibling(following)
  expect_identical(node_type(loop), "for_statement")
  expect_identical(node_text(node_child_by_field(loop, "condition")), "i < entries.length")
})

test_that("loops and switch keep their parts", {
  tree <- parse_text(read_fixture("sample.js"), language())
  each <- node_at(tree, "for (const entry of entries)")
  expect_identical(node_type(each), "for_in_statement")
  expect_identical(node_text(node_child_by_field(each, "kind")), "const")
  expect_identical(node_text(node_child_by_field(each, "left")), "entry")
  expect_identical(node_text(node_child_by_field(each, "operator")), "of")
  expect_identical(node_text(node_child_by_field(each, "right")), "entries")

  switch <- node_at(tree, "switch (level)")
  expect_identical(node_type(switch), "switch_statement")
  cases <- node_children(node_child_by_field(switch, "body"), named = TRUE)
  expect_identical(
    vapply(cases, node_type, ""),
    c("switch_case", "switch_case", "switch_default")
  )
  expect_identical(node_text(node_child_by_field(cases[[2]], "value")), "\"WARN\"")
  ternary <- node_at(tree, "level === 'DEBUG' ? 0 : 1")
  expect_identical(node_type(ternary), "ternary_expression")
  expect_identical(node_text(node_child_by_field(ternary, "alternative")), "1")
})
