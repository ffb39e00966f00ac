# Ctrl-C during long native work: a parse, a query, a descendant table. R
# gets control back soon, and the parser, the trees and the runtime's memory
# are as they were. Timings are asserted generously here; bench/interrupt.R
# prints the figures.

test_that("SIGINT stops parses, queries and descendant tables, and leaves nothing behind", {
  skip_on_os("windows")
  skip_if_not_installed("processx")

  # The signal comes 0.1 s into each piece, well inside even on a fast machine.
  result <- interrupt_rounds(5e6, rounds = 3, kinds = c("parse", "query", "descendants"), delay = 0.1)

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

test_that("SIGINT stops the changed ranges of two trees that differ throughout", {
  skip_on_os("windows")
  skip_if_not_installed("processx")

  # 12 MB of JSON whose every key was renamed: the walk takes about a
  # second unloaded, so the signal lands inside it, where the handler must
  # see it before the call returns.
  result <- interrupt_rounds(12e6, rounds = 2, kinds = "changed")
  expect_false(anyNA(result$seconds$changed))
  expect_true(all(result$seconds$changed < 5))
  expect_identical(result$live_end, result$live_warm)
})

test_that("SIGINT stops highlighting a page of many injected regions", {
  skip_on_os("windows")
  skip_if_not_installed("processx")
  for (package in c("quillmoss.html", "quillmoss.javascript")) skip_if_not_installed(package)

  # 3 MB of HTML in some 35,000 scripts: the outer parse takes a small part
  # of the time, the parses and queries of the regions the rest, and the
  # signal lands in one or the other. The parsers, trees and cursors of the
  # pass are gone after it either way.
  result <- interrupt_rounds(3e6, rounds = 2, kinds = "highlight")
  expect_false(anyNA(result$seconds$highlight))
  expect_true(all(result$seconds$highlight < 5))
  expect_identical(result$live_end, result$live_warm)
})

test_that("a signal after the work ended, or sent again, never ends the child", {
  skip_on_os("windows")
  skip_if_not_installed("processx")

  # The quick parse is over long before its signal arrives.
  result <- interrupt_rounds(5e6, rounds = 2, kinds = c("quick", "parse"), delay = 0.25)
  expect_true(all(is.na(result$seconds$quick)))
  # Its signal was answered by its own handler, not by the next piece's:
  # each parse is stopped by its own signal, after it was sent.
  expect_false(anyNA(result$seconds$parse))
  expect_true(all(result$seconds$parse >= 0))
  expect_identical(result$check, "(document (object (pair key: (string (string_content)) value: (array (number) (true)))))")

  # Signals sent again and again while the child answers land anywhere,
  # between pieces of work too.
  result <- interrupt_rounds(2e6, rounds = 2, kinds = c("quick", "parse"), delay = 0, resend = 0.01)
  expect_identical(result$check, "(document (object (pair key: (string (string_content)) value: (array (number) (true)))))")
})
