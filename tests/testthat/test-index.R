# A package folder made of the given R files and NAMESPACE lines.
local_package <- function(files, namespace = NULL, name = "toypkg", env = parent.frame()) {
  root <- withr::local_tempdir(.local_envir = env)
  dir.create(file.path(root, "R"))
  writeLines(c(paste("Package:", name), "Version: 0.1", "Encoding: UTF-8"), file.path(root, "DESCRIPTION"))
  for (file in names(files)) {
    writeLines(files[[file]], file.path(root, "R", file))
  }
  if (!is.null(namespace)) {
    writeLines(namespace, file.path(root, "NAMESPACE"))
  }
  root
}

ref_of <- function(index, name, line = NULL) {
  refs <- index$references[index$references$name == name, , drop = FALSE]
  if (!is.null(line)) refs <- refs[refs$line == line, , drop = FALSE]
  refs
}

test_that("the R definition forms are definitions of their kind", {
  skip_if_not_installed("quillmoss.r")
  cases <- data.frame(
    code = c(
      "f <- function(x) x",
      "f = function(x) x",
      "f <<- function(x) x",
      "(function(x) x) -> f",
      "`my f` <- function() 1",
      "\"f\" <- function() 1",
      "assign(\"f\", function() 1)",
      "f <- 42",
      "setGeneric(\"f\", function(x) standardGeneric(\"f\"))",
      "setClass(\"f\", representation(x = \"numeric\"))",
      "f <- R6::R6Class(\"f\", public = list())",
      "f <- setRefClass(\"f\")",
      "f <- function(x) UseMethod(\"f\")"
    ),
    name = c("f", "f", "f", "f", "my f", "f", "f", "f", "f", "f", "f", "f", "f"),
    syntax_type = c(
      "function", "function", "function", "function", "function", "function", "function",
      "variable", "generic", "class", "class", "class", "generic"
    ),
    stringsAsFactors = FALSE
  )
  for (i in seq_len(nrow(cases))) {
    index <- code_index(local_package(list(code.R = cases$code[[i]])))
    defs <- index$definitions
    expect_identical(defs$name, cases$name[[i]], label = cases$code[[i]])
    expect_identical(defs$syntax_type, cases$syntax_type[[i]], label = cases$code[[i]])
    expect_identical(c(defs$line, defs$column), c(1L, 1L))
  }
})

test_that("methods are tied to their generic and class; a dotted name alone is a plain function", {
  skip_if_not_installed("quillmoss.r")
  index <- code_index(local_package(list(code.R = c(
    "area <- function(shape, ...) UseMethod(\"area\")",
    "area.square <- function(shape, ...) shape$side^2",
    "print.square <- function(x, ...) invisible(x)",
    "as.data.frame.square <- function(x, ...) data.frame(side = x$side)",
    "format_it.now <- function(x) x",
    "setMethod(\"show\", \"Square\", function(object) cat(\"square\"))",
    "Counter <- R6::R6Class(\"Counter\", public = list(",
    "  n = 0,",
    "  add = function(by = 1) { self$n <- self$n + by; invisible(self) }",
    "))"
  ))))
  defs <- index$definitions
  got <- defs[c("name", "syntax_type", "generic", "class")]
  expected <- data.frame(
    name = c("area", "area.square", "print.square", "as.data.frame.square", "format_it.now", "show",
      "Counter", "Counter$add"),
    syntax_type = c("generic", "method", "method", "method", "function", "method", "class", "method"),
    generic = c(NA, "area", "print", "as.data.frame", NA, "show", NA, NA),
    class = c(NA, "square", "square", "square", NA, "Square", NA, "Counter"),
    stringsAsFactors = FALSE
  )
  expect_identical(got[order(got$name), ], expected[order(expected$name), ], ignore_attr = TRUE)
  # self is R6's binding in the method, not a name of the package.
  expect_setequal(ref_of(index, "self")$resolution, "local")
})

test_that("references resolve by lexical scope", {
  skip_if_not_installed("quillmoss.r")
  index <- code_index(local_package(list(code.R = c(
    "x <- 10",                                     # 1
    "uses_global <- function() x + 1",              # 2
    "has_param <- function(x) x + 1",               # 3
    "shadows <- function() { x <- 2; x }",          # 4
    "outer <- function(y) {",                       # 5
    "  inner <- function() y + z",                  # 6
    "  z <- 1",                                     # 7
    "  counter <<- 0",                              # 8
    "  inner()",                                    # 9
    "}",                                            # 10
    "counter <- 1",                                 # 11
    "calls <- function(d) { names(d) <- 'a'; d[1] <- 2; paste(d, T, iris, stats::sd(d), undefined_thing) }",
    "quoting <- function() { quote(not_a_ref); y ~ w; lm(y ~ w) }" # 13
  ))))
  resolution <- function(name, line) ref_of(index, name, line)$resolution
  expect_identical(resolution("x", 2L), "package")
  expect_identical(resolution("x", 3L), "local")
  expect_identical(resolution("x", 4L), "local")
  expect_identical(resolution("y", 6L), "local")
  expect_identical(resolution("z", 6L), "local")
  expect_identical(resolution("counter", 8L), "package")
  expect_identical(resolution("inner", 9L), "local")
  expect_identical(ref_of(index, "inner", 9L)$caller, "outer")
  refs <- ref_of(index, "d", 12L)
  expect_setequal(refs$resolution, "local")
  line12 <- index$references[index$references$line == 12L, ]
  expect_identical(
    line12$resolution[match(c("names<-", "paste", "T", "iris", "sd", "undefined_thing"), line12$name)],
    c("base", "base", "base", "base", "namespace", "unresolved")
  )
  expect_identical(line12$package[match(c("paste", "iris", "sd"), line12$name)], c("base", "datasets", "stats"))
  expect_false(any(c("not_a_ref", "w") %in% index$references$name))
  expect_true(all(index$references$caller[index$references$line == 13L] == "quoting"))
})

test_that("NAMESPACE imports, exports and S3 registrations are read", {
  skip_if_not_installed("quillmoss.r")
  index <- code_index(local_package(
    list(code.R = c(
      "exported_fun <- function() head(file_ext('a.txt'))",
      "helper <- function() exported_fun()",
      "internal_unused <- function() NULL",
      "dot_hidden <- function() NULL",
      "summary.toy <- function(object, ...) 'toy'",
      "process <- function(x) native_routine"
    )),
    namespace = c(
      "export(exported_fun)",
      "exportPattern(\"^dot_\")",
      "S3method(summary, toy)",
      "importFrom(utils, head)",
      "import(tools)",
      "useDynLib(toypkg, .registration = TRUE)"
    )
  ))
  ns <- index$namespace
  expect_identical(ns$exports, "exported_fun")
  expect_identical(ns$s3methods$generic, "summary")
  refs <- index$references
  expect_identical(refs$resolution[refs$name == "head"], "import")
  expect_identical(refs$package[refs$name == "head"], "utils")
  expect_identical(refs$resolution[refs$name == "file_ext"], "import")
  expect_identical(refs$package[refs$name == "file_ext"], "tools")
  expect_identical(
    index$definitions$exported[match(c("exported_fun", "helper", "dot_hidden", "summary.toy"), index$definitions$name)],
    c(TRUE, FALSE, TRUE, TRUE)
  )
  expect_setequal(index_unused(index)$name, c("internal_unused", "helper", "process"))
  expect_identical(index_callers(index, "exported_fun")$caller, "helper")
})

test_that("callers, callees and the call graph agree", {
  skip_if_not_installed("quillmoss.r")
  index <- code_index(local_package(list(code.R = c(
    "top <- function(x) helper(x) + other(x) + other(2)",
    "helper <- function(x) other(x) * 2",
    "other <- function(x) if (x > 10) other(x - 1) else x"
  ))))
  expect_identical(sort(index_callers(index, "other")$caller), c("helper", "other", "top", "top"))
  callees <- index_callees(index, "top")
  expect_identical(callees$calls[match(c("helper", "other"), callees$name)], c(1L, 2L))
  graph <- call_graph(index)
  expect_s3_class(graph, "quillmoss_call_graph")
  expect_identical(
    as.data.frame(unclass(graph))[c("from", "to", "calls")],
    data.frame(from = c("helper", "other", "top", "top"), to = c("other", "other", "helper", "other"),
      calls = c(1L, 1L, 1L, 2L), stringsAsFactors = FALSE),
    ignore_attr = TRUE
  )
  # Recursion alone does not make a function used.
  expect_identical(index_unused(index)$name, "top")
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(graph), graph)
})

test_that("docs are the roxygen block right above a definition", {
  skip_if_not_installed("quillmoss.r")
  index <- code_index(local_package(list(code.R = c(
    "#' Title",
    "#'",
    "#' @export",
    "documented <- function() 1",
    "# a stray comment",
    "",
    "undocumented <- function() 2"
  ))))
  docs <- index$definitions$docs
  expect_identical(docs, c("Title\n\n@export", NA))
})

test_that("tags come from each grammar's tags.scm, with docs", {
  skip_if_not_installed("quillmoss.python")
  skip_if_not_installed("quillmoss.javascript")
  skip_if_not_installed("quillmoss.c")
  cases <- list(
    list(
      language = "python", code = "# Greets.\ndef hello(name):\n    print(name)\n\nclass Greeter:\n    pass\n",
      expected = data.frame(name = c("hello", "print", "Greeter"), kind = c("definition", "reference", "definition"),
        syntax_type = c("function", "call", "class"), line = c(2L, 3L, 5L), docs = c("Greets.", NA, NA))
    ),
    list(
      language = "javascript", code = "/** Adds. */\nfunction add(a, b) { return a + b }\nadd(1, 2)\n",
      expected = data.frame(name = c("add", "add"), kind = c("definition", "reference"),
        syntax_type = c("function", "call"), line = c(2L, 3L), docs = c("Adds.", NA))
    ),
    list(
      language = "c", code = "// A point.\nstruct point { int x; };\nint sum(int a, int b) { return a + b; }\n",
      expected = data.frame(name = c("point", "sum"), kind = c("definition", "definition"),
        syntax_type = c("class", "function"), line = c(2L, 3L), docs = c("A point.", NA))
    )
  )
  for (case in cases) {
    language <- language_load(case$language)
    from_text <- tags(I(case$code), language)
    expect_identical(from_text[names(case$expected)], case$expected, ignore_attr = TRUE, label = case$language)
    path <- withr::local_tempfile(fileext = paste0(".", language_extensions(language)[[1]]))
    writeBin(charToRaw(case$code), path)
    from_file <- tags(path)
    expect_identical(from_file$file, rep(path, nrow(case$expected)))
    expect_identical(from_file[names(from_text)][-1], from_text[-1], ignore_attr = TRUE, label = case$language)
  }
})

test_that("tags and code_index refuse what they cannot read", {
  skip_if_not_installed("quillmoss.r")
  expect_error(tags(42), "`x` must be a quillmoss_tree", class = "quillmoss_error")
  expect_error(tags(I("x <- 1")), "`language` must be given", class = "quillmoss_error")
  expect_error(code_index(file.path(tempdir(), "no-such-dir")), "does not exist", class = "quillmoss_file_error")
  expect_error(index_callers(list(), "f"), "must be a quillmoss_index", class = "quillmoss_error")
})

test_that("rename_symbol() renames a definition, its uses, NAMESPACE and roxygen tags, and writes safely", {
  skip_if_not_installed("quillmoss.r")
  root <- local_package(
    list(
      a.R = c(
        "#' Area",
        "#' @export area",
        "#' @rdname area",
        "area <- function(w, h) w * h",
        "area_of <- function(x) area(x, x) + toypkg::area(1, 1)",
        "label <- 'area'"
      ),
      b.R = c("#' @describeIn area Square.", "square <- function(s) area(s, s)", "msg <- function() 'area(1, 2)'")
    ),
    namespace = c("export(area)", "export(area_of)")
  )
  index <- code_index(root)
  before <- lapply(list.files(root, recursive = TRUE, full.names = TRUE), readBin, "raw", 1e6)
  diff <- rename_symbol(index, "area", "surface")
  expect_s3_class(diff, "quillmoss_diff")
  expect_identical(lapply(list.files(root, recursive = TRUE, full.names = TRUE), readBin, "raw", 1e6), before)
  rename_symbol(index, "area", "surface", write = TRUE)
  expect_identical(readLines(file.path(root, "R", "a.R")), c(
    "#' Area",
    "#' @export surface",
    "#' @rdname surface",
    "surface <- function(w, h) w * h",
    "area_of <- function(x) surface(x, x) + toypkg::surface(1, 1)",
    "label <- 'area'"
  ))
  expect_identical(readLines(file.path(root, "R", "b.R")),
    c("#' @describeIn surface Square.", "square <- function(s) surface(s, s)", "msg <- function() 'area(1, 2)'"))
  expect_identical(readLines(file.path(root, "NAMESPACE")), c("export(surface)", "export(area_of)"))
  for (file in list.files(file.path(root, "R"), full.names = TRUE)) expect_no_error(parse(file))
})

test_that("rename_symbol() renames a parameter within its function only", {
  skip_if_not_installed("quillmoss.r")
  root <- local_package(list(a.R = c(
    "scale_by <- function(x, k = 2) {",
    "  helper <- function() x * k",
    "  x + helper()",
    "}",
    "other <- function(x) x"
  )))
  rename_symbol(code_index(root), "x", "value", within = "scale_by", write = TRUE)
  expect_identical(readLines(file.path(root, "R", "a.R")), c(
    "scale_by <- function(value, k = 2) {",
    "  helper <- function() value * k",
    "  value + helper()",
    "}",
    "other <- function(x) x"
  ))
})

test_that("rename_symbol() refuses a rename that would change what a name means", {
  skip_if_not_installed("quillmoss.r")
  root <- local_package(list(a.R = c(
    "area <- function(w, h) w * h",
    "room <- function(w, side) { area(w, side) }",
    "width <- function() 1",
    "uses_paste <- function(x) paste(x)",
    "shadow <- function(a) { b <- 1; inner <- function(b2) a + b2; inner(b) }"
  )))
  index <- code_index(root)
  cases <- data.frame(
    from = c("area", "area", "area", "a", "a", "b2"),
    to = c("side", "width", "paste", "b", "inner", "a"),
    within = c(NA, NA, NA, "shadow", "shadow", "inner"),
    message = c(
      "the new name is bound by the function around it",
      "width is already defined at R/a.R:3",
      "paste already means something else at R/a.R:4 \\(base\\)",
      "shadow already binds b",
      "shadow already binds inner",
      "a already stands at R/a.R:5 for a name from outside inner"
    ),
    stringsAsFactors = FALSE
  )
  for (i in seq_len(nrow(cases))) {
    within <- if (is.na(cases$within[[i]])) NULL else cases$within[[i]]
    expect_error(rename_symbol(index, cases$from[[i]], cases$to[[i]], within = within),
      cases$message[[i]], class = "quillmoss_rename_error", label = paste(cases$from[[i]], cases$to[[i]]))
  }
  expect_error(rename_symbol(index, "nothing", "x"), "not a top-level definition", class = "quillmoss_rename_error")
  expect_error(rename_symbol(index, "w", "x", within = "area_missing"), "must name one function",
    class = "quillmoss_rename_error")
})
