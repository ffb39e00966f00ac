# Moving from a node to a related one. Absence is NULL (NA_character_ for
# field names), never an error.

# Bytes: { 0, "a" 1-3, : 4, [ 6, 1 7, `,` 8, true 10-13, ] 14, } 15.
text <- '{"a": [1, true]}'

# The text of a node, or "NULL" for an absent one, so that tables of cases
# can name what they expect.
text_or_null <- function(node, source = text) {
  if (is.null(node)) "NULL" else native("c_ts_node_text", node, source)
}

test_that("children by index, with out-of-range, -1 and NA indices", {
  parsed <- json_parse(text)
  array <- json_child(parsed$root, 0, 0, 1)
  cases <- list(
    list("c_ts_node_child", 0L, "["),
    list("c_ts_node_child", 1, "1"),
    list("c_ts_node_child", 3L, "true"),
    list("c_ts_node_child", 4L, "]"),
    list("c_ts_node_child", 5L, "NULL"),
    list("c_ts_node_child", -1L, "NULL"),
    list("c_ts_node_child", NA, "NULL"),
    list("c_ts_node_child", NA_integer_, "NULL"),
    list("c_ts_node_named_child", 0L, "1"),
    list("c_ts_node_named_child", 1L, "true"),
    list("c_ts_node_named_child", 2L, "NULL"),
    list("c_ts_node_named_child", -1L, "NULL"),
    list("c_ts_node_named_child", NA, "NULL")
  )
  for (case in cases) {
    expect_identical(text_or_null(native(case[[1]], array, case[[2]])),
                     case[[3]], info = paste(case[[1]], case[[2]]))
  }
  leaf <- json_child(array, 0)
  expect_null(native("c_ts_node_child", leaf, 0L))
  expect_null(native("c_ts_node_named_child", leaf, 0L))
})

test_that("parents lead back to the very node values they came from", {
  parsed <- json_parse(text)
  root <- parsed$root
  expect_null(native("c_ts_node_parent", root))
  first <- native("c_ts_node_child", root, 0L)
  expect_identical(native("c_ts_node_parent", first), root)

  # Every node of the tree is the parent of each of its children.
  for (node in nodes_preorder(root)) {
    count <- native("c_ts_node_child_count", node)
    for (i in seq_len(count) - 1L) {
      child <- native("c_ts_node_child", node, i)
      expect_identical(native("c_ts_node_parent", child), node)
    }
  }
})

test_that("siblings, with the named variants skipping anonymous tokens", {
  parsed <- json_parse(text)
  array <- json_child(parsed$root, 0, 0, 1)
  open <- json_any_child(array, 0)
  one <- json_any_child(array, 1)
  true <- json_any_child(array, 3)
  close <- json_any_child(array, 4)
  cases <- list(
    list(open, "c_ts_node_prev_sibling", "NULL"),
    list(open, "c_ts_node_next_sibling", "1"),
    list(open, "c_ts_node_next_named_sibling", "1"),
    list(one, "c_ts_node_next_sibling", ","),
    list(one, "c_ts_node_next_named_sibling", "true"),
    list(one, "c_ts_node_prev_named_sibling", "NULL"),
    list(true, "c_ts_node_prev_sibling", ","),
    list(true, "c_ts_node_prev_named_sibling", "1"),
    list(true, "c_ts_node_next_named_sibling", "NULL"),
    list(close, "c_ts_node_next_sibling", "NULL"),
    list(close, "c_ts_node_prev_named_sibling", "true"),
    list(parsed$root, "c_ts_node_next_sibling", "NULL"),
    list(parsed$root, "c_ts_node_prev_named_sibling", "NULL")
  )
  for (case in cases) {
    expect_identical(text_or_null(native(case[[2]], case[[1]])), case[[3]],
                     info = paste(text_or_null(case[[1]]), case[[2]]))
  }
})

test_that("children by field name", {
  parsed <- json_parse(text)
  pair <- json_child(parsed$root, 0, 0)
  cases <- list(
    list("key", '"a"'),
    list("value", "[1, true]"),
    list(c("value", "key"), "[1, true]"),
    list("nope", "NULL"),
    list("", "NULL"),
    list("Key", "NULL"),
    # R stores NA_character_ as the two letters NA: no such field.
    list(NA_character_, "NULL")
  )
  for (case in cases) {
    expect_identical(
      text_or_null(native("c_ts_node_child_by_field", pair, case[[1]])),
      case[[2]], info = case[[1]][1]
    )
  }
  # A node without fields.
  expect_null(native("c_ts_node_child_by_field", parsed$root, "key"))

  bad_names <- list(
    list(character(), "an empty character vector"),
    list(NULL, "NULL"),
    list(1L, "an integer vector"),
    list(list("key"), "a list")
  )
  for (bad in bad_names) {
    expect_error(
      native("c_ts_node_child_by_field", pair, bad[[1]]),
      paste("`name` must be a character vector with at least one element, not",
            bad[[2]]),
      fixed = TRUE
    )
  }
})

test_that("field ids are cut to their low 16 bits", {
  parsed <- json_parse(text)
  pair <- json_child(parsed$root, 0, 0)
  # The JSON grammar's fields: key is 1, value is 2.
  cases <- list(
    list(0L, "NULL"), list(1L, '"a"'), list(2L, "[1, true]"), list(3L, "NULL"),
    list(65536L, "NULL"), list(65537L, '"a"'), list(65538, "[1, true]"),
    # -65535 is 0xFFFF0001, -1 is 0xFFFFFFFF, NA is 0x80000000.
    list(-65535L, '"a"'), list(-1L, "NULL"), list(NA, "NULL")
  )
  for (case in cases) {
    expect_identical(
      text_or_null(native("c_ts_node_child_by_field_id", pair, case[[1]])),
      case[[2]], info = format(case[[1]])
    )
  }
})

test_that("field names of children by index", {
  parsed <- json_parse(text)
  pair <- json_child(parsed$root, 0, 0)
  cases <- list(
    list("c_ts_node_field_name_for_child", 0L, "key"),
    list("c_ts_node_field_name_for_child", 1L, NA_character_),
    list("c_ts_node_field_name_for_child", 2L, "value"),
    list("c_ts_node_field_name_for_child", 3L, NA_character_),
    list("c_ts_node_field_name_for_child", -1L, NA_character_),
    list("c_ts_node_field_name_for_child", NA, NA_character_),
    list("c_ts_node_field_name_for_named_child", 0L, "key"),
    list("c_ts_node_field_name_for_named_child", 1L, "value"),
    list("c_ts_node_field_name_for_named_child", 2L, NA_character_),
    list("c_ts_node_field_name_for_named_child", -1L, NA_character_)
  )
  for (case in cases) {
    expect_identical(native(case[[1]], pair, case[[2]]), case[[3]],
                     info = paste(case[[1]], case[[2]]))
  }
  # A child that hangs under no field.
  object <- json_child(parsed$root, 0)
  expect_identical(native("c_ts_node_field_name_for_child", object, 0L),
                   NA_character_)
})

test_that("the first child that ends after a byte", {
  parsed <- json_parse(text)
  object <- json_child(parsed$root, 0)
  array <- json_child(object, 0, 1)
  cases <- list(
    list(object, 0L, "{", '"a": [1, true]'),
    list(object, 1L, '"a": [1, true]', '"a": [1, true]'),
    list(object, 14L, '"a": [1, true]', '"a": [1, true]'),
    list(object, 15L, "}", "NULL"),
    list(object, 16L, "NULL", "NULL"),
    list(object, -1L, "NULL", "NULL"),
    list(array, 6L, "[", "1"),
    list(array, 7L, "1", "1"),
    list(array, 8L, ",", "true"),
    list(array, 9L, "true", "true"),
    list(array, 14L, "]", "NULL"),
    list(array, 15L, "NULL", "NULL")
  )
  for (case in cases) {
    info <- paste(text_or_null(case[[1]]), case[[2]])
    expect_identical(
      text_or_null(native("c_ts_node_first_child_for_byte", case[[1]], case[[2]])),
      case[[3]], info = info
    )
    expect_identical(
      text_or_null(native("c_ts_node_first_named_child_for_byte", case[[1]],
                          case[[2]])),
      case[[4]], info = info
    )
  }
})

test_that("the smallest descendant that spans a byte range", {
  parsed <- json_parse(text)
  root <- parsed$root
  array <- json_child(root, 0, 0, 1)
  cases <- list(
    list(array, 7L, 8L, "1", "1"),
    list(array, 7L, 7L, "1", "1"),
    list(array, 8L, 8L, ",", "[1, true]"),
    list(array, 8L, 10L, "[1, true]", "[1, true]"),
    # No child spans it: the node itself.
    list(array, 100L, 200L, "[1, true]", "[1, true]"),
    # -1 and NA arrive as 4294967295 and 2147483648, past every child.
    list(root, 0L, -1L, text, text),
    list(root, NA, NA, text, text),
    list(root, 2L, 3L, "a", "a"),
    # Reversed.
    list(array, 8L, 7L, "NULL", "NULL"),
    list(root, 3L, 0L, "NULL", "NULL")
  )
  for (case in cases) {
    info <- paste(text_or_null(case[[1]]), case[[2]], case[[3]])
    expect_identical(
      text_or_null(native("c_ts_node_descendant_for_byte_range", case[[1]],
                          case[[2]], case[[3]])),
      case[[4]], info = info
    )
    expect_identical(
      text_or_null(native("c_ts_node_named_descendant_for_byte_range",
                          case[[1]], case[[2]], case[[3]])),
      case[[5]], info = info
    )
  }
  # Root and object share one extent; the smallest is the object.
  spanning <- native("c_ts_node_descendant_for_byte_range", root, 0L, 16L)
  expect_identical(native("c_ts_node_type", spanning), "object")
})

test_that("the smallest descendant that spans a point range", {
  # Row 1 holds `"b": [2]}` from column 1.
  source <- '{"a": [1],\n "b": [2]}'
  parsed <- json_parse(source)
  root <- parsed$root
  second <- json_child(root, 0, 1)
  cases <- list(
    list(root, c(0, 7, 0, 8), "1", "1"),
    list(root, c(1, 7, 1, 7), "2", "2"),
    list(root, c(1, 6, 1, 9), "[2]", "[2]"),
    list(root, c(0, 9, 0, 9), ",", source),
    list(root, c(0, 1, 1, 2), source, source),
    list(second, c(5, 0, 6, 0), '"b": [2]', '"b": [2]'),
    list(root, c(0, 0, 0, -1), source, source),
    # Reversed: by column on one row, by row whatever the columns.
    list(root, c(0, 8, 0, 7), "NULL", "NULL"),
    list(root, c(1, 0, 0, 20), "NULL", "NULL")
  )
  for (case in cases) {
    range <- as.list(as.integer(case[[2]]))
    info <- paste(c(text_or_null(case[[1]], source), case[[2]]), collapse = " ")
    expect_identical(
      text_or_null(do.call(native, c("c_ts_node_descendant_for_point_range",
                                     list(case[[1]]), range)), source),
      case[[3]], info = info
    )
    expect_identical(
      text_or_null(do.call(native, c("c_ts_node_named_descendant_for_point_range",
                                     list(case[[1]]), range)), source),
      case[[4]], info = info
    )
  }
})

test_that("parents and siblings of nodes under an offset root carry the offset", {
  text <- "[1, [2, 3],\n  {\"a\": [4,\n  5]}, 6]"
  tree <- parse_text(text, language_load("json"))
  moves <- list(
    parent = node_parent, next_sibling = node_next_sibling,
    prev_sibling = node_prev_sibling, next_named_sibling = node_next_named_sibling,
    prev_named_sibling = node_prev_named_sibling
  )
  # Every node, reached by the same child indices from both roots.
  walk <- function(root) {
    out <- list()
    visit <- function(node) {
      out[[length(out) + 1L]] <<- node
      children <- node_children(node)
      for (k in seq_along(children)) visit(children[[k]])
    }
    visit(root)
    out
  }
  # As the runtime moves positions: columns by the offset's column on the
  # first row only.
  moved_point <- function(point, offset) {
    point + c(offset[[1]], if (point[[1]] > 0) 0L else offset[[2]])
  }
  offsets <- list(
    bytes = list(100, c(0, 0)),
    bytes_and_column = list(100, c(0, 100)),
    bytes_and_point = list(7, c(3, 5)),
    point_only = list(0, c(2, 9))
  )
  plain <- walk(tree_root(tree))
  for (case in names(offsets)) {
    shift <- offsets[[case]][[1]]
    point <- offsets[[case]][[2]]
    shifted <- walk(tree_root(tree, byte_offset = shift, point_offset = point))
    for (i in seq_along(plain)) {
      for (move in names(moves)) {
        expected <- moves[[move]](plain[[i]])
        got <- moves[[move]](shifted[[i]])
        label <- sprintf("%s, %s of node %d", case, move, i)
        if (is.null(expected)) {
          expect_null(got, label = label)
          next
        }
        # A node on a later row does not show the offset's column, so a
        # result on the first row is only checked where it can be known.
        start <- node_start_point(plain[[i]])
        if (point[[2]] != 0 && start[[1]] > 0 && node_start_point(expected)[[1]] == 0) next
        expect_true(got == expected, label = label)
        expect_identical(node_start_byte(got), node_start_byte(expected) + as.integer(shift),
                         label = label)
        expect_identical(node_end_byte(got), node_end_byte(expected) + as.integer(shift),
                         label = label)
        expect_identical(node_start_point(got),
                         moved_point(node_start_point(expected), as.integer(point)),
                         label = label)
        expect_identical(node_end_point(got),
                         moved_point(node_end_point(expected), as.integer(point)),
                         label = label)
        expect_identical(node_text(got), node_text(expected), label = label)
      }
    }
  }
})

test_that("node lists under an offset root move upward with the offset", {
  tree <- parse_text("[1, [2, 3]]", language_load("json"))
  root <- tree_root(tree, byte_offset = 100, point_offset = c(0, 100))
  inner <- node_named_child(root, 1)
  numbers <- node_children(node_named_child(inner, 2), named = TRUE)
  parents <- node_parent(numbers)
  expect_identical(node_start_byte(parents), c(104L, 104L))
  expect_identical(node_text(parents), c("[2, 3]", "[2, 3]"))
  expect_identical(node_text(node_next_named_sibling(numbers)), c("3", NA))
  expect_identical(node_start_byte(node_prev_sibling(numbers)), c(104L, 106L))
  expect_identical(node_is_ancestor(numbers, inner), c(TRUE, TRUE))
  expect_identical(node_is_ancestor(numbers, tree_root(tree)), c(TRUE, TRUE))
  expect_identical(node_is_ancestor(node_named_child(tree_root(tree), 1), root), TRUE)
  expect_null(node_parent(root))
})
