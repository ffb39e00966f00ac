# The long form of the native fuzz test (tests/testthat/test-fuzz-native.R):
# malformed calls of every registered routine, in batches, each batch in a
# child R process that is watched for a crash.
#
#   Rscript bench/fuzz.R [--calls=100000] [--batch=5000] [--seed=N]
#                        [--wrong-kind] [--dangling]
#
# --seed       first seed (default: drawn from the clock); batch i uses seed+i
# --wrong-kind also runs, one child per case, every handle argument of every
#              routine given a live handle of each other kind, and counts
#              what happens (these are outside what the module can defend)
# --dangling   also runs, one child per routine, every routine that takes a
#              node value with node values of a collected tree, and counts
# Run from the package root against an installed quillmoss (R_LIBS).
# Exit status 1 when a child of the fuzz batches crashed.

args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit) == 0) return(default)
  as.numeric(sub("^[^=]*=", "", hit[1]))
}
calls <- option("calls", 100000)
batch <- option("batch", 5000)
seed <- option("seed", as.numeric(format(Sys.time(), "%H%M%S")))
helper <- normalizePath("tests/testthat/helper-fuzz.R")
source(helper)

cat(sprintf("fuzz: %.0f calls in batches of %.0f, seeds from %.0f\n",
            calls, batch, seed))
sizes <- rep(batch, calls %/% batch)
if (calls %% batch > 0) sizes <- c(sizes, calls %% batch)
started <- Sys.time()
rows <- lapply(seq_along(sizes), function(i) {
  row <- fuzz_batches(seed + i - 1, sizes[i], helper)
  if (!is.na(row$crash)) cat(sprintf("CRASH seed %.0f: %s\n", row$seed, row$crash))
  row
})
results <- do.call(rbind, c(rows, list(data.frame(
  seed = numeric(), calls = integer(), returned = integer(), errors = integer(),
  crash = character()
))))
crashed <- sum(!is.na(results$crash))
elapsed <- as.numeric(difftime(Sys.time(), started, units = "secs"))
cat(sprintf(
  "fuzz: %d calls made, %d returned a value, %d raised an R error, %d crash(es), %d child process(es), %.0f s\n",
  sum(results$calls), sum(results$returned, na.rm = TRUE),
  sum(results$errors, na.rm = TRUE), crashed, nrow(results), elapsed
))

tally <- function(outcomes) {
  kind <- ifelse(outcomes == "crash", "crash",
                 ifelse(outcomes == "value", "value", "error"))
  table(factor(kind, c("crash", "error", "value")))
}

if ("--wrong-kind" %in% args) {
  cases <- fuzz_wrong_kind_cases()
  outcomes <- vapply(cases, function(case) {
    fuzz_child_outcome(fuzz_call_code(case), helper)
  }, character(1))
  cat(sprintf("\nwrong-kind handles: %d cases, one child each\n", length(cases)))
  print(tally(outcomes))
  by <- data.frame(
    given = vapply(cases, `[[`, "", "wrong"),
    expected = vapply(cases, `[[`, "", "expected"),
    outcome = ifelse(outcomes == "crash", "crash",
                     ifelse(outcomes == "value", "value", "error"))
  )
  print(with(by, table(paste(given, "as", expected), outcome)))
  crashing <- vapply(cases[outcomes == "crash"], function(case) {
    sprintf("%s(%s)", case$routine, paste(case$args, collapse = ", "))
  }, "")
  if (length(crashing) > 0) cat("crashed:", crashing, sep = "\n  ")
  cat("\n")
}

if ("--dangling" %in% args) {
  routines <- names(fuzz_signatures)[vapply(fuzz_signatures, function(roles) {
    "node" %in% roles
  }, logical(1))]
  outcomes <- vapply(routines, function(routine) {
    fuzz_child_outcome(fuzz_dangling_code(routine), helper)
  }, character(1))
  cat(sprintf("\nnode values of a collected tree: %d routines, one child each\n",
              length(routines)))
  print(tally(outcomes))
  cat("crashed:", routines[outcomes == "crash"], sep = "\n  ")
  cat("\n")
}

quit(status = if (crashed > 0) 1 else 0)
