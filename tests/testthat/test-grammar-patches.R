# A grammar module's configure copies the pinned grammar sources afresh and
# applies the module's patches (grammars/<name>/patches/*.patch) to the
# copy. These tests need the repository (the modules, tools/, node_modules/)
# and skip in a check of the built tarball.

repository_root <- function() {
  for (up in c("../..", "..", ".")) {
    if (file.exists(file.path(up, "tools", "apply-patches.sh")) &&
        dir.exists(file.path(up, "node_modules"))) {
      return(normalizePath(up))
    }
  }
  NULL
}

# A copy of module `name` in a scratch repository whose tools/ and
# node_modules/ are the real ones, without its copied sources.
scratch_module <- function(name) {
  root <- repository_root()
  skip_if(is.null(root), "not in a repository checkout")
  skip_if(!nzchar(Sys.which("patch")), "no patch program")
  scratch <- tempfile("patches-")
  dir.create(file.path(scratch, "grammars"), recursive = TRUE)
  file.symlink(file.path(root, "tools"), file.path(scratch, "tools"))
  file.symlink(file.path(root, "node_modules"), file.path(scratch, "node_modules"))
  module <- file.path(scratch, "grammars", name)
  dir.create(module)
  parts <- intersect(c("configure", "patches", "DESCRIPTION"), dir(file.path(root, "grammars", name)))
  for (part in parts) {
    file.copy(file.path(root, "grammars", name, part), module, recursive = TRUE)
  }
  withr::defer(unlink(scratch, recursive = TRUE), envir = parent.frame())
  module
}

configure <- function(module) {
  out <- suppressWarnings(system2("sh", "./configure", stdout = TRUE, stderr = TRUE,
                                  env = character()))
  status <- attr(out, "status")
  list(status = if (is.null(status)) 0L else status, output = out)
}

in_dir <- function(dir, code) {
  old <- setwd(dir)
  on.exit(setwd(old))
  code
}

test_that("configure applies the module's patches to a fresh copy, again and again", {
  skip_if_not_installed("withr")
  module <- scratch_module("r")
  patches <- sort(list.files(file.path(module, "patches"), "\\.patch$"))
  expect_gt(length(patches), 0)

  first <- in_dir(module, configure(module))
  expect_identical(first$status, 0L)
  scanner <- file.path(module, "src", "grammar", "scanner.c")
  once <- readLines(scanner)
  expect_identical(readLines(file.path(module, "src", "grammar", "PATCHES")), patches)
  # The copy differs from the pinned source by the patches.
  upstream <- readLines(file.path(repository_root(), "node_modules", "@eagleoutice",
                                  "tree-sitter-r", "src", "scanner.c"))
  expect_false(identical(once, upstream))
  # Run again: the same sources, not the patches applied twice.
  second <- in_dir(module, configure(module))
  expect_identical(second$status, 0L)
  expect_identical(readLines(scanner), once)
  expect_identical(list.files(file.path(module, "src", "grammar"), "\\.(orig|rej)$"), character())
})

test_that("a patch that no longer applies stops configure, naming the patch", {
  skip_if_not_installed("withr")
  module <- scratch_module("r")
  stale <- file.path(module, "patches", "0009-stale.patch")
  writeLines(c(
    "A patch written against another version of the scanner.",
    "",
    "--- a/scanner.c",
    "+++ b/scanner.c",
    "@@ -1,3 +1,3 @@",
    "-#include <string.h>  // a line the pinned source does not have",
    "+#include <string.h>",
    " #include <wctype.h>  // iswspace()",
    " "
  ), stale)
  run <- in_dir(module, configure(module))
  expect_false(run$status == 0L)
  expect_match(paste(run$output, collapse = "\n"),
               "patches/0009-stale.patch no longer applies to the pinned sources of @eagleoutice/tree-sitter-r",
               fixed = TRUE)
  # Nothing of the stale patch was applied, and no reject files are left.
  expect_identical(list.files(file.path(module, "src", "grammar"), "\\.(orig|rej)$"), character())
})

test_that("a module without patches gets the pinned sources as they are", {
  skip_if_not_installed("withr")
  module <- scratch_module("json")
  run <- in_dir(module, configure(module))
  expect_identical(run$status, 0L)
  expect_false(file.exists(file.path(module, "src", "grammar", "PATCHES")))
  expect_identical(
    readLines(file.path(module, "src", "grammar", "parser.c")),
    readLines(file.path(repository_root(), "node_modules", "tree-sitter-json", "src", "parser.c"))
  )
})
