# Row and byte column of a byte offset into the first element of `text`; an
# offset behind the end of the text gets the point where the text ends.
text_point <- function(text, offset) {
  bytes <- charToRaw(text[1])
  offset <- min(offset, length(bytes))
  before <- bytes[seq_len(offset)]
  newlines <- which(before == as.raw(10))
  row <- length(newlines)
  column <- offset - if (row > 0) max(newlines) else 0
  as.integer(c(row, column))
}
