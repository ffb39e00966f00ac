# The module's patches to the grammar's scanner (patches/*.patch).
skip_if_not_installed("quillmoss")

test_that("nesting deeper than the scanner's state can hold parses, bounded", {
  skip_if_not_installed("callr")
  # Before, 255 nested block sequences wrote past the runtime's
  # serialization buffer and ended R: a child process parses them, alone
  # and in a document's header.
  got <- callr::r(function() {
    library(quillmoss)
    yaml <- language_load("yaml")
    sequences <- function(text) {
      tree <- parse_text(text, yaml)
      found <- query_captures(query_new(yaml, "(block_sequence) @s"), tree_root(tree))
      c(sequences = nrow(found), error = node_has_error(tree_root(tree)))
    }
    list(
      depths = sapply(c(10, 253, 254, 255, 20000), function(n) {
        sequences(paste0(strrep("- ", n), "x\n"))
      }),
      header = {
        doc <- parse_document(paste0("---\ntitle: x\nitems:\n", strrep("- ", 255), "x\n---\n\n# Text\n"))
        yaml_tree <- doc$tree[[which(doc$kind == "yaml")[1]]]
        node_has_error(tree_root(yaml_tree))
      }
    )
  })
  # 253 levels below the root fit in the state; deeper ones are left out,
  # and the text nested deeper has an ERROR node.
  expect_identical(unname(got$depths["sequences", ]), c(10L, 253L, 253L, 253L, 253L))
  expect_identical(unname(got$depths["error", ]), c(0L, 0L, 1L, 1L, 1L))
  expect_true(got$header)
})
