# Ctrl-C during long native work: a parse, a query, a descendant table. R
# gets control back soon, and the parser, the trees and the runtime's memory
# are as they were. Timings are asserted generously here; bench/interrupt.R
# prints the figures.

test_that("SIGINT stops parses, queries and descendant tables, and leaves nothing behind", {
  skip_on_os("windows")
  skip_if_not_installed("processx")

  result <- interrupt_rounds(5e6, rounds = 3, kinds = c("parse", "query", "descendants"))

  for (kind in names(result$seconds)) {
    seconds <- result$seconds[[kind]]
    # Every piece of work was long enough to be interrupted.
    expect_false(anyNA(seconds), label = kind)
    expect_true(all(seconds < 5), label = kind)
  }
  # A parse stopped by Ctrl-C is not kept for resuming.
  expect_false(result$kept)
  # Interrupted parses, queries and tables hold no runtime memory.
  expect_identical(result$live_end, result$live_warm)
  expect_identical(result$check, "(document (object (pair key: (string (string_content)) value: (array (number) (true)))))")
})
