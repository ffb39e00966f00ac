# Memory over time at the level of the registered routines: cycles of parse,
# query (captures and matches), cursor walk and reparse, each cycle dropping
# everything it made. Prints the resident memory after the first 1,000
# cycles (after a gc()), along the way, and after the last cycle and a final
# gc(); the target is the final figure within 10 % of the first.
#
#   Rscript bench/soak.R [--cycles=100000]
#
# Run from the package root against an installed quillmoss (R_LIBS).

args <- commandArgs(trailingOnly = TRUE)
cycles <- as.numeric(sub("^--cycles=", "", grep("^--cycles=", args, value = TRUE)))
if (length(cycles) == 0) cycles <- 100000

native <- function(name, ...) {
  .Call(get(name, envir = asNamespace("quillmoss")), ...)
}
language <- quillmoss.json::language()

resident_mb <- function() {
  line <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}
r_heap_mb <- function() sum(gc()[, 2])

query_source <- paste(
  "(pair key: (string (string_content) @key) value: (_) @value)",
  "(array (number) @number)",
  '((string_content) @word (#eq? @word "beta"))'
)

walk <- function(root, tree) {
  cursor <- native("c_ts_cursor_new", root, tree)
  visited <- 1L
  repeat {
    if (native("c_ts_cursor_goto_first_child", cursor)) {
      native("c_ts_cursor_node", cursor)
      native("c_ts_cursor_field_name", cursor)
      visited <- visited + 1L
      next
    }
    repeat {
      if (native("c_ts_cursor_goto_next_sibling", cursor)) {
        visited <- visited + 1L
        break
      }
      if (!native("c_ts_cursor_goto_parent", cursor)) return(visited)
    }
  }
}

# One cycle: the text differs from cycle to cycle, so do the trees.
cycle <- function(i) {
  text <- sprintf(
    '{"id": %d, "name": "alpha", "tags": ["beta", "gamma"], "values": [%d, 2.5, null], "nested": {"ok": true}}',
    i, i %% 1000
  )
  parser <- native("c_ts_parser_new")
  native("c_ts_parser_set_language", parser, language)
  tree <- native("c_ts_parse", parser, text, NULL, if (i %% 2) 0 else 1e6)
  native("c_ts_tree_register_finalizer", tree)
  root <- native("c_ts_tree_root_node", tree)

  query <- native("c_ts_query_new", language, query_source)
  captures <- native("c_ts_query_captures", query, root)
  matches <- native("c_ts_query_matches", query, root)
  visited <- walk(root, tree)

  # "alpha" becomes "alphabet": 3 bytes inserted after it, on row 0.
  at <- regexpr("alpha", text, fixed = TRUE)[[1]] - 1L + 5L
  new_text <- paste0(substr(text, 1, at), "bet", substr(text, at + 1, nchar(text)))
  new_tree <- native("c_ts_reparse", parser, new_text, tree, 0,
                     at, at, at + 3, 0L, at, 0L, at, 0L, at + 3L)
  native("c_ts_tree_register_finalizer", new_tree)
  new_root <- native("c_ts_tree_root_node", new_tree)
  stopifnot(
    length(captures$node) == 23L, length(matches) == 17L, visited > 40L,
    native("c_ts_node_end_byte", new_root) == nchar(new_text, "bytes")
  )
  invisible(NULL)
}

cat(sprintf("soak: %.0f cycles of parse, query (captures and matches), cursor walk and reparse\n",
            cycles))
start <- Sys.time()
baseline <- NA
for (i in seq_len(cycles)) {
  cycle(i)
  if (i == min(1000, cycles)) {
    invisible(gc())
    baseline <- resident_mb()
    cat(sprintf("after %d cycles and gc(): resident %.1f MB, R heap %.1f MB\n",
                i, baseline, r_heap_mb()))
  } else if (i %% 10000 == 0) {
    cat(sprintf("after %d cycles: resident %.1f MB (%.1f s)\n", i, resident_mb(),
                as.numeric(difftime(Sys.time(), start, units = "secs"))))
  }
}
invisible(gc())
final <- resident_mb()
cat(sprintf("after %.0f cycles and a final gc(): resident %.1f MB, R heap %.1f MB\n",
            cycles, final, r_heap_mb()))
cat(sprintf("final / after 1,000 cycles: %.3f (target: within 10%%: %s); %.0f s in all\n",
            final / baseline, if (abs(final / baseline - 1) <= 0.10) "met" else "NOT met",
            as.numeric(difftime(Sys.time(), start, units = "secs"))))
