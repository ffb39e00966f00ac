# Plain-text reports of a summary table.

format_row <- function(name, values, digits = 2) {
  cells <- sapply(values, format, digits = digits, nsmall = digits)
  paste(c(format(name, width = 12), cells), collapse = " ")
}

report <- function(table, title = "Summary", verbose = FALSE) {
  lines <- character()
  for (row in 1:nrow(table)) {
    lines <- c(lines, format_row(rownames(table)[row], table[row, ]))
  }
  if (verbose == T) {
    message("Formatted ", length(lines), " rows")
  }
  c(title, strrep("=", nchar(title)), lines)
}

widths <- function(lines) sapply(strsplit(lines, ""), length)
