# The edit between two texts, found natively, against the R implementation
# it replaced (kept here as the oracle, unchanged).

skip_if_not_installed("quillmoss.json")

oracle_edit <- function(old, new) {
  old_bytes <- charToRaw(old)
  new_bytes <- charToRaw(new)
  old_n <- length(old_bytes)
  new_n <- length(new_bytes)
  shortest <- min(old_n, new_n)

  differs <- which(old_bytes[seq_len(shortest)] != new_bytes[seq_len(shortest)])
  prefix <- if (length(differs) > 0) differs[[1]] - 1L else shortest
  while (prefix > 0 && prefix < old_n && oracle_continuation(old_bytes[[prefix + 1L]])) {
    prefix <- prefix - 1L
  }

  room <- shortest - prefix
  tail_old <- old_bytes[old_n - seq_len(room) + 1L]
  tail_new <- new_bytes[new_n - seq_len(room) + 1L]
  differs <- which(tail_old != tail_new)
  suffix <- if (length(differs) > 0) differs[[1]] - 1L else room
  while (suffix > 0 && oracle_continuation(old_bytes[[old_n - suffix + 1L]])) {
    suffix <- suffix - 1L
  }

  start <- oracle_point(old_bytes, prefix)
  old_end <- oracle_point(old_bytes, old_n - suffix)
  new_end <- oracle_point(new_bytes, new_n - suffix)
  c(
    start_byte = prefix, old_end_byte = old_n - suffix, new_end_byte = new_n - suffix,
    start_row = start[[1]], start_col = start[[2]],
    old_end_row = old_end[[1]], old_end_col = old_end[[2]],
    new_end_row = new_end[[1]], new_end_col = new_end[[2]]
  ) + 0
}

oracle_continuation <- function(byte) bitwAnd(as.integer(byte), 0xC0L) == 0x80L

oracle_point <- function(bytes, offset) {
  newlines <- which(bytes[seq_len(offset)] == as.raw(10L))
  if (length(newlines) == 0) {
    return(c(0, offset))
  }
  c(length(newlines), offset - newlines[[length(newlines)]])
}

utf8 <- function(x) enc2utf8(x)
lines <- "first line\nsecond \u00fcber line\r\nthird\n\nlast \u540d\u524d"

# old, new, and the edit's byte fields where pinning them shows the rule.
edit_cases <- list(
  "ascii change" = list("abcdef", "abXdef", c(2, 3, 3)),
  "ascii insert in the middle" = list("abcdef", "abcXYdef", c(3, 3, 5)),
  "insert at the start" = list("abc", "Xabc", c(0, 0, 1)),
  "insert at the end" = list("abc", "abcX", c(3, 3, 4)),
  "delete at the start" = list("Xabc", "abc", c(0, 1, 0)),
  "delete at the end" = list("abcX", "abc", c(3, 4, 3)),
  "delete in the middle" = list(lines, sub("second", "", lines), NULL),
  "identical" = list(lines, lines, NULL),
  "both empty" = list("", "", c(0, 0, 0)),
  "from empty" = list("", lines, NULL),
  "to empty" = list(lines, "", NULL),
  "old is a prefix of new" = list("ab\u00e9", "ab\u00e9\u00e9", c(4, 4, 6)),
  "new is a prefix of old" = list("ab\u00e9\u00e9", "ab\u00e9", c(4, 6, 4)),
  "letters sharing a lead byte" = list("Z\u00fcrich", "Z\u00f6rich", c(1, 3, 3)),
  "letters sharing a last byte" = list("a\u00e9b", "a\u00c9b", NULL),
  "three-byte letters sharing two bytes" = list("x\u540dy", "x\u540ey", c(1, 4, 4)),
  "four-byte letter inserted" = list("a\u00e9b", "a\u00e9\U0001F600b", c(3, 3, 7)),
  "four-byte letter replaced" = list("a\U0001F600b", "a\U0001F601b", c(1, 5, 5)),
  "multibyte at the start" = list("\u00e9abc", "\u00e8abc", c(0, 2, 2)),
  "multibyte at the end" = list("abc\u00e9", "abc\u00e8", c(3, 5, 5)),
  "repeated text" = list("[1, 1]", "[1, 1, 1]", c(5, 5, 8)),
  "repeated multibyte text" = list("\u00e9\u00e9", "\u00e9\u00e9\u00e9", c(4, 4, 6)),
  "CRLF line breaks" = list("a\r\nb\r\nc", "a\r\nb\r\nXc", NULL),
  "CR becomes CRLF" = list("a\rb", "a\r\nb", c(2, 2, 3)),
  "line break inserted" = list(lines, sub("third", "thi\nrd", lines), NULL),
  "line break deleted" = list(lines, sub("\n\n", "\n", lines), NULL),
  "change on the last line" = list(lines, sub("last", "LAST", lines), NULL),
  "all different" = list("abc", "\u00e9\u00e8", c(0, 3, 4))
)

test_that("the native edit equals the R implementation it replaced", {
  json <- json_lang()
  for (case in names(edit_cases)) {
    old <- utf8(edit_cases[[case]][[1]])
    new <- utf8(edit_cases[[case]][[2]])
    expected <- oracle_edit(old, new)
    expect_identical(tree_edit(parse_text(old, json), new), expected, label = case)
    # Both directions: a deletion is the insertion read backwards.
    expect_identical(.Call(quillmoss:::c_text_edit, new, old), oracle_edit(new, old), label = case)
    bytes <- edit_cases[[case]][[3]]
    if (!is.null(bytes)) {
      expect_identical(unname(expected[1:3]), bytes, label = case)
    }
  }
})

test_that("the native edit agrees with the R one on random edits of multibyte text", {
  set.seed(11)
  alphabet <- utf8(c("a", "b", "\n", "\r", "\u00e9", "\u00e8", "\u540d", "\U0001F600"))
  for (i in 1:300) {
    old <- paste(sample(alphabet, sample(0:12, 1), replace = TRUE), collapse = "")
    chars <- strsplit(old, "")[[1]]
    at <- sample(0:length(chars), 1)
    cut <- sample(0:min(3, length(chars) - at), 1)
    inserted <- sample(alphabet, sample(0:3, 1), replace = TRUE)
    new <- paste(c(chars[seq_len(at)], inserted, chars[seq_along(chars) > at + cut]), collapse = "")
    expect_identical(.Call(quillmoss:::c_text_edit, old, new), oracle_edit(old, new),
      label = sprintf("%s -> %s", encodeString(old), encodeString(new)))
  }
})

test_that("the edit routine refuses what is not a text", {
  expect_error(.Call(quillmoss:::c_text_edit, 1, "a"),
    "`old_text` must be a character vector with at least one element, not a double vector",
    fixed = TRUE)
  expect_error(.Call(quillmoss:::c_text_edit, "a", character()),
    "`new_text` must be a character vector with at least one element, not an empty character vector",
    fixed = TRUE)
  expect_error(.Call(quillmoss:::c_text_edit, NA_character_, "a"), "the texts must not be NA", fixed = TRUE)
})

test_that("long texts give the R implementation's edit wherever the change lies", {
  # Changes near the start, in the middle and near the end of a 20 KB text,
  # and on either side of every 4 KB boundary that the native search steps by.
  line <- utf8("caf\u00e9 <- function(x) x + \u540d\u524d\r\n")
  old <- strrep(line, 600)
  n <- nchar(old, "bytes")
  for (at in c(0, 1, 4095, 4096, 4097, 8191, 8192, n %/% 2, n - 4097, n - 4096, n - 1, n)) {
    for (change in list(c(0, "X"), c(2, ""), c(1, "\u00e9\n"))) {
      bytes <- charToRaw(old)
      cut <- min(as.numeric(change[[1]]), n - at)
      new <- rawToChar(c(bytes[seq_len(at)], charToRaw(change[[2]]), bytes[seq_len(n - at - cut) + at + cut]))
      Encoding(new) <- "UTF-8"
      expect_identical(.Call(quillmoss:::c_text_edit, old, new), oracle_edit(old, new),
        label = sprintf("at %d, %s", at, paste(change, collapse = " ")))
      expect_identical(.Call(quillmoss:::c_text_edit, new, old), oracle_edit(new, old),
        label = sprintf("back at %d, %s", at, paste(change, collapse = " ")))
    }
  }
})
