# The module's patches to the grammar's scanner (patches/*.patch).
skip_if_not_installed("quillmoss")

# The first fenced code block of `text`: how many fence delimiters it has
# (2 when it is closed) and its code.
first_fence <- function(text) {
  tree <- parse_text(text, language())
  query <- query_new(language(), "(fenced_code_block) @block")
  block <- query_captures(query, tree_root(tree))$node[[1]]
  parts <- node_children(block, named = TRUE)
  types <- vapply(parts, node_type, "")
  code <- parts[types == "code_fence_content"]
  list(
    delimiters = sum(types == "fenced_code_block_delimiter"),
    code = if (length(code) > 0) node_text(code[[1]]) else "",
    error = node_has_error(tree_root(tree))
  )
}

test_that("a closing fence followed by spaces or tabs closes the block", {
  # text, whether the second fence closes the block, the block's code.
  # CommonMark's rules: at least as long as the opening fence, of the same
  # character, indented by at most three spaces, followed by blanks only.
  fences <- data.frame(
    text = c(
      "```\nx\n```\ny\n",
      "```\nx\n``` \ny\n",
      "```\nx\n```\t\ny\n",
      "```\nx\n``` \t \ny\n",
      "```\nx\n``` \r\ny\r\n",
      "```{r}\nx\n```  \ny\n",
      "```\nx\n````\ny\n",
      "```\nx\n```` \ny\n",
      "   ```\nx\n   ``` \ny\n",
      "~~~\nx\n~~~\ny\n",
      "~~~\nx\n~~~ \ny\n",
      "````\nx\n``` \ny\n````\n",
      "~~~\nx\n``` \ny\n~~~\n",
      "```\nx\n``` z\ny\n```\n",
      "- a\n\n  ```\n  x\n  ``` \n- b\n",
      "> ```\n> x\n> ``` \n> y\n",
      "> ```\n> x\n> ```\t\n\ny\n"
    ),
    closes_at_second = c(
      TRUE, TRUE, TRUE, TRUE, TRUE, TRUE, TRUE, TRUE, TRUE, TRUE, TRUE,
      # A shorter fence, another character, a fence with text after it:
      # code, up to the third fence.
      FALSE, FALSE, FALSE,
      TRUE, TRUE, TRUE
    ),
    code = c(
      rep("x\n", 11),
      "x\n``` \ny\n", "x\n``` \ny\n", "x\n``` z\ny\n",
      # Inside a list item or a quote, the code ends with the next line's
      # continuation (its indentation or `> `), as the grammar has it.
      "x\n  ", "x\n> ", "x\n> "
    )
  )
  for (i in seq_len(nrow(fences))) {
    got <- first_fence(fences$text[i])
    label <- encodeString(fences$text[i], quote = '"')
    expect_identical(got$delimiters, 2L, label = label)
    expect_identical(got$code, fences$code[i], label = label)
    expect_false(got$error, label = label)
  }
  # The closing fence token is the delimiters alone; the blanks after it
  # are not part of it.
  tree <- parse_text("```\nx\n``` \t\ny\n", language())
  found <- captures_of(tree, "(fenced_code_block_delimiter) @fence")
  expect_identical(found$text, c("```", "```"))
  expect_identical(node_type(node_parent(node_at(tree, "y"))), "paragraph")
})

test_that("nesting deeper than the scanner's state can hold parses, bounded", {
  skip_if_not_installed("callr")
  # Before, 255 nested quotes or about 300 nested list items wrote past the
  # runtime's serialization buffer and ended R: a child process parses them.
  counts <- callr::r(function() {
    library(quillmoss)
    md <- language_load("markdown")
    count <- function(tree, type) {
      nrow(query_captures(query_new(md, sprintf("(%s) @b", type)), tree_root(tree)))
    }
    nested_list <- function(n) {
      paste0(strrep(" ", 2 * (seq_len(n) - 1)), "- a\n", collapse = "")
    }
    sapply(c(253, 254, 255, 300, 20000), function(n) {
      quotes <- parse_text(paste0(strrep("> ", n), "x\n"), md)
      items <- parse_text(nested_list(min(n, 2000)), md)
      c(quotes = count(quotes, "block_quote"), quote_error = node_has_error(tree_root(quotes)),
        items = count(items, "list_item"), item_error = node_has_error(tree_root(items)))
    })
  })
  # Up to 254 blocks open at once; markers deeper than that are text of the
  # innermost block, without an ERROR node.
  expect_identical(unname(counts["quotes", ]), c(253L, 254L, 254L, 254L, 254L))
  expect_identical(unname(counts["items", ]), c(253L, 254L, 254L, 254L, 254L))
  expect_true(all(counts[c("quote_error", "item_error"), ] == 0))
})
