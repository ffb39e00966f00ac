skip_if_not_installed("quillmoss.r")

# The text of HTML output without its tags and escapes.
html_text <- function(html) {
  text <- gsub("<[^>]*>", "", html)
  text <- gsub("&lt;", "<", text, fixed = TRUE)
  text <- gsub("&gt;", ">", text, fixed = TRUE)
  gsub("&amp;", "&", text, fixed = TRUE)
}

span <- function(class, text) sprintf("<span class=\"qm-%s\">%s</span>", class, text)

test_that("highlight() writes HTML spans of the theme's classes, escaped", {
  html <- highlight("f(\"a<b\\n\") # & done", "r", format = "html")
  expect_s3_class(html, "quillmoss_highlighted")
  expect_identical(attr(html, "format"), "html")
  # `f` is captured as @variable and, by a later pattern, as @function: the
  # later wins. The escape inside the string wins over the string.
  expect_identical(format(html), paste0(
    span("function", "f"), span("punctuation", "("), span("string", "\"a&lt;b"),
    span("escape", "\\n"), span("string", "\""), span("punctuation", ")"), " ",
    span("comment", "# &amp; done")
  ))
})

test_that("HTML output escapes &, < and > in code, strings and comments; captures may span lines", {
  html <- highlight('x <- "a&b<c>\\"d" & y > 1 # <b> & "q"', "r", format = "html")
  expect_identical(format(html), paste0(
    span("variable", "x"), " ", span("operator", "&lt;-"), " ", span("string", "\"a&amp;b&lt;c&gt;"),
    span("escape", "\\\""), span("string", "d\""), " ", span("operator", "&amp;"), " ",
    span("variable", "y"), " ", span("operator", "&gt;"), " ", span("number", "1"), " ",
    span("comment", "# &lt;b&gt; &amp; \"q\"")
  ))
  # A string over three lines is one span in HTML; in a terminal its colour
  # ends before each line break.
  code <- c("s <- 'one", "two", "three' # done")
  expect_identical(format(highlight(code, "r", format = "html")), paste0(
    span("variable", "s"), " ", span("operator", "&lt;-"), " ", span("string", "'one\ntwo\nthree'"),
    " ", span("comment", "# done")
  ))
  skip_if_not_installed("cli")
  old <- options(cli.num_colors = 256)
  on.exit(options(old))
  expect_identical(format(highlight(code, "r")),
    "s <- \033[32m'one\033[0m\n\033[32mtwo\033[0m\n\033[32mthree'\033[0m \033[90m# done\033[0m")
})

test_that("multibyte UTF-8 text comes out whole, in strings, comments and names", {
  code <- "caf\u00e9 <- \"\u20ac \U0001F600\" # na\u00efve \u2264 x"
  html <- highlight(code, "r", format = "html")
  expect_identical(format(html), paste0(
    span("variable", "caf\u00e9"), " ", span("operator", "&lt;-"), " ",
    span("string", "\"\u20ac \U0001F600\""), " ", span("comment", "# na\u00efve \u2264 x")
  ))
  expect_identical(Encoding(format(html)), "UTF-8")
})

test_that("an injected R chunk is painted over its Markdown host", {
  skip_if_not_installed("quillmoss.markdown")
  skip_if_not_installed("quillmoss.markdowninline")
  html <- highlight(c("# Title", "", "```{r}", "x <- 1", "```"), "markdown", format = "html")
  expect_identical(format(html), paste0(
    span("punctuation", "#"), " ", span("heading", "Title"), "\n\n",
    span("punctuation", "```"), span("literal", "{r}\n"),
    span("variable", "x"), " ", span("operator", "&lt;-"), " ", span("number", "1"), "\n",
    span("punctuation", "```")
  ))
})

test_that("highlighting reads the same captures as query_captures()", {
  # highlight() asks a routine of its own for the captures' positions and
  # capture ids; with #match? predicates (JavaScript) and without (R).
  samples <- list(
    r = "f <- function(x, ...) { if (x > 1) \"a\\n\" else NULL } # c",
    javascript = "const A = 1; class B extends C { m() { return this.#p ?? require('x'); } }"
  )
  queries <- get("highlight_queries", envir = asNamespace("quillmoss"))
  for (language in names(samples)) {
    skip_if_not_installed(paste0("quillmoss.", language))
    lang <- language_load(language)
    query <- queries(lang)$highlights
    root <- tree_root(parse_text(samples[[language]], lang))
    table <- query_captures(query, root)
    spans <- native("c_qm_query_spans", query$handle, root)
    expect_identical(spans$start_byte, table$start_byte, label = language)
    expect_identical(spans$end_byte, table$end_byte, label = language)
    expect_identical(query_capture_names(query)[spans$capture + 1L], table$name, label = language)
  }
})

test_that("HTML output gives back the text, in every language and with injections", {
  samples <- list(
    r = c("x <- c(a = 1, `b c` = 2L) # <&>", "if (x > 1) 'yes' else NULL", "f <- \\(y) y |> sum()"),
    markdown = c(
      "---", "title: \"R\u00e9sum\u00e9 & <more>\"", "---", "", "# Title *with* `code`", "",
      "```{r}", "x <- 1 < 2", "```", "", "- item", "  ```r", "  y <- 'a'", "  ```"
    ),
    html = c("<p class=\"a\">A &amp; B</p>", "<script>const x = 1 < 2;</script>", "<style>p { color: red; }</style>"),
    javascript = "const re = /a<b/; require('x'); // done"
  )
  for (language in names(samples)) {
    skip_if_not_installed(paste0("quillmoss.", language))
    text <- paste(samples[[language]], collapse = "\n")
    html <- highlight(samples[[language]], language, format = "html")
    expect_identical(html_text(format(html)), text, label = language)
  }
})

test_that("injected code is highlighted with its own grammar", {
  skip_if_not_installed("quillmoss.markdown")
  skip_if_not_installed("quillmoss.markdowninline")
  skip_if_not_installed("quillmoss.yaml")
  rmd <- format(highlight(c(
    "---", "title: Report", "---", "", "Text.", "",
    "```{r setup}", "if (TRUE) x <- \"s\"", "```", "",
    "- in a list", "  ```{r}", "  function(a) a", "  ```"
  ), "markdown", format = "html"))
  expect_match(rmd, span("property", "title"), fixed = TRUE)
  expect_match(rmd, paste0(span("keyword", "if"), " ", span("punctuation", "(")), fixed = TRUE)
  expect_match(rmd, span("string", "\"s\""), fixed = TRUE)
  # The chunk in the list is parsed without its indentation.
  expect_match(rmd, paste0(span("keyword", "function"), span("punctuation", "("), span("variable", "a")),
    fixed = TRUE)

  skip_if_not_installed("quillmoss.html")
  skip_if_not_installed("quillmoss.javascript")
  skip_if_not_installed("quillmoss.css")
  page <- format(highlight(
    "<script>const n = require('x');</script><style>p { color: red; }</style>",
    "html", format = "html"
  ))
  expect_match(page, span("keyword", "const"), fixed = TRUE)
  # @function.builtin falls back to its prefix, `function`.
  expect_match(page, span("function", "require"), fixed = TRUE)
  expect_match(page, span("property", "color"), fixed = TRUE)
  expect_match(page, span("tag", "script"), fixed = TRUE)
})

test_that("each of many injected regions is parsed and painted on its own", {
  skip_if_not_installed("quillmoss.html")
  skip_if_not_installed("quillmoss.javascript")
  skip_if_not_installed("quillmoss.css")
  # A broken script must not spill into the next one, and the parser that
  # serves every region of a language must take each region's own ranges.
  scripts <- rep(c("const a = (1 +;", "const b = require('x'); b", "let c = `t${d}`;"), 40)
  page <- paste0("<div>", seq_along(scripts), "</div><script>", scripts, "</script>",
    ifelse(seq_along(scripts) %% 4 == 0, "<style>p { color: red; }</style>", ""), collapse = "\n")
  out <- format(highlight(page, "html", format = "html"))
  count <- function(pattern) lengths(regmatches(out, gregexpr(pattern, out, fixed = TRUE)))
  expect_identical(count(span("keyword", "const")), 80L)
  expect_identical(count(span("keyword", "let")), 40L)
  expect_identical(count(span("property", "color")), 30L)
  # The second kind of script is painted inside the page as it is alone.
  alone <- format(highlight(scripts[[2]], "javascript", format = "html"))
  expect_identical(count(alone), 40L)
  expect_identical(html_text(out), page)
})

test_that("the #match? predicates of every region are judged on that region's own text", {
  skip_if_not_installed("quillmoss.html")
  skip_if_not_installed("quillmoss.javascript")
  # The JavaScript highlights tell constants, constructors and plain names
  # apart by regular expressions, which the page's regions have tried
  # together: each script must still come out as it does alone.
  scripts <- c(" const MAX_N = Foo(bar); ", " let x = y; X.z(); ", " class A extends B { m() { return C_D + e; } } ",
    " const lower = upper; ")
  page <- paste0("<p>", seq_along(scripts), "</p><script>", rep(scripts, 3), "</script>", collapse = "\n")
  out <- format(highlight(page, "html", format = "html"))
  for (script in scripts) {
    alone <- format(highlight(script, "javascript", format = "html"))
    found <- gregexpr(alone, out, fixed = TRUE)[[1]]
    expect_length(found[found > 0], 3)
  }
  alone <- vapply(scripts, function(s) format(highlight(s, "javascript", format = "html")), "")
  expect_match(alone[[1]], "<span class=\"qm-constant\">MAX_N</span>", fixed = TRUE)
  expect_match(alone[[4]], "<span class=\"qm-variable\">upper</span>", fixed = TRUE)
})

test_that("the spans of nested and combined injections, each in its layer and in order", {
  for (package in c("markdown", "markdowninline", "javascript", "html")) {
    skip_if_not_installed(paste0("quillmoss.", package))
  }
  spans_of <- get("highlight_spans", envir = asNamespace("quillmoss"))
  classes <- c(get("theme_classes", envir = asNamespace("quillmoss")), "none")
  # Markdown (layer 0) holds inline text and two fences whose languages
  # come from the fences' own text, `js` and `{r}` (layer 1). The script
  # calls a template tagged `html`: its pieces around `${x}` are one HTML
  # region (combined), so the `</b>` of the second piece closes the `<b>`
  # of the first, and that HTML holds a script of its own (layer 3).
  text <- paste0(paste(c(
    "Some `code`.", "", "```js", "f(html`<b>${x}</b><script>let y = 2;</script>`);", "```", "",
    "```{r}", "z <- 1", "```"
  ), collapse = "\n"), "\n")
  spans <- spans_of(text, language_load("markdown"))
  class <- classes[replace(spans$class, spans$class == 0, length(classes))]
  shown <- sprintf("%d %d %d %s '%s'", spans$layer, spans$start, spans$end, class,
    substring(text, spans$start + 1, spans$end))
  # Each layer's own spans come first, then those of its regions in turn,
  # depth first; the host's (layer 0) are left out here.
  expect_identical(shown[spans$layer > 0], c(
    "1 5 11 literal '`code`'", "1 5 6 punctuation '`'", "1 10 11 punctuation '`'",
    "1 20 21 variable 'f'", "1 20 21 function 'f'", "1 21 22 punctuation '('",
    "1 22 26 variable 'html'", "1 22 26 function 'html'",
    "1 26 66 string '`<b>${x}</b><script>let y = 2;</script>`'", "1 30 34 NA '${x}'",
    "1 30 32 punctuation '${'", "1 32 33 variable 'x'", "1 33 34 punctuation '}'",
    "1 33 34 punctuation '}'", "1 66 67 punctuation ')'", "1 67 68 punctuation ';'",
    "2 27 28 punctuation '<'", "2 28 29 tag 'b'", "2 29 30 punctuation '>'",
    "2 34 36 punctuation '</'", "2 36 37 tag 'b'", "2 37 38 punctuation '>'",
    "2 38 39 punctuation '<'", "2 39 45 tag 'script'", "2 45 46 punctuation '>'",
    "2 56 58 punctuation '</'", "2 58 64 tag 'script'", "2 64 65 punctuation '>'",
    "3 46 49 keyword 'let'", "3 50 51 variable 'y'", "3 52 53 operator '='",
    "3 54 55 number '2'", "3 55 56 punctuation ';'",
    "1 81 82 variable 'z'", "1 83 85 operator '<-'", "1 86 87 number '1'"
  ))
})

test_that("the pass asks once for each language named, and a failing lookup leaves nothing behind", {
  # Every string of a JSON text is JSON again, down to the depth given (0:
  # none); the lookup is asked once per name, whatever the number of regions.
  lang <- json_language()
  highlights <- native("c_ts_query_new", lang, "(string) @s (number) @n")
  injections <- native("c_ts_query_new", lang,
    '((string (string_content) @injection.content) (#set! injection.language "json"))')
  entry <- list(lang, "json", highlights, c(1L, 2L), injections)
  asked <- character()
  resolve <- function(name) {
    asked <<- c(asked, name)
    entry
  }
  text <- '["[1, 2]", "3", "[4]", "x"]'
  spans <- native("c_qm_highlight_spans", text, entry, resolve, 4L)
  expect_identical(asked, "json")
  # Layer 0: the strings; layer 1: the numbers in them, region by region.
  expect_identical(paste(spans$layer, substring(text, spans$start + 1, spans$end)), c(
    "0 \"[1, 2]\"", "0 \"3\"", "0 \"[4]\"", "0 \"x\"", "1 1", "1 2", "1 3", "1 4"
  ))
  expect_identical(spans$class, c(1L, 1L, 1L, 1L, 2L, 2L, 2L, 2L))
  expect_identical(native("c_qm_highlight_spans", text, entry, resolve, 0L)$layer, rep(0L, 4))

  live <- function() {
    invisible(gc())
    quillmoss_memory()[["live_bytes"]]
  }
  before <- live()
  for (i in 1:3) {
    expect_error(native("c_qm_highlight_spans", text, entry, function(name) stop("no grammar"), 4L),
      "no grammar")
    expect_error(native("c_qm_highlight_spans", text, entry, function(name) list(name), 4L),
      "a language entry must be a list of five elements")
  }
  expect_identical(live(), before)
})

test_that("ANSI output has colours only where the terminal shows them", {
  skip_if_not_installed("cli")
  code <- c("x <- \"two", "lines\" # note")
  withr_options <- function(value, expr) {
    old <- options(cli.num_colors = value)
    on.exit(options(old))
    expr
  }
  plain <- withr_options(1, highlight(code, "r"))
  expect_identical(format(plain), paste(code, collapse = "\n"))
  expect_false(attr(plain, "colours"))
  coloured <- withr_options(256, highlight(code, "r"))
  expect_true(attr(coloured, "colours"))
  # The string's colour ends before the line break and starts again after.
  expect_identical(format(coloured), paste0(
    "x <- \033[32m\"two\033[0m\n\033[32mlines\"\033[0m \033[90m# note\033[0m"
  ))
  expect_output(print(coloured), "\033[90m# note\033[0m", fixed = TRUE)
})

test_that("print() writes the text; knit_print() puts HTML in a pre block", {
  html <- highlight("1", "r", format = "html")
  expect_output(expect_invisible(print(html)), "<span class=\"qm-number\">1</span>", fixed = TRUE)
  skip_if_not_installed("knitr")
  shown <- knitr::knit_print(html)
  expect_s3_class(shown, "knit_asis")
  expect_identical(as.character(shown),
    "<div class=\"sourceCode\"><pre class=\"quillmoss\"><code><span class=\"qm-number\">1</span></code></pre></div>\n")
})

test_that("the style sheet has a rule for every class of the theme", {
  css <- highlight_css()
  classes <- setdiff(unique(highlight_classes()), "none")
  expect_true(all(vapply(paste0(".qm-", classes), grepl, TRUE, x = css, fixed = TRUE)))
  expect_identical(highlight_classes()[["function"]], "function")
})

test_that("highlight() refuses what it cannot use", {
  expect_error(highlight(1, "r"), "`text` must be a character vector without `NA`, not the number 1.",
    fixed = TRUE)
  expect_error(highlight("x", "r", format = "pdf"), "`format` must be \"ansi\" or \"html\", not the string \"pdf\".", fixed = TRUE)
  expect_error(highlight("x", "nosuchlanguage"),
    "`language` \"nosuchlanguage\" names no installed grammar module: no package quillmoss.nosuchlanguage is installed.",
    fixed = TRUE, class = "quillmoss_language_error")
})
