# The module's patch to the grammar's scanner (patches/*.patch).
skip_if_not_installed("quillmoss")

# The named children of the tree's root, in order, and whether the parse
# went through error recovery (the runtime's log says so).
inline_parse <- function(text) {
  tree <- parse_text(text, language(), log = TRUE)
  log <- attr(tree, "log", exact = TRUE)
  root <- tree_root(tree)
  list(
    children = paste(vapply(node_children(root, named = TRUE), node_type, ""), collapse = " "),
    error = node_has_error(root),
    recovered = any(grepl("^(detect_error|recover)", log))
  )
}

test_that("a delimiter run that nothing later can close opens nothing", {
  # An opener whose character never comes again was text before too, but
  # only after error recovery unwound the branch it opened at the end of
  # the text: for 20,000 such stars, one step of 11 s that no deadline
  # reached. Now the parser is given no opener, so it never recovers. Runs
  # that something may close are read as before.
  cases <- data.frame(
    text = c(
      "*a", "a *b c", "**a", "_a", "~~a", "*a _b_", "x *y* *z", "_*`c`*",
      paste0(strrep("*", 2000), "1"), paste0(strrep("~", 300), "x"),
      "*a*", "**a**", "_a_", "~~a~~", "a *b* c", "*a **b** c*",
      "__a_"
    ),
    children = c(
      "", "", "", "", "", "emphasis", "emphasis", "emphasis",
      "", "",
      "emphasis", "strong_emphasis", "emphasis", "strikethrough", "emphasis", "emphasis",
      "emphasis"
    ),
    # `__a_`: an `_` follows, so the run opens and the parse recovers (to
    # `_a_` as emphasis), as before: the look-ahead asks only whether the
    # character comes again.
    recovered = c(rep(FALSE, 16), TRUE)
  )
  for (i in seq_len(nrow(cases))) {
    got <- inline_parse(cases$text[i])
    label <- substr(cases$text[i], 1, 20)
    expect_identical(got$children, cases$children[i], label = label)
    expect_false(got$error, label = label)
    expect_identical(got$recovered, cases$recovered[i], label = label)
  }
})

test_that("texts of 20,000 unclosable openers, which the fuzz reported hung, parse", {
  skip_if_not_installed("callr")
  # In a child, so that a parse that runs away again fails this test at the
  # bound (generous: the parses take about 2 s each) instead of holding up
  # the suite.
  found <- callr::r(function() {
    library(quillmoss)
    texts <- paste0(strrep(c("*", "_", "~"), 20000), "1")
    lapply(texts, function(text) {
      root <- tree_root(parse_text(text, quillmoss.markdowninline::language()))
      list(type = node_type(root), children = node_named_child_count(root),
           error = node_has_error(root), end = node_end_byte(root))
    })
  }, timeout = 600)
  for (got in found) {
    expect_identical(got, list(type = "inline", children = 0L, error = FALSE, end = 20001L))
  }
})
