# language() itself is checked in test-module.R, which every module shares.
skip_if_not_installed("quillmoss")

test_that("the sample source parses without an error", {
  tree <- parse_text(read_fixture("sample.cpp"), language())
  root <- tree_root(tree)
  expect_identical(node_type(root), "translation_unit")
  expect_false(node_has_error(root))
  top <- vapply(node_children(root, named = TRUE), node_type, "")
  expect_identical(
    top[top != "comment"],
    c("preproc_include", "preproc_include", "namespace_definition", "function_definition")
  )
  includes <- node_children(root, named = TRUE)[1:2]
  expect_identical(
    vapply(includes, function(i) node_text(node_child_by_field(i, "path")), ""),
    c("<Rcpp.h>", "<vector>")
  )
})

test_that("templates, classes and their members keep their fields", {
  tree <- parse_text(read_fixture("sample.cpp"), language())

  namespace <- node_at(tree, "namespace stats {")
  expect_identical(node_type(namespace), "namespace_definition")
  expect_identical(node_text(node_child_by_field(namespace, "name")), "stats")

  template <- node_at(tree, "template <typename T>\nclass Range")
  expect_identical(node_type(template), "template_declaration")
  expect_identical(node_text(node_child_by_field(template, "parameters")), "<typename T>")
  class <- node_named_child(template, 2)
  expect_identical(node_type(class), "class_specifier")
  expect_identical(node_text(node_child_by_field(class, "name")), "Range")
  members <- vapply(node_children(node_child_by_field(class, "body"), named = TRUE), node_type, "")
  expect_identical(members, c(
    "access_specifier", "function_definition", "function_definition",
    "access_specifier", "field_declaration", "field_declaration"
  ))

  # The const member function: its qualifier belongs to the declarator.
  width <- node_at(tree, "T width() const")
  declarator <- node_child_by_field(width, "declarator")
  expect_identical(node_type(declarator), "function_declarator")
  expect_identical(node_text(node_child_by_field(declarator, "declarator")), "width")
  expect_identical(node_type(node_named_child(declarator, 3)), "type_qualifier")
})

test_that("qualified names, templates, lambdas and loops are told apart", {
  tree <- parse_text(read_fixture("sample.cpp"), language())
  cases <- data.frame(
    at = c(
      "Rcpp::NumericVector rescale", "stats::Range<double>", "std::vector<double>",
      "[](double v) { return v > 0; }", "for (std::size_t i = 0;", "++i", "x.size()",
      "out[i]"
    ),
    type = c(
      "function_definition", "qualified_identifier", "qualified_identifier",
      "lambda_expression", "for_statement", "update_expression", "call_expression",
      "subscript_expression"
    )
  )
  for (i in seq_len(nrow(cases))) {
    expect_identical(node_type(node_at(tree, cases$at[i])), cases$type[i], info = cases$at[i])
  }

  # In a call, stats::Range<double> names a template function; in a
  # declaration, std::vector<double> names a template type.
  call_name <- node_child_by_field(node_at(tree, "stats::Range<double>"), "name")
  expect_identical(node_type(call_name), "template_function")
  type_name <- node_child_by_field(node_at(tree, "std::vector<double>"), "name")
  expect_identical(node_type(type_name), "template_type")

  loop <- node_at(tree, "for (std::size_t i = 0;")
  expect_identical(node_text(node_child_by_field(loop, "condition")), "i < out.size()")
  expect_identical(node_text(node_child_by_field(loop, "update")), "++i")
})

test_that("a query finds the functions that Rcpp exports", {
  tree <- parse_text(read_fixture("sample.cpp"), language())
  found <- captures_of(tree, paste(
    "((comment) @attribute . (function_definition",
    "declarator: (function_declarator declarator: (identifier) @name))",
    "(#eq? @attribute \"// [[Rcpp::export]]\"))"
  ))
  expect_identical(found$name, c("attribute", "name"))
  expect_identical(found$text, c("// [[Rcpp::export]]", "rescale"))
})
