skip_if_not_installed("quillmoss.r")

# A small package of real code among the files that go wrong: the lintme
# example sources, a byte-order mark, CRLF line ends, a syntax error, a file
# that is not UTF-8, one with a NUL character and a FIFO (refused without
# being opened), a vignette for lint_package(), and Python files for the
# tags of a grammar's tags.scm.
layers_package <- function(envir = parent.frame()) {
  root <- withr::local_tempdir(.local_envir = envir)
  code <- file.path(root, "R")
  dir.create(code)
  file.copy(list.files(system.file("examples", "lintme", "R", package = "quillmoss"), full.names = TRUE),
    code)
  writeLines(c("Package: layers", "Version: 0.1"), file.path(root, "DESCRIPTION"))
  writeLines("exportPattern(\"^[a-z]\")", file.path(root, "NAMESPACE"))
  writeBin(c(as.raw(c(0xEF, 0xBB, 0xBF)), charToRaw("bom_f <- function(y) sapply(y, sqrt, simplify = TRUE)\n")),
    file.path(code, "bom.R"))
  writeBin(charToRaw("crlf_f <- function(a) {\r\n  sapply(a, function(v) v + 1)\r\n}\r\n"),
    file.path(code, "crlf.R"))
  writeLines(c("broken <- function( {", "  sapply(x, g)", "other <- function(x) x == NA"),
    file.path(code, "broken.R"))
  writeBin(c(charToRaw("bad <- sapply(x, f) # caf"), as.raw(0xE9), charToRaw("\n")), file.path(code, "bad.R"))
  writeBin(c(charToRaw("nul <- sapply(x, f)"), as.raw(0)), file.path(code, "nul.R"))
  writeLines(c("zz_last <- function(x) {", "  if (x == NA) T else sapply(x, rev)", "}", "g <- f(x)(c(a, b, c))"),
    file.path(code, "zz.R"))
  fifo <- file.path(code, "fifo.R")
  tryCatch(system2("mkfifo", fifo, stderr = FALSE), error = function(e) NULL)
  dir.create(file.path(root, "vignettes"))
  writeLines(c("# Intro", "", "```{r}", "x = sapply(1:3, sqrt)", "```"), file.path(root, "vignettes", "intro.Rmd"))
  dir.create(file.path(root, "inst", "python"), recursive = TRUE)
  writeLines(c("# Greets.", "def hello(name):", "    print(name)", "", "class Greeter:", "    pass"),
    file.path(root, "inst", "python", "a.py"))
  writeLines(c("def broken(:", "    return helper(1)", "def helper(x):", "    return x"),
    file.path(root, "inst", "python", "b.py"))
  root
}

# The files of `folder` with `extension`: what a walk reads (or tries to).
walked_files <- function(folder, extension) {
  list.files(folder, sprintf("[.]%s$", extension), recursive = TRUE, full.names = TRUE)
}

# Each function over the package, for a number of threads, with the
# failures it reports: `errors` gives the failed files' names from the
# result (tags() gives none but its warning); `warns`, whether the
# function passes on the warning of the files that failed.
layer_cases <- function(root) {
  r <- language_load("r")
  pattern <- pattern_new(r, "sapply($X, $$$A)")
  rules <- lint_rules_lintr()
  from_attr <- function(value) sort(basename(attr(value, "errors")$path))
  list(
    pattern_matches = list(run = function(threads) pattern_matches(pattern, root, threads = threads),
      errors = from_attr),
    rewrite_files = list(run = function(threads) {
      rewrite_files(root, pattern, "vapply($X, $$$A, FUN.VALUE = numeric(1))", threads = threads)
    }, errors = from_attr),
    lint_files = list(run = function(threads) lint_files(root, rules, threads = threads), errors = from_attr),
    lint_package = list(run = function(threads) lint_package(root, rules, threads = threads),
      errors = function(value) setdiff(from_attr(value), "intro.Rmd")),
    tags = list(run = function(threads) tags(root, threads = threads), errors = function(value) NULL),
    code_index = list(run = function(threads) code_index(root, threads = threads),
      errors = function(value) sort(basename(value$errors$path)), warns = FALSE)
  )
}

# A result with the warnings it gave, for comparing two runs whole.
with_warnings <- function(expr) {
  warnings <- character()
  value <- withCallingHandlers(expr, warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = warnings)
}

test_that("each layer gives on threads what it gives on one thread, order and failures included", {
  root <- layers_package()
  failing <- sort(c("bad.R", "nul.R", if (file.exists(file.path(root, "R", "fifo.R"))) "fifo.R"))
  for (name in names(cases <- layer_cases(root))) {
    case <- cases[[name]]
    one <- with_warnings(case$run(1))
    if (!isFALSE(case$warns)) expect_match(one$warnings, "files failed", all = FALSE, label = name)
    if (!identical(name, "tags")) expect_identical(case$errors(one$value), failing, label = name)
    for (threads in c(2, 4)) {
      many <- with_warnings(case$run(threads))
      expect_identical(many, one, label = sprintf("%s(threads = %d)", name, threads))
    }
  }
})

test_that("the matches of files on threads are each file's own, in file order", {
  root <- layers_package()
  r <- language_load("r")
  # The files that the walk reads and that parse, one at a time, as trees.
  readable <- setdiff(sort(walked_files(root, "R"), method = "radix"),
    file.path(root, "R", c("bad.R", "nul.R", "fifo.R")))
  trees <- lapply(readable, parse_file, language = r)
  # Sequences, a name used twice, nested matches (`f(x)(...)` and `f(x)`
  # start together) and matches of one node that bind its metavariables in
  # more than one way (the first is kept).
  for (code in c("sapply($X, $$$A)", "$F($$$ARGS)", "c($$$A, $X, $$$B)", "c($X, $X)", "if ($C) $A else $B")) {
    pattern <- pattern_new(r, code)
    found <- suppressWarnings(pattern_matches(pattern, root, threads = 4))
    each <- lapply(trees, function(tree) pattern_matches(pattern, tree))
    expect_identical(names(found), setdiff(names(each[[1]]), "node"), label = code)
    for (column in names(found)) {
      expect_identical(unclass(found[[column]]), do.call(c, lapply(each, function(m) unclass(m[[column]]))),
        label = sprintf("%s: %s", code, column))
    }
  }
  # The file after the failing ones keeps its matches.
  expect_true(file.path(root, "R", "zz.R") %in% found$file)
})

test_that("many files go to the threads in batches and come back in order", {
  dir <- withr::local_tempdir()
  files <- file.path(dir, sprintf("f%03d.R", 1:300))
  for (i in seq_along(files)) {
    writeLines(c(sprintf("f%d <- function(x) {", i), strrep(sprintf("  y <- sapply(x, g%d)\n", i), i %% 7),
      "}"), files[[i]])
  }
  writeBin(c(charToRaw("sapply(x, f) # caf"), as.raw(0xE9)), files[[150]])
  writeLines("h <- function( { sapply(x, f)", files[[151]])
  r <- language_load("r")
  pattern <- pattern_new(r, "sapply($X, $$$A)")
  runs <- list(
    pattern_matches = function(threads) pattern_matches(pattern, dir, threads = threads),
    rewrite_files = function(threads) rewrite_files(dir, pattern, "vapply($X, $$$A, FUN.VALUE = 1)",
      threads = threads)
  )
  for (name in names(runs)) {
    one <- with_warnings(runs[[name]](1))
    expect_identical(one$warnings, "1 of 300 files failed; their errors are in `attr(, \"errors\")`.")
    expect_identical(attr(one$value, "errors")$path, files[[150]])
    # Two threads take 64 files a batch: five batches.
    expect_identical(with_warnings(runs[[name]](2)), one, label = name)
  }
})

test_that("under a plan of workers, each worker's share of the threads gives the same results", {
  skip_on_cran()
  skip_if_not_installed("future.apply")
  root <- layers_package()
  cases <- layer_cases(root)
  reference <- lapply(cases, function(case) with_warnings(case$run(1)))
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  for (name in names(cases)) {
    expect_identical(with_warnings(cases[[name]]$run(4)), reference[[name]], label = name)
  }
})

test_that("`threads` is checked by each layer, and its default comes from the option", {
  root <- layers_package()
  cases <- layer_cases(root)
  r <- language_load("r")
  pattern <- pattern_new(r, "sapply($X, $$$A)")
  calls <- list(
    pattern_matches = function(threads) pattern_matches(pattern, I("sapply(x, f)"), threads = threads),
    rewrite_files = function(threads) rewrite_files(root, pattern, "f($X)", threads = threads),
    lint_files = function(threads) lint_files(root, lint_rules_lintr(), threads = threads),
    lint_package = function(threads) lint_package(root, lint_rules_lintr(), threads = threads),
    tags = function(threads) tags(I("f <- function() 1"), r, threads = threads),
    code_index = function(threads) code_index(root, threads = threads)
  )
  for (name in names(calls)) {
    for (bad in list(0, 2.5, NA, "4", c(1, 2), 2000)) {
      error <- tryCatch(calls[[name]](bad), error = identity)
      expect_s3_class(error, "quillmoss_error")
      expect_match(conditionMessage(error), "^`threads` must be a whole number from 1 to 1024, not ")
      # The error names the function the user called.
      expect_identical(deparse(conditionCall(error)[[1]]), name)
    }
  }
  withr::local_options(quillmoss.threads = 0)
  for (name in names(calls)) {
    expect_error(calls[[name]](NULL), "`getOption(\"quillmoss.threads\")` must be a whole number", fixed = TRUE,
      label = name)
  }
  withr::local_options(quillmoss.threads = 3)
  for (name in names(cases)) {
    expect_identical(suppressWarnings(cases[[name]]$run(NULL)), suppressWarnings(cases[[name]]$run(1)),
      label = name)
  }
})

test_that("each file read is one step of progress, on threads and on one", {
  skip_if_not_installed("progressr")
  withr::local_options(progressr.enable = TRUE)
  root <- layers_package()
  steps_of <- function(expr) {
    steps <- 0
    suppressWarnings(withCallingHandlers(expr, progression = function(condition) {
      if (identical(condition$type, "update")) steps <<- steps + condition$amount
    }))
    steps
  }
  r_files <- length(walked_files(root, "R"))
  # tags() reads the Python files too, through their grammar's tags.scm.
  expected <- list(tags = r_files + if (requireNamespace("quillmoss.python", quietly = TRUE)) 2 else 0)
  cases <- layer_cases(root)
  for (name in names(cases)) {
    for (threads in c(1, 4)) {
      steps <- steps_of(cases[[name]]$run(threads))
      want <- if (is.null(expected[[name]])) r_files else expected[[name]]
      expect_identical(steps, as.numeric(want), label = sprintf("%s(threads = %d)", name, threads))
    }
  }
})

# --- Ctrl-C ---------------------------------------------------------------------

# The child writes a package large enough to take seconds on threads and a
# small one, computes each function's result on the small one, then runs
# each function over the large one in rounds, each interrupted from
# outside; after each, it reports the threads of the process, its open
# files and the runtime's live bytes against those before, and at the end
# whether each function still gives its first result.
layers_interrupt_script <- paste0(threads_child_preamble, '
package <- function(files, lines) {
  root <- tempfile()
  dir.create(file.path(root, "R"), recursive = TRUE)
  writeLines(c("Package: big", "Version: 0.1"), file.path(root, "DESCRIPTION"))
  body <- paste(rep("f <- function(x, y = T) { if (x == NA) sapply(x, function(z) z + y) else NULL }", lines),
    collapse = "\\n")
  for (i in seq_len(files)) writeLines(body, file.path(root, "R", sprintf("f%03d.R", i)))
  root
}
big <- package(300, 600)
small <- package(3, 20)
r <- language_load("r")
pattern <- pattern_new(r, "sapply($X, $$$A)")
rules <- lint_rules_lintr()
work <- list(
  pattern_matches = function(root) pattern_matches(pattern, root, threads = 4),
  rewrite_files = function(root) rewrite_files(root, pattern, "vapply($X, $$$A, FUN.VALUE = 1)", threads = 4),
  lint_files = function(root) lint_files(root, rules, threads = 4),
  lint_package = function(root) lint_package(root, rules, threads = 4),
  tags = function(root) tags(root, r, threads = 4),
  code_index = function(root) code_index(root, threads = 4)
)
tasks <- function() length(list.files("/proc/self/task"))
fds <- function() length(list.files("/proc/self/fd"))
live <- function() {
  invisible(gc())
  quillmoss_memory()[["live_bytes"]]
}
checks <- lapply(work, function(f) f(small))
before <- c(tasks(), fds(), live())
withCallingHandlers({
  say("ready")
  for (round in seq_len(rounds)) {
    for (kind in names(work)) {
      returned <- FALSE
      outcome <- tryCatch({
        say("go ", kind)
        work[[kind]](big)
        returned <- TRUE
        repeat Sys.sleep(0.01)
      }, interrupt = function(e) if (returned) "finished" else "stopped")
      say(outcome)
      say("left ", paste(format(c(tasks(), fds(), live()) - before, scientific = FALSE), collapse = " "))
    }
  }
  same <- vapply(names(work), function(kind) identical(work[[kind]](small), checks[[kind]]), logical(1))
  say("check ", paste(names(work)[!same], collapse = " "), "|")
}, interrupt = function(e) invokeRestart("resume"))
')

test_that("Ctrl-C stops each layer on threads; the session goes on and gives the same results", {
  skip_on_cran()
  skip_if_not_installed("processx")
  skip_if_not(dir.exists("/proc/self/task"), "needs /proc to count threads and files")
  child <- script_child(layers_interrupt_script, "2", timeout = 900)
  read_line <- child$next_line
  while (read_line() != "ready") NULL
  stopped <- character()
  repeat {
    line <- read_line()
    if (startsWith(line, "check ")) break
    kind <- sub("^go ", "", line)
    Sys.sleep(0.3)
    child$process$interrupt()
    if (read_line(resend = 20) == "stopped") stopped <- c(stopped, kind)
    # No thread, open file or runtime block outlives an interrupted call.
    expect_identical(read_line(), "left 0 0 0", label = kind)
  }
  # Every function still gives the result it gave before any interrupt.
  expect_identical(line, "check |")
  # Each function's work takes seconds: each was cut at least once.
  expect_setequal(unique(stopped), c("pattern_matches", "rewrite_files", "lint_files", "lint_package",
    "tags", "code_index"))
})
