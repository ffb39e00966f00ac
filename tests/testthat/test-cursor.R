# Tree cursors over parsed JSON, checked against the node routines.

# Every step of a full pre-order walk with the cursor, ending where it began.
cursor_walk <- function(cursor) {
  steps <- list()
  repeat {
    steps[[length(steps) + 1]] <- list(
      node = native("c_ts_cursor_node", cursor),
      depth = native("c_ts_cursor_depth", cursor),
      field = native("c_ts_cursor_field_name", cursor)
    )
    if (native("c_ts_cursor_goto_first_child", cursor)) next
    repeat {
      if (native("c_ts_cursor_goto_next_sibling", cursor)) break
      if (!native("c_ts_cursor_goto_parent", cursor)) return(steps)
    }
  }
}

# The same walk through the children and field-name routines.
node_walk <- function(node, depth = 0L, field = NA_character_) {
  steps <- list(list(node = node, depth = depth, field = field))
  children <- native("c_ts_node_children", node, FALSE)
  for (i in seq_along(children)) {
    field <- native("c_ts_node_field_name_for_child", node, i - 1L)
    steps <- c(steps, node_walk(children[[i]], depth + 1L, field))
  }
  steps
}

walk_texts <- list(
  plain = '{"a": [1, "x"], "b": {"c": null}}',
  lines = '{\n  "a": [1, 2.5e3, "x\\u00e9 \u00e9"],\n  // note\n  "b": {"c": [true, false, null]}\n}\n',
  broken = '[{"a" 1}, [1 2], {"b": [3',
  empty = ""
)

test_that("a walk with the cursor meets every node of the subtree in order", {
  for (name in names(walk_texts)) {
    parsed <- json_parse(walk_texts[[name]])
    cursor <- native("c_ts_cursor_new", parsed$root, parsed$tree)
    steps <- cursor_walk(cursor)
    # Byte for byte the nodes, depths and field names of the node routines.
    expect_identical(steps, node_walk(parsed$root), label = name)
    expect_true(all(vapply(steps, function(s) length(s$node) == 32, TRUE)))
    # The walk ends back at its root.
    expect_identical(native("c_ts_cursor_node", cursor), parsed$root)
    expect_identical(native("c_ts_cursor_depth", cursor), 0L)

    table <- native("c_ts_node_descendants_df", parsed$root, parsed$text)
    nodes <- lapply(steps, `[[`, "node")
    expect_identical(nrow(table), length(steps))
    expect_identical(table$type,
                     vapply(nodes, function(n) native("c_ts_node_type", n), ""))
    expect_identical(table$start_byte, vapply(nodes, function(n) {
      native("c_ts_node_start_byte", n)
    }, 1L))
    expect_identical(table$end_byte, vapply(nodes, function(n) {
      native("c_ts_node_end_byte", n)
    }, 1L))
  }
})

test_that("a cursor at an inner node never leaves that node's subtree", {
  text <- '{"a": [1, [2, 3], 4], "b": true}'
  parsed <- json_parse(text)
  pair <- json_child(parsed$root, 0, 0)
  array <- native("c_ts_node_child_by_field", pair, "value")
  # The node has a parent and siblings in the tree.
  expect_false(is.null(native("c_ts_node_prev_sibling", array)))
  expect_false(is.null(native("c_ts_node_next_named_sibling",
                              json_child(parsed$root, 0, 0))))

  cursor <- native("c_ts_cursor_new", array, parsed$tree)
  expect_false(native("c_ts_cursor_goto_next_sibling", cursor))
  expect_false(native("c_ts_cursor_goto_parent", cursor))
  expect_identical(native("c_ts_cursor_node", cursor), array)
  # At its root the cursor names no field, though the node is `value`.
  expect_identical(native("c_ts_cursor_field_name", cursor), NA_character_)
  expect_identical(native("c_ts_node_field_name_for_child", pair, 2L),
                   "value")

  steps <- cursor_walk(cursor)
  expect_identical(steps, node_walk(array))
  texts <- vapply(steps, function(s) native("c_ts_node_text", s$node, text), "")
  expect_identical(texts[1], "[1, [2, 3], 4]")
  expect_false(any(texts %in% c('"a"', "true")))

  # From the last child it can still go back up only as far as its root.
  expect_true(native("c_ts_cursor_goto_first_child", cursor))
  while (native("c_ts_cursor_goto_next_sibling", cursor)) NULL
  expect_identical(native("c_ts_node_text", native("c_ts_cursor_node", cursor),
                          text), "]")
  expect_false(native("c_ts_cursor_goto_next_sibling", cursor))
  expect_true(native("c_ts_cursor_goto_parent", cursor))
  expect_false(native("c_ts_cursor_goto_parent", cursor))
  expect_identical(native("c_ts_cursor_node", cursor), array)
})

test_that("depth counts the moves below the cursor's root", {
  parsed <- json_parse("[[[1]]]")
  cursor <- native("c_ts_cursor_new", parsed$root, parsed$tree)
  expect_identical(native("c_ts_cursor_depth", cursor), 0L)
  expect_false(native("c_ts_cursor_goto_parent", cursor))
  types <- native("c_ts_node_type", native("c_ts_cursor_node", cursor))
  for (depth in 1:4) {
    expect_true(native("c_ts_cursor_goto_first_child", cursor))
    expect_identical(native("c_ts_cursor_depth", cursor), depth)
    if (depth > 1) {
      # The first child of each array is its "[", so go on to the element.
      expect_true(native("c_ts_cursor_goto_next_sibling", cursor))
    }
    types <- c(types, native("c_ts_node_type",
                             native("c_ts_cursor_node", cursor)))
  }
  expect_identical(types, c("document", "array", "array", "array", "number"))

  # At a leaf the cursor stays put.
  leaf <- native("c_ts_cursor_node", cursor)
  expect_false(native("c_ts_cursor_goto_first_child", cursor))
  expect_identical(native("c_ts_cursor_node", cursor), leaf)
  expect_identical(native("c_ts_cursor_depth", cursor), 4L)

  for (depth in 3:0) {
    expect_true(native("c_ts_cursor_goto_parent", cursor))
    expect_identical(native("c_ts_cursor_depth", cursor), depth)
  }
  expect_identical(native("c_ts_cursor_node", cursor), parsed$root)
})

test_that("field names name the field of the current node, else NA", {
  parsed <- json_parse('{"k": [1]}')
  pair <- json_child(parsed$root, 0, 0)
  cursor <- native("c_ts_cursor_new", pair, parsed$tree)
  expect_identical(native("c_ts_cursor_field_name", cursor), NA_character_)
  fields <- character()
  types <- character()
  expect_true(native("c_ts_cursor_goto_first_child", cursor))
  repeat {
    fields <- c(fields, native("c_ts_cursor_field_name", cursor))
    types <- c(types, native("c_ts_node_type", native("c_ts_cursor_node", cursor)))
    if (!native("c_ts_cursor_goto_next_sibling", cursor)) break
  }
  expect_identical(types, c("string", ":", "array"))
  expect_identical(fields, c("key", NA, "value"))
  # Below a field value, nodes of no field again give NA.
  expect_true(native("c_ts_cursor_goto_first_child", cursor))
  expect_identical(native("c_ts_cursor_field_name", cursor), NA_character_)
})

test_that("the cursor keeps its second argument alive", {
  collected <- new.env()
  collected$tree <- FALSE
  collected$env <- FALSE
  on_tree <- function(x) collected$tree <- TRUE
  on_env <- function(x) collected$env <- TRUE
  # Built in a function so that nothing else in this test refers to them.
  make_cursors <- function() {
    parsed <- json_parse('{"kept": ["alive", 1]}')
    reg.finalizer(parsed$tree, on_tree)
    holder <- new.env()
    holder$tree <- parsed$tree
    reg.finalizer(holder, on_env)
    list(
      by_tree = native("c_ts_cursor_new", parsed$root, parsed$tree),
      by_env = native("c_ts_cursor_new", parsed$root, holder)
    )
  }
  cursors <- make_cursors()
  for (i in 1:3) gc()
  expect_false(collected$tree)
  expect_false(collected$env)
  # Walking over a collected tree would read freed memory: stop here.
  if (collected$tree || collected$env) return(invisible())

  # The tree is alive: the walks read real nodes.
  for (i in seq_along(cursors)) {
    steps <- cursor_walk(cursors[[i]])
    types <- vapply(steps, function(s) native("c_ts_node_type", s$node), "")
    expect_identical(types[1:4], c("document", "object", "{", "pair"))
    expect_length(steps, 19)
  }

  cursors$by_env <- NULL
  for (i in 1:3) gc()
  expect_true(collected$env)
  expect_false(collected$tree)
  steps <- cursor_walk(cursors$by_tree)
  expect_length(steps, 19)

  cursors <- NULL
  for (i in 1:3) gc()
  expect_true(collected$tree)
})

test_that("every cursor routine refuses a cleared or non-handle cursor", {
  parsed <- json_parse("[1]")
  live <- native("c_ts_cursor_new", parsed$root, parsed$tree)
  cleared <- restored(live)
  routines <- c("c_ts_cursor_node", "c_ts_cursor_goto_first_child",
                "c_ts_cursor_goto_next_sibling", "c_ts_cursor_goto_parent",
                "c_ts_cursor_field_name", "c_ts_cursor_depth")
  for (routine in routines) {
    expect_error(native(routine, cleared), "cursor has been freed",
                 fixed = TRUE)
    expect_error(native(routine, NULL),
                 "cursor handle must be an external pointer, not NULL",
                 fixed = TRUE)
    expect_error(native(routine, parsed$root),
                 "cursor handle must be an external pointer, not a raw vector of length 32",
                 fixed = TRUE)
  }
  # The live cursor it was saved from is unaffected.
  expect_identical(native("c_ts_cursor_node", live), parsed$root)
})

test_that("a cursor is made only at a node value", {
  parsed <- json_parse("[1]")
  expect_error(native("c_ts_cursor_new", as.raw(0:30), parsed$tree),
               "`node` must be a node value (a raw vector of 32 bytes), not a raw vector of length 31",
               fixed = TRUE)
  expect_error(native("c_ts_cursor_new", NULL, parsed$tree),
               "`node` must be a node value (a raw vector of 32 bytes), not NULL",
               fixed = TRUE)
})
