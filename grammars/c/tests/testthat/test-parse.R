# language() itself is checked in test-module.R, which every module shares.
skip_if_not_installed("quillmoss")

test_that("the sample file parses without an error", {
  tree <- parse_text(read_fixture("sample.c"), language())
  root <- tree_root(tree)
  expect_identical(node_type(root), "translation_unit")
  expect_false(node_has_error(root))
  expect_identical(
    vapply(node_children(root, named = TRUE), node_type, ""),
    c(
      "comment", "preproc_include", "preproc_include", "preproc_include",
      "preproc_def", "preproc_function_def", "preproc_ifdef",
      "type_definition", "struct_specifier", "type_definition",
      "struct_specifier", "function_definition", "function_definition",
      "function_definition", "function_definition"
    )
  )
})

test_that("macros and conditional blocks keep their names and bodies", {
  tree <- parse_text(read_fixture("sample.c"), language())
  constant <- node_at(tree, "#define QUEUE_MAX")
  expect_identical(node_text(node_child_by_field(constant, "name")), "QUEUE_MAX")
  expect_identical(node_text(node_child_by_field(constant, "value")), "64")

  swap <- node_at(tree, "#define SWAP")
  expect_identical(node_type(swap), "preproc_function_def")
  expect_identical(node_text(node_child_by_field(swap, "parameters")), "(a, b)")
  expect_identical(
    node_text(node_child_by_field(swap, "value")),
    "do { struct task tmp_ = (a); (a) = (b); (b) = tmp_; } while (0)"
  )

  guard <- node_at(tree, "#ifndef NDEBUG")
  expect_identical(node_type(guard), "preproc_ifdef")
  expect_identical(node_text(node_child_by_field(guard, "name")), "NDEBUG")
  expect_identical(
    vapply(node_children(guard), node_type, ""),
    c("#ifndef", "identifier", "preproc_function_def", "preproc_else", "#endif")
  )

  # A macro call reads as an ordinary call expression.
  use <- node_at(tree, "SWAP(q->items[i]")
  expect_identical(node_type(use), "call_expression")
  expect_identical(node_text(node_child_by_field(use, "function")), "SWAP")
})

test_that("structs, enums and typedefs keep their members", {
  tree <- parse_text(read_fixture("sample.c"), language())
  priority <- node_at(tree, "typedef enum")
  expect_identical(node_text(node_child_by_field(priority, "declarator")), "priority_t")
  body <- node_child_by_field(node_child_by_field(priority, "type"), "body")
  enumerators <- node_children(body, named = TRUE)
  expect_identical(
    vapply(enumerators, function(e) node_text(node_child_by_field(e, "name")), ""),
    c("LOW", "NORMAL", "HIGH")
  )
  expect_null(node_child_by_field(enumerators[[2]], "value"))
  expect_identical(node_text(node_child_by_field(enumerators[[3]], "value")), "10")

  queue <- node_at(tree, "struct queue {")
  expect_identical(node_type(queue), "struct_specifier")
  expect_identical(node_text(node_child_by_field(queue, "name")), "queue")
  fields <- node_children(node_child_by_field(queue, "body"), named = TRUE)
  declarators <- lapply(fields, node_child_by_field, "declarator")
  expect_identical(
    vapply(declarators, node_type, ""),
    c(
      "array_declarator", "field_identifier", "field_identifier",
      "function_declarator", "pointer_declarator"
    )
  )
  expect_identical(node_text(node_child_by_field(declarators[[1]], "size")), "QUEUE_MAX")
  expect_identical(node_text(node_child_by_field(fields[[3]], "type")), "task_cmp")
})

test_that("function pointers nest declarators inside out", {
  tree <- parse_text(read_fixture("sample.c"), language())
  cases <- data.frame(
    at = c("typedef int (*task_cmp)", "void (*on_drop)"),
    name = c("task_cmp", "on_drop"),
    name_type = c("type_identifier", "field_identifier"),
    parameters = c(
      "(const struct task *, const struct task *)", "(struct task *dropped)"
    )
  )
  for (i in seq_len(nrow(cases))) {
    outer <- node_at(tree, cases$at[i])
    function_part <- node_child_by_field(outer, "declarator")
    expect_identical(node_type(function_part), "function_declarator")
    expect_identical(
      node_text(node_child_by_field(function_part, "parameters")), cases$parameters[i]
    )
    wrapped <- node_child_by_field(function_part, "declarator")
    expect_identical(node_type(wrapped), "parenthesized_declarator")
    pointer <- node_named_child(wrapped, 1)
    expect_identical(node_type(pointer), "pointer_declarator")
    name <- node_child_by_field(pointer, "declarator")
    expect_identical(node_type(name), cases$name_type[i])
    expect_identical(node_text(name), cases$name[i])
  }

  argv <- node_child_by_field(node_at(tree, "char **argv"), "declarator")
  expect_identical(node_type(argv), "pointer_declarator")
  inner <- node_child_by_field(argv, "declarator")
  expect_identical(node_type(inner), "pointer_declarator")
  expect_identical(node_text(node_child_by_field(inner, "declarator")), "argv")
})

test_that("function definitions keep specifiers, names and bodies", {
  tree <- parse_text(read_fixture("sample.c"), language())
  compare <- node_at(tree, "static int by_priority")
  expect_identical(node_type(compare), "function_definition")
  expect_identical(node_type(node_named_child(compare, 1)), "storage_class_specifier")
  expect_identical(node_text(node_child_by_field(compare, "type")), "int")
  declarator <- node_child_by_field(compare, "declarator")
  expect_identical(node_text(node_child_by_field(declarator, "declarator")), "by_priority")
  expect_length(node_children(node_child_by_field(declarator, "parameters"), named = TRUE), 2)
  expect_identical(node_type(node_child_by_field(compare, "body")), "compound_statement")

  # A function returning a pointer puts the pointer outside the function.
  name <- node_child_by_field(node_at(tree, "const char *priority_name"), "declarator")
  expect_identical(node_type(name), "pointer_declarator")
  expect_identical(node_type(node_child_by_field(name, "declarator")), "function_declarator")
})

test_that("expressions through pointers, casts and initialisers", {
  tree <- parse_text(read_fixture("sample.c"), language())
  cases <- data.frame(
    at = c("a->priority", "q.size", "(int) b->priority", "q->cmp(&q->items[i]", "'n'"),
    type = c(
      "field_expression", "field_expression", "cast_expression", "call_expression",
      "char_literal"
    )
  )
  for (i in seq_len(nrow(cases))) {
    expect_identical(node_type(node_at(tree, cases$at[i])), cases$type[i])
  }
  expect_identical(node_text(node_child_by_field(node_at(tree, "a->priority"), "operator")), "->")
  expect_identical(node_text(node_child_by_field(node_at(tree, "q.size"), "operator")), ".")
  call <- node_at(tree, "q->cmp(&q->items[i]")
  expect_identical(node_type(node_child_by_field(call, "function")), "field_expression")

  init <- node_at(tree, "{ .size = 0")
  expect_identical(node_type(init), "initializer_list")
  pairs <- node_children(init, named = TRUE)
  expect_identical(
    vapply(pairs, function(p) node_text(node_child_by_field(p, "designator")), ""),
    c(".size", ".cmp", ".on_drop")
  )

  text <- node_at(tree, "\"%zu tasks")
  expect_identical(node_type(text), "string_literal")
  parts <- node_children(text, named = TRUE)
  escapes <- Filter(function(n) node_type(n) == "escape_sequence", parts)
  expect_identical(
    vapply(escapes, node_text, ""),
    c("\\\"", "\\\"", "\\n")
  )
})

test_that("switch, loops, goto and labels keep their parts", {
  tree <- parse_text(read_fixture("sample.c"), language())
  switch <- node_at(tree, "switch (p)")
  expect_identical(node_text(node_child_by_field(switch, "condition")), "(p)")
  cases <- node_children(node_child_by_field(switch, "body"), named = TRUE)
  expect_identical(vapply(cases, node_type, ""), rep("case_statement", 3))
  expect_identical(
    vapply(cases[1:2], function(c) node_text(node_child_by_field(c, "value")), ""),
    c("LOW", "HIGH")
  )
  # `default:` is a case without a value.
  expect_null(node_child_by_field(cases[[3]], "value"))

  loop <- node_at(tree, "for (int i = 1")
  expect_identical(node_type(loop), "for_statement")
  expect_identical(node_text(node_child_by_field(loop, "initializer")), "int i = 1;")
  expect_identical(node_text(node_child_by_field(loop, "condition")), "i < argc")
  expect_identical(node_text(node_child_by_field(loop, "update")), "++i")
  expect_identical(node_type(node_at(tree, "while (i > 0")), "while_statement")

  jump <- node_at(tree, "goto done;")
  expect_identical(node_type(jump), "goto_statement")
  label <- node_at(tree, "done:")
  expect_identical(node_type(label), "labeled_statement")
  expect_identical(
    node_text(node_child_by_field(label, "label")), node_text(node_child_by_field(jump, "label"))
  )
})
