skip_if_not_installed("quillmoss.json")

key_value <- "(pair key: (string (string_content) @key) value: (string (string_content) @value))"
key_items <- paste(
  "(pair key: (string (string_content) @key)",
  "value: (array ((string (string_content) @item) \",\"?)+))"
)

run_predicate <- function(pattern, predicate) {
  root <- tree_root(parse_text(packages_json, json_lang()))
  query <- query_new(json_lang(), sprintf("(%s %s)", pattern, predicate))
  list(matches = query_matches(query, root), captures = query_captures(query, root))
}

test_that("predicates on single captures keep the matches they hold for", {
  all_keys <- c("name", "same", "size", "city")
  cases <- list(
    list('(#eq? @key "same")', "same"),
    list("(#eq? @key @value)", "same"),
    list('(#not-eq? @key "same")', c("name", "size", "city")),
    list("(#not-eq? @key @value)", c("name", "size", "city")),
    list('(#match? @value "^q")', "name"),
    list('(#match? @value "ü")', "city"),
    list('(#not-match? @value "^[qs]")', c("size", "city")),
    list('(#any-of? @key "name" "size" "other")', c("name", "size")),
    list('(#not-any-of? @key "name" "size")', c("same", "city")),
    # Predicates that every match satisfies keep everything.
    list('(#not-eq? @key "absent")', all_keys),
    list("(#eq? @key @key)", all_keys),
    list('(#match? @key ".")', all_keys),
    list('(#not-match? @key "^$")', all_keys),
    list('(#any-of? @key "name" "same" "size" "city")', all_keys),
    list('(#not-any-of? @key "absent")', all_keys)
  )
  for (case in cases) {
    result <- run_predicate(key_value, case[[1]])
    expect_identical(capture_texts(result$matches, "key"), case[[2]], label = case[[1]])
    # Captures of dropped matches are dropped too, and the rest keep the
    # order of the text.
    expect_identical(
      result$captures$text,
      unlist(lapply(result$matches$captures, `[[`, "text")),
      label = case[[1]]
    )
    expect_false(is.unsorted(result$captures$start_byte), label = case[[1]])
  }
})

test_that("plain predicates need every node of a quantified capture, any- predicates one", {
  both <- c("tags", "more")
  cases <- list(
    list('(#eq? @item "x")', "more"),
    list('(#eq? @item "r")', character()),
    list('(#any-eq? @item "r")', "tags"),
    list('(#not-eq? @item "x")', "tags"),
    list('(#any-not-eq? @item "x")', "tags"),
    list('(#any-not-eq? @item "y")', both),
    list('(#match? @item "^x$")', "more"),
    list('(#match? @item "^r$")', character()),
    list('(#any-match? @item "^r$")', "tags"),
    list('(#not-match? @item "x")', "tags"),
    list('(#any-not-match? @item "^x$")', "tags"),
    list('(#any-of? @item "r" "parsing")', "tags"),
    list('(#not-any-of? @item "r")', "more"),
    list('(#any-eq? @item @item)', both),
    list('(#match? @item "^[a-z]+$")', both)
  )
  for (case in cases) {
    result <- run_predicate(key_items, case[[1]])
    expect_identical(capture_texts(result$matches, "key"), case[[2]], label = case[[1]])
    expect_identical(
      result$captures$text,
      as.character(unlist(lapply(result$matches$captures, `[[`, "text"))),
      label = case[[1]]
    )
  }
  kept <- run_predicate(key_items, '(#any-eq? @item "parsing")')$matches
  expect_identical(capture_texts(kept, "item"), "r|parsing|r")
})

test_that("a predicate between two captures compares their nodes pair by pair", {
  root <- tree_root(parse_text('[["a", "a"], ["a", "b"], ["a"]]', json_lang()))
  items <- '(array . (array ((string) @first ","?)+) . (array ((string) @second ","?)+))'
  pairs <- function(predicate) {
    query <- query_new(json_lang(), sprintf("(%s %s)", items, predicate))
    capture_texts(query_matches(query, root), "second")
  }
  expect_identical(pairs(""), '"a"|"b"')
  expect_identical(pairs("(#eq? @first @second)"), character())
  expect_identical(pairs("(#any-eq? @first @second)"), '"a"|"b"')
  expect_identical(pairs("(#any-not-eq? @first @second)"), '"a"|"b"')

  # A node left without a partner counts as unequal.
  uneven <- '(array . (array ((string) @first ","?)+) . (_) . (array ((string) @second ","?)+))'
  query <- query_new(json_lang(), sprintf("(%s (#eq? @first @second))", uneven))
  expect_identical(nrow(query_matches(query, root)), 0L)
  query <- query_new(json_lang(), sprintf("(%s (#any-eq? @first @second))", uneven))
  expect_identical(nrow(query_matches(query, root)), 1L)
})

test_that("directives and unknown predicates are kept with their pattern", {
  root <- tree_root(parse_text(packages_json, json_lang()))
  query <- query_new(json_lang(), paste(
    '((pair key: (string (string_content) @key)) (#set! category "meta")',
    '(#is? local) (#select-adjacent! @key @key) (#eq? @key "name"))',
    "(null) @null"
  ))
  predicates <- query_predicates(query)
  expect_identical(predicates$pattern, c(1L, 1L, 1L, 1L))
  expect_identical(predicates$name, c("set!", "is?", "select-adjacent!", "eq?"))
  expect_identical(predicates$applied, c(FALSE, FALSE, FALSE, TRUE))
  expect_identical(predicates$args[[1]], c(string = "category", string = "meta"))
  expect_identical(predicates$args[[3]], c(capture = "key", capture = "key"))

  matches <- query_matches(query, root)
  expect_identical(matches$pattern, 1L)
  expect_identical(matches$directives[[1]], list(
    c(string = "set!", string = "category", string = "meta"),
    c(string = "is?", string = "local"),
    c(string = "select-adjacent!", capture = "key", capture = "key")
  ))
  expect_identical(format(matches$directives), '(#set! "category" "meta") (#is? "local") (#select-adjacent! @key @key)')
})

test_that("captures and matches come as data frames with 1-based patterns and 0-based positions", {
  tree <- parse_text('{"a": null,\n "é": true}', json_lang())
  query <- query_new(json_lang(), "(true) @t\n(pair key: (string) @key)\n(null)")
  captures <- query_captures(query, tree_root(tree))
  expect_identical(names(captures), c(
    "name", "type", "text", "start_byte", "end_byte",
    "start_row", "start_col", "end_row", "end_col", "pattern", "match", "node"
  ))
  expect_identical(captures$name, c("key", "key", "t"))
  expect_identical(captures$text, c('"a"', '"é"', "true"))
  expect_identical(captures$start_byte, c(1L, 13L, 19L))
  expect_identical(captures$end_byte, c(4L, 17L, 23L))
  expect_identical(captures$start_row, c(0L, 1L, 1L))
  expect_identical(captures$start_col, c(1L, 1L, 7L))
  expect_identical(captures$end_col, c(4L, 5L, 11L))
  expect_identical(node_text(captures$node[[2]]), '"é"')

  matches <- query_matches(query, tree_root(tree))
  expect_identical(names(matches), c("pattern", "captures", "directives"))
  expect_identical(matches$pattern, c(2L, 3L, 2L, 1L))
  # A pattern without captures still matches, with an empty capture table.
  expect_identical(nrow(matches$captures[[2]]), 0L)
  expect_identical(matches$captures[[1]]$text, '"a"')

  nothing <- query_captures(query, node_child(node_child(tree_root(tree), 1), 1))
  expect_identical(nrow(nothing), 0L)
  expect_identical(nrow(query_matches(query, node_child(node_child(tree_root(tree), 1), 1))), 0L)
})

test_that("query metadata counts patterns from 1 and bytes from 0", {
  query <- query_new(json_lang(), '(null) @n\n((true) @t (#eq? @t "true"))')
  expect_identical(query_pattern_count(query), 2L)
  expect_identical(query_capture_count(query), 2L)
  expect_identical(query_capture_names(query), c("n", "t"))
  expect_identical(query_string_count(query), 2L)
  expect_identical(query_pattern_range(query, 1), c(start_byte = 0L, end_byte = 10L))
  expect_identical(query_pattern_range(query, 2), c(start_byte = 10L, end_byte = 38L))
  expect_error(query_pattern_range(query, 3),
    "`pattern` must be a pattern number from 1 to 2, not the number 3.", fixed = TRUE)
  expect_error(query_pattern_range(query, 0),
    "`pattern` must be a pattern number from 1 to 2, not the number 0.", fixed = TRUE)
})

test_that("a query that does not compile says where and why", {
  cases <- list(
    list("(pair @x", "`source` has a syntax error at byte 6 (line 1): @x"),
    list("(null)\n(nonsense) @x", "`source` has an unknown node type at byte 8 (line 2): nonsense) @x"),
    list("(pair nokey: (_))", "`source` has an unknown field at byte 6 (line 1): nokey: (_))"),
    list('((null) @n (#eq? @m "x"))', "`source` has an unknown capture at byte 18 (line 1): m \"x\"))"),
    list("((pair) @p (#eq? @p))",
      "`source` pattern 1: #eq? takes a capture and then a string or a capture, not (#eq? @p)."),
    list('((pair) @p (#eq? "a" @p))',
      "`source` pattern 1: #eq? takes a capture and then a string or a capture, not (#eq? \"a\" @p)."),
    list("(null)\n((pair) @p (#match? @p @p))",
      "`source` pattern 2: #match? takes a capture and then a regular expression, not (#match? @p @p)."),
    list('((pair) @p (#match? @p "[a"))',
      "`source` pattern 1: #match? has an invalid regular expression: \"[a\"."),
    list("((pair) @p (#any-of? @p))",
      "`source` pattern 1: #any-of? takes a capture and then one or more strings, not (#any-of? @p).")
  )
  for (case in cases) {
    expect_error(query_new(json_lang(), case[[1]]), case[[2]], fixed = TRUE,
      class = "quillmoss_query_error")
  }
})

test_that("a node captured by a kept and a dropped match stays once per kept match", {
  root <- tree_root(parse_text('["a", "b"]', json_lang()))
  query <- query_new(json_lang(), '((string) @s (#eq? @s "\\"a\\"")) (string) @s')
  matches <- query_matches(query, root)
  expect_identical(matches$pattern, c(1L, 2L, 2L))
  expect_identical(query_captures(query, root)$text, c('"a"', '"a"', '"b"'))
})
