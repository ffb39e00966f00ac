# The exported functions given malformed arguments: each batch runs in a
# child R process, so a crash fails the test with the seed and the call
# instead of ending the run. The long form is bench/fuzz-api.R.

test_that("the fuzzer has an argument generator for every exported function", {
  skip_if_not_installed("quillmoss.json")
  exports <- getNamespaceExports("quillmoss")
  methods <- c("format", "plot.quillmoss_tree", "plot.quillmoss_node")
  expect_setequal(setdiff(names(api_signatures), methods), exports)
  for (fun in methods[-1]) {
    expect_identical(setdiff(names(formals(get(fun, asNamespace("quillmoss")))), c("y", "...")),
                     names(api_signatures[[fun]]), info = fun)
  }
  for (fun in exports) {
    expect_identical(names(api_signatures[[fun]]), names(formals(get(fun, asNamespace("quillmoss")))),
                     info = fun)
  }
  roles <- unique(unlist(api_signatures))
  expect_identical(setdiff(roles, names(api_good_kinds)), character())

  world <- api_world()
  kinds <- unique(c(unlist(api_good_kinds), api_bad_kinds))
  kinds <- kinds[!startsWith(kinds, "result_")]
  expect_identical(setdiff(kinds, api_kinds_of_world(world)), character())
})

test_that("about 21,000 malformed calls of the exported functions crash no child and raise only quillmoss errors", {
  skip_if_not_installed("quillmoss.json")
  skip_if_not_installed("callr")
  helper <- normalizePath(test_path("helper-fuzz-api.R"))
  # The sweep (every argument of every function given every malformed
  # kind) and random plans that mix valid and malformed arguments.
  seeds <- c(901, 911:914)
  fuzz <- api_batches(seeds, c(NA, 1500, 1500, 1500, 1500), helper)
  results <- fuzz$results

  crashed <- !is.na(results$crash)
  expect_identical(
    results$crash[crashed], character(),
    info = paste(sprintf("%s plan, seed %d: %s", results$plan[crashed], results$seed[crashed],
                         results$crash[crashed]), collapse = "\n")
  )
  expect_identical(sum(results$calls), length(api_sweep_plan(901)) + 6000L)
  expect_true(all(results$value > 200))
  expect_true(all(results$quillmoss_error > 200))

  # An error of another class, or a warning, is a malformed argument that
  # got past the checks. Objects whose fields were changed by hand are
  # outside the checks' promise; format() of them is not checked either.
  findings <- fuzz$findings
  if (!is.null(findings)) {
    findings <- findings[!findings$tampered, ]
  }
  expect_identical(
    NROW(findings), 0L,
    info = paste(sprintf("%s seed %d call %d: %s -> %s: %s", findings$plan, findings$seed,
                         findings$index, findings$call, findings$class, findings$message),
                 collapse = "\n")
  )

  covered <- unique(unlist(lapply(seeds[-1], function(seed) {
    vapply(api_plan(seed, 1500), `[[`, "", "fun")
  })))
  expect_setequal(covered, names(api_signatures))
})

test_that("a node keeps its tree alive after every other reference to the tree is gone", {
  skip_if_not_installed("quillmoss.json")
  node <- api_orphan_node(json_lang())
  cursor <- local({
    tree <- parse_text("[1, [2, 3]]", json_lang())
    cursor_new(node_child(node_child(tree_root(tree), 1), 4))
  })
  # Allocations after the collections take the memory a freed tree had.
  junk <- lapply(1:200, function(i) parse_text("[4, 5, 6]", json_lang()))
  rm(junk)
  invisible(gc())

  expect_false(identical(node$tree$handle, methods::new("externalptr")))
  expect_identical(node_text(node), '"kept": [true, {"deep": null}]')
  expect_identical(node_sexpr(node_parent(node)), paste(
    "(object (pair key: (string (string_content)) value: (array (true)",
    "(object (pair key: (string (string_content)) value: (null))))))"
  ))
  expect_identical(node_descendants(node)$type[1:3], c("pair", "string", "\""))
  expect_true(cursor_goto_first_child(cursor))
  expect_identical(node_text(cursor_node(cursor)), "[")
})

test_that("tree_root() refuses offsets that would carry positions past R's integers", {
  skip_if_not_installed("quillmoss.json")
  # The text has 9 bytes and one newline.
  tree <- parse_text('[1,\n "x"]', json_lang())
  largest <- .Machine$integer.max
  too_far <- paste(
    "`byte_offset` must be at most 2147483638 for a text of 9 bytes,",
    "so that every position fits in an R integer."
  )
  expect_error(tree_root(tree, byte_offset = largest - 8), too_far, fixed = TRUE,
               class = "quillmoss_error")
  too_far <- paste(
    "`point_offset` must be at most c(2147483646, 2147483638) for this text,",
    "so that every position fits in an R integer."
  )
  for (offset in list(c(largest, 0), c(0, largest - 8))) {
    expect_error(tree_root(tree, point_offset = offset), too_far, fixed = TRUE,
                 class = "quillmoss_error")
  }

  # At the limit every position is a whole number, and the text is cut
  # from the tree's own text.
  root <- tree_root(tree, byte_offset = largest - 9, point_offset = c(largest - 1, largest - 9))
  expect_identical(c(node_start_byte(root), node_end_byte(root)), c(largest - 9L, largest))
  expect_identical(node_end_point(root), c(row = largest, column = 5L))
  query <- query_new(json_lang(), "(string) @s")
  expect_identical(query_captures(query, root)$text, '"x"')
  expect_identical(query_captures(query, root)$end_byte, largest - 1L)
})

test_that("queries refuse a node of another language", {
  skip_if_not_installed("quillmoss.json")
  skip_if_not_installed("quillmoss.r")
  # Node types and fields are matched by number: the R grammar's
  # `identifier` would capture a JSON brace.
  r_query <- query_new(language_load("r"), "(identifier) @id")
  root <- tree_root(parse_text('{"a": 1}', json_lang()))
  for (run in list(query_captures, query_matches)) {
    expect_error(run(r_query, root), "`node` belongs to a tree of another language than `query`'s.",
                 fixed = TRUE, class = "quillmoss_error")
  }
  # A language object of the same grammar is the same language.
  json_query <- query_new(language_load("json"), "(number) @n")
  expect_identical(query_captures(json_query, root)$text, "1")
})

test_that("query_new() refuses a source that is not UTF-8 rather than compile another one", {
  skip_if_not_installed("quillmoss.json")
  # R would have turned the byte into the four characters "<ff>".
  sources <- list(
    '((string) @s (#eq? @s "\xff"))',
    `Encoding<-`('((string) @s (#eq? @s "caf\xc3\xa9"))', "bytes")
  )
  for (source in sources) {
    expect_error(query_new(json_lang(), source), "`source` must be valid UTF-8 text.", fixed = TRUE,
                 class = "quillmoss_error")
  }
  latin1 <- iconv('((string_content) @s (#eq? @s "Z\u00fcrich"))', "UTF-8", "latin1")
  root <- tree_root(parse_text(packages_json, json_lang()))
  expect_identical(query_captures(query_new(json_lang(), latin1), root)$text, "Z\u00fcrich")
})

test_that("nodes and trees whose fields were changed give an error that says so", {
  skip_if_not_installed("quillmoss.json")
  tree <- parse_text('{"a": [1, 2]}', json_lang())
  node <- tree_root(tree)
  changed <- function(x, field, value) {
    x[field] <- list(value)
    x
  }
  damaged_node <- "`node` is a damaged quillmoss_node: its fields were changed."
  damaged_tree <- "`tree` is a damaged quillmoss_tree: its fields were changed."
  cases <- list(
    list(quote(node_text(changed(node, "shift", "a"))), damaged_node),
    list(quote(node_text(changed(node, "shift", NA))), damaged_node),
    list(quote(node_text(changed(node, "shift", -5))), damaged_node),
    list(quote(node_descendants(changed(node, "shift", 1e10))), damaged_node),
    list(quote(query_matches(query_new(json_lang(), "(number) @n"), changed(node, "shift", NULL))),
         damaged_node),
    list(quote(node_type(changed(node, "value", as.raw(1:31)))), damaged_node),
    list(quote(tree_edit(changed(tree, "text", 1), "[]")), damaged_tree),
    list(quote(tree_root(changed(tree, "text", NA_character_))), damaged_tree),
    list(quote(tree_text(changed(tree, "text", c("a", "b")))), damaged_tree)
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "quillmoss_error")
  }
})

test_that("objects given a forged runtime address are refused, and crash nothing", {
  skip_if_not_installed("quillmoss.json")
  skip_if_not_installed("quillmoss.r")
  skip_if_not_installed("callr")
  # Handles of another kind, nodes given another tree (its own collected),
  # node values made up: each of these crashed R before the handles were
  # tagged and the nodes sealed.
  outcomes <- api_forged_outcomes(normalizePath(test_path("helper-fuzz-api.R")))
  expect_identical(names(outcomes), names(api_forged_cases()))
  expect_identical(unname(outcomes[startsWith(outcomes, "crash")]), character(),
                   info = paste(names(outcomes), outcomes, sep = ": ", collapse = "\n"))
  # Each ends in an error that says what is wrong, before the runtime sees it.
  expect_true(all(startsWith(outcomes, "quillmoss_error:")),
              info = paste(names(outcomes), outcomes, sep = ": ", collapse = "\n"))
  expect_identical(outcomes[["tree language replaced by another grammar's"]],
                   "quillmoss_error: the old tree was parsed with another language than the parser's")
})
