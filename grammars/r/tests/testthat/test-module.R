# Written by tools/new-grammar.R: edit tools/grammar-template/ instead.
# What every grammar module promises, checked the same way in each.

test_that("language() is one static grammar handle", {
  expect_type(language(), "externalptr")
  expect_identical(language(), language())
})

test_that("extensions() is the list in DESCRIPTION", {
  field <- utils::packageDescription("quillmoss.r", fields = "Config/quillmoss/extensions")
  expected <- if (is.na(field)) character() else strsplit(field, "[[:space:]]+")[[1]]
  expect_identical(extensions(), expected)
  expect_identical(extensions(), c("R", "r"))
})

# Everything from here on goes through quillmoss.
skip_if_not_installed("quillmoss")

test_that("the runtime accepts the grammar", {
  tree <- parse_text("", language())
  expect_s3_class(tree, "quillmoss_tree")
})

test_that("the installed query files are the grammar's, and each compiles", {
  queries <- language_queries(language())
  expect_identical(names(queries), c("highlights", "locals", "misparses", "tags"))
  for (name in names(queries)) {
    expect_s3_class(query_new(language(), queries[[name]]), "quillmoss_query")
  }
})
