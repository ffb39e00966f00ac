# Languages by name: the aliases, languages(), and every function that
# takes a language given a name.

test_that("languages() lists the installed grammar modules with what they ship", {
  found <- languages()
  expect_s3_class(found, "data.frame")
  expect_identical(names(found), c(
    "name", "package", "version", "abi", "extensions", "queries", "loads", "aliases"
  ))
  expect_identical(found$package, paste0("quillmoss.", found$name))
  expect_identical(found$name, sort(found$name, method = "radix"))
  expect_false(anyDuplicated(found$name) > 0)
  skip_if_not_installed("quillmoss.json")
  skip_if_not_installed("quillmoss.r")
  json <- found[found$name == "json", ]
  expect_identical(json$version, as.character(utils::packageVersion("quillmoss.json")))
  expect_identical(json$abi, language_abi_version(quillmoss.json::language()))
  expect_true(json$loads)
  expect_identical(json$extensions[[1]], quillmoss.json::extensions())
  expect_identical(json$queries[[1]], paste0(names(language_queries("json")), ".scm"))
  r <- found[found$name == "r", ]
  expect_identical(r$extensions[[1]], c("R", "r"))
  expect_true(all(c("highlights.scm", "tags.scm") %in% r$queries[[1]]))
  expect_type(found$extensions, "list")
  expect_type(found$queries, "list")
  expect_type(found$loads, "logical")
})

test_that("names and aliases, in any case, give the module's language", {
  cases <- data.frame(
    given = c(
      "r", "R", " r ", "quillmoss.r", "rscript",
      "python", "py", "python3", "PY3", "Python",
      "javascript", "js", "JS", "jsx", "node",
      "cpp", "c++", "cxx", "cc", "C++",
      "c", "json", "JSON", "css", "sql", "html", "htm",
      "markdown", "md", "MD",
      "markdowninline", "markdown_inline", "markdown-inline",
      "yaml", "yml", "bash", "sh", "shell", "Shell"
    ),
    module = c(
      rep("r", 5), rep("python", 5), rep("javascript", 5), rep("cpp", 5),
      "c", "json", "json", "css", "sql", "html", "html",
      rep("markdown", 3), rep("markdowninline", 3), "yaml", "yaml", rep("bash", 4)
    )
  )
  installed <- languages()
  for (i in seq_len(nrow(cases))) {
    module <- cases$module[[i]]
    if (!module %in% installed$name) next
    language <- language_load(cases$given[[i]])
    expect_identical(language$name, module, info = cases$given[[i]])
    expect_identical(language$handle, getExportedValue(paste0("quillmoss.", module), "language")(),
      info = cases$given[[i]])
    # Every alias that the help page lists is one that languages() reports.
    given <- tolower(trimws(cases$given[[i]]))
    if (given != module && !startsWith(given, "quillmoss.")) {
      expect_true(given %in% installed$aliases[[match(module, installed$name)]], info = given)
    }
  }
  # languages() and the loader agree on every alias they list.
  for (i in seq_len(nrow(installed))) {
    for (alias in installed$aliases[[i]]) {
      expect_identical(language_load(alias)$name, installed$name[[i]], info = alias)
    }
  }
})

test_that("an unknown or uninstalled name lists the installed ones and says what to install", {
  installed <- paste0("\"", languages()$name, "\"", collapse = ", ")
  skip_if_not_installed("quillmoss.python")
  expect_error(language_load("pyhton"), paste0(
    "`name` \"pyhton\" names no installed grammar module: no package quillmoss.pyhton is ",
    "installed. Did you mean \"python\"? Installed: ", installed, "."
  ), fixed = TRUE, class = "quillmoss_language_error")
  expect_error(parse_text("x", "toml"), paste0(
    "`language` \"toml\" names no installed grammar module: no package quillmoss.toml is ",
    "installed. Installed: ", installed, "."
  ), fixed = TRUE, class = "quillmoss_language_error")
  # Text that is no text.
  for (name in list(rawToChar(as.raw(c(0x72, 0xff))), `Encoding<-`("r\xe9", "bytes"))) {
    expect_error(parse_text("x", name),
      "`language` must be a language name such as \"r\", not a string that is not valid UTF-8 text.",
      fixed = TRUE, class = "quillmoss_language_error")
  }
  # A name no module could have.
  expect_error(query_new("../r", "(x)"), "`language` \"../r\" names no installed grammar module",
    fixed = TRUE, class = "quillmoss_language_error")
  # A module of this project that is not in the library paths: a session
  # whose only libraries are quillmoss's own and R's.
  skip_if_not_installed("callr")
  own <- dirname(system.file(package = "quillmoss"))
  skip_if(length(Sys.glob(file.path(own, "quillmoss.*"))) > 0, "grammar modules are installed beside quillmoss")
  message <- callr::r(function(libs) {
    assign(".lib.loc", libs, envir = environment(.libPaths))
    tryCatch(quillmoss::language_load("yml"), error = conditionMessage)
  }, args = list(libs = c(own, .Library)))
  expect_identical(message, paste(
    "`name` \"yml\" is the language of quillmoss.yaml, which is not installed: install the",
    "grammar package quillmoss.yaml (from the quillmoss sources: R CMD INSTALL grammars/yaml).",
    "No grammar module is installed."
  ))
})

test_that("every function that takes a language takes its name", {
  skip_if_not_installed("quillmoss.r")
  code <- "f <- function(x) x + 1\nf(2)\n"
  dir <- withr::local_tempdir()
  path <- file.path(dir, "a.R")
  writeLines(code, path)
  sexp <- function(tree) node_sexpr(tree_root(tree))
  by_handle <- parse_text(code, quillmoss.r::language())
  expect_identical(sexp(parse_text(code, "R")), sexp(by_handle))
  expect_identical(sexp(parser_parse(parser_new("r"), code)), sexp(by_handle))
  parser <- parser_new(quillmoss.json::language())
  parser_set_language(parser, "r")
  expect_identical(sexp(parser_parse(parser, code)), sexp(by_handle))
  expect_identical(sexp(parse_file(path, "r")), sexp(by_handle))
  expect_identical(sexp(parse_files(dir, "r")[[1]]), sexp(by_handle))
  expect_identical(descendants_files(dir, "R")$type, node_descendants(tree_root(by_handle))$type)
  query <- query_new("r", "(identifier) @id")
  expect_identical(query_captures(query, tree_root(by_handle))$text, c("f", "x", "x", "f"))
  expect_identical(query_files(query, dir)$text, c("f", "x", "x", "f"))
  expect_identical(names(language_queries("r")), names(language_queries(quillmoss.r::language())))
  expect_identical(language_extensions("r"), c("R", "r"))
  expect_identical(language_symbol_count("r"), language_symbol_count(quillmoss.r::language()))
  expect_identical(language_abi_version("R"), language_abi_version(quillmoss.r::language()))
  expect_identical(language_fields("r"), language_fields(quillmoss.r::language()))
  expect_identical(
    format(highlight(code, "R", format = "html")),
    format(highlight(code, quillmoss.r::language(), format = "html"))
  )
  expect_error(parse_text(code, c("r", "python")),
    "`language` must be a language name such as \"r\", a quillmoss_language or a language handle",
    fixed = TRUE)
  expect_error(parse_text(code, NA_character_),
    "`language` must be a language name such as \"r\", a quillmoss_language or a language handle",
    fixed = TRUE)
})
