# Installs from CRAN whatever the tests, checks and benchmarks need and the
# machine lacks. Packages already present are left as they are.
# knitr and rmarkdown build the vignettes, future, future.apply and
# progressr spread files over workers, lintr is the corpus bench's baseline;
# tools/setup.sh takes these from Debian first, so CRAN is only the fallback.
needed <- c(
  "testthat", "callr", "jsonlite", "ps", "withr", "knitr", "rmarkdown",
  "future", "future.apply", "progressr", "lintr", "yaml", "xml2"
)
missing <- setdiff(needed, rownames(installed.packages()))
if (length(missing) > 0) {
  repos <- getOption("repos")
  if (is.null(repos) || identical(unname(repos["CRAN"]), "@CRAN@")) {
    repos <- c(CRAN = "https://cloud.r-project.org")
  }
  install.packages(missing, repos = repos, Ncpus = 2L)
}
still <- setdiff(needed, rownames(installed.packages()))
if (length(still) > 0) {
  stop("could not install: ", paste(still, collapse = ", "))
}
