skip_if_not_installed("quillmoss.json")

doc <- '{"city": "Zürich",\n "tags": [true, null],\n "n": [1'

test_that("node properties read the node, with 0-based positions", {
  tree <- parse_text(doc, json_lang())
  root <- tree_root(tree)
  object <- node_child(root, 1)
  city <- node_named_child(object, 1)
  value <- node_child_by_field(city, "value")

  expect_identical(node_type(city), "pair")
  expect_identical(node_grammar_type(city), "pair")
  expect_identical(language_symbol_name(json_lang(), node_symbol(city)), "pair")
  expect_identical(node_grammar_symbol(city), node_symbol(city))
  expect_true(node_is_named(city))
  expect_false(node_is_named(node_child(object, 1)))
  expect_false(node_is_null(city))
  expect_true(node_is_null(node_parent(root)))
  expect_identical(node_text(value), '"Zürich"')
  expect_identical(node_start_byte(value), 9L)
  expect_identical(node_end_byte(value), 18L)
  expect_identical(node_start_point(value), c(row = 0L, column = 9L))
  # "ü" takes two bytes, so two columns.
  expect_identical(node_end_point(value), c(row = 0L, column = 18L))
  expect_identical(node_child_count(city), 3L)
  expect_identical(node_named_child_count(city), 2L)
  expect_identical(node_descendant_count(value), 4L)
  expect_identical(node_sexpr(value), "(string (string_content))")
  expect_type(node_parse_state(value), "integer")
  expect_type(node_next_parse_state(value), "integer")

  # `"n": [1` lacks its "]": error recovery inserts a zero-width node.
  expect_true(node_has_error(root))
  expect_false(node_is_error(root))
  array <- node_descendant_for_point_range(root, c(2, 6), c(2, 8))
  expect_identical(node_type(array), "array")
  missing <- node_child(array, node_child_count(array))
  expect_true(node_is_missing(missing))
  expect_identical(node_text(missing), "")
  expect_identical(node_start_byte(missing), node_end_byte(missing))
  expect_false(node_is_extra(missing))
  expect_true(node_is_extra(node_named_child(tree_root(parse_text("[1] // note", json_lang())), 2)))
})

test_that("child indices are 1-based and an absent node is NULL", {
  object <- node_child(tree_root(parse_text(doc, json_lang())), 1)
  expect_identical(node_type(node_child(object, 1)), "{")
  expect_null(node_child(object, node_child_count(object) + 1))
  expect_identical(node_text(node_named_child(object, 2)), '"tags": [true, null]')
  expect_null(node_named_child(object, 4))
  expect_identical(
    vapply(node_children(object), node_type, ""),
    vapply(seq_len(node_child_count(object)), function(i) node_type(node_child(object, i)), "")
  )
  expect_identical(
    vapply(node_children(object, named = TRUE), node_text, ""),
    vapply(1:3, function(i) node_text(node_named_child(object, i)), "")
  )
  expect_length(node_children(node_child(object, 1)), 0)

  tags <- node_named_child(object, 2)
  expect_identical(node_field_name_for_child(tags), c("key", NA, "value"))
  expect_identical(node_field_name_for_child(tags, c(3, 1, 4)), c("value", "key", NA))
  expect_identical(node_field_name_for_named_child(tags), c("key", "value"))
  expect_identical(node_text(node_child_by_field(tags, "key")), '"tags"')
  expect_null(node_child_by_field(tags, "nonsense"))
  expect_identical(node_text(node_child_by_field_id(tags, language_field_id_for_name(json_lang(), "value"))),
    "[true, null]")
  expect_null(node_child_by_field_id(tags, 0))

  city <- node_named_child(object, 1)
  expect_identical(node_text(node_next_sibling(city)), ",")
  expect_identical(node_next_named_sibling(city), tags)
  expect_identical(node_prev_named_sibling(tags), city)
  expect_identical(node_type(node_prev_sibling(city)), "{")
  expect_null(node_prev_named_sibling(city))
  expect_identical(node_parent(city), object)

  expect_identical(node_text(node_first_child_for_byte(object, 18)), ",")
  expect_identical(node_first_named_child_for_byte(object, 18), tags)
  expect_identical(node_text(node_descendant_for_byte_range(object, 30, 34)), "true")
  expect_identical(node_type(node_named_descendant_for_byte_range(object, 29, 30)), "array")
  expect_identical(node_type(node_descendant_for_point_range(object, c(1, 9), c(1, 10))), "[")
  expect_identical(node_type(node_named_descendant_for_point_range(object, c(1, 9), c(1, 10))), "array")

  expect_error(node_child(object, 0), "`i` must be a positive whole number, not the number 0.", fixed = TRUE)
  expect_error(node_child(object, 1.5), "`i` must be a positive whole number, not the number 1.5.", fixed = TRUE)
  expect_error(node_descendant_for_point_range(object, 1, c(1, 2)),
    "`start` must be a point: two whole numbers from 0, row and column, not the number 1.", fixed = TRUE)
})

test_that("the descendant table has a row per node, in document order, 0-based", {
  tree <- parse_text('{"é": [1,\n2]}', json_lang())
  table <- node_descendants(tree_root(tree))
  expect_identical(nrow(table), node_descendant_count(tree_root(tree)))
  expect_identical(table$type[1:4], c("document", "object", "{", "pair"))
  expect_identical(table$named[1:4], c(TRUE, TRUE, FALSE, TRUE))
  two <- table[table$text == "2", ]
  expect_identical(unlist(two[c("start_row", "start_col", "end_row", "end_col", "start_byte", "end_byte")]),
    c(start_row = 1L, start_col = 0L, end_row = 1L, end_col = 1L, start_byte = 11L, end_byte = 12L))
})

test_that("a root with an offset moves positions but not text", {
  tree <- parse_text('[1, "ü"]', json_lang())
  plain <- tree_root(tree)
  moved <- tree_root(tree, byte_offset = 100, point_offset = c(3, 0))
  expect_identical(node_start_byte(moved), 100L)
  expect_identical(node_start_point(moved), c(row = 3L, column = 0L))
  expect_identical(node_text(moved), node_text(plain))
  string <- node_named_child(node_child(moved, 1), 2)
  expect_identical(node_text(string), '"ü"')
  expect_identical(node_start_byte(string), 104L)
  plain_table <- node_descendants(plain)
  moved_table <- node_descendants(moved)
  expect_identical(moved_table$text, plain_table$text)
  expect_identical(moved_table$start_byte, plain_table$start_byte + 100L)
  query <- query_new(json_lang(), "(string) @s")
  expect_identical(query_captures(query, moved)$text, '"ü"')
  cursor <- cursor_new(node_child(moved, 1))
  cursor_goto_first_child(cursor)
  expect_identical(node_text(cursor_node(cursor)), "[")
})

test_that("a cursor walks the subtree of its starting node", {
  object <- node_child(tree_root(parse_text(doc, json_lang())), 1)
  tags <- node_named_child(object, 2)
  cursor <- cursor_new(tags)
  expect_identical(cursor_node(cursor), tags)
  expect_identical(cursor_depth(cursor), 0L)
  expect_identical(cursor_field_name(cursor), NA_character_)
  # It never leaves the subtree it started in.
  expect_false(cursor_goto_parent(cursor))
  expect_false(cursor_goto_next_sibling(cursor))
  expect_true(cursor_goto_first_child(cursor))
  expect_identical(cursor_field_name(cursor), "key")
  expect_identical(cursor_depth(cursor), 1L)
  expect_true(cursor_goto_next_sibling(cursor))
  expect_identical(node_type(cursor_node(cursor)), ":")
  expect_true(cursor_goto_next_sibling(cursor))
  expect_identical(cursor_field_name(cursor), "value")
  expect_false(cursor_goto_next_sibling(cursor))
  expect_true(cursor_goto_parent(cursor))
  expect_identical(cursor_node(cursor), tags)
})

test_that("nodes, cursors and captures keep their tree alive", {
  made <- local({
    tree <- parse_text('{"kept": ["alive"]}', json_lang())
    root <- tree_root(tree)
    list(
      node = node_named_child(node_child(root, 1), 1),
      cursor = cursor_new(root),
      captures = query_captures(query_new(json_lang(), "(string) @s"), root)
    )
  })
  # Churn through garbage collections and fresh allocations that could reuse
  # the memory of a released tree.
  for (i in 1:3) {
    gc(full = TRUE)
    junk <- lapply(1:50, function(i) parse_text(paste0("[", i, "]"), json_lang()))
  }
  expect_identical(node_text(made$node), '"kept": ["alive"]')
  expect_identical(node_sexpr(made$node), "(pair key: (string (string_content)) value: (array (string (string_content))))")
  expect_true(cursor_goto_first_child(made$cursor))
  expect_identical(node_text(cursor_node(made$cursor)), '{"kept": ["alive"]}')
  expect_identical(vapply(made$captures$node, node_text, ""), c('"kept"', '"alive"'))
})

test_that("objects from a saved workspace come back on first use; parsers and cursors are refused", {
  tree <- parse_text("[1]", json_lang())
  node <- tree_root(tree)
  expect_identical(node_sexpr(tree_root(restore(tree))), "(document (array (number)))")
  expect_identical(node_sexpr(restore(node)), "(document (array (number)))")
  expect_identical(query_captures(restore(query_new(json_lang(), "(number) @n")), node)$text, "1")
  expect_identical(language_symbols(restore(language_load("json"))), language_symbols(language_load("json")))
  cases <- list(
    list(quote(cursor_depth(restore(cursor_new(node)))),
      "`cursor` was restored from a saved workspace or freed; make a new one with cursor_new()."),
    list(quote(parser_parse(restore(parser_new(json_lang())), "[1]")),
      "`parser` was restored from a saved workspace or freed; make a new one with parser_new()."),
    list(quote(parser_new(restore(json_lang()))),
      "`language` was restored from a saved workspace or freed; get it again from its grammar package.")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "quillmoss_error")
  }
})

test_that("errors name the user's function and say what was given", {
  node <- tree_root(parse_text("[1]", json_lang()))
  error <- tryCatch(node_child("[1]", 1), error = identity)
  expect_identical(conditionMessage(error), "`node` must be a quillmoss_node or a quillmoss_node_list, not the string \"[1]\".")
  expect_identical(conditionCall(error), quote(node_child("[1]", 1)))
  cases <- list(
    list(quote(node_type(NULL)), "`node` must be a quillmoss_node or a quillmoss_node_list, not NULL."),
    list(quote(node_type(NA)), "`node` must be a quillmoss_node or a quillmoss_node_list, not `NA`."),
    list(quote(node_type(character())), "`node` must be a quillmoss_node or a quillmoss_node_list, not an empty character vector."),
    list(quote(node_type(parse_text("[1]", json_lang()))), "`node` must be a quillmoss_node or a quillmoss_node_list, not a quillmoss_tree object."),
    list(quote(node_type(list(1, 2))), "`node` must be a quillmoss_node or a quillmoss_node_list, not a list of length 2."),
    list(quote(node_children(node, named = NA)), "`named` must be `TRUE` or `FALSE`, not `NA`."),
    list(quote(tree_root(node)), "`tree` must be a quillmoss_tree, not a quillmoss_node object."),
    list(quote(node_child_by_field(node, c("a", "b"))), "`name` must be a single string, not a character vector of length 2.")
  )
  for (case in cases) {
    error <- tryCatch(eval(case[[1]]), error = identity)
    expect_identical(conditionMessage(error), case[[2]])
    expect_identical(conditionCall(error)[[1]], case[[1]][[1]])
  }
})

test_that("a node object that is not intact takes the slow path and says why", {
  tree <- parse_text('{"a": [1]}', quillmoss.json::language())
  node <- tree_root(tree)
  expect_true(.Call(quillmoss:::c_node_object_ok, node))
  integer_shift <- node
  integer_shift$shift <- 0L
  expect_identical(node_type(integer_shift), "document")
  cases <- list(
    list(change = function(x) { x$value <- raw(31); x },
         message = "`node` is a damaged quillmoss_node: its fields were changed."),
    list(change = function(x) { x$shift <- -1; x },
         message = "`node` is a damaged quillmoss_node: its fields were changed."),
    list(change = function(x) { x["shift"] <- list(NULL); x },
         message = "`node` is a damaged quillmoss_node: its fields were changed."),
    list(change = function(x) unclass(x),
         message = "`node` must be a quillmoss_node or a quillmoss_node_list, not a list of length 4.")
  )
  for (case in cases) {
    broken <- case$change(node)
    expect_false(.Call(quillmoss:::c_node_object_ok, broken))
    expect_error(node_type(broken), case$message, fixed = TRUE)
  }
  # Its tree swapped for a restored copy, the node is a node of the tree as
  # saved: it is found again in the copy.
  moved <- node
  moved$tree <- unserialize(serialize(node$tree, NULL))
  expect_false(.Call(quillmoss:::c_node_object_ok, moved))
  expect_identical(node_type(moved), "document")
  expect_true(node_parent(node_child(moved, 1)) == tree_root(moved$tree))
})
