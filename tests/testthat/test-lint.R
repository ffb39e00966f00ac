# Lint rules, linting, suppression comments, fixes, and lintr's linters.

skip_if_not_installed("quillmoss.r")

eq_na_query <- '(binary_operator lhs: (_) @X operator: "==" rhs: (na)) @lint'

write_file <- function(lines, dir = tempfile("lint-"), name = "a.R") {
  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  path <- file.path(dir, name)
  writeLines(lines, path)
  path
}

found <- function(lints) paste(lints$line, lints$rule)

test_that("rules written in R and in YAML find the same things", {
  skip_if_not_installed("yaml")
  yaml_file <- tempfile(fileext = ".yml")
  writeLines(c(
    "- id: equals_na",
    "  pattern: $X == NA",
    "  message: Use is.na({X}) instead of == NA.",
    "  fix: is.na({X})",
    "- id: no_browser",
    "  pattern: '(call function: (identifier) @f (#eq? @f \"browser\")) @lint'",
    "  message: Remove {f}() before committing.",
    "  severity: error",
    "- id: sapply",
    "  pattern: sapply($$$ARGS)",
    "  message: Prefer vapply(), which says what it returns.",
    "  severity: style",
    "  language: r"
  ), yaml_file)
  from_yaml <- read_lint_rules(yaml_file)
  from_r <- lint_rules(
    lint_rule("equals_na", "$X == NA", "Use is.na({X}) instead of == NA.", fix = "is.na({X})"),
    lint_rule("no_browser", '(call function: (identifier) @f (#eq? @f "browser")) @lint',
      "Remove {f}() before committing.", severity = "error"),
    lint_rule("sapply", "sapply($$$ARGS)", "Prefer vapply(), which says what it returns.",
      severity = "style")
  )
  expect_equal(names(from_yaml), c("equals_na", "no_browser", "sapply"))
  code <- "f <- function(x) {\n  browser()\n  if (x$a == NA) sapply(x, g)\n}\n"
  a <- lint_text(code, from_yaml)
  b <- lint_text(code, from_r)
  expect_equal(as.data.frame(a), as.data.frame(b), ignore_attr = TRUE)
  expect_equal(a$rule, c("no_browser", "equals_na", "sapply"))
  expect_equal(a$line, c(2L, 3L, 3L))
  expect_equal(a$column, c(3L, 7L, 18L))
  expect_equal(a$severity, c("error", "warning", "style"))
  expect_equal(a$message[1:2], c("Remove browser() before committing.", "Use is.na(x$a) instead of == NA."))
  expect_equal(a$replacement, c(NA, "is.na(x$a)", NA))
  expect_equal(a$text[[2]], "x$a == NA")
})

test_that("bad rules are errors that name the rule", {
  cases <- list(
    list(quote(lint_rule("r1", "(identifier) @name", "m")),
      "Lint rule `r1`: its pattern must capture the node to report as `@lint`."),
    list(quote(lint_rule("r2", eq_na_query, "Use is.na({Y}).")),
      "Lint rule `r2`: its message names {Y}, which its pattern does not capture (it captures @X, @lint)."),
    list(quote(lint_rule("r3", eq_na_query, "m", fix = "is.na({Z})")),
      "Lint rule `r3`: its fix names {Z}, which its pattern does not capture (it captures @X, @lint)."),
    list(quote(lint_rule("r4", eq_na_query, "m", severity = "fatal")),
      "Lint rule `r4`: `severity` must be one of \"error\", \"warning\", \"style\", \"info\", not the string \"fatal\"."),
    list(quote(lint_rule("r5", "(identifier @lint", "m")),
      "Lint rule `r5`: its pattern does not compile:"),
    list(quote(lint_rule("r6", "$X ==", "m")),
      "Lint rule `r6`: its code pattern does not compile:"),
    list(quote(lint_rule("9lives", eq_na_query, "m")),
      "`id` must be a name of letters, digits, `_`, `.` and `-` starting with a letter, not the string \"9lives\"."),
    list(quote(lint_rules(lint_rule("a", eq_na_query, "m"), lint_rule("a", eq_na_query, "n"))),
      "Rule ids must be unique in a rule set; `a` is given twice."),
    # No rules at all: said so, with where rules come from, by each linter.
    list(quote(lint_text("x == NA\n")), "`rules` is missing: give the rules to check"),
    list(quote(lint_files(tempdir())), "`rules` is missing: give the rules to check"),
    list(quote(lint_package(tempdir())), "`rules` is missing: give the rules to check")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "quillmoss_error")
  }
})

test_that("bad YAML rules are errors that name the rule", {
  skip_if_not_installed("yaml")
  cases <- list(
    list(c("- id: r1", "  pattern: $X == NA", "  message: m", "  sevrity: error"),
      "Lint rule `r1`: unknown field `sevrity`; a rule has the fields `id`, `pattern`, `message`, `severity`, `fix`, `language`."),
    list(c("- id: r2", "  message: m"), "Lint rule `r2` has no `pattern`."),
    list(c("- id: r3", "  pattern: (identifier) @x", "  message: m"),
      "Lint rule `r3`: its pattern must capture the node to report as `@lint`."),
    list(c("- pattern: $X == NA", "  message: m"), "has no `id`.")
  )
  for (case in cases) {
    path <- tempfile(fileext = ".yml")
    writeLines(case[[1]], path)
    expect_error(read_lint_rules(path), case[[2]], fixed = TRUE, class = "quillmoss_lint_rule_error")
  }
})

test_that("suppression comments silence what lintr's silence", {
  rules <- lint_rules(
    lint_rule("no_T_linter", '((identifier) @lint (#eq? @lint "T"))', "Use TRUE."),
    lint_rule("equals_na", eq_na_query, "Use is.na().")
  )
  # Each case: code, and the findings left ("line rule").
  cases <- list(
    list("T\nT # nolint\n", "1 no_T_linter"),
    list("T == NA # nolint: no_T_linter.\n", "1 equals_na"),
    list("T == NA # nolint: no_T.\n", "1 equals_na"),
    list("T == NA # nolint: equals_na_linter, no_T.\n", character()),
    list("T == NA # nolint: other.\n", c("1 no_T_linter", "1 equals_na")),
    list("T\n# nolint start\nT\nT == NA\n# nolint end\nT\n", c("1 no_T_linter", "6 no_T_linter")),
    list("# nolint start: equals_na.\nT == NA\n# nolint end\n", "2 no_T_linter"),
    list("T\n# nolint start\nT\nT\n", "1 no_T_linter"),
    list("T #nolint\n", character()),
    list("x <- '# nolint'; T\n", "1 no_T_linter")
  )
  for (case in cases) {
    expect_equal(found(lint_text(case[[1]], rules)), case[[2]], info = case[[1]])
  }
})

test_that("unused suppression comments are findings when asked", {
  rules <- lint_rule("no_T", '((identifier) @lint (#eq? @lint "T"))', "Use TRUE.")
  code <- "x # nolint\nT # nolint: no_T, other.\n# nolint start\ny\n# nolint end\n"
  expect_equal(nrow(lint_text(code, rules)), 0)
  unused <- lint_text(code, rules, unused_suppressions = TRUE)
  expect_equal(found(unused), c("1 unused_suppression", "2 unused_suppression", "3 unused_suppression"))
  expect_equal(unused$severity, rep("info", 3))
  expect_equal(unused$message[[2]], "This suppression comment names other, which has no finding here.")
  expect_equal(unused$column[[1]], 3L)
})

test_that("suppression works in R chunks of documents, across chunks", {
  skip_if_not_installed("quillmoss.markdown")
  rules <- lint_rule("no_T", '((identifier) @lint (#eq? @lint "T"))', "Use TRUE.")
  package <- tempfile("pkg-")
  write_file("Package: p", package, "DESCRIPTION")
  write_file("f <- function() T # nolint", file.path(package, "R"), "f.R")
  write_file(c(
    "---", "title: x", "---", "", "Prose with T.", "",
    "```{r}", "T", "# nolint start", "```", "", "Between.", "",
    "```{r}", "T", "# nolint end", "T", "```", "",
    "```{r}", "T # nolint", "```"
  ), file.path(package, "vignettes"), "v.Rmd")
  lints <- lint_package(package, rules)
  expect_equal(basename(lints$file), c("v.Rmd", "v.Rmd"))
  expect_equal(lints$line, c(8L, 17L))
  expect_equal(lints$line_text, c("T", "T"))
})

test_that("findings print as compilers print them", {
  rules <- lint_rule("equals_na", eq_na_query, "Use is.na({X}) instead of == NA.")
  lints <- lint_text("y <- \"\u00e9\"; if (x == NA) 1\n", rules)
  # Columns count characters: the byte column is one more.
  expect_equal(lints$column, 15L)
  expect_equal(lints$end_column, 21L)
  expect_equal(format(lints), c(
    "<text>:1:15: warning: Use is.na(x) instead of == NA. [equals_na]",
    "y <- \"\u00e9\"; if (x == NA) 1",
    "              ^~~~~~~"
  ))
  hostile <- lint_text("x == NA # \033[31m\n", rules)
  expect_false(any(grepl("\033", format(hostile), fixed = TRUE)))
  expect_equal(format(lint_text("x\n", rules)), "<lints> no findings")
})

test_that("lint_files() keeps going past files that fail", {
  rules <- lint_rule("equals_na", eq_na_query, "m")
  good <- write_file("x == NA")
  # A file that exists but is not valid UTF-8.
  bad <- file.path(dirname(good), "latin1.R")
  writeBin(c(charToRaw("x <- \"caf"), as.raw(0xE9), charToRaw("\"\n")), bad)
  expect_warning(
    lints <- lint_files(c(good, bad), rules),
    class = "quillmoss_files_warning"
  )
  expect_equal(nrow(lints), 1)
  expect_equal(attr(lints, "errors")$path, bad)
  expect_error(lint_files(file.path(dirname(good), "missing.R"), rules), class = "quillmoss_file_error")
})

test_that("a rule's where and message functions see each match", {
  rule <- lint_rule("long_name", '(binary_operator lhs: (identifier) @lint operator: "<-")',
    "{lint} is long.", where = function(m) ifelse(nchar(m$lint) > 5, paste(m$lint, "is long"), NA))
  lints <- lint_text("abcdefg <- 1\nab <- 2\n", rule)
  expect_equal(lints$message, "abcdefg is long")
  bad <- lint_rule("bad", "(identifier) @lint", "m", where = function(m) TRUE)
  expect_error(lint_text("a; b\n", bad),
    "Lint rule `bad`: its `where` must return one logical value or message per match (2), not `TRUE`.",
    fixed = TRUE)
})

test_that("fixes go through the file writer, overlapping ones in later passes", {
  rules <- lint_rules_lintr()
  path <- write_file(c("f <- function(a)a+b", "x = 1:length(y)"))
  before <- readLines(path)
  lints <- lint_files(path, rules)
  expect_setequal(lints$rule, c("paren_body_linter", "infix_spaces_linter", "assignment_linter", "seq_linter"))
  diff <- lint_fix(lints)
  expect_s3_class(diff, "quillmoss_diff")
  # The body's fix holds the operator's: one of the two waits.
  expect_equal(attr(diff, "files")$skipped, 1)
  expect_equal(readLines(path), before)
  expect_match(diff, "+x <- seq_along(y)", fixed = TRUE)
  lint_fix(lints, write = TRUE, passes = 3)
  expect_equal(readLines(path), c("f <- function(a) a + b", "x <- seq_along(y)"))
  expect_equal(nrow(lint_files(path, rules)), 0)
})

test_that("a file changed since it was linted is not fixed", {
  path <- write_file("x = 1")
  lints <- lint_files(path, lint_rules_lintr())
  writeLines("x  <- 1", path)
  diff <- lint_fix(lints, write = TRUE)
  expect_equal(attr(diff, "files")$status, "refused")
  expect_equal(readLines(path), "x  <- 1")
  expect_error(lint_fix(lint_text("x = 1\n", lint_rules_lintr())),
    "`lints` holds findings of lint_text(), which have no file to fix", fixed = TRUE)
})

lintr_fixture <- c(
  "x = 1", "1 -> y", "f(a,b)", "f(a , b)", "if(x) {", "  y", "}", "function (x) x", "g <- function(x)x",
  "if (x == NA) 1", "for (i in 1:length(x)) i", "z <- 'a'", "k <- T", "if (a & b) 1", "myVar <- 1",
  "a_very_long_variable_name_that_goes_on_and_on <- 2", "f( x )", "x[ 1 ]", "a+b", "a<-1",
  "x <- 1;", "h <- function(x) { x }", "while(TRUE) {}", "f(a,,b)", "f( , a)", "x[1,]",
  "if (!(a & b)) 1", "if (any(a & b)) 1", "print.myClass <- function(x) 1", "`my var` <- 1",
  "Abc = 1", "x <- 1; y <- 2", "1:nrow(x)", "nrow(x):1", "r'(x)'", "1 +(2)", "x <- -(1)",
  "T <- 1", "f(T = 1)", "x$T", "function(T) 1", "f <- function(x){", "  x", "}", "by = {{ x }}"
)

test_that("lint_rules_lintr() finds what lintr 3.0.2 finds", {
  skip_if_not_installed("lintr", "3.0.2")
  path <- write_file(lintr_fixture)
  rules <- lint_rules_lintr()
  ours <- lint_files(path, rules)
  theirs <- as.data.frame(lintr::lint(path, linters = lintr::linters_with_defaults()[names(rules)],
    parse_settings = FALSE))
  expect_setequal(unique(paste(ours$line, ours$rule)), unique(paste(theirs$line_number, theirs$linter)))
})

test_that("as_lintr_linter() gives lintr the rule's findings", {
  skip_if_not_installed("lintr", "3.0.2")
  path <- write_file(lintr_fixture)
  rules <- lint_rules_lintr()
  linters <- lapply(unclass(rules), as_lintr_linter)
  theirs <- as.data.frame(lintr::lint(path, linters = linters, parse_settings = FALSE))
  ours <- lint_files(path, rules)
  expect_setequal(paste(theirs$line_number, theirs$column_number, theirs$linter, theirs$message),
    paste(ours$line, ours$column, ours$rule, ours$message))
  # lintr's own suppression comments apply to it too.
  path <- write_file(c("x == NA # nolint", "y == NA"))
  rule <- lint_rule("equals_na", eq_na_query, "Use is.na().")
  found <- lintr::lint(path, linters = list(equals_na = as_lintr_linter(rule)), parse_settings = FALSE)
  expect_equal(as.data.frame(found)$line_number, 2L)
})

test_that("a fix of several lines is indented as the line it replaces", {
  rule <- lint_rule("guard", '(call function: (identifier) @f (#eq? @f "stopifnot") arguments: (arguments (argument value: (_) @X))) @lint',
    "Say why.", fix = "if (!({X})) {\n  stop(\"{X} is not true\")\n}")
  path <- write_file(c("f <- function(x) {", "    stopifnot(x > 0)", "}"))
  lint_fix(lint_files(path, rule), write = TRUE)
  expect_equal(readLines(path), c(
    "f <- function(x) {", "    if (!(x > 0)) {", "      stop(\"x > 0 is not true\")", "    }", "}"
  ))
})
