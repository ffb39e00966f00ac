# The CRAN corpus shared by the benches that read real packages
# (bench/corpus.R, bench/fidelity.R): a fixed list of widely used packages,
# whose current source tarballs are downloaded once into a cache and read
# from it ever after, so that a cache keeps reading the same code (the
# benches name the versions). Sourced, not run.
#
# The cache is bench/out/corpus, or the folder named by QUILLMOSS_CORPUS;
# tarballs are extracted under <cache>/src/<package>_<version>/.

corpus_packages <- c(
  "cli", "data.table", "DBI", "devtools", "dplyr", "forcats", "foreach",
  "future", "ggplot2", "glue", "haven", "httr", "igraph", "jsonlite",
  "knitr", "lintr", "lme4", "lubridate", "magrittr", "tidyselect", "vctrs",
  "plotly", "plyr", "purrr", "R6", "Rcpp", "readr", "readxl", "reshape2",
  "rlang", "rmarkdown", "roxygen2", "scales", "shiny", "stringr",
  "testthat", "tibble", "tidyr", "withr", "zoo"
)
corpus_cran <- "https://cloud.r-project.org"

corpus_cache <- function(bench_dir) {
  Sys.getenv("QUILLMOSS_CORPUS", file.path(bench_dir, "out", "corpus"))
}

# The tarball of each package, downloaded where the cache lacks it. NULL,
# with a message naming `what`, when some are missing and CRAN cannot be
# reached: the caller stops without failing.
corpus_tarballs <- function(cache, what, packages = corpus_packages) {
  dir.create(file.path(cache, "src"), recursive = TRUE, showWarnings = FALSE)
  cached <- function(name) {
    found <- Sys.glob(file.path(cache, paste0(name, "_*.tar.gz")))
    if (length(found) == 0) NA_character_ else found[[length(found)]]
  }
  tarballs <- vapply(packages, cached, character(1))
  if (anyNA(tarballs)) {
    reachable <- tryCatch({
      curlGetHeaders(paste0(corpus_cran, "/src/contrib/"), timeout = 20)
      TRUE
    }, error = function(e) FALSE)
    if (!reachable) {
      message(sprintf(
        "%s skipped: CRAN (%s) cannot be reached, and %d of the %d source tarballs are not in %s.",
        what, corpus_cran, sum(is.na(tarballs)), length(packages), cache
      ))
      return(NULL)
    }
    message(sprintf("downloading %d source tarballs into %s", sum(is.na(tarballs)), cache))
    utils::download.packages(packages[is.na(tarballs)], cache, repos = corpus_cran,
      type = "source", quiet = TRUE)
    tarballs <- vapply(packages, cached, character(1))
    if (anyNA(tarballs)) {
      stop("could not download ", paste(packages[is.na(tarballs)], collapse = ", "), call. = FALSE)
    }
  }
  tarballs
}

# The files of each tarball whose paths inside it match `pattern` (a regular
# expression after "<package>/"), extracted where missing; their paths.
corpus_files <- function(cache, tarballs, pattern) {
  unlist(lapply(seq_along(tarballs), function(i) {
    version <- sub("[.]tar[.]gz$", "", basename(tarballs[[i]]))
    package <- sub("_.*$", "", version)
    target <- file.path(cache, "src", version)
    inside <- utils::untar(tarballs[[i]], list = TRUE)
    wanted <- grep(paste0("^", package, "/", pattern), inside, value = TRUE)
    absent <- wanted[!file.exists(file.path(target, wanted))]
    if (length(absent) > 0) {
      utils::untar(tarballs[[i]], files = absent, exdir = target)
    }
    file.path(target, sort(wanted, method = "radix"))
  }), use.names = FALSE)
}
