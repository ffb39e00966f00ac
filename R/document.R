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
#' language and gives the captures of all of them in one data frame.
#'
#' @section What is a chunk:
#' * The YAML header between `---` lines at the very top (`kind` `"yaml"`;
#'   the delimiter lines are left out). A document without one simply has
#'   no such row. A TOML header between `+++` lines gets a row of language
#'   `"toml"`, without a tree.
#' * Every fenced code block (`kind` `"chunk"`): knitr and Quarto chunks
#'   (```` ```{r label, echo = FALSE} ````) and plain blocks (```` ```r ````,
#'   `~~~python`), also inside lists and block quotes, where the indentation
#'   and `>` markers before each line are left out of the parse. A chunk's
#'   range is the code between its fences. Chunk options written as
#'   comments (`#| echo: false`) are part of the chunk: they are comments of
#'   its language, as knitr and Quarto read them too.
#' * Every inline chunk (`kind` `"inline"`): `` `r expr` `` (knitr) and
#'   `` `{r} expr` `` (Quarto, any engine in braces), found with the
#'   Markdown inline grammar, so that code spans in escapes or other code
#'   are not mistaken for chunks. The range is `expr`.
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
#' @param doc A `quillmoss_document`.
#' @param x A `quillmoss_document`.
#' @param ... Ignored.
#'
#' @return `parse_document()`: a `quillmoss_document`, a data frame with one
#'   row per chunk in the order of the document and the columns
#'   * `kind`: `"yaml"`, `"chunk"` or `"inline"`;
#'   * `engine`: the knitr or Quarto engine of a chunk in braces
#'     (`"r"`, `"python"`, `"Rcpp"`), `NA` for a plain fenced block or the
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
#' @export
parse_document <- function(path_or_text) {
  call <- sys.call()
  input <- document_input(path_or_text, call)
  text <- input$text
  if (!endsWith(text, "\n")) {
    text <- paste0(text, "\n")
  }
  markdown <- parse_text(text, document_language("markdown", call))
  rows <- c(
    header_rows(markdown),
    block_rows(markdown),
    inline_rows(markdown, call)
  )
  doc <- new_document(rows, text, call)
  structure(doc, text = text, path = input$path, markdown = markdown)
}

#' @rdname parse_document
#' @export
query_document <- function(query, doc) {
  call <- sys.call()
  check_query(query, call = call)
  check_document(doc, call)
  ours <- which(vapply(doc$tree, function(tree) {
    language <- if (inherits(tree, "quillmoss_tree")) .subset2(tree, "language")
    is.list(language) && identical(language[["handle"]], query$language$handle)
  }, logical(1)))
  tables <- lapply(ours, function(i) query_captures(query, tree_root(doc$tree[[i]])))
  if (length(tables) == 0) {
    # An empty parse gives the columns of a capture table, whatever they are.
    tables <- list(query_captures(query, tree_root(parse_text("", query$language))))
  }
  captures <- bind_chunk_tables(tables)
  rows <- vapply(tables, nrow, integer(1))
  captures$match <- number_matches_on(captures$match, rows)
  chunk <- rep(as.integer(ours), rows)
  new_data_frame(c(list(chunk = chunk), captures), length(chunk))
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
  ifelse(is.na(known), name, known)
}

# --- the rows ---------------------------------------------------------------------

# One row as a list; new_document() turns the rows into columns.
chunk_row <- function(kind, engine, language, label, ranges) {
  list(kind = kind, engine = engine, language = language, label = label, ranges = ranges)
}

markdown_query <- function(markdown, source) {
  query_captures(query_new(tree_language(markdown), source), tree_root(markdown))
}

header_rows <- function(markdown) {
  found <- markdown_query(markdown, "(document [(minus_metadata) (plus_metadata)] @header)")
  lapply(seq_len(nrow(found)), function(i) {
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
    chunk_row("yaml", NA_character_, language, NA_character_, ranges)
  })
}

block_rows <- function(markdown) {
  blocks <- markdown_query(markdown, "(fenced_code_block) @block")
  lapply(blocks$node, function(block) {
    parts <- node_children(block)
    types <- vapply(parts, node_type, character(1))
    info <- if ("info_string" %in% types) node_text(parts[[match("info_string", types)]]) else ""
    header <- parse_chunk_header(info)
    if ("code_fence_content" %in% types) {
      ranges <- ranges_without_children(parts[[match("code_fence_content", types)]])
    } else {
      # An empty chunk: a zero-width range where its closing fence starts.
      fences <- parts[types == "fenced_code_block_delimiter"]
      at <- if (length(fences) >= 2) fences[[2]] else block
      byte <- if (length(fences) >= 2) node_start_byte(at) else node_end_byte(at)
      point <- if (length(fences) >= 2) node_start_point(at) else node_end_point(at)
      ranges <- range_frame(byte, point[[1]], point[[2]], byte, point[[1]], point[[2]])
    }
    code <- if ("code_fence_content" %in% types) node_text(parts[[match("code_fence_content", types)]]) else ""
    label <- option_label(code)
    if (is.na(label)) {
      label <- header$label
    }
    chunk_row("chunk", header$engine, header$language, label, ranges)
  })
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

inline_rows <- function(markdown, call) {
  # Most paragraphs hold no inline chunk: only those with one are given to
  # the inline grammar, one paragraph per parse, so that a code span never
  # runs from one paragraph into the next.
  inlines <- markdown_query(markdown, "(inline) @inline")
  candidate <- grepl("`(r[[:space:]]|\\{[A-Za-z0-9_]+\\})", inlines$text)
  if (!any(candidate)) {
    return(list())
  }
  parser <- parser_new(document_language("markdowninline", call))
  spans_query <- NULL
  rows <- list()
  text <- markdown$text
  for (node in as.list(inlines$node[candidate])) {
    parser_set_included_ranges(parser, ranges_without_children(node))
    tree <- parser_parse(parser, text)
    if (is.null(spans_query)) {
      spans_query <- query_new(tree_language(tree), "(code_span) @span")
    }
    spans <- query_captures(spans_query, tree_root(tree))
    for (i in seq_len(nrow(spans))) {
      row <- inline_chunk_row(spans$node[[i]])
      if (!is.null(row)) rows[[length(rows) + 1]] <- row
    }
  }
  rows
}

inline_chunk_row <- function(span) {
  delimiters <- Filter(function(n) node_type(n) == "code_span_delimiter", node_children(span))
  if (length(delimiters) < 2) {
    return(NULL)
  }
  open <- delimiters[[1]]
  close <- delimiters[[length(delimiters)]]
  # knitr and Quarto take inline chunks in single backticks only.
  if (node_end_byte(open) - node_start_byte(open) != 1) {
    return(NULL)
  }
  code_start <- node_end_byte(open)
  code_end <- node_start_byte(close)
  whole <- node_text(span)
  code <- substr(whole, nchar(node_text(open)) + 1, nchar(whole) - nchar(node_text(close)))
  engine <- regmatches(code, regexec("^(r|\\{([A-Za-z0-9_]+)\\})[[:space:]]+", code))[[1]]
  if (length(engine) == 0) {
    return(NULL)
  }
  name <- if (nzchar(engine[[3]])) engine[[3]] else engine[[2]]
  skip <- nchar(engine[[1]], "bytes")
  start <- node_end_point(open)
  end <- node_start_point(close)
  ranges <- range_frame(code_start + skip, start[[1]], start[[2]] + skip, code_end, end[[1]], end[[2]])
  chunk_row("inline", name, chunk_language(name), NA_character_, ranges)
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

range_frame <- function(start_byte, start_row, start_col, end_byte, end_row, end_col) {
  columns <- lapply(list(start_byte, start_row, start_col, end_byte, end_row, end_col), as.double)
  names(columns) <- range_columns
  new_data_frame(columns)
}

# --- the document -----------------------------------------------------------------

new_document <- function(rows, text, call) {
  starts <- vapply(rows, function(row) row$ranges$start_byte[[1]], double(1))
  rows <- rows[order(starts)]
  first <- function(column) vapply(rows, function(row) row$ranges[[column]][[1]], double(1))
  last <- function(column) vapply(rows, function(row) row$ranges[[column]][[nrow(row$ranges)]], double(1))
  field <- function(name) vapply(rows, function(row) row[[name]], character(1))
  language <- field("language")
  parsers <- list()
  trees <- vector("list", length(rows))
  for (i in seq_along(rows)) {
    name <- language[[i]]
    if (is.na(name) || !grepl("^[a-z][a-z0-9]*$", name) ||
      !requireNamespace(paste0("quillmoss.", name), quietly = TRUE)) {
      next
    }
    if (is.null(parsers[[name]])) {
      parsers[[name]] <- parser_new(language_load(name))
    }
    parser_set_included_ranges(parsers[[name]], rows[[i]]$ranges)
    trees[i] <- list(parser_parse(parsers[[name]], text))
  }
  columns <- list(
    kind = field("kind"), engine = field("engine"), language = language,
    label = field("label"),
    start_byte = first("start_byte"), end_byte = last("end_byte"),
    start_row = first("start_row"), start_col = first("start_col"),
    end_row = last("end_row"), end_col = last("end_col"),
    ranges = new_list_column(lapply(rows, `[[`, "ranges"), "quillmoss_range_list"),
    tree = new_list_column(trees, "quillmoss_tree_list")
  )
  for (position in c("start_byte", "end_byte", "start_row", "start_col", "end_row", "end_col")) {
    columns[[position]] <- as.integer(columns[[position]])
  }
  structure(new_data_frame(columns, length(rows)), class = c("quillmoss_document", "data.frame"))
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
    parts <- lapply(tables, `[[`, name)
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
    # A selection of columns shows as the data frame it is.
    return(utils::capture.output(print(structure(x, class = "data.frame"))))
  }
  path <- attr(x, "path")
  counts <- table(factor(x$kind, c("yaml", "chunk", "inline")))
  header <- sprintf(
    "<quillmoss_document>%s %d chunk%s, %d inline chunk%s%s",
    if (!is.null(path) && !is.na(path)) paste0(" ", basename(path), ":") else "",
    counts[["chunk"]], if (counts[["chunk"]] == 1) "" else "s",
    counts[["inline"]], if (counts[["inline"]] == 1) "" else "s",
    if (counts[["yaml"]] > 0) ", a YAML header" else ", no YAML header"
  )
  if (nrow(x) == 0) {
    return(header)
  }
  # A range that ends at the start of a line ends on the line before.
  last <- pmax(x$end_row + (x$end_col > 0), x$start_row + 1)
  lines <- ifelse(last == x$start_row + 1, as.character(last), paste0(x$start_row + 1, "-", last))
  table <- data.frame(
    kind = x$kind, language = ifelse(is.na(x$language), "", x$language),
    label = ifelse(is.na(x$label), "", x$label), lines = lines,
    tree = format(x$tree), check.names = FALSE
  )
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
