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
  expect_error(highlight("x", "nosuchlanguage"), "The grammar package quillmoss.nosuchlanguage is not installed.",
    fixed = TRUE)
})
