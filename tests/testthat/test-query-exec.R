# Running compiled queries over parsed JSON: the captures list and the
# matches list.

json_query <- function(source) native("c_ts_query_new", json_language(), source)

node_texts <- function(nodes, text) {
  vapply(nodes, function(node) native("c_ts_node_text", node, text), "")
}

is_node_value <- function(x) is.raw(x) && length(x) == 32

record <- '{"name": "x", "tags": ["a", "b"], "size": 2, "nested": {"name": null}}'

test_that("captures come as a list of names and nodes, in text order", {
  parsed <- json_parse(record)
  query <- json_query("(pair key: (string) @key value: (_) @value)")
  captures <- native("c_ts_query_captures", query, parsed$root)

  expect_type(captures, "list")
  expect_identical(names(captures), c("name", "node"))
  expect_identical(attributes(captures), list(names = c("name", "node")))
  expect_identical(captures$name, rep(c("key", "value"), 5))
  expect_true(all(vapply(captures$node, is_node_value, TRUE)))
  expect_null(names(captures$node))
  # The inner pair's captures follow the outer value that contains it.
  expect_identical(
    node_texts(captures$node, record),
    c('"name"', '"x"', '"tags"', '["a", "b"]', '"size"', "2", '"nested"',
      '{"name": null}', '"name"', "null")
  )
  # The captured nodes are the tree's own nodes, byte for byte.
  first_pair <- json_child(parsed$root, 0, 0)
  expect_identical(captures$node[[1]],
                   native("c_ts_node_child_by_field", first_pair, "key"))
  expect_identical(captures$node[[2]],
                   native("c_ts_node_child_by_field", first_pair, "value"))
})

test_that("captures of several patterns interleave in text order", {
  text <- '[1, "a", 2, "b"]'
  parsed <- json_parse(text)
  query <- json_query("(number) @n\n(string) @s")
  captures <- native("c_ts_query_captures", query, parsed$root)
  expect_identical(captures$name, c("n", "s", "n", "s"))
  expect_identical(node_texts(captures$node, text),
                   c("1", '"a"', "2", '"b"'))

  matches <- native("c_ts_query_matches", query, parsed$root)
  expect_identical(vapply(matches, `[[`, 1, "pattern"), c(0, 1, 0, 1))
})

test_that("matches come as an unnamed list of pattern, names and nodes", {
  parsed <- json_parse(record)
  source <- "(null) @nothing\n(pair key: (string) @key value: (_) @value)"
  query <- json_query(source)
  matches <- native("c_ts_query_matches", query, parsed$root)

  expect_type(matches, "list")
  expect_null(attributes(matches))
  expect_length(matches, 6)
  for (match in matches) {
    expect_type(match, "list")
    expect_identical(attributes(match),
                     list(names = c("pattern", "name", "node")))
    expect_type(match$pattern, "double")
    expect_length(match$pattern, 1)
    expect_type(match$name, "character")
    expect_type(match$node, "list")
    expect_length(match$node, length(match$name))
    expect_true(all(vapply(match$node, is_node_value, TRUE)))
  }
  patterns <- vapply(matches, `[[`, 1, "pattern")
  expect_setequal(patterns, c(0, 1))
  pairs <- matches[patterns == 1]
  expect_identical(lapply(pairs, `[[`, "name"),
                   rep(list(c("key", "value")), 5))
  expect_identical(
    lapply(pairs, function(match) node_texts(match$node, record)),
    list(c('"name"', '"x"'), c('"tags"', '["a", "b"]'), c('"size"', "2"),
         c('"nested"', '{"name": null}'), c('"name"', "null"))
  )
  nulls <- matches[patterns == 0]
  expect_length(nulls, 1)
  expect_identical(nulls[[1]]$name, "nothing")

  # The pattern index leads back to the pattern in the query source.
  for (match in matches) {
    start <- native("c_ts_query_start_byte_for_pattern", query, match$pattern)
    end <- native("c_ts_query_end_byte_for_pattern", query, match$pattern)
    expected <- c("(null) @nothing\n",
                  "(pair key: (string) @key value: (_) @value)")
    expect_identical(substring(source, start + 1, end),
                     expected[[match$pattern + 1]])
  }
})

test_that("a capture name of two patterns is listed under its one name", {
  text <- '[1, "a", true]'
  parsed <- json_parse(text)
  query <- json_query("(string) @x (number) @x (true) @y")
  captures <- native("c_ts_query_captures", query, parsed$root)
  expect_identical(captures$name, c("x", "x", "y"))
  expect_identical(node_texts(captures$node, text), c("1", '"a"', "true"))
})

test_that("a node captured twice is listed once per capture", {
  text <- '{"a": "b"}'
  parsed <- json_parse(text)
  # The key string is captured by two patterns under two names.
  query <- json_query("(pair key: (string) @key)\n(string) @str")
  captures <- native("c_ts_query_captures", query, parsed$root)
  expect_identical(captures$name, c("key", "str", "str"))
  expect_identical(node_texts(captures$node, text), c('"a"', '"a"', '"b"'))
  expect_identical(captures$node[[1]], captures$node[[2]])

  matches <- native("c_ts_query_matches", query, parsed$root)
  expect_identical(lapply(matches, `[[`, "name"),
                   list("key", "str", "str"))
  expect_identical(matches[[1]]$node, matches[[2]]$node)

  # One node in two matches of one pattern: listed for each match.
  text <- '{"k": ["a", "b"]}'
  parsed <- json_parse(text)
  query <- json_query("(pair value: (array (string) @elem) @arr) @p")
  captures <- native("c_ts_query_captures", query, parsed$root)
  expect_identical(captures$name, c("p", "p", "arr", "arr", "elem", "elem"))
  expect_identical(node_texts(captures$node, text)[5:6], c('"a"', '"b"'))
})

test_that("a pattern without captures gives empty matches and no captures", {
  parsed <- json_parse("[null, 1, null]")
  query <- json_query("(null)")
  empty_match <- list(pattern = 0, name = character(), node = list())
  expect_identical(native("c_ts_query_matches", query, parsed$root),
                   list(empty_match, empty_match))
  expect_identical(native("c_ts_query_captures", query, parsed$root),
                   list(name = character(), node = list()))
})

test_that("a node that nothing matches gives empty results of the same shape", {
  parsed <- json_parse('[1, "a"]')
  query <- json_query("(null) @n (pair) @p")
  expect_identical(native("c_ts_query_captures", query, parsed$root),
                   list(name = character(), node = list()))
  expect_identical(native("c_ts_query_matches", query, parsed$root), list())
})

test_that("a query runs over the given node's subtree only", {
  parsed <- json_parse(record)
  tags <- native("c_ts_node_child_by_field", json_child(parsed$root, 0, 1),
                 "value")
  query <- json_query("(string) @s")
  captures <- native("c_ts_query_captures", query, tags)
  expect_identical(node_texts(captures$node, record), c('"a"', '"b"'))
  expect_length(native("c_ts_query_matches", query, tags), 2)
})

test_that("repeated runs give equal results", {
  parsed <- json_parse(record)
  query <- json_query("(pair key: (string) @key value: (_) @value) (null) @n")
  captures <- native("c_ts_query_captures", query, parsed$root)
  matches <- native("c_ts_query_matches", query, parsed$root)
  for (i in 1:3) {
    expect_identical(native("c_ts_query_captures", query, parsed$root),
                     captures)
    expect_identical(native("c_ts_query_matches", query, parsed$root), matches)
  }
  # A run over another node in between changes nothing.
  other <- json_parse('{"z": null}')
  native("c_ts_query_captures", query, other$root)
  expect_identical(native("c_ts_query_captures", query, parsed$root), captures)
})

test_that("predicates in the query are not applied", {
  text <- '["a", "b"]'
  parsed <- json_parse(text)
  query <- json_query('((string) @s (#eq? @s "\\"a\\""))')
  captures <- native("c_ts_query_captures", query, parsed$root)
  expect_identical(node_texts(captures$node, text), c('"a"', '"b"'))
  expect_length(native("c_ts_query_matches", query, parsed$root), 2)
})

test_that("error and missing nodes can be captured", {
  text <- "[1"
  parsed <- json_parse(text)
  query <- json_query("(array (MISSING) @missing) @array")
  captures <- native("c_ts_query_captures", query, parsed$root)
  expect_identical(captures$name, c("array", "missing"))
  missing <- captures$node[[2]]
  expect_true(native("c_ts_node_is_missing", missing))
  expect_identical(native("c_ts_node_text", missing, text), "")
})

test_that("many captures are all collected, in order", {
  n <- 3000
  text <- paste0("[", paste(seq_len(n), collapse = ", "), "]")
  parsed <- json_parse(text)
  query <- json_query("(number) @n")
  captures <- native("c_ts_query_captures", query, parsed$root)
  expect_identical(captures$name, rep("n", n))
  expect_identical(node_texts(captures$node, text), as.character(seq_len(n)))
  matches <- native("c_ts_query_matches", query, parsed$root)
  expect_length(matches, n)
  expect_identical(lapply(matches, `[[`, "node"), lapply(captures$node, list))
})

test_that("capture names beyond ASCII are marked UTF-8 in both layouts", {
  skip_if_not(l10n_info()[["UTF-8"]], "not a UTF-8 locale")
  parsed <- json_parse('["a"]')
  query <- json_query("(string) @\u00e9t\u00e9")
  name <- native("c_ts_query_captures", query, parsed$root)$name
  expect_identical(name, "\u00e9t\u00e9")
  expect_identical(Encoding(name), "UTF-8")
  match_name <- native("c_ts_query_matches", query, parsed$root)[[1]]$name
  expect_identical(match_name, "\u00e9t\u00e9")
  expect_identical(nchar(match_name, type = "bytes"), 5L)
})

test_that("a node argument that is no node value is refused", {
  query <- json_query("(number) @n")
  cases <- list(
    list(node = as.raw(1:31), what = "a raw vector of length 31"),
    list(node = NULL, what = "NULL"),
    list(node = 1:8, what = "an integer vector")
  )
  for (routine in c("c_ts_query_captures", "c_ts_query_matches")) {
    for (case in cases) {
      expect_error(
        native(routine, query, case$node),
        paste("`node` must be a node value (a raw vector of 32 bytes), not",
              case$what),
        fixed = TRUE
      )
    }
  }
})

test_that("matches of one pattern with other captures keep their own names", {
  # One pattern whose matches differ in how many captures they have, and in
  # which capture they hold: each match must carry exactly its own names.
  text <- '[[1, 2], [3], [], ["a"], [4, "b"]]'
  parsed <- json_parse(text)
  query <- json_query('(array ([(number) @num (string) @str] ","?)+)')
  matches <- native("c_ts_query_matches", query, parsed$root)
  expect_identical(lapply(matches, `[[`, "name"),
                   list(c("num", "num"), "num", "str", c("num", "str")))
  expect_identical(lapply(matches, function(m) node_texts(m$node, text)),
                   list(c("1", "2"), "3", '"a"', c("4", '"b"')))
  expect_identical(vapply(matches, `[[`, 1, "pattern"), c(0, 0, 0, 0))
})

test_that("changing one match leaves the other matches and later calls alone", {
  text <- '[1, 2, "a", "b"]'
  parsed <- json_parse(text)
  query <- json_query("(number) @n\n(string) @s")
  original <- native("c_ts_query_matches", query, parsed$root)
  matches <- original
  matches[[1]]$name[1] <- "changed"
  matches[[1]]$pattern[1] <- 7
  first <- matches[[3]]
  names(first$name) <- "named"
  attr(first$pattern, "tag") <- TRUE
  expect_identical(matches[[2]], original[[2]])
  expect_identical(matches[[4]], original[[4]])
  expect_identical(lapply(matches[-1], `[[`, "name"), list("n", "s", "s"))
  expect_identical(vapply(matches[-1], `[[`, 1, "pattern"), c(0, 1, 1))
  expect_identical(native("c_ts_query_matches", query, parsed$root), original)
})
