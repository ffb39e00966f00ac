# The bench: times the installed quillmoss against baselines measured in the
# same run and prints one table, one row per comparison. See bench/README.md.
#
# Usage: Rscript bench/run.R [--quick] [--cpu] [--runs=N] [--only=PART]
#   --quick   fewer runs and 50 instead of 1,000 cycles in the memory row
#             (also when the environment variable QUILLMOSS_BENCH_QUICK is set)
#   --cpu     time with the process's CPU time instead of the monotonic clock,
#             on both sides: steadier on a machine busy with other work
#   --runs=N  runs of each long comparison (default 3; the short ones get
#             more)
#   --only=PART  only the rows of one part: json, r, or r-queries (the
#             query rows of the R corpus)

options(warn = 1)

args <- commandArgs(trailingOnly = TRUE)
unknown <- args[!args %in% c("--quick", "--cpu") &
                  !grepl("^--runs=[0-9]+$", args) &
                  !grepl("^--only=(json|r|r-queries)$", args)]
if (length(unknown) > 0) {
  stop("unknown argument ", unknown[1],
       "; usage: Rscript bench/run.R [--quick] [--cpu] [--runs=N] [--only=json|r|r-queries]",
       call. = FALSE)
}
only_arg <- grep("^--only=", args, value = TRUE)
only <- if (length(only_arg) > 0) sub("^--only=", "", only_arg[length(only_arg)]) else "all"
use_cpu <- "--cpu" %in% args
quick <- "--quick" %in% args || nzchar(Sys.getenv("QUILLMOSS_BENCH_QUICK"))
runs_arg <- grep("^--runs=", args, value = TRUE)
long_runs <- if (length(runs_arg) > 0) {
  max(1L, as.integer(sub("^--runs=", "", runs_arg[length(runs_arg)])))
} else {
  3L
}
short_runs <- if (quick) 5L else 9L
memory_cycles <- if (quick) 50L else 1000L
calls <- 1e6

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                   value = TRUE)[1])
bench_dir <- dirname(normalizePath(script))
root_dir <- dirname(bench_dir)
out_dir <- file.path(bench_dir, "out")
dir.create(out_dir, showWarnings = FALSE)

source(file.path(bench_dir, "gen-json.R"))
source(file.path(bench_dir, "gen-r.R"))
source(file.path(bench_dir, "figures.R"))

say <- function(...) message("bench: ", ...)
# Sys.time() reads the wall clock to the microsecond; proc.time() gives the
# process's CPU time to the millisecond, enough for phases of 0.1 s and more.
now <- if (use_cpu) {
  function() sum(proc.time()[c("user.self", "sys.self")])
} else {
  function() as.numeric(Sys.time())
}

# --- building the baselines ---------------------------------------------------

rscript <- file.path(R.home("bin"), "Rscript")
r_cmd <- file.path(R.home("bin"), "R")

# R's own compiler and flags, so that the baselines are built as the package
# is: the same optimisation level for the same runtime sources.
r_config <- function(name) {
  value <- system2(r_cmd, c("CMD", "config", name), stdout = TRUE)
  words <- strsplit(trimws(paste(value, collapse = " ")), "[[:space:]]+")[[1]]
  words[nzchar(words)]
}

# Every argument is quoted for the shell that system2 goes through, so that
# paths with spaces or shell characters stay one argument each.
# The tool's output is shown only when it fails, so that standard output
# carries the table alone.
run_tool <- function(command, arguments) {
  output <- suppressWarnings(system2(
    command[1], shQuote(c(command[-1], arguments)), stdout = TRUE,
    stderr = TRUE))
  status <- attr(output, "status")
  if (!is.null(status)) {
    message(paste(output, collapse = "\n"))
    stop("failed (status ", status, "): ",
         paste(c(command, arguments), collapse = " "), call. = FALSE)
  }
}

# Equal times count as stale: a copied tree gives sources and outputs one
# time, and a needless rebuild costs less than a stale program.
stale <- function(output, inputs) {
  !file.exists(output) ||
    any(file.mtime(inputs) >= file.mtime(output), na.rm = TRUE)
}

runtime_dir <- file.path(root_dir, "node_modules", "tree-sitter", "vendor",
                         "tree-sitter", "lib")
if (!file.exists(file.path(runtime_dir, "src", "lib.c"))) {
  # configure's copy, when the npm tree has gone since set-up.
  runtime_dir <- file.path(root_dir, "src", "tree-sitter")
}
if (!file.exists(file.path(runtime_dir, "src", "lib.c"))) {
  stop("no runtime sources: run `make setup` first", call. = FALSE)
}

cc <- r_config("CC")
cflags <- c(r_config("CPPFLAGS"), r_config("CFLAGS"))

compile <- function(output, source, includes, defines = character()) {
  inputs <- c(source, list.files(includes, full.names = TRUE,
                                 recursive = TRUE))
  if (stale(output, inputs)) {
    say("compiling ", basename(output))
    run_tool(cc, c(cflags, paste0("-I", includes), defines, "-c", source,
                   "-o", output))
  }
  output
}

runtime_object <- function() {
  compile(file.path(out_dir, "lib.o"),
          file.path(runtime_dir, "src", "lib.c"),
          c(file.path(runtime_dir, "src"), file.path(runtime_dir, "include")))
}

# The bare program for one grammar: its parser.c (and scanner.c) compiled
# next to the runtime, linked with bare.c.
bare_program <- function(name, grammar_src, language_fn) {
  objects <- runtime_object()
  for (part in c("parser", "scanner")) {
    source <- file.path(grammar_src, paste0(part, ".c"))
    if (file.exists(source)) {
      objects <- c(objects, compile(
        file.path(out_dir, paste0(name, "-", part, ".o")), source,
        grammar_src))
    }
  }
  main <- compile(file.path(out_dir, paste0("bare-", name, ".o")),
                  file.path(bench_dir, "bare.c"),
                  file.path(runtime_dir, "include"),
                  paste0("-DLANGUAGE_FN=", language_fn))
  program <- file.path(out_dir, paste0("bare-", name))
  if (stale(program, c(main, objects))) {
    run_tool(cc, c(r_config("LDFLAGS"), main, objects, "-o", program))
  }
  program
}

noop_routine <- function() {
  dir <- file.path(out_dir, "noop")
  dir.create(dir, showWarnings = FALSE)
  library <- file.path(dir, paste0("noop", .Platform$dynlib.ext))
  source <- file.path(bench_dir, "noop.c")
  if (stale(library, source)) {
    say("building noop", .Platform$dynlib.ext)
    # R CMD SHLIB leaves its objects beside the source: build from a copy.
    file.copy(source, dir, overwrite = TRUE)
    owd <- setwd(dir)
    on.exit(setwd(owd))
    run_tool(r_cmd, c("CMD", "SHLIB", "-o", basename(library), "noop.c"))
  }
  dll <- dyn.load(library)
  list(noop = getNativeSymbolInfo("bench_noop", dll),
       fresh_integer = getNativeSymbolInfo("bench_fresh_integer", dll))
}

# One run of a bare program: its name=value line as a named number vector,
# its phases timed on the clock that the R side uses.
run_bare <- function(program, file, query = NULL, words = NULL) {
  line <- system2(program, shQuote(c(file, query, words)), stdout = TRUE)
  status <- attr(line, "status")
  if (!is.null(status) || length(line) != 1) {
    stop(basename(program), " failed", call. = FALSE)
  }
  words <- strsplit(trimws(line), " ", fixed = TRUE)[[1]]
  pairs <- strsplit(words, "=", fixed = TRUE)
  figures <- setNames(as.numeric(vapply(pairs, `[`, "", 2)),
                      vapply(pairs, `[`, "", 1))
  if (use_cpu) {
    cpu <- grep("_cpu$", names(figures), value = TRUE)
    figures[sub("_cpu$", "", cpu)] <- figures[cpu]
  }
  figures
}

# --- the package's routines -------------------------------------------------------

routine <- function(name) get(name, envir = asNamespace("quillmoss"))
qm_parser_new <- routine("c_ts_parser_new")
qm_set_language <- routine("c_ts_parser_set_language")
qm_parse <- routine("c_ts_parse")
qm_reparse <- routine("c_ts_reparse")
qm_register <- routine("c_ts_tree_register_finalizer")
qm_root <- routine("c_ts_tree_root_node")
qm_descendants <- routine("c_ts_node_descendants_df")
qm_wide_descendants <- routine("c_qm_node_descendants")
qm_descendant_count <- routine("c_ts_node_descendant_count")
qm_named_child <- routine("c_ts_node_named_child")
qm_type <- routine("c_ts_node_type")
qm_start_byte <- routine("c_ts_node_start_byte")
qm_end_byte <- routine("c_ts_node_end_byte")
qm_text <- routine("c_ts_node_text")
qm_runtime_changed <- routine("c_qm_tree_changed_ranges_runtime")
qm_descendant_for_range <- routine("c_ts_node_descendant_for_byte_range")
qm_query_new <- routine("c_ts_query_new")
qm_captures <- routine("c_ts_query_captures")
qm_matches <- routine("c_ts_query_matches")

new_parser <- function(language) {
  parser <- .Call(qm_parser_new)
  stopifnot(.Call(qm_set_language, parser, language))
  parser
}

parse_text <- function(parser, text) {
  tree <- .Call(qm_parse, parser, text, NULL, 0)
  .Call(qm_register, tree)
  tree
}

# Seconds taken by `f()`, after a collection so that garbage of earlier
# steps is not charged to it. `keep` gets the value after the clock stops.
timed <- function(f, keep = NULL) {
  gc()
  start <- now()
  value <- f()
  seconds <- now() - start
  if (!is.null(keep)) keep(value)
  seconds
}

check_equal <- function(what, quillmoss, baseline) {
  if (!identical(as.numeric(quillmoss), as.numeric(baseline))) {
    stop(sprintf("%s differ: quillmoss %s, bare program %s", what,
                 format(quillmoss), format(baseline)), call. = FALSE)
  }
}

# --- the table ------------------------------------------------------------------

rows <- list()
notes <- character()

fmt_seconds <- function(s) {
  if (s >= 1) sprintf("%.2f s", s) else sprintf("%.1f ms", s * 1e3)
}

# `direction` "at_most": ratio = quillmoss / baseline, met when <= target.
# `direction` "at_least": ratio = baseline / quillmoss, met when >= target.
add_row <- function(comparison, quillmoss, baseline, target, direction,
                    label, fmt = fmt_seconds) {
  if (direction == "at_most") {
    ratio <- quillmoss / baseline
    met <- ratio <= target
    target_text <- sprintf("%s <= %g", label, target)
  } else {
    ratio <- baseline / quillmoss
    met <- ratio >= target
    target_text <- sprintf("%s >= %g", label, target)
  }
  rows[[length(rows) + 1]] <<- c(
    comparison = comparison, quillmoss = fmt(quillmoss),
    baseline = fmt(baseline), ratio = sprintf("%.2f", ratio),
    target = target_text, met = if (met) "yes" else "NO")
  figure(comparison, quillmoss, baseline, fmt)
}

# The row as numbers, for the figures file (figures.R).
figures <- list()
r_corpus_bytes <- NULL
figure <- function(comparison, quillmoss, baseline, fmt) {
  input <- if (startsWith(comparison, "R corpus") && !is.null(r_corpus_bytes)) {
    sprintf("%.1f MB of R", r_corpus_bytes / 1e6)
  } else if (startsWith(comparison, "JSON")) {
    sub("^(JSON [0-9.]+ MB).*$", "\\1", comparison)
  } else {
    NA_character_
  }
  figures[[length(figures) + 1]] <<- data.frame(
    comparison = comparison, input = input, quillmoss = quillmoss, baseline = baseline,
    unit = if (identical(fmt, fmt_seconds)) "s" else "other",
    times_faster = baseline / quillmoss
  )
}

# A figure that explains others and has no target of its own.
info_row <- function(comparison, quillmoss, baseline, label, fmt = fmt_seconds) {
  rows[[length(rows) + 1]] <<- c(
    comparison = comparison, quillmoss = fmt(quillmoss),
    baseline = fmt(baseline), ratio = sprintf("%.2f", quillmoss / baseline),
    target = paste(label, "(no target)"), met = "-")
  figure(comparison, quillmoss, baseline, fmt)
}

skip_row <- function(comparison, why) {
  rows[[length(rows) + 1]] <<- c(
    comparison = comparison, quillmoss = "-", baseline = "-", ratio = "-",
    target = "-", met = paste0("skipped: ", why))
}

print_table <- function() {
  table <- do.call(rbind, rows)
  header <- c(comparison = "comparison", quillmoss = "quillmoss",
              baseline = "baseline", ratio = "ratio", target = "target",
              met = "met")
  table <- rbind(header, table)
  left <- c(comparison = TRUE, quillmoss = FALSE, baseline = FALSE,
            ratio = FALSE, target = TRUE, met = TRUE)
  widths <- apply(table, 2, function(x) max(nchar(x)))
  lines <- apply(table, 1, function(row) {
    cells <- vapply(names(row), function(col) {
      formatC(row[[col]], width = if (left[[col]]) -widths[[col]] else widths[[col]])
    }, "")
    sub(" +$", "", paste(cells, collapse = "  "))
  })
  lines <- append(lines, strrep("-", max(nchar(lines))), after = 1)
  cat(lines, sep = "\n")
  if (length(notes) > 0) cat("", paste0("* ", notes), sep = "\n")
}

# --- JSON: parse, descendant table, queries, reparse -------------------------

json_rows <- function() {
  say("generating the JSON document")
  text <- make_json(20e6)
  json_file <- file.path(out_dir, "bench.json")
  writeBin(charToRaw(text), json_file)
  bytes <- nchar(text, "bytes")
  query_source <- "(string) @string (number) @number"

  say("building the bare program (JSON)")
  bare <- bare_program("json", file.path(root_dir, "node_modules",
                                         "tree-sitter-json", "src"),
                       "tree_sitter_json")

  language <- quillmoss.json::language()
  parser <- new_parser(language)
  query <- .Call(qm_query_new, language, query_source)

  # The edit: the record id nearest the middle gets a longer number.
  ids <- gregexpr("\"id\": [0-9]+", text, useBytes = TRUE)[[1]]
  pick <- which.min(abs(ids - bytes / 2))
  old_number_start <- ids[pick] + 6L  # 1-based
  raw_text <- charToRaw(text)
  old_length <- attr(ids, "match.length")[pick] - 6L
  old_number <- rawToChar(raw_text[old_number_start + seq_len(old_length) - 1L])
  new_number <- paste0(old_number, "000000000")
  start_byte <- old_number_start - 1L  # 0-based
  newlines <- which(raw_text[seq_len(start_byte)] == as.raw(10L))
  start_row <- length(newlines)
  start_col <- start_byte - if (start_row > 0) newlines[start_row] else 0L
  new_text <- rawToChar(c(raw_text[seq_len(start_byte)],
                          charToRaw(new_number),
                          raw_text[-seq_len(start_byte + old_length)]))
  Encoding(new_text) <- "UTF-8"
  rm(raw_text)
  edit <- list(start_byte, start_byte + old_length,
               start_byte + nchar(new_number), start_row, start_col,
               start_row, start_col + old_length, start_row,
               start_col + nchar(new_number))

  fig <- list()
  record <- function(name, value) fig[[name]] <<- c(fig[[name]], value)
  for (run in seq_len(long_runs)) {
    say(sprintf("JSON run %d of %d: bare program", run, long_runs))
    b <- run_bare(bare, json_file, query_source)
    for (name in names(b)) record(paste0("bare_", name), b[[name]])

    say(sprintf("JSON run %d of %d: quillmoss", run, long_runs))
    tree <- NULL
    record("parse", timed(function() .Call(qm_parse, parser, text, NULL, 0),
                          keep = function(t) tree <<- t))
    .Call(qm_register, tree)
    root <- .Call(qm_root, tree)

    df <- NULL
    record("table", timed(function() .Call(qm_descendants, root, text),
                          keep = function(x) df <<- x))
    check_equal("descendant-table rows and bare nodes", length(df[[1]]),
                b[["nodes"]])
    # The table cuts a text cell when it is first read; the bare walk copies
    # every text, so the like-for-like figure reads every cell once.
    text_bytes <- NULL
    record("read", timed(function() nchar(df$text, "bytes"),
                         keep = function(x) text_bytes <<- sum(as.numeric(x))))
    check_equal("text bytes read and the ranges' widths", text_bytes,
                sum(as.numeric(df$end_byte) - df$start_byte))
    rm(df)

    n <- NULL
    record("captures", timed(function() .Call(qm_captures, query, root),
                             keep = function(x) n <<- length(x$node)))
    check_equal("capture counts", n, b[["captures"]])
    record("matches", timed(function() .Call(qm_matches, query, root),
                            keep = function(x) n <<- length(x)))
    check_equal("match counts", n, b[["matches"]])

    new_tree <- NULL
    record("fresh", timed(function() .Call(qm_parse, parser, new_text, NULL, 0),
                          keep = function(t) new_tree <<- t))
    .Call(qm_register, new_tree)
    re_tree <- NULL
    record("reparse", timed(function() {
      do.call(.Call, c(list(qm_reparse, parser, new_text, tree, 0), edit))
    }, keep = function(t) re_tree <<- t))
    .Call(qm_register, re_tree)
    fresh_root <- .Call(qm_root, new_tree)
    re_root <- .Call(qm_root, re_tree)
    check_equal("reparsed and fresh descendant counts",
                .Call(qm_descendant_count, re_root),
                .Call(qm_descendant_count, fresh_root))
    edited <- .Call(qm_descendant_for_range, re_root, edit[[1]], edit[[3]])
    if (!identical(.Call(qm_text, edited, new_text), new_number)) {
      stop("the reparsed tree does not hold the edited number", call. = FALSE)
    }
    rm(tree, root, new_tree, re_tree, fresh_root, re_root, edited)
    gc()
  }
  med <- lapply(fig, median)

  label <- sprintf("JSON %.1f MB", bytes / 1e6)
  add_row(paste(label, "parse vs bare parse"), med$parse, med$bare_parse,
          1.1, "at_most", "qm/bare")
  add_row(paste(label, "descendant table vs bare cursor walk"), med$table,
          med$bare_walk, 2, "at_most", "qm/bare")
  add_row(paste(label, "descendant table + every text read vs bare walk"),
          med$table + med$read, med$bare_walk, 2, "at_most", "qm/bare")

  notes <<- c(notes, sprintf(
    "JSON: %s bytes, %s nodes, query `%s`: %s captures, %s matches; edit at byte %d: %s -> %s; medians of %d runs",
    format(bytes, big.mark = ","), format(med$bare_nodes, big.mark = ","),
    query_source, format(med$bare_captures, big.mark = ","),
    format(med$bare_matches, big.mark = ","), start_byte, old_number,
    new_number, long_runs))

  # The per-call rows use a node of this document: the first pair of the
  # first record. Its tree stays referenced while they run.
  tree <- parse_text(parser, text)
  node <- .Call(qm_root, tree)
  for (i in 1:3) node <- .Call(qm_named_child, node, 0L)
  per_call_rows(node)

  add_row(paste(label, "query captures vs bare query cursor"), med$captures,
          med$bare_captures_time, 2.5, "at_most", "qm/bare")
  add_row(paste(label, "query matches vs bare query cursor"), med$matches,
          med$bare_matches_time, 2.5, "at_most", "qm/bare")
  add_row(paste(label, "reparse after an edit vs fresh parse"), med$reparse,
          med$fresh, 10, "at_least", "fresh/reparse")
  invisible(tree)
}

# --- per-call cost ----------------------------------------------------------------

per_call_rows <- function(node) {
  say("per-call rows")
  floor_routines <- noop_routine()
  noop <- floor_routines$noop
  loop <- compiler::cmpfun(function(f, x, n) {
    for (i in seq_len(n)) .Call(f, x)
    NULL
  })
  ns <- function(f) {
    gc()
    start <- now()
    loop(f, node, calls)
    (now() - start) / calls * 1e9
  }
  loop(noop, node, 1000)  # the first calls resolve and compile
  fig <- list(noop = numeric(), type = numeric(), start = numeric(),
              fresh = numeric())
  for (run in seq_len(short_runs)) {
    fig$noop <- c(fig$noop, ns(noop))
    fig$type <- c(fig$type, ns(qm_type))
    fig$start <- c(fig$start, ns(qm_start_byte))
    fig$fresh <- c(fig$fresh, ns(floor_routines$fresh_integer))
  }
  med <- lapply(fig, median)
  fmt_ns <- function(x) sprintf("%.0f ns", x)
  add_row("c_ts_node_type per call vs no-op .Call", med$type, med$noop, 1.5,
          "at_most", "qm/noop", fmt_ns)
  add_row("c_ts_node_start_byte per call vs no-op .Call", med$start,
          med$noop, 1.5, "at_most", "qm/noop", fmt_ns)
  info_row("(floor) a .Call that only returns a fresh integer vs no-op",
           med$fresh, med$noop, "qm/noop", fmt_ns)
  notes <<- c(notes, sprintf(
    "per call: %s calls from a compiled R for loop, medians of %d runs",
    format(calls, big.mark = ",", scientific = FALSE), short_runs))
}

# --- R: parse and descendant table, and memory --------------------------------------

r_rows <- function() {
  comparisons <- c(
    "R corpus: parse + table vs parse(keep.source) + getParseData",
    "R corpus: parse + table vs bare parse + walk",
    sprintf("R corpus: resident size after %d parse-and-drop cycles vs after 1",
            memory_cycles),
    "R corpus: reparse from the new text alone after a one-byte edit vs fresh parse",
    "R corpus: parse + wider table (parent, depth, field, flags) vs bare parse + walk",
    "R corpus: changed ranges after the one-byte edit vs the reparse itself",
    "R corpus: queries")
  if (!requireNamespace("quillmoss.r", quietly = TRUE)) {
    for (comparison in comparisons) {
      skip_row(comparison, "quillmoss.r not installed")
    }
    return(invisible())
  }
  say("making the R corpus")
  text <- make_r_corpus()
  corpus_file <- file.path(out_dir, "bench-corpus.R")
  writeBin(charToRaw(text), corpus_file)
  bytes <- nchar(text, "bytes")
  r_corpus_bytes <<- bytes

  say("building the bare program (R)")
  bare <- bare_program("r", file.path(root_dir, "node_modules", "@eagleoutice",
                                      "tree-sitter-r", "src"),
                       "tree_sitter_r")
  parser <- new_parser(quillmoss.r::language())

  runs <- max(long_runs, if (quick) 3L else 5L)
  errors <- NA
  fig <- list()
  record <- function(name, value) fig[[name]] <<- c(fig[[name]], value)
  for (run in seq_len(runs)) {
    say(sprintf("R corpus run %d of %d", run, runs))
    b <- run_bare(bare, corpus_file)
    record("bare", b[["parse"]] + b[["walk"]])
    record("bare_nodes", b[["nodes"]])

    rows_seen <- NULL
    record("quillmoss", timed(function() {
      tree <- .Call(qm_parse, parser, text, NULL, 0)
      .Call(qm_register, tree)
      .Call(qm_descendants, .Call(qm_root, tree), text)
    }, keep = function(df) {
      rows_seen <<- length(df[[1]])
      errors <<- sum(df$type == "ERROR")
    }))
    check_equal("descendant-table rows and bare nodes", rows_seen,
                b[["nodes"]])

    wide_rows <- NULL
    record("wide", timed(function() {
      tree <- .Call(qm_parse, parser, text, NULL, 0)
      .Call(qm_register, tree)
      .Call(qm_wide_descendants, .Call(qm_root, tree), text, 0)
    }, keep = function(df) wide_rows <<- length(df[[1]])))
    check_equal("wider-table rows and bare nodes", wide_rows, b[["nodes"]])

    record("base", timed(function() {
      utils::getParseData(parse(text = text, keep.source = TRUE))
    }))
  }
  med <- lapply(fig, median)
  add_row(comparisons[1], med$quillmoss, med$base, 1.3, "at_least",
          "base/qm")
  add_row(comparisons[2], med$quillmoss, med$bare, 1.5, "at_most",
          "qm/bare")
  add_row(comparisons[5], med$wide, med$bare, 1.3, "at_most", "qm/bare")
  reparse_row(text, runs, comparisons[4], comparisons[6])
  query_rows(text, corpus_file, bare, runs)

  say(sprintf("memory: %d parse-and-drop cycles in a child R process",
              memory_cycles))
  line <- system2(rscript, shQuote(c(file.path(bench_dir, "memory.R"),
                                     corpus_file, memory_cycles)),
                  stdout = TRUE)
  if (!is.null(attr(line, "status"))) stop("the memory child failed",
                                           call. = FALSE)
  pairs <- strsplit(strsplit(line[length(line)], " ", fixed = TRUE)[[1]], "=")
  mem <- setNames(as.numeric(vapply(pairs, `[`, "", 2)),
                  vapply(pairs, `[`, "", 1))
  fmt_mb <- function(kb) sprintf("%.1f MB", kb / 1024)
  add_row(comparisons[3], mem[["last_kb"]], mem[["first_kb"]], 1.05,
          "at_most", "last/first", fmt_mb)
  notes <<- c(notes, sprintf(
    "R corpus: %d functions of %s, %s bytes, %s nodes, %d of them ERROR where the R grammar refuses what base R accepts; medians of %d runs; memory child took %.0f s",
    attr(text, "functions"), paste(r_corpus_packages, collapse = ", "),
    format(bytes, big.mark = ","), format(med$bare_nodes, big.mark = ","),
    errors, runs, mem[["seconds"]]))
  invisible()
}

r_query_rows_only <- function() {
  if (!requireNamespace("quillmoss.r", quietly = TRUE)) {
    skip_row("R corpus: queries", "quillmoss.r not installed")
    return(invisible())
  }
  say("making the R corpus")
  text <- make_r_corpus()
  corpus_file <- file.path(out_dir, "bench-corpus.R")
  writeBin(charToRaw(text), corpus_file)
  say("building the bare program (R)")
  bare <- bare_program("r", file.path(root_dir, "node_modules", "@eagleoutice",
                                      "tree-sitter-r", "src"),
                       "tree_sitter_r")
  query_rows(text, corpus_file, bare, max(long_runs, if (quick) 3L else 5L))
}

# Queries over the parsed corpus through the public functions: the one
# native pass against the bare query cursor, with and without a predicate;
# parse and query against the XPath route over base R's parse data; and a
# query cut by a 1 ms deadline.
query_rows <- function(text, corpus_file, bare, runs) {
  comparisons <- c(
    "R corpus: query_captures() vs bare query cursor",
    "R corpus: query_captures() with #any-of? vs bare cursor filtering by text",
    "R corpus: parse + query_captures() vs parse + xml_parse_data + XPath",
    "R corpus: query with a 1 ms timeout: time to its error vs deadline + 50 ms")
  say("R corpus: queries")
  calls <- "(call function: (identifier) @f)"
  words <- c("sapply", "lapply", "vapply")
  any_of <- sprintf("(%s (#any-of? @f %s))", calls,
                    paste0('"', words, '"', collapse = " "))
  language <- quillmoss.r::language()
  parser <- quillmoss::parser_new(language)
  plain_query <- quillmoss::query_new(language, calls)
  any_query <- quillmoss::query_new(language, any_of)
  xpath <- requireNamespace("xmlparsedata", quietly = TRUE) &&
    requireNamespace("xml2", quietly = TRUE)
  fig <- list()
  record <- function(name, value) fig[[name]] <<- c(fig[[name]], value)
  counts <- list()
  for (run in seq_len(runs)) {
    say(sprintf("R corpus query run %d of %d", run, runs))
    b <- run_bare(bare, corpus_file, calls)
    record("bare_plain", b[["captures_time"]])
    b_any <- run_bare(bare, corpus_file, any_of, paste(words, collapse = ","))
    record("bare_any", b_any[["captures_time"]])

    root <- quillmoss::tree_root(quillmoss::parser_parse(parser, text))
    n <- NULL
    record("plain", timed(function() quillmoss::query_captures(plain_query, root),
                          keep = function(x) n <<- nrow(x)))
    check_equal("captures and bare captures", n, b[["captures"]])
    record("any", timed(function() quillmoss::query_captures(any_query, root),
                        keep = function(x) n <<- nrow(x)))
    check_equal("captures with #any-of? and bare filtered captures", n, b_any[["captures"]])
    counts$plain <- b[["captures"]]
    counts$any <- b_any[["captures"]]
    rm(root)

    record("from_text", timed(function() {
      tree <- quillmoss::parser_parse(parser, text)
      quillmoss::query_captures(plain_query, quillmoss::tree_root(tree))
    }))
    # Some 45 s of CPU time a run, against a target 25 times smaller: one
    # run is enough.
    if (xpath && run == 1) {
      found <- NULL
      record("xpath", timed(function() {
        data <- xmlparsedata::xml_parse_data(parse(text = text, keep.source = TRUE))
        xml2::xml_find_all(xml2::read_xml(data), "//SYMBOL_FUNCTION_CALL")
      }, keep = function(x) found <<- length(x)))
      counts$xpath <- found
    }

    # Elapsed time, on every clock: the deadline is one of the wall clock.
    root <- quillmoss::tree_root(quillmoss::parser_parse(parser, text))
    gc()
    start <- as.numeric(Sys.time())
    outcome <- tryCatch(quillmoss::query_captures(plain_query, root, timeout = 0.001),
                        quillmoss_timeout = function(e) "timeout")
    record("timeout", as.numeric(Sys.time()) - start)
    if (!identical(outcome, "timeout")) {
      stop("the query with a 1 ms timeout finished", call. = FALSE)
    }
    rm(root)
  }
  med <- lapply(fig, median)
  add_row(comparisons[1], med$plain, med$bare_plain, 1.5, "at_most", "qm/bare")
  add_row(comparisons[2], med$any, med$bare_any, 1.5, "at_most", "qm/bare")
  if (xpath) {
    add_row(comparisons[3], med$from_text, med$xpath, 25, "at_least", "xpath/qm")
  } else {
    skip_row(comparisons[3], "xmlparsedata or xml2 not installed")
  }
  add_row(comparisons[4], med$timeout, 0.051, 1, "at_most", "elapsed/(1 ms + 50 ms)")
  notes <<- c(notes, sprintf(paste(
    "R corpus queries: `%s`: %s captures; with #any-of? %s: %s (the bare program counts",
    "the captures whose text is one of the words); XPath //SYMBOL_FUNCTION_CALL: %s nodes;",
    "the XPath route timed once; the timeout row in elapsed time; medians of %d runs"),
    calls, format(counts$plain, big.mark = ","), paste(words, collapse = ", "),
    format(counts$any, big.mark = ","),
    if (is.null(counts$xpath)) "-" else format(counts$xpath, big.mark = ","), runs))
}

# The path users take: the public functions, the edit found from the two
# texts. One letter of an identifier near the middle becomes another letter,
# so the new text parses to a tree of the same shape.
reparse_row <- function(text, runs, comparison, changed_comparison) {
  changed_repeats <- 20L
  say("R corpus: reparse after a one-byte edit")
  bytes <- charToRaw(text)
  middle <- length(bytes) %/% 2
  letters_at <- which(bytes %in% charToRaw("abcdefghijklmnopqrstuvwxyz"))
  at <- letters_at[letters_at >= middle][[1]]
  bytes[[at]] <- if (bytes[[at]] == as.raw(0x78)) as.raw(0x79) else as.raw(0x78)
  new_text <- rawToChar(bytes)
  Encoding(new_text) <- "UTF-8"
  rm(bytes)
  parser <- quillmoss::parser_new(quillmoss.r::language())
  fig <- list()
  record <- function(name, value) fig[[name]] <<- c(fig[[name]], value)
  for (run in seq_len(runs)) {
    say(sprintf("R corpus reparse run %d of %d", run, runs))
    old_tree <- quillmoss::parser_parse(parser, text)
    fresh <- NULL
    record("fresh", timed(function() quillmoss::parser_parse(parser, new_text),
                          keep = function(t) fresh <<- t))
    re <- NULL
    record("reparse", timed(function() quillmoss::parser_reparse(parser, old_tree, new_text),
                            keep = function(t) re <<- t))
    check_equal("reparsed and fresh descendant counts",
                quillmoss::node_descendant_count(quillmoss::tree_root(re)),
                quillmoss::node_descendant_count(quillmoss::tree_root(fresh)))
    # Changed ranges take about a millisecond: timed over repeats.
    changed <- NULL
    record("changed", timed(function() {
      for (i in seq_len(changed_repeats)) x <- quillmoss::tree_changed_ranges(old_tree, re)
      x
    }, keep = function(x) changed <<- x) / changed_repeats)
    if (any(changed$start_byte > at - 1 | changed$end_byte < at)) {
      stop("a changed range lies away from the edited byte", call. = FALSE)
    }
    changed_rows <- nrow(changed)
    # The runtime's own comparison, which the module's walk must equal.
    reparse_edit <- attr(re, "reparsed_from")$edit
    by_runtime <- NULL
    record("runtime", timed(function() {
      for (i in seq_len(changed_repeats)) x <- .Call(qm_runtime_changed, old_tree$handle, re$handle, reparse_edit)
      x
    }, keep = function(x) by_runtime <<- x) / changed_repeats)
    if (!identical(unname(as.list(changed)), by_runtime)) {
      stop("tree_changed_ranges() differs from the runtime's own comparison", call. = FALSE)
    }
    # Repeated calls find the two trees' nodes in the processor's caches; the
    # first call after a reparse does not. One call is too short for the
    # process's CPU clock: both sides of this row are elapsed times. A
    # reparse may start with a collection (see ?quillmoss_memory): one is
    # made, and dropped, before the one timed.
    quillmoss::parser_reparse(parser, old_tree, new_text)
    invisible(gc())
    start <- Sys.time()
    again <- quillmoss::parser_reparse(parser, old_tree, new_text)
    reparsed <- Sys.time()
    quillmoss::tree_changed_ranges(old_tree, again)
    record("reparse_elapsed", as.numeric(reparsed - start, units = "secs"))
    record("first_elapsed", as.numeric(Sys.time() - reparsed, units = "secs"))
    edit <- quillmoss::tree_edit(old_tree, new_text)
    check_equal("edit found", edit[c("start_byte", "old_end_byte", "new_end_byte")],
                c(at - 1, at, at))
    rm(old_tree, fresh, re, again)
    gc()
  }
  med <- lapply(fig, median)
  add_row(comparison, med$reparse, med$fresh, 25, "at_least", "fresh/reparse")
  add_row(changed_comparison, med$changed, med$reparse, 0.05, "at_most", "changed/reparse")
  info_row("R corpus: the same, the runtime's own comparison vs the reparse", med$runtime,
           med$reparse, "runtime/reparse")
  info_row("R corpus: changed ranges, first call after a reparse vs that reparse (elapsed)",
           med$first_elapsed, med$reparse_elapsed, "first/reparse")
  notes <<- c(notes, sprintf(
    "R corpus reparse: byte %d changed (edit found from the texts by tree_edit()); %d changed ranges (each call timed as the mean of %d); medians of %d runs",
    at - 1, changed_rows, changed_repeats, runs))
}

started <- Sys.time()
if (only %in% c("all", "json")) json_rows()
if (only %in% c("all", "r")) r_rows()
if (only == "r-queries") r_query_rows_only()
notes <- c(notes, sprintf(
  "quillmoss %s from %s; bare programs and no-op built with %s %s; times on %s; bench took %.0f s",
  utils::packageVersion("quillmoss"), dirname(find.package("quillmoss")),
  paste(cc, collapse = " "),
  paste(grep("^-ffile-prefix-map", r_config("CFLAGS"), value = TRUE,
             invert = TRUE), collapse = " "),
  if (use_cpu) "process CPU time" else "elapsed (wall-clock) time",
  as.numeric(Sys.time() - started, units = "secs")))
print_table()
write_figures(do.call(rbind, figures), paste(c("Rscript bench/run.R", args), collapse = " "), root_dir)
