skip_if_not_installed("quillmoss.r")

# A small code base of the shapes a file can take: code from the package's
# own examples, a byte-order mark, CRLF line ends, a syntax error, an empty
# file, a package whose DESCRIPTION gives latin1 (read through iconv() in
# R, among the files the threads read), and the files that fail (not
# UTF-8, a NUL, a FIFO where the system makes one).
threads_code_base <- function(envir = parent.frame()) {
  dir <- withr::local_tempdir(.local_envir = envir)
  examples <- list.files(system.file("examples", "lintme", "R", package = "quillmoss"),
    full.names = TRUE)
  file.copy(examples, dir)
  writeBin(c(as.raw(c(0xEF, 0xBB, 0xBF)), charToRaw("x <- sapply(y, f)\n")), file.path(dir, "bom.R"))
  writeBin(charToRaw("f <- function(a) {\r\n  a + 1\r\n}\r\n"), file.path(dir, "crlf.R"))
  writeLines("f <- function( {", file.path(dir, "broken.R"))
  file.create(file.path(dir, "empty.R"))
  writeBin(as.raw(c(0x78, 0x20, 0x3C, 0x2D, 0x20, 0xE9, 0x0A)), file.path(dir, "latin1.R"))
  writeBin(c(charToRaw("sapply(x, f)"), as.raw(0)), file.path(dir, "nul.R"))
  dir.create(file.path(dir, "folder.R"))
  package <- file.path(dir, "latin1pkg")
  dir.create(file.path(package, "R"), recursive = TRUE)
  writeLines(c("Package: latin1pkg", "Version: 1.0", "Encoding: latin1"), file.path(package, "DESCRIPTION"))
  writeBin(c(charToRaw("caf"), as.raw(0xE9), charToRaw(" <- sapply(x, f)\n")), file.path(package, "R", "cafe.R"))
  fifo <- file.path(dir, "fifo.R")
  if (!isTRUE(tryCatch(system2("mkfifo", fifo, stderr = FALSE) == 0, error = function(e) FALSE))) {
    file.copy(file.path(dir, "nul.R"), fifo)
  }
  sort(list.files(dir, full.names = TRUE), method = "radix")
}

lint_query <- function() {
  query_new(language_load("r"), paste(readLines(system.file("examples", "lint.scm",
    package = "quillmoss")), collapse = "\n"))
}

# A result and its warning, for comparing two runs whole.
with_warning <- function(expr) {
  message <- NULL
  value <- withCallingHandlers(expr, warning = function(w) {
    message <<- conditionMessage(w)
    invokeRestart("muffleWarning")
  })
  list(value = value, warning = message)
}

test_that("on threads, every function gives what one thread gives, in the same order", {
  files <- threads_code_base()
  r <- language_load("r")
  predicates <- query_new(r, '
    ((identifier) @id (#match? @id "^[a-z]") (#not-any-of? @id "x" "y"))
    ((call function: (identifier) @fun) @call (#eq? @fun "sapply"))
    ((string) @s (#not-match? @s "^\\"a"))
  ')
  queries <- list(lint = lint_query(), predicates = predicates)
  for (threads in c(2, 3, 8)) {
    for (name in names(queries)) {
      one <- with_warning(query_files(queries[[name]], files, threads = 1))
      many <- with_warning(query_files(queries[[name]], files, threads = threads))
      expect_identical(many, one, label = sprintf("query_files(%s, threads = %d)", name, threads))
    }
    one <- with_warning(descendants_files(files, r, threads = 1))
    many <- with_warning(descendants_files(files, r, threads = threads))
    expect_identical(many, one, label = sprintf("descendants_files(threads = %d)", threads))
    expect_identical(nrow(many$value), nrow(one$value))

    one <- with_warning(parse_files(files, r, threads = 1))
    many <- with_warning(parse_files(files, r, threads = threads))
    expect_identical(names(many$value), names(one$value))
    expect_identical(attr(many$value, "errors"), attr(one$value, "errors"))
    expect_identical(many$warning, one$warning)
    # Trees parsed on threads are trees like any other.
    expect_identical(lapply(many$value, tree_text), lapply(one$value, tree_text))
    expect_identical(lapply(many$value, tree_file), lapply(one$value, tree_file))
    expect_identical(
      lapply(many$value, function(tree) node_descendants(tree_root(tree))),
      lapply(one$value, function(tree) node_descendants(tree_root(tree)))
    )
  }
  # The directory stands for its files, of which it has none.
  expect_identical(one$warning, "3 of 12 files failed; their errors are in `attr(, \"errors\")`.")
  expect_identical(basename(attr(one$value, "errors")$path), c("fifo.R", "latin1.R", "nul.R"))
  expect_true(any(grepl("latin1pkg/R/cafe.R$", names(one$value))))
})

test_that("on two workers with threads, tables are those of one session, in file order", {
  skip_if_not_installed("future.apply")
  files <- threads_code_base()
  r <- language_load("r")
  query <- lint_query()
  failing <- files[basename(files) %in% c("nul.R", "latin1.R", "fifo.R")]
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  expected <- list(
    lint = with_warning(query_files(query, files, threads = 1)),
    nodes = with_warning(descendants_files(files, r, threads = 1)),
    # No rows at all: every chunk's table is empty.
    none = with_warning(descendants_files(failing, r, threads = 1))
  )
  future::plan(future::multisession, workers = 2)
  # 2: one thread on each worker, beside its R thread; 4: two each; 1: each
  # worker's R thread alone.
  for (threads in c(1, 2, 4)) {
    got <- list(
      lint = with_warning(query_files(query, files, threads = threads)),
      nodes = with_warning(descendants_files(files, r, threads = threads)),
      none = with_warning(descendants_files(failing, r, threads = threads))
    )
    for (name in names(got)) {
      expect_identical(got[[name]], expected[[name]], label = sprintf("%s, threads = %d", name, threads))
    }
  }
  # Each file's rows together, in one run, as one session gives them.
  expect_identical(rle(got$nodes$value$file)$values, unique(got$nodes$value$file))
  expect_gt(length(unique(got$nodes$value$file)), 5)
  expect_gt(sum(!is.na(got$nodes$value$field)), 0)
  expect_identical(nrow(got$none$value), 0L)
})

test_that("a file that fails among thousands fails alone", {
  dir <- withr::local_tempdir()
  n <- 2500
  files <- file.path(dir, sprintf("f%04d.R", seq_len(n)))
  for (i in seq_len(n)) {
    writeLines(sprintf("f%d <- function(x) sapply(x, function(y) y + %d)", i, i), files[[i]])
  }
  writeBin(c(charToRaw("x <- 1\n"), as.raw(0xFF)), files[[1234]])
  query <- lint_query()
  for (threads in c(1, 4)) {
    expect_warning(found <- query_files(query, files, threads = threads), "1 of 2500 files failed")
    expect_identical(attr(found, "errors"), data.frame(
      path = files[[1234]],
      message = sprintf(paste(
        "File \"%s\" is not valid UTF-8: its first invalid byte is at byte offset 7 (0-based).",
        "Give the file's encoding with `encoding =`, for example `encoding = \"latin1\"`."
      ), files[[1234]])
    ))
    expect_identical(setdiff(files, unique(found$file)), files[[1234]])
    expect_warning(nodes <- descendants_files(files, language_load("r"), threads = threads),
      "1 of 2500 files failed")
    expect_false(files[[1234]] %in% nodes$file)
    expect_identical(unique(nodes$file), files[-1234])
  }
})

test_that("a parse that runs out of time on a thread fails only its file", {
  dir <- withr::local_tempdir()
  small <- file.path(dir, "small.R")
  big <- file.path(dir, "big.R")
  writeLines("x <- sapply(y, f)", small)
  writeLines(strrep("x <- c(1, 2, sapply(y, f))\n", 20000), big)
  for (threads in c(1, 2)) {
    expect_warning(found <- descendants_files(c(small, big, small), language_load("r"),
      timeout = 1e-6, threads = threads), "1 of 2 files failed")
    expect_identical(unique(found$file), small)
    expect_match(attr(found, "errors")$message,
      "^Parsing did not finish within the timeout \\(1 microseconds\\)")
  }
})

test_that("`threads` is checked, and its default comes from the option", {
  files <- threads_code_base()[1:2]
  r <- language_load("r")
  for (bad in list(0, 1.5, NA, "2", c(2, 3))) {
    expect_error(descendants_files(files, r, threads = bad),
      "^`threads` must be a whole number from 1 to 1024, not ")
  }
  withr::local_options(quillmoss.threads = "many")
  expect_error(parse_files(files, r),
    "`getOption(\"quillmoss.threads\")` must be a whole number from 1 to 1024, not the string \"many\".",
    fixed = TRUE)
  withr::local_options(quillmoss.threads = 2)
  expect_identical(names(parse_files(files, r)), files)
})

test_that("each file is one step of progress, on threads, in one session and on workers", {
  skip_if_not_installed("progressr")
  withr::local_options(progressr.enable = TRUE)
  dir <- withr::local_tempdir()
  files <- file.path(dir, sprintf("f%03d.R", 1:150))
  for (i in seq_along(files)) writeLines(sprintf("g%d <- function() sapply(1:3, sqrt)", i), files[[i]])
  steps_of <- function(expr) {
    steps <- 0
    withCallingHandlers(expr, progression = function(condition) {
      if (identical(condition$type, "update")) steps <<- steps + condition$amount
    })
    steps
  }
  query <- lint_query()
  r <- language_load("r")
  plans <- list(sequential = function() NULL)
  if (requireNamespace("future.apply", quietly = TRUE)) {
    plans$multisession <- function() future::plan(future::multisession, workers = 2)
  }
  for (plan in names(plans)) {
    old <- future::plan(future::sequential)
    plans[[plan]]()
    for (threads in c(1, 4)) {
      label <- sprintf("%s, threads = %d", plan, threads)
      expect_identical(steps_of(query_files(query, files, threads = threads)), 150, label = label)
      expect_identical(steps_of(descendants_files(files, r, threads = threads)), 150, label = label)
      expect_identical(steps_of(parse_files(files, r, threads = threads)), 150, label = label)
    }
    future::plan(old)
  }
})

# --- Ctrl-C ---------------------------------------------------------------------

# The child: writes a code base big enough to take seconds on threads, then
# runs each kind of work in rounds, each interrupted from outside, and
# reports what it had before and after: the threads of the process, its
# open files and the runtime's live bytes, and a check that work still
# gives the same result.
threads_interrupt_script <- '
args <- commandArgs(TRUE)
rounds <- as.integer(args[[1]])
suppressPackageStartupMessages(library(quillmoss))
say <- function(...) {
  cat(..., "\\n", sep = "")
  flush(stdout())
}
dir <- tempfile()
dir.create(dir)
body <- paste(rep("f <- function(x, y = 2) { if (x > y) sapply(x, function(z) z + y) else NULL }", 600), collapse = "\\n")
files <- file.path(dir, sprintf("f%03d.R", 1:300))
for (file in files) writeLines(body, file)
r <- language_load("r")
query <- query_new(r, "((identifier) @id (#match? @id \\"^[xyz]$\\"))")
work <- list(
  parse = function() parse_files(files, r, threads = 4),
  query = function() query_files(query, files, threads = 4),
  descendants = function() descendants_files(files, r, threads = 4)
)
tasks <- function() length(list.files("/proc/self/task"))
fds <- function() length(list.files("/proc/self/fd"))
live <- function() {
  invisible(gc())
  quillmoss_memory()[["live_bytes"]]
}
check <- nrow(descendants_files(files[1:3], r, threads = 2))
before <- c(tasks(), fds(), live())
say("ready")
for (round in seq_len(rounds)) {
  for (kind in names(work)) {
    say("go ", kind)
    outcome <- tryCatch({
      work[[kind]]()
      "finished"
    }, interrupt = function(e) sprintf("stopped %.6f", as.numeric(Sys.time())))
    say(outcome)
    after <- c(tasks(), fds(), live())
    say("left ", paste(format(after - before, scientific = FALSE), collapse = " "))
  }
}
say("check ", identical(nrow(descendants_files(files[1:3], r, threads = 2)), check))
'

test_that("Ctrl-C stops the threads of every function and leaves nothing behind", {
  skip_on_cran()
  skip_if_not_installed("processx")
  skip_if_not(dir.exists("/proc/self/task"), "needs /proc to count threads and files")
  script <- withr::local_tempfile(fileext = ".R")
  writeLines(threads_interrupt_script, script)
  child <- processx::process$new(file.path(R.home("bin"), "Rscript"), c("--vanilla", script, "2"),
    stdout = "|", stderr = "|", env = c("current", R_LIBS = paste(.libPaths(), collapse = ":")))
  on.exit(child$kill(), add = TRUE)
  lines <- character()
  deadline <- Sys.time() + 600
  next_line <- function() {
    repeat {
      if (length(lines) > 0) {
        line <- lines[[1]]
        lines <<- lines[-1]
        return(line)
      }
      if (Sys.time() > deadline) stop("the child did not answer in time")
      if (!child$is_alive() && !child$is_incomplete_output()) {
        stop("the child ended early: ", paste(child$read_all_error_lines(), collapse = "\n"))
      }
      child$poll_io(200)
      lines <<- c(lines, child$read_output_lines())
    }
  }
  repeat if (next_line() == "ready") break
  stopped <- 0
  repeat {
    line <- next_line()
    if (startsWith(line, "check ")) break
    if (!startsWith(line, "go ")) next
    Sys.sleep(0.3)
    child$interrupt()
    outcome <- next_line()
    if (startsWith(outcome, "stopped")) stopped <- stopped + 1
    left <- next_line()
    # No thread, open file or runtime block outlives an interrupted call.
    expect_identical(left, "left 0 0 0", label = sub("^go ", "", line))
  }
  expect_identical(line, "check TRUE")
  # The work takes seconds even on idle cores: at least one round was cut.
  expect_gt(stopped, 0)
})

test_that("a table's text column is saved and sent as its texts, and comes back the same", {
  files <- threads_code_base()
  r <- language_load("r")
  nodes <- suppressWarnings(descendants_files(files, r, threads = 2))
  invisible(nodes$text[[3]])  # one cell cut already
  found <- suppressWarnings(query_files(lint_query(), files, threads = 2))
  one <- node_descendants(tree_root(parse_text("f(x, 'caf\u00e9')", r)))
  one$node <- NULL
  for (table in list(nodes, found, one)) {
    path <- withr::local_tempfile(fileext = ".rds")
    saveRDS(table, path)
    expect_identical(readRDS(path), table)
    expect_identical(unserialize(serialize(table, NULL)), table)
    # Whichever is smaller: the texts once (a descendant table, whose
    # cells overlap) or the cells (a few captures).
    lazy <- length(serialize(table, NULL))
    plain <- table
    plain$text <- paste0(table$text, "")
    expect_lte(lazy, length(serialize(plain, NULL)))
  }
  # All files read on the threads (a file read in R is bound in as strings).
  utf8 <- files[!grepl("latin1pkg$", files)]
  plain <- nodes <- suppressWarnings(descendants_files(utf8, r, threads = 2))
  plain$text <- paste0(plain$text, "")
  expect_lt(length(serialize(suppressWarnings(descendants_files(utf8, r, threads = 2)), NULL)),
    length(serialize(plain, NULL)))
})

test_that("a damaged saved text column is refused, not read outside its text", {
  r <- language_load("r")
  # A root taken at an offset: the saved shift, 12345, is a value found once.
  nodes <- node_descendants(tree_root(parse_text(strrep("f(x) + g(y)\n", 200), r), byte_offset = 12345))
  nodes$node <- NULL
  bytes <- serialize(nodes, NULL, xdr = TRUE)
  expect_identical(unserialize(bytes), nodes)
  shift <- utils::tail(serialize(12345, NULL, xdr = TRUE), 8)
  at <- which(vapply(seq_len(length(bytes) - 7), function(i) all(bytes[i + 0:7] == shift), logical(1)))
  expect_length(at, 1)
  # A shift of 0 puts every cell past the end of its text.
  bytes[at + 0:7] <- utils::tail(serialize(0, NULL, xdr = TRUE), 8)
  expect_error(unserialize(bytes),
    "a saved text column of quillmoss is damaged: its cells lie outside its texts", fixed = TRUE)
})
