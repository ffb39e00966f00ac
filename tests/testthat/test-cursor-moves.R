# Cursor movement beyond first child, next sibling and parent: last child,
# previous sibling, descendants by index, the child for a byte or a point,
# field ids, reset and copy. Checked against the node functions and the
# cursor's own forward walk, over small documents of every grammar.

# The pre-order walk with first child, next sibling and parent: every node
# with its depth, field name and place.
forward_walk <- function(node) {
  cursor <- cursor_new(node)
  steps <- list()
  depth <- 0L
  repeat {
    current <- cursor_node(cursor)
    steps[[length(steps) + 1L]] <- list(
      start = node_start_byte(current), end = node_end_byte(current),
      type = node_type(current), depth = depth, field = cursor_field_name(cursor)
    )
    if (cursor_goto_first_child(cursor)) {
      depth <- depth + 1L
      next
    }
    while (!cursor_goto_next_sibling(cursor)) {
      if (!cursor_goto_parent(cursor)) {
        return(do.call(rbind, lapply(steps, as.data.frame)))
      }
      depth <- depth - 1L
    }
  }
}

# Pre-order with the children taken from last to first, by last child and
# previous sibling: each node with the descendant index and depth that the
# cursor reports there.
backward_walk <- function(node) {
  cursor <- cursor_new(node)
  seen <- list()
  repeat {
    current <- cursor_node(cursor)
    seen[[length(seen) + 1L]] <- c(
      start = node_start_byte(current), end = node_end_byte(current),
      index = cursor_descendant_index(cursor), depth = cursor_depth(cursor)
    )
    if (cursor_goto_last_child(cursor)) next
    while (!cursor_goto_previous_sibling(cursor)) {
      if (!cursor_goto_parent(cursor)) return(as.data.frame(do.call(rbind, seen)))
    }
  }
}

test_that("every descendant index leads to the node of that place in pre-order", {
  for (name in names(grammar_documents)) {
    tree <- grammar_tree(name)
    root <- tree_root(tree)
    walk <- forward_walk(root)
    expect_identical(nrow(walk), node_descendant_count(root), label = name)
    cursor <- cursor_new(root)
    # From wherever the previous jump left the cursor, forwards and back.
    for (index in c(seq_len(nrow(walk)) - 1L, rev(seq_len(nrow(walk)) - 1L))) {
      cursor_goto_descendant(cursor, index)
      node <- cursor_node(cursor)
      expected <- walk[index + 1L, ]
      expect_identical(
        list(node_start_byte(node), node_end_byte(node), node_type(node), cursor_depth(cursor),
             cursor_field_name(cursor), cursor_descendant_index(cursor)),
        list(expected$start, expected$end, expected$type, expected$depth, expected$field, index),
        label = sprintf("%s, descendant %d", name, index)
      )
    }
  }
})

test_that("last child and previous sibling visit every node, with its pre-order index", {
  # The runtime reports the index of the node a previous-sibling step left
  # it at wrongly; every step here is checked against the forward walk.
  for (name in names(grammar_documents)) {
    root <- tree_root(grammar_tree(name))
    walk <- forward_walk(root)
    walk$index <- seq_len(nrow(walk)) - 1L
    back <- backward_walk(root)
    expect_identical(nrow(back), nrow(walk), label = name)
    found <- walk[match(paste(back$start, back$end, back$index), paste(walk$start, walk$end, walk$index)), ]
    expect_false(anyNA(found$index), label = name)
    expect_identical(as.integer(back$depth), found$depth, label = name)
  }
})

test_that("a jump after a previous-sibling step lands on the node asked for", {
  skip_if_not_installed("quillmoss.c")
  # translation_unit 0, struct_specifier 1, struct 2, type_identifier 3,
  # field_declaration_list 4, { 5, then per field a field_declaration
  # (6, 10, 14) with primitive_type, field_identifier and ";".
  tree <- parse_text("struct s { int a; int b; int c; };", language_load("c"))
  cursor <- cursor_new(tree_root(tree))
  cursor_goto_descendant(cursor, 14)
  expect_true(cursor_goto_previous_sibling(cursor))
  # The runtime alone says 4 here.
  expect_identical(cursor_descendant_index(cursor), 10L)
  expect_identical(node_text(cursor_node(cursor)), "int b;")
  expect_identical(cursor_depth(cursor), 3L)
  cursor_goto_descendant(cursor, 6)
  expect_identical(node_text(cursor_node(cursor)), "int a;")
  expect_identical(cursor_descendant_index(cursor), 6L)
  # Down from a node reached backwards, the indices still count right.
  cursor_goto_descendant(cursor, 18)
  expect_identical(node_type(cursor_node(cursor)), "}")
  expect_true(cursor_goto_previous_sibling(cursor))
  expect_true(cursor_goto_first_child(cursor))
  expect_true(cursor_goto_next_sibling(cursor))
  expect_identical(node_text(cursor_node(cursor)), "c")
  expect_identical(cursor_descendant_index(cursor), 16L)
  expect_identical(cursor_field_name(cursor), "declarator")
})

test_that("a jump outside the cursor's subtree is refused and leaves the cursor in place", {
  tree <- parse_text('{"a": [1, 2]}', json_lang())
  array <- node_child_by_field(node_named_child(node_child(tree_root(tree), 1), 1), "value")
  cursor <- cursor_new(array)
  cursor_goto_descendant(cursor, 3)
  expect_identical(node_text(cursor_node(cursor)), ",")
  expect_error(cursor_goto_descendant(cursor, 6),
               "`index` must be below 6, the number of nodes under the cursor's starting node, not the number 6.",
               fixed = TRUE, class = "quillmoss_error")
  expect_identical(node_text(cursor_node(cursor)), ",")
  expect_identical(cursor_descendant_index(cursor), 3L)
  bad <- list(-1, 1.5, NA, c(1, 2), "1", 2^31)
  for (index in bad) {
    expect_error(cursor_goto_descendant(cursor, index),
                 sprintf("`index` must be a whole number from 0 (a 0-based descendant index), not %s.",
                         quillmoss:::describe(index)),
                 fixed = TRUE, class = "quillmoss_error")
  }
  # The starting node is index 0, whatever its place in the tree.
  cursor_goto_descendant(cursor, 0)
  expect_identical(cursor_node(cursor), array)
  expect_false(cursor_goto_previous_sibling(cursor))
  expect_false(cursor_goto_parent(cursor))
})

test_that("the child for a byte or a point is the first child that ends after it", {
  for (name in names(grammar_documents)) {
    tree <- grammar_tree(name)
    text <- grammar_documents[[name]]
    walk <- node_descendants(tree_root(tree))
    # The parents of several children, and the bytes around them.
    cursor <- cursor_new(tree_root(tree))
    for (index in which(c(TRUE, walk$end_byte[-1] > walk$start_byte[-1])) - 1L) {
      cursor_goto_descendant(cursor, index)
      parent <- cursor_node(cursor)
      if (node_child_count(parent) < 2) next
      for (byte in unique(c(node_start_byte(parent) + 0:3, node_end_byte(parent) - 1:0))) {
        point <- text_point(text, byte)
        expected <- node_first_child_for_byte(parent, byte)
        for (how in c("byte", "point")) {
          at <- cursor_copy(cursor)
          i <- if (how == "byte") {
            cursor_goto_first_child_for_byte(at, byte)
          } else {
            cursor_goto_first_child_for_point(at, point)
          }
          label <- sprintf("%s, %s %d under %s", name, how, byte, node_type(parent))
          if (is.null(expected)) {
            expect_identical(i, NA_integer_, label = label)
            expect_identical(cursor_node(at), parent, label = label)
          } else {
            expect_identical(cursor_node(at), expected, label = label)
            expect_identical(node_child(parent, i), expected, label = label)
            expect_identical(cursor_depth(at), cursor_depth(cursor) + 1L, label = label)
          }
        }
      }
    }
  }
})

test_that("field ids are the ids of the field names", {
  for (name in names(grammar_documents)) {
    tree <- grammar_tree(name)
    language <- tree_language(tree)
    cursor <- cursor_new(tree_root(tree))
    for (index in seq_len(node_descendant_count(tree_root(tree))) - 1L) {
      cursor_goto_descendant(cursor, index)
      field <- cursor_field_name(cursor)
      id <- cursor_field_id(cursor)
      expected <- if (is.na(field)) NA_integer_ else language_field_id_for_name(language, field)
      expect_identical(id, expected, label = sprintf("%s, descendant %d", name, index))
    }
  }
})

test_that("depth follows every kind of move", {
  tree <- parse_text("[[[1, [2]]], 3]", json_lang())
  cursor <- cursor_new(tree_root(tree))
  moves <- list(
    list(cursor_goto_first_child, TRUE, 1L), list(cursor_goto_last_child, TRUE, 2L),
    list(cursor_goto_previous_sibling, TRUE, 2L), list(cursor_goto_previous_sibling, TRUE, 2L),
    list(cursor_goto_previous_sibling, TRUE, 2L),
    list(cursor_goto_last_child, TRUE, 3L), list(cursor_goto_last_child, FALSE, 3L),
    list(cursor_goto_parent, TRUE, 2L), list(cursor_goto_parent, TRUE, 1L),
    list(cursor_goto_parent, TRUE, 0L), list(cursor_goto_parent, FALSE, 0L)
  )
  for (k in seq_along(moves)) {
    move <- moves[[k]]
    expect_identical(move[[1]](cursor), move[[2]], label = paste("move", k))
    expect_identical(cursor_depth(cursor), move[[3]], label = paste("move", k))
  }
  expect_identical(cursor_goto_first_child_for_byte(cursor, 13), 1L)
  expect_identical(cursor_depth(cursor), 1L)
  expect_identical(cursor_goto_first_child_for_point(cursor, c(0, 13)), 4L)
  expect_identical(node_text(cursor_node(cursor)), "3")
  expect_identical(cursor_depth(cursor), 2L)
  expect_identical(cursor_goto_first_child_for_byte(cursor, 0), NA_integer_)
  expect_identical(cursor_depth(cursor), 2L)
  cursor_goto_descendant(cursor, 9)
  expect_identical(node_text(cursor_node(cursor)), "[2]")
  expect_identical(cursor_depth(cursor), 4L)
})

test_that("a reset cursor starts afresh at the node given", {
  tree <- parse_text('{"a": [1, 2], "b": true}', json_lang())
  root <- tree_root(tree)
  cursor <- cursor_new(root)
  cursor_goto_descendant(cursor, 9)
  pair <- node_named_child(node_child(root, 1), 2)
  expect_identical(cursor_reset(cursor, pair), cursor)
  expect_identical(cursor_node(cursor), pair)
  expect_identical(cursor_depth(cursor), 0L)
  expect_identical(cursor_descendant_index(cursor), 0L)
  expect_identical(cursor_field_name(cursor), NA_character_)
  # The new starting node bounds the cursor.
  expect_false(cursor_goto_parent(cursor))
  expect_false(cursor_goto_next_sibling(cursor))
  expect_error(cursor_goto_descendant(cursor, 7), "`index` must be below 7,", class = "quillmoss_error")
  cursor_goto_descendant(cursor, 6)
  expect_identical(node_text(cursor_node(cursor)), "true")

  other <- parse_text("[1]", json_lang())
  message <- "`node` must be a node of the cursor's tree (make a new cursor with cursor_new() for another tree)."
  expect_error(cursor_reset(cursor, tree_root(other)), message, fixed = TRUE, class = "quillmoss_error")
  expect_error(cursor_reset(cursor, tree_root(tree, 3, c(0, 3))), message, fixed = TRUE)
  expect_identical(node_text(cursor_node(cursor)), "true")
})

test_that("a copy moves on its own and keeps the tree alive", {
  cursor <- local({
    tree <- parse_text('{"a": [1, 2], "b": true}', json_lang())
    cursor <- cursor_new(tree_root(tree))
    cursor_goto_descendant(cursor, 13)
    cursor
  })
  copy <- cursor_copy(cursor)
  expect_s3_class(copy, "quillmoss_cursor")
  same <- function(a, b) {
    expect_identical(cursor_node(a), cursor_node(b))
    expect_identical(cursor_depth(a), cursor_depth(b))
    expect_identical(cursor_descendant_index(a), cursor_descendant_index(b))
    expect_identical(cursor_field_name(a), cursor_field_name(b))
  }
  same(copy, cursor)
  expect_true(cursor_goto_parent(copy))
  expect_identical(node_text(cursor_node(cursor)), "2")
  expect_identical(node_text(cursor_node(copy)), "[1, 2]")
  # A copy keeps the starting node: it climbs to the root and no further.
  while (cursor_goto_parent(copy)) NULL
  expect_identical(cursor_descendant_index(copy), 0L)
  rm(cursor)
  invisible(gc())
  junk <- lapply(1:100, function(i) parse_text("[4, 5, 6]", json_lang()))
  invisible(gc())
  cursor_goto_descendant(copy, 22)
  expect_identical(node_text(cursor_node(copy)), "true")
})

test_that("every new cursor function refuses a cursor restored from a saved workspace", {
  tree <- parse_text("[1]", json_lang())
  cursor <- restore(cursor_new(tree_root(tree)))
  message <- "`cursor` was restored from a saved workspace or freed; make a new one with cursor_new()."
  calls <- list(
    quote(cursor_goto_last_child(cursor)), quote(cursor_goto_previous_sibling(cursor)),
    quote(cursor_goto_descendant(cursor, 0)), quote(cursor_descendant_index(cursor)),
    quote(cursor_goto_first_child_for_byte(cursor, 0)),
    quote(cursor_goto_first_child_for_point(cursor, c(0, 0))), quote(cursor_field_id(cursor)),
    quote(cursor_reset(cursor, tree_root(tree))), quote(cursor_copy(cursor))
  )
  for (call in calls) {
    expect_error(eval(call), message, fixed = TRUE, class = "quillmoss_error", label = deparse(call))
  }
  expect_error(cursor_goto_first_child(1), "`cursor` must be a quillmoss_cursor, not the number 1.", fixed = TRUE)
  expect_error(cursor_goto_first_child_for_point(cursor_new(tree_root(tree)), 1),
               "`point` must be a point: two whole numbers from 0, row and column, not the number 1.",
               fixed = TRUE)
})
