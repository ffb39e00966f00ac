# CPU time of descendants_files() over a corpus of R files, against the
# loop a user would write with quillmoss and against base R's parse() and
# getParseData(), each on the same files, three runs each.
#   QUILLMOSS_CORPUS=/path/to/corpus Rscript bench/files-bind.R
library(quillmoss)
corpus <- Sys.getenv("QUILLMOSS_CORPUS")
if (!nzchar(corpus) || !dir.exists(file.path(corpus, "src"))) {
  stop("Set QUILLMOSS_CORPUS to the corpus folder of bench/corpus.R (with its src/ folder).")
}
files <- Sys.glob(file.path(corpus, "src", "*", "*", "R", "*"))
files <- files[grepl("[.][Rr]$", files)]
r <- language_load("r")
parses_in_base <- function(p) {
  text <- readLines(p, warn = FALSE, encoding = "UTF-8")
  all(validUTF8(text)) &&
    !inherits(try(parse(p, keep.source = TRUE, encoding = "UTF-8"), silent = TRUE), "try-error")
}
files <- files[vapply(files, parses_in_base, logical(1))]
cat(sprintf("%d files, %.1f MB\n", length(files), sum(file.size(files)) / 1e6))
runs <- list(
  descendants_files = function() descendants_files(files, r),
  loop = function() for (p in files) node_descendants(tree_root(parse_file(p, r))),
  base_r = function() for (p in files) utils::getParseData(parse(p, keep.source = TRUE, encoding = "UTF-8"))
)
before <- quillmoss_memory()[["collections"]]
for (name in names(runs)) {
  for (run in 1:3) {
    gc()
    g0 <- sum(gc.time()[1:2])
    t <- system.time(runs[[name]]())
    cat(sprintf("%-18s run %d: cpu %6.2f s  elapsed %6.2f s  gc %5.2f s\n", name, run,
      t[["user.self"]] + t[["sys.self"]], t[["elapsed"]], sum(gc.time()[1:2]) - g0))
  }
}
cat(sprintf("module's forced collections: %.0f\n", quillmoss_memory()[["collections"]] - before))
