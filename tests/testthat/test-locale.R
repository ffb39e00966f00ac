skip_if_not_installed("callr")

# One text, one tree, whatever the session's locale: each text below holds a
# character beyond ASCII that a grammar's external scanner classifies
# (iswalpha(), iswspace(), iswalnum(), towupper()), which in a C locale
# would class "é" as no letter and U+3000 (ideographic space) as no space.
locale_cases <- list(
  bash = "[[ a ==\u3000b ]]\n",
  r = "f(x\u3000)\n",
  javascript = "function f() {\n  return\u3000\n  x\n}\n",
  html = "<d\u00e9f>x</d\u00e9f>\n",
  cpp = "const char *s = R\"\u3000(a)\u3000\";\n",
  css = "a \u00e9b { color: red; }\n",
  sql = "SELECT $a\u3000$x$a\u3000$;\n",
  markdown = "<d\u00e9v>\nx\n\ny\n"
)

# What a session in `locale` makes of each text: its tree, and whether the
# tree's text is the text's UTF-8 bytes, given as a string marked UTF-8, as
# a native string holding the same bytes (what readLines() gives in a C
# locale), as a latin1 string where latin1 can hold it, from a file, and
# reparsed after an edit.
locale_trees <- function(cases, locale) {
  env <- c(callr::rcmd_safe_env(), LANG = locale, LC_ALL = locale)
  callr::r(function(cases) {
    library(quillmoss)
    # R's case mapping follows the thread's LC_CTYPE too: the parses must
    # leave it as they found it.
    upper <- function() charToRaw(casefold("\u00e9", upper = TRUE))
    upper_before <- upper()
    trees <- lapply(stats::setNames(nm = names(cases)), function(name) {
      requireNamespace(paste0("quillmoss.", name), quietly = TRUE) || return(NULL)
      language <- language_load(name)
      text <- cases[[name]]
      bytes <- charToRaw(text)
      sexpr <- function(tree) node_sexpr(tree_root(tree))
      same_bytes <- function(tree) identical(charToRaw(tree_text(tree)), bytes)
      native <- rawToChar(bytes)
      Encoding(native) <- "unknown"
      path <- tempfile()
      writeBin(bytes, path)
      latin1 <- iconv(text, "UTF-8", "latin1")
      from_latin1 <- if (!is.na(latin1)) parse_text(latin1, language)
      parser <- parser_new(language)
      old <- parser_parse(parser, paste0(text, "1"))
      reparsed <- parser_reparse(parser, old, text)
      list(
        local = l10n_info()[["UTF-8"]],
        tree = sexpr(parse_text(text, language)),
        from_native = c(sexpr(parse_text(native, language)), same_bytes(parse_text(native, language))),
        from_latin1 = if (!is.null(from_latin1)) c(sexpr(from_latin1), same_bytes(from_latin1)),
        from_file = c(sexpr(parse_file(path, language)), same_bytes(parse_file(path, language))),
        reparsed = sexpr(reparsed)
      )
    })
    list(trees = trees, locale_kept = identical(upper(), upper_before))
  }, list(cases = cases), env = env, timeout = 300)
}

test_that("every grammar gives one tree of a non-ASCII text in a C locale and in a UTF-8 one", {
  skip_on_cran()
  skip_on_os("windows")
  c_run <- locale_trees(locale_cases, "C")
  utf8_run <- locale_trees(locale_cases, "C.UTF-8")
  expect_true(c_run$locale_kept)
  expect_true(utf8_run$locale_kept)
  c_locale <- c_run$trees
  utf8_locale <- utf8_run$trees
  skip_if(!isTRUE(utf8_locale[["r"]]$local), "no C.UTF-8 locale here")
  for (name in names(locale_cases)) {
    found <- c_locale[[name]]
    expected <- utf8_locale[[name]]
    if (is.null(found)) next
    expect_false(found$local)
    expect_identical(found$tree, expected$tree, label = paste(name, "in a C locale"))
    # Read from a native string, a latin1 one or a file, the text is the
    # same bytes, and so the same tree.
    for (route in c("from_native", "from_latin1", "from_file")) {
      if (is.null(found[[route]])) next
      expect_identical(found[[route]], c(expected$tree, "TRUE"), label = paste(name, route, "in a C locale"))
      expect_identical(expected[[route]], c(expected$tree, "TRUE"), label = paste(name, route, "in C.UTF-8"))
    }
    expect_identical(found$reparsed, expected$tree, label = paste(name, "reparsed in a C locale"))
  }
})
