# A real scheduler: a one-node Slurm cluster started on this machine for the
# test, and query_files() run as its jobs. Skipped where the cluster cannot
# start (not root, no slurm-wlm or munge, ports taken), with the reason.
test_that("query_files() as Slurm jobs gives what one session gives", {
  skip_on_cran()
  skip_if_not_installed("future.batchtools")
  skip_if_not_installed("quillmoss.r")
  # The sanitizer's runtime, preloaded into R, would be preloaded into the
  # daemons and tools the cluster starts too, where it does not belong.
  skip_if(under_sanitizer(), "the Slurm daemons are not started under a sanitizer")
  script <- system.file("slurm", "local-cluster.sh", package = "quillmoss")
  state <- file.path(tempdir(), "slurm")
  started <- suppressWarnings(system2("sh", c(script, "start", state), stdout = TRUE, stderr = TRUE))
  if (!is.null(attr(started, "status"))) {
    skip(paste("no Slurm cluster could start here:", paste(started, collapse = " ")))
  }
  withr::defer(system2("sh", c(script, "stop", state), stdout = FALSE, stderr = FALSE))
  withr::local_envvar(SLURM_CONF = utils::tail(started, 1))
  # batchtools keeps its registry under the working folder.
  withr::local_dir(withr::local_tempdir())

  package <- system.file("examples", "lintme", package = "quillmoss")
  query <- query_new(language_load("r"), paste(readLines(system.file("examples", "lint.scm", package = "quillmoss")), collapse = "\n"))
  old <- future::plan(future::sequential)
  withr::defer(future::plan(old))
  expected <- query_files(query, package)

  future::plan(future.batchtools::batchtools_slurm,
    template = system.file("slurm", "batchtools.slurm.tmpl", package = "quillmoss"),
    workers = 2, resources = list(ncpus = 1)
  )
  got <- query_files(query, package)
  expect_identical(as.data.frame(got), as.data.frame(expected))
  expect_identical(attr(got, "errors"), attr(expected, "errors"))
  expect_gt(nrow(got), 0)
})
