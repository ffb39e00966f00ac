# query_captures() and query_matches() as one native pass: predicates
# applied natively (the #match? family by grepl() after the pass), the
# tables built natively, and the bounds of a run.
skip_if_not_installed("quillmoss.json")

# {                                 object
#   "a": 1,                           pair a: number 1
#   "b": [2, {"c": 3}, [4]],          pair b: array 2, object {pair c: 3}, array [4]
#   "d": {"e": [5, 5]}                pair d: object {pair e: array 5 5}
# }
nested_json <- '{"a": 1, "b": [2, {"c": 3}, [4]], "d": {"e": [5, 5]}}'

test_that("predicates on node types and texts keep the captures they hold for", {
  root <- tree_root(parse_text(nested_json, json_lang()))
  numbers <- function(predicate) {
    query <- query_new(json_lang(), sprintf("((number) @n %s)", predicate))
    query_captures(query, root)$text
  }
  cases <- list(
    list("", c("1", "2", "3", "4", "5", "5")),
    list("(#has-ancestor? @n array)", c("2", "3", "4", "5", "5")),
    list("(#has-ancestor? @n document)", c("1", "2", "3", "4", "5", "5")),
    list("(#has-ancestor? @n number)", character()),
    list("(#not-has-ancestor? @n array)", "1"),
    # Several types: any of them.
    list("(#has-ancestor? @n ERROR object)", c("1", "2", "3", "4", "5", "5")),
    list("(#not-has-ancestor? @n ERROR pair)", character()),
    list("(#has-parent? @n array)", c("2", "4", "5", "5")),
    list("(#has-parent? @n pair)", c("1", "3")),
    list("(#not-has-parent? @n pair)", c("2", "4", "5", "5")),
    list("(#has-parent? @n object)", character()),
    # Texts compare as bytes.
    list('(#eq? @n "5")', c("5", "5")),
    list('(#any-of? @n "1" "4" "9")', c("1", "4")),
    list('(#not-any-of? @n "1" "4" "9")', c("2", "3", "5", "5")),
    list('(#match? @n "^[2-4]$")', c("2", "3", "4")),
    list('(#not-match? @n "[2-4]")', c("1", "5", "5")),
    # Predicates of one pattern all have to hold.
    list('(#has-ancestor? @n array) (#not-eq? @n "5") (#match? @n "[3-9]")', c("3", "4"))
  )
  for (case in cases) {
    expect_identical(numbers(case[[1]]), case[[2]], label = case[[1]])
  }

  # The ancestors are those of the whole tree, not only those below the node
  # the query runs over.
  inner <- node_named_child(node_child_by_field(node_named_child(node_named_child(root, 1), 2), "value"), 2)
  expect_identical(node_type(inner), "object")
  query <- query_new(json_lang(), "((number) @n (#has-ancestor? @n array))")
  expect_identical(query_captures(query, inner)$text, "3")
  # Against node_is_ancestor() for every number.
  all_numbers <- query_captures(query_new(json_lang(), "(number) @n"), root)
  arrays <- query_captures(query_new(json_lang(), "(array) @a"), root)$node
  inside <- vapply(as.list(all_numbers$node), function(n) any(node_is_ancestor(n, arrays)), TRUE)
  expect_identical(query_captures(query, root)$text, all_numbers$text[inside])
})

test_that("ancestor and parent predicates on quantified captures: every node, or none for not-", {
  root <- tree_root(parse_text("[[1, 2], 3]", json_lang()))
  # @n holds both numbers of the outer array's... the inner array's two, or
  # the outer array's single one.
  items <- "(array ((number) @n \",\"?)+)"
  texts <- function(predicate) {
    query <- query_new(json_lang(), sprintf("(%s %s)", items, predicate))
    capture_texts(query_matches(query, root), "n")
  }
  expect_identical(texts(""), c("1|2", "3"))
  expect_identical(texts("(#has-parent? @n array)"), c("1|2", "3"))
  # The inner numbers have two arrays above them, 3 one.
  expect_identical(texts("(#has-ancestor? @n array)"), c("1|2", "3"))
  expect_identical(texts("(#not-has-ancestor? @n array)"), character())
  expect_identical(texts('(#eq? @n "3")'), "3")
  expect_identical(texts('(#any-eq? @n "2")'), "1|2")
  expect_identical(texts('(#any-match? @n "^[12]$")'), "1|2")
  expect_identical(texts('(#match? @n "^[12]$")'), "1|2")
  expect_identical(texts('(#any-not-match? @n "^1$")'), c("1|2", "3"))
})

test_that("a query gives each capture once per match, in the order of the text", {
  # The runtime's captures pass reports a quantified match once for each
  # length it reached: "tags" would come three times, once for the match
  # with no item yet. The table holds the matches that query_matches()
  # gives, with or without predicates; the predicates judge the whole match.
  root <- tree_root(parse_text(packages_json, json_lang()))
  items <- "(pair key: (string (string_content) @key) value: (array ((string (string_content) @item) \",\"?)+))"
  plain <- query_captures(query_new(json_lang(), items), root)
  expect_identical(plain$text, c("tags", "r", "parsing", "r", "more", "x", "x"))
  kept <- query_captures(query_new(json_lang(), sprintf('(%s (#match? @item "."))', items)), root)
  expect_identical(kept$text, c("tags", "r", "parsing", "r", "more", "x", "x"))
  dropped <- query_captures(query_new(json_lang(), sprintf('(%s (#match? @item "^r$"))', items)), root)
  expect_identical(nrow(dropped), 0L)
  # Captures of two patterns at one node: the first pattern's first.
  both <- query_new(json_lang(), '((string) @b (#eq? @b "\\"r\\""))\n((string) @a (#match? @a "r"))')
  captures <- query_captures(both, root)
  expect_identical(captures$name, c("b", "a", "a", "b", "a", "a", "a"))
  expect_identical(captures$text, c('"r"', '"r"', '"parsing"', '"r"', '"r"', '"more"', '"Z\u00fcrich"'))
})

test_that("capture columns hold what the node accessors give, and the text is cut when read", {
  root <- tree_root(parse_text('{"a": [1, "\u00e9x"],\n "b": null}', json_lang()))
  query <- query_new(json_lang(), "(pair key: (_) @key value: (_) @value)")
  for (captures in list(query_captures(query, root), query_matches(query, root)$captures[[2]])) {
    nodes <- captures$node
    expect_s3_class(nodes, "quillmoss_node_list")
    expect_identical(captures$type, node_type(nodes))
    expect_identical(captures$text, node_text(nodes))
    expect_identical(captures$start_byte, node_start_byte(nodes))
    expect_identical(captures$end_byte, node_end_byte(nodes))
    expect_identical(cbind(row = captures$start_row, column = captures$start_col), node_start_point(nodes))
    expect_identical(cbind(row = captures$end_row, column = captures$end_col), node_end_point(nodes))
  }
  captures <- query_captures(query, root)
  expect_identical(captures$text, c('"a"', '[1, "\u00e9x"]', '"b"', "null"))
  expect_identical(Encoding(captures$text[[2]]), "UTF-8")
  expect_output(.Internal(inspect(query_captures(query, root)$text)), "quillmoss node texts")
  # A root taken with an offset moves the positions; the texts stay.
  shifted <- query_captures(query, tree_root(parse_text('{"a": [1, "\u00e9x"],\n "b": null}', json_lang()),
                                             byte_offset = 1000))
  expect_identical(shifted$start_byte, captures$start_byte + 1000L)
  expect_identical(shifted$text, captures$text)
  expect_identical(node_text(shifted$node), captures$text)
  predicate <- query_new(json_lang(), '((pair key: (_) @key) (#eq? @key "\\"b\\""))')
  object <- node_child(tree_root(parse_text('{"a": [1, "\u00e9x"],\n "b": null}', json_lang()),
                                 byte_offset = 1000), 1)
  expect_identical(query_captures(predicate, object)$text, '"b"')
  expect_identical(query_captures(predicate, object)$start_byte, 1000L + 19L)
})

test_that("byte and point ranges select the matches that intersect them", {
  # [1, 22, 333, "x"]
  # 0123456789012345
  text <- '[1, 22, 333, "x"]\n[4]'
  root <- tree_root(parse_text(text, json_lang()))
  query <- query_new(json_lang(), "(number) @n (string) @s")
  texts <- function(...) query_captures(query, root, ...)$text
  cases <- list(
    list(byte_range = c(0, Inf), c("1", "22", "333", '"x"', "4")),
    list(byte_range = c(4, 6), "22"),
    # Ends are exclusive; a node that only touches the range is outside.
    list(byte_range = c(3, 4), character()),
    list(byte_range = c(5, 9), c("22", "333")),
    # An empty range inside a node selects it.
    list(byte_range = c(9, 9), "333"),
    # An empty range at the start intersects nothing.
    list(byte_range = c(0, 0), character()),
    list(point_range = list(start = c(0, 4), end = c(0, 6)), "22"),
    list(point_range = list(start = c(0, 12), end = c(1, 0)), '"x"'),
    list(point_range = list(start = c(1, 0), end = c(Inf, Inf)), "4"),
    list(point_range = list(start = c(0, 14), end = c(0, Inf)), '"x"'),
    list(point_range = list(start = c(0, 0), end = c(0, 0)), character()),
    # Both: what lies in both.
    list(byte_range = c(0, 10), point_range = list(start = c(0, 5), end = c(5, 0)), c("22", "333"))
  )
  for (case in cases) {
    args <- case[names(case) != ""]
    expect_identical(do.call(texts, args), case[[length(case)]], label = deparse(args))
  }
  # A match that reaches into the range comes whole.
  pairs <- query_new(json_lang(), "(array (number) @first . \",\" . (number) @second)")
  matches <- query_matches(pairs, root, byte_range = c(5, 6))
  expect_identical(capture_texts(matches, "first"), c("1", "22"))
  expect_identical(capture_texts(matches, "second"), c("22", "333"))
})

test_that("a match limit bounds a query that would explode, and the result says so", {
  records <- paste0("[", paste0('{"k": ', 1:40, ', "v": [true, null, "x"]}', collapse = ", "), "]")
  root <- tree_root(parse_text(records, json_lang()))
  explosive <- query_new(json_lang(), "(_ (_ (_) @a (_) @b) @c (_) @d)")
  limited <- query_matches(explosive, root, match_limit = 16)
  expect_true(attr(limited, "exceeded_match_limit"))
  expect_gt(nrow(limited), 0)
  captures <- query_captures(explosive, root, match_limit = 16)
  expect_true(attr(captures, "exceeded_match_limit"))
  # A query that stays within the limit says it did.
  small <- query_new(json_lang(), "(pair key: (_) @k)")
  for (result in list(query_matches(small, root, match_limit = 16), query_captures(small, root),
                      query_captures(small, root, match_limit = 1))) {
    expect_false(attr(result, "exceeded_match_limit"))
  }
  expect_identical(nrow(query_captures(small, root, match_limit = 1)), 80L)
})

test_that("max_start_depth bounds where below the node a match may start", {
  root <- tree_root(parse_text(nested_json, json_lang()))
  query <- query_new(json_lang(), "(pair key: (string) @key)")
  keys <- function(depth) query_captures(query, root, max_start_depth = depth)$text
  # document > object > pair > array/object > pair ...
  expect_identical(keys(NULL), c('"a"', '"b"', '"c"', '"d"', '"e"'))
  expect_identical(keys(1), character())
  expect_identical(keys(2), c('"a"', '"b"', '"d"'))
  expect_identical(keys(4), c('"a"', '"b"', '"d"', '"e"'))
  expect_identical(keys(5), c('"a"', '"b"', '"c"', '"d"', '"e"'))
  object <- node_child(root, 1)
  expect_identical(query_captures(query, object, max_start_depth = 1)$text, c('"a"', '"b"', '"d"'))
})

test_that("a query past its deadline stops with quillmoss_timeout and the query works after", {
  records <- paste0("[", paste0('{"k": ', 1:60, ', "v": [true, null, "x"]}', collapse = ", "), "]")
  root <- tree_root(parse_text(records, json_lang()))
  slow <- query_new(json_lang(), "(_ (_ (_) @a (_) @b) @c (_) @d)")
  for (run in list(
    function() query_matches(slow, root, timeout_us = 2000),
    function() query_captures(slow, root, timeout = 0.002)
  )) {
    expect_error(run(), class = "quillmoss_timeout")
  }
  expect_error(query_captures(slow, root, timeout_us = 1500),
    "The query did not finish within the timeout (1500 microseconds).", fixed = TRUE)
  small <- tree_root(parse_text('[{"a": 1, "b": 2}]', json_lang()))
  expect_identical(nrow(query_matches(slow, small, timeout = 10)), nrow(query_matches(slow, small)))
  expect_gt(nrow(query_matches(slow, small)), 0)
})

test_that("a timeout beyond any clock saturates to no deadline", {
  # Such timeouts once overflowed the clock's integer and the query timed
  # out at once.
  root <- tree_root(parse_text(paste0("[", paste(1:5000, collapse = ", "), "]"), json_lang()))
  query <- query_new(json_lang(), "(number) @n")
  for (timeout in list(list(timeout = 1e10), list(timeout = 1e300), list(timeout = .Machine$double.xmax),
                       list(timeout_us = 1e19), list(timeout_us = 1e300))) {
    expect_identical(nrow(do.call(query_captures, c(list(query, root), timeout))), 5000L, label = format(timeout))
    expect_identical(nrow(do.call(query_matches, c(list(query, root), timeout))), 5000L, label = format(timeout))
  }
})

test_that("bounds that do not fit are refused in the user's terms", {
  root <- tree_root(parse_text("[1]", json_lang()))
  query <- query_new(json_lang(), "(number) @n")
  cases <- list(
    list(list(byte_range = 1), "`byte_range` must be two whole numbers c(start, end) from 0 (the end may be `Inf`), not the number 1."),
    list(list(byte_range = c(-1, 2)), "`byte_range` must be two whole numbers c(start, end) from 0 (the end may be `Inf`), not a double vector of length 2."),
    list(list(byte_range = c(Inf, Inf)), "`byte_range` must be two whole numbers c(start, end) from 0 (the end may be `Inf`), not a double vector of length 2."),
    list(list(byte_range = c(5, 2)), "`byte_range` starts at byte 5, after its end at byte 2."),
    list(list(point_range = c(0, 1)), "`point_range` must be list(start = c(row, column), end = c(row, column)) of whole numbers from 0 (the end's may be `Inf`), not a double vector of length 2."),
    list(list(point_range = list(start = c(1, 0), end = c(0, 5))), "`point_range` starts at row 1, column 0, after its end at row 0, column 5."),
    list(list(point_range = list(start = c(0, 3), end = c(0, 2))), "`point_range` starts at row 0, column 3, after its end at row 0, column 2."),
    list(list(match_limit = 0), "`match_limit` must be a whole number from 1 to 4294967294, not the number 0."),
    list(list(max_start_depth = -1), "`max_start_depth` must be a whole number from 0 to 4294967294, not the number -1."),
    list(list(timeout = 0), "`timeout` must be a positive number or `Inf`, not the number 0."),
    list(list(timeout = 1, timeout_us = 5), "Give `timeout` or `timeout_us`, not both.")
  )
  for (case in cases) {
    for (f in list(query_captures, query_matches)) {
      expect_error(do.call(f, c(list(query, root), case[[1]])), case[[2]], fixed = TRUE, class = "quillmoss_error")
    }
  }
})

test_that("disabled captures and patterns leave the results, and the query keeps its metadata", {
  root <- tree_root(parse_text('{"a": [1, "x"]}', json_lang()))
  query <- query_new(json_lang(), "(pair key: (_) @key value: (_) @value)\n(number) @n\n(string) @s")
  copy <- query
  expect_identical(query_disable_capture(query, "value"), query)
  expect_invisible(query_disable_pattern(query, 3))
  # The compiled query is shared: the copy changed too.
  for (q in list(query, copy)) {
    expect_identical(query_captures(q, root)$name, c("key", "n"))
    expect_identical(query_matches(q, root)$pattern, c(1L, 2L))
    expect_identical(query_capture_names(q), c("key", "value", "n", "s"))
    expect_identical(query_pattern_count(q), 3L)
  }
  expect_identical(query_matches(query, root)$captures[[1]]$name, "key")

  guarded <- query_new(json_lang(), '((pair key: (_) @key) @pair (#eq? @key "\\"a\\""))')
  expect_error(query_disable_capture(guarded, "key"),
    '`name` "key" is tested by (#eq? @key "\\"a\\"") in pattern 1: it cannot be disabled.', fixed = TRUE)
  query_disable_capture(guarded, "pair")
  expect_identical(query_captures(guarded, root)$name, "key")
  expect_error(query_disable_capture(guarded, "nope"),
    '`name` must be the name of one of `query`\'s captures ("key", "pair"), not the string "nope".', fixed = TRUE)
  expect_error(query_disable_pattern(guarded, 2),
    "`pattern` must be a pattern number from 1 to 1, not the number 2.", fixed = TRUE)
})

test_that("a pattern rooted in a wildcard can be disabled, alone or among others", {
  # The runtime's own disabling left its count of wildcard-rooted patterns as
  # it was: the cursor then read past the end of its pattern map (a crash)
  # or took the next pattern for a wildcard one.
  root <- tree_root(parse_text('{"a": [1, "x"], "b": null}', json_lang()))
  patterns <- c(
    wild = "(_) @any", number = "(number) @n", wild_field = "(pair value: (_ (number)) @v)",
    either = "[(_ (string)) (null)] @alt", anonymous = "_ @anon", string = "(string) @s"
  )
  # What a query compiled without the disabled patterns captures.
  captured <- function(query) query_captures(query, root)[c("name", "type", "start_byte")]
  without <- function(kept) {
    if (length(kept) == 0) {
      return(captured(query_new(json_lang(), "(number) @n"))[0, ])
    }
    captured(query_new(json_lang(), paste(patterns[kept], collapse = "\n")))
  }
  cases <- list(c("wild"), c("wild", "number"), c("number", "wild", "string"),
    c("anonymous", "wild"), c("either", "number"), c("wild_field", "either", "anonymous"),
    c("string", "number", "wild", "anonymous"))
  for (case in cases) {
    for (off in seq_along(case)) {
      query <- query_new(json_lang(), paste(patterns[case], collapse = "\n"))
      expect_invisible(query_disable_pattern(query, off))
      label <- paste(c(case, "without", case[[off]]), collapse = " ")
      expect_identical(captured(query), without(case[-off]), label = label)
      # A second pattern disabled after the first.
      if (length(case) > 1) {
        other <- if (off == 1) 2 else 1
        query_disable_pattern(query, other)
        expect_identical(captured(query), without(case[-c(off, other)]),
          label = paste(label, "and", case[[other]]))
      }
    }
  }
})

test_that("rooted and non-local patterns are told as the runtime tells them", {
  query <- query_new(json_lang(), paste(
    "(pair key: (_) @k)", "((number) (number))", "((string) . (string))", "(array (number) (number))",
    sep = "\n"
  ))
  expect_identical(query_pattern_is_rooted(query, 1:4), c(TRUE, FALSE, FALSE, TRUE))
  expect_identical(query_pattern_is_non_local(query, 1:4), c(FALSE, TRUE, TRUE, FALSE))
  expect_identical(query_pattern_is_rooted(query, integer()), logical())
  expect_error(query_pattern_is_rooted(query, 5),
    "`pattern` must be pattern numbers from 1 to 4, not the number 5.", fixed = TRUE)
  expect_error(query_pattern_is_non_local(query, NA),
    "`pattern` must be pattern numbers from 1 to 4, not `NA`.", fixed = TRUE)
})

test_that("an unknown predicate gets a warning and stays in the directives", {
  expect_warning(
    query <- query_new(json_lang(), '((null) @n (#foo? @n "x") (#is? local) (#set! k "v"))'),
    "`source` pattern 1: quillmoss does not apply the predicate #foo?; it is kept in the `directives` column of query_matches().",
    fixed = TRUE, class = "quillmoss_unknown_predicate"
  )
  expect_no_warning(query_new(json_lang(), '((null) @n (#is-not? local) (#set! k "v"))'))
  matches <- query_matches(query, tree_root(parse_text("[null]", json_lang())))
  expect_identical(matches$directives[[1]], list(
    c(string = "foo?", capture = "n", string = "x"), c(string = "is?", string = "local"),
    c(string = "set!", string = "k", string = "v")
  ))
  expect_error(query_new(json_lang(), "((null) @n (#has-ancestor? @n))"),
    "`source` pattern 1: #has-ancestor? takes a capture and then one or more node types, not (#has-ancestor? @n).",
    fixed = TRUE, class = "quillmoss_query_error")
})

test_that("the native routine refuses malformed bounds and predicates it is handed directly", {
  root <- tree_root(parse_text("[1]", json_lang()))
  query <- query_new(json_lang(), "(number) @n")
  run <- function(bounds, q = query) native("c_qm_query_run", q$handle, root, bounds, FALSE)
  expect_identical(run(rep(NA_real_, 9))$text, "1")
  expect_error(run(1), "`bounds` must be a double vector of length 9", fixed = TRUE)
  expect_error(run(c(5, 2, rep(NA, 7))), "the byte range starts after its end", fixed = TRUE)
  expect_error(run(c(1, NA, rep(NA, 7))), "`bounds` has half a byte range", fixed = TRUE)
  expect_error(run(c(-1, 2, rep(NA, 7))), "`bounds` element 1 must be a whole number from 0 to 4294967295, Inf or NA", fixed = TRUE)
  expect_error(run(c(rep(NA, 6), 0, NA, NA)), "the match limit must be at least 1", fixed = TRUE)
  bare <- native("c_ts_query_new", json_lang(), '((number) @n (#eq? @n))')
  expect_error(native("c_qm_query_run", bare, root, rep(NA_real_, 9), TRUE),
    "pattern 1: #eq? has arguments of the wrong kind", fixed = TRUE)
  expect_error(native("c_qm_query_run", query$handle, root$value, rep(NA_real_, 9), TRUE),
    "must be a quillmoss_node, not a raw vector")
})

# Each match as one string of its pattern and its captures' names and
# ranges, sorted: from query_matches(), and from a captures table grouped
# by its `match` column.
match_keys <- function(pattern, captures) {
  paste(pattern, paste(sort(paste(captures$name, captures$start_byte, captures$end_byte)),
    collapse = ";"))
}

groups_of_matches <- function(matches) {
  kept <- vapply(matches$captures, nrow, integer(1)) > 0
  sort(unname(mapply(match_keys, matches$pattern[kept], matches$captures[kept])))
}

groups_of_captures <- function(captures) {
  groups <- split(seq_len(nrow(captures)), captures$match)
  # One pattern per match.
  for (rows in groups) expect_length(unique(captures$pattern[rows]), 1)
  sort(vapply(groups, function(rows) match_keys(captures$pattern[rows[[1]]], captures[rows, ]), "",
    USE.NAMES = FALSE))
}

test_that("the pattern and match columns group captures as query_matches() does", {
  skip_if_not_installed("quillmoss.r")
  code <- paste(
    "# one", "# two", "# three", "x <- 1", "# four",
    "f(1, 2, y = 3)", "list(a = 1, b = g(2, 3))", "if (x) 'a' else \"b\"",
    sep = "\n"
  )
  root <- tree_root(parse_text(code, "r"))
  sources <- c(
    quantified = "(program (comment)+ @c)",
    quantified_sibling = "((comment)+ @c . (binary_operator) @after)",
    repeated_arguments = "(arguments (argument value: (_) @v)+ @a)",
    optional = "(call function: (identifier) @f (arguments (argument name: (identifier) @n)? ))",
    alternation = "[(float) @n (string) @s (comment) @c]",
    alternation_quantified = "(arguments [(argument name: (_) @name) (argument value: (float) @number)]+)",
    two_patterns = "(call function: (identifier) @f) @call\n(float) @n",
    with_predicate = "((comment)+ @c (#match? @c \"o\"))",
    nested = "(call arguments: (arguments (argument value: (call) @inner))) @outer"
  )
  for (kind in names(sources)) {
    query <- query_new("r", sources[[kind]])
    captures <- query_captures(query, root)
    matches <- query_matches(query, root)
    expect_true(nrow(captures) > 0, label = kind)
    expect_identical(groups_of_captures(captures), unname(groups_of_matches(matches)), label = kind)
    # Numbered 1, 2, ... in the order in which each match first appears.
    expect_identical(unique(captures$match), seq_len(length(unique(captures$match))), label = kind)
    # In query_matches(), each table's match is its row.
    for (i in seq_len(nrow(matches))) {
      expect_true(all(matches$captures[[i]]$match == i), label = kind)
      expect_true(all(matches$captures[[i]]$pattern == matches$pattern[[i]]), label = kind)
    }
  }
  # A quantified capture is one match, not one per length it went through.
  comments <- query_captures(query_new("r", "(program (comment)+ @c)"), root)
  expect_identical(comments$text, c("# one", "# two", "# three"))
  expect_identical(comments$match, c(1L, 1L, 1L))
  # Two patterns at one node.
  both <- query_captures(query_new("r", "(float) @a\n((float) @b (#eq? @b \"1\"))"), root)
  expect_identical(both$pattern[both$text == "1"], c(1L, 2L, 1L, 2L, 1L, 2L))
  expect_false(anyDuplicated(both$match) > 0)
})

test_that("match numbers are unique across the files of query_files() and the chunks of query_document()", {
  skip_if_not_installed("quillmoss.r")
  skip_if_not_installed("quillmoss.markdown")
  dir <- withr::local_tempdir()
  writeLines(c("f(1, 2)", "g(3)"), file.path(dir, "a.R"))
  writeLines("", file.path(dir, "b.R"))
  writeLines(c("h(4)", "f(5, 6)"), file.path(dir, "c.R"))
  query <- query_new("r", "(call function: (identifier) @f arguments: (arguments (argument)+ @arg))")
  found <- query_files(query, dir)
  expect_identical(found$match, c(1L, 1L, 2L, 2L, 3L, 3L, 4L, 4L))
  expect_identical(basename(unique(found$file[found$match == 3L])), "c.R")
  for (path in unique(found$file)) {
    alone <- query_captures(query, tree_root(parse_file(path, "r")))
    expect_identical(found$match[found$file == path] - min(found$match[found$file == path]) + 1L,
      alone$match)
  }
  doc <- parse_document(c("```{r}", "f(1, 2)", "```", "", "```{r}", "g(3)", "```"))
  captures <- query_document(query, doc)
  expect_identical(captures$text, c("f", "1", "g", "3"))
  expect_identical(captures$match, c(1L, 1L, 2L, 2L))
  expect_identical(length(unique(captures$chunk)), 2L)
})

test_that("a predicate two edits from a known one is an error that names it", {
  cases <- data.frame(
    written = c("eqq?", "any_of?", "matches?", "not_eq?", "has-ancestors?", "any-match", "is-nt?"),
    meant = c("eq?", "any-of?", "match?", "not-eq?", "has-ancestor?", NA, "is-not?")
  )
  for (i in seq_len(nrow(cases))) {
    source <- sprintf('((string) @s (#%s @s "x"))', cases$written[[i]])
    if (is.na(cases$meant[[i]])) {
      # Not a predicate at all (no "?"): a directive, kept without a word.
      expect_no_warning(query_new(json_lang(), source))
      next
    }
    expect_error(query_new(json_lang(), source), sprintf(
      "`source` pattern 1: #%s is no predicate that quillmoss knows; did you mean #%s?",
      cases$written[[i]], cases$meant[[i]]
    ), fixed = TRUE, class = "quillmoss_query_error")
  }
  # Names further from every known predicate, such as other tools', only warn.
  for (name in c("lua-match?", "contains?", "kind-eq?", "foo?")) {
    expect_warning(query_new(json_lang(), sprintf('((string) @s (#%s @s "x"))', name)),
      sprintf("quillmoss does not apply the predicate #%s", name), fixed = TRUE,
      class = "quillmoss_unknown_predicate")
  }
  # The misspelling would have matched every string; the predicate meant matches one.
  root <- tree_root(parse_text('["x", "y", "z"]', json_lang()))
  expect_identical(nrow(query_captures(query_new(json_lang(), '((string (string_content) @s) (#eq? @s "x"))'), root)), 1L)
})
