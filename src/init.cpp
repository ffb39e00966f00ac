// Module entry: the .Call registration table, and the runtime's hooks.
#include "quillmoss.h"

#include <cstdio>
#include <cstdlib>

#include <R_ext/Rdynload.h>

// Stand-ins for the runtime's abort() and stderr (runtime_shim.h). Neither
// is reached once the hooks are installed; if one were, an R error is the
// way out, and a scratch file takes the text that would precede it. That
// error leaves an operation half-way, as a failed allocation does.
extern "C" void quillmoss_runtime_abort(void) {
  runtime_poison();
  scanner_locale_leave();
  runtime_fail("tree-sitter: the runtime stopped on a fatal error");
}

extern "C" FILE *quillmoss_runtime_stderr(void) {
  static FILE *sink = std::tmpfile();
  return sink;
}

// Every routine is entered through this guard: after an allocation failure
// left the runtime half-way through an operation, no routine may reach it.
template <typename Routine, Routine routine>
struct guarded;

template <typename... Args, SEXP (*routine)(Args...)>
struct guarded<SEXP (*)(Args...), routine> {
  static SEXP call(Args... args) {
    check_runtime_usable();
    return routine(args...);
  }
};

#define ROUTINE(name, n) \
  {#name, reinterpret_cast<DL_FUNC>(&guarded<decltype(&name), &name>::call), n}
// For routines that never touch the runtime and stay useful after a failure.
#define UNGUARDED_ROUTINE(name, n) {#name, reinterpret_cast<DL_FUNC>(&name), n}

static const R_CallMethodDef call_routines[] = {
    ROUTINE(c_ts_parser_new, 0),
    ROUTINE(c_ts_parser_set_language, 2),
    ROUTINE(c_ts_parse, 4),
    ROUTINE(c_ts_parser_set_included_ranges, 7),
    ROUTINE(c_ts_reparse, 13),
    ROUTINE(c_ts_tree_register_finalizer, 1),
    ROUTINE(c_ts_tree_root_node, 1),
    ROUTINE(c_ts_node_type, 1),
    ROUTINE(c_ts_node_is_named, 1),
    ROUTINE(c_ts_node_is_null, 1),
    ROUTINE(c_ts_node_start_point, 1),
    ROUTINE(c_ts_node_end_point, 1),
    ROUTINE(c_ts_node_start_byte, 1),
    ROUTINE(c_ts_node_end_byte, 1),
    ROUTINE(c_ts_node_child_count, 1),
    ROUTINE(c_ts_node_named_child_count, 1),
    ROUTINE(c_ts_node_child, 2),
    ROUTINE(c_ts_node_named_child, 2),
    ROUTINE(c_ts_node_parent, 1),
    ROUTINE(c_ts_node_next_sibling, 1),
    ROUTINE(c_ts_node_prev_sibling, 1),
    ROUTINE(c_ts_node_next_named_sibling, 1),
    ROUTINE(c_ts_node_prev_named_sibling, 1),
    ROUTINE(c_ts_node_child_by_field, 2),
    ROUTINE(c_ts_node_text, 2),
    ROUTINE(c_ts_node_sexpr, 1),
    ROUTINE(c_ts_node_children, 2),
    ROUTINE(c_ts_node_descendants_df, 2),
    ROUTINE(c_ts_cursor_new, 2),
    ROUTINE(c_ts_cursor_node, 1),
    ROUTINE(c_ts_cursor_goto_first_child, 1),
    ROUTINE(c_ts_cursor_goto_next_sibling, 1),
    ROUTINE(c_ts_cursor_goto_parent, 1),
    ROUTINE(c_ts_cursor_field_name, 1),
    ROUTINE(c_ts_cursor_depth, 1),
    ROUTINE(c_ts_query_new, 2),
    ROUTINE(c_ts_query_capture_names, 1),
    ROUTINE(c_ts_query_pattern_count, 1),
    ROUTINE(c_ts_query_capture_count, 1),
    ROUTINE(c_ts_query_string_count, 1),
    ROUTINE(c_ts_query_captures, 2),
    ROUTINE(c_ts_node_has_error, 1),
    ROUTINE(c_ts_node_is_error, 1),
    ROUTINE(c_ts_node_is_missing, 1),
    ROUTINE(c_ts_node_is_extra, 1),
    ROUTINE(c_ts_node_descendant_count, 1),
    ROUTINE(c_ts_node_grammar_type, 1),
    ROUTINE(c_ts_language_symbol_count, 1),
    ROUTINE(c_ts_language_symbol_name, 2),
    ROUTINE(c_ts_language_symbol_for_name, 3),
    ROUTINE(c_ts_language_field_count, 1),
    ROUTINE(c_ts_language_field_name_for_id, 2),
    ROUTINE(c_ts_language_field_id_for_name, 2),
    ROUTINE(c_ts_node_symbol, 1),
    ROUTINE(c_ts_node_grammar_symbol, 1),
    ROUTINE(c_ts_node_parse_state, 1),
    ROUTINE(c_ts_node_next_parse_state, 1),
    ROUTINE(c_ts_node_child_by_field_id, 2),
    ROUTINE(c_ts_node_field_name_for_child, 2),
    ROUTINE(c_ts_node_field_name_for_named_child, 2),
    ROUTINE(c_ts_node_first_child_for_byte, 2),
    ROUTINE(c_ts_node_first_named_child_for_byte, 2),
    ROUTINE(c_ts_node_descendant_for_byte_range, 3),
    ROUTINE(c_ts_node_named_descendant_for_byte_range, 3),
    ROUTINE(c_ts_node_descendant_for_point_range, 5),
    ROUTINE(c_ts_node_named_descendant_for_point_range, 5),
    ROUTINE(c_ts_language_state_count, 1),
    ROUTINE(c_ts_language_next_state, 3),
    ROUTINE(c_ts_query_start_byte_for_pattern, 2),
    ROUTINE(c_ts_query_end_byte_for_pattern, 2),
    ROUTINE(c_ts_query_matches, 2),
    ROUTINE(c_ts_tree_included_ranges, 1),
    ROUTINE(c_ts_tree_root_node_with_offset, 4),
    ROUTINE(c_ts_query_predicates, 1),
    ROUTINE(c_node_object_ok, 1),
    ROUTINE(c_text_edit, 2),
    ROUTINE(c_ts_cursor_goto_last_child, 1),
    ROUTINE(c_ts_cursor_goto_previous_sibling, 1),
    ROUTINE(c_ts_cursor_goto_descendant, 2),
    ROUTINE(c_ts_cursor_descendant_index, 1),
    ROUTINE(c_ts_cursor_goto_first_child_for_byte, 2),
    ROUTINE(c_ts_cursor_goto_first_child_for_point, 3),
    ROUTINE(c_ts_cursor_field_id, 1),
    ROUTINE(c_ts_cursor_reset, 3),
    ROUTINE(c_ts_cursor_copy, 1),
    ROUTINE(c_ts_language_name, 1),
    ROUTINE(c_ts_language_abi_version, 1),
    ROUTINE(c_ts_language_metadata, 1),
    ROUTINE(c_ts_language_supertypes, 1),
    ROUTINE(c_ts_language_subtypes, 2),
    ROUTINE(c_ts_language_symbol_type, 2),
    ROUTINE(c_ts_lookahead_iterator_symbols, 2),
    ROUTINE(c_ts_tree_print_dot_graph, 1),
    ROUTINE(c_qm_handle_kind, 1),
    ROUTINE(c_qm_node_problem, 2),
    ROUTINE(c_qm_node_new, 3),
    ROUTINE(c_qm_node_list_new, 3),
    ROUTINE(c_qm_node_list_elt, 2),
    ROUTINE(c_qm_node_list_subset, 2),
    ROUTINE(c_qm_node_list_c, 1),
    ROUTINE(c_qm_node_prop, 2),
    ROUTINE(c_qm_node_nav, 4),
    ROUTINE(c_qm_node_children, 2),
    ROUTINE(c_qm_node_field_name, 3),
    ROUTINE(c_qm_node_equal, 2),
    ROUTINE(c_qm_node_is_ancestor, 2),
    ROUTINE(c_ts_parser_parse_with_options, 5),
    UNGUARDED_ROUTINE(c_quillmoss_memory, 0),
    ROUTINE(c_qm_revive_handle, 2),
    ROUTINE(c_qm_saved_ranges, 1),
    ROUTINE(c_qm_node_revive, 2),
    ROUTINE(c_qm_node_descendants, 3),
    ROUTINE(c_qm_tree_copy, 1),
    ROUTINE(c_qm_tree_serial, 1),
    ROUTINE(c_qm_tree_changed_ranges, 3),
    ROUTINE(c_qm_parser_parse_logged, 5),
    ROUTINE(c_qm_query_run, 4),
    ROUTINE(c_ts_query_disable_capture, 2),
    ROUTINE(c_ts_query_disable_pattern, 2),
    ROUTINE(c_ts_query_is_pattern_rooted, 2),
    ROUTINE(c_ts_query_is_pattern_non_local, 2),
    ROUTINE(c_qm_query_spans, 2),
    ROUTINE(c_qm_highlight_render, 5),
    ROUTINE(c_qm_tree_changed_ranges_runtime, 3),
    ROUTINE(c_qm_utf8_text, 1),
    ROUTINE(c_qm_parse_file, 4),
    ROUTINE(c_qm_text_columns_bind, 1),
    ROUTINE(c_qm_file_descendants, 4),
    ROUTINE(c_qm_file_bytes, 2),
    UNGUARDED_ROUTINE(c_qm_console_text, 2),
    ROUTINE(c_qm_edit_problem, 3),
    ROUTINE(c_qm_tree_id_new, 0),
    ROUTINE(c_qm_files_threads, 9),
    ROUTINE(c_qm_allocator_fault, 1),
    ROUTINE(c_qm_highlight_spans, 4),
    ROUTINE(c_qm_repeated_strings, 2),
    ROUTINE(c_qm_document_inline_ranges, 7),
    ROUTINE(c_qm_wire_pack, 3),
    ROUTINE(c_qm_wire_unpack, 2),
    ROUTINE(c_qm_text_column_sources, 1),
    {nullptr, nullptr, 0}};

extern "C" void R_init_quillmoss(DllInfo *dll) {
  runtime_hooks_install();
  R_registerRoutines(dll, nullptr, call_routines, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  text_column_register(dll);
  names_column_register(dll);
  numbers_column_register(dll);
  saved_class_register(dll);
  runtime_give_back_start();
}
