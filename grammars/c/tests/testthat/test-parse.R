test_that("language() is one static grammar handle", {
  expect_type(language(), "externalptr")
  expect_identical(language(), language())
})

test_that("the sample file parses without an error", {
  parsed <- parse_text(read_fixture("sample.c"))
  expect_identical(node_type(parsed$root), "translation_unit")
  expect_false(native("c_ts_node_has_error", parsed$root))
  expect_identical(
    vapply(named_children(parsed$root), node_type, ""),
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
  parsed <- parse_text(read_fixture("sample.c"))
  constant <- node_at(parsed, "#define QUEUE_MAX")
  expect_identical(node_text(parsed, field(constant, "name")), "QUEUE_MAX")
  expect_identical(node_text(parsed, field(constant, "value")), "64")

  swap <- node_at(parsed, "#define SWAP")
  expect_identical(node_type(swap), "preproc_function_def")
  expect_identical(node_text(parsed, field(swap, "parameters")), "(a, b)")
  expect_identical(
    node_text(parsed, field(swap, "value")),
    "do { struct task tmp_ = (a); (a) = (b); (b) = tmp_; } while (0)"
  )

  guard <- node_at(parsed, "#ifndef NDEBUG")
  expect_identical(node_type(guard), "preproc_ifdef")
  expect_identical(node_text(parsed, field(guard, "name")), "NDEBUG")
  expect_identical(
    vapply(native("c_ts_node_children", guard, FALSE), node_type, ""),
    c("#ifndef", "identifier", "preproc_function_def", "preproc_else", "#endif")
  )

  # A macro call reads as an ordinary call expression.
  use <- node_at(parsed, "SWAP(q->items[i]")
  expect_identical(node_type(use), "call_expression")
  expect_identical(node_text(parsed, field(use, "function")), "SWAP")
})

test_that("structs, enums and typedefs keep their members", {
  parsed <- parse_text(read_fixture("sample.c"))
  priority <- node_at(parsed, "typedef enum")
  expect_identical(node_text(parsed, field(priority, "declarator")), "priority_t")
  enumerators <- named_children(field(field(priority, "type"), "body"))
  expect_identical(
    vapply(enumerators, function(e) node_text(parsed, field(e, "name")), ""),
    c("LOW", "NORMAL", "HIGH")
  )
  expect_null(field(enumerators[[2]], "value"))
  expect_identical(node_text(parsed, field(enumerators[[3]], "value")), "10")

  queue <- node_at(parsed, "struct queue {")
  expect_identical(node_type(queue), "struct_specifier")
  expect_identical(node_text(parsed, field(queue, "name")), "queue")
  fields <- named_children(field(queue, "body"))
  declarators <- lapply(fields, field, "declarator")
  expect_identical(
    vapply(declarators, node_type, ""),
    c(
      "array_declarator", "field_identifier", "field_identifier",
      "function_declarator", "pointer_declarator"
    )
  )
  expect_identical(node_text(parsed, field(declarators[[1]], "size")), "QUEUE_MAX")
  expect_identical(node_text(parsed, field(fields[[3]], "type")), "task_cmp")
})

test_that("function pointers nest declarators inside out", {
  parsed <- parse_text(read_fixture("sample.c"))
  cases <- data.frame(
    at = c("typedef int (*task_cmp)", "void (*on_drop)"),
    name = c("task_cmp", "on_drop"),
    name_type = c("type_identifier", "field_identifier"),
    parameters = c(
      "(const struct task *, const struct task *)", "(struct task *dropped)"
    )
  )
  for (i in seq_len(nrow(cases))) {
    outer <- node_at(parsed, cases$at[i])
    function_part <- field(outer, "declarator")
    expect_identical(node_type(function_part), "function_declarator")
    expect_identical(
      node_text(parsed, field(function_part, "parameters")), cases$parameters[i]
    )
    wrapped <- field(function_part, "declarator")
    expect_identical(node_type(wrapped), "parenthesized_declarator")
    pointer <- named_children(wrapped)[[1]]
    expect_identical(node_type(pointer), "pointer_declarator")
    name <- field(pointer, "declarator")
    expect_identical(node_type(name), cases$name_type[i])
    expect_identical(node_text(parsed, name), cases$name[i])
  }

  argv <- field(node_at(parsed, "char **argv"), "declarator")
  expect_identical(node_type(argv), "pointer_declarator")
  expect_identical(node_type(field(argv, "declarator")), "pointer_declarator")
  expect_identical(node_text(parsed, field(field(argv, "declarator"), "declarator")), "argv")
})

test_that("function definitions keep specifiers, names and bodies", {
  parsed <- parse_text(read_fixture("sample.c"))
  compare <- node_at(parsed, "static int by_priority")
  expect_identical(node_type(compare), "function_definition")
  expect_identical(node_type(named_children(compare)[[1]]), "storage_class_specifier")
  expect_identical(node_text(parsed, field(compare, "type")), "int")
  declarator <- field(compare, "declarator")
  expect_identical(node_text(parsed, field(declarator, "declarator")), "by_priority")
  expect_length(named_children(field(declarator, "parameters")), 2)
  expect_identical(node_type(field(compare, "body")), "compound_statement")

  # A function returning a pointer puts the pointer outside the function.
  name <- field(node_at(parsed, "const char *priority_name"), "declarator")
  expect_identical(node_type(name), "pointer_declarator")
  expect_identical(node_type(field(name, "declarator")), "function_declarator")
})

test_that("expressions through pointers, casts and initialisers", {
  parsed <- parse_text(read_fixture("sample.c"))
  cases <- data.frame(
    at = c("a->priority", "q.size", "(int) b->priority", "q->cmp(&q->items[i]", "'n'"),
    type = c(
      "field_expression", "field_expression", "cast_expression", "call_expression",
      "char_literal"
    )
  )
  for (i in seq_len(nrow(cases))) {
    expect_identical(node_type(node_at(parsed, cases$at[i])), cases$type[i])
  }
  expect_identical(node_text(parsed, field(node_at(parsed, "a->priority"), "operator")), "->")
  expect_identical(node_text(parsed, field(node_at(parsed, "q.size"), "operator")), ".")
  call <- node_at(parsed, "q->cmp(&q->items[i]")
  expect_identical(node_type(field(call, "function")), "field_expression")

  init <- node_at(parsed, "{ .size = 0")
  expect_identical(node_type(init), "initializer_list")
  pairs <- named_children(init)
  expect_identical(
    vapply(pairs, function(p) node_text(parsed, field(p, "designator")), ""),
    c(".size", ".cmp", ".on_drop")
  )

  text <- node_at(parsed, "\"%zu tasks")
  expect_identical(node_type(text), "string_literal")
  escapes <- Filter(function(n) node_type(n) == "escape_sequence", named_children(text))
  expect_identical(
    vapply(escapes, function(e) node_text(parsed, e), ""),
    c("\\\"", "\\\"", "\\n")
  )
})

test_that("switch, loops, goto and labels keep their parts", {
  parsed <- parse_text(read_fixture("sample.c"))
  switch <- node_at(parsed, "switch (p)")
  expect_identical(node_text(parsed, field(switch, "condition")), "(p)")
  cases <- named_children(field(switch, "body"))
  expect_identical(vapply(cases, node_type, ""), rep("case_statement", 3))
  expect_identical(
    vapply(cases[1:2], function(c) node_text(parsed, field(c, "value")), ""),
    c("LOW", "HIGH")
  )
  # `default:` is a case without a value.
  expect_null(field(cases[[3]], "value"))

  loop <- node_at(parsed, "for (int i = 1")
  expect_identical(node_type(loop), "for_statement")
  expect_identical(node_text(parsed, field(loop, "initializer")), "int i = 1;")
  expect_identical(node_text(parsed, field(loop, "condition")), "i < argc")
  expect_identical(node_text(parsed, field(loop, "update")), "++i")
  expect_identical(node_type(node_at(parsed, "while (i > 0")), "while_statement")

  jump <- node_at(parsed, "goto done;")
  expect_identical(node_type(jump), "goto_statement")
  label <- node_at(parsed, "done:")
  expect_identical(node_type(label), "labeled_statement")
  expect_identical(
    node_text(parsed, field(label, "label")), node_text(parsed, field(jump, "label"))
  )
})
