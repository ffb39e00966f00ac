# Reports of findings, read back with the parsers of their formats.

skip_if_not_installed("quillmoss.r")

report_lints <- function() {
  root <- tempfile("repo-")
  dir.create(file.path(root, "R"), recursive = TRUE)
  writeLines(c("x = 1", "if (x == NA) y <- 'a<b'", "z <- 'q,r:%'"), file.path(root, "R", "a b.R"))
  list(root = root, lints = lint_files(file.path(root, "R"), lint_rules_lintr()))
}

test_that("SARIF reports hold the rules, results, regions and fixes", {
  skip_if_not_installed("jsonlite")
  made <- report_lints()
  lints <- made$lints
  path <- tempfile(fileext = ".sarif")
  text <- lint_report(lints, "sarif", path, root = made$root, rules = lint_rules_lintr())
  expect_equal(readChar(path, file.size(path), useBytes = TRUE), text)
  sarif <- jsonlite::fromJSON(path, simplifyVector = FALSE)
  expect_equal(sarif$version, "2.1.0")
  run <- sarif$runs[[1]]
  expect_equal(run$tool$driver$name, "quillmoss")
  rules <- vapply(run$tool$driver$rules, `[[`, "", "id")
  expect_equal(rules, names(lint_rules_lintr()))
  expect_equal(run$tool$driver$rules[[which(rules == "single_quotes_linter")]]$shortDescription$text,
    "Only use double-quotes.")
  results <- run$results
  expect_equal(length(results), nrow(lints))
  expect_equal(vapply(results, `[[`, "", "ruleId"), lints$rule)
  expect_equal(vapply(results, function(r) rules[[r$ruleIndex + 1]], ""), lints$rule)
  expect_equal(unique(vapply(results, `[[`, "", "level")), c("note", "warning"))
  location <- results[[2]]$locations[[1]]$physicalLocation
  expect_equal(location$artifactLocation$uri, "R/a%20b.R")
  expect_equal(location$region[c("startLine", "startColumn", "endLine", "endColumn")],
    list(startLine = 2L, startColumn = 5L, endLine = 2L, endColumn = 12L))
  fix <- results[[2]]$fixes[[1]]$artifactChanges[[1]]$replacements[[1]]
  expect_equal(fix$insertedContent$text, "is.na(x)")
  expect_equal(results[[3]]$message$text, "Only use double-quotes.")
})

test_that("checkstyle reports read back as XML", {
  skip_if_not_installed("xml2")
  made <- report_lints()
  lints <- made$lints
  xml <- xml2::read_xml(lint_report(lints, "checkstyle", tempfile(), root = made$root))
  expect_equal(xml2::xml_name(xml), "checkstyle")
  files <- xml2::xml_find_all(xml, "/checkstyle/file")
  expect_equal(xml2::xml_attr(files, "name"), "R/a b.R")
  errors <- xml2::xml_find_all(files[[1]], "error")
  expect_equal(as.integer(xml2::xml_attr(errors, "line")), lints$line)
  expect_equal(as.integer(xml2::xml_attr(errors, "column")), lints$column)
  expect_equal(xml2::xml_attr(errors, "message"), lints$message)
  expect_equal(xml2::xml_attr(errors, "source"), paste0("quillmoss.", lints$rule))
  expect_equal(unique(xml2::xml_attr(errors, "severity")), c("info", "warning"))
})

test_that("GitHub annotations and JSON carry each finding", {
  skip_if_not_installed("jsonlite")
  made <- report_lints()
  lints <- made$lints
  lines <- strsplit(lint_report(lints, "github", tempfile(), root = made$root), "\n")[[1]]
  expect_equal(lines[[2]], paste0(
    "::warning file=R/a b.R,line=2,col=5,endLine=2,endColumn=12,title=equals_na_linter::",
    "Use is.na for comparisons to NA (not == or !=)"
  ))
  expect_match(lines[[1]], "^::notice file=R/a b.R,line=1,col=3,")
  rows <- jsonlite::fromJSON(lint_report(lints, "json", tempfile()))
  expect_equal(rows$rule, lints$rule)
  expect_equal(rows$line, lints$line)
  expect_equal(rows$replacement, lints$replacement)
  expect_equal(rows$message, lints$message)
  # Characters that break workflow commands are escaped.
  weird <- lint_text("x == NA\n", lint_rule("r", '(binary_operator) @lint', "50% a,b:\nc"))
  expect_equal(lint_report(weird, "github", tempfile()),
    "::warning file=<text>,line=1,col=1,endLine=1,endColumn=8,title=r::50%25 a,b:%0Ac\n")
  expect_equal(jsonlite::fromJSON(lint_report(weird, "json", tempfile()))$message, "50% a,b:\nc")
})

test_that("reports of no findings are valid, and bad arguments are refused", {
  skip_if_not_installed("jsonlite")
  none <- lint_text("x\n", lint_rules_lintr())
  sarif <- jsonlite::fromJSON(lint_report(none, "sarif", tempfile()), simplifyVector = FALSE)
  expect_equal(sarif$runs[[1]]$results, list())
  expect_equal(lint_report(none, "github", tempfile()), "")
  expect_output(lint_report(none, "checkstyle"), "<checkstyle")
  expect_error(lint_report(none, "html"), "`format` must be one of", class = "quillmoss_error")
  expect_error(lint_report(data.frame(), "json"), "`lints` must be a quillmoss_lints", class = "quillmoss_error")
})
