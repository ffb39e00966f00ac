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
#'   after it, so lines can be shown one by one.
#'
#' @param text The code: a single string, or a character vector of lines,
#'   which are joined with line breaks.
#' @param language The language: a grammar name such as `"r"` (its grammar
#'   package must be installed), a language handle or a
#'   `quillmoss_language`.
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
  if (is.character(language) && length(language) == 1 && !is.na(language)) {
    language <- language_load(language)
  } else {
    language <- as_language(language, call = call, expr = substitute(language))
  }
  colours <- format == "html" || ansi_colours()
  # Markdown closes a block on the last line only at a line break; the
  # one added here is left out of the output.
  parsed <- if (endsWith(text, "\n")) text else paste0(text, "\n")
  spans <- highlight_spans(parsed, language, NULL, 0L)
  out <- if (colours) render_spans(text, spans, format) else text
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

# --- spans ------------------------------------------------------------------

injection_depth_limit <- 4L

# The highlighted stretches of a text in a language and its injections:
# a list of lists of the byte positions `start`, `end`, the theme `class`
# and the injection `layer` of each span.
highlight_spans <- function(text, language, ranges, layer) {
  parser <- parser_new(language)
  if (!is.null(ranges)) {
    parser_set_included_ranges(parser, ranges)
  }
  root <- tree_root(parser_parse(parser, text))
  queries <- highlight_queries(language)
  spans <- list()
  if (!is.null(queries$highlights)) {
    captures <- query_captures(queries$highlights, root)
    spans[[1]] <- list(
      start = captures$start_byte, end = captures$end_byte,
      class = theme_class(captures$name), layer = rep(layer, nrow(captures))
    )
  }
  if (!is.null(queries$injections) && layer < injection_depth_limit) {
    for (injection in injected_regions(queries$injections, root)) {
      spans <- c(spans, highlight_spans(text, injection$language, injection$ranges, layer + 1L))
    }
  }
  spans
}

# Highlights and injections queries of a grammar, compiled once a session.
highlight_queries <- function(language) {
  key <- paste0("highlight:", language$name, ":", format(language$handle))
  cached <- the[[key]]
  if (!is.null(cached)) {
    return(cached)
  }
  files <- tryCatch(language_queries(language), quillmoss_error = function(e) character())
  compile <- function(name) if (name %in% names(files)) query_new(language, files[[name]])
  queries <- list(highlights = compile("highlights"), injections = compile("injections"))
  assign(key, queries, envir = the)
  queries
}

# The regions an injections query marks in a tree: a list of
# list(language, ranges), for languages with an installed grammar package.
injected_regions <- function(query, root) {
  matches <- query_matches(query, root)
  regions <- list()
  combined <- list()
  for (i in seq_len(nrow(matches))) {
    captures <- matches$captures[[i]]
    settings <- injection_settings(matches$directives[[i]])
    name <- settings[["injection.language"]]
    if (is.null(name) && "injection.language" %in% captures$name) {
      name <- captures$text[[match("injection.language", captures$name)]]
    }
    content <- captures$node[captures$name == "injection.content"]
    if (is.null(name) || length(content) == 0) next
    language <- injection_language(name)
    if (is.null(language)) next
    ranges <- lapply(content, function(node) {
      if ("injection.include-children" %in% names(settings)) node_ranges(node) else ranges_without_children(node)
    })
    ranges <- do.call(rbind, ranges)
    if ("injection.combined" %in% names(settings)) {
      key <- paste(matches$pattern[[i]], language$name)
      combined[[key]] <- list(language = language, ranges = rbind(combined[[key]]$ranges, ranges))
    } else {
      regions[[length(regions) + 1]] <- list(language = language, ranges = ranges)
    }
  }
  for (region in combined) {
    region$ranges <- region$ranges[order(region$ranges$start_byte), ]
    regions[[length(regions) + 1]] <- region
  }
  regions
}

# `#set! key value` directives of a match as a named list.
injection_settings <- function(directives) {
  settings <- list()
  for (directive in directives) {
    if (directive[[1]] == "set!" && length(directive) >= 2) {
      settings[[directive[[2]]]] <- if (length(directive) >= 3) directive[[3]] else TRUE
    }
  }
  settings
}

injection_language <- function(name) {
  name <- chunk_language(gsub("[{}[:space:]]", "", name))
  if (!grepl("^[a-z][a-z0-9]*$", name) || !requireNamespace(paste0("quillmoss.", name), quietly = TRUE)) {
    return(NULL)
  }
  language_load(name)
}

node_ranges <- function(node) {
  start <- node_start_point(node)
  end <- node_end_point(node)
  range_frame(node_start_byte(node), start[[1]], start[[2]], node_end_byte(node), end[[1]], end[[2]])
}

# --- rendering --------------------------------------------------------------

# Paints the classes of the spans over the bytes of the text, later spans
# over earlier ones, then copies the text with the tags of each run of one
# class and the escapes around it. Everything is done on whole vectors: the
# output is one gather, `src[sequence(lengths, from)]`, from the text's
# bytes followed by a pool of the tag and escape strings.
render_spans <- function(text, spans, format) {
  bytes <- charToRaw(text)
  n <- length(bytes)
  if (n == 0) {
    return(text)
  }
  painted <- paint_classes(spans, n)
  class_of_byte <- painted$class
  if (format == "html") {
    open <- sprintf("<span class=\"qm-%s\">", theme_classes)
    close <- rep("</span>", length(theme_classes))
    ampersand <- bytes == as.raw(0x26)
    less <- bytes == as.raw(0x3c)
    special <- which(ampersand | less | bytes == as.raw(0x3e))
    entity <- ifelse(ampersand[special], "&amp;", ifelse(less[special], "&lt;", "&gt;"))
  } else {
    open <- unname(ansi_codes[theme_classes])
    close <- ifelse(nzchar(open), "\033[0m", "")
    # A colour ends before a line break and starts again after it.
    breaks <- which(bytes == as.raw(10L))
    class <- class_of_byte[breaks]
    coloured <- class > 0
    coloured[coloured] <- nzchar(open[class[coloured]])
    special <- breaks[coloured]
    entity <- paste0("\033[0m\n", open[class[coloured]])
  }
  open <- c("", open)
  close <- c("", close)

  pool <- unique(c(open, close, entity))
  pool_bytes <- nchar(pool, "bytes")
  pool_from <- as.integer(n + cumsum(c(0L, pool_bytes[-length(pool)])) + 1L)
  src <- c(bytes, charToRaw(paste(pool, collapse = "")))
  from_of <- function(x) pool_from[match(x, pool)]
  length_of <- function(x) pool_bytes[match(x, pool)]

  # Pieces: runs of one class, cut again around every escaped byte.
  # A run can only start where a span starts or ends.
  edges <- painted$edges
  edges <- edges[edges > 0L & edges < n]
  run_start <- c(1L, edges[class_of_byte[edges] != class_of_byte[edges + 1L]] + 1L)
  is_start <- logical(n)
  is_start[run_start] <- TRUE
  is_end <- logical(n)
  is_end[c(run_start[-1L] - 1L, n)] <- TRUE
  is_cut <- is_start
  is_cut[special] <- TRUE
  is_cut[special + 1L] <- TRUE
  cuts <- which(is_cut[seq_len(n)])
  piece_end <- c(cuts[-1L] - 1L, n)
  class <- class_of_byte[cuts] + 1L
  text_from <- cuts
  text_length <- piece_end - cuts + 1L
  entity_at <- integer(n)
  entity_at[special] <- seq_along(special)
  escaped <- entity_at[cuts]
  escaped[escaped == 0L] <- NA
  at <- which(!is.na(escaped))
  text_from[at] <- from_of(entity[escaped[at]])
  text_length[at] <- length_of(entity[escaped[at]])
  open_length <- length_of(open)[class] * is_start[cuts]
  close_length <- length_of(close)[class] * is_end[piece_end]
  from <- c(rbind(from_of(open)[class], text_from, from_of(close)[class]))
  lengths <- c(rbind(open_length, text_length, close_length))
  out <- rawToChar(src[sequence(lengths, from)])
  Encoding(out) <- "UTF-8"
  out
}

# The class number of each byte (0 for none), and the places where a span
# starts or ends (0-based, sorted): outer injection layers
# first; within a layer the widest spans first, so that a capture inside
# another is painted over it; spans of the same stretch in the order found.
paint_classes <- function(spans, n) {
  start <- unlist(lapply(spans, `[[`, "start"), use.names = FALSE)
  end <- pmin(unlist(lapply(spans, `[[`, "end"), use.names = FALSE), n)
  class <- match(unlist(lapply(spans, `[[`, "class"), use.names = FALSE), c(theme_classes, "none"))
  layer <- unlist(lapply(spans, `[[`, "layer"), use.names = FALSE)
  keep <- !is.na(class) & end > start
  start <- start[keep]
  width <- end[keep] - start
  class <- class[keep]
  class[class > length(theme_classes)] <- 0L
  order <- order(layer[keep], -width, seq_along(width), method = "radix")
  class_of_byte <- integer(n)
  class_of_byte[sequence(width[order], from = start[order] + 1L)] <- rep(class[order], width[order])
  edges <- c(start, start + width)
  edges <- edges[!duplicated(edges)]
  list(class = class_of_byte, edges = sort(as.integer(edges), method = "radix"))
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
