# language_queries(): the query files that grammar packages install, found
# from the language handle.
skip_if_not_installed("quillmoss.json")

# Grammar packages built before they installed query files have none.
skip_without_queries <- function(package) {
  skip_if_not_installed(package)
  skip_if_not(
    nzchar(system.file("queries", package = package)),
    paste(package, "installs no query files")
  )
}

test_that("the query files come by name, whatever form the handle takes", {
  skip_without_queries("quillmoss.json")
  json <- language_load("json")
  queries <- language_queries(json)
  expect_type(queries, "character")
  expect_identical(names(queries), "highlights")

  # The grammar's highlights query: it compiles and names highlight groups.
  highlights <- query_new(json, queries[["highlights"]])
  expect_identical(
    query_capture_names(highlights),
    c("string.special.key", "string", "number", "constant.builtin", "escape", "comment")
  )
  found <- query_captures(highlights, tree_root(parse_text('{"a": null}', json)))
  expect_identical(found$name, c("string.special.key", "string", "constant.builtin"))

  # The bare handle, and the handle under a name of the user's choosing.
  expect_identical(language_queries(quillmoss.json::language()), queries)
  expect_identical(language_queries(language_new(quillmoss.json::language(), "JSON")), queries)
})

test_that("the package is found from the handle, not from the language's name", {
  skip_without_queries("quillmoss.json")
  skip_without_queries("quillmoss.r")
  loadNamespace("quillmoss.r")
  # Named after the R grammar, the handle is still the JSON grammar's.
  mislabelled <- language_new(quillmoss.json::language(), "r")
  expect_identical(language_queries(mislabelled), language_queries(language_load("json")))

  # A module with several files, of the grammar's and of its own, in the
  # order of their names.
  expect_identical(
    names(language_queries(language_load("r"))),
    c("highlights", "locals", "misparses", "tags")
  )
})

test_that("handles that no grammar package made, and values that are no language, are errors", {
  expect_error(
    language_queries(language_new(abi_language(14), "copy")),
    paste0(
      "`language` must come from a loaded grammar package (quillmoss.<name>) ",
      "to have query files; no such package made this handle."
    ),
    fixed = TRUE, class = "quillmoss_error"
  )
  # A name is the module's language, whose queries are the module's.
  expect_identical(language_queries("json"), language_queries(language_load("json")))
  expect_error(
    language_queries(c("json", "r")),
    paste0(
      "`language` must be a language name such as \"r\", a quillmoss_language or a language ",
      "handle from a grammar package, not a character vector of length 2."
    ),
    fixed = TRUE, class = "quillmoss_error"
  )
  restored <- unserialize(serialize(language_load("json"), NULL))
  expect_identical(language_queries(restored), language_queries(language_load("json")))
  expect_error(
    language_queries(unserialize(serialize(quillmoss.json::language(), NULL))),
    "`language` was restored from a saved workspace or freed; get it again from its grammar package.",
    fixed = TRUE, class = "quillmoss_error"
  )
})
