skip_if_not_installed("quillmoss.json")

base <- '{"name": "quillmoss", "city": "Zürich", "tags": ["r", "ünï"],\n "n": [1, 1]}'

# Each new text against `base`, or against the `from` text.
reparse_cases <- list(
  "insert at the start" = list(new = paste0(" ", base)),
  "insert at the end" = list(new = paste0(base, "\n")),
  "insert an element" = list(new = sub('"r", ', '"r", "new", ', base, fixed = TRUE)),
  "delete a pair" = list(new = sub('"city": "Zürich", ', "", base, fixed = TRUE)),
  "two-byte letter to one byte" = list(new = sub("Zürich", "Zurich", base, fixed = TRUE)),
  "one byte to a two-byte letter" = list(new = sub("quillmoss", "quillmöss", base, fixed = TRUE)),
  "letters sharing their lead byte" = list(new = sub("ü", "ö", base, fixed = TRUE)),
  "a four-byte character" = list(new = sub("ünï", "\U0001F600ünï", base, fixed = TRUE)),
  "insert a line break" = list(new = sub('"tags"', '\n"tags"', base, fixed = TRUE)),
  "delete a line break" = list(new = sub("\n", "", base, fixed = TRUE)),
  "repeat adjacent text" = list(new = sub("[1, 1]", "[1, 1, 1]", base, fixed = TRUE)),
  "drop repeated text" = list(new = sub("[1, 1]", "[1]", base, fixed = TRUE)),
  "break the syntax" = list(new = sub('"r", ', '"r" ', base, fixed = TRUE)),
  "mend the syntax" = list(from = sub('"r", ', '"r" ', base, fixed = TRUE), new = base),
  "delete everything" = list(new = ""),
  "from nothing" = list(from = "", new = base),
  "no change" = list(new = base)
)

test_that("a reparse from the new text alone equals a fresh parse of it", {
  parser <- parser_new(json_lang())
  for (case in names(reparse_cases)) {
    old_text <- if (is.null(reparse_cases[[case]]$from)) base else reparse_cases[[case]]$from
    new_text <- reparse_cases[[case]]$new
    old <- parser_parse(parser, old_text)
    old_sexpr <- node_sexpr(tree_root(old))
    fresh <- parse_text(new_text, json_lang())

    for (new in list(parser_reparse(parser, old, new_text), parser_parse(parser, new_text, old_tree = old))) {
      expect_identical(tree_text(new), new_text, label = case)
      expect_identical(node_sexpr(tree_root(new)), node_sexpr(tree_root(fresh)), label = case)
      expect_identical(node_descendants(tree_root(new)), node_descendants(tree_root(fresh)), label = case)
    }
    # The old tree still describes the old text.
    expect_identical(node_sexpr(tree_root(old)), old_sexpr, label = case)
    expect_identical(node_text(tree_root(old)), old_text, label = case)
  }
})

test_that("the computed edit is the one stretch between a shared start and end", {
  for (case in names(reparse_cases)) {
    old_text <- if (is.null(reparse_cases[[case]]$from)) base else reparse_cases[[case]]$from
    new_text <- reparse_cases[[case]]$new
    edit <- tree_edit(parse_text(old_text, json_lang()), new_text)
    old <- charToRaw(old_text)
    new <- charToRaw(new_text)
    piece <- function(bytes, from, to) {
      text <- rawToChar(bytes[seq_len(to - from) + from])
      Encoding(text) <- "UTF-8"
      text
    }
    shared_start <- piece(old, 0, edit[["start_byte"]])
    shared_end <- piece(old, edit[["old_end_byte"]], length(old))
    inserted <- piece(new, edit[["start_byte"]], edit[["new_end_byte"]])
    removed <- piece(old, edit[["start_byte"]], edit[["old_end_byte"]])
    # Every piece is whole characters: no position inside a character.
    expect_true(all(validUTF8(c(shared_start, shared_end, inserted, removed))), label = case)
    expect_identical(paste0(shared_start, inserted, shared_end), new_text, label = case)
    # Rows count line breaks before a position; columns count bytes after
    # the last one.
    point <- function(text) {
      lines <- strsplit(paste0(text, "."), "\n", fixed = TRUE)[[1]]
      c(length(lines) - 1, nchar(lines[[length(lines)]], "bytes") - 1)
    }
    expect_identical(unname(edit[c("start_row", "start_col")]), point(shared_start), label = case)
    expect_identical(unname(edit[c("old_end_row", "old_end_col")]), point(paste0(shared_start, removed)),
      label = case)
    expect_identical(unname(edit[c("new_end_row", "new_end_col")]), point(paste0(shared_start, inserted)),
      label = case)
  }
  # The shared start and end never overlap: "[1, 1]" to "[1, 1, 1]" shares
  # "[1, 1" and "]", and the three bytes ", 1" are inserted.
  edit <- tree_edit(parse_text("[1, 1]", json_lang()), "[1, 1, 1]")
  expect_identical(edit[c("start_byte", "old_end_byte", "new_end_byte")],
    c(start_byte = 5, old_end_byte = 5, new_end_byte = 8))
  # "ü" and "ö" share their first byte; the edit starts at the character.
  edit <- tree_edit(parse_text('"Zürich"', json_lang()), '"Zörich"')
  expect_identical(edit[c("start_byte", "old_end_byte", "new_end_byte")],
    c(start_byte = 2, old_end_byte = 4, new_end_byte = 4))
})

test_that("an explicit edit reparses too, and one that does not fit is refused", {
  parser <- parser_new(json_lang())
  old <- parser_parse(parser, '{"a": [1, 2]}')
  new_text <- '{"a": [1, 22]}'
  edit <- list(
    start_byte = 10, old_end_byte = 11, new_end_byte = 12, start_row = 0, start_col = 10,
    old_end_row = 0, old_end_col = 11, new_end_row = 0, new_end_col = 12
  )
  new <- parser_reparse(parser, old, new_text, edit = edit)
  expect_identical(node_sexpr(tree_root(new)), node_sexpr(tree_root(parse_text(new_text, json_lang()))))
  expect_identical(node_text(node_descendant_for_byte_range(tree_root(new), 10, 12)), "22")

  expect_error(parser_reparse(parser, old, new_text, edit = edit[-1]),
    "`edit` must be a named numeric vector or list with the elements `start_byte`", fixed = TRUE)
  expect_error(parser_reparse(parser, old, new_text, edit = modifyList(edit, list(new_end_byte = 40))),
    "`edit` does not fit the texts", fixed = TRUE)
  expect_error(parser_reparse(parser, old, new_text, edit = modifyList(edit, list(start_byte = 12))),
    "`edit` does not fit the texts", fixed = TRUE)
  expect_error(parser_reparse(parser, old, new_text, edit = modifyList(edit, list(start_row = -1))),
    "`edit` must hold whole numbers from 0.", fixed = TRUE)
})

test_that("an edit that does not describe the change is refused, one wider than it is not", {
  parser <- parser_new(json_lang())
  old_text <- '{"a": [1,\n  2],\n "b": 3}'
  new_text <- '{"a": [1,\n  22],\n "b": 3}'
  old <- parser_parse(parser, old_text)
  fresh <- node_sexpr(tree_root(parse_text(new_text, json_lang())))
  # "2" becomes "22" at byte 13, row 1, column 3.
  edit <- c(start_byte = 13, old_end_byte = 13, new_end_byte = 14, start_row = 1, start_col = 3,
            old_end_row = 1, old_end_col = 3, new_end_row = 1, new_end_col = 4)
  expect_identical(tree_edit(old, new_text), edit)
  wider <- c(start_byte = 0, old_end_byte = 24, new_end_byte = 25, start_row = 0, start_col = 0,
             old_end_row = 2, old_end_col = 8, new_end_row = 2, new_end_col = 8)
  for (given in list(edit, wider, as.list(wider))) {
    expect_identical(node_sexpr(tree_root(parser_reparse(parser, old, new_text, edit = given))), fresh)
  }

  wrong <- function(...) modifyList(as.list(edit), list(...))
  cases <- list(
    # Inside both texts, but at another place than the change.
    list(wrong(start_byte = 1, old_end_byte = 1, new_end_byte = 2, start_row = 0, start_col = 1,
               old_end_row = 0, old_end_col = 1, new_end_row = 0, new_end_col = 2),
         "the texts differ after the edit, at byte 11 of the old text (byte 12 of the new)"),
    list(wrong(start_byte = 14, old_end_byte = 14, new_end_byte = 15, start_col = 4,
               old_end_col = 4, new_end_col = 5),
         "the texts differ at byte 13, before `start_byte` (14)"),
    list(wrong(old_end_byte = 14, old_end_col = 4),
         "10 bytes of the old text follow `old_end_byte` but 11 of the new text follow `new_end_byte`"),
    list(wrong(start_row = 0),
         "`start_row` and `start_col` are 0 and 3, but byte 13 of the old text is at row 1, column 3"),
    list(wrong(old_end_col = 2),
         "`old_end_row` and `old_end_col` are 1 and 2, but byte 13 of the old text is at row 1, column 3"),
    list(wrong(new_end_row = 2, new_end_col = 0),
         "`new_end_row` and `new_end_col` are 2 and 0, but byte 14 of the new text is at row 1, column 4")
  )
  for (case in cases) {
    expect_error(parser_reparse(parser, old, new_text, edit = case[[1]]), paste0(
      "`edit` does not describe the change from the tree's text to `text`: ", case[[2]], "."
    ), fixed = TRUE, class = "quillmoss_edit_error")
  }
  # The parser and the old tree are as they were.
  expect_identical(node_sexpr(tree_root(parser_reparse(parser, old, new_text, edit = edit))), fresh)
})
