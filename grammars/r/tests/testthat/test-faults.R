# The R grammar's known faults: constructs of real CRAN sources that it reads
# otherwise than R does. Each case pins the tree it gives today, so that a
# grammar version that changes one shows up here, beside what base R's own
# parser makes of the same text, so that the comments stay true.
skip_if_not_installed("quillmoss")

# Base R's terminal tokens for `text`, as one string.
r_tokens <- function(text) {
  data <- utils::getParseData(parse(text = text, keep.source = TRUE))
  paste(data$token[data$terminal], collapse = " ")
}

faults <- list(
  # R: one number, 2^53, a hexadecimal float with a binary exponent. The
  # grammar: the number 0x1, then `p + 53` as a second expression, with no
  # ERROR node.
  list(
    text = "0x1p+53", r = "NUM_CONST", error = FALSE,
    tree = "(program (float) (binary_operator lhs: (identifier) rhs: (float)))"
  ),
  # R: one number, 12. The grammar: 0x1, then the identifier .8p3.
  list(
    text = "0x1.8p3", r = "NUM_CONST", error = FALSE,
    tree = "(program (float) (identifier))"
  ),
  # R: the assignment of 2^53. The grammar: the assignment of 0x1 and a
  # second expression, silently (after an `if`, an `else` that follows is
  # then out of place, and gives an ERROR node).
  list(
    text = "x <- 0x1p+53", r = "SYMBOL LEFT_ASSIGN NUM_CONST", error = FALSE,
    tree = paste(
      "(program (binary_operator lhs: (identifier) rhs: (float))",
      "(binary_operator lhs: (identifier) rhs: (float)))"
    )
  ),
  # R: an argument 2^53 and an argument 1. The grammar: among arguments, the
  # split leaves an ERROR node.
  list(
    text = "c(0x1p+53, 1)", r = "SYMBOL_FUNCTION_CALL '(' NUM_CONST ',' NUM_CONST ')'",
    error = TRUE,
    tree = paste(
      "(program (call function: (identifier) arguments: (arguments (ERROR)",
      "argument: (argument value: (binary_operator lhs: (identifier) rhs: (float)))",
      "(comma) argument: (argument value: (float)))))"
    )
  ),
  # R: one symbol, ..2dge (only ..1, ..2, ... standing alone name the
  # elements of `...`). The grammar: ..2, then the identifier dge.
  list(
    text = "..2dge", r = "SYMBOL", error = FALSE,
    tree = "(program (dot_dot_i) (identifier))"
  ),
  # R: switch() with an alternative named NULL whose empty value falls
  # through to the next one (NULL_CONST EQ_SUB). The grammar: an ERROR node
  # at the `=`.
  list(
    text = "switch(x, NULL = , 1)",
    r = "SYMBOL_FUNCTION_CALL '(' SYMBOL ',' NULL_CONST EQ_SUB ',' NUM_CONST ')'",
    error = TRUE,
    tree = paste(
      "(program (call function: (identifier) arguments: (arguments",
      "argument: (argument value: (identifier)) (comma) argument: (argument value: (null))",
      "(ERROR) (comma) argument: (argument value: (float)))))"
    )
  ),
  # R: an argument named return with an empty value, then 1 (return is a
  # symbol to R). The grammar: one argument, the assignment `return = 1`,
  # with the comma in an ERROR node.
  list(
    text = "f(return = , 1)", r = "SYMBOL_FUNCTION_CALL '(' SYMBOL_SUB EQ_SUB ',' NUM_CONST ')'",
    error = TRUE,
    tree = paste(
      "(program (call function: (identifier) arguments: (arguments argument: (argument",
      "value: (binary_operator lhs: (return) (ERROR (comma)) rhs: (float))))))"
    )
  ),
  # R: an argument named return. The grammar: an unnamed argument, the
  # assignment `return = 1`, silently.
  list(
    text = "list(return = 1)", r = "SYMBOL_FUNCTION_CALL '(' SYMBOL_SUB EQ_SUB NUM_CONST ')'",
    error = FALSE,
    tree = paste(
      "(program (call function: (identifier) arguments: (arguments argument: (argument",
      "value: (binary_operator lhs: (return) rhs: (float))))))"
    )
  ),
  # R: an argument named NULL. The grammar: the assignment `NULL = 1`,
  # silently.
  list(
    text = "f(NULL = 1)", r = "SYMBOL_FUNCTION_CALL '(' NULL_CONST EQ_SUB NUM_CONST ')'",
    error = FALSE,
    tree = paste(
      "(program (call function: (identifier) arguments: (arguments argument: (argument",
      "value: (binary_operator lhs: (null) rhs: (float))))))"
    )
  )
)

test_that("base R reads each construct as the comments say", {
  for (fault in faults) {
    expect_identical(r_tokens(fault$text), fault$r, info = fault$text)
  }
  expect_identical(eval(parse(text = "0x1p+53")[[1]]), 2^53)
  expect_identical(eval(parse(text = "0x1.8p3")[[1]]), 12)
  expect_identical(parse(text = "..2dge")[[1]], as.name("..2dge"))
  expect_identical(names(as.list(parse(text = "f(return = , 1)")[[1]])), c("", "return", ""))
  expect_identical(switch("NULL", NULL = , 1), 1)
})

test_that("the grammar reads them as pinned here", {
  for (fault in faults) {
    root <- tree_root(parse_text(fault$text, language()))
    expect_identical(node_sexpr(root), fault$tree, info = fault$text)
    expect_identical(node_has_error(root), fault$error, info = fault$text)
  }
})

# The module's own query file reports the misreadings that leave no ERROR
# node. A hexadecimal float or ..N symbol is split only where the second
# capture starts at the byte where the first ends.
misparses <- function(text) {
  query <- query_new(language(), language_queries(language())[["misparses"]])
  found <- query_captures(query, tree_root(parse_text(text, language())))
  data.frame(
    name = found$name,
    text = found$text,
    start = vapply(found$node, node_start_byte, numeric(1)),
    end = vapply(found$node, node_end_byte, numeric(1))
  )
}

test_that("the misparses query reports every silent misreading", {
  cases <- list(
    list(text = "0x1p+53", names = c("hex_float.number", "hex_float.exponent"), texts = c("0x1", "p+53")),
    list(text = "0x1.8p3", names = c("hex_float.number", "hex_float.exponent"), texts = c("0x1", ".8p3")),
    list(text = "x <- 0x1p+53", names = c("hex_float.number", "hex_float.exponent"), texts = c("x <- 0x1", "p+53")),
    list(text = "{\n  y <- 0xFFp-2\n}", names = c("hex_float.number", "hex_float.exponent"), texts = c("y <- 0xFF", "p-2")),
    list(text = "..2dge", names = c("dots_symbol.dots", "dots_symbol.rest"), texts = c("..2", "dge")),
    list(text = "..2dge <- 1", names = c("dots_symbol.dots", "dots_symbol.rest"), texts = c("..2", "dge <- 1")),
    list(text = "list(return = 1)", names = "argument_name", texts = "return"),
    list(text = "f(NULL = 1)", names = "argument_name", texts = "NULL"),
    list(text = "f(return = , 1)", names = "argument_name", texts = "return")
  )
  for (case in cases) {
    found <- misparses(case$text)
    expect_identical(found$name, case$names, info = case$text)
    expect_identical(found$text, case$texts, info = case$text)
    if (length(case$names) == 2) {
      expect_identical(found$end[1], found$start[2], info = case$text)
    }
  }
})

test_that("the misparses query stays quiet on what the grammar reads right", {
  for (text in c(
    "0x1F + p", "x <- 0x10\nprint(x)", "..2 + dge", "f(a = 1, \"b\" = 2)",
    "return(1)", "function(return = 1) 1", "NULL", "x <- 1e5"
  )) {
    expect_identical(nrow(misparses(text)), 0L, info = text)
  }
  # Two lines that R reads as two expressions match, but not adjacently.
  found <- misparses("x <- 0x1\np1 <- 2")
  expect_identical(found$name, c("hex_float.number", "hex_float.exponent"))
  expect_lt(found$end[1], found$start[2])
})
