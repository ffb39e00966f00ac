# Documents: R Markdown, Quarto and Markdown files, their YAML header and
# their code chunks, each chunk parsed in place in the whole document.

#' Parse an R Markdown, Quarto or Markdown document
#'
#' `parse_document()` parses a `.Rmd`, `.qmd` or `.md` document with the
#' Markdown grammar, then parses its YAML header and each of its code chunks
#' with the grammar of its language. Every chunk is parsed through included
#' ranges (see [parser_set_included_ranges()]) over the whole document, so
#' every position in every tree (bytes, rows, columns) is a position in the
#' document: a node's row plus one is its line in the file.
#' `query_document()` runs one query over every chunk of the query's
#' language and gives the captures of all of them in one data frame. By
#' default it reads what knitr and Quarto run, the chunks and inline
#' chunks, and the YAML header; `kind` chooses other rows: `"display"` for
#' display blocks only, or `c("chunk", "display")` for code of both.
#'
#' @section What is a chunk:
#' * The YAML header between `---` lines at the very top (`kind` `"yaml"`;
#'   the delimiter lines are left out). A document without one simply has
#'   no such row. A TOML header between `+++` lines gets a row of language
#'   `"toml"`, without a tree.
#' * Every knitr or Quarto chunk (`kind` `"chunk"`): a fenced block whose
#'   info string is an engine in braces, as knitr finds them
#'   (```` ```{r label, echo = FALSE} ````, ```` ```{python} ````; the
#'   pattern of `knitr::all_patterns$md`), also inside lists and block
#'   quotes, where the indentation and `>` markers before each line are left
#'   out of the parse. A chunk's range is the code between its fences.
#'   Chunk options written as comments (`#| echo: false`) are part of the
#'   chunk: they are comments of its language, as knitr and Quarto read them
#'   too.
#' * Every other fenced code block (`kind` `"display"`): blocks that knitr
#'   and Quarto show but do not run, such as ```` ```r ````, `~~~python`,
#'   ```` ```{.r} ```` (pandoc attributes), ```` ```{{r}} ```` (a chunk shown
#'   as written) or a block without an info string. They are parsed as
#'   chunks are, in the language of their info string. A fence inside a
#'   block of a longer fence (a chunk shown in a ````` ```` md ````` block)
#'   is text of that block, as Markdown reads it; knitr, which reads fences
#'   line by line, would run it.
#' * Every inline chunk (`kind` `"inline"`): `` `r expr` `` (knitr) and
#'   `` `{r} expr` `` (Quarto, any engine in braces) in a paragraph, a
#'   heading or a table cell, found with the Markdown inline grammar, so
#'   that code spans in escapes or other code are not mistaken for chunks.
#'   The range is `expr`; an inline chunk that goes on over lines of a list
#'   item or block quote is parsed without the indentation and `>` markers
#'   of those lines, as a chunk is.
#'
#' The `language` of a chunk is the grammar it is parsed with, from its
#' engine (`{r}`, `{python}`) or info string (```` ```sql ````), with the
#' aliases `R`, `Rscript` (r), `sh` (bash), `Rcpp`, `c++` (cpp), `js`
#' (javascript) and `yml` (yaml); an engine option such as
#' `{r, engine = "python"}` takes precedence. It is `NA` for a block with no
#' info string. A chunk whose grammar package (`quillmoss.<language>`) is not
#' installed, or whose language has none, keeps its row, with a `NULL` tree.
#'
#' The `label` is the first unnamed chunk option (`{r setup, ...}`), a
#' `label =` option, or a `#| label:` line at the top of the chunk (the
#' latter wins, as in knitr); `NA` without one.
#'
#' A text that does not end with a line break is given one, as the Markdown
#' grammar needs it to close a block on the last line; no position changes.
#'
#' @param path_or_text The path of a document, or its text: a single string
#'   with a line break, or a character vector of lines (as from
#'   [readLines()]), which are joined with line breaks. A single string
#'   without a line break is read as a path.
#' @param query A `quillmoss_query`.
#' @param kind The kinds of rows to query, any of `"yaml"`, `"chunk"`,
#'   `"inline"` and `"display"`.
#' @param doc A `quillmoss_document`.
#' @param x A `quillmoss_document`.
#' @param ... Ignored.
#'
#' @return `parse_document()`: a `quillmoss_document`, a data frame with one
#'   row per chunk in the order of the document and the columns
#'   * `kind`: `"yaml"`, `"chunk"`, `"inline"` or `"display"`;
#'   * `engine`: the knitr or Quarto engine of a chunk in braces
#'     (`"r"`, `"python"`, `"Rcpp"`), `NA` for a display block or the
#'     header;
#'   * `language`, `label`: as above;
#'   * `start_byte`, `end_byte`, `start_row`, `start_col`, `end_row`,
#'     `end_col`: the range of the chunk's code in the document (0-based,
#'     columns in bytes);
#'   * `ranges`: the included ranges it was parsed through, a data frame
#'     each (several for a chunk in a list or block quote);
#'   * `tree`: its `quillmoss_tree`, or `NULL`.
#'
#'   The attributes `text` (the document's text), `path` (or `NA`) and
#'   `markdown` (the Markdown tree of the whole document) go with it; a
#'   subset of rows keeps the class but not these attributes.
#'
#'   `query_document()`: a data frame laid out as the result of
#'   [query_captures()], with a first column `chunk` (the row of `doc`
#'   that the capture is in); positions are positions in the document,
#'   and match numbers go on from chunk to chunk.
#'   Captures of several chunks come from several trees, so their `node`
#'   column is then a plain list of nodes (class `quillmoss_nodes`) rather
#'   than a node list, which holds nodes of one tree.
#'
#' @examplesIf requireNamespace("quillmoss.markdown", quietly = TRUE) && requireNamespace("quillmoss.r", quietly = TRUE)
#' doc <- parse_document(c(
#'   "---",
#'   "title: Example",
#'   "---",
#'   "",
#'   "The mean is `r mean(x)`.",
#'   "",
#'   "```{r setup, echo = FALSE}",
#'   "x <- c(1, 5, 9)",
#'   "```",
#'   "",
#'   "```{r}",
#'   "#| label: plot",
#'   "plot(x)",
#'   "```",
#'   "",
#'   "A display block, shown and not run:",
#'   "",
#'   "```r",
#'   "install.packages(\"quillmoss\")",
#'   "```"
#' ))
#' doc
#' doc[c("kind", "language", "label", "start_row", "end_row")]
#' tree_root(doc$tree[[3]])
#'
#' calls <- query_new(
#'   language_load("r"),
#'   "(call function: (identifier) @fun)"
#' )
#' query_document(calls, doc)[c("chunk", "text", "start_row", "start_col")]
#' query_document(calls, doc, kind = "display")[c("chunk", "text", "start_row")]
#' @export
parse_document <- function(path_or_text) {
  call <- sys.call()
  input <- document_input(path_or_text, call)
  text <- input$text
  if (!endsWith(text, "\n")) {
    text <- paste0(text, "\n")
  }
  markdown <- parse_text(text, document_language("markdown", call))
  # One pass over the Markdown tree finds the header, the fenced blocks with
  # the parts that make their rows, and the paragraphs' inline text; each
  # walk of a long document's tree costs about a sixth of its parse.
  found <- markdown_query(markdown, document_patterns)
  parts <- split(seq_len(nrow(found)), factor(found$name, document_captures))
  part <- function(name) found[parts[[name]], , drop = FALSE]
  rows <- bind_rows_of(list(
    header_rows(part("header")),
    block_rows(part, charToRaw(text)),
    inline_rows(part("inline"), part("inline_child"), text, call)
  ))
  doc <- new_document(rows, text, call)
  structure(doc, text = text, path = input$path, markdown = markdown)
}

document_patterns <- paste(
  "(document [(minus_metadata) (plus_metadata)] @header)",
  "(fenced_code_block) @block",
  "(fenced_code_block (info_string) @info)",
  "(fenced_code_block (fenced_code_block_delimiter) @fence)",
  "(fenced_code_block (code_fence_content) @content)",
  "(code_fence_content (_) @content_child)",
  "(inline) @inline",
  "(pipe_table_cell) @inline",
  "(inline (_) @inline_child)"
)
document_captures <- c("header", "block", "info", "fence", "content", "content_child", "inline", "inline_child")

#' @rdname parse_document
#' @export
query_document <- function(query, doc, kind = c("yaml", "chunk", "inline")) {
  call <- sys.call()
  check_query(query, call = call)
  check_document(doc, call)
  kinds <- c("yaml", "chunk", "inline", "display")
  if (!is.character(kind) || length(kind) == 0 || anyNA(kind) || !all(kind %in% kinds)) {
    abort(sprintf(
      "`kind` must be one or more of %s, not %s.",
      paste0("\"", kinds, "\"", collapse = ", "), describe(kind)
    ), call)
  }
  wanted <- if (is.null(doc$kind)) rep(TRUE, nrow(doc)) else doc$kind %in% kind
  ours <- which(wanted & vapply(doc$tree, function(tree) {
    language <- if (inherits(tree, "quillmoss_tree")) .subset2(tree, "language")
    is.list(language) && identical(language[["handle"]], query$language$handle)
  }, logical(1)))
  # The checks of query_captures() hold for every tree at once: the query
  # and the trees' language were checked above, and the bounds are none.
  bounds <- query_bounds(NULL, NULL, NULL, NULL, timeout_in_us(Inf, NULL, FALSE, call), call)
  trees <- doc$tree
  tables <- lapply(ours, function(i) {
    tree <- trees[[i]]
    run_query(query, new_node(.Call(c_ts_tree_root_node, .subset2(tree, "handle")), tree), bounds, FALSE, call)
  })
  if (length(tables) == 0) {
    # An empty parse gives the columns of a capture table, whatever they are.
    tables <- list(query_captures(query, tree_root(parse_text("", query$language))))
  }
  captures <- bind_chunk_tables(tables)
  rows <- vapply(tables, nrow, integer(1))
  captures$match <- number_matches_on(captures$match, rows)
  chunk <- rep(as.integer(ours), rows)
  new_table(new_data_frame(c(list(chunk = chunk), captures), length(chunk)))
}

# --- reading the input ------------------------------------------------------------

document_input <- function(x, call) {
  if (!is.character(x) || length(x) == 0 || anyNA(x)) {
    abort(sprintf(
      "`path_or_text` must be the path of a document or its text, not %s.", describe(x)
    ), call)
  }
  # Each element is checked as text first: a path is text too, and
  # invalid bytes must not reach grepl() or paste().
  x <- vapply(x, as_source_text, "", arg = "path_or_text", call = call, USE.NAMES = FALSE)
  if (length(x) == 1 && !grepl("\n", x, fixed = TRUE)) {
    if (!file.exists(x) || dir.exists(x)) {
      abort(sprintf(
        "`path_or_text` names no file: %s. Give text as a string with line breaks or as a vector of lines.",
        encodeString(x, quote = "\"")
      ), call)
    }
    # As parse_file() reads: never waiting on a pipe, within the size limit.
    return(list(text = read_source(x, "UTF-8", call, hint = FALSE), path = x))
  }
  text <- paste(x, collapse = "\n")
  list(text = as_source_text(text, "path_or_text", call), path = NA_character_)
}

document_language <- function(name, call) {
  package <- paste0("quillmoss.", name)
  if (!requireNamespace(package, quietly = TRUE)) {
    abort(sprintf("parse_document() needs the grammar package %s, which is not installed.", package), call)
  }
  language_load(name)
}

# Engine names and info strings as written, lower-cased, to grammar names.
chunk_language_aliases <- c(
  r = "r", rscript = "r", python = "python", sql = "sql", bash = "bash",
  sh = "bash", cpp = "cpp", rcpp = "cpp", "c++" = "cpp", c = "c",
  js = "javascript", javascript = "javascript", css = "css", html = "html",
  yaml = "yaml", yml = "yaml", json = "json", md = "markdown",
  markdown = "markdown", markdown_inline = "markdowninline"
)

chunk_language <- function(name) {
  name <- tolower(name)
  known <- chunk_language_aliases[name]
  unname(ifelse(is.na(known), name, known))
}

# --- the rows ---------------------------------------------------------------------

markdown_query <- function(markdown, source) {
  query_captures(document_query(tree_language(markdown), source), tree_root(markdown))
}

# The queries that reading a document runs, compiled once a session: they
# are this file's own and never handed out, so nothing changes them, and
# compiling them again for each document took longer than running them.
document_queries <- new.env(parent = emptyenv())

document_query <- function(language, source) {
  key <- paste(language$name, source, sep = "\r")
  query <- document_queries[[key]]
  if (is.null(query) || is_cleared(query$handle) || !identical(query$language$handle, language$handle)) {
    query <- query_new(language, source)
    assign(key, query, envir = document_queries)
  }
  query
}

# `found`: the captures of the headers (at most one).
header_rows <- function(found) {
  rows <- lapply(seq_len(nrow(found)), function(i) {
    # The lines between the delimiter lines; the text always ends with a
    # line break, so the closing delimiter has one too.
    lines <- strsplit(found$text[[i]], "\n", fixed = TRUE)[[1]]
    first <- nchar(lines[[1]], "bytes") + 1
    last <- nchar(lines[[length(lines)]], "bytes") + 1
    start_row <- found$start_row[[i]] + 1
    end_row <- found$end_row[[i]] - 1
    ranges <- range_frame(
      found$start_byte[[i]] + first, start_row, 0,
      found$end_byte[[i]] - last, max(end_row, start_row), 0
    )
    language <- if (found$type[[i]] == "minus_metadata") "yaml" else "toml"
    list(kind = "yaml", engine = NA_character_, language = language, label = NA_character_,
      ranges = list(ranges))
  })
  bind_rows_of(rows)
}

# The rows of the fenced code blocks, from the captures of the blocks and
# of their parts (`part(name)` gives those of one capture name), all at
# once: a document may hold tens of thousands of short chunks.
block_rows <- function(part, bytes) {
  blocks <- part("block")
  n <- nrow(blocks)
  if (n == 0) {
    return(no_rows())
  }
  starts <- blocks$start_byte
  # Blocks do not nest, so a part belongs to the last block starting at or
  # before it; `first` (and `second`) keep each block's first (and second)
  # part of the name.
  owned <- function(name, which = 1L) {
    x <- part(name)
    owner <- findInterval(x$start_byte, starts)
    rank <- seq_along(owner) - match(owner, owner) + 1L
    keep <- rank == which
    list(rows = x[keep, , drop = FALSE], block = owner[keep])
  }
  at_block <- function(parts, column, none) {
    out <- rep(none, n)
    out[parts$block] <- parts$rows[[column]]
    out
  }
  info <- at_block(owned("info"), "text", "")
  header <- chunk_headers(info)
  content <- owned("content")
  code <- at_block(content, "text", "")
  opening <- at_block(owned("fence"), "text", "")
  closing <- owned("fence", 2L)

  # The code's ranges: the content less its named children (the markers
  # and indentation of containers), or for an empty block a zero-width
  # range where its closing fence starts (or where the block ends).
  ranges <- vector("list", n)
  has_content <- seq_len(n) %in% content$block
  ranges[content$block] <- ranges_less_children(content$rows, part("content_child"))
  empty <- which(!has_content)
  if (length(empty) > 0) {
    fence <- match(empty, closing$block)
    pick <- function(fence_column, block_column) {
      ifelse(is.na(fence), blocks[[block_column]][empty], closing$rows[[fence_column]][fence])
    }
    byte <- pick("start_byte", "end_byte")
    row <- pick("start_row", "end_row")
    col <- pick("start_col", "end_col")
    ranges[empty] <- lapply(seq_along(empty), function(i) {
      range_frame(byte[[i]], row[[i]], col[[i]], byte[[i]], row[[i]], col[[i]])
    })
  }
  # An indented opening fence takes as many spaces off the start of each
  # line of its code (CommonMark, and knitr likewise); the grammar leaves
  # them in the content.
  indent <- nchar(opening) - nchar(sub("^ +", "", opening))
  for (i in which(indent > 0 & has_content)) {
    ranges[[i]] <- ranges_less_indent(ranges[[i]], indent[[i]], bytes)
  }

  label <- rep(NA_character_, n)
  options <- which(grepl("^[[:space:]]*(#|--|//)\\|", code))
  label[options] <- vapply(code[options], option_label, "", USE.NAMES = FALSE)
  label <- ifelse(is.na(label), header$label, label)
  list(
    kind = ifelse(knitr_runs(info), "chunk", "display"), engine = header$engine,
    language = header$language, label = label, ranges = ranges
  )
}

# parse_chunk_header() of each info string, as columns; a document repeats
# a few info strings many times.
chunk_headers <- function(info) {
  distinct <- unique(info)
  headers <- lapply(distinct, parse_chunk_header)
  at <- match(info, distinct)
  column <- function(name) vapply(headers, `[[`, "", name)[at]
  list(engine = column("engine"), language = column("language"), label = column("label"))
}

# Whether knitr (and Quarto, which reads chunks the same way) runs a fenced
# block with this info string: its pattern of a chunk's opening fence,
# `knitr::all_patterns$md$chunk.begin`, less the fence itself.
knitr_runs <- function(info) {
  grepl("^[[:space:]]*\\{[a-zA-Z0-9_]+( *[ ,].*)?\\}[[:space:]]*$", info)
}

# The engine, language and label of an info string: `{r label, opt = 1}`,
# `{python}`, `{.r .numberLines}` (pandoc attributes), `r` or `sql title`.
parse_chunk_header <- function(info) {
  info <- trimws(info)
  none <- list(engine = NA_character_, language = NA_character_, label = NA_character_)
  if (!nzchar(info)) {
    return(none)
  }
  if (!startsWith(info, "{")) {
    return(list(engine = NA_character_, language = chunk_language(sub("[[:space:]{].*$", "", info)),
      label = NA_character_))
  }
  inner <- trimws(sub("\\}[[:space:]]*$", "", sub("^\\{+", "", info)))
  if (startsWith(inner, ".")) {
    language <- sub("^\\.([^[:space:].]+).*$", "\\1", inner)
    return(list(engine = NA_character_, language = chunk_language(language), label = NA_character_))
  }
  engine <- regmatches(inner, regexpr("^[A-Za-z0-9_+]+", inner))
  if (length(engine) == 0) {
    return(none)
  }
  options <- trimws(sub("^[,[:space:]]+", "", substring(inner, nchar(engine) + 1)))
  set_engine <- regmatches(options, regexec("(^|[,[:space:]])engine[[:space:]]*=[[:space:]]*[\"']([^\"']+)[\"']", options))[[1]]
  language <- chunk_language(if (length(set_engine) == 3) set_engine[[3]] else engine)
  first <- trimws(sub(",.*$", "", options))
  label <- if (nzchar(first) && !grepl("=", first, fixed = TRUE)) {
    unquote(first)
  } else {
    named <- regmatches(options, regexec("(^|[,[:space:]])label[[:space:]]*=[[:space:]]*[\"']([^\"']*)[\"']", options))[[1]]
    if (length(named) == 3) named[[3]] else NA_character_
  }
  list(engine = engine, language = language, label = label)
}

# `#| label: name` among the option lines at the top of a chunk (`--|` in
# SQL, `//|` in C-like languages).
option_label <- function(code) {
  lines <- strsplit(code, "\n", fixed = TRUE)[[1]]
  prefix <- "^[[:space:]]*(#|--|//)\\|"
  options <- lines[seq_len(length(lines))]
  top <- cumprod(grepl(prefix, options)) == 1
  found <- grep(paste0(prefix, "[[:space:]]*label:"), options[top], value = TRUE)
  if (length(found) == 0) {
    return(NA_character_)
  }
  unquote(trimws(sub(paste0(prefix, "[[:space:]]*label:"), "", found[[1]])))
}

unquote <- function(x) sub("^([\"'])(.*)\\1$", "\\2", x)

# `inlines`: the captures of the inline text of paragraphs and headings;
# `children`: those of their named children.
inline_rows <- function(inlines, children, text, call) {
  if (nrow(inlines) == 0) {
    return(no_rows())
  }
  # The parts of the paragraphs that can hold inline chunks, with as much
  # around them as the inline grammar needs to read them as it would read
  # the whole paragraph (see src/document.cpp), in a few groups of ranges.
  found <- .Call(
    c_qm_document_inline_ranges, text, as.double(inlines$start_byte),
    as.double(inlines$start_row), as.double(inlines$start_col), as.double(inlines$end_byte),
    as.double(children$start_byte), as.double(children$end_byte)
  )
  if (length(found$group) == 0) {
    return(no_rows())
  }
  parser <- parser_new(document_language("markdowninline", call))
  # Of the code spans, the query keeps (natively) only those that start
  # like an inline chunk; their delimiters come with them.
  spans_query <- document_query(parser$language, sprintf(
    "((code_span) @span (#match? @span %s)) (code_span (code_span_delimiter) @delimiter)",
    encodeString(paste0("^", inline_chunk_start), quote = "\"")
  ))
  groups <- split(seq_along(found$group), found$group)
  tables <- tryCatch(lapply(groups, function(at) {
    tree <- parse_through(parser, text, lapply(found[range_columns], `[`, at))
    query_captures(spans_query, tree_root(tree))
  }), error = function(e) abort(conditionMessage(e), call))
  counts <- vapply(tables, nrow, integer(1))
  if (sum(counts) == 0) {
    return(no_rows())
  }
  columns <- lapply(c("name", "text", range_columns), function(name) {
    unlist(lapply(tables, .subset2, name), use.names = FALSE)
  })
  names(columns) <- c("name", "text", range_columns)
  columns$group <- rep(seq_along(tables), counts)
  spans <- new_data_frame(columns, length(columns$group))
  rows <- inline_chunk_rows(spans)
  # The code's ranges, as those of the parse it was found in: without the
  # markers and indentation of containers on the lines it goes on to.
  bytes <- charToRaw(text)
  rows$ranges <- Map(function(code, group) {
    cut_ranges(lapply(found[range_columns], `[`, groups[[group]]), code$start_byte, code$end_byte, bytes)
  }, rows$ranges, rows$group)
  rows$group <- NULL
  rows
}

# The parts of `ranges` (sorted, not overlapping) between the bytes `from`
# and `to`, a range table; the point of a cut is counted from the start of
# its range. Empty, a zero-width range at `from`.
cut_ranges <- function(ranges, from, to, bytes) {
  point_at <- function(i, byte) {
    start <- ranges$start_byte[[i]]
    between <- bytes[seq_len(byte - start) + start]
    breaks <- which(between == as.raw(10L))
    if (length(breaks) == 0) {
      return(c(ranges$start_row[[i]], ranges$start_col[[i]] + byte - start))
    }
    c(ranges$start_row[[i]] + length(breaks), length(between) - breaks[[length(breaks)]])
  }
  pieces <- which(ranges$end_byte > from & ranges$start_byte < to)
  if (length(pieces) == 0) {
    i <- max(1L, findInterval(from, ranges$start_byte))
    at <- point_at(i, max(from, ranges$start_byte[[i]]))
    return(range_frame(from, at[[1]], at[[2]], from, at[[1]], at[[2]]))
  }
  m <- vapply(pieces, function(i) {
    a <- max(from, ranges$start_byte[[i]])
    b <- min(to, ranges$end_byte[[i]])
    c(a, point_at(i, a), b, point_at(i, b))
  }, numeric(6))
  range_frame(m[1, ], m[2, ], m[3, ], m[4, ], m[5, ], m[6, ])
}

# How an inline chunk starts: `r or `{engine}, then a space.
inline_chunk_start <- "`(r|\\{[A-Za-z0-9_]+\\})[[:space:]]"

# The rows of the inline chunks among code spans (`name` "span") and their
# delimiters (`name` "delimiter"), all of one parse or of several parses
# one after the other: spans do not nest, so a delimiter belongs to the
# last span starting at or before it that it lies in.
inline_chunk_rows <- function(captures) {
  spans <- captures[captures$name == "span", , drop = FALSE]
  delimiters <- captures[captures$name == "delimiter", , drop = FALSE]
  owner <- findInterval(delimiters$start_byte, spans$start_byte)
  inside <- owner > 0
  inside[inside] <- delimiters$end_byte[inside] <= spans$end_byte[owner[inside]]
  delimiters <- delimiters[inside, , drop = FALSE]
  owner <- owner[inside]
  first <- match(seq_len(nrow(spans)), owner)
  last <- nrow(delimiters) + 1L - match(seq_len(nrow(spans)), rev(owner))
  count <- tabulate(owner, nrow(spans))
  open <- delimiters[first, , drop = FALSE]
  close <- delimiters[last, , drop = FALSE]
  # knitr and Quarto take inline chunks in single backticks only.
  keep <- count >= 2 & open$end_byte - open$start_byte == 1
  whole <- spans$text
  code <- substr(whole, 2, nchar(whole) - (close$end_byte - close$start_byte))
  engine <- regmatches(code, regexec("^(r|\\{([A-Za-z0-9_]+)\\})[[:space:]]+", code))
  keep <- keep & lengths(engine) > 0
  at <- which(keep)
  if (length(at) == 0) {
    return(no_rows())
  }
  engine <- engine[at]
  name <- vapply(engine, function(m) if (nzchar(m[[3]])) m[[3]] else m[[2]], "")
  skip <- nchar(vapply(engine, `[[`, "", 1L), "bytes")
  # The code: from after the engine (and the white space after it) to the
  # closing delimiter.
  code <- Map(function(start_byte, end_byte) list(start_byte = start_byte, end_byte = end_byte),
    open$end_byte[at] + skip, close$start_byte[at])
  list(
    kind = rep("inline", length(at)), engine = name, language = chunk_language(name),
    label = rep(NA_character_, length(at)), ranges = code, group = spans$group[at]
  )
}

# Rows as columns: kind, engine, language, label, ranges (a list of range
# tables).
no_rows <- function() {
  list(kind = character(), engine = character(), language = character(), label = character(),
    ranges = list())
}

bind_rows_of <- function(parts) {
  columns <- lapply(names(no_rows()), function(name) {
    do.call(c, lapply(parts, `[[`, name))
  })
  names(columns) <- names(no_rows())
  if (is.null(columns$ranges)) columns$ranges <- list()
  for (name in c("kind", "engine", "language", "label")) {
    if (is.null(columns[[name]])) columns[[name]] <- character()
  }
  columns
}

# The ranges of nodes (the rows of a capture table) less those of their
# named children (`children`, captures too): the indentation and `>`
# markers that the Markdown grammar makes named children of a chunk's
# content. One range table a node, without looking at any node that has
# no children.
ranges_less_children <- function(nodes, children) {
  n <- nrow(nodes)
  owner <- findInterval(children$start_byte, nodes$start_byte)
  keep <- owner > 0
  keep[keep] <- children$end_byte[keep] <= nodes$end_byte[owner[keep]] &
    children$end_byte[keep] > children$start_byte[keep]
  children <- children[keep, , drop = FALSE]
  owner <- owner[keep]
  mine <- split(seq_along(owner), factor(owner, seq_len(n)))
  at <- lapply(range_columns, function(column) as.double(.subset2(nodes, column)))
  names(at) <- range_columns
  ranges <- .mapply(range_frame, at, NULL)
  for (i in which(lengths(mine) > 0)) {
    kids <- children[mine[[i]], , drop = FALSE]
    from <- c(at$start_byte[[i]], kids$end_byte)
    to <- c(kids$start_byte, at$end_byte[[i]])
    keep <- to > from
    if (!any(keep)) keep[length(keep)] <- TRUE
    ranges[[i]] <- range_frame(
      from[keep], c(at$start_row[[i]], kids$end_row)[keep], c(at$start_col[[i]], kids$end_col)[keep],
      to[keep], c(kids$start_row, at$end_row[[i]])[keep], c(kids$start_col, at$end_col[[i]])[keep]
    )
  }
  ranges
}

# The ranges of a node less those of its named children: the indentation
# and `>` markers that the Markdown grammar makes named children of a
# chunk's content or a paragraph. Anonymous children (the backticks and
# brackets of an inline node) are the node's own text and stay.
ranges_without_children <- function(node) {
  start <- node_start_point(node)
  end <- node_end_point(node)
  from <- list(byte = node_start_byte(node), row = start[[1]], col = start[[2]])
  pieces <- list()
  if (node_named_child_count(node) > 0) {
    for (child in as.list(node_children(node, named = TRUE))) {
      child_start <- node_start_byte(child)
      child_end <- node_end_byte(child)
      if (child_end == child_start) next
      point <- node_start_point(child)
      if (child_start > from$byte) {
        pieces[[length(pieces) + 1]] <- c(from$byte, from$row, from$col, child_start, point[[1]], point[[2]])
      }
      point <- node_end_point(child)
      from <- list(byte = child_end, row = point[[1]], col = point[[2]])
    }
  }
  if (node_end_byte(node) > from$byte || length(pieces) == 0) {
    pieces[[length(pieces) + 1]] <- c(from$byte, from$row, from$col, node_end_byte(node), end[[1]], end[[2]])
  }
  m <- matrix(unlist(pieces), ncol = 6, byrow = TRUE)
  range_frame(m[, 1], m[, 2], m[, 3], m[, 4], m[, 5], m[, 6])
}

# Ranges with up to `indent` spaces left out at the start of each line, one
# range a line where spaces were left out. A range starts at the start of
# a line's content (after a container's markers), and a line break inside
# one starts another.
ranges_less_indent <- function(ranges, indent, bytes) {
  pieces <- list()
  for (i in seq_len(nrow(ranges))) {
    from <- ranges$start_byte[[i]]
    to <- ranges$end_byte[[i]]
    row <- ranges$start_row[[i]]
    col <- ranges$start_col[[i]]
    breaks <- from + which(bytes[seq_len(to - from) + from] == as.raw(10L))
    line_ends <- unique(c(breaks, to))
    for (end in line_ends) {
      skip <- 0
      while (skip < indent && from + skip < end && bytes[[from + skip + 1]] == as.raw(32L)) {
        skip <- skip + 1
      }
      ends_line <- end %in% breaks
      pieces[[length(pieces) + 1]] <- c(from + skip, row, col + skip, end,
        if (ends_line) c(row + 1, 0) else c(row, col + end - from))
      from <- end
      if (ends_line) {
        row <- row + 1
        col <- 0
      }
    }
  }
  m <- matrix(unlist(pieces), ncol = 6, byrow = TRUE)
  m <- m[m[, 4] > m[, 1] | seq_len(nrow(m)) == 1, , drop = FALSE]
  range_frame(m[, 1], m[, 2], m[, 3], m[, 4], m[, 5], m[, 6])
}

range_frame <- function(start_byte, start_row, start_col, end_byte, end_row, end_col) {
  structure(
    list(
      start_byte = as.double(start_byte), start_row = as.double(start_row),
      start_col = as.double(start_col), end_byte = as.double(end_byte),
      end_row = as.double(end_row), end_col = as.double(end_col)
    ),
    class = "data.frame", row.names = .set_row_names(length(start_byte))
  )
}

# --- the document -----------------------------------------------------------------

new_document <- function(rows, text, call) {
  ranges <- rows$ranges
  # Each row's first and last range, read from all the ranges at once.
  counts <- vapply(ranges, function(r) length(.subset2(r, 1L)), integer(1))
  ends <- cumsum(counts)
  first <- function(column) as.double(unlist(lapply(ranges, .subset2, column), use.names = FALSE))[ends - counts + 1L]
  last <- function(column) as.double(unlist(lapply(ranges, .subset2, column), use.names = FALSE))[ends]
  order <- order(first("start_byte"))
  rows <- lapply(rows, `[`, order)
  ranges <- rows$ranges
  counts <- counts[order]
  ends <- cumsum(counts)
  language <- rows$language
  # One parser a language, for the languages whose grammar is installed.
  names <- unique(language[!is.na(language)])
  names <- names[grepl("^[a-z][a-z0-9]*$", names)]
  names <- names[vapply(paste0("quillmoss.", names), requireNamespace, logical(1), quietly = TRUE)]
  parsers <- lapply(names, function(name) parser_new(language_load(name)))
  which_parser <- match(language, names)
  trees <- vector("list", length(language))
  tryCatch({
    for (i in which(!is.na(which_parser))) {
      trees[i] <- list(parse_through(parsers[[which_parser[[i]]]], text, ranges[[i]]))
    }
  }, error = function(e) abort(conditionMessage(e), call))
  columns <- list(
    kind = rows$kind, engine = rows$engine, language = language,
    label = rows$label,
    start_byte = first("start_byte"), end_byte = last("end_byte"),
    start_row = first("start_row"), start_col = first("start_col"),
    end_row = last("end_row"), end_col = last("end_col"),
    ranges = new_list_column(ranges, "quillmoss_range_list"),
    tree = new_list_column(trees, "quillmoss_tree_list")
  )
  for (position in c("start_byte", "end_byte", "start_row", "start_col", "end_row", "end_col")) {
    columns[[position]] <- as.integer(columns[[position]])
  }
  structure(new_data_frame(columns, length(language)), class = c("quillmoss_document", "data.frame"))
}

# A parse of the document's text through `ranges` (a list or data frame of
# the six range columns). The text was checked once for the whole
# document, and the ranges are those of nodes of its Markdown tree, so they
# lie inside it and between characters: parser_parse() would check both
# again over the whole text, once a chunk, which made a document of many
# chunks take time in the square of its size; and a document may hold tens
# of thousands of chunks, so the parse goes straight to the native routines
# (the caller turns their errors into the user's).
parse_through <- function(parser, text, ranges) {
  accepted <- .Call(
    c_ts_parser_set_included_ranges, parser$handle,
    .subset2(ranges, "start_byte"), .subset2(ranges, "start_row"), .subset2(ranges, "start_col"),
    .subset2(ranges, "end_byte"), .subset2(ranges, "end_row"), .subset2(ranges, "end_col")
  )
  if (!accepted) {
    stop("the runtime refused the ranges of a chunk")
  }
  new_tree(.Call(c_ts_parser_parse_with_options, parser$handle, text, NULL, 0, NULL), text, parser$language)
}

check_document <- function(doc, call) {
  if (!is.data.frame(doc) || !all(c("language", "tree") %in% names(doc)) || !is.list(doc$tree)) {
    abort(sprintf(
      "`doc` must be a quillmoss_document from parse_document(), not %s.", describe(doc)
    ), call)
  }
}

# Rows of tables laid out alike, list columns included, with their classes.
bind_chunk_tables <- function(tables) {
  columns <- lapply(names(tables[[1]]), function(name) {
    parts <- lapply(tables, .subset2, name)
    if (inherits(parts[[1]], "quillmoss_node_list")) {
      # A node list holds the nodes of one tree; chunks have trees of their own.
      if (length(parts) == 1) {
        return(parts[[1]])
      }
      nodes <- unlist(lapply(parts, as.list), recursive = FALSE)
      return(new_list_column(nodes, "quillmoss_nodes"))
    }
    if (is.list(parts[[1]])) {
      structure(unlist(lapply(parts, unclass), recursive = FALSE), class = class(parts[[1]]))
    } else {
      unlist(parts, use.names = FALSE)
    }
  })
  names(columns) <- names(tables[[1]])
  columns
}

#' @export
format.quillmoss_nodes <- function(x, ...) {
  vapply(x, function(node) format(node, width = 50), character(1))
}

#' @export
format.quillmoss_document <- function(x, ...) {
  summary_columns <- c("kind", "language", "label", "start_row", "end_row", "end_col", "tree")
  if (!all(summary_columns %in% names(x))) {
    # A selection of columns shows as the table it is.
    return(utils::capture.output(print(new_table(x))))
  }
  path <- attr(x, "path")
  counts <- table(factor(x$kind, c("yaml", "chunk", "inline", "display")))
  header <- sprintf(
    "<quillmoss_document>%s %d chunk%s, %d inline chunk%s%s%s",
    if (!is.null(path) && !is.na(path)) paste0(" ", console_text(basename(path), line = TRUE), ":") else "",
    counts[["chunk"]], if (counts[["chunk"]] == 1) "" else "s",
    counts[["inline"]], if (counts[["inline"]] == 1) "" else "s",
    if (counts[["display"]] > 0) {
      sprintf(", %d display block%s", counts[["display"]], if (counts[["display"]] == 1) "" else "s")
    } else {
      ""
    },
    if (counts[["yaml"]] > 0) ", a YAML header" else ", no YAML header"
  )
  if (nrow(x) == 0) {
    return(header)
  }
  # A range that ends at the start of a line ends on the line before.
  last <- pmax(x$end_row + (x$end_col > 0), x$start_row + 1)
  lines <- ifelse(last == x$start_row + 1, as.character(last), paste0(x$start_row + 1, "-", last))
  table <- new_table(new_data_frame(list(
    kind = x$kind, language = ifelse(is.na(x$language), "", x$language),
    label = ifelse(is.na(x$label), "", x$label), lines = lines,
    tree = format(x$tree)
  )))
  c(header, utils::capture.output(print(table, right = FALSE)))
}

#' @rdname parse_document
#' @export
print.quillmoss_document <- function(x, ...) {
  cat(format(x, ...), sep = "\n")
  invisible(x)
}

#' @export
format.quillmoss_tree_list <- function(x, ...) {
  vapply(x, function(tree) {
    if (is.null(tree)) {
      return("(not parsed)")
    }
    if (node_has_error(tree_root(tree))) "<tree, with errors>" else "<tree>"
  }, character(1))
}

#' @export
format.quillmoss_range_list <- function(x, ...) {
  vapply(x, function(ranges) {
    n <- nrow(ranges)
    sprintf("bytes %.0f-%.0f%s", ranges$start_byte[[1]], ranges$end_byte[[n]],
      if (n > 1) sprintf(" in %d ranges", n) else "")
  }, character(1))
}
