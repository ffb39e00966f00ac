# Compile time of query sources that the runtime's compiler finds hard:
# many optional wildcards in one node, deep nesting, wide alternations,
# many quantified siblings. Prints one line per source: its shape, size and
# the median seconds of query_new() and of the bare compile routine.
#
# Usage: Rscript bench/query-compile.R [--quick]

quick <- "--quick" %in% commandArgs(trailingOnly = TRUE)
library(quillmoss)
json <- language_load("json")
c_lang <- if (requireNamespace("quillmoss.c", quietly = TRUE)) language_load("c")
compile_bare <- get("c_ts_query_new", asNamespace("quillmoss"))

seconds <- function(f, runs) {
  times <- vapply(seq_len(runs), function(i) {
    start <- proc.time()
    f()
    sum((proc.time() - start)[c("user.self", "sys.self")])
  }, double(1))
  stats::median(times)
}

optional_children <- function(n) {
  sprintf("(object %s)", paste(sprintf("(_)? @c%d", seq_len(n)), collapse = " "))
}
optional_pairs <- function(n) {
  sprintf("(object %s)", paste(sprintf("(pair key: (_) @k%d value: (_)? @v%d)?", seq_len(n), seq_len(n)),
    collapse = " "))
}
nested <- function(depth) paste0(strrep("(_ ", depth), "(_) @leaf", strrep(")", depth))
nested_optional <- function(depth) paste0(strrep("(_ ", depth), "(_)? @leaf", strrep(")?", depth))
alternatives <- function(n) {
  sprintf("[%s] @any", paste(rep(c("(string)", "(number)", "(true)", "(null)", "(array)"), length.out = n),
    collapse = " "))
}
alternatives_optional <- function(n) {
  sprintf("(array [%s]* @any)", paste(rep(c("(string)?", "(number)?", "(object)"), length.out = n),
    collapse = " "))
}
repeated_siblings <- function(n) sprintf("(array %s)", paste(rep("(_)* @x", n), collapse = " "))
many_patterns <- function(n) paste(rep("(pair key: (string) @k value: (number) @v)", n), collapse = "\n")

cases <- list(
  list("optional wildcards in one node", optional_children, c(10, 40, 60, 100, 160, 240)),
  list("optional pairs with optional values", optional_pairs, c(5, 10, 20, 30)),
  list("wildcards nested", nested, c(10, 50, 100, 200)),
  list("optional wildcards nested", nested_optional, c(10, 50, 100)),
  list("alternatives", alternatives, c(10, 100, 1000, 5000)),
  list("optional alternatives repeated", alternatives_optional, c(10, 50, 100)),
  list("repeated wildcard siblings", repeated_siblings, c(10, 40, 80, 160)),
  list("patterns", many_patterns, c(10, 100, 1000))
)
runs <- if (quick) 1 else 3
limit <- 10  # seconds: larger sizes of a shape are skipped past this

cat(sprintf("%-40s %6s %8s %12s %12s\n", "shape", "n", "bytes", "query_new", "bare"))
for (case in cases) {
  for (n in case[[3]]) {
    source <- case[[2]](n)
    bare <- seconds(function() .Call(compile_bare, json$handle, source), runs)
    wrapped <- tryCatch(seconds(function() query_new(json, source), runs), quillmoss_query_error = function(e) NA)
    cat(sprintf("%-40s %6d %8d %12s %11.4fs\n", case[[1]], n, nchar(source, "bytes"),
      if (is.na(wrapped)) "refused" else sprintf("%.4fs", wrapped), bare))
    if (bare > limit) break
  }
}

if (!is.null(c_lang)) {
  highlights <- system.file("queries", "highlights.scm", package = "quillmoss.c")
  if (nzchar(highlights)) {
    source <- paste(readLines(highlights, warn = FALSE), collapse = "\n")
    cat(sprintf("%-40s %6s %8d %11.4fs %11.4fs\n", "C highlights.scm", "-", nchar(source, "bytes"),
      seconds(function() query_new(c_lang, source), runs),
      seconds(function() .Call(compile_bare, c_lang$handle, source), runs)))
  }
}
