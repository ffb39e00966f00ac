# Code patterns compiled to queries, and their matches as rows.

pattern_language <- function(name) {
  skip_if_not_installed(paste0("quillmoss.", name))
  language_load(name)
}

# The texts of the matches, and of one metavariable's captures.
matched <- function(lang, code, text, var = NULL, strict = TRUE) {
  found <- pattern_matches(pattern_new(pattern_language(lang), code, strict = strict), I(text))
  if (is.null(var)) found$text else found[[var]]
}

test_that("patterns match across grammars, a metavariable standing for any node", {
  cases <- list(
    list("r", "$X == NA", "if (x == NA || f(a)$b == NA) y != NA", c("x == NA", "f(a)$b == NA")),
    list("r", "1:length($X)", "for (i in 1:length(xs)) 2:length(y); 1:length(f(z))", c("1:length(xs)", "1:length(f(z))")),
    list("r", "T", "T & x$T | TRUE", c("T", "T")),
    list("python", "$X == None", "if a == None or f(b).c == None or d is None:\n    pass\n",
      c("a == None", "f(b).c == None")),
    list("javascript", "$X === null", "if (a === null || b.c == null || d() === null) {}", c("a === null", "d() === null")),
    list("c", "$X == NULL", "int f(void) { if (p == NULL) return q->r == NULL; return p != NULL; }",
      c("p == NULL", "q->r == NULL")),
    list("c", "free($P);", "void f(void) { free(a); free(b->c); g(a); }", c("free(a);", "free(b->c);"))
  )
  for (case in cases) {
    expect_identical(matched(case[[1]], case[[2]], case[[3]]), case[[4]], info = paste(case[[1]], case[[2]]))
  }
})

test_that("a metavariable alone in an argument or statement matches any expression there", {
  expect_identical(matched("r", "f($X)", "f(a + b); f(g(1)); f(a, b); f()", "X"), c("a + b", "g(1)"))
  expect_identical(matched("python", "print($X)", "print(a[1])\nprint(1, 2)\n", "X"), "a[1]")
  expect_identical(matched("c", "return $X;", "int f(void) { return a + 1; }", "X"), "a + 1")
  expect_identical(matched("javascript", "f($X)", "f(a.b); f(() => 1); f(1, 2)", "X"), c("a.b", "() => 1"))
})

test_that("the same name twice means the same text", {
  expect_identical(matched("r", "$X - $X", "a - a + b - c; f(x) - f(x)"), c("a - a", "f(x) - f(x)"))
  expect_identical(matched("python", "$A == $A", "x == x\nx == y\n"), "x == x")
  expect_identical(matched("c", "$A = $A;", "void f(void) { a = a; a = b; }"), "a = a;")
})

test_that("$$$ stands for zero or more siblings, and $_ and $$$ keep no text", {
  r <- pattern_language("r")
  found <- pattern_matches(pattern_new(r, "sapply($$$ARGS)"), I("sapply(x, f, n = 2)\nsapply()\nlapply(x, f)"))
  expect_identical(found$text, c("sapply(x, f, n = 2)", "sapply()"))
  expect_identical(unclass(found$ARGS), list(c("x", "f", "n = 2"), character()))
  found <- pattern_matches(
    pattern_new(r, "$F($$$A, na.rm = TRUE)"),
    I("mean(x, y, na.rm = TRUE); mean(x, na.rm = FALSE); sum(na.rm = TRUE)")
  )
  expect_identical(found$F, c("mean", "sum"))
  expect_identical(unclass(found$A), list(c("x", "y"), character()))
  expect_identical(matched("r", "f($_, $$$)", "f(a, b, c); f(a); g(a, b)"), c("f(a, b, c)", "f(a)"))
  expect_named(pattern_new(r, "f($_, $$$, $X)")$metavariables, c("name", "multiple"))
  expect_identical(pattern_new(r, "f($_, $$$, $X)")$metavariables$name, "X")

  # Statements of a block, in grammars that separate them differently.
  found <- pattern_matches(
    pattern_new(pattern_language("python"), "if $C:\n    $$$B"), I("if x:\n    a = 1\n    b = 2\nif y:\n    pass\n")
  )
  expect_identical(unclass(found$B), list(c("a = 1", "b = 2"), "pass"))
  found <- pattern_matches(pattern_new(pattern_language("c"), "if ($C) { $$$B; }"), I("void f(void) { if (x) { a(); b(); } if (y) {} }"))
  expect_identical(unclass(found$B), list(c("a();", "b();"), character()))
  found <- pattern_matches(pattern_new(pattern_language("javascript"), "console.log($$$A)"), I("console.log(1, /* c */ 2); console.log()"))
  expect_identical(unclass(found$A), list(c("1", "2"), character()))
})

test_that("comments and line breaks inside a match are ignored", {
  text <- "if (x > 1) # big\n  return(TRUE) else\n  return(FALSE)\nif (y) return(TRUE) else return(NA)"
  expect_identical(matched("r", "if ($C) return(TRUE) else return(FALSE)", text, "C"), "x > 1")
  expect_identical(matched("r", "f($X, $Y)", "f(a, # first\n  b)", "Y"), "b")
  # Comments in the snippet are not part of the pattern.
  expect_identical(matched("r", "f($X, # any\n $Y)", "f(a, b)", "X"), "a")
  expect_identical(matched("c", "f($X, $Y)", "void g(void) { f(a, /* c */ b); }", "Y"), "b")
})

test_that("strict = FALSE ignores the parentheses of a lone expression in R", {
  text <- "x == (NA); (y) == NA; ((z == NA))"
  expect_identical(matched("r", "$X == NA", text), c("(y) == NA", "z == NA"))
  expect_identical(matched("r", "$X == NA", text, strict = FALSE), c("x == (NA)", "(y) == NA", "z == NA"))
  expect_identical(matched("r", "($X) == NA", text, strict = FALSE), c("x == (NA)", "(y) == NA", "z == NA"))
})

test_that("a pattern is a query wherever one is taken", {
  r <- pattern_language("r")
  p <- pattern_new(r, "$X == NA")
  expect_s3_class(p, c("quillmoss_pattern", "quillmoss_query"), exact = TRUE)
  tree <- parse_text("a == NA; b == 1", r)
  captures <- query_captures(p, tree_root(tree))
  expect_identical(captures$text[captures$name == "qm.match"], "a == NA")
  expect_identical(captures$text[captures$name == "X"], "a")

  dir <- withr::local_tempdir()
  writeLines(c("f <- function(x) {", "  if (x == NA) 1", "}"), file.path(dir, "a.R"))
  writeLines("y == NA; z == NA", file.path(dir, "b.R"))
  files <- query_files(p, dir)
  expect_identical(files$text[files$name == "X"], c("x", "y", "z"))
  found <- pattern_matches(p, dir)
  expect_identical(basename(found$file), c("a.R", "b.R", "b.R"))
  expect_identical(found$X, c("x", "y", "z"))
  expect_identical(found$line, c(2, 1, 1))
  expect_identical(found$column, c(7, 1, 10))
  expect_false("node" %in% names(found))
  found <- pattern_matches(pattern_new(r, "f($$$A)"), dir)
  expect_identical(nrow(found), 0L)
  expect_s3_class(found$A, "quillmoss_texts")

  if (requireNamespace("quillmoss.markdown", quietly = TRUE)) {
    doc <- parse_document("Text x == NA.\n\n```{r}\nif (a == NA) 1\n```\n")
    expect_identical(query_document(p, doc)$text[query_document(p, doc)$name == "X"], "a")
  }

  # A tree in this session gives the nodes.
  found <- pattern_matches(p, tree)
  expect_identical(node_text(found$node[[1]]), "a == NA")
  expect_identical(names(found), c(
    "file", "text", "start_byte", "end_byte", "start_row", "start_col", "end_row", "end_col",
    "line", "column", "X", "node"
  ))
})

test_that("print() shows the snippet and the query", {
  p <- pattern_new(pattern_language("r"), "$X == NA")
  expect_snapshot(print(p))
})

test_that("snippets that do not parse, or metavariables where no node can stand, are query errors", {
  r <- pattern_language("r")
  cases <- list(
    list("f(a, ", "`code` does not parse as r: \")\" is missing at byte 4 (line 1, column 5)"),
    list("x <- \n  )", "`code` does not parse as r: a syntax error at byte 2 (line 1, column 3): <- \\n  )"),
    list("'a $X b'", "`code` has the metavariable $X at byte 3 (line 1, column 4) where no node of r can stand"),
    list("f($Xy)", "`code` has the metavariable $X at byte 2 (line 1, column 3) where no node of r can stand"),
    list("a; b", "`code` must be one expression or statement of r"),
    list("f($X, $$$X)", "both for one node ($X) and for several ($$$X)"),
    list("$$$A", "`code` is only the sequence $$$A")
  )
  for (case in cases) {
    err <- expect_error(pattern_new(r, case[[1]]), class = "quillmoss_query_error")
    expect_true(startsWith(conditionMessage(err), case[[2]]) || grepl(case[[2]], conditionMessage(err), fixed = TRUE),
      info = paste(case[[1]], conditionMessage(err)))
  }
  expect_error(pattern_new(pattern_language("c"), "f(;"), class = "quillmoss_query_error")
})
