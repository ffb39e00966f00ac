# language() itself is checked in test-module.R, which every module shares.
skip_if_not_installed("quillmoss")

# The block grammar gives the document's structure down to headings,
# paragraphs, lists, quotes, code blocks and tables; the text inside them is
# left as `inline` nodes, which the inline grammar (quillmoss.markdowninline)
# parses within their ranges.

test_that("the sample document parses without an error into a header and sections", {
  tree <- parse_text(read_fixture("sample.md"), language())
  root <- tree_root(tree)
  expect_identical(node_type(root), "document")
  expect_false(node_has_error(root))

  top <- node_children(root, named = TRUE)
  # The blank line between the YAML header and the first heading is a
  # section of its own, without a heading.
  expect_identical(vapply(top, node_type, ""), c("minus_metadata", "section", "section"))
  expect_identical(
    node_text(top[[1]]),
    "---\ntitle: \"Dose response\"\noutput: html_document\n---\n"
  )
  expect_identical(node_text(top[[2]]), "\n")
  # A level-2 heading opens a section nested in the level-1 section.
  nested <- node_children(top[[3]], named = TRUE)
  expect_identical(
    vapply(nested, node_type, ""),
    c("atx_heading", "paragraph", "section")
  )
})

test_that("blocks have their types, and headings their content field", {
  tree <- parse_text(read_fixture("sample.md"), language())
  cases <- data.frame(
    at = c(
      "# Dose response", "## Steps", "1. Read the measurements.\n",
      "- by its range,", "> The fit", "```{r fit", "| dose | value |",
      "    indented code"
    ),
    type = c(
      "atx_heading", "atx_heading", "list_item", "list_item", "block_quote",
      "fenced_code_block", "pipe_table_header", "indented_code_block"
    )
  )
  for (i in seq_len(nrow(cases))) {
    expect_identical(node_type(node_at(tree, cases$at[i])), cases$type[i], info = cases$at[i])
  }

  heading <- node_at(tree, "## Steps")
  expect_identical(node_type(node_child(heading, 1)), "atx_h2_marker")
  content <- node_child_by_field(heading, "heading_content")
  expect_identical(node_type(content), "inline")
  expect_identical(node_text(content), "Steps")

  # The nested list sits inside the second item of the numbered list.
  nested <- node_parent(node_at(tree, "- by its range,"))
  expect_identical(node_type(nested), "list")
  expect_identical(node_type(node_parent(nested)), "list_item")

  table <- node_parent(node_at(tree, "| dose | value |"))
  expect_identical(node_type(table), "pipe_table")
  delimiter <- node_child(table, 2)
  expect_identical(node_type(delimiter), "pipe_table_delimiter_row")
  expect_identical(
    node_sexpr(delimiter),
    "(pipe_table_delimiter_row (pipe_table_delimiter_cell) (pipe_table_delimiter_cell (pipe_table_align_right)))"
  )
})

test_that("a query finds each fenced chunk's language and code", {
  tree <- parse_text(read_fixture("sample.md"), language())
  found <- captures_of(tree, paste(
    "(fenced_code_block (info_string (language) @language)",
    "(code_fence_content) @code)"
  ))
  expect_identical(found$name, c("language", "code"))
  expect_identical(found$text[1], "r")
  expect_identical(
    found$text[2],
    "fit <- lm(value ~ dose, data = measurements)\nsummary(fit)\n"
  )
  # The whole info string, chunk options included, is the language's parent.
  expect_identical(node_text(node_parent(found$node[[1]])), "{r fit, echo = FALSE}")
})
