skip_if_not_installed("quillmoss.json")

text <- '{"name": "quillmoss",\n "tags": ["r", "parsing"]}'

test_that("every class formats to readable lines, and prints them", {
  parser <- parser_new(quillmoss.json::language())
  tree <- parser_parse(parser, text)
  root <- tree_root(tree)
  cursor <- cursor_new(root)
  for (i in 1:2) cursor_goto_first_child(cursor)
  cursor_goto_next_sibling(cursor)
  cursor_goto_first_child(cursor)
  query <- query_new(
    quillmoss.json::language(),
    '(pair key: (string) @key value: (array) @tags)\n((string) @s (#eq? @s "\\"r\\"") (#set! lang "R"))'
  )

  expect_identical(format(parser), "<quillmoss_parser> json")
  expect_identical(format(tree, width = 60), c(
    "<quillmoss_tree> json, 48 bytes, 33 nodes",
    "(document (object (pair key: (string (string_content)) va..."
  ))
  expect_identical(format(root, width = 60),
    "<quillmoss_node> document [0, 0] - [1, 26] {\"name\": \"quil...")
  expect_identical(format(node_child(node_child(root, 1), 1)), "<quillmoss_node> \"{\" [0, 0] - [0, 1] {")
  expect_identical(format(cursor), "<quillmoss_cursor> at string [0, 1] - [0, 7], depth 3, field key")
  expect_identical(format(query, width = 60), c(
    "<quillmoss_query> json: 2 patterns, 3 captures",
    "1: (pair key: (string) @key value: (array) @tags)",
    "2: ((string) @s (#eq? @s \"\\\"r\\\"\") (#set! lang \"R\"))",
    "Captures: @key, @tags, @s"
  ))
  expect_identical(format(language_load("json")),
    "<quillmoss_language> json: 25 symbols, 2 fields, 32 parse states")
  expect_identical(format(node_children(node_child(root, 1))[1:2]),
    c("<\"{\" [0, 0] - [0, 1]>", "<pair [0, 1] - [0, 20]>"))

  matches <- query_matches(query, root)
  expect_identical(format(matches$captures), c("@key: \"tags\", @tags: [\"r\", \"parsing\"]", "@s: \"r\""))
  expect_identical(format(matches$directives), c("", "(#set! \"lang\" \"R\")"))
  # Subsetting rows keeps the columns printable.
  expect_identical(format(matches[2, ]$captures), "@s: \"r\"")

  for (x in list(parser, tree, root, cursor, query, language_load("json"))) {
    expect_output(expect_invisible(print(x)), format(x)[[1]], fixed = TRUE)
  }
  expect_output(print(node_children(root)), "[1] <object [0, 0] - [1, 26]>", fixed = TRUE)
})

test_that("objects from a saved workspace format as they did, or say why they can't come back", {
  tree <- parse_text(text, quillmoss.json::language())
  root <- tree_root(tree)
  for (x in list(tree, root, node_children(root), query_new(quillmoss.json::language(), "(null) @n"),
                 language_load("json"))) {
    expect_identical(format(restore(x)), format(x))
  }
  lost <- restore(tree)
  attr(lost$language, "package") <- NULL
  lost$language$name <- "JSON file"
  stranded <- restore(tree)$language
  attr(stranded, "package") <- "quillmoss.nonesuch"
  cases <- list(
    list(restore(parser_new(quillmoss.json::language())), "<quillmoss_parser> (restored from a saved workspace: unusable)"),
    list(restore(cursor_new(root)), "<quillmoss_cursor> (restored from a saved workspace: unusable)"),
    list(lost, paste(
      "<quillmoss_tree> (restored from a saved workspace; no grammar package is named after its",
      "language \"JSON file\")"
    )),
    list(stranded, paste(
      "<quillmoss_language> json (restored from a saved workspace; its grammar package",
      "quillmoss.nonesuch is not installed)"
    ))
  )
  for (case in cases) {
    expect_identical(format(case[[1]]), case[[2]])
  }
})
