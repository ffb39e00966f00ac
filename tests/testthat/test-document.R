skip_if_not_installed("quillmoss.markdown")
skip_if_not_installed("quillmoss.markdowninline")
skip_if_not_installed("quillmoss.r")
skip_if_not_installed("quillmoss.yaml")

point <- function(row, column) c(row = row, column = column)

# The bytes from `start` to `end` (0-based, end excluded) of a text.
text_bytes <- function(text, start, end) {
  piece <- rawToChar(charToRaw(text)[seq_len(end - start) + start])
  Encoding(piece) <- "UTF-8"
  piece
}

# An R Markdown document with a chunk of every kind. The non-ASCII title
# makes byte and character positions differ from the second line on.
rmd_lines <- c(
  "---",                                   # 1
  "title: \"Caf\u00e9 r\u00e9sum\u00e9\"", # 2
  "output: html_document",                 # 3
  "---",                                   # 4
  "",                                      # 5
  "The mean is `r mean(x)` and `{r} n`; `not r` is code.", # 6
  "",                                      # 7
  "```{r setup, include = FALSE}",         # 8
  "x <- c(1, 5, 9)",                       # 9
  "```",                                   # 10
  "",                                      # 11
  "```{r}",                                # 12
  "#| label: plot-x",                      # 13
  "plot(x)",                               # 14
  "```",                                   # 15
  "",                                      # 16
  "```{python, label = 'py'}",             # 17
  "print(len([1, 2]))",                    # 18
  "```",                                   # 19
  "",                                      # 20
  "```{stan}",                             # 21
  "parameters { real mu; }",               # 22
  "```",                                   # 23
  "",                                      # 24
  "- a list item",                         # 25
  "  ```{r nested}",                       # 26
  "  y <- 1",                              # 27
  "  z <- 2",                              # 28
  "  ```",                                 # 29
  "",                                      # 30
  "> ```r",                                # 31
  "> quoted <- TRUE",                      # 32
  "> ```",                                 # 33
  "",                                      # 34
  "```{r empty}",                          # 35
  "```"                                    # 36
)

test_that("parse_document() gives one row per chunk, in the order of the document", {
  doc <- parse_document(rmd_lines)
  expect_s3_class(doc, "quillmoss_document")
  expected <- data.frame(
    kind = c("yaml", "inline", "inline", "chunk", "chunk", "chunk", "chunk", "chunk", "display", "chunk"),
    engine = c(NA, "r", "r", "r", "r", "python", "stan", "r", NA, "r"),
    language = c("yaml", "r", "r", "r", "r", "python", "stan", "r", "r", "r"),
    label = c(NA, NA, NA, "setup", "plot-x", "py", NA, "nested", NA, "empty"),
    start_row = c(1L, 5L, 5L, 8L, 12L, 17L, 21L, 26L, 31L, 35L),
    end_row = c(3L, 5L, 5L, 9L, 14L, 18L, 22L, 28L, 32L, 35L),
    stringsAsFactors = FALSE
  )
  expect_equal(as.data.frame(unclass(doc)[names(expected)]), expected)
  expect_identical(attr(doc, "path"), NA_character_)
  expect_identical(attr(doc, "text"), paste0(paste(rmd_lines, collapse = "\n"), "\n"))
  expect_identical(node_type(tree_root(attr(doc, "markdown"))), "document")
  # A selection of columns prints as a plain data frame.
  expect_output(print(doc[c("kind", "label")]), "9  display   <NA>\n10   chunk  empty", fixed = TRUE)
})

test_that("every tree's first node lies where its text is in the document", {
  doc <- parse_document(rmd_lines)
  text <- attr(doc, "text")
  # What each chunk's code starts with, as written above.
  first_code <- c("title", "mean(x)", "n", "x <- c(1, 5, 9)", "#| label: plot-x", "print", NA,
    "y <- 1", "quoted <- TRUE", NA)
  for (i in seq_len(nrow(doc))) {
    tree <- doc$tree[[i]]
    if (is.na(first_code[[i]])) next
    first <- node_child(tree_root(tree), 1)
    start <- node_start_byte(first)
    expect_identical(node_text(first), text_bytes(text, start, node_end_byte(first)))
    expect_identical(unname(node_start_point(first)), text_point(text, start))
    expect_true(startsWith(node_text(first), first_code[[i]]), label = first_code[[i]])
    expect_identical(start, doc$start_byte[[i]])
    expect_identical(c(doc$start_row[[i]], doc$start_col[[i]]), text_point(text, start))
  }
  # A chunk of a language without a grammar package keeps its row.
  expect_null(doc$tree[[7]])
  # The empty chunk: an empty tree where its closing fence starts.
  empty <- tree_root(doc$tree[[10]])
  expect_identical(node_child_count(empty), 0L)
  expect_identical(node_start_point(empty), point(35L, 0L))
})

test_that("chunks in lists and block quotes are parsed without their indentation and markers", {
  doc <- parse_document(rmd_lines)
  nested <- doc$ranges[[8]]
  expect_identical(nrow(nested), 2L)
  expect_identical(nested$start_col, c(2, 2))
  root <- tree_root(doc$tree[[8]])
  expect_false(node_has_error(root))
  expect_identical(
    vapply(node_children(root), node_text, ""),
    c("y <- 1", "z <- 2")
  )
  expect_identical(node_start_point(node_child(root, 2)), point(27L, 2L))
  quoted <- tree_root(doc$tree[[9]])
  expect_false(node_has_error(quoted))
  expect_identical(node_start_point(quoted), point(31L, 2L))
})

test_that("inline chunks cover the code after the engine only", {
  doc <- parse_document(c(
    "A `r 1 + 1`, a `{python} len('ab')`, an `rx` and ``r not` ``.",
    "",
    "Across `r paste(",
    "'lines')`."
  ))
  inline <- doc[doc$kind == "inline", ]
  expect_identical(inline$language, c("r", "python", "r"))
  texts <- vapply(inline$tree, function(tree) node_text(tree_root(tree)), "")
  expect_identical(texts, c("1 + 1", "len('ab')", "paste(\n'lines')"))
  expect_identical(inline$start_col, c(5L, 25L, 10L))
  expect_false(any(vapply(inline$tree, function(t) node_has_error(tree_root(t)), TRUE)))
})

test_that("a chunk with a syntax error has an ERROR node and leaves the others alone", {
  doc <- parse_document(c(
    "```{r}", "x <- (1 +", "```", "",
    "```{r}", "y <- 2", "```"
  ))
  expect_true(node_has_error(tree_root(doc$tree[[1]])))
  second <- tree_root(doc$tree[[2]])
  expect_false(node_has_error(second))
  expect_identical(node_text(node_child(second, 1)), "y <- 2")
  expect_identical(node_start_point(second), point(5L, 0L))
  expect_match(format(doc)[[3]], "<tree, with errors>", fixed = TRUE)
})

test_that("a Markdown file with fenced r display blocks is read from its path", {
  path <- tempfile(fileext = ".md")
  on.exit(unlink(path))
  writeLines(c(
    "# Notes", "", "```r", "f <- function(a) a + 1", "```", "", "```", "plain text", "```",
    "", "~~~R", "f(2)", "~~~"
  ), path)
  doc <- parse_document(path)
  expect_identical(attr(doc, "path"), path)
  expect_identical(doc$kind, rep("display", 3))
  expect_identical(doc$engine, rep(NA_character_, 3))
  expect_identical(doc$language, c("r", NA, "r"))
  expect_null(doc$tree[[2]])
  expect_identical(node_type(node_child(tree_root(doc$tree[[1]]), 1)), "binary_operator")
  expect_identical(node_start_point(tree_root(doc$tree[[3]])), point(11L, 0L))
  expect_identical(format(doc)[[1]], sprintf(
    "<quillmoss_document> %s: 0 chunks, 0 inline chunks, 3 display blocks, no YAML header", basename(path)
  ))
})

test_that("the YAML header has a tree of its own; a document without one has no such row", {
  doc <- parse_document(rmd_lines)
  header <- tree_root(doc$tree[[1]])
  expect_identical(node_type(header), "stream")
  expect_false(node_has_error(header))
  keys <- query_captures(
    query_new(language_load("yaml"), "(block_mapping_pair key: (_) @key)"),
    header
  )
  expect_identical(keys$text, c("title", "output"))
  expect_identical(keys$start_row, c(1L, 2L))
  expect_identical(format(doc)[[1]], "<quillmoss_document> 6 chunks, 2 inline chunks, 1 display block, a YAML header")

  plain <- parse_document("Text only.\n\n---\n\nA rule above, no header.\n")
  expect_identical(nrow(plain), 0L)
  expect_identical(format(plain), "<quillmoss_document> 0 chunks, 0 inline chunks, no YAML header")
})

test_that("query_document() gives the captures of every chunk of the query's language", {
  doc <- parse_document(rmd_lines)
  text <- attr(doc, "text")
  calls <- query_new(language_load("r"), "(call function: (identifier) @fun)")
  found <- query_document(calls, doc)
  expect_identical(found$chunk, c(2L, 4L, 5L))
  expect_identical(found$text, c("mean", "c", "plot"))
  expect_identical(found$start_row, c(5L, 8L, 13L))
  for (i in seq_len(nrow(found))) {
    expect_identical(text_bytes(text, found$start_byte[[i]], found$end_byte[[i]]), found$text[[i]])
    expect_identical(node_text(found$node[[i]]), found$text[[i]])
  }
  # Three chunks, three trees: a plain list of nodes, which prints.
  expect_s3_class(found$node, "quillmoss_nodes")
  expect_length(format(found$node), 3L)
  expect_no_error(capture.output(print(found)))

  skip_if_not_installed("quillmoss.sql")
  none <- query_document(query_new(language_load("sql"), "(keyword_select) @k"), doc)
  expect_identical(nrow(none), 0L)
  expect_identical(names(none), names(found))
})

test_that("parse_document() and query_document() refuse what they cannot read", {
  expect_error(parse_document(1), "`path_or_text` must be the path of a document or its text, not the number 1.",
    fixed = TRUE)
  expect_error(parse_document("no-such-file.Rmd"), paste(
    "`path_or_text` names no file: \"no-such-file.Rmd\".",
    "Give text as a string with line breaks or as a vector of lines."
  ), fixed = TRUE)
  calls <- query_new(language_load("r"), "(identifier) @id")
  expect_error(query_document(calls, data.frame(x = 1)),
    "`doc` must be a quillmoss_document from parse_document(), not a data frame.", fixed = TRUE)
})

test_that("chunks that knitr runs are told from display blocks, as knitr's own pattern tells them", {
  info_strings <- c(
    "{r}", "{r setup}", "{r, echo = FALSE}", "{r setup, include = FALSE}", "{python}",
    "{Rcpp}", "{r}  ", "{ojs}", "r", "R", "{.r}", "{.r .numberLines}", "{{r}}", "",
    "python", "{r-label}", "{=html}", "sql title"
  )
  lines <- unlist(lapply(info_strings, function(info) c(paste0("```", info), "x <- 1", "```", "")))
  doc <- parse_document(lines)
  blocks <- doc[doc$kind %in% c("chunk", "display"), ]
  expect_identical(nrow(blocks), length(info_strings))
  # knitr's own chunk detection, line by line.
  skip_if_not_installed("knitr")
  runs <- grepl(knitr::all_patterns$md$chunk.begin, paste0("```", info_strings))
  expect_identical(blocks$kind, ifelse(runs, "chunk", "display"))
  # Display blocks keep their language and tree.
  expect_identical(blocks$language[info_strings %in% c("r", "R", "{.r}", "{.r .numberLines}")], rep("r", 4))
  for (i in which(blocks$language %in% "r")) {
    expect_identical(node_text(node_child(tree_root(blocks$tree[[i]]), 1)), "x <- 1")
  }
  expect_match(format(doc)[[1]], paste0(sum(!runs), " display blocks"), fixed = TRUE)
})

test_that("query_document() reads what knitr runs by default, display blocks on demand", {
  doc <- parse_document(c(
    "Inline `r a(1)`.", "",
    "```{r}", "b(2)", "```", "",
    "```r", "c(3)", "```", "",
    "```{.r}", "d(4)", "```"
  ))
  calls <- query_new(language_load("r"), "(call function: (identifier) @f)")
  cases <- list(
    list(NULL, c("a", "b")),
    list("display", c("c", "d")),
    list(c("chunk", "display"), c("b", "c", "d")),
    list(c("inline", "chunk", "display", "yaml"), c("a", "b", "c", "d"))
  )
  for (case in cases) {
    found <- if (is.null(case[[1]])) query_document(calls, doc) else query_document(calls, doc, kind = case[[1]])
    expect_identical(found$text, case[[2]])
    kinds <- if (is.null(case[[1]])) c("yaml", "chunk", "inline") else case[[1]]
    expect_true(all(doc$kind[found$chunk] %in% kinds))
  }
  expect_error(query_document(calls, doc, kind = "chunks"), class = "quillmoss_error",
    regexp = '`kind` must be one or more of "yaml", "chunk", "inline", "display", not the string "chunks".', fixed = TRUE)
})

test_that("an indented fence takes its indentation off each line of its code, as knitr does", {
  skip_if_not_installed("quillmoss.python")
  cases <- list(
    # lines, the code as knitr gives it
    list(c("Text.", "", "  ```{python}", "  if x:", "      y = 1", "  ```"), "if x:\n    y = 1\n"),
    list(c("   ```{r}", "   f(1)", "  g(2)", "     h(3)", "   ```"), "f(1)\ng(2)\n  h(3)\n"),
    list(c("- item", "", "    ```{python}", "    if x:", "        y = 1", "    ```"), "if x:\n    y = 1\n"),
    list(c("```{python}", "  if x:", "      y = 1", "```"), "  if x:\n      y = 1\n")
  )
  for (case in cases) {
    doc <- parse_document(case[[1]])
    chunk <- doc[doc$kind == "chunk", ]
    expect_identical(nrow(chunk), 1L)
    text <- attr(doc, "text")
    ranges <- chunk$ranges[[1]]
    code <- paste(vapply(seq_len(nrow(ranges)), function(i) {
      text_bytes(text, ranges$start_byte[[i]], ranges$end_byte[[i]])
    }, ""), collapse = "")
    expect_identical(code, case[[2]])
    # Every range's row and column are those of its first byte.
    for (i in seq_len(nrow(ranges))) {
      expect_equal(text_point(text, ranges$start_byte[[i]]), c(ranges$start_row[[i]], ranges$start_col[[i]]))
    }
    if (chunk$language == "python") {
      expect_false(tree_has_error(chunk$tree[[1]]), label = paste(case[[1]], collapse = "\n"))
    }
  }
})

# The inline chunks of a text as the inline grammar finds them when it reads
# each paragraph whole: what parse_document() must give, although it reads
# only the parts of paragraphs around places that start like an inline
# chunk. Each as c(start_byte, end_byte) of its code.
inline_chunks_read_whole <- function(text) {
  markdown <- parse_text(text, language_load("markdown"))
  inlines <- query_captures(
    query_new(language_load("markdown"), "(inline) @i (pipe_table_cell) @i"), tree_root(markdown)
  )$node
  parser <- parser_new(language_load("markdowninline"))
  spans <- query_new(language_load("markdowninline"), "(code_span) @span")
  found <- list()
  for (node in as.list(inlines)) {
    # The node's bytes less its named children's (container markers).
    cuts <- c(node_start_byte(node), rbind(
      vapply(as.list(node_children(node, named = TRUE)), node_start_byte, 1L),
      vapply(as.list(node_children(node, named = TRUE)), node_end_byte, 1L)
    ), node_end_byte(node))
    pieces <- matrix(cuts, ncol = 2, byrow = TRUE)
    pieces <- pieces[pieces[, 2] > pieces[, 1], , drop = FALSE]
    if (nrow(pieces) == 0) next
    points <- function(bytes) t(vapply(bytes, function(b) text_point(text, b), c(0, 0)))
    parser_set_included_ranges(parser, data.frame(
      start_byte = pieces[, 1], start_row = points(pieces[, 1])[, 1], start_col = points(pieces[, 1])[, 2],
      end_byte = pieces[, 2], end_row = points(pieces[, 2])[, 1], end_col = points(pieces[, 2])[, 2]
    ))
    tree <- parser_parse(parser, text)
    for (span in as.list(query_captures(spans, tree_root(tree))$node)) {
      delimiters <- Filter(function(n) node_type(n) == "code_span_delimiter", as.list(node_children(span)))
      if (length(delimiters) < 2) next
      open <- delimiters[[1]]
      close <- delimiters[[length(delimiters)]]
      if (node_end_byte(open) - node_start_byte(open) != 1) next
      code <- text_bytes(text, node_end_byte(open), node_start_byte(close))
      engine <- regmatches(code, regexpr("^(r|\\{[A-Za-z0-9_]+\\})[[:space:]]+", code))
      if (length(engine) == 1) {
        # A start on a container's marker moves past it.
        start <- node_end_byte(open) + nchar(engine, "bytes")
        marker <- which(cuts[-1] <= start & start < c(cuts[-1][-1], Inf))
        if (length(marker) == 1 && marker %% 2 == 1) {
          start <- cuts[-1][[marker + 1]]
        }
        found[[length(found) + 1]] <- c(start, node_start_byte(close))
      }
    }
  }
  matrix(as.integer(unlist(found)), ncol = 2, byrow = TRUE)
}

document_inline_chunks <- function(text) {
  doc <- parse_document(text)
  inline <- doc[doc$kind == "inline", ]
  unname(cbind(as.integer(inline$start_byte), as.integer(inline$end_byte)))
}

test_that("inline chunks are those the inline grammar finds reading whole paragraphs", {
  filler <- strrep("Prose with `code`, *emphasis* and [a link](https://x.org). ", 40)
  # The code each text's inline chunks hold, in order.
  cases <- list(
    list("A paragraph without a backtick, r or {r}.\n", character()),
    list("``r no`` and ```{r} no``` then `r yes` and `` `r no` ``.\n", "yes"),
    # A run of two inside a span of one closes it after its first backtick.
    list("`a `` `r x` b` c\n", "x"),
    list("An escaped \\` tick, then `r yes` and \\\\`r yes2`.\n", c("yes", "yes2")),
    # The escaped tick leaves the next one to pair with the chunk's opening.
    list("\\`r no` and `r no` here`\n", character()),
    list("Text `r paste(\n  a, b)` end\nmore `{python} len(\nx)` here\n", c("paste(\n  a, b)", "len(\nx)")),
    list("- item `r 1`\n  and `r\n  2` too\n", c("1", "2")),
    list("> quoted `r 3` and `r\n> 4`\n", c("3", "4")),
    list("| a | b |\n|---|---|\n| `r 5` | `{r} 6` |\n", c("5", "6")),
    list(paste0(filler, "`r far` ", filler, "\n"), "far"),
    # A run with no run of its length after it opens nothing.
    list(paste0("An `` unclosed pair, ", filler, "`r 7` end.\n"), "7"),
    list("Costs $5 and `r no` and $3, then `r 8`.\n", "8"),
    list("A `r with no closing tick\n\nnor here `{r}\n", character()),
    list("A <span title=\"`r no`\">`r 9`</span>\n", "9"),
    list("[text `r 10`](https://x.org) and [a](b `r 11`)\n", c("10", "11")),
    list(paste0("[ open ", filler, "`r 12`](x) end\n"), "12"),
    list("end `r 13`\n\n`r 14` start\n\n`a\n\n`r 15` c `\n", c("13", "14", "15")),
    # A `](` inside a span keeps the next paragraph out of this one's parse.
    list("[\n][\n`r\n]([prose\na`` `r x` ``r z`` \n]\n\n[prose\n\na`{r} y` ``r z``\n", "y")
  )
  for (case in cases) {
    text <- case[[1]]
    found <- document_inline_chunks(text)
    codes <- vapply(seq_len(nrow(found)), function(i) text_bytes(text, found[i, 1], found[i, 2]), "")
    expect_identical(codes, case[[2]], label = text)
    expect_identical(found, inline_chunks_read_whole(text), label = text)
  }
})

test_that("inline chunks read in parts of paragraphs are those of whole paragraphs, on random text", {
  # Pieces of inline Markdown that open, close or hide code spans and that
  # make or end the places where a paragraph may be cut.
  pieces <- c(
    "`r x` ", "`{r} y` ", "``r z`` ", "`", "``", "\\`", "\\", "$", "$$", "[", "]", "](", "(", ")",
    " ", "\n", "word ", "w", "*", "_", "`r ", "! ", "{r} ", "`r\n", "&", "\"", "`{python} 1`", "<b>", ">"
  )
  # Documents of up to `most` paragraphs, their lines made by `body()`,
  # some in a block quote or a list.
  random_text <- function(most, body, quoted) {
    paragraphs <- vapply(seq_len(sample(seq_len(most), 1)), function(j) {
      lines <- paste0("a", strsplit(gsub("\n+", "\n", body()), "\n", fixed = TRUE)[[1]])
      prefix <- sample(c("", "> ", "- "), 1, prob = c(1 - sum(quoted), quoted))
      paste0(prefix, lines, collapse = "\n")
    }, "")
    paste0(paste(paragraphs, collapse = "\n\n"), "\n")
  }
  set.seed(20270102)
  texts <- replicate(150, random_text(4, function() {
    paste(sample(pieces, sample(3:40, 1), replace = TRUE), collapse = "")
  }, c(0.25, 0.15)))
  # Prose with these pieces here and there, so that paragraphs are cut
  # into several parts and parts of several paragraphs parsed together.
  words <- c("word ", "prose ", " ", "\n", "x. ")
  texts <- c(texts, replicate(60, random_text(6, function() {
    n <- sample(20:200, 1)
    paste(ifelse(runif(n) < 0.8, sample(words, n, TRUE), sample(pieces, n, TRUE)), collapse = "")
  }, c(0.15, 0.15))))
  for (text in texts) {
    expect_identical(document_inline_chunks(text), inline_chunks_read_whole(text), label = encodeString(text))
  }
})

test_that("an inline chunk going on over lines of a list or block quote is parsed without their markers", {
  doc <- parse_document("> a `r f(1,\n> 2)` b\n\n- c `{r} g(\n  3)`\n")
  expect_identical(doc$kind, c("inline", "inline"))
  expect_identical(doc$ranges[[1]]$start_col, c(7, 2))
  expect_identical(doc$ranges[[2]]$start_row, c(3, 4))
  for (i in 1:2) {
    root <- tree_root(doc$tree[[i]])
    expect_false(node_has_error(root))
    expect_identical(node_type(node_child(root, 1)), "call")
  }
  expect_identical(node_start_point(node_child(tree_root(doc$tree[[2]]), 1)), point(3L, 9L))
})
