# language() itself is checked in test-module.R, which every module shares.
skip_if_not_installed("quillmoss")

# The inline grammar parses the text of a paragraph or heading: emphasis,
# code spans, links, images, escapes. The block grammar (quillmoss.markdown)
# finds those texts; here the sample is one paragraph's text on its own.
# The grammar has no fields.

test_that("the sample paragraph parses without an error", {
  tree <- parse_text(read_fixture("sample.md"), language())
  root <- tree_root(tree)
  expect_identical(node_type(root), "inline")
  expect_false(node_has_error(root))
  expect_identical(language_field_count(language()), 0L)
  expect_identical(
    vapply(node_children(root, named = TRUE), node_type, ""),
    c(
      "emphasis", "strong_emphasis", "code_span", "inline_link", "image", "uri_autolink",
      "backslash_escape", "entity_reference", "strikethrough"
    )
  )
})

test_that("inline spans have their types and parts", {
  tree <- parse_text(read_fixture("sample.md"), language())
  cases <- data.frame(
    at = c(
      "*rescaled*", "**then**", "`lm()`", "[the notes](notes.md \"Notes\")",
      "![a plot](plot.png)", "<https://example.org>", "\\*", "&amp;", "~~struck~~"
    ),
    type = c(
      "emphasis", "strong_emphasis", "code_span", "inline_link", "image",
      "uri_autolink", "backslash_escape", "entity_reference", "strikethrough"
    )
  )
  for (i in seq_len(nrow(cases))) {
    node <- node_at(tree, cases$at[i])
    expect_identical(node_type(node), cases$type[i], info = cases$at[i])
    expect_identical(node_text(node), cases$at[i])
  }

  link <- node_at(tree, "[the notes]")
  expect_identical(node_type(link), "inline_link")
  parts <- node_children(link, named = TRUE)
  expect_identical(
    vapply(parts, node_type, ""),
    c("link_text", "link_destination", "link_title")
  )
  expect_identical(vapply(parts, node_text, ""), c("the notes", "notes.md", "\"Notes\""))
  # A code span's delimiters are its first and last children.
  span <- node_at(tree, "`lm()`")
  expect_identical(node_type(node_child(span, 1)), "code_span_delimiter")
  expect_identical(node_type(node_child(span, node_child_count(span))), "code_span_delimiter")
})

test_that("a query finds the destination of every link and image", {
  tree <- parse_text(read_fixture("sample.md"), language())
  found <- captures_of(tree, "(_ (link_destination) @to) @target")
  expect_identical(found$name, c("target", "to", "target", "to"))
  expect_identical(vapply(found$node[found$name == "target"], node_type, ""), c("inline_link", "image"))
  expect_identical(found$text[found$name == "to"], c("notes.md", "plot.png"))
})
