# The figures file: the rows the benches printed, as numbers, with the
# command that printed them. The vignette "How fast" draws its table and
# chart from it (installed as system.file("bench", "figures.csv", package =
# "quillmoss")), so that no figure there is typed in by hand. Each bench
# replaces its own rows and keeps the others'.
#
# QUILLMOSS_BENCH_FIGURES names another file to write, or "none" for none.

figures_path <- function(root_dir) {
  given <- Sys.getenv("QUILLMOSS_BENCH_FIGURES")
  if (identical(given, "none")) {
    return(NULL)
  }
  if (nzchar(given)) given else file.path(root_dir, "inst", "bench", "figures.csv")
}

# `rows`: a data frame with `comparison`, `input` (what was timed, in words),
# `quillmoss`, `baseline`, `unit` ("s" for seconds; other rows are kept
# too) and `times_faster` (the baseline's figure over quillmoss's, from the
# unrounded times).
write_figures <- function(rows, command, root_dir) {
  path <- figures_path(root_dir)
  if (is.null(path) || nrow(rows) == 0) {
    return(invisible(NULL))
  }
  rows$command <- command
  rows$date <- format(Sys.Date())
  rows$cores <- parallel::detectCores()
  columns <- c("comparison", "input", "quillmoss", "baseline", "unit", "times_faster", "command",
    "date", "cores")
  rows <- rows[columns]
  if (file.exists(path)) {
    kept <- utils::read.csv(path, stringsAsFactors = FALSE, encoding = "UTF-8")
    kept <- kept[!kept$comparison %in% rows$comparison, columns, drop = FALSE]
    rows <- rbind(kept, rows)
  }
  dir.create(dirname(path), recursive = TRUE, showWarnings = FALSE)
  # Written beside the file and renamed over it: a bench stopped half way
  # leaves the last complete file.
  temp <- tempfile("figures-", tmpdir = dirname(path), fileext = ".csv")
  utils::write.csv(rows, temp, row.names = FALSE, fileEncoding = "UTF-8")
  if (!file.rename(temp, path)) {
    unlink(temp)
    stop("could not write ", path, call. = FALSE)
  }
  message("figures written to ", path)
  invisible(path)
}
