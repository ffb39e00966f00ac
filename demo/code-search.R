# Searches the R sources of a small package for four habits that linters
# flag, with the lint rules written as one tree-sitter query, and prints the
# findings with file, line and column. Then times reading the same files
# into a syntax table against base R's parse() and getParseData().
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
rules_file <- system.file("examples", "lint.scm", package = "quillmoss")
lint_query <- query_new(r, paste(readLines(rules_file, warn = FALSE), collapse = "\n"))
rules <- c("seq_linter", "T_and_F_symbol_linter", "equals_na_linter",
           "undesirable_function_linter")

# A query cannot say "an identifier that is not a name", so the rules file
# also captures argument names, parameter names and what follows `$` or `@`
# as @name; findings of the two rules about symbols that are only a name are
# dropped here.
lint <- function(paths) {
  captures <- query_files(lint_query, paths)
  names <- captures[captures$name == "name", ]
  found <- captures[captures$name %in% rules, ]
  symbol_rule <- found$name %in% c("T_and_F_symbol_linter", "undesirable_function_linter")
  only_name <- paste(found$file, found$start_byte) %in% paste(names$file, names$start_byte)
  found <- found[!(symbol_rule & only_name), ]
  found <- found[order(found$file, found$start_byte), ]
  # The tree counts rows and columns from 0; editors count from 1.
  data.frame(
    file = basename(found$file),
    line = found$start_row + 1L,
    column = found$start_col + 1L,
    rule = sub("_linter$", "", found$name),
    text = vapply(found$text, function(x) {
      x <- gsub("[[:space:]]+", " ", x)
      if (nchar(x) > 30) paste0(substr(x, 1, 27), "...") else x
    }, ""),
    row.names = NULL
  )
}

files <- list.files(file.path(package, "R"), pattern = "[.][Rr]$", full.names = TRUE)
if (length(files) == 0) files <- list.files(package, pattern = "[.][Rr]$", full.names = TRUE)
if (length(files) == 0) stop("No R files in ", package, call. = FALSE)

cat(sprintf("Lint rules from %s over %d R files of %s\n\n",
            basename(rules_file), length(files), package))
findings <- lint(files)
print(findings, right = FALSE)
cat("\nFindings per rule:\n")
print(table(findings$rule))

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
