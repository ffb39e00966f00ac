# Compiling queries against the JSON grammar, and what a compiled query
# tells about itself.

json_query <- function(source) native("c_ts_query_new", json_language(), source)

test_that("compile errors give the runtime's error type and byte", {
  cases <- list(
    # An unclosed pattern: the error is where the source ends.
    list(source = "(pair", type = 1, byte = 5),
    list(source = "(pair (string) @a", type = 1, byte = 17),
    list(source = "(string) @", type = 1, byte = 10),
    list(source = "(foo)", type = 2, byte = 1),
    list(source = "(string) (objekt)", type = 2, byte = 10),
    list(source = "\"yes\"", type = 2, byte = 1),
    list(source = "(pair nope: (string))", type = 3, byte = 6),
    list(source = "((string) @a (#eq? @b \"x\"))", type = 4, byte = 20),
    # An array never holds a pair.
    list(source = "(array (pair))", type = 5, byte = 7)
  )
  for (case in cases) {
    expect_error(
      json_query(case$source),
      sprintf("failed to compile query (error type %d at byte %d)",
              case$type, case$byte),
      fixed = TRUE
    )
  }
})

test_that("the error byte counts bytes, not characters", {
  # U+00E9 and U+540D take 2 and 3 bytes: the unknown field begins at byte 14.
  expect_error(
    json_query("; \u00e9\u540d\n(pair nope: (string))"),
    "failed to compile query (error type 3 at byte 14)",
    fixed = TRUE
  )
})

test_that("a language that the runtime refuses gives error type 6 at byte 0", {
  for (abi in c(12, 16)) {
    expect_error(
      native("c_ts_query_new", abi_language(abi), "(string) @s"),
      "failed to compile query (error type 6 at byte 0)",
      fixed = TRUE
    )
  }
  # The same record with a version the runtime accepts compiles.
  query <- native("c_ts_query_new", abi_language(14), "(string) @s")
  expect_identical(native("c_ts_query_capture_names", query), "s")
})

test_that("a cleared language handle is refused whatever the source", {
  lang <- restored(json_language())
  for (source in list("(string) @s", "(((", NULL, 1)) {
    expect_error(native("c_ts_query_new", lang, source),
                 "language has been freed", fixed = TRUE)
  }
  expect_error(native("c_ts_query_new", NULL, "(string)"),
               "language handle must be an external pointer, not NULL",
               fixed = TRUE)
})

test_that("a source that is not a non-empty character vector is refused", {
  cases <- list(
    list(source = 1, what = "a double vector"),
    list(source = character(), what = "an empty character vector"),
    list(source = NULL, what = "NULL"),
    list(source = list("(string)"), what = "a list"),
    list(source = as.raw(1:3), what = "a raw vector of length 3")
  )
  for (case in cases) {
    expect_error(
      json_query(case$source),
      paste("`source` must be a character vector with at least one element,",
            "not", case$what),
      fixed = TRUE
    )
  }
})

test_that("only the first element of the source is compiled", {
  query <- json_query(c("(string) @s", "(((", "(number) @n"))
  expect_identical(native("c_ts_query_pattern_count", query), 1L)
  expect_identical(native("c_ts_query_capture_names", query), "s")
})

test_that("counts and capture names follow the source", {
  query <- json_query(paste(
    "(pair key: (string) @key value: (_) @value)",
    "(array (number) @item)",
    "(null)",
    "(object (pair value: (string) @value))",
    "((string) @key (#eq? @key \"x\"))",
    sep = "\n"
  ))
  expect_identical(native("c_ts_query_pattern_count", query), 5L)
  # @key and @value come back once each although two patterns use them.
  expect_identical(native("c_ts_query_capture_count", query), 3L)
  expect_identical(native("c_ts_query_capture_names", query),
                   c("key", "value", "item"))
  # The predicate's name "eq?" and its argument "x".
  expect_identical(native("c_ts_query_string_count", query), 2L)
})

test_that("a query without captures has no capture names", {
  query <- json_query("(null) (pair)")
  expect_identical(native("c_ts_query_capture_count", query), 0L)
  expect_identical(native("c_ts_query_capture_names", query), character())
  expect_identical(native("c_ts_query_string_count", query), 0L)
  expect_identical(native("c_ts_query_pattern_count", query), 2L)
})

test_that("capture names beyond ASCII come back whole and marked UTF-8", {
  # The runtime classifies name characters with the C library's iswalnum,
  # which knows letters beyond ASCII only in a UTF-8 locale.
  skip_if_not(l10n_info()[["UTF-8"]], "not a UTF-8 locale")
  query <- json_query("(string) @gr\u00f6\u00dfe (number) @\u540d\u524d @x")
  names <- native("c_ts_query_capture_names", query)
  expect_identical(names, c("gr\u00f6\u00dfe", "\u540d\u524d", "x"))
  expect_identical(nchar(names, type = "bytes"), c(7L, 6L, 1L))
  expect_identical(Encoding(names), c("UTF-8", "UTF-8", "unknown"))
})

test_that("pattern byte ranges locate each pattern in the source", {
  source <- "(string) @s\n  (number) @n ; numbers\n(pair key: (string) @k \":\")"
  query <- json_query(source)
  starts <- vapply(0:2, function(i) {
    native("c_ts_query_start_byte_for_pattern", query, i)
  }, 1L)
  ends <- vapply(0:2, function(i) {
    native("c_ts_query_end_byte_for_pattern", query, i)
  }, 1L)
  expect_identical(starts, c(0L, 14L, 36L))
  expect_identical(ends, c(14L, 36L, nchar(source, type = "bytes")))
  expect_identical(substring(source, starts[3] + 1, ends[3]),
                   "(pair key: (string) @k \":\")")
  # A double names the same pattern.
  expect_identical(native("c_ts_query_start_byte_for_pattern", query, 1),
                   14L)
  expect_identical(native("c_ts_query_end_byte_for_pattern", query, 1.9),
                   36L)
})

test_that("a pattern index outside the query is refused", {
  query <- json_query("(string) @s (number) @n")
  cases <- list(
    list(index = -1L, shown = "-1"),
    list(index = 2L, shown = "2"),
    list(index = 65536L, shown = "65536"),
    list(index = NA_integer_, shown = "NA"),
    list(index = NA_real_, shown = "NA"),
    list(index = -0.5, shown = "0")
  )
  for (routine in c("c_ts_query_start_byte_for_pattern",
                    "c_ts_query_end_byte_for_pattern")) {
    for (case in cases[-6]) {
      expect_error(
        native(routine, query, case$index),
        sprintf("`pattern` must be a pattern index from 0 to 1, not %s",
                case$shown),
        fixed = TRUE
      )
    }
    # -0.5 truncates to pattern 0, a valid index.
    expect_identical(native(routine, query, -0.5), native(routine, query, 0L))
  }
})

test_that("a query without patterns has no pattern index to give", {
  empty <- json_query("")
  expect_identical(native("c_ts_query_pattern_count", empty), 0L)
  for (routine in c("c_ts_query_start_byte_for_pattern",
                    "c_ts_query_end_byte_for_pattern")) {
    expect_error(native(routine, empty, 0L), "the query has no patterns",
                 fixed = TRUE)
  }
})

test_that("every query routine refuses a cleared or non-handle query", {
  parsed <- json_parse("[1]")
  live <- json_query("(number) @n")
  calls <- list(
    list("c_ts_query_capture_names"),
    list("c_ts_query_pattern_count"),
    list("c_ts_query_capture_count"),
    list("c_ts_query_string_count"),
    list("c_ts_query_start_byte_for_pattern", 0L),
    list("c_ts_query_end_byte_for_pattern", 0L),
    list("c_ts_query_captures", parsed$root),
    list("c_ts_query_matches", parsed$root)
  )
  cleared <- restored(live)
  for (call in calls) {
    expect_error(do.call(native, c(call[1], list(cleared), call[-1])),
                 "query has been freed", fixed = TRUE)
    expect_error(do.call(native, c(call[1], list("(number) @n"), call[-1])),
                 "query handle must be an external pointer, not a character vector",
                 fixed = TRUE)
  }
  # The live query it was saved from still works.
  expect_identical(native("c_ts_query_capture_names", live), "n")
})
