# Incremental reparse of JSON after one edit, checked against a fresh parse
# of the new text.

# The edit that turns `old` into `new`: the bytes between their common
# prefix and their common suffix.
text_edit <- function(old, new) {
  a <- charToRaw(old)
  b <- charToRaw(new)
  shorter <- min(length(a), length(b))
  start <- 0
  while (start < shorter && a[start + 1] == b[start + 1]) start <- start + 1
  suffix <- 0
  while (suffix < shorter - start &&
         a[length(a) - suffix] == b[length(b) - suffix]) {
    suffix <- suffix + 1
  }
  list(start = start, old_end = length(a) - suffix,
       new_end = length(b) - suffix)
}

# Calls c_ts_reparse with the edit from `parsed$text` to `new`.
reparse <- function(parsed, new, edit = text_edit(parsed$text, new),
                    timeout = 0, parser = parsed$parser, tree = parsed$tree) {
  start <- text_point(parsed$text, floor(edit$start))
  old_end <- text_point(parsed$text, floor(edit$old_end))
  new_end <- text_point(new, floor(edit$new_end))
  result <- native("c_ts_reparse", parser, new, tree, timeout,
                   edit$start, edit$old_end, edit$new_end,
                   start[1], start[2], old_end[1], old_end[2],
                   new_end[1], new_end[2])
  native("c_ts_tree_register_finalizer", result)
  result
}

root_of <- function(tree) native("c_ts_tree_root_node", tree)
sexpr_of <- function(tree) native("c_ts_node_sexpr", root_of(tree))
table_of <- function(tree, text) {
  native("c_ts_node_descendants_df", root_of(tree), text)
}

# The runtime's identity of a node (bytes 17 to 24 of a node value): equal
# for a node that a reparse took over from the old tree.
identity_of <- function(node) node[17:24]

edits <- list(
  "insert an element" = c('[1, 2]', '[1, 2, 3]'),
  "insert a pair on new lines" = c('{\n  "a": 1\n}',
                                    '{\n  "a": 1,\n  "b": [true]\n}'),
  "delete a pair" = c('{"a": 1, "b": 2, "c": 3}', '{"a": 1, "c": 3}'),
  "delete lines" = c('[\n  1,\n  2,\n  3\n]', '[\n  1,\n  3\n]'),
  "replace a value" = c('[1, "two", 3]', '[1, {"two": [2]}, 3]'),
  "delete everything" = c('{"a": [1]}', ""),
  "write into an empty text" = c("", '{"x": null}'),
  "break the text" = c('[1, 2]', '[1, 2'),
  "mend the text" = c('[1 2]', '[1, 2]'),
  "insert a comment" = c('[1,\n2]', '[1, // one\n2]'),
  "widen a multibyte string" = c('["\u00e9", 1]', '["\u00e9\u540d\u00e9", 1]')
)

test_that("a reparse gives the tree of a fresh parse of the new text", {
  for (case in names(edits)) {
    old <- edits[[case]][1]
    new <- edits[[case]][2]
    parsed <- json_parse(old)
    old_root <- parsed$root
    old_table <- table_of(parsed$tree, old)

    tree <- reparse(parsed, new)
    fresh <- json_parse(new)
    expect_identical(sexpr_of(tree), sexpr_of(fresh$tree), label = case)
    expect_identical(table_of(tree, new), table_of(fresh$tree, new),
                     label = case)
    expect_identical(native("c_ts_node_end_byte", root_of(tree)),
                     nchar(new, type = "bytes"), label = case)

    # The old tree still describes the old text.
    expect_identical(root_of(parsed$tree), old_root, label = case)
    expect_identical(table_of(parsed$tree, old), old_table, label = case)
    expect_identical(native("c_ts_node_end_byte", old_root),
                     nchar(old, type = "bytes"), label = case)
  }
})

test_that("repeated reparses of one old tree each start from the old text", {
  parsed <- json_parse('{"a": 1}')
  for (new in c('{"a": 12}', '{"a": [1]}', '{"b": 1}', '{"a": 1}')) {
    tree <- reparse(parsed, new)
    expect_identical(sexpr_of(tree), sexpr_of(json_parse(new)$tree))
  }
  # A chain: each reparse starts from the tree of the one before.
  texts <- c('{"a": 1}', '{"a": 1, "b": 2}', '{"b": 2}', '{"b": [2, 3]}')
  current <- json_parse(texts[1])
  for (new in texts[-1]) {
    tree <- reparse(current, new)
    expect_identical(table_of(tree, new), table_of(json_parse(new)$tree, new))
    current <- list(tree = tree, text = new, parser = current$parser)
  }
})

test_that("an edit that changes nothing keeps the old tree's structure", {
  text <- "[10, 20, 30]"
  parsed <- json_parse(text)
  tree <- reparse(parsed, text, edit = list(start = 0, old_end = 0,
                                            new_end = 0))
  expect_identical(sexpr_of(tree), sexpr_of(parsed$tree))
  expect_identical(table_of(tree, text), table_of(parsed$tree, text))
  # The parse went through the old tree: its elements were taken over.
  old_elements <- native("c_ts_node_children", json_child(parsed$root, 0),
                         TRUE)
  new_elements <- native("c_ts_node_children", json_child(root_of(tree), 0),
                         TRUE)
  expect_identical(lapply(new_elements, identity_of),
                   lapply(old_elements, identity_of))
  # Whereas a parse from scratch makes nodes of its own.
  fresh <- json_parse(text, parser = parsed$parser)
  fresh_elements <- native("c_ts_node_children", json_child(fresh$root, 0),
                           TRUE)
  expect_false(identical(lapply(fresh_elements, identity_of),
                         lapply(old_elements, identity_of)))
})

test_that("fractional byte positions are truncated toward zero", {
  parsed <- json_parse("[1, 2]")
  new <- "[1, 23]"
  truncated <- reparse(parsed, new,
                       edit = list(start = 5.9, old_end = 5.9, new_end = 6.9))
  exact <- reparse(parsed, new, edit = list(start = 5, old_end = 5,
                                            new_end = 6))
  expect_identical(sexpr_of(truncated), sexpr_of(exact))
  expect_identical(sexpr_of(truncated), "(document (array (number) (number)))")
  # The edit matters: the same positions rounded up describe another
  # change, and the runtime then keeps the old "2" and reads "3" apart.
  rounded <- reparse(parsed, new, edit = list(start = 6, old_end = 6,
                                              new_end = 7))
  expect_false(identical(sexpr_of(rounded), sexpr_of(exact)))
})

test_that("byte positions above 2^31 reach the runtime", {
  text <- "[10, 20, 30]"
  parsed <- json_parse(text)
  old_elements <- native("c_ts_node_children", json_child(parsed$root, 0),
                         TRUE)
  for (position in c(2^31, 2^31 + 7, 2^32 - 1)) {
    # An edit far behind the end of the text leaves every node as it was.
    tree <- reparse(parsed, text, edit = list(start = position,
                                              old_end = position,
                                              new_end = position))
    expect_identical(table_of(tree, text), table_of(parsed$tree, text))
    new_elements <- native("c_ts_node_children",
                           json_child(root_of(tree), 0), TRUE)
    expect_identical(lapply(new_elements, identity_of),
                     lapply(old_elements, identity_of))
  }
  # An edit from the second element to beyond the end: the first element
  # is taken over, the others are read anew.
  tree <- reparse(parsed, text, edit = list(start = 5, old_end = 2^31 + 5,
                                            new_end = 2^31 + 5))
  expect_identical(table_of(tree, text), table_of(parsed$tree, text))
  new_elements <- native("c_ts_node_children", json_child(root_of(tree), 0),
                         TRUE)
  expect_identical(mapply(identical, lapply(new_elements, identity_of),
                          lapply(old_elements, identity_of),
                          USE.NAMES = FALSE),
                   c(TRUE, FALSE, FALSE))
})

test_that("the text is read from the first element only", {
  parsed <- json_parse("[1]")
  tree <- reparse(parsed, c("[1, 2]", "garbage"),
                  edit = list(start = 2, old_end = 2, new_end = 5))
  expect_identical(sexpr_of(tree), "(document (array (number) (number)))")
})

test_that("a parser without a language fails with \"reparse failed\"", {
  parsed <- json_parse("[1]")
  bare <- native("c_ts_parser_new")
  for (timeout in list(0, -1, NA_real_, NA)) {
    expect_error(reparse(parsed, "[1, 2]", parser = bare, timeout = timeout),
                 "reparse failed", fixed = TRUE)
  }
  # A positive timeout names the timeout instead.
  expect_error(reparse(parsed, "[1, 2]", parser = bare, timeout = 1e6),
               "parse timed out", fixed = TRUE)
  expect_identical(sexpr_of(parsed$tree), "(document (array (number)))")
})

test_that("a timeout that expires gives \"parse timed out\"", {
  parsed <- json_parse("[]")
  items <- rep('{"id": 12345, "tags": ["a", "b", "c"], "ok": true}', 40000)
  big <- paste0("[", paste(items, collapse = ",\n"), "]")
  # A parser of its own: a cancelled parse stays in the parser.
  parser <- json_parser()
  expect_error(reparse(parsed, big, parser = parser, timeout = 1),
               "parse timed out", fixed = TRUE)
  expect_identical(sexpr_of(parsed$tree), "(document (array))")
  # With time enough the same reparse succeeds (an infinite deadline: under
  # valgrind this parse takes minutes).
  tree <- reparse(parsed, big, parser = json_parser(), timeout = Inf)
  expect_identical(native("c_ts_node_named_child_count",
                          json_child(root_of(tree), 0)), 40000L)
})

test_that("cleared parser and tree handles are refused", {
  parsed <- json_parse("[1]")
  gone_parser <- restored(parsed$parser)
  gone_tree <- restored(parsed$tree)
  expect_error(reparse(parsed, "[1, 2]", parser = gone_parser),
               "parser has been freed", fixed = TRUE)
  expect_error(reparse(parsed, "[1, 2]", tree = gone_tree),
               "tree has been freed", fixed = TRUE)
  expect_error(reparse(parsed, "[1, 2]", parser = gone_parser,
                       tree = gone_tree),
               "parser has been freed", fixed = TRUE)
  # Unlike c_ts_parse, a reparse needs an old tree.
  expect_error(reparse(parsed, "[1, 2]", tree = NULL),
               "tree handle must be an external pointer, not NULL",
               fixed = TRUE)
  expect_error(reparse(parsed, "[1, 2]", parser = "parser"),
               "parser handle must be an external pointer, not a character vector",
               fixed = TRUE)
})

test_that("byte positions that are no finite number are refused", {
  parsed <- json_parse("[1]")
  values <- list(
    list(value = NA_real_, shown = "NA"),
    list(value = NA, shown = "NA"),
    list(value = NaN, shown = "NaN"),
    list(value = Inf, shown = "an infinite or huge number"),
    list(value = -Inf, shown = "an infinite or huge number"),
    list(value = 2^64, shown = "an infinite or huge number")
  )
  good <- list(start = 2, old_end = 2, new_end = 5)
  for (argument in c("start", "old_end", "new_end")) {
    name <- c(start = "start_byte", old_end = "old_end_byte",
              new_end = "new_end_byte")[[argument]]
    for (case in values) {
      edit <- good
      edit[[argument]] <- case$value
      expect_error(
        native("c_ts_reparse", parsed$parser, "[1, 2]", parsed$tree, 0,
               edit$start, edit$old_end, edit$new_end, 0L, 2L, 0L, 2L, 0L, 5L),
        sprintf("`%s` must be a finite number, not %s", name, case$shown),
        fixed = TRUE
      )
    }
  }
  expect_error(native("c_ts_reparse", parsed$parser, NULL, parsed$tree, 0,
                      2, 2, 5, 0L, 2L, 0L, 2L, 0L, 5L),
               "`text` must be a character vector with at least one element, not NULL",
               fixed = TRUE)
  # Nothing was changed: the old tree and the parser serve as before.
  expect_identical(sexpr_of(parsed$tree), "(document (array (number)))")
  tree <- reparse(parsed, "[1, 2]", edit = good)
  expect_identical(sexpr_of(tree), "(document (array (number) (number)))")
})

test_that("failing reparses of one tree do not grow memory", {
  rss_kb <- function() {
    status <- "/proc/self/status"
    if (file.exists(status)) {
      line <- grep("^VmRSS:", readLines(status), value = TRUE)
      return(as.numeric(gsub("[^0-9]", "", line)))
    }
    if (requireNamespace("ps", quietly = TRUE)) {
      return(ps::ps_memory_info()[["rss"]] / 1024)
    }
    NA_real_
  }
  skip_if(is.na(rss_kb()), "no way to read the resident memory here")

  # A deep old tree: an edit in its middle copies the whole path to it, so
  # every copy that a call left behind would cost kilobytes.
  depth <- 200
  text <- paste0(strrep("[", depth), "1", strrep("]", depth))
  parsed <- json_parse(text)
  bare <- native("c_ts_parser_new")
  new <- paste0(strrep("[", depth), "12", strrep("]", depth))
  edit <- list(start = depth + 1, old_end = depth + 1, new_end = depth + 2)
  fail <- function(timeout) {
    tryCatch(reparse(parsed, new, edit = edit, parser = bare,
                     timeout = timeout),
             error = conditionMessage)
  }
  expect_identical(fail(0), "reparse failed")
  expect_identical(fail(1e6), "parse timed out")

  for (i in 1:200) fail(0)
  gc()
  before <- rss_kb()
  live_before <- quillmoss_memory()[["live_bytes"]]
  for (i in 1:5000) {
    fail(0)
    fail(1e6)
  }
  gc()
  # The runtime's own count: exact, and the same under a sanitizer.
  expect_identical(quillmoss_memory()[["live_bytes"]], live_before)
  growth_mb <- (rss_kb() - before) / 1024
  # Left behind, the copies would take well over 100 MB. A sanitizer keeps
  # freed blocks in quarantine, where they count as resident.
  if (!under_sanitizer()) expect_lt(growth_mb, 20)
  expect_identical(sexpr_of(parsed$tree), sexpr_of(json_parse(text)$tree))
})
