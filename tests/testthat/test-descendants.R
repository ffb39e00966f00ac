# The children list and the descendant table: many nodes in one call.

# Errors, a missing token, extras and a second line, in one text.
mixed <- '{"a": [1 2, true] // c\n, "\u00e9": [1, {"b": null}], "c": [1}'

column_names <- c("type", "named", "text", "start_row", "start_col",
                  "end_row", "end_col", "start_byte", "end_byte")

test_that("children lists hold the same node values as the index routines", {
  parsed <- json_parse(mixed)
  nodes <- nodes_preorder(parsed$root)
  expect_true(any(vapply(nodes, function(n) native("c_ts_node_is_missing", n), NA)))
  expect_true(any(vapply(nodes, function(n) native("c_ts_node_is_error", n), NA)))
  expect_true(any(vapply(nodes, function(n) native("c_ts_node_is_extra", n), NA)))
  # The two values of this document hang under a hidden node.
  two_values <- json_parse("[1] [2]")
  for (node in c(nodes, list(two_values$root))) {
    count <- native("c_ts_node_child_count", node)
    named_count <- native("c_ts_node_named_child_count", node)
    all <- lapply(seq_len(count) - 1L,
                  function(i) native("c_ts_node_child", node, i))
    named <- lapply(seq_len(named_count) - 1L,
                    function(i) native("c_ts_node_named_child", node, i))
    for (flag in list(FALSE, 0L)) {
      expect_identical(native("c_ts_node_children", node, flag), all)
    }
    # Every flag but FALSE selects the named children, NA included.
    for (flag in list(TRUE, 1L, NA)) {
      expect_identical(native("c_ts_node_children", node, flag), named)
    }
  }
})

test_that("a leaf has an empty children list; named lists hold named nodes only", {
  parsed <- json_parse('{"a": [1, true]}')
  leaf <- json_child(parsed$root, 0, 0, 1, 0)
  expect_identical(native("c_ts_node_children", leaf, FALSE), list())
  expect_identical(native("c_ts_node_children", leaf, TRUE), list())

  array <- json_child(parsed$root, 0, 0, 1)
  everything <- native("c_ts_node_children", array, FALSE)
  expect_null(names(everything))
  expect_identical(
    vapply(everything, function(n) native("c_ts_node_type", n), ""),
    c("[", "number", ",", "true", "]")
  )
  expect_identical(
    vapply(everything, function(n) native("c_ts_node_is_named", n), NA),
    c(FALSE, TRUE, FALSE, TRUE, FALSE)
  )
  named <- native("c_ts_node_children", array, TRUE)
  expect_identical(
    vapply(named, function(n) native("c_ts_node_type", n), ""),
    c("number", "true")
  )
})

test_that("children lists of a wide node and of a shifted root", {
  parsed <- json_parse(paste0("[", paste(1:3000, collapse = ","), "]"))
  array <- json_child(parsed$root, 0)
  all <- native("c_ts_node_children", array, FALSE)
  expect_length(all, 6001)
  for (i in c(0L, 1L, 2L, 3000L, 5999L, 6000L)) {
    expect_identical(all[[i + 1L]], native("c_ts_node_child", array, i))
  }
  named <- native("c_ts_node_children", array, TRUE)
  expect_length(named, 3000)
  for (i in c(0L, 1L, 1500L, 2999L)) {
    expect_identical(named[[i + 1L]], native("c_ts_node_named_child", array, i))
  }

  shifted <- native("c_ts_tree_root_node_with_offset", parsed$tree, 10L, 2L, 0L)
  first <- native("c_ts_node_children", shifted, FALSE)[[1]]
  expect_identical(first, native("c_ts_node_child", shifted, 0L))
  expect_identical(native("c_ts_node_start_byte", first), 10L)
})

test_that("the descendant table has its nine columns, compact row names and class", {
  parsed <- json_parse(mixed)
  table <- native("c_ts_node_descendants_df", parsed$root, mixed)
  n <- native("c_ts_node_descendant_count", parsed$root)

  expect_identical(class(table), "data.frame")
  expect_identical(names(table), column_names)
  expect_identical(Encoding(names(table)), rep("unknown", 9))
  expect_identical(
    vapply(table, typeof, ""),
    c(type = "character", named = "logical", text = "character",
      start_row = "integer", start_col = "integer", end_row = "integer",
      end_col = "integer", start_byte = "integer", end_byte = "integer")
  )
  # Row names are stored in R's compact form: NA, then minus the row count.
  expect_identical(.row_names_info(table, type = 0L), c(NA_integer_, -n))
  expect_identical(sort(names(attributes(table))),
                   c("class", "names", "row.names"))
  expect_identical(nrow(table), n)
  expect_identical(rownames(table), as.character(seq_len(n)))
  expect_identical(table$text[1], native("c_ts_node_text", parsed$root, mixed))
})

test_that("the table is the pre-order walk of the single-node routines", {
  # "[1] [2]" puts two values in the document through a hidden node.
  texts <- c(mixed, "[1", "[1 2]", "[1] // c", '{"a" 1}', "", "[[[], []], [[]]]",
             '{"a": [1,\n true]}', "[1] [2]")
  for (text in texts) {
    parsed <- json_parse(text)
    expect_identical(native("c_ts_node_descendants_df", parsed$root, text),
                     descendants_one_by_one(parsed$root, text), info = text)
  }

  # A subtree's table is its own rows only: the walk stops at the node's end
  # and does not run on into the node's siblings.
  parsed <- json_parse(mixed)
  whole <- native("c_ts_node_descendants_df", parsed$root, mixed)
  for (node in nodes_preorder(parsed$root)) {
    table <- native("c_ts_node_descendants_df", node, mixed)
    expect_identical(table, descendants_one_by_one(node, mixed))
    first <- which(whole$start_byte == table$start_byte[1] &
                     whole$end_byte == table$end_byte[1] &
                     whole$type == table$type[1])
    rows <- whole[first[1] + seq_len(nrow(table)) - 1L, ]
    rownames(rows) <- NULL
    expect_identical(table, rows)
  }
})

test_that("leaves, anonymous tokens and zero-width nodes in the table", {
  parsed <- json_parse("[1")
  leaf <- json_child(parsed$root, 0, 0)
  expect_identical(
    native("c_ts_node_descendants_df", leaf, "[1"),
    data.frame(type = "number", named = TRUE, text = "1", start_row = 0L,
               start_col = 1L, end_row = 0L, end_col = 2L, start_byte = 1L,
               end_byte = 2L)
  )
  table <- native("c_ts_node_descendants_df", parsed$root, "[1")
  expect_identical(table$type, c("document", "array", "[", "number", "]"))
  expect_identical(table$named, c(TRUE, TRUE, FALSE, TRUE, FALSE))
  # The `]` that error recovery inserted has no width and no text.
  expect_identical(unlist(table[5, c("start_byte", "end_byte", "start_col",
                                     "end_col")], use.names = FALSE),
                   c(2L, 2L, 2L, 2L))
  expect_identical(table$text[5], "")
})

test_that("text cells are marked UTF-8 where they hold multi-byte characters", {
  parsed <- json_parse(mixed)
  table <- native("c_ts_node_descendants_df", parsed$root, mixed)
  multibyte <- grepl("\u00e9", table$text, fixed = TRUE)
  expect_true(any(multibyte))
  expect_true(all(Encoding(table$text[multibyte]) == "UTF-8"))
  expect_true(all(Encoding(table$text[!multibyte]) == "unknown"))
  expect_identical(nchar(table$text, "bytes"), table$end_byte - table$start_byte)
  expect_identical(table$text[table$type == "string_content"],
                   c("a", "\u00e9", "b", "c"))
})

test_that("the table refuses a short source and keeps wrapped ranges empty", {
  text <- '{"a": [1, true]}'
  parsed <- json_parse(text)
  expect_error(
    native("c_ts_node_descendants_df", parsed$root, "{\"a\""),
    "`source` has 4 bytes but the node ends at byte 16: pass the text the tree was parsed from",
    fixed = TRUE
  )
  bad_sources <- list(
    list(character(), "an empty character vector"),
    list(NULL, "NULL"),
    list(2L, "an integer vector")
  )
  for (bad in bad_sources) {
    expect_error(
      native("c_ts_node_descendants_df", parsed$root, bad[[1]]),
      paste("`source` must be a character vector with at least one element,",
            "not", bad[[2]]),
      fixed = TRUE
    )
  }

  # With a byte offset of -1 every node that starts at byte 0 wraps around
  # to a reversed range with an empty text; the others move one byte back.
  wrapped <- native("c_ts_tree_root_node_with_offset", parsed$tree, -1L, 0L, 0L)
  table <- native("c_ts_node_descendants_df", wrapped, text)
  plain <- native("c_ts_node_descendants_df", parsed$root, text)
  at_zero <- plain$start_byte == 0L
  expect_identical(table$start_byte, plain$start_byte - 1L)
  expect_identical(table$end_byte, plain$end_byte - 1L)
  expect_identical(table$text[at_zero], rep("", sum(at_zero)))
  expect_identical(
    table$text[!at_zero],
    substring(text, plain$start_byte[!at_zero], plain$end_byte[!at_zero] - 1L)
  )
})

test_that("the text column reads, changes, copies and saves like any character vector", {
  # Built at run time, so that dropping it drops the only R reference.
  text <- paste0(mixed, " ")
  parsed <- json_parse(text)
  expected <- descendants_one_by_one(parsed$root, text)$text
  fresh_table <- function() native("c_ts_node_descendants_df", parsed$root, text)

  # Cells read one at a time, in any order and more than once.
  table <- fresh_table()
  picks <- c(5L, 1L, 5L, length(expected), 2L)
  expect_identical(table$text[picks], expected[picks])
  expect_identical(vapply(rev(seq_along(expected)), function(i) table$text[[i]], ""),
                   rev(expected))
  expect_identical(table$text, expected)

  # Whole-vector operations, on a column read cell by cell first or not at all.
  for (column in list(fresh_table()$text, table$text)) {
    expect_identical(sort(column), sort(expected))
    expect_identical(unique(column), unique(expected))
    expect_identical(toupper(column), toupper(expected))
    expect_identical(match(expected, column), match(expected, expected))
    expect_false(anyNA(column))
  }

  # A change is the caller's alone: other copies and later tables keep the
  # texts, and a cell set to NA stays NA.
  table <- fresh_table()
  column <- table$text
  column[2] <- NA
  column[3] <- "changed"
  expect_identical(column, replace(expected, 2:3, c(NA, "changed")))
  expect_true(anyNA(column))
  expect_identical(table$text, expected)
  table$text[1] <- "first"
  expect_identical(table$text, replace(expected, 1, "first"))
  # The byte columns can change too; the texts were cut by the old ones.
  table <- fresh_table()
  table$start_byte[] <- 0L
  table$end_byte <- rev(table$end_byte)
  expect_identical(table$text, expected)

  # Saved and restored, the table is equal and stands on its own.
  restored <- unserialize(serialize(fresh_table(), NULL))
  expect_identical(restored, fresh_table())
  expect_identical(restored$text, expected)
  copy <- fresh_table()$text
  copy[] <- rev(copy)
  expect_identical(copy, rev(expected))

  # The source string may go: the table keeps what its cells are cut from.
  kept <- fresh_table()
  parsed_text_bytes <- nchar(text, "bytes")
  rm(text)
  gc()
  expect_identical(kept$text, expected)
  expect_identical(nchar(kept$text[1], "bytes"), parsed_text_bytes)
})

test_that("a deep tree gives its whole table without deep recursion", {
  skip_if_not(Sys.info()[["sysname"]] == "Linux",
              "the stack cap is set with Linux's prlimit")
  skip_if_not_installed("callr")
  prlimit <- Sys.which("prlimit")
  skip_if(prlimit == "", "prlimit (util-linux) is needed to cap the child")

  # 10,000 nested arrays in a child whose stack may grow by only 256 KiB: a
  # walk that recursed per level would need several times that. (At 100,000
  # levels the text column alone would hold about 10 GB.)
  depth <- 10000L
  result <- callr::r(function(prlimit, text) {
    native <- function(name, ...) {
      .Call(get(name, envir = asNamespace("quillmoss")), ...)
    }
    parser <- native("c_ts_parser_new")
    native("c_ts_parser_set_language", parser, quillmoss.json::language())
    tree <- native("c_ts_parse", parser, text, NULL, 0)
    native("c_ts_tree_register_finalizer", tree)
    root <- native("c_ts_tree_root_node", tree)
    cap <- sprintf("%.0f", Cstack_info()[["current"]] + 256 * 1024)
    system2(prlimit, c(paste0("--pid=", Sys.getpid()), paste0("--stack=", cap)))
    table <- native("c_ts_node_descendants_df", root, text)
    list(
      count = native("c_ts_node_descendant_count", root),
      rows = nrow(table),
      type = table$type,
      named = table$named,
      start_byte = table$start_byte,
      end_byte = table$end_byte,
      # One line: rows are 0 and columns equal bytes.
      one_line = all(table$start_row == 0L) && all(table$end_row == 0L) &&
        identical(table$start_col, table$start_byte) &&
        identical(table$end_col, table$end_byte),
      text_bytes = nchar(table$text, "bytes"),
      first_text = identical(table$text[1:2], c(text, text))
    )
  }, args = list(prlimit = prlimit, text = json_nested_arrays(depth)),
  timeout = 300)

  # A child that died gives NULL.
  expect_type(result, "list")
  # Pre-order: the document, then each array followed by its `[`, then the
  # closing brackets from the innermost out.
  n <- 3L * depth + 1L
  k <- seq_len(depth)
  expect_identical(result$count, n)
  expect_identical(result$rows, n)
  expect_identical(result$type,
                   c("document", rep(c("array", "["), depth), rep("]", depth)))
  expect_identical(result$named, c(TRUE, rep(c(TRUE, FALSE), depth),
                                   rep(FALSE, depth)))
  expect_identical(result$start_byte,
                   c(0L, rep(k - 1L, each = 2), depth + k - 1L))
  expect_identical(result$end_byte,
                   c(2L * depth, as.vector(rbind(2L * depth - k + 1L, k)),
                     depth + k))
  expect_true(result$one_line)
  expect_identical(result$text_bytes, result$end_byte - result$start_byte)
  expect_true(result$first_text)
})
