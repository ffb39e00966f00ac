# A UTF-8 file of `text` at `name` under `dir`, its directories made.
write_text <- function(text, dir, name) {
  path <- file.path(dir, name)
  dir.create(dirname(path), recursive = TRUE, showWarnings = FALSE)
  writeBin(charToRaw(enc2utf8(text)), path)
  path
}
