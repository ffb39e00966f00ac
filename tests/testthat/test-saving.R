# Objects saved with saveRDS() or sent to a worker come back to life on first
# use: languages by name, trees parsed again, nodes found again, queries
# compiled again. Parsers and cursors are refused.

save_and_read <- function(x, ...) {
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file))
  saveRDS(x, file, ...)
  readRDS(file)
}

# Every node of a subtree, in pre-order, as one node list.
every_node <- function(node) {
  walk <- function(n) c(list(n), unlist(lapply(as.list(node_children(n)), walk), recursive = FALSE))
  do.call(c, walk(node))
}

# What a node or node list says about itself, to compare across sessions.
node_facts <- function(x) {
  list(
    type = node_type(x), grammar_type = node_grammar_type(x), named = node_is_named(x),
    missing = node_is_missing(x), start = node_start_byte(x), end = node_end_byte(x),
    start_point = node_start_point(x), end_point = node_end_point(x), text = node_text(x),
    sexpr = node_sexpr(x), children = node_child_count(x)
  )
}

test_that("a language, tree, node, node list, query and captures table survive saveRDS()", {
  json <- language_load("json")
  text <- '{"name": "quillmoss", "tags": ["r", "parsing"], "size": 3, "none": null}'
  tree <- parse_text(text, json)
  root <- tree_root(tree)
  pair <- node_named_child(node_child(root, 1), 2)
  pairs <- node_children(node_child(root, 1), named = TRUE)
  query <- query_new(json, '((pair key: (string (string_content) @key) value: (_) @value) (#not-eq? @key "size"))')
  captures <- query_captures(query, root)

  saved <- save_and_read(list(
    json = json, tree = tree, pair = pair, pairs = pairs, query = query, captures = captures
  ))
  expect_identical(format(saved$json), format(json))
  expect_identical(language_symbols(saved$json), language_symbols(json))
  expect_identical(format(saved$tree), format(tree))
  expect_identical(node_descendants(tree_root(saved$tree)), node_descendants(root))
  expect_identical(node_facts(saved$pair), node_facts(pair))
  expect_identical(node_facts(saved$pairs), node_facts(pairs))
  expect_identical(node_text(node_child_by_field(saved$pair, "value")), '["r", "parsing"]')
  expect_identical(format(saved$query), format(query))
  expect_identical(query_predicates(saved$query), query_predicates(query))
  expect_identical(query_captures(saved$query, tree_root(saved$tree))[, 1:9], captures[, 1:9])
  expect_identical(node_facts(saved$captures$node), node_facts(captures$node))
  expect_identical(format(saved$captures), format(captures))

  # Saved together, they share one tree: the nodes are nodes of the
  # restored tree, and the query runs over them.
  expect_true(saved$pair == node_named_child(node_child(tree_root(saved$tree), 1), 2))
  expect_true(all(saved$pairs == node_children(node_child(tree_root(saved$tree), 1), named = TRUE)))
  expect_true(node_is_ancestor(saved$captures$node[[1]], tree_root(saved$tree)))
  expect_identical(query_captures(saved$query, saved$pair)$text, c("tags", '["r", "parsing"]'))
  # A node found again moves and is sealed like any other.
  expect_identical(node_text(node_parent(saved$pair)), node_text(node_child(root, 1)))
  expect_identical(node_text(saved$pairs[2:1]), node_text(pairs[2:1]))
  expect_identical(vapply(as.list(saved$pairs), node_text, ""), vapply(as.list(pairs), node_text, ""))
  cursor <- cursor_new(saved$pair)
  expect_true(cursor_goto_first_child(cursor))
  expect_identical(node_text(cursor_node(cursor)), '"tags"')

  # Saved apart, each restores its own copy of the tree.
  alone <- save_and_read(pair)
  expect_identical(node_text(alone), node_text(pair))
  expect_false(alone == saved$pair)
})

test_that("every node of a tree is found again, also among nodes of one type and range", {
  cases <- list(
    list("r", "`"),  # program > ERROR > ERROR, all over the same byte
    list("r", "f <- function(x, ...) {\n  x[[1]] + g(y = 2)\n}\n"),
    list("json", '{"a": [1, 2}'),  # a missing "]", a node of no width
    list("python", "def f(x):\n    return [y for y in x if y]\n"),
    list("javascript", "const f = (a, {b}) => a?.b ?? `${b}`;")
  )
  for (case in cases) {
    if (!requireNamespace(paste0("quillmoss.", case[[1]]), quietly = TRUE)) next
    tree <- parse_text(case[[2]], language_load(case[[1]]))
    nodes <- every_node(tree_root(tree))
    saved <- save_and_read(list(tree = tree, nodes = nodes))
    again <- every_node(tree_root(saved$tree))
    expect_true(all(saved$nodes == again), label = case[[2]])
    expect_identical(node_facts(saved$nodes), node_facts(nodes), label = case[[2]])
  }
  skip_if_not_installed("quillmoss.r")
  # The two ERROR nodes of "`" keep their places: the outer one's child is
  # the inner one, whose only child is no ERROR.
  tree <- parse_text("`", language_load("r"))
  errors <- every_node(tree_root(tree))[2:3]
  saved <- save_and_read(errors)
  expect_identical(node_type(saved), c("ERROR", "ERROR"))
  expect_true(node_parent(saved[[2]]) == saved[[1]])
  expect_true(node_is_ancestor(saved[[2]], saved[[1]]))
  expect_false(node_is_ancestor(saved[[1]], saved[[2]]))
})

test_that("a tree parsed with included ranges and a root with an offset come back as they were", {
  json <- language_load("json")
  text <- 'skip [1, 2] skip {"a": true} skip'
  parser <- parser_new(json)
  parser_set_included_ranges(parser, data.frame(
    start_byte = c(5, 17), start_row = 0, start_col = c(5, 17),
    end_byte = c(11, 28), end_row = 0, end_col = c(11, 28)
  ))
  ranged <- parser_parse(parser, text)
  shifted <- tree_root(parse_text('{"a": [1, 2]}', json), byte_offset = 100, point_offset = c(10, 4))
  inner <- node_named_child(node_child(shifted, 1), 1)

  saved <- save_and_read(list(
    ranged = ranged, ranged_node = node_child(tree_root(ranged), 2), shifted = shifted, inner = inner
  ))
  expect_identical(tree_included_ranges(saved$ranged), tree_included_ranges(ranged))
  expect_identical(node_sexpr(tree_root(saved$ranged)), node_sexpr(tree_root(ranged)))
  expect_identical(node_text(saved$ranged_node), '{"a": true}')
  expect_identical(node_facts(saved$shifted), node_facts(shifted))
  expect_identical(node_facts(saved$inner), node_facts(inner))
  expect_identical(node_start_point(saved$inner), c(row = 10L, column = 5L))
  expect_identical(node_descendants(saved$inner), node_descendants(inner))
  expect_identical(node_facts(node_children(saved$shifted)), node_facts(node_children(shifted)))
})

test_that("restored nodes of roots taken with offsets keep their positions, and only theirs", {
  json <- language_load("json")
  tree <- parse_text('{"a": [1,\n 2]}', json)
  shifted <- tree_root(tree, byte_offset = 40, point_offset = c(3, 5))
  point_only <- tree_root(tree, point_offset = c(7, 0))
  nodes <- list(shifted = node_named_child(node_child(shifted, 1), 1), point_only = node_child(point_only, 1))
  saved <- restore(list(tree = tree, nodes = nodes))
  for (name in names(nodes)) {
    expect_identical(node_start_point(saved$nodes[[name]]), node_start_point(nodes[[name]]), label = name)
    expect_identical(node_end_point(saved$nodes[[name]]), node_end_point(nodes[[name]]), label = name)
  }
  # Moved by another offset than its root's: refused.
  again <- restore(list(tree = tree, node = nodes$shifted))
  again$node$value[5] <- as.raw(as.integer(again$node$value[5]) + 1L)
  expect_error(node_text(again$node), "the tree as saved has no such node (its value was changed)", fixed = TRUE)
  # Saved again after use, the offsets travel on.
  twice <- restore(saved)
  expect_identical(node_start_point(twice$nodes$shifted), node_start_point(nodes$shifted))
})

test_that("objects restored twice, or saved again after use, still come back", {
  tree <- parse_text("[1, [2, 3]]", language_load("json"))
  node <- node_named_child(node_child(tree_root(tree), 1), 2)
  twice <- restore(restore(list(tree = tree, node = node)))
  expect_identical(node_text(twice$node), "[2, 3]")
  used_then_saved <- restore(twice)
  expect_identical(node_text(used_then_saved$node), "[2, 3]")
  expect_true(used_then_saved$node == node_named_child(node_child(tree_root(used_then_saved$tree), 1), 2))
})

test_that("a restored node that its tree can't give back is refused with the reason", {
  json <- language_load("json")
  tree <- parse_text('{"a": [1, 2]}', json)
  node <- node_named_child(node_child(tree_root(tree), 1), 1)
  forge <- function(change) {
    saved <- restore(node)
    saved$value <- change(saved$value)
    saved
  }
  other_id <- function(value) {
    value[17:24] <- as.raw(255L - as.integer(value[17:24]))
    value
  }
  other_start <- function(value) {
    value[1] <- as.raw(as.integer(value[1]) + 1L)
    value
  }
  # The start point: row (bytes 5 to 8) and column (9 to 12).
  other_row <- function(value) {
    value[5] <- as.raw(as.integer(value[5]) + 1L)
    value
  }
  other_column <- function(value) {
    value[9] <- as.raw(as.integer(value[9]) + 1L)
    value
  }
  other_text <- restore(node)
  other_text$tree$text <- '{"a": [1, 2, 3]}'
  cases <- list(
    list(forge(other_id), "`node` can't be found again in its restored tree: the tree as saved has no such node (its value was changed)."),
    list(forge(other_start), "`node` can't be found again in its restored tree: the tree as saved has no such node (its value was changed)."),
    list(forge(other_row), "`node` can't be found again in its restored tree: the tree as saved has no such node (its value was changed)."),
    list(forge(other_column), "`node` can't be found again in its restored tree: the tree as saved has no such node (its value was changed)."),
    list(other_text, "`node` can't be found again in its restored tree: the tree's text no longer parses into the tree that was saved (was its grammar package updated?)."),
    list(save_and_read(node, version = 2), "`node` can't be found again in its restored tree: the tree was saved without the record of its nodes (with `version = 2`, or by an older quillmoss).")
  )
  for (case in cases) {
    expect_error(node_text(case[[1]]), case[[2]], fixed = TRUE, class = "quillmoss_error")
    expect_error(node_descendants(case[[1]]), case[[2]], fixed = TRUE, class = "quillmoss_error")
    expect_error(query_captures(query_new(json, "(number) @n"), case[[1]]), case[[2]], fixed = TRUE)
  }
  error <- tryCatch(node_parent(forge(other_id)), error = identity)
  expect_identical(conditionCall(error), quote(node_parent(forge(other_id))))
  expect_identical(
    format(forge(other_id)),
    "<quillmoss_node> (restored from a saved workspace; its tree as saved has no such node)"
  )
  # The tree of a refused node is still a tree of its text.
  expect_identical(node_text(tree_root(other_text$tree)), '{"a": [1, 2, 3]}')
})

test_that("a restored object whose grammar or source is gone says so; parsers and cursors are refused", {
  json <- language_load("json")
  tree <- parse_text("[1]", json)
  node <- tree_root(tree)
  stranded <- restore(node)
  attr(stranded$tree$language, "package") <- "quillmoss.nonesuch"
  custom <- restore(tree)
  attr(custom$language, "package") <- NULL
  custom$language$name <- "my json"
  bad_query <- restore(query_new(json, "(number) @n"))
  bad_query$source <- "(no_such_node) @n"
  cases <- list(
    list(quote(node_text(stranded)), paste(
      "`node` belongs to a tree that was restored from a saved workspace and can't be used again:",
      "its grammar package quillmoss.nonesuch is not installed."
    )),
    list(quote(tree_root(custom)), paste(
      "`tree` was restored from a saved workspace and can't be used again:",
      "no grammar package is named after its language \"my json\"."
    )),
    list(quote(query_captures(bad_query, node)), paste(
      "`query` was restored from a saved workspace and can't be used again: its source no longer",
      "compiles (`source` has an unknown node type at byte 1 (line 1): no_such_node) @n)."
    )),
    list(quote(parser_parse(restore(parser_new(json)), "[1]")),
      "`parser` was restored from a saved workspace or freed; make a new one with parser_new()."),
    list(quote(cursor_node(restore(cursor_new(node)))),
      "`cursor` was restored from a saved workspace or freed; make a new one with cursor_new()."),
    list(quote(parse_text("[1]", restore(quillmoss.json::language()))),
      "`language` was restored from a saved workspace or freed; get it again from its grammar package.")
  )
  for (case in cases) {
    error <- tryCatch(eval(case[[1]]), error = identity)
    expect_s3_class(error, "quillmoss_error")
    expect_identical(conditionMessage(error), case[[2]])
    expect_identical(conditionCall(error)[[1]], case[[1]][[1]])
  }
  # A language recorded with its grammar package comes back under any name.
  renamed <- restore(language_new(quillmoss.json::language(), "my json"))
  expect_identical(language_symbol_count(renamed), language_symbol_count(json))
})

test_that("finding restored nodes again keeps every object protected", {
  tree <- parse_text('{"a": [1, "x"], "b": null}', language_load("json"))
  pairs <- node_children(node_child(tree_root(tree), 1), named = TRUE)
  bytes <- serialize(list(tree = tree, pair = pairs[[1]], pairs = pairs), NULL)
  use <- function(saved) {
    list(node_text(saved$pair), node_type(saved$pairs), node_text(node_parent(saved$pairs)),
         node_sexpr(tree_root(saved$tree)))
  }
  expected <- use(unserialize(bytes))
  saved <- unserialize(bytes)
  gctorture(TRUE)
  actual <- tryCatch(use(saved), finally = gctorture(FALSE))
  expect_identical(actual, expected)
})

test_that("objects travel to and from a PSOCK worker", {
  skip_on_cran()
  cluster <- parallel::makePSOCKcluster(1)
  on.exit(parallel::stopCluster(cluster))
  parallel::clusterCall(cluster, .libPaths, .libPaths())
  text <- '{"name": "quillmoss", "tags": ["r", "parsing"], "size": 3}'
  from_worker <- parallel::clusterCall(cluster, function(text) {
    library(quillmoss)
    json <- language_load("json")
    tree <- parse_text(text, json)
    root <- tree_root(tree)
    query <- query_new(json, "(pair key: (string) @key)")
    list(
      json = json, tree = tree, node = node_named_child(node_child(root, 1), 2),
      nodes = node_children(node_child(root, 1), named = TRUE),
      captures = query_captures(query, root), query = query
    )
  }, text)[[1]]

  json <- language_load("json")
  tree <- parse_text(text, json)
  root <- tree_root(tree)
  pairs <- node_children(node_child(root, 1), named = TRUE)
  query <- query_new(json, "(pair key: (string) @key)")
  expect_identical(language_symbols(from_worker$json), language_symbols(json))
  expect_identical(node_descendants(tree_root(from_worker$tree)), node_descendants(root))
  expect_identical(node_facts(from_worker$node), node_facts(pairs[[2]]))
  expect_identical(node_facts(from_worker$nodes), node_facts(pairs))
  expect_identical(node_facts(from_worker$captures$node), node_facts(query_captures(query, root)$node))
  expect_identical(query_captures(from_worker$query, root)[, 1:9], query_captures(query, root)[, 1:9])
  expect_true(from_worker$node == from_worker$nodes[[2]])

  # And the other way: the worker uses what the parent sends.
  back <- parallel::clusterCall(cluster, function(node, query) {
    list(text = quillmoss::node_text(node), keys = quillmoss::query_captures(query, node)$text)
  }, pairs[[2]], query)[[1]]
  expect_identical(back, list(text = '"tags": ["r", "parsing"]', keys = '"tags"'))
})
