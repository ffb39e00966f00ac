# Language handles of an ABI version that the runtime refuses. No grammar of
# such a version is at hand, so a tiny library built at test time copies the
# JSON grammar's TSLanguage record and changes its version. The copy is never
# released, as a grammar's own record is not.

abi_fixture <- new.env(parent = emptyenv())

abi_header <- function() {
  candidates <- c(
    testthat::test_path("..", "..", "node_modules", "tree-sitter-json", "src",
                        "tree_sitter", "parser.h"),
    testthat::test_path("..", "..", "grammars", "json", "src", "grammar",
                        "tree_sitter", "parser.h")
  )
  found <- candidates[file.exists(candidates)]
  if (length(found) == 0) "" else normalizePath(found[[1]])
}

abi_fixture_source <- '
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <Rinternals.h>
#include "tree_sitter/parser.h"

SEXP abi_language_copy(SEXP language, SEXP abi) {
  const TSLanguage *source = (const TSLanguage *) R_ExternalPtrAddr(language);
  TSLanguage *copy = (TSLanguage *) malloc(sizeof *copy);
  if (copy == NULL) Rf_error("out of memory");
  memcpy(copy, source, sizeof *copy);
  /* The version is the first field, whatever a header generation calls it. */
  uint32_t version = (uint32_t) Rf_asInteger(abi);
  memcpy(copy, &version, sizeof version);
  return R_MakeExternalPtr(copy, R_NilValue, R_NilValue);
}
'

# The routine of the fixture library; built once per R session.
abi_fixture_routine <- function() {
  if (!is.null(abi_fixture$routine)) return(abi_fixture$routine)
  header <- abi_header()
  if (!nzchar(header)) {
    testthat::skip("the grammar header tree_sitter/parser.h is not available")
  }
  dir <- tempfile("abi-fixture-")
  dir.create(file.path(dir, "tree_sitter"), recursive = TRUE)
  file.copy(header, file.path(dir, "tree_sitter", "parser.h"))
  writeLines(abi_fixture_source, file.path(dir, "abi_fixture.c"))
  library <- file.path(dir, paste0("abi_fixture", .Platform$dynlib.ext))
  r <- file.path(R.home("bin"), "R")
  # Arguments are passed as a vector of quoted words: the temporary path
  # never reaches a shell unquoted.
  old <- setwd(dir)
  on.exit(setwd(old), add = TRUE)
  output <- suppressWarnings(system2(
    r, c("CMD", "SHLIB", "-o", shQuote(library), shQuote("abi_fixture.c")),
    stdout = TRUE, stderr = TRUE
  ))
  if (!is.null(attr(output, "status")) || !file.exists(library)) {
    testthat::skip(paste("could not build the ABI fixture with R CMD SHLIB:",
                         paste(utils::tail(output, 3), collapse = " ")))
  }
  dll <- dyn.load(library)
  abi_fixture$routine <- getNativeSymbolInfo("abi_language_copy", dll)
  abi_fixture$routine
}

# A language handle: the JSON grammar with its ABI version set to `abi`. The
# record has the ABI 14 layout, so only versions that the runtime refuses, or
# 13 and 14, are safe: with 15 the runtime would read fields the copy lacks.
abi_language <- function(abi) {
  .Call(abi_fixture_routine(), json_language(), as.integer(abi))
}
