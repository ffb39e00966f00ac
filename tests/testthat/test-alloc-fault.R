# Allocation failures at every stage of a parse, a reparse, a query, a
# descendant table and changed ranges. A preloaded fault injector
# (fault-inject.c) makes the Nth allocation made from the module fail in a
# child R process; the child then uses the same parser, the old tree and a
# new parser. After a failure
# the runtime must refuse every call, never crash and never answer from
# state that the failure left half-updated; without one, all is as usual.

fault_child_script <- '
args <- commandArgs(TRUE)
kind <- args[[1]]
fail_at <- as.integer(args[[2]])
suppressPackageStartupMessages(library(quillmoss))
dyn.load(args[[3]])
say <- function(what, value) cat(what, " ", value, "\\n", sep = "")
outcome <- function(expr) tryCatch(expr, error = function(e) paste("error:", conditionMessage(e)))
records <- function(n, last = n) {
  ids <- c(seq_len(n - 1), last)
  paste0("[", paste0("{\\"k\\": ", ids, ", \\"v\\": [true, null]}", collapse = ", "), "]")
}
lang <- quillmoss.json::language()
parser <- parser_new(lang)
old <- parser_parse(parser, records(30))
query <- query_new(lang, "(pair key: (_) @key value: (_) @value)")
grown <- parser_reparse(parser, old, records(31))
work <- list(
  parse = function() node_sexpr(tree_root(parser_parse(parser, records(31)))),
  reparse = function() node_sexpr(tree_root(parser_reparse(parser, old, records(30, 1234)))),
  query = function() nrow(query_captures(query, tree_root(old))),
  descendants = function() nrow(node_descendants(tree_root(old))),
  changed = function() paste(unlist(tree_changed_ranges(old, grown)), collapse = " ")
)
.C("fault_arm", fail_at)
result <- outcome(work[[kind]]())
say("count", .C("fault_disarm", integer(1))[[1]])
say("result", result)
say("parser", outcome(node_sexpr(tree_root(parser_parse(parser, "[1, {\\"a\\": 2}]")))))
say("old", outcome(node_sexpr(node_child(tree_root(old), 1))))
say("fresh", outcome(node_sexpr(tree_root(parse_text("[true]", lang)))))
rm(old, parser, query, grown)
say("gc", outcome({
  gc()
  "done"
}))
'

run_fault_child <- function(shim, script, kind, fail_at) {
  out <- processx::run(
    file.path(R.home("bin"), "Rscript"), c("--vanilla", script, kind, fail_at, shim),
    env = c("current", LD_PRELOAD = shim), error_on_status = FALSE, timeout = 120
  )
  lines <- strsplit(out$stdout, "\n", fixed = TRUE)[[1]]
  values <- sub("^[a-z]+ ", "", lines)
  names(values) <- sub(" .*", "", lines)
  list(status = out$status, values = values, stderr = out$stderr)
}

# The failure points tried: all of them when there are few, otherwise the
# first and last few and an even spread between.
fault_points <- function(count, most = 10) {
  if (count <= most) return(seq_len(count))
  sort(unique(c(1:4, count - 0:3, round(seq(5, count - 4, length.out = most - 8)))))
}

test_that("a failed allocation anywhere leaves a refusing runtime, never a broken one", {
  skip_if_not(Sys.info()[["sysname"]] == "Linux", "the injector is a glibc preload")
  skip_if_not_installed("processx")
  skip_if(under_sanitizer(), "a sanitizer's allocator does not go through the injector")
  cc <- Sys.which("cc")
  skip_if(cc == "", "a C compiler is needed to build the injector")
  shim <- file.path(tempdir(), "fault-inject.so")
  source_file <- test_path("fault-inject.c")
  built <- system2(cc, c("-shared", "-fPIC", "-O2", "-o", shim, shQuote(source_file)),
                   stdout = TRUE, stderr = TRUE)
  expect_true(file.exists(shim), label = paste(built, collapse = "\n"))
  script <- tempfile(fileext = ".R")
  writeLines(fault_child_script, script)
  on.exit(unlink(script))

  lang <- json_language()
  records <- function(n, last = n) {
    ids <- c(seq_len(n - 1), last)
    paste0("[", paste0('{"k": ', ids, ', "v": [true, null]}', collapse = ", "), "]")
  }
  old_tree <- parse_text(records(30), lang)
  old <- tree_root(old_tree)
  grown <- parser_reparse(parser_new(lang), old_tree, records(31))
  query <- query_new(lang, "(pair key: (_) @key value: (_) @value)")
  expected <- list(
    parse = node_sexpr(tree_root(parse_text(records(31), lang))),
    reparse = node_sexpr(tree_root(parse_text(records(30, 1234), lang))),
    query = as.character(nrow(query_captures(query, old))),
    descendants = as.character(nrow(node_descendants(old))),
    changed = paste(unlist(tree_changed_ranges(old_tree, grown)), collapse = " ")
  )
  good <- list(
    parser = node_sexpr(tree_root(parse_text('[1, {"a": 2}]', lang))),
    old = node_sexpr(node_child(old, 1)),
    fresh = "(document (array (true)))",
    gc = "done"
  )
  refused <- "error: the parsing runtime ran out of memory earlier in this session; restart R"
  refused <- list(parser = refused, old = refused, fresh = refused)
  # The walk of changed ranges allocates only its own paths and ranges: a
  # failure there fails that call alone too.
  alone <- "error: tree-sitter: failed to allocate memory"
  # A query's own buffers of results are the module's, not the runtime's:
  # a failure there fails the query alone.
  own <- "error: not enough memory for the query's results"
  # A descendant table's walk holds its own path through the tree, and reads
  # the tree only: a failure there fails the table alone too.
  walk <- "error: not enough memory to walk the tree"
  failed <- paste(
    "error: tree-sitter: failed to allocate memory in the middle of an operation;",
    "the parsing runtime cannot be used again in this session: restart R"
  )

  for (kind in c("parse", "reparse", "query", "descendants", "changed")) {
    # A run without a failure gives the number of allocations and the
    # results that every other run must give or refuse.
    clean <- run_fault_child(shim, script, kind, 0L)
    expect_identical(clean$status, 0L, label = paste(kind, clean$stderr))
    count <- as.integer(clean$values[["count"]])
    expect_gt(count, 0)
    expect_identical(clean$values[["result"]], expected[[kind]], label = kind)
    for (use in names(good)) {
      expect_identical(clean$values[[use]], good[[use]], label = paste(kind, use))
    }

    for (at in fault_points(count)) {
      run <- run_fault_child(shim, script, kind, at)
      label <- sprintf("%s, allocation %d of %d", kind, at, count)
      expect_identical(run$status, 0L, label = paste(label, run$stderr))
      result <- run$values[["result"]]
      # Rendering an s-expression builds only its own string: a failure
      # there fails that call alone, and the runtime goes on as usual.
      expect_true(result %in% c(failed, alone, own, walk), label = paste(label, result))
      after <- if (result %in% c(alone, own, walk)) good else refused
      for (use in names(good)) {
        expect_identical(run$values[[use]], if (use == "gc") good$gc else after[[use]],
                         label = paste(label, use))
      }
    }
  }
})
