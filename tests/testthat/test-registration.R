# The .Call table of the shared library: every routine under its own name
# with its fixed argument count, in table order, and nothing else.

routine_table <- data.frame(
  name = c(
    "c_ts_parser_new", "c_ts_parser_set_language", "c_ts_parse",
    "c_ts_parser_set_included_ranges", "c_ts_reparse",
    "c_ts_tree_register_finalizer", "c_ts_tree_root_node", "c_ts_node_type",
    "c_ts_node_is_named", "c_ts_node_is_null", "c_ts_node_start_point",
    "c_ts_node_end_point", "c_ts_node_start_byte", "c_ts_node_end_byte",
    "c_ts_node_child_count", "c_ts_node_named_child_count", "c_ts_node_child",
    "c_ts_node_named_child", "c_ts_node_parent", "c_ts_node_next_sibling",
    "c_ts_node_prev_sibling", "c_ts_node_next_named_sibling",
    "c_ts_node_prev_named_sibling", "c_ts_node_child_by_field",
    "c_ts_node_text", "c_ts_node_sexpr", "c_ts_node_children",
    "c_ts_node_descendants_df", "c_ts_cursor_new", "c_ts_cursor_node",
    "c_ts_cursor_goto_first_child", "c_ts_cursor_goto_next_sibling",
    "c_ts_cursor_goto_parent", "c_ts_cursor_field_name", "c_ts_cursor_depth",
    "c_ts_query_new", "c_ts_query_capture_names", "c_ts_query_pattern_count",
    "c_ts_query_capture_count", "c_ts_query_string_count",
    "c_ts_query_captures", "c_ts_node_has_error", "c_ts_node_is_error",
    "c_ts_node_is_missing", "c_ts_node_is_extra", "c_ts_node_descendant_count",
    "c_ts_node_grammar_type", "c_ts_language_symbol_count",
    "c_ts_language_symbol_name", "c_ts_language_symbol_for_name",
    "c_ts_language_field_count", "c_ts_language_field_name_for_id",
    "c_ts_language_field_id_for_name", "c_ts_node_symbol",
    "c_ts_node_grammar_symbol", "c_ts_node_parse_state",
    "c_ts_node_next_parse_state", "c_ts_node_child_by_field_id",
    "c_ts_node_field_name_for_child", "c_ts_node_field_name_for_named_child",
    "c_ts_node_first_child_for_byte", "c_ts_node_first_named_child_for_byte",
    "c_ts_node_descendant_for_byte_range",
    "c_ts_node_named_descendant_for_byte_range",
    "c_ts_node_descendant_for_point_range",
    "c_ts_node_named_descendant_for_point_range", "c_ts_language_state_count",
    "c_ts_language_next_state", "c_ts_query_start_byte_for_pattern",
    "c_ts_query_end_byte_for_pattern", "c_ts_query_matches",
    "c_ts_tree_included_ranges", "c_ts_tree_root_node_with_offset"
  ),
  args = c(
    0, 2, 4, 7, 13, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 1, 1, 1, 1, 1, 2,
    2, 1, 2, 2, 2, 1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 2,
    3, 1, 2, 2, 1, 1, 1, 1, 2, 2, 2, 2, 2, 3, 3, 5, 5, 1, 3, 2, 2, 2, 1, 4
  ),
  stringsAsFactors = FALSE
)

test_that("the table holds the 73 routines first, in order", {
  expect_identical(nrow(routine_table), 73L)
  registered <- getDLLRegisteredRoutines("quillmoss")$.Call
  # Routines added later come after these.
  expect_gte(length(registered), 73)
  first <- registered[seq_len(73)]
  expect_identical(names(first), routine_table$name)
  expect_identical(
    vapply(first, function(r) r$numParameters, 1L, USE.NAMES = FALSE),
    as.integer(routine_table$args)
  )
  # Only .Call routines are registered.
  others <- getDLLRegisteredRoutines("quillmoss")[c(".C", ".Fortran",
                                                     ".External")]
  expect_identical(lengths(others, use.names = FALSE), c(0L, 0L, 0L))
})

# Routines of the R layer, after the 73: their names and argument counts.
later_routines <- c(
  c_node_object_ok = 1, c_qm_handle_kind = 1, c_qm_node_problem = 2, c_qm_node_new = 3,
  c_qm_node_list_new = 3, c_qm_node_list_elt = 2, c_qm_node_list_subset = 2,
  c_qm_node_list_c = 1, c_qm_node_prop = 2, c_qm_node_nav = 4, c_qm_node_children = 2,
  c_qm_node_field_name = 3, c_qm_node_equal = 2, c_qm_node_is_ancestor = 2,
  c_qm_node_descendants = 3, c_qm_tree_copy = 1, c_qm_tree_serial = 1,
  c_qm_tree_changed_ranges = 3, c_qm_parser_parse_logged = 5,
  c_qm_query_run = 4, c_ts_query_disable_capture = 2, c_ts_query_disable_pattern = 2,
  c_ts_query_is_pattern_rooted = 2, c_ts_query_is_pattern_non_local = 2,
  c_qm_query_spans = 2, c_qm_highlight_render = 5,
  c_qm_tree_changed_ranges_runtime = 3,
  c_qm_utf8_text = 1, c_qm_parse_file = 4,
  c_qm_text_columns_bind = 1, c_qm_file_descendants = 4, c_qm_file_bytes = 2,
  c_qm_console_text = 2, c_qm_highlight_spans = 4, c_qm_repeated_strings = 2,
  c_qm_document_inline_ranges = 7,
  c_qm_wire_pack = 3, c_qm_wire_unpack = 2, c_qm_text_column_sources = 1
)

test_that("the routines of the R layer follow the 73", {
  registered <- getDLLRegisteredRoutines("quillmoss")$.Call
  later <- registered[-seq_len(73)]
  arity <- vapply(later, function(r) r$numParameters, 1L)
  expect_identical(arity[names(later_routines)], vapply(later_routines, as.integer, 1L))
  # In table order.
  expect_identical(order(match(names(later_routines), names(later))), seq_along(later_routines))
})

test_that("every routine resolves by name with its argument count", {
  for (i in seq_len(nrow(routine_table))) {
    name <- routine_table$name[i]
    info <- getNativeSymbolInfo(name, "quillmoss")
    expect_identical(info$name, name)
    expect_identical(info$numParameters, as.integer(routine_table$args[i]),
                     label = name)
    expect_true(is.loaded(name, PACKAGE = "quillmoss", type = "Call"),
                label = name)
  }
})

test_that("a call with another number of arguments is refused", {
  # R refuses before the routine runs, so the arguments may be anything.
  for (i in seq_len(nrow(routine_table))) {
    name <- routine_table$name[i]
    n <- routine_table$args[i]
    counts <- if (n > 0) c(n - 1, n + 1) else n + 1
    for (count in counts) {
      message <- sprintf("Incorrect number of arguments (%d), expecting %d for '%s'",
                         count, n, name)
      args <- rep(list(NULL), count)
      expect_error(do.call(".Call", c(list(name), args, PACKAGE = "quillmoss")),
                   message, fixed = TRUE)
      # As the R layer calls it: through the symbol object of the namespace.
      expect_error(do.call(native, c(list(name), args)), message, fixed = TRUE)
    }
  }
})

test_that("names outside the table do not resolve", {
  expect_false(unclass(getLoadedDLLs()[["quillmoss"]])$dynamicLookup)
  # ts_parser_new is a visible symbol of the library (the runtime is linked
  # in) and the module's internals exist too; none is reachable by name.
  for (name in c("ts_parser_new", "ts_language_symbol_count",
                 "R_init_quillmoss", "c_ts_no_such_routine")) {
    expect_false(is.loaded(name, PACKAGE = "quillmoss"), label = name)
    expect_error(getNativeSymbolInfo(name, "quillmoss"),
                 sprintf("no such symbol %s in package quillmoss", name),
                 fixed = TRUE)
    expect_error(
      .Call(name, PACKAGE = "quillmoss"),
      sprintf("\"%s\" not available for .Call() for package \"quillmoss\"",
              name),
      fixed = TRUE
    )
  }
})
