# Properties of single nodes: types, symbols, flags, extents, counts and
# parse states.

point <- function(row, column) c(row = as.integer(row), column = as.integer(column))

test_that("types, symbols, counts and extents match the tree drawn by hand", {
  # Bytes 0-8 on row 0; the newline is byte 9, so row 1 starts at byte 10.
  text <- '{"a": [1,\n true]}'
  parsed <- json_parse(text)
  root <- parsed$root
  nodes <- list(
    list(path = integer(), type = "document", symbol = 15L, named = TRUE,
         children = 1L, named_children = 1L, descendants = 16L,
         bytes = c(0L, 17L), start = point(0, 0), end = point(1, 7)),
    list(path = 0, type = "object", symbol = 17L, named = TRUE,
         children = 3L, named_children = 1L, descendants = 15L,
         bytes = c(0L, 17L), start = point(0, 0), end = point(1, 7)),
    list(path = c(0, 0), type = "{", symbol = 1L, named = FALSE,
         children = 0L, named_children = 0L, descendants = 1L,
         bytes = c(0L, 1L), start = point(0, 0), end = point(0, 1)),
    list(path = c(0, 1), type = "pair", symbol = 18L, named = TRUE,
         children = 3L, named_children = 2L, descendants = 12L,
         bytes = c(1L, 16L), start = point(0, 1), end = point(1, 6)),
    list(path = c(0, 1, 0), type = "string", symbol = 20L, named = TRUE,
         children = 3L, named_children = 1L, descendants = 4L,
         bytes = c(1L, 4L), start = point(0, 1), end = point(0, 4)),
    list(path = c(0, 1, 0, 1), type = "string_content", symbol = 8L,
         named = TRUE, children = 0L, named_children = 0L, descendants = 1L,
         bytes = c(2L, 3L), start = point(0, 2), end = point(0, 3)),
    list(path = c(0, 1, 1), type = ":", symbol = 4L, named = FALSE,
         children = 0L, named_children = 0L, descendants = 1L,
         bytes = c(4L, 5L), start = point(0, 4), end = point(0, 5)),
    list(path = c(0, 1, 2), type = "array", symbol = 19L, named = TRUE,
         children = 5L, named_children = 2L, descendants = 6L,
         bytes = c(6L, 16L), start = point(0, 6), end = point(1, 6)),
    list(path = c(0, 1, 2, 2), type = ",", symbol = 2L, named = FALSE,
         children = 0L, named_children = 0L, descendants = 1L,
         bytes = c(8L, 9L), start = point(0, 8), end = point(0, 9)),
    list(path = c(0, 1, 2, 3), type = "true", symbol = 11L, named = TRUE,
         children = 0L, named_children = 0L, descendants = 1L,
         bytes = c(11L, 15L), start = point(1, 1), end = point(1, 5)),
    list(path = c(0, 2), type = "}", symbol = 3L, named = FALSE,
         children = 0L, named_children = 0L, descendants = 1L,
         bytes = c(16L, 17L), start = point(1, 6), end = point(1, 7))
  )
  for (expected in nodes) {
    node <- json_any_child(root, expected$path)
    info <- paste(c("path", expected$path), collapse = " ")
    actual <- list(
      path = expected$path,
      type = native("c_ts_node_type", node),
      symbol = native("c_ts_node_symbol", node),
      named = native("c_ts_node_is_named", node),
      children = native("c_ts_node_child_count", node),
      named_children = native("c_ts_node_named_child_count", node),
      descendants = native("c_ts_node_descendant_count", node),
      bytes = c(native("c_ts_node_start_byte", node),
                native("c_ts_node_end_byte", node)),
      start = native("c_ts_node_start_point", node),
      end = native("c_ts_node_end_point", node)
    )
    expect_identical(actual, expected, info = info)
    # The JSON grammar has no aliases: the grammar's names are the same.
    expect_identical(native("c_ts_node_grammar_type", node), expected$type,
                     info = info)
    expect_identical(native("c_ts_node_grammar_symbol", node), expected$symbol,
                     info = info)
  }
})

test_that("error recovery and extras show in the flags", {
  cases <- list(
    # A zero-width `]` inserted by error recovery.
    list(text = "[1", path = c(0, 2), type = "]", symbol = 6L, named = FALSE,
         error = FALSE, missing = TRUE, extra = FALSE, has_error = TRUE,
         bytes = c(2L, 2L)),
    list(text = "[1", path = integer(), type = "document", symbol = 15L,
         named = TRUE, error = FALSE, missing = FALSE, extra = FALSE,
         has_error = TRUE, bytes = c(0L, 2L)),
    # The stray number becomes an ERROR node, which the runtime also marks
    # as an extra.
    list(text = "[1 2]", path = c(0, 1), type = "ERROR", symbol = 65535L,
         named = TRUE, error = TRUE, missing = FALSE, extra = TRUE,
         has_error = TRUE, bytes = c(1L, 2L)),
    list(text = "[1 2]", path = c(0, 1, 0), type = "number", symbol = 10L,
         named = TRUE, error = FALSE, missing = FALSE, extra = FALSE,
         has_error = FALSE, bytes = c(1L, 2L)),
    list(text = "[1 2]", path = 0, type = "array", symbol = 19L,
         named = TRUE, error = FALSE, missing = FALSE, extra = FALSE,
         has_error = TRUE, bytes = c(0L, 5L)),
    list(text = '{"a" 1}', path = c(0, 1), type = "ERROR", symbol = 65535L,
         named = TRUE, error = TRUE, missing = FALSE, extra = TRUE,
         has_error = TRUE, bytes = c(1L, 6L)),
    list(text = "[1] // c", path = 1, type = "comment", symbol = 14L,
         named = TRUE, error = FALSE, missing = FALSE, extra = TRUE,
         has_error = FALSE, bytes = c(4L, 8L)),
    list(text = "[1] // c", path = integer(), type = "document", symbol = 15L,
         named = TRUE, error = FALSE, missing = FALSE, extra = FALSE,
         has_error = FALSE, bytes = c(0L, 8L))
  )
  for (expected in cases) {
    parsed <- json_parse(expected$text)
    root <- parsed$root
    node <- json_any_child(root, expected$path)
    actual <- list(
      text = expected$text,
      path = expected$path,
      type = native("c_ts_node_type", node),
      symbol = native("c_ts_node_symbol", node),
      named = native("c_ts_node_is_named", node),
      error = native("c_ts_node_is_error", node),
      missing = native("c_ts_node_is_missing", node),
      extra = native("c_ts_node_is_extra", node),
      has_error = native("c_ts_node_has_error", node),
      bytes = c(native("c_ts_node_start_byte", node),
                native("c_ts_node_end_byte", node))
    )
    expect_identical(actual, expected)
    expect_identical(native("c_ts_node_grammar_type", node), expected$type)
    expect_identical(native("c_ts_node_grammar_symbol", node), expected$symbol)
  }
})

test_that("no node value that the module makes holds the null node", {
  parsed <- json_parse('{"a": [1 2, true], "b": [1} // c')
  nodes <- nodes_preorder(parsed$root)
  expect_length(nodes, native("c_ts_node_descendant_count", parsed$root))
  for (node in nodes) {
    expect_identical(typeof(node), "raw")
    expect_length(node, 32)
    expect_false(native("c_ts_node_is_null", node))
  }
})

test_that("columns count bytes, so a multi-byte character counts more than one", {
  # é is 2 bytes and 世 3 bytes in UTF-8: six characters before the number,
  # but ten bytes.
  parsed <- json_parse('["\u00e9\u4e16", 1]')
  content <- json_child(parsed$root, 0, 0, 0)
  number <- json_child(parsed$root, 0, 1)
  expect_identical(native("c_ts_node_start_point", content), point(0, 2))
  expect_identical(native("c_ts_node_end_point", content), point(0, 7))
  expect_identical(native("c_ts_node_start_point", number), point(0, 10))
  expect_identical(native("c_ts_node_end_point", number), point(0, 11))
  expect_identical(native("c_ts_node_start_byte", number), 10L)
})

test_that("points are integer pairs named row and column in plain ASCII", {
  parsed <- json_parse("[1]")
  root <- parsed$root
  start <- native("c_ts_node_start_point", root)
  expect_identical(start, c(row = 0L, column = 0L))
  expect_identical(Encoding(names(start)), c("unknown", "unknown"))
  expect_identical(native("c_ts_node_end_point", root), c(row = 0L, column = 3L))
})

test_that("parse states are the runtime's, 65535 where it has none", {
  language <- json_language()
  parsed <- json_parse('{"a": [1, true], "b": [1 2]} // c')
  for (node in nodes_preorder(parsed$root)) {
    state <- native("c_ts_node_parse_state", node)
    next_state <- native("c_ts_node_next_parse_state", node)
    info <- native("c_ts_node_type", node)
    expect_true(state >= 0L && state <= 65535L, info = info)
    if (state == 65535L) {
      expect_identical(next_state, 65535L, info = info)
    } else {
      expect_identical(
        next_state,
        native("c_ts_language_next_state", language, state,
               native("c_ts_node_grammar_symbol", node)),
        info = info
      )
    }
  }

  # Values of the pinned grammar for `[1]`, and none for an array that holds
  # an error.
  small <- json_parse("[1]")
  states <- lapply(nodes_preorder(small$root), function(node) {
    c(native("c_ts_node_parse_state", node),
      native("c_ts_node_next_parse_state", node))
  })
  expect_identical(states, list(c(0L, 0L), c(1L, 8L), c(1L, 4L), c(4L, 8L),
                                c(8L, 0L)))
  with_error <- json_parse("[1 2]")
  broken <- json_child(with_error$root, 0)
  expect_identical(native("c_ts_node_parse_state", broken), 65535L)
  expect_identical(native("c_ts_node_next_parse_state", broken), 65535L)
})

test_that("every node routine refuses what is not a 32-byte node value", {
  source <- "[1]"
  routines <- list(
    c_ts_node_type = list(), c_ts_node_grammar_type = list(),
    c_ts_node_symbol = list(), c_ts_node_grammar_symbol = list(),
    c_ts_node_is_named = list(), c_ts_node_is_null = list(),
    c_ts_node_is_error = list(), c_ts_node_is_missing = list(),
    c_ts_node_is_extra = list(), c_ts_node_has_error = list(),
    c_ts_node_start_byte = list(), c_ts_node_end_byte = list(),
    c_ts_node_start_point = list(), c_ts_node_end_point = list(),
    c_ts_node_child_count = list(), c_ts_node_named_child_count = list(),
    c_ts_node_descendant_count = list(), c_ts_node_parse_state = list(),
    c_ts_node_next_parse_state = list(),
    c_ts_node_child = list(0L), c_ts_node_named_child = list(0L),
    c_ts_node_parent = list(), c_ts_node_next_sibling = list(),
    c_ts_node_prev_sibling = list(), c_ts_node_next_named_sibling = list(),
    c_ts_node_prev_named_sibling = list(),
    c_ts_node_child_by_field = list("key"),
    c_ts_node_child_by_field_id = list(1L),
    c_ts_node_field_name_for_child = list(0L),
    c_ts_node_field_name_for_named_child = list(0L),
    c_ts_node_first_child_for_byte = list(0L),
    c_ts_node_first_named_child_for_byte = list(0L),
    c_ts_node_descendant_for_byte_range = list(0L, 1L),
    c_ts_node_named_descendant_for_byte_range = list(0L, 1L),
    c_ts_node_descendant_for_point_range = list(0L, 0L, 0L, 1L),
    c_ts_node_named_descendant_for_point_range = list(0L, 0L, 0L, 1L),
    c_ts_node_text = list(source), c_ts_node_sexpr = list(),
    c_ts_node_children = list(FALSE), c_ts_node_descendants_df = list(source)
  )
  parsed <- json_parse(source)
  root <- parsed$root
  not_nodes <- list(
    list(NULL, "NULL"),
    list(root[-32], "a raw vector of length 31"),
    list(c(root, as.raw(0)), "a raw vector of length 33"),
    list(raw(), "a raw vector of length 0"),
    list("node", "a character vector"),
    list(list(root), "a list")
  )
  for (name in names(routines)) {
    # A real node value passes, so the refusals below are the node's alone.
    expect_no_error(do.call(native, c(list(name, root), routines[[name]])))
    for (bad in not_nodes) {
      expect_error(
        do.call(native, c(list(name, bad[[1]]), routines[[name]])),
        paste("`node` must be a node value (a raw vector of 32 bytes), not",
              bad[[2]]),
        fixed = TRUE, info = name
      )
    }
  }
})

test_that("a name result can be changed by its caller without changing later ones", {
  parsed <- json_parse('{"a": [1]}')
  pair <- json_child(parsed$root, 0, 0)
  routines <- list(
    list("c_ts_node_type", list(pair), "pair"),
    list("c_ts_node_grammar_type", list(pair), "pair"),
    list("c_ts_node_field_name_for_child", list(pair, 0L), "key")
  )
  for (case in routines) {
    first <- do.call(native, c(case[[1]], case[[2]]))
    first[1] <- "changed"
    names(first) <- "named"
    attr(first, "tag") <- TRUE
    again <- do.call(native, c(case[[1]], case[[2]]))
    expect_identical(again, case[[3]], info = case[[1]])
    expect_null(attributes(again), info = case[[1]])
  }
  # Every node's type, asked one at a time, is the one the table gives.
  types <- vapply(nodes_preorder(parsed$root),
                  function(node) native("c_ts_node_type", node), "")
  expect_identical(types,
                   native("c_ts_node_descendants_df", parsed$root, '{"a": [1]}')$type)
})
