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

# --- the module's walk against the runtime's own comparison --------------------

# tree_changed_ranges() walks the two trees itself, stepping over what they
# share; the runtime's ts_tree_get_changed_ranges() stays callable through a
# routine of its own, and the two must agree range for range.
runtime_changed_ranges <- function(old, new) {
  native("c_qm_tree_changed_ranges_runtime", old$handle, new$handle,
         attr(new, "reparsed_from", exact = TRUE)$edit)
}

# The text of each changed range, in the new tree's text.
changed_texts <- function(new, changed) {
  vapply(seq_len(nrow(changed)), function(i) {
    substr(tree_text(new), changed$start_byte[[i]] + 1, changed$end_byte[[i]])
  }, "")
}

expect_runtime_ranges <- function(old, new, label) {
  expect_identical(unname(as.list(tree_changed_ranges(old, new))), runtime_changed_ranges(old, new),
                   label = label)
}

# Documents of many top-level items, so that the trees hold repetition nodes
# several levels deep, and pieces that change structure when typed anywhere.
walk_documents <- list(
  json = paste0("[", paste0('{"k', 1:80, '": [', 1:80, ', "s", null, {"t": true}]}', collapse = ",\n "), "]"),
  r = paste0("f", 1:80, " <- function(x, y = ", 1:80, ") {\n  if (x > y) x[[1]] else list(y, \"s\")\n}\n",
             collapse = ""),
  python = paste0("def f", 1:80, "(a, b=", 1:80, "):\n    if a:\n        return [a, b]\n    return {'k': 1}\n\n",
                  collapse = ""),
  javascript = paste0("function f", 1:80, "(a) { return {x: a, y: [", 1:80, ", `t${a}`]}; }\n", collapse = ""),
  c = paste0("int f", 1:80, "(int a) { if (a) { return a * ", 1:80, "; } return g(a, \"s\"); }\n", collapse = ""),
  bash = paste0("f", 1:80, "() {\n  if [ \"$1\" = x ]; then echo \"$(ls ", 1:80, ")\"; fi\n}\n", collapse = ""),
  yaml = paste0("k", 1:80, ":\n  - a: ", 1:80, "\n    b: [x, \"y\"]\n", collapse = "")
)
walk_pieces <- c("{", "}", "(", ")", "[", "]", ",", ";", "\"", "'", "`", "\n", "  ", "x", "1", "#", "//", "/*",
                 ":", "=", "<-", "if ", "- ", "\n\n")

# One edit at a random place: a piece inserted, a stretch deleted, a byte
# replaced by the first byte of a piece, or a stretch of the text copied in.
random_edit <- function(text) {
  bytes <- charToRaw(text)
  n <- length(bytes)
  at <- sample.int(n, 1)
  piece <- charToRaw(sample(walk_pieces, 1))
  bytes <- switch(sample.int(4, 1),
    c(head(bytes, at - 1), piece, tail(bytes, n - at + 1)),
    c(head(bytes, at - 1), tail(bytes, max(0, n - at + 1 - sample(c(1, 4, 40), 1)))),
    replace(bytes, at, piece[[1]]),
    {
      from <- sample.int(n, 1)
      c(head(bytes, at), bytes[seq.int(from, min(n, from + 29))], tail(bytes, n - at))
    }
  )
  rawToChar(bytes)
}

test_that("the changed ranges are the runtime's, edit after edit, in every grammar", {
  withr::local_seed(15)
  for (grammar in names(walk_documents)) {
    if (!requireNamespace(paste0("quillmoss.", grammar), quietly = TRUE)) next
    parser <- parser_new(language_load(grammar))
    original <- parser_parse(parser, walk_documents[[grammar]])
    # Half the edits start from the original, half from the last reparse, so
    # that trees with errors and several reparses behind them are compared too.
    old <- original
    for (i in 1:40) {
      if (i %% 2 == 1) old <- original
      new <- parser_reparse(parser, old, random_edit(tree_text(old)))
      expect_runtime_ranges(old, new, sprintf("%s, edit %d (%s)", grammar, i,
                                              paste(attr(new, "reparsed_from")$edit[1:3], collapse = " ")))
      old <- new
    }
  }
})

test_that("long files of many items give the runtime's ranges for the edits an editor makes", {
  items <- paste0("f", 1:400, " <- function(x) {\n  x + ", 1:400, "\n}\n")
  text <- paste0(items, collapse = "")
  # Where item 200 starts, and the text on either side of it.
  at <- sum(nchar(items[1:199]))
  before <- substr(text, 1, at)
  after <- substr(text, at + 1, nchar(text))
  cases <- list(
    # An identifier renamed: the same structure, nothing to report.
    rename = list(sub("f250 <-", "g250 <-", text, fixed = TRUE), character()),
    insert = list(paste0(before, "g <- function(z) z\n", after), "g <- function(z) z"),
    # A whole item deleted leaves no range of the new text.
    delete = list(paste0(before, substr(after, nchar(items[200]) + 1, nchar(after))), character()),
    append = list(paste0(text, "h <- function() NULL\n"), "h <- function() NULL"),
    # An unclosed brace takes in everything after it.
    brace = list(paste0(before, "{\n", after), paste0("{\n", after))
  )
  parser <- parser_new(language_load("r"))
  old <- parser_parse(parser, text)
  for (name in names(cases)) {
    new <- parser_reparse(parser, old, cases[[name]][[1]])
    expect_runtime_ranges(old, new, name)
    expect_identical(changed_texts(new, tree_changed_ranges(old, new)), cases[[name]][[2]], label = name)
  }

  numbers <- paste0("[", paste(1:2000, collapse = ", "), "]")
  parser <- parser_new(json_lang())
  old <- parser_parse(parser, numbers)
  new <- parser_reparse(parser, old, sub(", 1000,", ", [7],", numbers, fixed = TRUE))
  expect_runtime_ranges(old, new, "json")
  expect_identical(changed_texts(new, tree_changed_ranges(old, new)), "[7]")
})

test_that("text that one parse included and the other did not is a changed range", {
  items <- paste0("v", 1:60, " <- c(", 1:60, ", 'x')\n")
  text <- paste0(items, collapse = "")
  # Item 30, on row 29, is left out of the first parse.
  start <- sum(nchar(items[1:29]))
  end <- start + nchar(items[30])
  around <- data.frame(start_byte = c(0, end), start_row = c(0, 30), start_col = 0,
                       end_byte = c(start, nchar(text)), end_row = c(29, 60), end_col = 0)
  parser <- parser_new(language_load("r"))
  parser_set_included_ranges(parser, around)
  without <- parser_parse(parser, text)
  parser_set_included_ranges(parser, NULL)
  with <- parser_parse(parser, text, old_tree = without)
  # Left out again, in a reparse that also renames another item.
  parser_set_included_ranges(parser, around)
  renamed <- sub("v50 <-", "w50 <-", text, fixed = TRUE)
  without_again <- parser_reparse(parser, with, renamed)
  for (pair in list(list(without, with), list(with, without_again))) {
    expect_runtime_ranges(pair[[1]], pair[[2]], "included ranges")
    changed <- tree_changed_ranges(pair[[1]], pair[[2]])
    expect_identical(unlist(changed, use.names = FALSE), c(start, 29, 0, start + 17, 29, 17))
    expect_identical(changed_texts(pair[[2]], changed), "v30 <- c(30, 'x')")
  }
})

test_that("saved trees keep their identity across sessions", {
  skip_if_not_installed("callr")
  dir <- withr::local_tempdir()
  # Each session parses its trees first, so that counters a session keeps
  # would give the same numbers in both.
  callr::r(function(dir) {
    library(quillmoss)
    parser <- parser_new(quillmoss.json::language())
    old <- parser_parse(parser, '{"a": 1, "b": [2]}')
    new <- parser_reparse(parser, old, '{"a": 1, "b": [2, {"c": 3}]}')
    saveRDS(old, file.path(dir, "old.rds"))
    saveRDS(new, file.path(dir, "new.rds"))
    saveRDS(tree_changed_ranges(old, new), file.path(dir, "ranges.rds"))
  }, list(dir), libpath = .libPaths())
  result <- callr::r(function(dir) {
    library(quillmoss)
    parser <- parser_new(quillmoss.json::language())
    unrelated <- parser_parse(parser, '{"a": 1, "b": [2]}')
    old <- readRDS(file.path(dir, "old.rds"))
    new <- readRDS(file.path(dir, "new.rds"))
    refused <- function(old, new) tryCatch({
      tree_changed_ranges(old, new)
      FALSE
    }, quillmoss_error = function(e) TRUE)
    list(
      restored = tree_changed_ranges(old, new),
      unrelated_refused = refused(unrelated, new),
      restored_against_unrelated = refused(old, parser_reparse(parser, unrelated, tree_text(new)))
    )
  }, list(dir), libpath = .libPaths())
  expect_identical(result$restored, readRDS(file.path(dir, "ranges.rds")))
  expect_true(result$unrelated_refused)
  expect_true(result$restored_against_unrelated)
})
