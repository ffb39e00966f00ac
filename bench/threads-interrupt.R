# Ctrl-C on threads: how long after SIGINT the R thread has control back,
# for each of parse_files(), query_files() and descendants_files() on 4
# threads over a generated code base of 300 files (19 MB). A child Rscript
# does the work; this process sends the signal 0.3 s into each call and
# reads the child's clock at its interrupt handler. Target: 0.5 s at most.
#
# Usage: Rscript bench/threads-interrupt.R [--rounds=N]   (default 5)

args <- commandArgs(TRUE)
rounds <- as.integer(sub("^--rounds=", "", c(grep("^--rounds=", args, value = TRUE), "--rounds=5")[1]))
child_code <- '
rounds <- as.integer(commandArgs(TRUE)[[1]])
suppressPackageStartupMessages(library(quillmoss))
say <- function(...) { cat(..., "\\n", sep = ""); flush(stdout()) }
dir <- tempfile(); dir.create(dir)
body <- paste(rep("f <- function(x, y = 2) { if (x > y) sapply(x, function(z) z + y) else NULL }", 600), collapse = "\\n")
files <- file.path(dir, sprintf("f%03d.R", 1:300))
for (file in files) writeLines(body, file)
r <- language_load("r")
query <- query_new(r, "((identifier) @id (#match? @id \\"^[xyz]$\\"))")
work <- list(parse_files = function() parse_files(files, r, threads = 4),
  query_files = function() query_files(query, files, threads = 4),
  descendants_files = function() descendants_files(files, r, threads = 4))
say("ready")
for (round in seq_len(rounds)) for (kind in names(work)) {
  say("go ", kind)
  say(tryCatch({ work[[kind]](); "finished" },
    interrupt = function(e) sprintf("stopped %.6f", as.numeric(Sys.time()))))
}
say("done")
'
script <- tempfile(fileext = ".R")
writeLines(child_code, script)
child <- processx::process$new(file.path(R.home("bin"), "Rscript"), c("--vanilla", script, rounds),
  stdout = "|", stderr = "|")
on.exit(child$kill(), add = TRUE)
lines <- character()
next_line <- function() {
  while (length(lines) == 0) {
    if (!child$is_alive() && !child$is_incomplete_output()) stop(paste(child$read_all_error_lines(), collapse = "\n"))
    child$poll_io(200)
    lines <<- c(lines, child$read_output_lines())
  }
  line <- lines[[1]]
  lines <<- lines[-1]
  line
}
repeat if (next_line() == "ready") break
latency <- list()
repeat {
  line <- next_line()
  if (line == "done") break
  kind <- sub("^go ", "", line)
  Sys.sleep(0.3)
  sent <- as.numeric(Sys.time())
  child$interrupt()
  outcome <- next_line()
  if (startsWith(outcome, "stopped ")) {
    latency[[kind]] <- c(latency[[kind]], as.numeric(sub("^stopped ", "", outcome)) - sent)
  }
}
cat(sprintf("cores: %d; load average: %s\n", parallel::detectCores(),
  paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")))
for (kind in names(latency)) {
  cat(sprintf("%-18s interrupted %d of %d: seconds to the handler: median %.3f, max %.3f (target <= 0.5): %s\n",
    kind, length(latency[[kind]]), rounds, median(latency[[kind]]), max(latency[[kind]]),
    if (max(latency[[kind]]) <= 0.5) "met" else "NOT met"))
}
