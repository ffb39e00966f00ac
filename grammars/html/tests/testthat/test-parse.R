# language() itself is checked in test-module.R, which every module shares.
skip_if_not_installed("quillmoss")

# The grammar has no fields: an element's parts are its children in order
# (start tag, content, end tag), and a tag's parts its name and attributes.

test_that("the sample page parses without an error", {
  tree <- parse_text(read_fixture("sample.html"), language())
  root <- tree_root(tree)
  expect_identical(node_type(root), "document")
  expect_false(node_has_error(root))
  expect_identical(language_field_count(language()), 0L)
  expect_identical(
    vapply(node_children(root, named = TRUE), node_type, ""),
    c("doctype", "element")
  )
})

test_that("elements, void elements, attributes and raw text are told apart", {
  tree <- parse_text(read_fixture("sample.html"), language())

  div <- node_parent(node_at(tree, "<div id=\"plot\""))
  expect_identical(node_type(div), "element")
  expect_identical(
    vapply(node_children(div, named = TRUE), node_type, ""),
    c("start_tag", "end_tag")
  )
  attributes <- node_children(node_child(div, 1), named = TRUE)[-1]
  expect_identical(
    vapply(attributes, function(a) node_text(node_named_child(a, 1)), ""),
    c("id", "class")
  )
  expect_identical(
    vapply(attributes, function(a) node_text(node_named_child(node_named_child(a, 2), 1)), ""),
    c("plot", "plot shiny-plot-output")
  )

  # Void elements have no end tag, and a bare attribute no value.
  br <- node_parent(node_at(tree, "<br>"))
  expect_identical(node_sexpr(br), "(element (start_tag (tag_name)))")
  input <- node_at(tree, "<input type=\"checkbox\" checked>")
  expect_identical(node_type(input), "start_tag")
  checked <- node_named_child(input, 3)
  expect_identical(node_sexpr(checked), "(attribute (attribute_name))")

  # Style and script content is raw text, for CSS and JavaScript grammars.
  cases <- data.frame(
    at = c("<style>", "<script src=", "<script>\n", "<!-- The widget"),
    type = c("style_element", "script_element", "script_element", "comment")
  )
  for (i in seq_len(nrow(cases))) {
    node <- node_at(tree, cases$at[i])
    if (node_type(node) == "start_tag") node <- node_parent(node)
    expect_identical(node_type(node), cases$type[i], info = cases$at[i])
  }
  script <- node_at(tree, "<script>\n")
  expect_identical(
    node_text(node_named_child(script, 2)),
    "\n    Shiny.setInputValue(\"ready\", true);\n  "
  )
})

test_that("a query finds every tag name with its attributes", {
  tree <- parse_text(read_fixture("sample.html"), language())
  found <- captures_of(tree, paste(
    "(start_tag (tag_name) @tag (attribute (attribute_name) @name",
    "(quoted_attribute_value (attribute_value) @value)))"
  ))
  tags <- found$text[found$name == "tag"]
  expect_identical(unique(tags), c("html", "meta", "div", "a", "input", "script"))
  values <- found$text[found$name == "value"]
  expect_identical(values[found$text[found$name == "name"] == "href"], "notes.html")
})
