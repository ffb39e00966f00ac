# language() itself is checked in test-module.R, which every module shares.
skip_if_not_installed("quillmoss")

# The value of the first pair whose key is `key`, anywhere in the tree.
value_of <- function(tree, key) {
  pair <- node_at(tree, paste0(key, ":"))
  stopifnot(node_type(pair) == "block_mapping_pair")
  node_child_by_field(pair, "value")
}

test_that("the sample configuration parses without an error", {
  tree <- parse_text(read_fixture("sample.yml"), language())
  root <- tree_root(tree)
  expect_identical(node_type(root), "stream")
  expect_false(node_has_error(root))
  expect_identical(
    vapply(node_children(root, named = TRUE), node_type, ""),
    c("comment", "document")
  )
  # The top level is one block mapping of seven pairs.
  mapping <- node_named_child(node_named_child(node_named_child(root, 2), 1), 1)
  expect_identical(node_type(mapping), "block_mapping")
  keys <- vapply(node_children(mapping, named = TRUE), function(pair) {
    node_text(node_child_by_field(pair, "key"))
  }, "")
  expect_identical(
    keys,
    c("project", "defaults", "format", "authors", "abstract", "limit", "ratio")
  )
})

test_that("scalars are typed as the core schema reads them", {
  tree <- parse_text(read_fixture("sample.yml"), language())
  cases <- data.frame(
    key = c("type", "echo", "limit", "ratio", "orcid", "abstract"),
    text = c("website", "false", "10", "0.5", "\"0000-0001\"", "|\n  A block scalar\n  over two lines."),
    sexpr = c(
      "(flow_node (plain_scalar (string_scalar)))",
      "(flow_node (plain_scalar (boolean_scalar)))",
      "(flow_node (plain_scalar (integer_scalar)))",
      "(flow_node (plain_scalar (float_scalar)))",
      "(flow_node (double_quote_scalar))",
      "(block_node (block_scalar))"
    )
  )
  for (i in seq_len(nrow(cases))) {
    value <- value_of(tree, cases$key[i])
    expect_identical(node_text(value), cases$text[i], info = cases$key[i])
    expect_identical(node_sexpr(value), cases$sexpr[i], info = cases$key[i])
  }
})

test_that("anchors, aliases, flow and block sequences keep their structure", {
  tree <- parse_text(read_fixture("sample.yml"), language())
  defaults <- value_of(tree, "defaults")
  expect_identical(node_type(node_named_child(defaults, 1)), "anchor")
  expect_identical(node_text(node_named_child(node_named_child(defaults, 1), 1)), "defaults")

  merged <- value_of(tree, "<<")
  expect_identical(node_sexpr(merged), "(flow_node (alias (alias_name)))")
  expect_identical(node_text(merged), "*defaults")

  css <- node_named_child(value_of(tree, "css"), 1)
  expect_identical(node_type(css), "flow_sequence")
  expect_identical(
    vapply(node_children(css, named = TRUE), node_text, ""),
    c("styles.css", "extra.css")
  )

  authors <- node_named_child(value_of(tree, "authors"), 1)
  expect_identical(node_type(authors), "block_sequence")
  expect_identical(node_named_child_count(authors), 2L)
  expect_identical(node_type(node_named_child(authors, 1)), "block_sequence_item")
})

test_that("a query lists every key with the kind of its value", {
  tree <- parse_text(read_fixture("sample.yml"), language())
  found <- captures_of(tree, paste(
    "(block_mapping_pair key: (_) @key",
    "value: (flow_node (plain_scalar [(integer_scalar) (float_scalar)] @number)))"
  ))
  expect_identical(found$text, c("limit", "10", "ratio", "0.5"))
  expect_identical(found$name, c("key", "number", "key", "number"))
  expect_identical(found$type[found$name == "number"], c("integer_scalar", "float_scalar"))
})
