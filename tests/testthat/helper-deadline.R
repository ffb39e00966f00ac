# Large texts of real code that every installation of R has, for parses cut
# by deadlines: R (the functions of R's own packages, deparsed) and C (R's
# own headers), repeated up to `bytes`.
deadline_texts <- function(bytes = 4e6) {
  r_code <- unlist(lapply(c("base", "stats", "utils", "methods", "tools"), function(package) {
    ns <- asNamespace(package)
    unlist(lapply(sort(ls(ns, all.names = TRUE)), function(name) {
      value <- get(name, ns)
      if (is.function(value)) c(paste0("`", name, "` <-"), deparse(value))
    }))
  }))
  headers <- sort(list.files(R.home("include"), "[.]h$", recursive = TRUE, full.names = TRUE))
  c_code <- unlist(lapply(headers, readLines, warn = FALSE))
  grow <- function(lines) {
    text <- paste(lines, collapse = "\n")
    text <- enc2utf8(text)
    strrep(paste0(text, "\n"), ceiling(bytes / nchar(text, "bytes")))
  }
  list(r = grow(r_code), c = grow(c_code))
}

# Parses `text` under `us`-microsecond deadlines until `cuts` parses were
# cut short (or one finished), then with no deadline: the tree that a
# caller retrying after timeouts ends with.
parse_after_cuts <- function(parser, text, us, cuts) {
  for (k in seq_len(cuts)) {
    tree <- tryCatch(parser_parse(parser, text, timeout_us = us), quillmoss_timeout = function(e) NULL)
    if (!is.null(tree)) return(tree)
  }
  parser_parse(parser, text)
}
