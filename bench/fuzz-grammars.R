# The long form of the grammar fuzz test (tests/testthat/test-fuzz-grammars.R):
# for every installed grammar module, texts that nest each of its
# constructs up to 100,000 levels deep, lines of 10 MB, random characters
# and mutants of its test samples, each parsed and its tree walked in a
# child R process that is watched for a crash.
#
#   Rscript bench/fuzz-grammars.R [--texts=10000] [--seed=N] [--jobs=4]
#                                 [--deadline=5] [--hang=20] [--grammars=r,markdown]
#
# --texts     texts per grammar
# --seed      the seed (default: drawn from the clock); text i of grammar g
#             is grammar_fuzz_text(g, seed, i, grammar_fuzz_samples(g))
# --jobs      grammars fuzzed at once
# --deadline  seconds each parse may take (one out of time is counted, not
#             a crash)
# --hang      seconds after which a text still running (the runtime checks
#             the deadline only between its steps) has its child killed
#             and is reported as hung
# Run from the package root against installed modules (R_LIBS). Exit
# status 1 when a text crashed a child.

args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit) == 0) return(default)
  sub("^[^=]*=", "", hit[1])
}
texts <- as.numeric(option("texts", 10000))
seed <- as.numeric(option("seed", format(Sys.time(), "%H%M%S")))
jobs <- as.integer(option("jobs", 4))
deadline <- as.numeric(option("deadline", 5))
hang <- as.numeric(option("hang", 20))
helper <- normalizePath("tests/testthat/helper-fuzz-grammars.R")
source(helper)
grammars <- grammar_fuzz_modules()
chosen <- option("grammars", NA)
if (!is.na(chosen)) grammars <- intersect(strsplit(chosen, ",")[[1]], grammars)

cat(sprintf("grammar fuzz: %.0f texts for each of %d grammars, seed %.0f, %d at once, %g s a parse, hung after %g s\n",
            texts, length(grammars), seed, jobs, deadline, hang))
started <- Sys.time()
runs <- parallel::mclapply(grammars, function(name) {
  t0 <- Sys.time()
  crashes <- grammar_fuzz(name, seed, texts, helper, deadline = deadline, hang = hang)
  attr(crashes, "seconds") <- as.numeric(difftime(Sys.time(), t0, units = "secs"))
  crashes
}, mc.cores = jobs, mc.preschedule = FALSE)
names(runs) <- grammars

rows <- do.call(rbind, lapply(grammars, function(name) {
  run <- runs[[name]]
  if (inherits(run, "try-error")) stop(name, ": ", run)
  data.frame(grammar = name, texts = attr(run, "texts"), r_errors = attr(run, "errors"),
             timeouts = attr(run, "timeouts"), crashes = sum(run$why == "died"),
             hung = sum(run$why == "hung"), seconds = round(attr(run, "seconds")))
}))
print(rows, row.names = FALSE)
crashes <- do.call(rbind, runs)
if (nrow(crashes) > 0) {
  cat("\ncrashes and hangs (replay: grammar_fuzz_text(grammar, seed, index, grammar_fuzz_samples(grammar))):\n")
  print(crashes, row.names = FALSE)
}
cat(sprintf("grammar fuzz: %d texts, %d crash(es), %d hung, %d R error(s), %d parse(s) out of time, %.0f s\n",
            sum(rows$texts), sum(rows$crashes), sum(rows$hung), sum(rows$r_errors),
            sum(rows$timeouts), as.numeric(difftime(Sys.time(), started, units = "secs"))))
quit(status = if (sum(rows$crashes) > 0) 1 else 0)
