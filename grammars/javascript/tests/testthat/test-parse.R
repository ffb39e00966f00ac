test_that("language() is one static grammar handle", {
  expect_type(language(), "externalptr")
  expect_identical(language(), language())
})

test_that("the sample module parses without an error", {
  parsed <- parse_text(read_fixture("sample.js"))
  expect_identical(node_type(parsed$root), "program")
  expect_false(native("c_ts_node_has_error", parsed$root))
  expect_identical(
    vapply(named_children(parsed$root), node_type, ""),
    c(
      "comment", "import_statement", "import_statement", "lexical_declaration",
      "lexical_declaration", "export_statement", "export_statement",
      "lexical_declaration", "export_statement", "export_statement"
    )
  )
})

test_that("a slash starts a regex literal where an expression may start", {
  parsed <- parse_text(read_fixture("sample.js"))
  cases <- data.frame(
    at = c("/^(\\d{4}", "/\\r?\\n/"),
    pattern = c("^(\\d{4}-\\d{2}-\\d{2})\\s+\\[(?<level>[A-Z]+)\\]\\s+(.*)$", "\\r?\\n"),
    flags = c("u", NA)
  )
  for (i in seq_len(nrow(cases))) {
    regex <- node_at(parsed, cases$at[i])
    expect_identical(node_type(regex), "regex")
    expect_identical(node_text(parsed, field(regex, "pattern")), cases$pattern[i])
    flags <- field(regex, "flags")
    if (is.na(cases$flags[i])) {
      expect_null(flags)
    } else {
      expect_identical(node_text(parsed, flags), cases$flags[i])
    }
  }
})

test_that("class members keep their kinds and names", {
  parsed <- parse_text(read_fixture("sample.js"))
  class <- field(node_at(parsed, "export class LogEntry"), "declaration")
  expect_identical(node_type(class), "class_declaration")
  expect_identical(node_text(parsed, field(class, "name")), "LogEntry")
  members <- named_children(field(class, "body"))
  expect_identical(
    vapply(members, node_type, ""),
    c(
      "field_definition", "field_definition", "method_definition",
      "method_definition", "method_definition"
    )
  )
  expect_identical(
    node_type(field(members[[1]], "property")), "private_property_identifier"
  )
  expect_identical(node_text(parsed, field(members[[2]], "value")), "0")
  expect_identical(
    vapply(members[3:5], function(m) node_text(parsed, field(m, "name")), ""),
    c("constructor", "summary", "parse")
  )
  # `get` and `static` are anonymous children in front of the name.
  expect_identical(node_type(native("c_ts_node_child", members[[4]], 0)), "get")
  expect_identical(node_type(native("c_ts_node_child", members[[5]], 0)), "static")
})

test_that("template literals split into fragments, substitutions and escapes", {
  parsed <- parse_text(read_fixture("sample.js"))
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
    template <- node_at(parsed, case$at)
    expect_identical(node_type(template), "template_string")
    expect_identical(vapply(named_children(template), node_type, ""), case$parts)
  }
  error <- named_children(node_at(parsed, "`cannot read"))
  expect_identical(node_text(parsed, error[[4]]), "\\n")
  expect_identical(node_text(parsed, error[[6]]), "${err.message}")
})

test_that("destructuring, defaults and arrow functions keep their fields", {
  parsed <- parse_text(read_fixture("sample.js"))
  holes <- node_at(parsed, "[, date, , message]")
  expect_identical(node_type(holes), "array_pattern")
  expect_identical(
    vapply(named_children(holes), function(n) node_text(parsed, n), ""),
    c("date", "message")
  )

  options <- node_at(parsed, "{ limit = DEFAULTS.limit, ...rest } = {}")
  expect_identical(node_type(options), "assignment_pattern")
  expect_identical(node_text(parsed, field(options, "right")), "{}")
  pattern <- named_children(field(options, "left"))
  expect_identical(
    vapply(pattern, node_type, ""),
    c("object_assignment_pattern", "rest_pattern")
  )
  expect_identical(node_text(parsed, field(pattern[[1]], "left")), "limit")
  expect_identical(node_text(parsed, field(pattern[[1]], "right")), "DEFAULTS.limit")

  key <- node_at(parsed, "(e) => e.level")
  expect_identical(node_type(key), "arrow_function")
  expect_identical(node_text(parsed, field(key, "parameters")), "(e)")
  expect_identical(node_text(parsed, field(key, "body")), "e.level")
  severity <- node_at(parsed, "(level) => {")
  expect_identical(node_type(field(severity, "body")), "statement_block")

  chain <- node_at(parsed, "match.groups?.level")
  expect_identical(node_type(field(chain, "optional_chain")), "optional_chain")
  expect_identical(node_text(parsed, field(chain, "object")), "match.groups")
  fallback <- node_at(parsed, "level ?? DEFAULTS.level")
  expect_identical(node_text(parsed, field(fallback, "operator")), "??")
  expect_identical(node_type(node_at(parsed, "...(groups.get(k) ?? [])")), "spread_element")
})

test_that("statements without semicolons end at the line break", {
  parsed <- parse_text(read_fixture("sample.js"))
  declaration <- node_at(parsed, "const entries = text")
  expect_identical(node_type(declaration), "lexical_declaration")
  expect_match(node_text(parsed, declaration), "\\.slice\\(0, limit\\)$")
  following <- native("c_ts_node_next_named_sibling", declaration)
  expect_identical(node_text(parsed, following), "let worst = -Infinity")
  loop <- native("c_ts_node_next_named_sibling", following)
  expect_identical(node_type(loop), "for_statement")
  expect_identical(node_text(parsed, field(loop, "condition")), "i < entries.length")
})

test_that("loops and switch keep their parts", {
  parsed <- parse_text(read_fixture("sample.js"))
  each <- node_at(parsed, "for (const entry of entries)")
  expect_identical(node_type(each), "for_in_statement")
  expect_identical(node_text(parsed, field(each, "kind")), "const")
  expect_identical(node_text(parsed, field(each, "left")), "entry")
  expect_identical(node_text(parsed, field(each, "operator")), "of")
  expect_identical(node_text(parsed, field(each, "right")), "entries")

  switch <- node_at(parsed, "switch (level)")
  expect_identical(node_type(switch), "switch_statement")
  cases <- named_children(field(switch, "body"))
  expect_identical(
    vapply(cases, node_type, ""),
    c("switch_case", "switch_case", "switch_default")
  )
  expect_identical(node_text(parsed, field(cases[[2]], "value")), "\"WARN\"")
  ternary <- node_at(parsed, "level === 'DEBUG' ? 0 : 1")
  expect_identical(node_type(ternary), "ternary_expression")
  expect_identical(node_text(parsed, field(ternary, "alternative")), "1")
})
