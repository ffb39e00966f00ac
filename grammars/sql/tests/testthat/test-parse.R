# language() itself is checked in test-module.R, which every module shares.
skip_if_not_installed("quillmoss")

test_that("the sample script parses without an error, one node per statement", {
  tree <- parse_text(read_fixture("sample.sql"), language())
  root <- tree_root(tree)
  expect_identical(node_type(root), "program")
  expect_false(node_has_error(root))
  statements <- node_children(root, named = TRUE)
  expect_identical(
    vapply(statements, node_type, ""),
    c("comment", rep("statement", 4))
  )
  expect_identical(
    vapply(statements[-1], function(s) node_type(node_named_child(s, 1)), ""),
    c("create_table", "select", "insert", "update")
  )
})

test_that("columns, aliases and predicates are fields", {
  tree <- parse_text(read_fixture("sample.sql"), language())

  columns <- node_parent(node_at(tree, "id INTEGER PRIMARY KEY"))
  expect_identical(node_type(columns), "column_definitions")
  definitions <- node_children(columns, named = TRUE)
  expect_identical(
    vapply(definitions, function(d) node_text(node_child_by_field(d, "name")), ""),
    c("id", "dose", "value")
  )
  expect_identical(
    vapply(definitions, function(d) node_type(node_child_by_field(d, "type")), ""),
    c("int", "double", "double")
  )

  mean <- node_at(tree, "AVG(m.value) AS mean_value")
  expect_identical(node_type(mean), "term")
  expect_identical(node_type(node_child_by_field(mean, "value")), "invocation")
  expect_identical(node_text(node_child_by_field(mean, "alias")), "mean_value")

  join <- node_at(tree, "JOIN doses d ON d.id = m.dose")
  expect_identical(node_type(join), "join")
  predicate <- node_child_by_field(join, "predicate")
  expect_identical(node_type(predicate), "binary_expression")
  expect_identical(node_text(node_child_by_field(predicate, "left")), "d.id")
  expect_identical(node_text(node_child_by_field(predicate, "right")), "m.dose")

  # AND binds looser than IS NOT and =.
  where <- node_child_by_field(node_at(tree, "WHERE m.value IS NOT NULL"), "predicate")
  expect_identical(node_text(node_child_by_field(where, "operator")), "AND")
  expect_identical(node_text(node_child_by_field(where, "left")), "m.value IS NOT NULL")
  expect_identical(node_text(node_child_by_field(where, "right")), "d.active = 1")
})

test_that("keywords are nodes of their own, whatever their case", {
  tree <- parse_text("select 1 as one FROM t Where x iS nuLL;", language())
  expect_false(node_has_error(tree_root(tree)))
  found <- captures_of(tree, "[(keyword_select) (keyword_from) (keyword_where) (keyword_is)] @k")
  expect_identical(found$type, c("keyword_select", "keyword_from", "keyword_where", "keyword_is"))
  expect_identical(found$text, c("select", "FROM", "Where", "iS"))
})

test_that("a query finds every table a statement reads or writes", {
  tree <- parse_text(read_fixture("sample.sql"), language())
  found <- captures_of(tree, paste(
    "[(create_table (object_reference name: (identifier) @table))",
    "(relation (object_reference name: (identifier) @table))",
    "(insert (object_reference name: (identifier) @table))]"
  ))
  expect_identical(
    found$text,
    c("measurements", "measurements", "doses", "measurements", "measurements")
  )
})
