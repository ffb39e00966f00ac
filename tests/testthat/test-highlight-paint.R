# The painter behind highlight(): spans of theme classes over a text,
# written out as HTML or terminal colours in one native pass. The rule where
# spans overlap was pinned on the vectorised R painter it replaced: these
# expectations are what that painter wrote.

render_spans <- get("render_spans", envir = asNamespace("quillmoss"))
class_codes <- get("class_codes", envir = asNamespace("quillmoss"))

# Spans as rows of (start, end, class name, layer); NA is a capture name
# that no theme class matches.
spans <- function(...) {
  rows <- list(...)
  list(list(
    start = vapply(rows, function(r) r[[1]], 1),
    end = vapply(rows, function(r) r[[2]], 1),
    class = class_codes(vapply(rows, function(r) as.character(r[[3]]), "")),
    layer = vapply(rows, function(r) as.integer(r[[4]]), 1L)
  ))
}

span <- function(class, text) sprintf("<span class=\"qm-%s\">%s</span>", class, text)

test_that("where spans overlap, the higher layer, then the narrower span, then the later one wins", {
  cases <- list(
    nested = list(spans(list(0, 10, "string", 0), list(3, 5, "escape", 0)),
      paste0(span("string", "012"), span("escape", "34"), span("string", "56789"))),
    same_stretch_later_wins = list(spans(list(0, 4, "variable", 0), list(0, 4, "function", 0)),
      paste0(span("function", "0123"), "456789")),
    same_stretch_order_matters = list(spans(list(0, 4, "function", 0), list(0, 4, "variable", 0)),
      paste0(span("variable", "0123"), "456789")),
    crossing_narrower_wins = list(spans(list(0, 6, "keyword", 0), list(4, 8, "string", 0)),
      paste0(span("keyword", "0123"), span("string", "4567"), "89")),
    crossing_same_width = list(spans(list(0, 4, "keyword", 0), list(2, 6, "string", 0)),
      paste0(span("keyword", "01"), span("string", "2345"), "6789")),
    crossing_same_width_reversed = list(spans(list(2, 6, "string", 0), list(0, 4, "keyword", 0)),
      paste0(span("keyword", "0123"), span("string", "45"), "6789")),
    embedded_layer_over_narrower_host = list(spans(list(2, 4, "number", 0), list(0, 8, "string", 1)),
      paste0(span("string", "01234567"), "89")),
    layer_whatever_the_order = list(spans(list(0, 8, "string", 1), list(2, 4, "number", 0)),
      paste0(span("string", "01234567"), "89")),
    none_paints_plain = list(spans(list(0, 8, "string", 0), list(2, 4, "none", 0)),
      paste0(span("string", "01"), "23", span("string", "4567"), "89")),
    adjacent_runs_of_one_class_merge = list(
      spans(list(0, 1, "punctuation", 0), list(1, 2, "punctuation", 0), list(2, 3, "operator", 0)),
      paste0(span("punctuation", "01"), span("operator", "2"), "3456789")),
    unmatched_empty_and_past_the_end = list(
      spans(list(0, 3, NA, 0), list(5, 5, "string", 0), list(6, 8, "number", 0), list(8, 40, "comment", 0)),
      paste0("012345", span("number", "67"), span("comment", "89"))),
    no_spans = list(spans(), "0123456789")
  )
  for (name in names(cases)) {
    expect_identical(render_spans("0123456789", cases[[name]][[1]], "html"), cases[[name]][[2]],
      label = name)
  }
  # Spans out of the order of their starts, as layers come.
  shuffled <- spans(list(6, 8, "number", 0), list(0, 10, "string", 0), list(1, 2, "keyword", 2))
  expect_identical(render_spans("0123456789", shuffled, "html"), paste0(
    span("string", "0"), span("keyword", "1"), span("string", "2345"), span("number", "67"),
    span("string", "89")
  ))
})

test_that("HTML escapes &, < and > everywhere and keeps multibyte characters whole", {
  text <- "a&b<c>\"d\" \u00e9\u20ac\U0001F600 z"
  html <- render_spans(text, spans(list(2, 9, "string", 0), list(10, 19, "comment", 0)), "html")
  # Quotes stay: the text only ever lands in element content.
  expect_identical(html, paste0(
    "a&amp;", span("string", "b&lt;c&gt;\"d\""), " ", span("comment", "\u00e9\u20ac\U0001F600"), " z"
  ))
  expect_identical(Encoding(html), "UTF-8")
  expect_identical(render_spans("", spans(list(0, 3, "string", 0)), "html"), "")
})

test_that("terminal colours end before each line break inside a coloured run", {
  text <- "ab\ncd\n\nef\ng"
  # `variable` has no colour: its line breaks stay as they are.
  expect_identical(
    render_spans(text, spans(list(0, 5, "string", 0), list(5, 7, "comment", 0),
      list(7, 11, "variable", 0)), "ansi"),
    "\033[32mab\033[0m\n\033[32mcd\033[0m\033[90m\033[0m\n\033[90m\033[0m\n\033[90m\033[0mef\ng"
  )
  expect_identical(
    render_spans(text, spans(list(0, 3, "string", 0), list(3, 6, "comment", 0),
      list(6, 11, "keyword", 0)), "ansi"),
    paste0("\033[32mab\033[0m\n\033[32m\033[0m\033[90mcd\033[0m\n\033[90m\033[0m\033[35m\033[0m\n",
      "\033[35mef\033[0m\n\033[35mg\033[0m")
  )
  # No HTML escapes in a terminal.
  expect_identical(render_spans("<&>", spans(list(0, 1, "keyword", 0)), "ansi"), "\033[35m<\033[0m&>")
})

test_that("the painting routine refuses span tables it cannot use", {
  open <- c("<a>", "<b>")
  close <- c("</a>", "</b>")
  table <- function(start = 0L, end = 2L, class = 1L, layer = 0L) list(start, end, class, layer)
  cases <- list(
    list(table(start = -1L), "span 1 has a missing or negative position"),
    list(table(end = NA_integer_), "span 1 has a missing or negative position"),
    list(table(layer = NA_integer_), "span 1 has a missing layer"),
    list(table(class = 3L), "span 1 has class 3; the classes are 0 to 2"),
    list(table(class = -1L), "span 1 has class -1; the classes are 0 to 2"),
    list(table(start = 0:1), "`spans$end` must be an integer vector of the same length as `spans$start`"),
    list(table(layer = 0), "`spans$layer` must be an integer vector of the same length as `spans$start`"),
    list(list(0L, 1L, 1L), "`spans` must be a list of four integer vectors: start, end, class, layer"),
    list(table(start = 1L, end = 3L), "a span starts or ends inside a character, at byte 1")
  )
  for (case in cases) {
    expect_error(native("c_qm_highlight_render", "\u00e9x", case[[1]], open, close, TRUE), case[[2]],
      fixed = TRUE)
  }
  expect_error(native("c_qm_highlight_render", "x", table(), "<a>", close, TRUE),
    "`close` must be a character vector with one tag per class", fixed = TRUE)
  expect_error(native("c_qm_highlight_render", "x", table(), c("<a>", NA), close, TRUE),
    "`open` must not hold NA", fixed = TRUE)
  # An NA class leaves its span out, whatever its positions.
  expect_identical(
    native("c_qm_highlight_render", "xy", table(start = -5L, class = NA_integer_), open, close, TRUE),
    "xy"
  )
})
