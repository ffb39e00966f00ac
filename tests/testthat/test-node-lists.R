# Node lists: every accessor over a list answers as it does node by node;
# node identity; nodes tied to their trees.

# A list that mixes named and anonymous nodes, an error, a missing node, an
# extra, a root taken with an offset... all of one tree, and absent nodes.
mixed_list <- function() {
  tree <- parse_text('{"a": [1 2.5], "b": "x\u00e9"} // c\n[3', json_lang())
  root <- tree_root(tree)
  # Every node of the tree, in document order.
  cursor <- cursor_new(root)
  all <- list()
  repeat {
    all[[length(all) + 1L]] <- cursor_node(cursor)
    if (cursor_goto_first_child(cursor)) next
    repeat {
      if (cursor_goto_next_sibling(cursor)) break
      if (!cursor_goto_parent(cursor)) break
    }
    if (cursor_depth(cursor) == 0) break
  }
  list(tree = tree, root = root, nodes = all)
}

test_that("properties of a node list equal the properties of its nodes one by one", {
  fixture <- mixed_list()
  nodes <- fixture$nodes
  list <- do.call(c, nodes)
  expect_s3_class(list, "quillmoss_node_list")
  expect_identical(length(list), length(nodes))
  # The tree has an error, a missing node and an extra among its nodes.
  expect_true(any(node_is_error(list)) && any(node_is_missing(list)) && any(node_is_extra(list)))

  scalars <- list(
    node_type = character(1), node_grammar_type = character(1), node_symbol = integer(1),
    node_grammar_symbol = integer(1), node_is_named = logical(1), node_is_error = logical(1),
    node_is_missing = logical(1), node_is_extra = logical(1), node_has_error = logical(1),
    node_start_byte = integer(1), node_end_byte = integer(1), node_child_count = integer(1),
    node_named_child_count = integer(1), node_descendant_count = integer(1),
    node_parse_state = integer(1), node_next_parse_state = integer(1), node_id = double(1),
    node_text = character(1), node_sexpr = character(1), node_is_null = logical(1)
  )
  for (name in names(scalars)) {
    f <- get(name, asNamespace("quillmoss"))
    expect_identical(f(list), vapply(nodes, f, scalars[[name]]), label = name)
  }
  for (name in c("node_start_point", "node_end_point")) {
    f <- get(name, asNamespace("quillmoss"))
    points <- t(vapply(nodes, f, integer(2)))
    dimnames(points) <- list(NULL, c("row", "column"))
    expect_identical(f(list), points, label = name)
  }
  expect_identical(node_field_name_for_child(list, 2), vapply(nodes, function(n) {
    if (node_child_count(n) >= 2) node_field_name_for_child(n, 2) else NA_character_
  }, ""))
})

test_that("moves from a node list equal the moves from its nodes, absent nodes kept in place", {
  fixture <- mixed_list()
  nodes <- fixture$nodes
  list <- do.call(c, nodes)
  moves <- list(
    node_parent = list(), node_next_sibling = list(), node_prev_sibling = list(),
    node_next_named_sibling = list(), node_prev_named_sibling = list(),
    node_child = list(2), node_named_child = list(1), node_child_by_field = list("value"),
    node_child_by_field_id = list(1), node_first_child_for_byte = list(7),
    node_first_named_child_for_byte = list(7), node_descendant_for_byte_range = list(7, 8),
    node_named_descendant_for_byte_range = list(7, 8),
    node_descendant_for_point_range = list(c(0, 7), c(0, 8)),
    node_named_descendant_for_point_range = list(c(0, 7), c(0, 8))
  )
  for (name in names(moves)) {
    f <- get(name, asNamespace("quillmoss"))
    moved <- do.call(f, c(list(list), moves[[name]]))
    expect_s3_class(moved, "quillmoss_node_list")
    one_by_one <- lapply(nodes, function(n) do.call(f, c(list(n), moves[[name]])))
    expect_identical(as.list(moved), one_by_one, label = name)
    # From a list with absent nodes, the absent ones stay absent.
    again <- do.call(f, c(list(moved), moves[[name]]))
    expect_identical(node_is_null(again)[vapply(one_by_one, is.null, NA)],
                     rep(TRUE, sum(vapply(one_by_one, is.null, NA))), label = name)
  }
  # Properties of absent nodes are NA.
  parents <- node_parent(list)
  expect_identical(node_type(parents)[[1]], NA_character_)
  expect_identical(unname(node_start_point(parents)[1, ]), c(NA_integer_, NA_integer_))
  expect_identical(node_text(parents)[[1]], NA_character_)
  expect_identical(node_id(parents)[[1]], NA_real_)
  # Children of a list: a list of node lists, NULL for an absent node.
  children <- node_children(parents[1:3])
  expect_null(children[[1]])
  expect_identical(children[[2]], node_children(parents[[2]]))
})

test_that("a node list subsets, combines, prints and fills a data frame column", {
  tree <- parse_text('{"a": [1, 2], "b": null}', json_lang())
  object <- node_child(tree_root(tree), 1)
  pairs <- node_children(object, named = TRUE)
  expect_identical(length(pairs), 2L)
  expect_identical(node_text(pairs[[2]]), '"b": null')
  expect_identical(node_text(pairs[2:1]), c('"b": null', '"a": [1, 2]'))
  expect_identical(node_text(pairs[-1]), '"b": null')
  expect_identical(node_text(pairs[c(TRUE, FALSE)]), '"a": [1, 2]')
  expect_identical(length(pairs[0]), 0L)
  # Past the end, `[` gives absent nodes and `[[` an error, as for a list.
  expect_identical(node_is_null(pairs[c(1, 5, NA)]), c(FALSE, TRUE, TRUE))
  expect_error(pairs[[3]], "subscript out of bounds", fixed = TRUE)
  expect_error(pairs[[0]], "subscript out of bounds", fixed = TRUE)
  expect_null(pairs[c(1, NA)][[2]])

  both <- c(pairs, object, NULL, pairs[1])
  expect_identical(node_type(both), c("pair", "pair", "object", "pair"))
  expect_s3_class(c(object, object), "quillmoss_node_list")
  other <- tree_root(parse_text("[1]", json_lang()))
  expect_error(c(pairs, other),
               "only nodes of the same tree (and the same root offset) can be combined", fixed = TRUE)

  expect_identical(vapply(pairs, node_type, ""), c("pair", "pair"))
  expect_identical(lapply(pairs, node_text), list('"a": [1, 2]', '"b": null'))
  expect_identical(format(node_child(pairs, 3)), c("<array [0, 6] - [0, 12]>", "<null [0, 19] - [0, 23]>"))
  expect_identical(format(node_named_child(pairs, 3)), c("NULL", "NULL"))
  expect_output(print(pairs), '[1] <pair [0, 1] - [0, 12]>\n[2] <pair [0, 14] - [0, 23]>', fixed = TRUE)
  expect_output(print(pairs[0]), "<quillmoss_node_list> (empty)", fixed = TRUE)

  captures <- query_captures(query_new(json_lang(), "(pair key: (string) @key)"), tree_root(tree))
  expect_s3_class(captures$node, "quillmoss_node_list")
  expect_identical(node_text(captures$node), captures$text)
  expect_identical(node_text(captures[2:1, ]$node), c('"b"', '"a"'))
  expect_output(print(captures), '<string [0, 14] - [0, 17]>', fixed = TRUE)
})

test_that("nodes are equal when they are the same node of the same tree", {
  text <- '{"a": [1, 2]}'
  tree <- parse_text(text, json_lang())
  root <- tree_root(tree)
  object <- node_child(root, 1)
  pair <- node_named_child(object, 1)
  twin <- tree_root(parse_text(text, json_lang()))

  expect_true(node_parent(pair) == object)
  expect_false(node_parent(pair) != object)
  expect_true(pair != object)
  expect_true(tree_root(tree) == root)
  # A tree parsed from the same text is another tree.
  expect_false(twin == root)
  expect_true(twin != root)
  # A root taken with an offset is the same node.
  expect_true(tree_root(tree, byte_offset = 10) == root)
  # Lists compare element by element and recycle; absent nodes give NA.
  kids <- node_children(object)
  expect_identical(kids == node_child(object, 2), c(FALSE, TRUE, FALSE))
  expect_identical(node_parent(kids) == object, rep(TRUE, 3))
  expect_identical(c(root, root) == node_parent(c(root, object)), c(NA, TRUE))
  expect_identical(kids == kids[0], logical())

  expect_identical(node_id(node_parent(pair)), node_id(object))
  expect_false(node_id(pair) == node_id(object))
  expect_type(node_id(pair), "double")

  for (case in list(
    list(quote(pair < object), "`<` is not defined for quillmoss nodes: only `==` and `!=` are."),
    list(quote(-pair), "`-` is not defined for quillmoss nodes: only `==` and `!=` are."),
    list(quote(pair == 1), "`==` compares nodes with nodes, not with the number 1."),
    list(quote(NULL != pair), "`!=` compares nodes with nodes, not with NULL.")
  )) {
    error <- tryCatch(eval(case[[1]]), error = identity)
    expect_s3_class(error, "quillmoss_error")
    expect_identical(conditionMessage(error), case[[2]])
    expect_identical(conditionCall(error)[[1]], case[[1]][[1]])
  }
})

test_that("node_is_ancestor() tells whether `of` contains `node`", {
  # {"a": [1, []], "b": []}: zero-width and empty arrays test the descent.
  tree <- parse_text('{"a": [1, []], "b": []}\n[', json_lang())
  root <- tree_root(tree)
  object <- node_child(root, 1)
  first <- node_named_child(object, 1)
  second <- node_named_child(object, 2)
  inner <- node_named_child(node_child_by_field(first, "value"), 2)
  missing <- node_child(node_child(root, 2), 2)
  expect_true(node_is_missing(missing))
  cases <- list(
    list(first, root, TRUE), list(inner, first, TRUE), list(inner, object, TRUE),
    list(inner, second, FALSE), list(first, second, FALSE), list(root, first, FALSE),
    list(first, first, FALSE), list(missing, root, TRUE), list(missing, object, FALSE),
    list(node_child(inner, 1), inner, TRUE)
  )
  for (case in cases) {
    expect_identical(node_is_ancestor(case[[1]], case[[2]]), case[[3]],
                     label = paste(node_text(case[[1]]), "in", node_text(case[[2]])))
  }
  # Vectorised over both arguments; absent nodes give NA.
  kids <- node_children(object)
  expect_identical(node_is_ancestor(kids, object), rep(TRUE, 5))
  expect_identical(node_is_ancestor(inner, c(root, object, second, first)), c(TRUE, TRUE, FALSE, TRUE))
  expect_identical(node_is_ancestor(node_parent(c(root, first)), c(root, second)), c(NA, FALSE))
  # A node of another tree is never inside this one.
  twin <- tree_root(parse_text('{"a": [1, []], "b": []}\n[', json_lang()))
  expect_false(node_is_ancestor(node_child(twin, 1), root))
})

test_that("a node whose tree was replaced, or whose value was changed, is refused", {
  tree <- parse_text('{"a": [1, {"b": [true, null]}]}', json_lang())
  root <- tree_root(tree)
  pair <- node_named_child(node_child(root, 1), 1)
  refused <- "`node` is refused: this node's tree was replaced or its value changed."
  changed <- function(x, field, value) {
    x[[field]] <- value
    x
  }
  other <- parse_text("[1, 2]", json_lang())
  forged <- function(x) {
    # The right tree address, a garbage id.
    value <- x$value
    value[17:24] <- as.raw(c(1:7, 0))
    value
  }
  cases <- list(
    changed(pair, "tree", other),
    changed(pair, "value", root$value),
    changed(pair, "value", tree_root(other)$value),
    changed(pair, "value", forged(pair)),
    changed(pair, "value", raw(32)),
    changed(pair, "seal", pair$seal + 1),
    changed(tree_root(tree, byte_offset = 4), "shift", 0)
  )
  for (case in cases) {
    for (f in list(node_type, node_child_count, node_text, node_parent, node_children, node_sexpr,
                   node_descendants, cursor_new)) {
      expect_error(f(case), refused, fixed = TRUE, class = "quillmoss_error")
    }
    expect_error(print(case), "`x` is refused: this node's tree was replaced or its value changed.",
                 fixed = TRUE, class = "quillmoss_error")
    expect_error(case == root, "`e1` is refused: this node's tree was replaced or its value changed.",
                 fixed = TRUE, class = "quillmoss_error")
    expect_error(node_is_ancestor(root, case), "`of` is refused: this node's tree was replaced or its value changed.",
                 fixed = TRUE, class = "quillmoss_error")
  }
  list <- node_children(root)
  for (case in list(changed(list, "tree", other), changed(list, "values", c(list$values, root$value)),
                    changed(list, "values", rev(list$values)))) {
    expect_error(node_type(case), refused, fixed = TRUE, class = "quillmoss_error")
    expect_error(case[[1]], "`x` is refused: this node's tree was replaced or its value changed.",
                 fixed = TRUE, class = "quillmoss_error")
  }
  expect_error(node_type(changed(list, "values", raw(31))),
               "`node` is a damaged quillmoss_node_list: its fields were changed.", fixed = TRUE)
})

test_that("a node given another tree is refused after the real tree is gone", {
  # The node held the only reference to its tree: replaced, the tree is
  # collected and its memory reused, and the node must never reach it.
  node <- local({
    tree <- parse_text('{"a": [1, 2, 3]}', json_lang())
    node_child(tree_root(tree), 1)
  })
  node$tree <- parse_text("[4]", json_lang())
  invisible(gc())
  junk <- lapply(1:100, function(i) parse_text(paste0("[", i, ", {}]"), json_lang()))
  expect_error(node_child_count(node),
               "`node` is refused: this node's tree was replaced or its value changed.",
               fixed = TRUE, class = "quillmoss_error")
})

test_that("handles of another kind are refused by every routine family", {
  parser <- parser_new(json_lang())
  tree <- parse_text("[1]", json_lang())
  cursor <- cursor_new(tree_root(tree))
  query <- query_new(json_lang(), "(number) @n")
  cases <- list(
    list(quote(native("c_ts_parser_set_language", tree$handle, json_language())),
         "`parser` must be a parser handle, not a tree handle"),
    list(quote(native("c_ts_parse", query$handle, "[1]", NULL, 0)),
         "`parser` must be a parser handle, not a query handle"),
    list(quote(native("c_ts_parse", parser$handle, "[1]", cursor$handle, 0)),
         "`tree` must be a tree handle, not a cursor handle"),
    list(quote(native("c_ts_parse", parser$handle, "[1]", json_language(), 0)),
         "`tree` must be a tree handle, not an untagged external pointer"),
    list(quote(native("c_ts_tree_root_node", parser$handle)),
         "`tree` must be a tree handle, not a parser handle"),
    list(quote(native("c_ts_tree_register_finalizer", query$handle)),
         "`tree` must be a tree handle, not a query handle"),
    list(quote(native("c_ts_tree_register_finalizer", json_language())),
         "`tree` must be a tree handle, not an untagged external pointer"),
    list(quote(native("c_ts_cursor_depth", tree$handle)),
         "`cursor` must be a cursor handle, not a tree handle"),
    list(quote(native("c_ts_query_capture_count", cursor$handle)),
         "`query` must be a query handle, not a cursor handle"),
    list(quote(native("c_ts_query_new", parser$handle, "(number)")),
         "`language` must be a language handle, not a parser handle"),
    list(quote(native("c_ts_language_symbol_name", tree$handle, 1L)),
         "`language` must be a language handle, not a tree handle")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
  }
  # A grammar's untagged handle is a language; a restored handle keeps its
  # tag, and still reports the freed check of its kind.
  expect_identical(native("c_ts_language_symbol_name", json_language(), 1L), "{")
  expect_error(native("c_ts_tree_root_node", restore(tree$handle)), "tree has been freed", fixed = TRUE)
  expect_error(native("c_ts_tree_root_node", restore(parser$handle)),
               "`tree` must be a tree handle, not a parser handle", fixed = TRUE)

  # Through the exported functions: the issue's crash, and objects whose
  # handle field was replaced.
  api_cases <- list(
    list(quote(language_new(parser$handle, "x")),
         "`handle` must be a language handle, not a parser handle."),
    list(quote(tree_root(`[[<-`(tree, "handle", parser$handle))),
         "`tree` is a damaged quillmoss_tree: its handle is a parser handle."),
    list(quote(parser_parse(`[[<-`(parser, "handle", tree$handle), "[1]")),
         "`parser` is a damaged quillmoss_parser: its handle is a tree handle."),
    list(quote(cursor_depth(`[[<-`(cursor, "handle", query$handle))),
         "`cursor` is a damaged quillmoss_cursor: its handle is a query handle."),
    list(quote(query_capture_count(`[[<-`(query, "handle", json_language()))),
         "`query` is a damaged quillmoss_query: its handle is an untagged external pointer."),
    list(quote(language_symbols(`[[<-`(language_load("json"), "handle", cursor$handle))),
         "`language` must be a language handle, not a cursor handle.")
  )
  for (case in api_cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "quillmoss_error")
  }
})
