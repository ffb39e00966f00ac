# The runtime's log of a parse, kept with the tree.

# The lexer's messages name each character it consumed; the parser's name
# each token it was given, each shift and each reduction.
log_of <- function(tree) attr(tree, "log", exact = TRUE)

test_that("a logged parse keeps the runtime's lines, parser and lexer messages named", {
  tree <- parse_text("[1, true]", json_lang(), log = TRUE)
  log <- log_of(tree)
  expect_type(log, "character")
  expect_identical(sort(unique(names(log))), c("lex", "parse"))
  expect_identical(unname(log[c(1, length(log))]), c("new_parse", "done"))
  expect_true("accept" %in% log)
  # Every character of a token is consumed by the lexer, and every token is
  # shifted: the leaves of the tree, in order.
  expect_identical(
    unname(log[names(log) == "lex"]),
    c(sprintf("consume character:'%s'", c("[", "1", ",")), "skip character:' '",
      sprintf("consume character:'%s'", c("t", "r", "u", "e", "]")))
  )
  lexed <- unname(sub("^lexed_lookahead sym:(.*), size:[0-9]+$", "\\1", grep("^lexed_lookahead", log, value = TRUE)))
  expect_identical(lexed, c("[", "number", ",", "true", "]", "end"))
  reduced <- unname(sub("^reduce sym:([^,]*),.*$", "\\1", grep("^reduce", log, value = TRUE)))
  expect_identical(reduced[length(reduced)], "document")
  expect_true("array" %in% reduced)
  # Not a tree's field: the tree object is as ever.
  expect_identical(names(tree), c("handle", "text", "language"))
})

test_that("the log shows error recovery, in every grammar", {
  broken <- log_of(parse_text("[1, 2}", json_lang(), log = TRUE))
  expect_true(any(grepl("^detect_error", broken)))
  expect_true(any(grepl("^recover", broken)))
  expect_false(any(grepl("^detect_error", log_of(parse_text("[1, 2]", json_lang(), log = TRUE)))))
  for (name in names(grammar_documents)) {
    skip_if_not_installed(paste0("quillmoss.", name))
    log <- log_of(parse_text(grammar_documents[[name]], language_load(name), log = TRUE))
    expect_identical(unname(log[c(1, length(log))]), c("new_parse", "done"), label = name)
    expect_true(all(names(log) %in% c("parse", "lex")), label = name)
  }
})

test_that("reparses log, and a parse without `log` has none", {
  parser <- parser_new(json_lang())
  plain <- parser_parse(parser, "[1]")
  expect_null(log_of(plain))
  logged <- parser_parse(parser, "[1]", log = TRUE)
  expect_identical(unname(log_of(logged)[1]), "new_parse")
  # The logger is gone once the parse is over.
  expect_null(log_of(parser_parse(parser, "[2]")))
  # A parse from an old tree starts from the edited tree.
  for (tree in list(
    parser_reparse(parser, plain, "[1, 2]", log = TRUE),
    parser_parse(parser, "[1, 2]", old_tree = plain, log = TRUE),
    parser_parse(parser, "[1]", old_tree = plain, log = TRUE)
  )) {
    log <- log_of(tree)
    expect_identical(unname(log[c(1, length(log))]), c("parse_after_edit", "done"))
  }
  # A reparse relexes only around the edit: fewer characters consumed than
  # a fresh parse of the same text.
  long <- paste0("[", paste(1:200, collapse = ", "), "]")
  old <- parser_parse(parser, long)
  edited <- sub("100", "777", long)
  fresh <- log_of(parser_parse(parser, edited, log = TRUE))
  reparsed <- log_of(parser_reparse(parser, old, edited, log = TRUE))
  expect_lt(sum(names(reparsed) == "lex"), sum(names(fresh) == "lex") / 10)
  expect_error(parser_parse(parser, "[1]", log = NA), "`log` must be `TRUE` or `FALSE`, not `NA`.", fixed = TRUE)
  expect_error(parse_text("[1]", json_lang(), log = "yes"),
               "`log` must be `TRUE` or `FALSE`, not the string \"yes\".", fixed = TRUE)
})

test_that("a logged parse cut by its deadline leaves a parser that parses and resumes", {
  parser <- parser_new(json_lang())
  big <- paste0("[", paste(rep('{"k": [1, 2, "v"]}', 20000), collapse = ","), "]")
  expect_error(parser_parse(parser, big, timeout_us = 1000, log = TRUE), class = "quillmoss_timeout")
  # The next parse, logged or not, runs with no stale logger in the parser.
  resumed <- parser_parse(parser, big)
  expect_null(log_of(resumed))
  expect_identical(node_child_count(node_child(tree_root(resumed), 1)), 40001L)
  expect_identical(unname(log_of(parser_parse(parser, "[]", log = TRUE))[1]), "new_parse")
  # The routine reports bad arguments before it sets a logger.
  expect_error(native("c_qm_parser_parse_logged", parser$handle, 1, NULL, 0, NULL),
               "`text` must be a character vector with at least one element, not", fixed = TRUE)
  expect_error(native("c_qm_parser_parse_logged", parser$handle, "[1]", NULL, 0, 1:9),
               "`edit` must be a double vector of 9 numbers, not", fixed = TRUE)
  expect_identical(node_sexpr(tree_root(parser_parse(parser, "[1]"))), "(document (array (number)))")
})

test_that("SIGINT stops a logged parse and leaves nothing behind", {
  skip_on_os("windows")
  skip_if_not_installed("processx")
  result <- interrupt_rounds(5e6, rounds = 2, kinds = "logged", delay = 0.1)
  expect_false(anyNA(result$seconds$logged))
  expect_identical(result$live_end, result$live_warm)
  expect_identical(result$check, "(document (object (pair key: (string (string_content)) value: (array (number) (true)))))")
})
