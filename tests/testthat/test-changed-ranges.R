# Changed ranges between a tree and one reparsed from it, and tree copies.

# An edit with a structural change in each grammar, and the ranges of the new
# text whose structure the runtime reports as changed.
changed_cases <- data.frame(
  grammar = c("json", "r", "python", "javascript", "c"),
  old = c("[1, 2]", "f(x)\ny <- 1", "x = 1\ny = 2\n", "let a = 1; let b = 2;", "int a; int b;"),
  new = c("[1, 2, 3]", "f(x, z)\ny <- 1", "x = (1, 3)\ny = 2\n", "let a = [1]; let b = 2;",
          "int a; int b; int c;"),
  start = c(5, 3, 4, 8, 13),
  end = c(8, 6, 10, 11, 20),
  stringsAsFactors = FALSE
)

test_that("the changed ranges are those the runtime finds, in every grammar", {
  for (i in seq_len(nrow(changed_cases))) {
    case <- changed_cases[i, ]
    skip_if_not_installed(paste0("quillmoss.", case$grammar))
    parser <- parser_new(language_load(case$grammar))
    old <- parser_parse(parser, case$old)
    old_table <- node_descendants(tree_root(old))
    new <- parser_reparse(parser, old, case$new)
    changed <- tree_changed_ranges(old, new)
    expect_identical(names(changed), names(tree_included_ranges(new)), label = case$grammar)
    expect_identical(unlist(changed[c("start_byte", "end_byte", "start_row", "end_row")], use.names = FALSE),
                     c(case$start, case$end, 0, 0), label = case$grammar)
    expect_identical(changed$start_col, changed$start_byte)
    # The same edit given by hand, and a fresh call, give the same ranges.
    by_hand <- parser_reparse(parser, old, case$new, edit = tree_edit(old, case$new))
    expect_identical(tree_changed_ranges(old, by_hand), changed, label = case$grammar)
    expect_identical(tree_changed_ranges(old, new), changed, label = case$grammar)
    # The old tree is left as it was.
    expect_identical(node_descendants(tree_root(old)), old_table, label = case$grammar)
  }
})

test_that("an edit that keeps the structure, and no edit at all, change no range", {
  parser <- parser_new(json_lang())
  old <- parser_parse(parser, '{"a": 1, "b": [2]}')
  empty <- tree_included_ranges(old)[0, ]
  expect_identical(tree_changed_ranges(old, parser_reparse(parser, old, '{"a": 7, "b": [2]}')), empty)
  expect_identical(tree_changed_ranges(old, parser_parse(parser, tree_text(old), old_tree = old)), empty)
  # A change of text through parser_parse(old_tree =) is a reparse too.
  grown <- parser_parse(parser, '{"a": 1, "b": [2, {"c": 3}]}', old_tree = old)
  expect_identical(unlist(tree_changed_ranges(old, grown), use.names = FALSE), c(16, 0, 16, 26, 0, 26))
})

test_that("rows and columns of changed ranges count lines of the new text", {
  parser <- parser_new(json_lang())
  old <- parser_parse(parser, '{\n  "a": [\n    1\n  ]\n}')
  new <- parser_reparse(parser, old, '{\n  "a": [\n    1,\n    {"b": null}\n  ]\n}')
  changed <- tree_changed_ranges(old, new)
  expect_identical(nrow(changed), 1L)
  expect_identical(unlist(changed, use.names = FALSE), c(16, 2, 5, 33, 3, 15))
  expect_identical(substring(tree_text(new), changed$start_byte + 1, changed$end_byte), ",\n    {\"b\": null}")
})

test_that("only a tree reparsed from `old` itself is accepted", {
  parser <- parser_new(json_lang())
  old <- parser_parse(parser, "[1]")
  new <- parser_reparse(parser, old, "[1, [2]]")
  refused <- paste(
    "`new` was not reparsed from `old`: changed ranges compare a tree with one",
    "that `parser_reparse()` or `parser_parse(old_tree =)` made from it."
  )
  same_text <- parser_parse(parser, "[1]")
  cases <- list(
    fresh = list(old, parser_parse(parser, "[1, [2]]")),
    backwards = list(new, old),
    same_text = list(same_text, new),
    copy_of_old = list(tree_copy(old), new),
    twice_removed = list(old, parser_reparse(parser, new, "[1, [2], 3]"))
  )
  for (name in names(cases)) {
    expect_error(tree_changed_ranges(cases[[name]][[1]], cases[[name]][[2]]), refused, fixed = TRUE,
                 label = name)
  }
  expect_error(tree_changed_ranges(old, "x"), "`new` must be a quillmoss_tree", fixed = TRUE)
  expect_error(tree_changed_ranges(NULL, new), "`old` must be a quillmoss_tree", fixed = TRUE)
})

test_that("the native routine refuses trees of two languages and edits that end before they start", {
  json <- parser_parse(parser_new(json_lang()), "[1]")
  r <- parser_parse(parser_new(language_load("r")), "1")
  expect_error(native("c_qm_tree_changed_ranges", json$handle, r$handle, NULL),
               "the two trees were parsed with different languages", fixed = TRUE)
  expect_error(native("c_qm_tree_changed_ranges", json$handle, json$handle, c(2, 1, 3, 0, 2, 0, 1, 0, 3)),
               "`edit` must end at or after its start", fixed = TRUE)
  expect_error(native("c_qm_tree_changed_ranges", json$handle, json$handle, 1:9),
               "`edit` must be a double vector of 9 numbers, not", fixed = TRUE)
  expect_identical(native("c_qm_tree_changed_ranges", json$handle, json$handle, NULL),
                   rep(list(double()), 6))
})

test_that("changed ranges and copies release what the runtime handed over", {
  parser <- parser_new(json_lang())
  old <- parser_parse(parser, paste0("[", paste(1:500, collapse = ", "), "]"))
  new <- parser_reparse(parser, old, paste0("[", paste(1:500, collapse = ", "), ", [0]]"))
  run <- function() {
    for (i in 1:200) {
      tree_changed_ranges(old, new)
      tree_copy(new)
    }
    invisible(gc())
  }
  run()
  before <- quillmoss_memory()[["live_bytes"]]
  run()
  expect_identical(quillmoss_memory()[["live_bytes"]], before)
})

test_that("a copy is a tree of its own with the same nodes", {
  parser <- parser_new(json_lang())
  old <- parser_parse(parser, '{"a": [1, 2]}')
  new <- parser_reparse(parser, old, '{"a": [1, 2], "b": 3}')
  copy <- tree_copy(new)
  expect_s3_class(copy, "quillmoss_tree")
  expect_identical(names(copy), c("handle", "text", "language"))
  expect_false(identical(copy$handle, new$handle))
  expect_identical(node_descendants(tree_root(copy)), node_descendants(tree_root(new)))
  expect_false(tree_root(copy) == tree_root(new))
  # It remembers the reparse of its original.
  expect_identical(tree_changed_ranges(old, copy), tree_changed_ranges(old, new))
  # The original can go: the copy holds its nodes.
  text <- tree_text(new)
  rm(new)
  invisible(gc())
  expect_identical(node_text(tree_root(copy)), text)
  expect_error(tree_copy(list()), "`tree` must be a quillmoss_tree", fixed = TRUE)
})
