# language() itself is checked in test-module.R, which every module shares.
skip_if_not_installed("quillmoss")

test_that("the sample script parses without an error", {
  tree <- parse_text(read_fixture("sample.sh"), language())
  root <- tree_root(tree)
  expect_identical(node_type(root), "program")
  expect_false(node_has_error(root))
  expect_identical(
    vapply(node_children(root, named = TRUE), node_type, ""),
    c(
      "comment", "comment", "command", "variable_assignment", "function_definition",
      "command", "pipeline", "redirected_statement"
    )
  )
})

test_that("commands, assignments and functions keep their fields", {
  tree <- parse_text(read_fixture("sample.sh"), language())

  set <- node_at(tree, "set -eu")
  expect_identical(node_type(set), "command")
  expect_identical(node_text(node_child_by_field(set, "name")), "set")
  expect_identical(node_text(node_child_by_field(set, "argument")), "-eu")

  limit <- node_at(tree, "limit=${1:-60}")
  expect_identical(node_type(limit), "variable_assignment")
  expect_identical(node_text(node_child_by_field(limit, "name")), "limit")
  expect_identical(node_type(node_child_by_field(limit, "value")), "expansion")

  build <- node_at(tree, "build() {")
  expect_identical(node_type(build), "function_definition")
  expect_identical(node_text(node_child_by_field(build, "name")), "build")
  expect_identical(node_type(node_child_by_field(build, "body")), "compound_statement")

  # Both redirections of the install command are fields of one statement.
  install <- node_parent(node_at(tree, "R CMD INSTALL"))
  expect_identical(node_type(install), "redirected_statement")
  expect_identical(node_text(node_child_by_field(install, "body")), "R CMD INSTALL \"$dir\"")
  redirects <- node_children(install, named = TRUE)[-1]
  expect_identical(vapply(redirects, node_type, ""), c("file_redirect", "file_redirect"))
  expect_identical(vapply(redirects, node_text, ""), c(">\"log/$(basename \"$dir\").log\"", "2>&1"))
})

test_that("loops, tests, substitutions and here-documents are told apart", {
  tree <- parse_text(read_fixture("sample.sh"), language())

  loop <- node_at(tree, "for dir in grammars/*/; do")
  expect_identical(node_type(loop), "for_statement")
  expect_identical(node_text(node_child_by_field(loop, "variable")), "dir")
  expect_identical(node_text(node_child_by_field(loop, "value")), "grammars/*/")
  # The loop's output goes through tee: the pipeline holds the whole loop.
  expect_identical(node_type(node_parent(loop)), "pipeline")

  cases <- data.frame(
    at = c(
      "$(date +%s)", "$(( $(date +%s) - start ))", "[ \"$took\" -gt \"$limit\" ]",
      "${took}", "<<END\ndone\nEND"
    ),
    type = c(
      "command_substitution", "arithmetic_expansion", "test_command", "expansion",
      "heredoc_redirect"
    )
  )
  for (i in seq_len(nrow(cases))) {
    expect_identical(node_type(node_at(tree, cases$at[i])), cases$type[i], info = cases$at[i])
  }
  heredoc <- node_at(tree, "<<END\ndone\nEND")
  expect_identical(
    vapply(node_children(heredoc, named = TRUE), node_type, ""),
    c("heredoc_start", "heredoc_body", "heredoc_end")
  )
})

test_that("a query finds the name of every command run", {
  tree <- parse_text(read_fixture("sample.sh"), language())
  found <- captures_of(tree, "(command name: (command_name) @name)")
  # `local` is a declaration, not a command.
  expect_identical(
    unique(found$text),
    c("set", "R", "basename", "mkdir", "date", "build", "echo", "exit", "tee", "cat")
  )
  expect_identical(node_type(node_at(tree, "local dir=\"$1\"")), "declaration_command")
})
