# Query sources that the runtime's compiler would never finish: stacked
# quantifiers and `+` after what may match nothing are rewritten to the
# quantifier they mean; a node crowded with optional children is refused.

test_that("the stacked quantifiers of the issue compile, in a child process that cannot hang the tests", {
  skip_if_not_installed("quillmoss.c")
  result <- callr::r(function() {
    query <- quillmoss::query_new(quillmoss::language_load("c"), "((comment) ?+ @comment)")
    quillmoss::query_capture_names(query)
  }, timeout = 60)
  expect_identical(result, "comment")
})

test_that("quantifiers are rewritten to the one they mean, outside strings and comments", {
  cases <- c(
    "((comment) ?+ @comment)" = "((comment) *  @comment)",
    "((comment)?+)" = "((comment)* )",
    "((comment)+?)" = "((comment)* )",
    "((comment)??)" = "((comment)? )",
    "((comment)++)" = "((comment)+ )",
    "((comment)**)" = "((comment)* )",
    "((comment)*+)" = "((comment)* )",
    "((comment)?+?)" = "((comment)*  )",
    "((comment)? @c +)" = "((comment)* @c  )",
    "((comment) @a ? @b + @c)" = "((comment) @a * @b   @c)",
    "((x)? ; c\n +)" = "((x)* ; c\n  )",
    "(x field: (y)? +)" = "(x field: (y)*  )",
    "(call _?+)" = "(call _* )",
    "_?+" = "_* ",
    "(MISSING \";\")?+" = "(MISSING \";\")* ",
    "(a/b)?+" = "(a/b)* ",
    # `+` of what may match nothing means `*`.
    "(((comment)?)+)" = "(((comment)?)*)",
    "(((comment)*)+)" = "(((comment)*)*)",
    "(((comment)? (comment)?)+)" = "(((comment)? (comment)?)*)",
    "([(comment)? (string_literal)]+)" = "([(comment)? (string_literal)]*)",
    "([(comment) (string_literal)]? @a)+" = "([(comment) (string_literal)]? @a)*",
    "((x)? (#eq? @x \"a\"))+" = "((x)? (#eq? @x \"a\"))*",
    # Left alone: one quantifier, something that matches a node, names,
    # strings and comments.
    "((comment)+ (comment)?)+" = "((comment)+ (comment)?)+",
    "((x) . (y)?)+" = "((x) . (y)?)+",
    "(a !f (b)?)+" = "(a !f (b)?)+",
    "(x) @c? +" = "(x) @c? +",
    "(foo? (bar))+" = "(foo? (bar))+",
    "((a) (#eq? @a \"x?+\"))+" = "((a) (#eq? @a \"x?+\"))+",
    "\"a?+\" ; x?+\n(a) ?+" = "\"a?+\" ; x?+\n(a) * ",
    "(_?+)" = "(_?+)"
  )
  for (source in names(cases)) {
    expect_identical(quillmoss:::safe_query_source(source), cases[[source]], label = encodeString(source))
  }
})

test_that("a rewritten query keeps the user's source, offsets and matches", {
  skip_if_not_installed("quillmoss.c")
  c_lang <- language_load("c")
  text <- "/* a */\n/* b */\nint x;\n// c\n"
  root <- tree_root(parse_text(text, c_lang))
  source <- "(translation_unit ((comment) ?+ @comment))\n((declaration)? @d + @e)"
  query <- query_new(c_lang, source)
  expect_identical(query$source, source)
  expect_identical(query_pattern_range(query, 2), c(start_byte = 43L, end_byte = 67L))
  plain <- query_new(c_lang, "(translation_unit ((comment) * @comment))\n((declaration)* @d @e)")
  expect_identical(query_captures(query, root)[c("name", "text")], query_captures(plain, root)[c("name", "text")])
  captures <- query_captures(query, root)
  expect_true(all(c("/* a */", "/* b */") %in% captures$text[captures$name == "comment"]))
  # Errors point into the source as given.
  expect_error(query_new(c_lang, "((comment)?+ @c) (nope)"),
    "`source` has an unknown node type at byte 18 (line 1): nope)", fixed = TRUE)
})

test_that("a node crowded with optional children is refused before it reaches the compiler", {
  skip_if_not_installed("quillmoss.json")
  optional <- function(n, quantifier = "?") {
    sprintf("(array)\n(object %s)", paste(sprintf("(_)%s @c%d", quantifier, seq_len(n)), collapse = " "))
  }
  expect_s3_class(query_new(json_lang(), optional(100)), "quillmoss_query")
  message <- paste(
    "`source` has more than 100 optional or repeated patterns side by side in the node or group at",
    "byte 8 (line 2): the runtime would take seconds or more to compile it. Split them over several patterns."
  )
  expect_error(query_new(json_lang(), optional(101)), message, fixed = TRUE, class = "quillmoss_query_error")
  expect_error(query_new(json_lang(), optional(101, "*")), message, fixed = TRUE)
  expect_error(query_new(json_lang(), optional(101, "?+")), message, fixed = TRUE)
  # Spread over several nodes, patterns or alternatives, they compile fast.
  spread <- paste(rep(sub("^\\(array\\)\n", "", optional(60)), 3), collapse = "\n")
  expect_identical(query_pattern_count(query_new(json_lang(), spread)), 3L)
  wide <- sprintf("(array [%s])", paste(rep("(number)?", 150), collapse = " "))
  expect_s3_class(query_new(json_lang(), wide), "quillmoss_query")
  # Quantifiers inside strings and comments do not count.
  quiet <- sprintf("(object (pair) @p (#any-of? @p %s)) ; %s", paste(rep("\"?\"", 150), collapse = " "),
    strrep("(_)? ", 150))
  expect_s3_class(query_new(json_lang(), quiet), "quillmoss_query")
})
