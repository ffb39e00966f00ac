skip_if_not_installed("quillmoss.json")
skip_if_not_installed("callr")

# Every exported function, every argument, given a value of the wrong class,
# NULL, NA, an empty vector and an object restored from a saved workspace.
# It runs in a child R process: if any call crashed R, the child dies and
# this test fails instead of the whole suite disappearing.
sweep <- function() {
  library(quillmoss)
  json <- quillmoss.json::language()
  parser <- parser_new(json)
  tree <- parser_parse(parser, '{"a": [1, 2], "b": null}')
  node <- tree_root(tree)
  pair <- node_named_child(node_child(node, 1), 1)
  cursor <- cursor_new(node)
  query <- query_new(json, '((number) @n (#eq? @n "1"))')
  pattern <- pattern_new(json, '{"a": $X}')
  ranges <- data.frame(
    start_byte = 0, start_row = 0, start_col = 0, end_byte = 5, end_row = 0, end_col = 5
  )
  edit <- c(
    start_byte = 0, old_end_byte = 0, new_end_byte = 0, start_row = 0, start_col = 0,
    old_end_row = 0, old_end_col = 0, new_end_row = 0, new_end_col = 0
  )
  restore <- function(x) unserialize(serialize(x, NULL))
  pkg <- file.path(tempfile(), "toy")
  dir.create(file.path(pkg, "R"), recursive = TRUE)
  writeLines(c("Package: toy", "Version: 0.1"), file.path(pkg, "DESCRIPTION"))
  writeLines("export(f)", file.path(pkg, "NAMESPACE"))
  writeLines(c("f <- function(x) g(x)", "g <- function(y) y"), file.path(pkg, "R", "f.R"))
  path <- tempfile(fileext = ".json")
  writeLines('{"a": [1, 2]}', path)

  valid <- list(
    parse_text = list(text = "[1]", language = json, log = TRUE),
    parser_new = list(language = json),
    parser_set_language = list(parser = parser, language = json),
    parser_language = list(parser = parser),
    parser_parse = list(parser = parser, text = "[1]", old_tree = tree, timeout = 10, timeout_us = NULL,
                        log = TRUE),
    parser_reparse = list(parser = parser, tree = tree, text = "[1]", edit = NULL, timeout = 10, log = TRUE),
    parser_set_included_ranges = list(parser = parser_new(json), ranges = ranges),
    parser_included_ranges = list(parser = parser),
    tree_root = list(tree = tree, byte_offset = 1, point_offset = c(0, 1)),
    tree_text = list(tree = tree),
    tree_language = list(tree = tree),
    tree_has_error = list(tree = tree),
    tree_included_ranges = list(tree = tree),
    tree_edit = list(tree = tree, text = "[1]"),
    cursor_new = list(node = node),
    cursor_node = list(cursor = cursor),
    cursor_goto_first_child = list(cursor = cursor_new(node)),
    cursor_goto_next_sibling = list(cursor = cursor),
    cursor_goto_parent = list(cursor = cursor),
    cursor_field_name = list(cursor = cursor),
    cursor_depth = list(cursor = cursor),
    cursor_goto_last_child = list(cursor = cursor_new(node)),
    cursor_goto_previous_sibling = list(cursor = cursor),
    cursor_goto_descendant = list(cursor = cursor_new(node), index = 1),
    cursor_descendant_index = list(cursor = cursor),
    cursor_goto_first_child_for_byte = list(cursor = cursor_new(node), byte = 1),
    cursor_goto_first_child_for_point = list(cursor = cursor_new(node), point = c(0, 1)),
    cursor_field_id = list(cursor = cursor),
    cursor_reset = list(cursor = cursor_new(node), node = pair),
    cursor_copy = list(cursor = cursor),
    tree_dot = list(tree = tree),
    tree_copy = list(tree = tree),
    tree_changed_ranges = list(old = tree, new = parser_reparse(parser, tree, '{"a": [1, 2, 3], "b": null}')),
    query_new = list(language = json, source = "(null) @n"),
    query_pattern_count = list(query = query),
    query_capture_count = list(query = query),
    query_capture_names = list(query = query),
    query_string_count = list(query = query),
    query_pattern_range = list(query = query, pattern = 1),
    query_predicates = list(query = query),
    query_captures = list(query = query, node = node, byte_range = c(0, 5),
                          point_range = list(start = c(0, 0), end = c(0, 5)), match_limit = 10,
                          max_start_depth = 3, timeout = 10, timeout_us = NULL),
    query_matches = list(query = query, node = node, byte_range = c(0, 5),
                         point_range = list(start = c(0, 0), end = c(0, 5)), match_limit = 10,
                         max_start_depth = 3, timeout = 10, timeout_us = NULL),
    query_disable_capture = list(query = query_new(json, "(pair key: (_) @k) @p"), name = "p"),
    query_disable_pattern = list(query = query_new(json, "(pair key: (_) @k) @p"), pattern = 1),
    query_pattern_is_rooted = list(query = query, pattern = 1),
    query_pattern_is_non_local = list(query = query, pattern = 1),
    language_load = list(name = "json"),
    quillmoss_memory = list(),
    language_new = list(handle = json, name = "JSON"),
    language_symbol_count = list(language = json),
    language_field_count = list(language = json),
    language_state_count = list(language = json),
    language_symbols = list(language = json),
    language_fields = list(language = json),
    language_symbol_name = list(language = json, symbol = 1),
    language_symbol_for_name = list(language = json, name = "pair", named = TRUE),
    language_field_name_for_id = list(language = json, field = 1),
    language_field_id_for_name = list(language = json, name = "key"),
    language_next_state = list(language = json, state = 1, symbol = 1),
    language_queries = list(language = json),
    language_name = list(language = json),
    language_abi_version = list(language = json),
    language_version = list(language = json),
    language_supertypes = list(language = json),
    language_subtypes = list(language = json, supertype = 1),
    language_symbol_type = list(language = json, symbol = 1),
    language_lookahead = list(language = json, state = 1),
    node_is_null = list(x = node),
    node_child = list(node = node, i = 1),
    node_named_child = list(node = node, i = 1),
    node_children = list(node = node, named = TRUE),
    node_child_by_field = list(node = pair, name = "key"),
    node_child_by_field_id = list(node = pair, id = 1),
    node_field_name_for_child = list(node = pair, i = 1),
    node_field_name_for_named_child = list(node = pair, i = 1),
    node_first_child_for_byte = list(node = node, byte = 1),
    node_first_named_child_for_byte = list(node = node, byte = 1),
    node_descendant_for_byte_range = list(node = node, start = 1, end = 2),
    node_named_descendant_for_byte_range = list(node = node, start = 1, end = 2),
    node_descendant_for_point_range = list(node = node, start = c(0, 1), end = c(0, 2)),
    node_named_descendant_for_point_range = list(node = node, start = c(0, 1), end = c(0, 2)),
    node_is_ancestor = list(node = pair, of = node),
    query_document = list(query = query, doc = data.frame(language = "json", tree = I(list(tree)))),
    highlight = list(text = "[1]", language = json, format = "html"),
    highlight_css = list(),
    highlight_classes = list(),
    languages = list(),
    with_lines = list(x = ranges),
    parse_file = list(path = path, language = json, encoding = "UTF-8", timeout = 10),
    parse_files = list(paths = path, language = json, encoding = "UTF-8", timeout = 10, threads = 2),
    query_files = list(query = query, paths = path, encoding = "UTF-8", timeout = 10, threads = 2),
    pattern_new = list(language = json, code = '{"a": $X}', strict = TRUE),
    pattern_matches = list(pattern = pattern, x = tree, encoding = "UTF-8", timeout = 10, threads = 2),
    rewrite = list(x = tree, pattern = pattern, replacement = "[$X]", nested = FALSE),
    rewrite_files = list(paths = path, pattern = pattern, replacement = "[$X]", write = FALSE,
                         nested = FALSE, context = 3, encoding = "UTF-8", timeout = 10, threads = 2),
    descendants_files = list(paths = path, language = json, encoding = "UTF-8", timeout = 10, threads = 2),
    tree_file = list(tree = parse_file(path, json)),
    language_extensions = list(language = json)
  )
  if (requireNamespace("quillmoss.markdown", quietly = TRUE)) {
    valid$parse_document <- list(path_or_text = "# Title\n\n```{r}\nx\n```\n")
  }
  if (requireNamespace("quillmoss.r", quietly = TRUE)) {
    index <- code_index(pkg)
    valid$tags <- list(x = pkg, language = quillmoss.r::language(), encoding = "UTF-8", threads = 2)
    valid$code_index <- list(path = pkg, encoding = "UTF-8", threads = 2)
    valid$index_callers <- list(index = index, name = "g")
    valid$index_callees <- list(index = index, name = "f")
    valid$index_unused <- list(index = index)
    valid$call_graph <- list(index = index)
    valid$rename_symbol <- list(index = index, from = "x", to = "h", within = "f", write = FALSE)
    valid$tree_misparses <- list(tree = parse_text("x <- 0x1p3\n", quillmoss.r::language()))
  }
  # Lint rules of the JSON grammar, so that they run wherever this does.
  number_rule <- lint_rule("number", "(number) @lint", "A number, {lint}.", language = json)
  number_rules <- lint_rules(number_rule)
  rules_file <- tempfile(fileext = ".yml")
  writeLines(c("- id: number", "  pattern: (number) @lint", "  message: A number.", "  language: json"),
    rules_file)
  package_dir <- tempfile("package-")
  dir.create(file.path(package_dir, "R"), recursive = TRUE)
  writeLines("x <- 1", file.path(package_dir, "R", "a.R"))
  number_lints <- lint_files(path, number_rules)
  valid$lint_rule <- list(id = "number", pattern = "(number) @lint", message = "A number.", severity = "style",
    fix = "0", language = json, where = function(m) rep(TRUE, nrow(m)))
  valid$lint_rules <- list(number_rule)
  valid$read_lint_rules <- list(path = rules_file)
  valid$lint_text <- list(text = "[1, 2]", rules = number_rules, unused_suppressions = TRUE)
  valid$lint_files <- list(paths = path, rules = number_rules, encoding = "UTF-8", timeout = 10,
    unused_suppressions = TRUE, threads = 2)
  valid$lint_package <- list(path = package_dir, rules = number_rules, encoding = "UTF-8", timeout = 10,
    unused_suppressions = TRUE, threads = 2)
  valid$lint_report <- list(lints = number_lints, format = "json", file = tempfile(), root = ".",
    rules = number_rules)
  valid$lint_fix <- list(lints = number_lints, write = FALSE, passes = 2)
  if (requireNamespace("quillmoss.r", quietly = TRUE)) {
    valid$lint_rules_lintr <- list()
  }
  if (requireNamespace("lintr", quietly = TRUE)) {
    valid$as_lintr_linter <- list(rule = number_rule)
  }
  for (name in c(
    "node_type", "node_grammar_type", "node_symbol", "node_grammar_symbol", "node_is_named",
    "node_is_error", "node_is_missing", "node_is_extra", "node_has_error", "node_start_byte",
    "node_end_byte", "node_start_point", "node_end_point", "node_child_count",
    "node_named_child_count", "node_descendant_count", "node_parse_state",
    "node_next_parse_state", "node_text", "node_sexpr", "node_descendants", "node_parent",
    "node_next_sibling", "node_prev_sibling", "node_next_named_sibling", "node_prev_named_sibling",
    "node_id"
  )) {
    valid[[name]] <- list(node = pair)
  }

  # A value of another class than the valid one: another quillmoss object
  # for objects, another type for plain values.
  wrong_class <- function(x) {
    if (inherits(x, "quillmoss_node")) return(tree)
    if (inherits(x, c("quillmoss_tree", "quillmoss_parser", "quillmoss_cursor", "quillmoss_query"))) {
      return(node)
    }
    if (typeof(x) == "externalptr") return(parser)
    if (is.data.frame(x)) return(as.list(x))
    if (is.character(x)) return(1)
    if (is.logical(x)) return("TRUE")
    "1"
  }
  empty <- function(x) if (is.atomic(x) && !is.null(x)) x[0] else list()
  # Plain values come back from a workspace unchanged: they get a restored
  # tree instead, which is both restored and of the wrong class.
  restored <- function(x) {
    if (any(grepl("^quillmoss_", class(x))) || typeof(x) == "externalptr") restore(x) else restore(tree)
  }

  results <- list()
  for (fun in names(valid)) {
    args <- valid[[fun]]
    # The valid call itself works.
    ok <- tryCatch({ do.call(fun, args); TRUE }, error = function(e) conditionMessage(e))
    results[[length(results) + 1]] <- data.frame(fun = fun, arg = "", case = "valid", arg_class = "",
      outcome = if (isTRUE(ok)) "value" else "error", class = "", message = if (isTRUE(ok)) "" else ok,
      length = NA_integer_)
    for (arg in names(args)) {
      bad <- list(
        "wrong class" = wrong_class(args[[arg]]), "NULL" = NULL, "NA" = NA,
        "empty" = empty(args[[arg]]), "restored" = restored(args[[arg]])
      )
      for (case in names(bad)) {
        # NULL is a valid value of these arguments.
        if (case == "NULL" && arg %in% c("old_tree", "edit", "timeout_us", "ranges", "byte_range",
                                          "point_range", "match_limit", "max_start_depth",
                                          "threads")) next
        if (case == "NULL" && paste(fun, arg) %in% c("tags language", "code_index encoding",
                                                     "rename_symbol within", "lint_rule fix", "lint_rule where",
                                                     "lint_report file", "lint_report rules")) next
        call_args <- args
        call_args[arg] <- list(bad[[case]])
        result <- tryCatch(do.call(fun, call_args), error = function(e) e)
        error <- inherits(result, "error")
        results[[length(results) + 1]] <- data.frame(
          fun = fun, arg = arg, case = case, arg_class = class(args[[arg]])[[1]],
          outcome = if (error) "error" else "value",
          # A subclass of quillmoss_error (a refused rename, say) is one of quillmoss's own.
          class = if (error && inherits(result, "quillmoss_error")) "quillmoss_error" else if (error) class(result)[[1]] else "",
          message = if (error) conditionMessage(result) else "",
          length = if (error) NA_integer_ else length(result)
        )
      }
    }
  }
  gc()
  do.call(rbind, results)
}

test_that("no exported function crashes R or goes without an R error for a bad argument", {
  results <- callr::r(sweep, libpath = .libPaths())

  exports <- getNamespaceExports("quillmoss")
  if (!requireNamespace("quillmoss.markdown", quietly = TRUE)) {
    exports <- setdiff(exports, "parse_document")
  }
  if (!requireNamespace("quillmoss.r", quietly = TRUE)) {
    exports <- setdiff(exports, c("tags", "code_index", "index_callers", "index_callees", "index_unused",
      "call_graph", "rename_symbol", "tree_misparses", "lint_rules_lintr"))
  }
  if (!requireNamespace("lintr", quietly = TRUE)) exports <- setdiff(exports, "as_lintr_linter")
  expect_setequal(unique(results$fun), exports)
  valid_failed <- results[results$case == "valid" & results$outcome != "value", c("fun", "message")]
  expect_identical(nrow(valid_failed), 0L, info = paste(capture.output(print(valid_failed)), collapse = "\n"))

  swept <- results[results$case != "valid", ]
  # Vectorised arguments give an empty result for an empty vector, as R
  # functions do; node_is_null() is the test for the NULL of absent nodes.
  allowed <- with(swept, (case == "empty" & length == 0 & paste(fun, arg) %in% c(
    "language_symbol_name symbol", "language_symbol_for_name name",
    "language_field_name_for_id field", "language_field_id_for_name name",
    "language_next_state state", "language_next_state symbol", "language_symbol_type symbol",
    "node_field_name_for_child i", "node_field_name_for_named_child i",
    "query_pattern_is_rooted pattern", "query_pattern_is_non_local pattern"
  )) | (fun == "node_is_null" & case == "NULL") |
    # No files: a table without rows (a data frame's length is its columns).
    (case == "empty" & arg == "paths" & outcome == "value") |
    # A text is one of the things a pattern searches.
    (case == "wrong class" & paste(fun, arg) %in% c("pattern_matches x", "rewrite x")))
  # A language, tree, node or query from a saved workspace comes back to
  # life and does what the live one does; a parser or a cursor holds state
  # that can't come back, and is refused.
  # (A restored node is a node of a restored copy of its tree, which is not
  # the tree of a live cursor. A restored copy of a tree keeps the tree's
  # identity, so a live reparse made from the tree is compared with it.)
  # Rules and findings are plain data around a language.
  revivable <- swept$case == "restored" & swept$arg_class %in% c(
    "quillmoss_language", "quillmoss_tree", "quillmoss_node", "quillmoss_node_list", "quillmoss_query",
    "quillmoss_pattern", "quillmoss_index", "quillmoss_lint_rule", "quillmoss_lint_rules", "quillmoss_lints"
  ) & !(swept$fun == "cursor_reset" & swept$arg == "node")
  unexpected <- swept[!allowed & !revivable & swept$outcome != "error", c("fun", "arg", "case")]
  expect_identical(nrow(unexpected), 0L, info = paste(capture.output(print(unexpected)), collapse = "\n"))
  not_revived <- swept[revivable & swept$outcome != "value", c("fun", "arg", "message")]
  expect_identical(nrow(not_revived), 0L, info = paste(capture.output(print(not_revived)), collapse = "\n"))
  expect_true(all(swept$outcome[swept$case == "restored" &
    swept$arg_class %in% c("quillmoss_parser", "quillmoss_cursor")] == "error"))
  expect_true(any(swept$case == "restored" & swept$arg_class == "quillmoss_cursor"))

  # Each error comes from quillmoss's own checks, in the user's terms.
  errors <- swept[swept$outcome == "error", ]
  foreign <- errors[errors$class != "quillmoss_error", c("fun", "arg", "case", "message")]
  expect_identical(nrow(foreign), 0L, info = paste(capture.output(print(foreign)), collapse = "\n"))
  expect_false(any(grepl(".Call", errors$message, fixed = TRUE)))
})
