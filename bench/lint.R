# The lint bench: lint_files() with lint_rules_lintr() over the R files of
# the CRAN corpus, against lintr::lint() with the same linters, file by
# file, in the same run. Prints the CPU time of each side, their ratio, and
# the agreement of their findings (file, line, rule) per rule.
#
# Usage: Rscript bench/lint.R [--files=N] [--seed=N] [--show=N]
#   --files=N  a random sample of N files (lintr takes about a tenth of a
#              second a file; default all)
#   --seed=N   the sample's seed (default 1)
#   --show=N   print up to N disagreements per rule (default 0)
#
# The corpus is the R/ folders of the package sources under
# QUILLMOSS_CORPUS_SRC (default /work/corpus/src, as bench/corpus.R leaves
# them: <tarball>/<package>/R/*.R). quillmoss runs in this session
# (sequential plan), so both sides' CPU time is this process's.

options(warn = 1)
args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  given <- grep(sprintf("^--%s=", name), args, value = TRUE)
  if (length(given) == 0) default else as.numeric(sub("^.*=", "", given[length(given)]))
}
unknown <- args[!grepl("^--(files|seed|show)=[0-9]+$", args)]
if (length(unknown) > 0) {
  stop("unknown argument ", unknown[1], "; usage: Rscript bench/lint.R [--files=N] [--seed=N] [--show=N]",
    call. = FALSE)
}
suppressPackageStartupMessages(library(quillmoss))
if (!requireNamespace("lintr", quietly = TRUE) || !requireNamespace("quillmoss.r", quietly = TRUE)) {
  message("bench/lint.R needs lintr and quillmoss.r; skipped.")
  quit(status = 0)
}
src <- Sys.getenv("QUILLMOSS_CORPUS_SRC", "/work/corpus/src")
files <- sort(Sys.glob(file.path(src, "*", "*", "R", "*.[Rr]")), method = "radix")
if (length(files) == 0) {
  message("No corpus under ", src, " (run bench/corpus.R first); skipped.")
  quit(status = 0)
}
all_count <- length(files)
wanted <- option("files", Inf)
if (wanted < length(files)) {
  set.seed(option("seed", 1))
  files <- sort(sample(files, wanted), method = "radix")
}
show <- option("show", 0)

cpu <- function() sum(proc.time()[c("user.self", "sys.self")])
rules <- lint_rules_lintr()
linters <- lintr::linters_with_defaults()[names(rules)]

# Both sides once untimed on a few files: loading, compiling, caches.
invisible(lint_files(files[seq_len(min(3, length(files)))], rules))
invisible(lintr::lint(files[[1]], linters = linters, parse_settings = FALSE, cache = FALSE))

start <- cpu()
ours <- lint_files(files, rules)
ours_cpu <- cpu() - start

lintr_failed <- character()
start <- cpu()
theirs <- lapply(files, function(file) {
  found <- tryCatch(
    as.data.frame(lintr::lint(file, linters = linters, parse_settings = FALSE, cache = FALSE)),
    error = function(e) NULL
  )
  if (is.null(found)) lintr_failed <<- c(lintr_failed, file)
  found
})
theirs_cpu <- cpu() - start

names(theirs) <- files
theirs <- do.call(rbind, lapply(files, function(file) {
  found <- theirs[[file]]
  if (is.null(found) || nrow(found) == 0) return(NULL)
  data.frame(file = file, line = found$line_number, rule = found$linter, stringsAsFactors = FALSE)
}))
# A file R cannot parse gets one lintr finding, "error", and no others.
unparsed <- unique(theirs$file[theirs$rule == "error"])
skipped <- union(unparsed, lintr_failed)
theirs <- theirs[!theirs$file %in% skipped, ]
ours_df <- as.data.frame(ours)
ours_df <- ours_df[!ours_df$file %in% skipped, ]

key <- function(d) unique(paste(d$file, d$line, d$rule, sep = "\r"))
a <- key(ours_df)
b <- key(theirs)
rule_of <- function(k) vapply(strsplit(k, "\r"), `[[`, "", 3)
agree <- data.frame(rule = names(rules))
agree$both <- vapply(agree$rule, function(r) sum(rule_of(intersect(a, b)) == r), 1)
agree$only_quillmoss <- vapply(agree$rule, function(r) sum(rule_of(setdiff(a, b)) == r), 1)
agree$only_lintr <- vapply(agree$rule, function(r) sum(rule_of(setdiff(b, a)) == r), 1)
agree$agreement <- sprintf("%.1f%%", 100 * agree$both / pmax(1, agree$both + agree$only_quillmoss + agree$only_lintr))
total <- colSums(agree[c("both", "only_quillmoss", "only_lintr")])

cat(sprintf("lint bench: %d of the corpus's %d R files%s; %d files lintr could not parse left out\n\n",
  length(files), all_count, if (length(files) < all_count) sprintf(" (a sample, seed %d)", option("seed", 1)) else "",
  length(skipped)))
cat(sprintf("%-44s %10s\n", "side", "CPU s"))
cat(sprintf("%-44s %10.2f\n", "quillmoss lint_files(, lint_rules_lintr())", ours_cpu))
cat(sprintf("%-44s %10.2f\n", "lintr::lint() with the same 16 linters", theirs_cpu))
cat(sprintf("%-44s %10.1fx (target: at least 30x)\n\n", "lintr over quillmoss", theirs_cpu / ours_cpu))
cat("Findings (file, line, rule) per rule:\n")
print(agree, row.names = FALSE)
cat(sprintf("\nall rules: %d in both, %d only quillmoss, %d only lintr (%.2f%% agreement)\n",
  total[["both"]], total[["only_quillmoss"]], total[["only_lintr"]],
  100 * total[["both"]] / sum(total)))

if (show > 0) {
  line_of <- function(k) {
    parts <- strsplit(k, "\r")[[1]]
    sprintf("%s:%s: %s", parts[[1]], parts[[2]], trimws(readLines(parts[[1]], warn = FALSE)[as.integer(parts[[2]])]))
  }
  for (r in agree$rule) {
    mine <- setdiff(a, b)
    mine <- head(mine[rule_of(mine) == r], show)
    lintr_only <- setdiff(b, a)
    lintr_only <- head(lintr_only[rule_of(lintr_only) == r], show)
    if (length(mine) + length(lintr_only) == 0) next
    cat("\n==", r, "\n")
    for (k in mine) cat("  only quillmoss ", line_of(k), "\n")
    for (k in lintr_only) cat("  only lintr     ", line_of(k), "\n")
  }
}
