# Patterns and rewrites over the R corpus (40 CRAN packages, see
# bench/corpus.R): their cost against the query engine they compile to,
# and five rewrites checked on a copy of the corpus.
#
# Usage: Rscript bench/patterns.R [--runs=N] [--files=N]
#   --runs=N   runs of each timed side (default 5), in turns; the median
#   --files=N  only the first N files, for a quick look
#
# The corpus is read from QUILLMOSS_CORPUS (default bench/out/corpus, then
# /work/corpus), as bench/corpus.R leaves it: src/<pkg_version>/<pkg>/R/*.R.
# Times are this process's CPU time (user + system), both sides in the same
# run, sequentially (no future plan), so that the ratio is the cost of the
# layer and not of scheduling.

options(warn = 1)
args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  given <- grep(sprintf("^--%s=", name), args, value = TRUE)
  if (length(given) == 0) default else as.numeric(sub("^.*=", "", given[length(given)]))
}
runs <- max(1L, option("runs", 5L))
max_files <- max(1L, option("files", Inf))
say <- function(...) message(sprintf(...))

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
bench_dir <- dirname(normalizePath(script))
candidates <- c(Sys.getenv("QUILLMOSS_CORPUS", ""), file.path(bench_dir, "out", "corpus"), "/work/corpus")
cache <- Filter(function(dir) nzchar(dir) && dir.exists(file.path(dir, "src")), candidates)
if (length(cache) == 0) {
  say("patterns bench skipped: no corpus; run bench/corpus.R once to download it.")
  quit(status = 0)
}
cache <- cache[[1]]

suppressPackageStartupMessages(library(quillmoss))
if (!requireNamespace("quillmoss.r", quietly = TRUE)) {
  say("patterns bench skipped: quillmoss.r not installed")
  quit(status = 0)
}
r <- language_load("r")
all_files <- sort(Sys.glob(file.path(cache, "src", "*", "*", "R", "*.[Rr]")), method = "radix")
# Files both sides read: UTF-8 text that base R parses (as bench/corpus.R).
readable <- vapply(all_files, function(path) {
  bytes <- readBin(path, "raw", file.size(path))
  text <- rawToChar(bytes[bytes != as.raw(0)])
  Encoding(text) <- "UTF-8"
  !any(bytes == as.raw(0)) && validUTF8(text) &&
    !inherits(try(parse(text = text, keep.source = FALSE), silent = TRUE), "try-error")
}, logical(1))
files <- head(all_files[readable], max_files)
say("corpus: %d R files (%.1f MB) of %d packages; %d left out", length(files), sum(file.size(files)) / 2^20,
  length(unique(dirname(dirname(files)))), sum(!readable))

cpu <- function(f) {
  time <- system.time(f(), gcFirst = TRUE)
  time[["user.self"]] + time[["sys.self"]]
}
paired <- function(ours, theirs) {
  times <- vapply(seq_len(runs), function(i) c(cpu(ours), cpu(theirs)), double(2))
  say("    each run: %s", paste(sprintf("%.2f vs %.2f", times[1, ], times[2, ]), collapse = "; "))
  apply(times, 1, stats::median)
}
rows <- list()
add_row <- function(row, ours, theirs, most) {
  ratio <- ours / theirs
  rows[[length(rows) + 1]] <<- data.frame(
    row = row, quillmoss_s = round(ours, 2), baseline_s = round(theirs, 2),
    ratio = sprintf("%.2fx", ratio), target = sprintf("<= %.1fx", most), met = ratio <= most
  )
}

# --- matches against the hand-written query ---------------------------------------
na_pattern <- pattern_new(r, "$X == NA")
hand <- query_new(r, '(binary_operator lhs: (_) @x operator: "==" rhs: (na) @na)')
say("pattern_matches($X == NA) vs query_files() of the hand-written query")
times <- paired(
  function() pattern_matches(na_pattern, files),
  function() query_files(hand, files)
)
found <- pattern_matches(na_pattern, files)
expected <- query_files(hand, files)
stopifnot(nrow(found) == sum(expected$name == "x"))
add_row("pattern_matches($X == NA)", times[[1]], times[[2]], 1.3)

# --- a rewrite, diff only, against the query of its pattern ------------------------
sapply_pattern <- pattern_new(r, "sapply($$$A)")
plain <- query_new(r, sapply_pattern$source)
say("rewrite_files(sapply -> vapply, write = FALSE) vs query_files() of the pattern's query")
times <- paired(
  function() rewrite_files(files, sapply_pattern, "vapply($$$A, FUN.VALUE = numeric(1))"),
  function() query_files(plain, files)
)
diff <- rewrite_files(files, sapply_pattern, "vapply($$$A, FUN.VALUE = numeric(1))")
add_row("rewrite_files(sapply -> vapply), no write", times[[1]], times[[2]], 2)
changed_files <- sum(attr(diff, "files")$status == "changed")

# --- five rewrites, written on a copy ----------------------------------------------
copy <- file.path(tempfile("qm-corpus-"), "R")
dir.create(copy, recursive = TRUE)
copies <- file.path(copy, sprintf("%04d_%s", seq_along(files), basename(files)))
stopifnot(all(file.copy(files, copies)))
stopifnot(!any(startsWith(normalizePath(copies), normalizePath(cache))))
# The 40 packages' R folders hold no `x == NA` and no `if (c) return(TRUE)
# else return(FALSE)`: three files with them (one with CRLF line ends, one
# latin1 comment kept as UTF-8) join the copy, so those rewrites are
# checked on something.
seeds <- list(
  "9001_seed_na.R" = paste0(
    "check <- function(x, y) {\n  # is x missing?\n  if (x == NA || f(y)$z == NA) {\n",
    "    warning(\"NA\") # x == NA in a comment stays\n  }\n  vapply(y, function(v) v == NA, logical(1))\n}\n"
  ),
  "9002_seed_if.R" = paste0(
    "is_big <- function(x) {\n  if (length(x) > 10 &&\n      all(x > 0)) return(TRUE) else return(FALSE)\n}\n",
    "g <- function(a) if (a) return(TRUE) else return(FALSE)\n"
  ),
  "9003_seed_crlf.R" = "h <- function(x) {\r\n  if (x == NA) return(TRUE) else return(FALSE)\r\n}\r\n"
)
for (name in names(seeds)) writeBin(charToRaw(seeds[[name]]), file.path(copy, name))
copies <- c(copies, file.path(copy, names(seeds)))

# T is rewritten only where it is a value: not a field (x$T), an argument's
# or a parameter's name, or an assignment's target.
t_value <- function(m) {
  parent <- node_parent(m$node)
  type <- node_type(parent)
  name <- node_child_by_field(parent, "name")
  lhs <- node_child_by_field(parent, "lhs")
  if (type %in% c("extract_operator", "namespace_operator", "parameter") ||
    (!node_is_null(name) && isTRUE(name == m$node)) ||
    (type == "binary_operator" && !node_is_null(lhs) && isTRUE(lhs == m$node))) {
    NA
  } else {
    "TRUE"
  }
}
rewrites <- list(
  list("$X == NA", "is.na($X)"),
  list("1:length($X)", "seq_along($X)"),
  list("T", t_value),
  list("sapply($$$A)", "vapply($$$A, FUN.VALUE = numeric(1))"),
  list("if ($C) return(TRUE) else return(FALSE)", "return($C)")
)
checks <- list()
for (rw in rewrites) {
  pattern <- pattern_new(r, rw[[1]])
  before <- lapply(copies, function(path) readBin(path, "raw", file.size(path)))
  # The edits rewrite() reports for each text, to check the written bytes
  # against: every byte outside them as it was.
  reported <- lapply(before, function(bytes) {
    text <- rawToChar(bytes)
    Encoding(text) <- "UTF-8"
    rewrite(text, pattern, rw[[2]])$edits
  })
  result <- rewrite_files(copy, pattern, rw[[2]], write = TRUE)
  status <- attr(result, "files")
  after <- lapply(copies, function(path) readBin(path, "raw", file.size(path)))
  changed <- which(!mapply(identical, before, after))
  outside_ok <- vapply(changed, function(i) {
    edits <- reported[[i]]
    old <- before[[i]]
    new <- after[[i]]
    # Rebuild the new bytes from the old ones and the reported edits (rows
    # from the last edit to the first).
    rebuilt <- old
    for (k in seq_len(nrow(edits))) {
      s <- edits$start_byte[[k]]
      e <- edits$old_end_byte[[k]]
      rebuilt <- c(rebuilt[seq_len(s)], charToRaw(edits$new_text[[k]]), rebuilt[seq_along(rebuilt) > e])
    }
    identical(rebuilt, new)
  }, logical(1))
  parses <- vapply(changed, function(i) {
    !inherits(try(parse(copies[[i]], keep.source = FALSE, encoding = "UTF-8"), silent = TRUE), "try-error")
  }, logical(1))
  checks[[length(checks) + 1]] <- data.frame(
    rewrite = if (is.function(rw[[2]])) paste(rw[[1]], "-> TRUE (values only)") else paste(rw[[1]], "->", rw[[2]]),
    files_changed = length(changed), edits = sum(status$edits[status$status == "written"]),
    refused = sum(status$status == "refused"), all_parse = all(parses),
    bytes_outside_kept = all(outside_ok)
  )
}
unlink(dirname(copy), recursive = TRUE)

table <- do.call(rbind, rows)
cat("\nPatterns and rewrites, R corpus, CPU time, median of", runs, "runs\n")
print(table, row.names = FALSE)
cat(sprintf("\n%d matches of $X == NA; %d files with sapply() changed in the diff\n", nrow(found), changed_files))
cat("\nFive rewrites written on a copy of the corpus\n")
print(do.call(rbind, checks), row.names = FALSE)
