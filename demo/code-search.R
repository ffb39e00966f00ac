# Lints the R sources of a small package with lint rules written as
# queries: three of lintr's default linters from lint_rules_lintr() and a
# rule of our own, and prints the findings as a compiler does, with file,
# line, column and the code under a caret line. Then times reading the same
# files into a syntax table against base R's parse() and getParseData().
#
# The package searched is the example shipped with quillmoss
# (inst/examples/lintme); another folder of R files may be named in the
# environment variable QUILLMOSS_DEMO_DIR. Run from a checkout of quillmoss
# (as `make demo` does), the timing also covers the checkout's own R/ folder.
library(quillmoss)

if (!requireNamespace("quillmoss.r", quietly = TRUE)) {
  stop("This demo reads R code: install the grammar module quillmoss.r ",
       "(make setup installs every grammar module).", call. = FALSE)
}
r <- language_load("r")

package <- Sys.getenv("QUILLMOSS_DEMO_DIR",
                      system.file("examples", "lintme", package = "quillmoss"))

# A rule is a query that captures the node to report as @lint (or a code
# pattern such as "sapply($$$ARGS)"), a message and a severity. lintr's
# `# nolint` comments silence findings as they silence lintr's.
rules <- lint_rules(
  lint_rules_lintr()[c("seq_linter", "T_and_F_symbol_linter", "equals_na_linter")],
  lint_rule(
    "undesirable_function_linter",
    '(call function: (identifier) @fun (#eq? @fun "sapply")) @lint',
    "{fun}() returns a list or a vector depending on its input; use vapply().",
    severity = "style"
  )
)

files <- list.files(file.path(package, "R"), pattern = "[.][Rr]$", full.names = TRUE)
if (length(files) == 0) files <- list.files(package, pattern = "[.][Rr]$", full.names = TRUE)
if (length(files) == 0) stop("No R files in ", package, call. = FALSE)

cat(sprintf("%d lint rules over %d R files of %s\n\n", length(rules), length(files), package))
findings <- lint_files(files, rules)
findings$file <- basename(findings$file)
print(findings)
cat("\nFindings per rule:\n")
print(table(findings$rule))
fixable <- sum(!is.na(findings$replacement))
cat(sprintf("\n%d of the findings have a fix; lint_fix() shows them as a diff first", fixable))
cat(" (lint_fix(, write = TRUE) writes them); the first file's:\n\n")
diff <- lint_fix(lint_files(files, rules))
cat(diff[[1]], sep = "\n")

# --- timing ------------------------------------------------------------------

# Each side reads every file and makes a table of its syntax with positions:
# quillmoss parses and flattens the tree with node_descendants(); base R
# parses keeping the source references and reads them with getParseData().
# The files are small, so each side runs in rounds until it has taken at
# least half a second, and the time of one round is reported. The time is
# the process's CPU time, which other work on a busy machine disturbs less
# than the clock on the wall.
cpu <- function() sum(proc.time()[c("user.self", "sys.self")])
time_round <- function(f) {
  f()
  rounds <- 0L
  start <- cpu()
  repeat {
    f()
    rounds <- rounds + 1L
    spent <- cpu() - start
    if (spent >= 0.5) break
  }
  spent / rounds
}

compare <- function(label, paths) {
  quillmoss_side <- function() {
    for (path in paths) node_descendants(tree_root(parse_file(path, r)))
  }
  base_side <- function() {
    for (path in paths) utils::getParseData(parse(path, keep.source = TRUE))
  }
  ours <- time_round(quillmoss_side)
  theirs <- time_round(base_side)
  lines <- sum(vapply(paths, function(p) length(readLines(p, warn = FALSE)), 1L))
  data.frame(
    files = label, count = length(paths), lines = lines,
    quillmoss_ms = round(1000 * ours, 1), base_R_ms = round(1000 * theirs, 1),
    base_R_over_quillmoss = round(theirs / ours, 2)
  )
}

timings <- compare(basename(package), files)
own <- file.path(getwd(), "R")
if (file.exists(file.path(getwd(), "DESCRIPTION")) &&
    identical(unname(read.dcf(file.path(getwd(), "DESCRIPTION"), "Package")[1, 1]), "quillmoss") &&
    dir.exists(own)) {
  own_files <- list.files(own, pattern = "[.][Rr]$", full.names = TRUE)
  if (length(own_files) > 0) timings <- rbind(timings, compare("quillmoss/R", own_files))
}

cat("\nParse and syntax table: quillmoss parse_file() + node_descendants()\n",
    "against base R parse(keep.source = TRUE) + getParseData(), CPU time of one round\n",
    "over the files (a ratio above 1: quillmoss is faster):\n\n",
    sep = "")
print(timings, row.names = FALSE)
