skip_if_not_installed("quillmoss")

test_that("identifiers in field, type and label places are aliases", {
  tree <- parse_text(paste(
    "typedef struct pair { int left; } pair_t;",
    "int f(pair_t *p) { again: p->left--; if (p->left) goto again; return 0; }",
    sep = "\n"
  ), language())
  found <- captures_of(tree, paste(
    "(field_identifier) @name",
    "(type_identifier) @name",
    "(statement_identifier) @name"
  ))
  expect_identical(
    found$type,
    c(
      "type_identifier", "field_identifier", "type_identifier",
      "type_identifier", "statement_identifier", "field_identifier",
      "field_identifier", "statement_identifier"
    )
  )
  # Underneath, every one of them is the grammar's plain identifier rule.
  expect_identical(found$grammar_type, rep("identifier", 8))
  expect_identical(
    found$text,
    c("pair", "left", "pair_t", "pair_t", "again", "left", "left", "again")
  )
})

test_that("declarators of fields, typedefs and variables are distinct rules", {
  tree <- parse_text(paste(
    "struct s { int *field; };",
    "typedef int *alias;",
    "int *variable;",
    sep = "\n"
  ), language())
  query <- query_new(language(), "(pointer_declarator) @pointer")
  nodes <- query_captures(query, tree_root(tree))$node
  expect_identical(
    vapply(nodes, node_text, ""),
    c("*field", "*alias", "*variable")
  )
  # One visible type for all three...
  symbols <- vapply(nodes, node_symbol, 1L)
  expect_identical(length(unique(symbols)), 1L)
  expect_identical(vapply(nodes, node_grammar_type, ""), rep("pointer_declarator", 3))
  # ...over three rules of the grammar, each bound to its context.
  grammar_symbols <- vapply(nodes, node_grammar_symbol, 1L)
  expect_identical(length(unique(grammar_symbols)), 3L)
  expect_identical(grammar_symbols[3], symbols[3])
})

test_that("the supertypes match their concrete subtypes", {
  cases <- list(
    list(
      text = "int a; struct s *b; unsigned long c; my_t d; enum e f;",
      query = "(declaration type: (type_specifier) @node)",
      types = c(
        "primitive_type", "struct_specifier", "sized_type_specifier",
        "type_identifier", "enum_specifier"
      )
    ),
    list(
      text = "int f(int *a) { int b = a[0] + 1; b++; return f(&b); }",
      query = "(compound_statement (statement) @node)",
      types = c("expression_statement", "return_statement")
    ),
    list(
      text = "int x = y ? -z : (w)[0];",
      query = "(conditional_expression (expression) @node)",
      types = c("identifier", "unary_expression", "subscript_expression")
    ),
    list(
      text = "int *f(int a[], int (*g)(void));",
      query = "(parameter_declaration declarator: (_declarator) @node)",
      types = c("array_declarator", "function_declarator")
    )
  )
  for (case in cases) {
    found <- captures_of(parse_text(case$text, language()), case$query)
    expect_identical(found$type, case$types)
  }
})
