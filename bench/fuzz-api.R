# The long form of the fuzz test of the exported functions
# (tests/testthat/test-fuzz-api.R): malformed arguments to every exported
# function, in batches, each batch in a child R process that is watched for
# a crash.
#
#   Rscript bench/fuzz-api.R [--calls=100000] [--batch=5000] [--seed=N]
#                            [--workers=2] [--sweep] [--forged]
#
# --seed    first seed (default: drawn from the clock); batch i uses seed+i
# --sweep   also runs the sweep (every argument of every function given every
#           malformed kind) in a child of its own, on top of --calls
# --forged  also runs, one child per case, objects given a forged runtime
#           address (another kind of handle, bytes that are no node), and
#           counts what happens: these are outside what R code can check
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
workers <- option("workers", 2)
seed <- option("seed", as.numeric(format(Sys.time(), "%H%M%S")))
helper <- normalizePath("tests/testthat/helper-fuzz-api.R")
source(helper)

sizes <- rep(batch, calls %/% batch)
if (calls %% batch > 0) sizes <- c(sizes, calls %% batch)
seeds <- seed + seq_along(sizes) - 1
if ("--sweep" %in% args) {
  seeds <- c(seeds, seed)
  sizes <- c(sizes, NA)
}
cat(sprintf("fuzz-api: %.0f random calls in batches of %.0f, seeds from %.0f, %d workers%s\n",
            calls, batch, seed, workers, if ("--sweep" %in% args) ", and the sweep" else ""))
started <- Sys.time()
fuzz <- api_batches(seeds, sizes, helper, workers = workers)
results <- fuzz$results
elapsed <- as.numeric(difftime(Sys.time(), started, units = "secs"))

crashed <- !is.na(results$crash)
for (i in which(crashed)) {
  cat(sprintf("CRASH %s plan, seed %.0f: %s\n", results$plan[i], results$seed[i], results$crash[i]))
}
total <- function(column) sum(results[[column]], na.rm = TRUE)
cat(sprintf(
  paste0("fuzz-api: %d calls made, %d returned a value, %d raised a quillmoss_error, ",
         "%d raised another error, %d warned, %d crash(es), %d child process(es), %.0f s\n"),
  total("calls"), total("value"), total("quillmoss_error"), total("other_error"),
  total("warning"), sum(crashed), nrow(results), elapsed
))

findings <- fuzz$findings
if (!is.null(findings)) {
  # One line per distinct outcome, with the first call that gave it.
  findings$what <- paste(findings$outcome, findings$class, findings$message, sep = ": ")
  counts <- table(findings$what)
  first <- findings[!duplicated(findings$what), ]
  cat(sprintf("\nother errors and warnings: %d calls, %d distinct\n", nrow(findings), nrow(first)))
  for (i in seq_len(nrow(first))) {
    cat(sprintf("  %4d x %s%s\n       first: %s plan, seed %.0f, call %d: %s\n",
                counts[[first$what[i]]], if (first$tampered[i]) "[changed fields] " else "",
                first$what[i], first$plan[i], first$seed[i], first$index[i], first$call[i]))
  }
}

if ("--forged" %in% args) {
  cases <- api_forged_cases()
  cat(sprintf("\nforged runtime addresses: %d cases, one child each\n", length(cases)))
  for (name in names(cases)) {
    outcome <- api_case_outcome(cases[[name]], helper)
    cat(sprintf("  %-50s %s\n", name, substr(outcome, 1, 100)))
  }
}

quit(status = if (any(crashed)) 1 else 0)
