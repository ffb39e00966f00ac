# The module's patches to the grammar's scanner (patches/*.patch): each
# construct they mend, beside near variants that read as before, against
# what base R's own parser makes of the same text.
skip_if_not_installed("quillmoss")

# Whether base R parses `text`, and the grammar's tree of it.
reading <- function(text) {
  root <- tree_root(parse_text(text, language()))
  list(
    r = tryCatch({
      parse(text = text, keep.source = FALSE)
      TRUE
    }, error = function(e) FALSE),
    error = node_has_error(root),
    tree = node_sexpr(root)
  )
}

expect_reading <- function(text, r, error, tree) {
  got <- reading(text)
  expect_identical(got$r, r, info = text)
  expect_identical(got$error, error, info = text)
  expect_identical(got$tree, tree, info = text)
}

test_that("a raw string ends at its own closing bracket, hyphens and quote", {
  cases <- list(
    # Mended: the body holds the closing bracket followed by something
    # other than the quote.
    list('x <- r"(f(a))"', "(program (binary_operator lhs: (identifier) rhs: (string)))"),
    list('r"[a[b]]"', "(program (string))"),
    list('r"-(a)-)-"', "(program (string))"),
    list("R'{a}}'", "(program (string))"),
    list('r"(a)" ; r"(b))"', "(program (string) (string))"),
    list('r"(f(a)"', "(program (string))"),
    # As before.
    list('r"(a)"', "(program (string))"),
    list('r"---[x]---"', "(program (string))"),
    list('r"{a{b}c}"', "(program (string))"),
    list('r"--(a)-)--"', "(program (string))"),
    list('f(r"(x)", r"[y]")', paste(
      "(program (call function: (identifier) arguments: (arguments",
      "argument: (argument value: (string)) (comma) argument: (argument value: (string)))))"
    ))
  )
  for (case in cases) expect_reading(case[[1]], TRUE, FALSE, case[[2]])

  # The string's text is the whole literal, up to its closing quote.
  tree <- parse_text('x <- r"(f(a))"\ny <- 1', language())
  strings <- query_captures(query_new(language(), "(string) @s"), tree_root(tree))
  expect_identical(strings$text, 'r"(f(a))"')
})

test_that("a raw string left open, or without its bracket, is an ERROR", {
  # All but the first two were read as the identifier r and a plain
  # string, without an ERROR node.
  for (text in c('x <- r"(abc', 'r"(f(a)', 'r"-(a)"', 'r"[a]-"', "r'(a)\"", 'r"abc"',
                 "x <- R'-x'", 'r""')) {
    got <- reading(text)
    expect_false(got$r, label = text)
    expect_true(got$error, label = text)
  }
  # The identifier r is still an identifier, a string after it a string.
  expect_reading("r <- 1; f(r)\nr\n'a'", TRUE, FALSE, paste(
    "(program (binary_operator lhs: (identifier) rhs: (float))",
    "(call function: (identifier) arguments: (arguments argument: (argument value: (identifier))))",
    "(identifier) (string content: (string_content)))"
  ))
})

test_that("`[[` closes with two `]` that blanks or newlines separate", {
  subset2 <- paste(
    "(program (subset2 function: (identifier) arguments: (arguments",
    "argument: (argument value: (float)))))"
  )
  for (text in c("a[[1]]", "a[[1] ]", "a[[1]\n]", "a[[1]\t\n  ]")) {
    expect_reading(text, TRUE, FALSE, subset2)
  }
  expect_reading("x[[a[1]]]", TRUE, FALSE, paste(
    "(program (subset2 function: (identifier) arguments: (arguments argument:",
    "(argument value: (subset function: (identifier) arguments: (arguments",
    "argument: (argument value: (float))))))))"
  ))
  expect_reading("x[a[[1] ]]", TRUE, FALSE, paste(
    "(program (subset function: (identifier) arguments: (arguments argument:",
    "(argument value: (subset2 function: (identifier) arguments: (arguments",
    "argument: (argument value: (float))))))))"
  ))
  # One `]` and then something else is still refused, as R refuses it.
  for (text in c("a[[1] 2]", "a[[1]", "a[[1] ")) {
    got <- reading(text)
    expect_false(got$r, label = text)
    expect_true(got$error, label = text)
  }
})

test_that("`else` where no `if` can take it is an ERROR, as R refuses it", {
  refused <- c(
    "if (a) 1\nelse 2",
    "if (a) {\n  1\n}\nelse {\n  2\n}",
    "else",
    "f(x, else)",
    "x <- 1\nelse 2"
  )
  for (text in refused) {
    got <- reading(text)
    expect_false(got$r, label = text)
    expect_true(got$error, label = text)
  }
  # The top-level case keeps the `if` whole, with the `else` in the ERROR.
  expect_reading(
    "if (a) 1\nelse 2", FALSE, TRUE,
    "(program (if_statement condition: (identifier) consequence: (float)) (ERROR) (float))"
  )

  if_else <- "(if_statement condition: (identifier) consequence: (float) alternative: (float))"
  accepted <- list(
    list("if (a) 1 else 2", paste0("(program ", if_else, ")")),
    list("{\nif (a) 1\nelse 2\n}", paste0("(program (braced_expression body: ", if_else, "))")),
    list("(if (a) 1\nelse 2)", paste0("(program (parenthesized_expression body: ", if_else, "))")),
    list("f(if (a) 1\nelse 2)", paste0(
      "(program (call function: (identifier) arguments: (arguments argument: (argument value: ",
      if_else, "))))"
    ))
  )
  for (case in accepted) expect_reading(case[[1]], TRUE, FALSE, case[[2]])
})

test_that("a name that begins with `else` is a name", {
  # In braces, an `if` then a call of `elsewhere` on the next line: two
  # expressions, not an `if` with the alternative `where(x)`.
  expect_reading(
    "{\n if (a) 1\n elsewhere(x)\n}", TRUE, FALSE, paste(
      "(program (braced_expression body: (if_statement condition: (identifier) consequence: (float))",
      "body: (call function: (identifier) arguments: (arguments argument: (argument value: (identifier))))))"
    )
  )
  for (name in c("elsewhere", "else.x", "else_x", "else2", "elseif")) {
    text <- paste(name, "<- 1")
    expect_reading(text, TRUE, FALSE, "(program (binary_operator lhs: (identifier) rhs: (float)))")
    expect_reading(
      paste0("if (a) 1 else ", name), TRUE, FALSE,
      "(program (if_statement condition: (identifier) consequence: (float) alternative: (identifier)))"
    )
  }
})
