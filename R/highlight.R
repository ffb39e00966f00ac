# Syntax highlighting from the grammars' own highlights and injections
# queries.

#' Highlight code
#'
#' `highlight()` colours code with the captures of its grammar's
#' `highlights.scm` query (see [language_queries()]): each capture name is
#' mapped to one class of a small theme (`keyword`, `string`, `comment`,
#' `function`, `variable`, ...) by its longest dotted prefix that the theme
#' knows, so `@function.builtin` is shown as `function` and `@keyword.return`
#' as `keyword`; captures that no prefix matches, such as `@error`, are
#' not shown, and `@none` shows its stretch plain, whatever encloses it.
#' `highlight_classes()` gives the map.
#'
#' @section Embedded languages:
#' Where the grammar ships an `injections.scm` query, the code it marks is
#' parsed with its own grammar, in place, and highlighted in turn: fenced
#' chunks of Markdown and R Markdown (```` ```{r} ````, with the language
#' from the info string), the YAML header, the inline text of Markdown, and
#' the `<script>` and `<style>` elements of HTML. The language comes from an
#' `@injection.language` capture or a `#set! injection.language` directive
#' and is found among the installed grammar packages by the names that
#' [parse_document()] knows; code of a language without a grammar package
#' is left plain. Each injected region is parsed on its own, or all regions
#' of a pattern together where it sets `injection.combined`; named children
#' of the region (the indentation of a chunk inside a list) are left out,
#' unless `injection.include-children` is set. Injections nest up to four
#' levels deep.
#'
#' @section Overlapping captures:
#' Captures nest: a string inside a call, an escape inside a string. The
#' rule is the one editors follow: the innermost capture wins, and of
#' captures of the same stretch of text, the one found later, which is the
#' one of the later pattern in the query, as highlights queries are written
#' from the general to the particular. Code of an embedded language wins
#' over the captures of the text around it.
#'
#' @section Output:
#' * `"html"`: the code with HTML escapes (`&`, `<`, `>`), each highlighted
#'   stretch in a `<span class="qm-keyword">`. Put it in
#'   `<pre class="quillmoss"><code>` to show it as a block, with the style
#'   sheet of `highlight_css()`. In a knitr document, printing the object
#'   puts it in that block, inside a `<div class="sourceCode">` (which keeps
#'   pkgdown from colouring R code again its own way); embed the style sheet
#'   once, as the vignette `documents` does.
#' * `"ansi"`: the code with terminal colour escapes, only where the
#'   terminal shows colours: when the package cli is installed and
#'   `cli::num_ansi_colors()` reports at least 8 (so the option
#'   `cli.num_colors` and the variable `NO_COLOR` are honoured); otherwise the
#'   code as it is. Colours end before every line break and start again
#'   after it, so lines can be shown one by one. Either way the code's own
#'   control characters and bidi overrides are written visibly (as
#'   `\u001b`; see [quillmoss_console]), so printing untrusted code can't
#'   act on the terminal.
#'
#' @param text The code: a single string, or a character vector of lines,
#'   which are joined with line breaks.
#' @param language The language: a name such as `"r"` or an alias such as
#'   `"R"` (see [languages()]), a language handle from a grammar package, or
#'   a `quillmoss_language`.
#' @param format `"ansi"` or `"html"`.
#' @param x A `quillmoss_highlighted` object.
#' @param ... Ignored.
#' @return `highlight()`: a `quillmoss_highlighted` object, a single string
#'   with the attributes `format`, `language` and `colours` (whether ANSI
#'   escapes were written). `format()` gives the plain string, `print()`
#'   writes it. `highlight_css()`: the text of the style sheet for the HTML
#'   output, a single string; the file is
#'   `system.file("highlight", "quillmoss.css", package = "quillmoss")`.
#'   `highlight_classes()`: a named character vector, from capture name
#'   prefixes to theme classes.
#' @examplesIf requireNamespace("quillmoss.r", quietly = TRUE)
#' code <- c(
#'   "# Mean of the positive values",
#'   "mean_positive <- function(x) {",
#'   "  mean(x[x > 0], na.rm = TRUE) # \"<0\" dropped",
#'   "}"
#' )
#' highlight(code, "r")
#' cat(highlight(code, "r", format = "html"))
#' head(highlight_classes())
#' cat(substr(highlight_css(), 1, 200))
#' @export
highlight <- function(text, language, format = c("ansi", "html")) {
  call <- sys.call()
  format <- check_highlight_format(format, missing(format), call)
  if (!is.character(text) || length(text) == 0 || anyNA(text)) {
    abort(sprintf("`text` must be a character vector without `NA`, not %s.", describe(text)), call)
  }
  # paste() refuses strings marked as bytes; so does as_source_text().
  if (any(Encoding(text) == "bytes")) {
    abort("`text` must be valid UTF-8 text.", call)
  }
  text <- as_source_text(paste(text, collapse = "\n"), "text", call)
  language <- as_language(language, call = call, expr = substitute(language))
  colours <- format == "html" || ansi_colours()
  # Markdown closes a block on the last line only at a line break; the
  # one added here is left out of the output.
  parsed <- if (endsWith(text, "\n")) text else paste0(text, "\n")
  spans <- highlight_spans(parsed, language)
  # Terminal output never carries the text's own control characters.
  out <- if (colours) render_table(text, spans, format) else console_text(text)
  structure(out, class = "quillmoss_highlighted", format = format, language = language$name,
    colours = colours)
}

check_highlight_format <- function(format, missing, call) {
  if (missing) {
    return("ansi")
  }
  if (!is.character(format) || length(format) != 1 || !format %in% c("ansi", "html")) {
    abort(sprintf("`format` must be \"ansi\" or \"html\", not %s.", describe(format)), call)
  }
  format
}

#' @rdname highlight
#' @export
highlight_css <- function() {
  read_utf8(system.file("highlight", "quillmoss.css", package = "quillmoss", mustWork = TRUE))
}

#' @rdname highlight
#' @export
highlight_classes <- function() theme_map

# Capture name prefixes and the theme class each is shown as.
theme_map <- c(
  keyword = "keyword", conditional = "keyword", `repeat` = "keyword",
  include = "keyword", exception = "keyword", storageclass = "keyword",
  string = "string", character = "string", "string.escape" = "escape",
  "string.special" = "string", "string.regex" = "string", escape = "escape",
  comment = "comment",
  number = "number", float = "number",
  boolean = "constant", constant = "constant",
  `function` = "function", method = "function", constructor = "type",
  type = "type", namespace = "type", module = "type",
  variable = "variable", parameter = "variable",
  property = "property", field = "property",
  operator = "operator", punctuation = "punctuation", delimiter = "punctuation",
  tag = "tag", attribute = "attribute", label = "label",
  "text.title" = "heading", "markup.heading" = "heading",
  "text.literal" = "literal", "markup.raw" = "literal",
  "text.uri" = "link", "text.reference" = "link", "markup.link" = "link",
  "text.emphasis" = "emphasis", "markup.italic" = "emphasis",
  "text.strong" = "strong", "markup.strong" = "strong",
  none = "none"
)

# "none" paints its stretch plain, over what encloses it.
theme_classes <- setdiff(unique(unname(theme_map)), "none")

# Terminal escapes per class; "" leaves a class plain in a terminal.
ansi_codes <- c(
  keyword = "\033[35m", string = "\033[32m", escape = "\033[36m",
  comment = "\033[90m", number = "\033[36m", constant = "\033[36m",
  `function` = "\033[34m", type = "\033[33m", variable = "",
  property = "\033[36m", operator = "", punctuation = "", tag = "\033[34m",
  attribute = "\033[33m", label = "\033[33m", heading = "\033[1m",
  literal = "\033[32m", link = "\033[4m", emphasis = "\033[3m",
  strong = "\033[1m"
)

ansi_colours <- function() {
  requireNamespace("cli", quietly = TRUE) && cli::num_ansi_colors() >= 8
}

# The theme class of each capture name, by its longest dotted prefix that
# the theme knows: `function.builtin` falls back to `function`.
theme_class <- function(names) {
  unique_names <- unique(names)
  classes <- vapply(unique_names, function(name) {
    while (nzchar(name)) {
      if (name %in% names(theme_map)) {
        return(theme_map[[name]])
      }
      name <- if (grepl(".", name, fixed = TRUE)) sub("\\.[^.]*$", "", name) else ""
    }
    NA_character_
  }, character(1))
  unname(classes[match(names, unique_names)])
}

# The number of each theme class as the painter takes it: its place in
# `theme_classes`, 0 for "none" (painted plain), NA for no class (not
# painted at all).
class_codes <- function(classes) {
  codes <- match(classes, c(theme_classes, "none"))
  codes[codes > length(theme_classes)] <- 0L
  codes
}

# --- spans ------------------------------------------------------------------

injection_depth_limit <- 4L

# The highlighted stretches of a text in a language and its injections,
# from one native pass (src/highlight.cpp) that parses the text, each
# injected region, and each region injected in those, with a parser per
# language: list(start, end, class, layer) of the byte positions, the class
# code (class_codes()) and the injection layer of each span, in the order
# the painter breaks ties by: each layer's captures in the order of the
# text, before those of the code embedded in it. Each injected region is
# parsed on its own, or all regions of a pattern together where it sets
# `injection.combined`, so a page of thousands of scripts costs about a
# parse of its code.
highlight_spans <- function(text, language) {
  # The pass asks for each language an injection names once a call; the
  # entries it is given are kept alive here while it runs.
  kept <- list()
  resolve <- function(name) {
    injected <- injection_language(name)
    if (is.null(injected)) {
      return(NULL)
    }
    entry <- highlight_entry(injected)
    kept[[length(kept) + 1L]] <<- entry
    entry
  }
  spans <- .Call(c_qm_highlight_spans, text, highlight_entry(language), resolve, injection_depth_limit)
  if (is.null(spans)) {
    abort("Internal error: an injected region's ranges were refused.", NULL)
  }
  spans
}

# A language as the native pass takes it: its handle, its name, its
# highlights query with the class code of each capture, and its injections
# query (NULL where the grammar ships none).
highlight_entry <- function(language) {
  queries <- highlight_queries(language)
  name <- if (is.null(language$name)) "" else language$name
  list(language$handle, name, queries$highlights$handle, queries$classes, queries$injections$handle)
}

# Highlights and injections queries of a grammar, compiled once a session,
# with the class code of each capture of the highlights query.
highlight_queries <- function(language) {
  key <- paste0("highlight:", language$name, ":", format(language$handle))
  cached <- the[[key]]
  if (!is.null(cached)) {
    return(cached)
  }
  files <- tryCatch(language_queries(language), quillmoss_error = function(e) character())
  compile <- function(name) if (name %in% names(files)) query_new(language, files[[name]])
  queries <- list(highlights = compile("highlights"), injections = compile("injections"))
  if (!is.null(queries$highlights)) {
    queries$classes <- class_codes(theme_class(query_capture_names(queries$highlights)))
  }
  assign(key, queries, envir = the)
  queries
}

# The language an injection names (a `#set! injection.language` value or
# the text of an `@injection.language` capture, such as a fence's `{r}`),
# or NULL where no grammar package of it is installed.
injection_language <- function(name) {
  name <- chunk_language(gsub("[{}[:space:]]", "", name))
  if (!grepl("^[a-z][a-z0-9]*$", name) || !requireNamespace(paste0("quillmoss.", name), quietly = TRUE)) {
    return(NULL)
  }
  language_load(name)
}

# --- rendering --------------------------------------------------------------

# The text with the tags of its spans (list(start, end, class, layer) of
# integer vectors), written natively in one pass (see
# src/highlight.cpp for the rule where spans overlap): HTML spans with the
# text escaped, or terminal colours that end before every line break.
render_table <- function(text, table, format) {
  if (format == "html") {
    open <- sprintf("<span class=\"qm-%s\">", theme_classes)
    close <- rep("</span>", length(theme_classes))
  } else {
    open <- unname(ansi_codes[theme_classes])
    close <- ifelse(nzchar(open), "\033[0m", "")
  }
  .Call(c_qm_highlight_render, text, table, open, close, format == "html")
}

# The same from spans given as a list of lists of the four columns.
render_spans <- function(text, spans, format) {
  column <- function(name) as.integer(unlist(lapply(spans, `[[`, name), use.names = FALSE))
  render_table(text, list(column("start"), column("end"), column("class"), column("layer")), format)
}

#' @rdname highlight
#' @export
format.quillmoss_highlighted <- function(x, ...) {
  as.vector(unclass(x))
}

#' @rdname highlight
#' @export
print.quillmoss_highlighted <- function(x, ...) {
  text <- format(x)
  cat(text, if (!endsWith(text, "\n")) "\n", sep = "")
  invisible(x)
}

# In knitr, HTML output goes into the document as a block of code in a
# <pre>; style it with highlight_css().
#' @exportS3Method knitr::knit_print
knit_print.quillmoss_highlighted <- function(x, ...) {
  if (identical(attr(x, "format"), "html")) {
    # pkgdown colours again any bare <pre> whose text parses as R, which
    # would replace these spans with its own; it leaves alone a block
    # wrapped in a div of class sourceCode, as pandoc wraps its own.
    return(knitr::asis_output(paste0(
      "<div class=\"sourceCode\"><pre class=\"quillmoss\"><code>", format(x), "</code></pre></div>\n"
    )))
  }
  knitr::normal_print(x)
}
