# Hostile and large inputs at the level of the registered routines; prints
# figures. Run from the package root against an installed quillmoss (R_LIBS):
#
#   Rscript bench/hostile.R [--only=big,nested,timeout,alloc] [--mb=200]
#
#   big      a generated JSON text of --mb megabytes: parse, descendant count,
#            descendant table, with times and the process's memory
#   nested   100,000 nested arrays: parse, descendant table, s-expression,
#            children, query captures and matches, a cursor walk
#   timeout  parses cut by a 1 ms timeout: how far past the deadline the
#            error comes, and what the same parser does next
#   alloc    a runtime allocation failure in a child under `ulimit -v`, and
#            what the child can do afterwards
# The heavy steps run in child R processes capped with `ulimit -v`, so that
# the machine is not starved and R's own limits show as errors.

args <- commandArgs(trailingOnly = TRUE)
only <- sub("^--only=", "", grep("^--only=", args, value = TRUE))
sections <- if (length(only)) strsplit(only, ",")[[1]] else
  c("big", "nested", "timeout", "alloc")
mb <- as.numeric(sub("^--mb=", "", grep("^--mb=", args, value = TRUE)))
if (length(mb) == 0) mb <- 200

# Code shared by this process and its children.
common <- quote({
  native <- function(name, ...) {
    .Call(get(name, envir = asNamespace("quillmoss")), ...)
  }
  new_parser <- function() {
    parser <- native("c_ts_parser_new")
    stopifnot(native("c_ts_parser_set_language", parser,
                     quillmoss.json::language()))
    parser
  }
  parse <- function(text, timeout = 0, parser = new_parser()) {
    tree <- native("c_ts_parse", parser, text, NULL, timeout)
    native("c_ts_tree_register_finalizer", tree)
    list(tree = tree, root = native("c_ts_tree_root_node", tree))
  }
  now <- function() as.numeric(Sys.time())
  timed <- function(expr) {
    start <- now()
    value <- tryCatch(expr, error = function(e) e)
    list(value = value, seconds = now() - start)
  }
  status_kb <- function(field) {
    line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"),
                 value = TRUE)
    as.numeric(gsub("[^0-9]", "", line))
  }
  memory <- function() {
    sprintf("resident %.0f MB, peak resident %.0f MB",
            status_kb("VmRSS") / 1024, status_kb("VmHWM") / 1024)
  }
  outcome <- function(value) {
    if (inherits(value, "error")) paste0("error: ", conditionMessage(value))
    else "ok"
  }
  # An array of `n` different records of about 150 bytes each.
  json_records <- function(n) {
    i <- seq_len(n)
    paste0("[\n", paste0(sprintf(
      '{"id": %d, "name": "record %d", "text": "%s", "values": [%d, %.2f, true, null]}',
      i, i, strrep("lorem ipsum ", 5), i %% 977, i / 7
    ), collapse = ",\n"), "\n]\n")
  }
  json_megabytes <- function(mb) {
    sample <- nchar(json_records(10000), "bytes") / 10000
    json_records(ceiling(mb * 1e6 / sample))
  }
  nested <- function(depth) paste0(strrep("[", depth), strrep("]", depth))
})
eval(common)

# Runs `code` (with `common`) in a child Rscript whose address space is capped
# at `cap_gb` gigabytes; returns its output lines.
run_child <- function(code, cap_gb) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(deparse(common), deparse(code)), script)
  cmd <- sprintf("ulimit -v %.0f && exec %s --vanilla %s 2>&1", cap_gb * 1024^2,
                 shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script))
  out <- suppressWarnings(system2("sh", c("-c", shQuote(cmd)), stdout = TRUE))
  status <- attr(out, "status")
  if (!is.null(status)) out <- c(out, sprintf("(child exited with status %d)", status))
  out
}

say <- function(...) cat(sprintf(...), "\n", sep = "")

if ("big" %in% sections) {
  say("== big: a generated JSON text of about %.0f MB (child capped at 20 GB)", mb)
  out <- run_child(bquote({
    mb <- .(mb)
    made <- timed(json_megabytes(mb))
    text <- made$value
    cat(sprintf("text: %.1f MB (%.0f bytes), made in %.1f s; %s\n",
                nchar(text, "bytes") / 1e6, nchar(text, "bytes"), made$seconds,
                memory()))
    parsed <- timed(parse(text))
    cat(sprintf("parse: %s in %.1f s (%.1f MB/s); %s\n",
                outcome(parsed$value), parsed$seconds,
                nchar(text, "bytes") / 1e6 / parsed$seconds, memory()))
    root <- parsed$value$root
    cat(sprintf("descendant count: %d; end byte of the root: %d\n",
                native("c_ts_node_descendant_count", root),
                native("c_ts_node_end_byte", root)))
    table <- timed(native("c_ts_node_descendants_df", root, text))
    if (inherits(table$value, "error")) {
      cat(sprintf("descendant table: %s after %.1f s\n",
                  outcome(table$value), table$seconds))
    } else {
      df <- table$value
      cat(sprintf("descendant table: %d rows in %.1f s; last end_byte %d; %s\n",
                  nrow(df), table$seconds, df$end_byte[nrow(df)], memory()))
      cat(sprintf("descendant table object: %.0f MB\n",
                  as.numeric(utils::object.size(df)) / 1e6))
    }
  }), cap_gb = 20)
  writeLines(paste0("  ", out))
}

if ("nested" %in% sections) {
  say("== nested: 100,000 nested arrays (child capped at 16 GB)")
  out <- run_child(quote({
    depth <- 100000
    text <- nested(depth)
    parsed <- timed(parse(text))
    cat(sprintf("parse: %s in %.2f s\n", outcome(parsed$value), parsed$seconds))
    tree <- parsed$value$tree
    root <- parsed$value$root
    cat(sprintf("descendant count: %d\n", native("c_ts_node_descendant_count", root)))

    sexpr <- timed(native("c_ts_node_sexpr", root))
    cat(sprintf("s-expression of the root: %s (%.2f s)\n", outcome(sexpr$value),
                sexpr$seconds))
    # The "[" at byte 99,000 belongs to the array 1,000 levels above the
    # innermost one.
    inner <- native("c_ts_node_descendant_for_byte_range", root, 99000L, 99000L)
    inner <- native("c_ts_node_parent", inner)
    sexpr <- timed(native("c_ts_node_sexpr", inner))
    cat(sprintf("s-expression of the array at depth 99,001: %s, %d characters (%.3f s)\n",
                outcome(sexpr$value),
                if (is.character(sexpr$value)) nchar(sexpr$value) else NA_integer_,
                sexpr$seconds))

    children <- timed(native("c_ts_node_children", root, FALSE))
    cat(sprintf("children of the root: %d (%.3f s)\n", length(children$value),
                children$seconds))

    # The depth is counted here: the runtime counts it afresh from the root
    # at each c_ts_cursor_depth, which at these depths costs a millisecond.
    start <- now()
    cursor <- native("c_ts_cursor_new", root, tree)
    visited <- 1L
    depth <- deepest <- 0L
    repeat {
      if (native("c_ts_cursor_goto_first_child", cursor)) {
        visited <- visited + 1L
        depth <- depth + 1L
        if (depth > deepest) deepest <- depth
        next
      }
      moved <- FALSE
      while (!(moved <- native("c_ts_cursor_goto_next_sibling", cursor))) {
        if (!native("c_ts_cursor_goto_parent", cursor)) break
        depth <- depth - 1L
      }
      if (!moved) break
      visited <- visited + 1L
    }
    cat(sprintf("cursor walk: %d nodes, deepest %d, %.1f s\n", visited, deepest,
                now() - start))
    bottom <- native("c_ts_cursor_new", root, tree)
    while (native("c_ts_cursor_goto_first_child", bottom)) {
      native("c_ts_cursor_goto_next_sibling", bottom)
    }
    depth_call <- timed(for (i in 1:100) native("c_ts_cursor_depth", bottom))
    cat(sprintf("c_ts_cursor_depth at depth %d: %.2f ms a call\n",
                native("c_ts_cursor_depth", bottom), depth_call$seconds * 10))

    query <- native("c_ts_query_new", quillmoss.json::language(), "(array) @a")
    captures <- timed(native("c_ts_query_captures", query, root))
    cat(sprintf("query captures of (array) @a: %s, %d captures, %.1f s\n",
                outcome(captures$value), length(captures$value$node),
                captures$seconds))
    matches <- timed(native("c_ts_query_matches", query, root))
    cat(sprintf("query matches of (array) @a: %s, %d matches, %.1f s\n",
                outcome(matches$value), length(matches$value), matches$seconds))

    table <- timed(native("c_ts_node_descendants_df", root, text))
    if (inherits(table$value, "error")) {
      cat(sprintf("descendant table: %s after %.1f s; %s\n",
                  outcome(table$value), table$seconds, memory()))
    } else {
      # Each array's text cell holds its whole text: the column holds about
      # depth^2 bytes.
      cat(sprintf("descendant table: %d rows, %.0f MB of text cells, %.1f s; %s\n",
                  nrow(table$value), sum(as.numeric(nchar(table$value$text, "bytes"))) / 1e6,
                  table$seconds, memory()))
    }
  }), cap_gb = 16)
  writeLines(paste0("  ", out))
}

if ("timeout" %in% sections) {
  say("== timeout: parses cut by a 1 ms timeout")
  cases <- list(
    records = json_megabytes(mb),
    nested = nested(100000)
  )
  for (name in names(cases)) {
    text <- cases[[name]]
    overshoot <- vapply(1:20, function(i) {
      parser <- new_parser()
      run <- timed(native("c_ts_parse", parser, text, NULL, 1000))
      stopifnot(identical(outcome(run$value), "error: parse timed out"))
      (run$seconds - 0.001) * 1000
    }, numeric(1))
    say("%s (%.1f MB): 20 parses with a 1 ms timeout, all \"parse timed out\"; ms past the deadline: median %.3f, max %.3f",
        name, nchar(text, "bytes") / 1e6, stats::median(overshoot), max(overshoot))
  }

  text <- cases$records
  small <- "[1, 2]"
  parser <- new_parser()
  cut <- timed(native("c_ts_parse", parser, text, NULL, 1000))
  say("cut parse: %s after %.2f ms", outcome(cut$value), cut$seconds * 1000)
  # The runtime keeps the interrupted parse and resumes it on the next call,
  # whatever text that call gives.
  resumed <- timed(parse(small, parser = parser))
  if (inherits(resumed$value, "error")) {
    say("next parse of %s on the same parser: %s (%.2f s)", small,
        outcome(resumed$value), resumed$seconds)
  } else {
    root <- resumed$value$root
    sexpr <- native("c_ts_node_sexpr", root)
    say("next parse of %s on the same parser: a tree of %d nodes, end byte %d, has error %s, in %.2f s; s-expression starts %s",
        small, native("c_ts_node_descendant_count", root),
        native("c_ts_node_end_byte", root),
        native("c_ts_node_has_error", root), resumed$seconds,
        substr(sexpr, 1, 60))
  }
  again <- parse(small, parser = parser)
  say("the parse after that on the same parser: %s",
      native("c_ts_node_sexpr", again$root))
  cut <- timed(native("c_ts_parse", parser, text, NULL, 1000))
  native("c_ts_parser_set_language", parser, quillmoss.json::language())
  reset <- parse(small, parser = parser)
  say("cut again, language set again, then %s: %s", small,
      native("c_ts_node_sexpr", reset$root))
}

if ("alloc" %in% sections) {
  say("== alloc: a runtime allocation failure under ulimit -v")
  code <- quote({
    text <- json_records(60000)
    small <- "[1, 2]"
    parser <- new_parser()
    before <- parse(small, parser = parser)
    invisible(gc())
    headroom_mb <- as.numeric(Sys.getenv("HEADROOM_MB"))
    # Sized in a first run without a cap: what the process uses here.
    if (is.na(headroom_mb)) {
      cat(sprintf("VmSize %.0f\n", status_kb("VmSize")))
      quit(save = "no")
    }
    cat(sprintf("text %.1f MB; %s; VmSize %.0f MB, cap %.0f MB\n",
                nchar(text, "bytes") / 1e6, memory(), status_kb("VmSize") / 1024,
                as.numeric(Sys.getenv("CAP_MB"))))
    failed <- timed(parse(text, parser = parser))
    cat(sprintf("big parse under the cap: %s\n", outcome(failed$value)))
    cat(sprintf("after it: %s\n", memory()))
    same <- timed(parse(small, parser = parser))
    cat(sprintf("same parser, small text: %s%s\n", outcome(same$value),
                if (!inherits(same$value, "error"))
                  paste0(" -> ", native("c_ts_node_sexpr", same$value$root)) else ""))
    native("c_ts_parser_set_language", parser, quillmoss.json::language())
    reset <- timed(parse(small, parser = parser))
    cat(sprintf("same parser, language set again, small text: %s%s\n",
                outcome(reset$value),
                if (!inherits(reset$value, "error"))
                  paste0(" -> ", native("c_ts_node_sexpr", reset$value$root)) else ""))
    fresh <- timed(parse(small))
    cat(sprintf("new parser, small text: %s%s\n", outcome(fresh$value),
                if (!inherits(fresh$value, "error"))
                  paste0(" -> ", native("c_ts_node_sexpr", fresh$value$root)) else ""))
    cat(sprintf("tree made before the failure: %s\n",
                native("c_ts_node_sexpr", before$root)))
    rm(parser, failed, same, reset)
    invisible(gc())
    cat(sprintf("after releasing the parser: %s\n", memory()))
  })
  probe <- run_child(code, cap_gb = 64)
  vmsize_kb <- as.numeric(sub("VmSize ", "", grep("^VmSize", probe, value = TRUE)))
  cap_mb <- vmsize_kb / 1024 + 64
  Sys.setenv(HEADROOM_MB = "64", CAP_MB = sprintf("%.0f", cap_mb))
  out <- run_child(code, cap_gb = cap_mb / 1024)
  Sys.unsetenv(c("HEADROOM_MB", "CAP_MB"))
  writeLines(paste0("  ", out))
}
