# Child process of the memory row: parses the corpus FILE in CYCLES
# parse-and-drop cycles (a fresh parser and tree each time, dropped and
# collected with gc()) and prints the resident size after the first cycle
# and after the last. Run in a process of its own so that nothing else of
# the bench sits in its heap.
#
# Usage: Rscript bench/memory.R FILE CYCLES

args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 2) stop("usage: Rscript bench/memory.R FILE CYCLES")
file <- args[1]
cycles <- as.integer(args[2])
stopifnot(!is.na(cycles), cycles >= 1)

text <- readChar(file, file.size(file), useBytes = TRUE)
Encoding(text) <- "UTF-8"

routine <- function(name) get(name, envir = asNamespace("quillmoss"))
parser_new <- routine("c_ts_parser_new")
set_language <- routine("c_ts_parser_set_language")
parse <- routine("c_ts_parse")
register <- routine("c_ts_tree_register_finalizer")
root_node <- routine("c_ts_tree_root_node")
language <- quillmoss.r::language()

rss_kb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", grep("^VmRSS:", status, value = TRUE)))
}

cycle <- function() {
  parser <- .Call(parser_new)
  stopifnot(.Call(set_language, parser, language))
  tree <- .Call(parse, parser, text, NULL, 0)
  .Call(register, tree)
  root <- .Call(root_node, tree)
  invisible(root)
}

started <- Sys.time()
cycle()
gc()
first <- rss_kb()
for (i in seq_len(cycles - 1)) {
  cycle()
  gc()
}
last <- rss_kb()
cat(sprintf("first_kb=%.0f last_kb=%.0f cycles=%d seconds=%.1f\n", first,
            last, cycles, as.numeric(Sys.time() - started, units = "secs")))
