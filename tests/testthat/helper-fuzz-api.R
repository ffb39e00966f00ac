# A fuzzer for the exported functions, shared by the bounded test
# (test-fuzz-api.R) and the long run (bench/fuzz-api.R).
#
# A plan is drawn from a seed alone: a list of calls, each an exported
# function and, per argument, the name of an argument kind ("missing" leaves
# the argument out). Child R processes carry plans out against objects of
# their own (api_world()), so a crash kills a child, not the caller, and the
# seed with the call index names the call that crashed. A run depends on the
# plan alone: api_run(api_plan_of(seed, n)[seq_len(i)]) in a fresh R process
# replays a batch up to its call i.
#
# Every call must end in a value or an R error. An error that is not a
# quillmoss_error, or a warning, is recorded with the call: it means that a
# malformed argument got past the checks into code that did not expect it.
#
# Objects whose fields were changed by hand ("tamper_" kinds) are fuzzed like
# any other argument: fields replaced by other R values, and runtime
# addresses forged (a handle of another kind, a node given another tree, 32
# bytes that are no node of their tree), which the native checks refuse.
# api_forged_cases() also runs each forged case on its own.

# The role of each argument of each exported function, by argument name.
api_signatures <- local({
  of <- function(role, funs, arg) {
    stats::setNames(rep(list(stats::setNames(role, arg)), length(funs)), funs)
  }
  node1 <- c(
    "node_type", "node_grammar_type", "node_symbol", "node_grammar_symbol",
    "node_is_named", "node_is_error", "node_is_missing", "node_is_extra",
    "node_has_error", "node_start_byte", "node_end_byte", "node_start_point",
    "node_end_point", "node_child_count", "node_named_child_count",
    "node_descendant_count", "node_parse_state", "node_next_parse_state",
    "node_text", "node_sexpr", "node_parent", "node_next_sibling",
    "node_prev_sibling", "node_next_named_sibling", "node_prev_named_sibling",
    "node_descendants", "cursor_new", "node_id"
  )
  cursor1 <- c(
    "cursor_node", "cursor_goto_first_child", "cursor_goto_next_sibling",
    "cursor_goto_parent", "cursor_field_name", "cursor_depth",
    "cursor_goto_last_child", "cursor_goto_previous_sibling", "cursor_descendant_index",
    "cursor_field_id", "cursor_copy"
  )
  query1 <- c(
    "query_pattern_count", "query_capture_count", "query_capture_names",
    "query_string_count", "query_predicates"
  )
  language1 <- c(
    "language_symbol_count", "language_field_count", "language_state_count",
    "language_symbols", "language_fields", "language_queries", "language_name", "language_abi_version",
    "language_version", "language_supertypes"
  )
  tree1 <- c("tree_text", "tree_language", "tree_included_ranges", "tree_dot", "tree_copy")
  c(
    of("node", node1, "node"), of("cursor", cursor1, "cursor"),
    of("query", query1, "query"), of("language", language1, "language"),
    of("tree", tree1, "tree"),
    list(
      parse_text = c(text = "text", language = "language", log = "flag_opt"),
      parser_new = c(language = "language"),
      parser_set_language = c(parser = "parser", language = "language"),
      parser_language = c(parser = "parser"),
      parser_parse = c(parser = "parser", text = "text", old_tree = "old_tree",
                       timeout = "timeout", timeout_us = "timeout_us", log = "flag_opt"),
      parser_reparse = c(parser = "parser", tree = "tree", text = "text", edit = "edit",
                         timeout = "timeout", timeout_us = "timeout_us", log = "flag_opt"),
      parser_set_included_ranges = c(parser = "parser", ranges = "ranges"),
      parser_included_ranges = c(parser = "parser"),
      tree_root = c(tree = "tree", byte_offset = "offset", point_offset = "point_offset"),
      tree_edit = c(tree = "tree", text = "text"),
      tree_changed_ranges = c(old = "tree", new = "tree"),
      query_new = c(language = "language", source = "query_source"),
      query_pattern_range = c(query = "query", pattern = "pattern"),
      query_captures = c(query = "query", node = "node", byte_range = "byte_range",
                         point_range = "point_range", match_limit = "match_limit",
                         max_start_depth = "max_start_depth", timeout = "timeout",
                         timeout_us = "timeout_us"),
      query_matches = c(query = "query", node = "node", byte_range = "byte_range",
                        point_range = "point_range", match_limit = "match_limit",
                        max_start_depth = "max_start_depth", timeout = "timeout",
                        timeout_us = "timeout_us"),
      query_disable_capture = c(query = "query", name = "capture_name"),
      query_disable_pattern = c(query = "query", pattern = "pattern"),
      query_pattern_is_rooted = c(query = "query", pattern = "pattern"),
      query_pattern_is_non_local = c(query = "query", pattern = "pattern"),
      language_load = c(name = "grammar_name"),
      quillmoss_memory = NULL,
      language_new = c(handle = "handle", name = "display_name"),
      language_symbol_name = c(language = "language", symbol = "symbols"),
      language_symbol_for_name = c(language = "language", name = "names", named = "flag_opt"),
      language_field_name_for_id = c(language = "language", field = "fields"),
      language_field_id_for_name = c(language = "language", name = "names"),
      language_next_state = c(language = "language", state = "states", symbol = "symbols"),
      language_subtypes = c(language = "language", supertype = "symbols"),
      language_symbol_type = c(language = "language", symbol = "symbols"),
      language_lookahead = c(language = "language", state = "states"),
      cursor_goto_descendant = c(cursor = "cursor", index = "descendant_index"),
      cursor_goto_first_child_for_byte = c(cursor = "cursor", byte = "byte"),
      cursor_goto_first_child_for_point = c(cursor = "cursor", point = "point"),
      cursor_reset = c(cursor = "cursor", node = "node"),
      node_is_null = c(x = "node_or_null"),
      node_is_ancestor = c(node = "node", of = "node"),
      node_child = c(node = "node", i = "index"),
      node_named_child = c(node = "node", i = "index"),
      node_children = c(node = "node", named = "flag_opt"),
      node_child_by_field = c(node = "node", name = "field_name"),
      node_child_by_field_id = c(node = "node", id = "field_id"),
      node_field_name_for_child = c(node = "node", i = "indices_opt"),
      node_field_name_for_named_child = c(node = "node", i = "indices_opt"),
      node_first_child_for_byte = c(node = "node", byte = "byte"),
      node_first_named_child_for_byte = c(node = "node", byte = "byte"),
      node_descendant_for_byte_range = c(node = "node", start = "byte", end = "byte"),
      node_named_descendant_for_byte_range = c(node = "node", start = "byte", end = "byte"),
      node_descendant_for_point_range = c(node = "node", start = "point", end = "point"),
      node_named_descendant_for_point_range = c(node = "node", start = "point", end = "point"),
      parse_file = c(path = "path", language = "language", encoding = "encoding", timeout = "timeout"),
      parse_files = c(paths = "paths", language = "language", encoding = "encoding", timeout = "timeout",
                      threads = "threads"),
      query_files = c(query = "query", paths = "paths", encoding = "encoding", timeout = "timeout",
                      threads = "threads", into = "into", table = "into_table"),
      descendants_files = c(paths = "paths", language = "language", encoding = "encoding",
                            timeout = "timeout", threads = "threads", into = "into", table = "into_table"),
      tree_file = c(tree = "tree"),
      tree_has_error = c(tree = "tree"),
      tree_misparses = c(tree = "tree"),
      language_extensions = c(language = "language"),
      parse_document = c(path_or_text = "text"),
      query_document = c(query = "query", doc = "document", kind = "names"),
      highlight = c(text = "text", language = "language", format = "highlight_format"),
      highlight_css = NULL,
      highlight_classes = NULL,
      languages = NULL,
      with_lines = c(x = "ranges"),
      pattern_new = c(language = "language", code = "pattern_code", strict = "flag_opt"),
      pattern_matches = c(pattern = "code_pattern", x = "search_target", encoding = "encoding",
                          timeout = "timeout", threads = "threads"),
      rewrite = c(x = "search_target", pattern = "code_pattern", replacement = "replacement",
                  nested = "flag_opt"),
      rewrite_files = c(paths = "paths", pattern = "code_pattern", replacement = "replacement",
                        write = "flag_false", nested = "flag_opt", context = "context",
                        encoding = "encoding", timeout = "timeout", threads = "threads"),
      tags = c(x = "tags_target", language = "language_opt", encoding = "encoding", threads = "threads"),
      code_index = c(path = "index_path", encoding = "encoding_opt", threads = "threads"),
      index_callers = c(index = "code_index", name = "def_name"),
      index_callees = c(index = "code_index", name = "def_name"),
      index_unused = c(index = "code_index"),
      call_graph = c(index = "code_index"),
      rename_symbol = c(index = "code_index", from = "def_name", to = "def_name", within = "within",
                        write = "flag_false"),
      lint_rule = c(id = "rule_id", pattern = "lint_pattern", message = "rule_message",
                    severity = "severity", fix = "lint_fix_template", language = "language",
                    where = "where_fun"),
      lint_rules = c("..." = "lint_rule_obj"),
      read_lint_rules = c(path = "rules_path"),
      lint_text = c(text = "text", rules = "lint_rule_set", unused_suppressions = "flag_opt"),
      lint_files = c(paths = "paths", rules = "lint_rule_set", encoding = "encoding", timeout = "timeout",
                     unused_suppressions = "flag_opt", threads = "threads"),
      lint_package = c(path = "index_path", rules = "lint_rule_set", encoding = "encoding",
                       timeout = "timeout", unused_suppressions = "flag_opt", threads = "threads"),
      lint_report = c(lints = "lints", format = "report_format", file = "report_file", root = "report_root",
                      rules = "lint_rules_opt"),
      lint_fix = c(lints = "lints", write = "flag_false", passes = "passes"),
      lint_rules_lintr = NULL,
      as_lintr_linter = c(rule = "lint_rule_obj"),
      # Not exported, but what print() shows of every object, and what
      # plot() draws of trees and nodes.
      format = c(x = "object"),
      plot.quillmoss_tree = c(x = "tree", max_nodes = "max_nodes", text = "flag_opt"),
      plot.quillmoss_node = c(x = "node", max_nodes = "max_nodes", text = "flag_opt")
    )
  )
})

api_node_kinds <- c(
  "root", "node_pair", "node_string", "node_number", "node_error", "node_comment",
  "node_missing", "node_offset", "node_other", "node_orphan", "node_capture",
  "node_of_cursor", "node_list", "node_list_absent", "result_node"
)

# Kinds that fit each role: most of them valid, so that a call with one
# malformed argument reaches the code behind the checks of the others.
api_good_kinds <- list(
  language = c("lang_handle", "lang_obj", "lang_other", "lang_other_handle", "result_language"),
  parser = c("parser", "parser_other", "parser_ranges", "parser_fresh", "result_parser"),
  text = c("text_json", "text_small", "text_empty", "text_missing", "text_error",
           "text_utf8", "text_long", "text_nested", "text_r", "text_latin1"),
  tree = c("tree", "tree_missing", "tree_other", "tree_orphan", "tree_from_file", "result_tree"),
  old_tree = c("missing", "null", "tree", "tree_missing", "tree_other", "result_tree"),
  timeout = c("missing", "inf", "num1", "t_ms", "t_tiny"),
  timeout_us = c("missing", "null", "num1", "num1e6", "inf"),
  edit = c("missing", "null", "edit_zero", "edit_tail", "edit_list"),
  ranges = c("null", "ranges_one", "ranges_two", "ranges_none", "ranges_int", "ranges_extra"),
  offset = c("missing", "num0", "num1", "num5", "num1000", "num1e6"),
  point_offset = c("missing", "point00", "point05", "point10", "point_far"),
  node = api_node_kinds,
  node_or_null = c(api_node_kinds, "null"),
  cursor = c("cursor", "cursor_moved", "cursor_other", "cursor_offset", "result_cursor"),
  query = c("query", "query_pred", "query_nocap", "query_other", "query_directive",
            "result_query"),
  query_source = c("qs_ok", "qs_fields", "qs_eq", "qs_eq_captures", "qs_match", "qs_any_of",
                   "qs_directive", "qs_quantified", "qs_bad_syntax", "qs_bad_node",
                   "qs_bad_field", "qs_bad_regex", "qs_bad_args", "qs_unknown_capture",
                   "text_empty"),
  pattern = c("num1", "num2", "num3", "int1"),
  path = c("path_json", "path_latin1", "path_missing", "path_dir"),
  paths = c("path_json", "path_dir", "paths_mixed", "path_missing", "character0"),
  encoding = c("missing", "enc_latin1", "enc_utf16", "enc_utf8"),
  grammar_name = c("name_json", "name_r", "name_nope", "name_path", "text_empty",
                   "name_upper"),
  handle = c("lang_handle", "lang_other_handle"),
  display_name = c("name_upper", "text_empty", "text_accent"),
  symbols = c("num0", "num1", "num1_5", "num65535", "num65534", "num100", "int1"),
  fields = c("num0", "num1", "num0_3", "num65535", "integer0"),
  states = c("num0", "num1", "num1_3", "num5"),
  names = c("name_pair", "names_fields", "text_empty", "names_unknown", "character0",
            "text_accent"),
  flag_opt = c("missing", "true", "false"),
  index = c("num1", "num2", "num3", "num100", "int1"),
  indices_opt = c("missing", "num1", "num1_3", "num3_1", "num100"),
  field_name = c("name_key", "name_value", "name_nope", "text_empty", "text_accent"),
  field_id = c("num0", "num1", "num2", "num65535"),
  byte = c("num0", "num1", "num5", "num12", "num40", "num1000"),
  point = c("point00", "point05", "point10", "point_far"),
  byte_range = c("missing", "null", "point05", "point00", "range_open", "num1_3"),
  point_range = c("missing", "null", "prange", "prange_open", "prange_empty"),
  match_limit = c("missing", "null", "num1", "num5", "num100"),
  max_start_depth = c("missing", "null", "num0", "num1", "num5"),
  capture_name = c("cap_key", "cap_value", "cap_n", "cap_k", "cap_s", "name_nope"),
  descendant_index = c("num0", "num1", "num5", "num12", "num40", "num1000"),
  max_nodes = c("missing", "num5", "num100", "num1000"),
  threads = c("missing", "null", "num1", "num5", "num0"),
  document = c("document", "document_empty"),
  code_pattern = c("pat_obj", "pat_multi", "query", "result_query"),
  pattern_code = c("pc_ok", "pc_multi", "pc_bad", "pc_nowhere", "text_empty", "qs_ok"),
  search_target = c("tree", "root", "node_pair", "tree_other", "text_json", "text_small", "text_r",
                    "path_json", "path_dir"),
  replacement = c("rep_template", "rep_multi", "rep_function", "rep_unknown", "text_empty"),
  tags_target = c("tree", "tree_other", "text_json", "text_r", "path_json", "path_dir", "path_pkg"),
  language_opt = c("missing", "null", "lang_handle", "lang_other", "lang_other_handle"),
  index_path = c("path_pkg", "path_dir", "path_json", "path_missing"),
  encoding_opt = c("missing", "null", "enc_utf8", "enc_latin1"),
  code_index = c("index_obj"),
  def_name = c("name_fun", "name_param", "name_nope", "text_empty", "text_accent"),
  within = c("missing", "null", "name_fun", "name_nope"),
  rule_id = c("name_fun", "text_empty", "text_accent"),
  lint_pattern = c("qs_lint", "pc_ok", "pat_obj", "qs_ok", "qs_bad_syntax"),
  rule_message = c("msg_plain", "msg_capture", "msg_unknown", "text_empty"),
  severity = c("missing", "sev_style", "sev_error", "name_nope"),
  lint_fix_template = c("missing", "null", "rep_template", "rep_function"),
  where_fun = c("missing", "null", "where_all"),
  lint_rule_obj = c("rule_obj", "rules_obj"),
  lint_rule_set = c("rule_obj", "rules_obj"),
  lint_rules_opt = c("missing", "null", "rules_obj"),
  rules_path = c("rules_yaml", "path_json", "path_missing"),
  lints = c("lints_obj", "lints_none"),
  report_format = c("missing", "fmt_json", "fmt_sarif", "fmt_checkstyle", "fmt_github", "name_nope"),
  report_file = c("report_path"),
  report_root = c("missing", "null", "text_empty", "path_dir"),
  passes = c("missing", "num1", "num2", "num0"),
  into = c("missing", "null", "into_dir"),
  into_table = c("missing", "null"),
  # Files are written only where a malformed argument says so.
  flag_false = c("missing", "false"),
  context = c("missing", "num0", "num3", "num1000"),
  highlight_format = c("missing", "fmt_ansi", "fmt_html"),
  object = c("parser", "tree", "tree_from_file", "root", "node_offset", "node_missing", "cursor_moved",
             "cursor_offset", "query_directive", "lang_obj", "node_list", "captures",
             "matches", "predicates", "result_node", "result_tree", "result_cursor",
             "result_query", "restored_node_list")
)

# Malformed values, tried in every role.
api_bad_kinds <- c(
  # wrong types, empty, NA
  "null", "logical0", "integer0", "double0", "character0", "raw0", "list0",
  "na", "na_integer", "na_real", "na_character", "nan", "true", "text_small",
  "complex", "int_vector", "chr_vector", "list2", "symbol", "env", "closure",
  "builtin", "formula", "data_frame", "factor", "matrix", "date",
  # numbers out of range
  "minus1", "minus_huge", "inf", "minus_inf", "huge", "int_max", "num2_31",
  "num2_32", "num2_53", "frac", "num65536", "na_in_vector",
  # raw vectors: a node value's length and others
  "raw1", "raw31", "raw32", "raw33", "raw64",
  # texts that are not UTF-8
  "text_bad_utf8", "text_bytes", "text_bad_marked", "text_truncated", "text_two",
  # objects of the other quillmoss classes
  "parser", "tree", "root", "cursor", "query", "lang_obj", "lang_handle",
  "node_list", "captures", "matches", "ranges_one", "symbols_df",
  # objects restored from a saved workspace
  "restored_parser", "restored_tree", "restored_node", "restored_cursor",
  "restored_query", "restored_lang_obj", "restored_lang_handle", "restored_node_list",
  # fields replaced by other R values
  "tamper_node_value_short", "tamper_node_value_chr", "tamper_node_no_tree",
  "tamper_node_tree_parser", "tamper_node_shift_chr", "tamper_node_shift_neg",
  "tamper_node_shift_huge", "tamper_node_shift_na", "tamper_node_unclassed",
  "tamper_node_list", "tamper_tree_text_short", "tamper_tree_text_na",
  "tamper_tree_text_num", "tamper_tree_language_null", "tamper_tree_handle_null",
  "tamper_tree_unclassed", "tamper_parser_language_null", "tamper_parser_handle_null",
  "tamper_parser_ranges", "tamper_parser_interrupted", "tamper_cursor_tree_null",
  "tamper_cursor_shift_chr", "tamper_query_predicates", "tamper_query_capture_names",
  "tamper_query_language_null", "tamper_query_source_na", "tamper_lang_name_null",
  "tamper_lang_name_num", "tamper_lang_handle_null", "tamper_lang_unclassed",
  # runtime addresses forged: handles of another kind, nodes of another tree
  "tamper_node_value_random", "tamper_node_value_forged", "tamper_node_value_other",
  "tamper_node_tree_other", "tamper_node_list_tree_other", "tamper_node_list_values",
  "tamper_tree_handle_parser", "tamper_cursor_handle_query", "tamper_query_handle_tree",
  "tamper_lang_handle_parser", "tamper_lang_handle_cursor", "parser_handle", "tree_handle",
  # ranges and edits that do not fit
  "ranges_reversed", "ranges_overlap", "ranges_missing_col", "ranges_na",
  "ranges_negative", "ranges_huge", "ranges_chr", "ranges_list", "edit_short",
  "edit_unnamed", "edit_negative", "edit_outside", "edit_chr", "edit_na",
  # points
  "point_negative", "point_na", "point_three", "point_frac", "point_chr"
)

api_restore <- function(x) unserialize(serialize(x, NULL))

# A node object whose tree was reachable only from inside a function that
# has returned, collected twice since.
api_orphan_node <- function(language) {
  node <- local({
    tree <- quillmoss::parse_text('{"kept": [true, {"deep": null}]}', language)
    quillmoss::node_named_child(quillmoss::node_child(quillmoss::tree_root(tree), 1), 1)
  })
  invisible(gc())
  invisible(gc())
  node
}

# The objects a child fuzzes with. Kinds in `fresh` are made anew at each
# use: parsers are environments, and a call that changes one would change
# every later call that uses the kind.
api_world <- function() {
  qm <- asNamespace("quillmoss")
  for (name in getNamespaceExports("quillmoss")) assign(name, get(name, qm))
  json <- quillmoss.json::language()
  lang_obj <- language_load("json")
  # A second grammar, for calls that mix languages; JSON stands in for it
  # where the R grammar is not installed.
  other <- tryCatch(language_load("r"), error = function(e) language_new(json, "json2"))
  other_text <- if (other$name == "r") "f <- function(x) { x + 1 } # c" else "[null]"

  source <- '{"a": [1, 2.5, "x\u00e9"], "b": {"c": null}, "e": [1 2]} // c'
  parser <- parser_new(json)
  tree <- parser_parse(parser, source)
  tree_missing <- parse_text("[3", json)
  tree_other <- parse_text(other_text, other)
  root <- tree_root(tree)
  table <- node_descendants(root)
  at <- function(type) {
    row <- match(type, table$type)
    node_descendant_for_byte_range(root, table$start_byte[[row]], table$end_byte[[row]])
  }
  # The smallest node of a range may be the parent of the one wanted.
  descend <- function(node, type) {
    while (!identical(node_type(node), type)) node <- node_child(node, 1)
    node
  }
  node_missing <- node_child(node_child(tree_root(tree_missing), 1), 3)
  stopifnot(node_is_missing(node_missing))
  node_orphan <- api_orphan_node(json)
  query <- query_new(json, "(pair key: (string) @key value: (_) @value) (number) @n (ERROR) @e")
  query_pred <- query_new(json, '((pair key: (string (string_content) @k) value: (_) @v) (#eq? @k "a"))')
  cursor <- cursor_new(root)
  cursor_moved <- cursor_new(root)
  cursor_goto_first_child(cursor_moved)
  cursor_goto_first_child(cursor_moved)
  ranges <- function(...) {
    bounds <- list(...)
    starts <- vapply(bounds, `[[`, 0, 1)
    ends <- vapply(bounds, `[[`, 0, 2)
    data.frame(start_byte = starts, start_row = 0, start_col = starts,
               end_byte = ends, end_row = 0, end_col = ends)
  }
  edit <- function(...) {
    values <- c(...)
    stats::setNames(as.numeric(values), c(
      "start_byte", "old_end_byte", "new_end_byte", "start_row", "start_col",
      "old_end_row", "old_end_col", "new_end_row", "new_end_col"
    )[seq_along(values)])
  }
  # The tree address of the node kept, its id made up.
  forged_value <- function(value) {
    value[17:24] <- as.raw(c(8, 1:7))
    value
  }
  tamper <- function(x, field, value) {
    x[field] <- list(value)
    x
  }
  # A parser is an environment: a changed copy is made field by field.
  parser_copy <- function(field, value) {
    copy <- parser_new(json)
    copy[[field]] <- value
    copy
  }
  captures <- query_captures(query, root)
  # Files: JSON in UTF-8, the same in latin1, and a directory.
  file_dir <- tempfile("fuzz-files")
  dir.create(file_dir)
  file_json <- file.path(file_dir, "doc.json")
  writeBin(charToRaw(enc2utf8(source)), file_json)
  file_latin1 <- file.path(file_dir, "latin1.json")
  writeBin(iconv(list(charToRaw('["caf\u00e9"]')), "UTF-8", "latin1", toRaw = TRUE)[[1]], file_latin1)
  file_missing <- file.path(file_dir, "missing.json")
  world_query_directive <- query_new(json, '((string) @s (#set! kind "text") (#match? @s "x"))')
  # A package of R code for the index and renames.
  pkg_dir <- file.path(tempfile("fuzz-pkg"), "toy")
  dir.create(file.path(pkg_dir, "R"), recursive = TRUE)
  writeLines(c("Package: toy", "Version: 0.1"), file.path(pkg_dir, "DESCRIPTION"))
  writeLines("export(f)", file.path(pkg_dir, "NAMESPACE"))
  writeLines(c("f <- function(x) g(x) + 1", "g <- function(y) paste(y)"), file.path(pkg_dir, "R", "f.R"))
  index_obj <- tryCatch(code_index(pkg_dir), error = function(e) NULL)
  # Lint rules of the JSON grammar, and their findings in the JSON file.
  rule_obj <- lint_rule("number", "(number) @lint", "A number, {lint}.", language = json)
  rules_obj <- lint_rules(rule_obj, lint_rule("nulls", "(null) @lint", "A null.", language = json))
  rules_yaml <- tempfile(fileext = ".yml")
  writeLines(c("- id: number", "  pattern: (number) @lint", "  message: A number.", "  language: json"),
    rules_yaml)
  report_path <- tempfile(fileext = ".report")

  fresh <- list(
    parser_fresh = function() parser_new(json),
    into_dir = function() tempfile("fuzz-into-"),
    env = function() new.env(),
    tamper_parser_language_null = function() parser_copy("language", NULL),
    tamper_parser_handle_null = function() parser_copy("handle", NULL),
    tamper_parser_ranges = function() parser_copy("ranges", "x"),
    tamper_parser_interrupted = function() parser_copy("interrupted", 42)
  )
  world <- list(
    # languages, parsers, trees, nodes, cursors, queries
    lang_handle = json, lang_obj = lang_obj, lang_other = other,
    lang_other_handle = other$handle,
    parser = parser, parser_other = parser_new(other),
    parser_ranges = parser_set_included_ranges(parser_new(json), ranges(c(0, 20), c(30, 40))),
    tree = tree, tree_missing = tree_missing, tree_other = tree_other,
    tree_from_file = parse_file(file_json, json),
    tree_orphan = node_orphan$tree,
    root = root, node_pair = at("pair"), node_string = descend(at("string"), "string"),
    node_number = at("number"), node_error = at("ERROR"), node_comment = at("comment"),
    node_missing = node_missing, node_offset = tree_root(tree, 7, c(2, 3)),
    node_other = node_child(tree_root(tree_other), 1), node_orphan = node_orphan,
    node_capture = captures$node[[1]], node_of_cursor = cursor_node(cursor_moved),
    cursor = cursor, cursor_moved = cursor_moved,
    cursor_other = cursor_new(tree_root(tree_other)),
    cursor_offset = cursor_new(tree_root(tree, 3, c(1, 1))),
    query = query, query_pred = query_pred, query_nocap = query_new(json, "(null)"),
    query_other = query_new(other, "(_) @any"),
    query_directive = world_query_directive,
    # texts
    text_json = source, text_small = "[1, 2]", text_empty = "", text_missing = "[3",
    text_error = '{"a" 1, ]', text_utf8 = '["\u00e9\u4e2d\U0001f600"]',
    text_long = paste0("[", paste(rep('{"k": [1, "v"]}', 300), collapse = ","), "]"),
    text_nested = paste0(strrep("[", 200), strrep("]", 200)), text_r = other_text,
    text_latin1 = iconv('["caf\u00e9"]', "UTF-8", "latin1"),
    text_accent = "\u00e9", text_bad_utf8 = "[\"\xff\xfe\"]",
    text_bytes = `Encoding<-`("[\"caf\xc3\xa9\"]", "bytes"),
    text_bad_marked = `Encoding<-`("[\"\xc3\x28\"]", "UTF-8"),
    text_truncated = "[\"\xe4\xb8", text_two = c("[1]", "[2]"),
    # documents (a JSON text stands for one where Markdown is not installed)
    document = tryCatch(parse_document(c("```{r}", "x <- 1", "```", "```json", "[1]", "```")),
                        error = function(e) data.frame(language = "json", tree = I(list(tree)))),
    document_empty = data.frame(language = character(), tree = I(list())),
    fmt_ansi = "ansi", fmt_html = "html",
    # code patterns and replacements
    pat_obj = pattern_new(json, '{"a": $X}'), pat_multi = pattern_new(json, "[$$$ITEMS]"),
    pc_ok = '{"a": $X}', pc_multi = "[$$$A, 2]", pc_bad = "[1,", pc_nowhere = '"x$X"',
    rep_template = "[$X]", rep_multi = "[$$$ITEMS, 0]", rep_function = function(m) "null",
    rep_unknown = "$NOPE",
    # query sources
    qs_ok = "(number) @n", qs_fields = "(pair key: (_) @k value: (_) @v)",
    qs_eq = '((string_content) @s (#eq? @s "x\u00e9"))',
    qs_eq_captures = "((pair key: (_) @k value: (_) @v) (#not-eq? @k @v))",
    qs_match = '((string) @s (#match? @s "^.a"))',
    qs_any_of = '((string_content) @s (#any-of? @s "a" "b" "c"))',
    qs_directive = '((null) @n (#set! x "y") (#is? @n local))',
    qs_quantified = '(array (number)+ @ns (#any-eq? @ns "2"))',
    qs_bad_syntax = "(pair key: @", qs_bad_node = "(no_such_node) @x",
    qs_bad_field = "(pair nope: (string))", qs_bad_regex = '((string) @s (#match? @s "["))',
    qs_bad_args = "((string) @s (#eq? @s))", qs_unknown_capture = '((string) @s (#eq? @t "x"))',
    # files and encodings
    path_json = file_json, path_latin1 = file_latin1, path_missing = file_missing,
    path_dir = file_dir, paths_mixed = c(file_json, file_latin1, file_missing),
    path_pkg = pkg_dir, index_obj = index_obj, name_fun = "f", name_param = "x",
    rule_obj = rule_obj, rules_obj = rules_obj, rules_yaml = rules_yaml, report_path = report_path,
    lints_obj = lint_files(file_json, rules_obj), lints_none = lint_text("[]", rules_obj),
    qs_lint = "(number) @lint", msg_plain = "A number.", msg_capture = "A number, {lint}.",
    msg_unknown = "A {nope}.", sev_style = "style", sev_error = "error",
    where_all = function(m) rep(TRUE, nrow(m)), fmt_json = "json", fmt_sarif = "sarif",
    fmt_checkstyle = "checkstyle", fmt_github = "github",
    enc_latin1 = "latin1", enc_utf16 = "UTF-16LE", enc_utf8 = "utf-8",
    # names
    name_json = "json", name_r = "r", name_nope = "nope", name_path = "../json",
    name_upper = "JSON", name_pair = "pair", names_fields = c("key", "value"),
    names_unknown = c("ERROR", "nope"), name_key = "key", name_value = "value",
    name_nope = "nope",
    # numbers
    num0 = 0, num1 = 1, num2 = 2, num3 = 3, num5 = 5, num12 = 12, num40 = 40, num100 = 100,
    num1000 = 1000, num1e6 = 1e6, num65534 = 65534, num65535 = 65535, num65536 = 65536,
    int1 = 1L, num1_5 = 1:5, num0_3 = 0:3, num1_3 = c(1, 2, 3), num3_1 = c(3, 1),
    t_ms = 0.001, t_tiny = 1e-7, minus1 = -1, minus_huge = -1e300, inf = Inf,
    minus_inf = -Inf, huge = 1e300, int_max = .Machine$integer.max, num2_31 = 2^31,
    num2_32 = 2^32, num2_53 = 2^53, frac = 1.5, na_in_vector = c(1, NA),
    point00 = c(0, 0), point05 = c(0, 5), point10 = c(1, 0), point_far = c(1000, 3),
    range_open = c(3, Inf), prange = list(start = c(0, 2), end = c(0, 9)),
    prange_open = list(start = c(0, 5), end = c(Inf, Inf)),
    prange_empty = list(start = c(0, 0), end = c(0, 0)),
    cap_key = "key", cap_value = "value", cap_n = "n", cap_k = "k", cap_s = "s",
    point_negative = c(-1, 0), point_na = c(NA, 1), point_three = c(0, 1, 2),
    point_frac = c(0.5, 0), point_chr = c("0", "0"),
    # edits and ranges
    edit_zero = edit(rep(0, 9)), edit_tail = edit(10, 12, 11, 0, 10, 0, 12, 0, 11),
    edit_list = as.list(edit(1, 1, 1, 0, 1, 0, 1, 0, 1)), edit_short = edit(1, 2, 3),
    edit_unnamed = rep(0, 9), edit_negative = edit(-1, 0, 0, 0, 0, 0, 0, 0, 0),
    edit_outside = edit(0, 1e6, 1e6, 0, 0, 0, 1e6, 0, 1e6),
    edit_chr = as.character(edit(rep(0, 9))), edit_na = edit(NA, 0, 0, 0, 0, 0, 0, 0, 0),
    ranges_one = ranges(c(0, 10)), ranges_two = ranges(c(0, 5), c(8, 30)),
    ranges_none = ranges(c(0, 1))[0, ], ranges_int = data.frame(
      start_byte = 0L, start_row = 0L, start_col = 0L, end_byte = 4L, end_row = 0L, end_col = 4L
    ),
    ranges_extra = cbind(ranges(c(1, 9)), note = "x"),
    ranges_reversed = ranges(c(10, 2)), ranges_overlap = ranges(c(0, 10), c(5, 20)),
    ranges_missing_col = ranges(c(0, 10))[, -2], ranges_na = ranges(c(NA, 10)),
    ranges_negative = ranges(c(-5, 10)), ranges_huge = ranges(c(0, 2^40)),
    ranges_chr = data.frame(lapply(ranges(c(0, 10)), as.character)),
    ranges_list = as.list(ranges(c(0, 10))),
    # malformed values of any role
    null = NULL, logical0 = logical(), integer0 = integer(), double0 = double(),
    character0 = character(), raw0 = raw(), list0 = list(), na = NA,
    na_integer = NA_integer_, na_real = NA_real_, na_character = NA_character_, nan = NaN,
    true = TRUE, false = FALSE, complex = 1i, int_vector = 1:3, chr_vector = c("a", "b"),
    list2 = list(1, "a"), symbol = quote(x), closure = function(x) x, builtin = sum,
    formula = y ~ x, data_frame = data.frame(a = 1), factor = factor("a"),
    matrix = matrix(1:4, 2), date = Sys.Date(),
    raw1 = as.raw(1), raw31 = as.raw(1:31), raw32 = as.raw(1:32), raw33 = as.raw(1:33),
    raw64 = as.raw(1:64),
    node_list = node_children(root), captures = captures,
    node_list_absent = node_parent(c(root, at("pair"), root)),
    matches = query_matches(query, root), symbols_df = language_symbols(json),
    predicates = query_predicates(world_query_directive),
    # restored from a saved workspace
    restored_parser = api_restore(parser), restored_tree = api_restore(tree),
    restored_node = api_restore(root), restored_cursor = api_restore(cursor),
    restored_query = api_restore(query), restored_lang_obj = api_restore(lang_obj),
    restored_lang_handle = api_restore(json),
    restored_node_list = api_restore(node_children(root)),
    # fields replaced
    tamper_node_value_short = tamper(root, "value", as.raw(1:31)),
    tamper_node_value_chr = tamper(root, "value", "abc"),
    tamper_node_no_tree = tamper(root, "tree", NULL),
    tamper_node_tree_parser = tamper(root, "tree", parser),
    tamper_node_shift_chr = tamper(root, "shift", "a"),
    tamper_node_shift_neg = tamper(at("pair"), "shift", -5),
    tamper_node_shift_huge = tamper(at("pair"), "shift", 1e10),
    tamper_node_shift_na = tamper(at("pair"), "shift", NA),
    tamper_node_unclassed = unclass(root), tamper_node_list = list(value = root$value),
    tamper_tree_text_short = tamper(tree, "text", "[]"),
    tamper_tree_text_na = tamper(tree, "text", NA_character_),
    tamper_tree_text_num = tamper(tree, "text", 1),
    tamper_tree_language_null = tamper(tree, "language", NULL),
    tamper_tree_handle_null = tamper(tree, "handle", NULL),
    tamper_tree_unclassed = unclass(tree),
    tamper_cursor_tree_null = tamper(cursor, "tree", NULL),
    tamper_cursor_shift_chr = tamper(cursor, "shift", "a"),
    tamper_query_predicates = tamper(query_pred, "predicates", list("x")),
    tamper_query_capture_names = tamper(query, "capture_names", 1:3),
    tamper_query_language_null = tamper(query, "language", NULL),
    tamper_query_source_na = tamper(query, "source", NA_character_),
    tamper_lang_name_null = tamper(lang_obj, "name", NULL),
    tamper_lang_name_num = tamper(lang_obj, "name", 1),
    tamper_lang_handle_null = tamper(lang_obj, "handle", NULL),
    tamper_lang_unclassed = unclass(lang_obj),
    tamper_node_value_random = tamper(root, "value", as.raw(sample(0:255, 32, replace = TRUE))),
    tamper_node_value_forged = tamper(at("pair"), "value", forged_value(at("pair")$value)),
    tamper_node_value_other = tamper(root, "value", node_child(tree_root(tree_other), 1)$value),
    tamper_node_tree_other = tamper(at("pair"), "tree", tree_other),
    tamper_node_list_tree_other = tamper(node_children(root), "tree", tree_other),
    tamper_node_list_values = tamper(node_children(at("pair")), "values",
                                     forged_value(at("pair")$value)),
    tamper_tree_handle_parser = tamper(tree, "handle", parser$handle),
    tamper_cursor_handle_query = tamper(cursor, "handle", query$handle),
    tamper_query_handle_tree = tamper(query, "handle", tree$handle),
    tamper_lang_handle_parser = tamper(lang_obj, "handle", parser$handle),
    tamper_lang_handle_cursor = tamper(lang_obj, "handle", cursor$handle),
    parser_handle = parser$handle, tree_handle = tree$handle
  )
  # Tampered nodes also reach the node functions through valid trees: the
  # orphan's own tree object must still be live after the collections.
  stopifnot(!identical(node_orphan$tree$handle, methods::new("externalptr")))
  list(values = world, fresh = fresh)
}

api_kinds_of_world <- function(world) c(names(world$values), names(world$fresh), "missing")

# A plan: `n` calls drawn from `seed`. A third of the calls are valid, a
# third have one argument replaced by a malformed value, and in the rest
# each argument is malformed with even odds.
api_plan <- function(seed, n) {
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (is.null(old)) rm(".Random.seed", envir = globalenv())
          else assign(".Random.seed", old, globalenv()))
  set.seed(seed)
  funs <- sort(names(api_signatures))
  lapply(seq_len(n), function(i) {
    fun <- sample(funs, 1)
    roles <- api_signatures[[fun]]
    good <- vapply(roles, function(role) sample(api_good_kinds[[role]], 1), "")
    mode <- sample(c("valid", "one", "mixed"), 1)
    args <- good
    if (mode == "one" && length(args) > 0) {
      at <- sample(length(args), 1)
      args[at] <- sample(api_bad_kinds, 1)
    } else if (mode == "mixed") {
      bad <- stats::runif(length(args)) < 0.5
      args[bad] <- sample(api_bad_kinds, sum(bad), replace = TRUE)
    }
    list(fun = fun, args = args)
  })
}

# Every argument of every function given every malformed kind, the other
# arguments drawn from their valid kinds: a call for each (function,
# argument, kind), in an order drawn from `seed`.
api_sweep_plan <- function(seed) {
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (is.null(old)) rm(".Random.seed", envir = globalenv())
          else assign(".Random.seed", old, globalenv()))
  set.seed(seed)
  plan <- list()
  for (fun in sort(names(api_signatures))) {
    roles <- api_signatures[[fun]]
    for (at in seq_along(roles)) {
      for (kind in api_bad_kinds) {
        args <- vapply(roles, function(role) sample(api_good_kinds[[role]], 1), "")
        args[at] <- kind
        plan[[length(plan) + 1L]] <- list(fun = fun, args = args)
      }
    }
  }
  plan[sample(length(plan))]
}

api_describe <- function(call) {
  sprintf("%s(%s)", call$fun, paste0(names(call$args), " = ", call$args, collapse = ", "))
}

# The kind under which a result can be fed to later calls.
api_result_kind <- function(value) {
  if (inherits(value, "quillmoss_node")) return("result_node")
  if (inherits(value, "quillmoss_tree")) return("result_tree")
  if (inherits(value, "quillmoss_parser")) return("result_parser")
  if (inherits(value, "quillmoss_cursor")) return("result_cursor")
  if (inherits(value, "quillmoss_query")) return("result_query")
  if (inherits(value, "quillmoss_language")) return("result_language")
  NA_character_
}

# Runs a plan in this process. `progress` is a file that gets the index of
# each call before it is made, so that a parent can name the call that
# killed its child. Returns the counts of outcomes and a table of the calls
# that raised an error of another class than quillmoss_error or a warning.
api_run <- function(plan, progress = NULL) {
  # A malformed argument can name a file to write (a report, say): it lands
  # in a scratch folder, never where the tests run.
  scratch <- tempfile("fuzz-api-wd-")
  dir.create(scratch)
  old_wd <- setwd(scratch)
  on.exit(setwd(old_wd), add = TRUE)
  world <- api_world()
  # plot() draws on a scratch device that renders any Unicode text: the PDF
  # device warns about characters outside its fonts, which is the device's
  # limit and not a fault of the package.
  if (capabilities("cairo")) {
    grDevices::png(tempfile(fileext = ".png"), type = "cairo")
  } else {
    grDevices::pdf(NULL)
  }
  on.exit(grDevices::dev.off(), add = TRUE)
  recent <- list()
  con <- if (!is.null(progress)) file(progress, "w")
  if (!is.null(con)) on.exit(close(con), add = TRUE)
  value_of <- function(kind) {
    if (!is.null(world$fresh[[kind]])) return(world$fresh[[kind]]())
    if (startsWith(kind, "result_")) {
      pool <- recent[[kind]]
      if (length(pool) == 0) return(world$values[[kind]])
      # Chosen by the call's index, not drawn: a run replays exactly.
      return(pool[[1L + i %% length(pool)]])
    }
    world$values[[kind]]
  }
  world$values$result_node <- world$values$root
  world$values$result_tree <- world$values$tree
  world$values$result_parser <- world$values$parser
  world$values$result_cursor <- world$values$cursor
  world$values$result_query <- world$values$query
  world$values$result_language <- world$values$lang_obj
  counts <- c(value = 0L, quillmoss_error = 0L, other_error = 0L, warning = 0L)
  findings <- list()
  ns <- asNamespace("quillmoss")
  for (i in seq_along(plan)) {
    call <- plan[[i]]
    if (!is.null(con)) {
      writeLines(as.character(i), con)
      flush(con)
    }
    # Collections among the calls run the finalizers of dropped results
    # while older nodes of their trees are still in use.
    if (i %% 100 == 0) invisible(gc())
    given <- call$args[call$args != "missing"]
    tampered <- any(startsWith(call$args, "tamper_"))
    args <- lapply(given, value_of)
    warned <- NULL
    value <- tryCatch(
      withCallingHandlers(
        do.call(get(call$fun, ns), args, quote = TRUE),
        warning = function(w) {
          # Files that fail are a result of the functions for many files,
          # told by this warning, not a malformed argument; so is a text
          # that names a file, which the user is warned may be a mistake.
          if (!inherits(w, c("quillmoss_files_warning", "quillmoss_path_warning"))) {
            warned <<- c(warned, conditionMessage(w))
          }
          invokeRestart("muffleWarning")
        }
      ),
      error = function(e) e
    )
    finding <- NULL
    if (inherits(value, "error")) {
      if (inherits(value, "quillmoss_error")) {
        counts[["quillmoss_error"]] <- counts[["quillmoss_error"]] + 1L
      } else {
        counts[["other_error"]] <- counts[["other_error"]] + 1L
        finding <- c(outcome = "error", class = class(value)[[1]], message = conditionMessage(value))
      }
    } else {
      counts[["value"]] <- counts[["value"]] + 1L
      # A result of a changed object may carry the change on (a node of a
      # changed node keeps its fields): it is not fed to later calls.
      kind <- if (tampered) NA_character_ else api_result_kind(value)
      if (!tampered && is.na(kind) && inherits(value, "quillmoss_node_list") && length(value) > 0) {
        value <- value[[1]]
        kind <- "result_node"
      }
      if (!is.na(kind)) recent[[kind]] <- c(list(value), utils::head(recent[[kind]], 15L))
    }
    if (!is.null(warned)) {
      counts[["warning"]] <- counts[["warning"]] + 1L
      finding <- rbind(finding, c(outcome = "warning", class = "warning",
                                  message = paste(unique(warned), collapse = " | ")))
    }
    if (!is.null(finding)) {
      findings[[length(findings) + 1L]] <- data.frame(
        index = i, call = api_describe(call), tampered = tampered,
        matrix(finding, ncol = 3, dimnames = list(NULL, c("outcome", "class", "message")))
      )
    }
  }
  # Finalizers run in collections: everything made here is dropped and
  # collected while the parent still watches this process.
  world <- recent <- NULL
  invisible(gc())
  invisible(gc())
  list(counts = c(calls = length(plan), counts), findings = do.call(rbind, findings))
}

# The plan of a batch: the sweep drawn from `seed` when `n` is NA, else
# `n` random calls.
api_plan_of <- function(seed, n) if (is.na(n)) api_sweep_plan(seed) else api_plan(seed, n)

# Runs batches (`seeds` and `n`, one child R process each, `workers`
# children at a time) and returns, per batch, the counts of outcomes or the
# call that the child died in, and all findings.
api_batches <- function(seeds, n, helper, workers = 2, timeout = 600) {
  n <- rep_len(n, length(seeds))
  start <- function(k) {
    progress <- tempfile("fuzz-api-progress-")
    errors <- tempfile("fuzz-api-stderr-")
    process <- callr::r_bg(function(helper, seed, n, progress) {
      source(helper, local = TRUE)
      api_run(api_plan_of(seed, n), progress)
    }, args = list(helper = helper, seed = seeds[[k]], n = n[[k]], progress = progress),
    package = FALSE, supervise = TRUE, stdout = NULL, stderr = errors)
    list(seed = seeds[[k]], n = n[[k]], process = process, progress = progress,
         errors = errors, started = Sys.time())
  }
  finish <- function(job) {
    on.exit(unlink(c(job$progress, job$errors)))
    plan <- if (is.na(job$n)) "sweep" else "random"
    result <- tryCatch(job$process$get_result(), error = function(e) e)
    if (!inherits(result, "error")) {
      return(list(
        row = data.frame(seed = job$seed, plan = plan, t(result$counts), crash = NA_character_),
        findings = if (!is.null(result$findings)) cbind(seed = job$seed, plan = plan, result$findings)
      ))
    }
    at <- suppressWarnings(as.integer(utils::tail(readLines(job$progress), 1)))
    what <- if (length(at) == 1 && !is.na(at)) {
      sprintf("call %d: %s", at, api_describe(api_plan_of(job$seed, job$n)[[at]]))
    } else {
      "before the first call"
    }
    # R's own report of a fatal signal, or a sanitizer's, from the child's
    # stderr; the rest of it is callr's traceback.
    stderr <- if (file.exists(job$errors)) readLines(job$errors, warn = FALSE)
    report <- grep("\\*\\*\\*|address|cause|Sanitizer|runtime error", stderr, value = TRUE)
    detail <- paste(c(conditionMessage(result), utils::head(trimws(report), 3)), collapse = " ")
    list(row = data.frame(seed = job$seed, plan = plan, calls = if (length(at) == 1) at else 0L,
                          value = NA_integer_, quillmoss_error = NA_integer_,
                          other_error = NA_integer_, warning = NA_integer_,
                          crash = paste0(what, " -- ", detail)),
         findings = NULL)
  }
  pending <- seq_along(seeds)
  running <- list()
  done <- list()
  while (length(pending) > 0 || length(running) > 0) {
    while (length(running) < workers && length(pending) > 0) {
      running[[length(running) + 1L]] <- start(pending[[1]])
      pending <- pending[-1]
    }
    still <- list()
    for (job in running) {
      if (job$process$is_alive() &&
          as.numeric(difftime(Sys.time(), job$started, units = "secs")) > timeout) {
        job$process$kill()
      }
      if (job$process$is_alive()) {
        still[[length(still) + 1L]] <- job
      } else {
        done[[length(done) + 1L]] <- finish(job)
      }
    }
    running <- still
    if (length(running) > 0) Sys.sleep(0.05)
  }
  rows <- do.call(rbind, lapply(done, `[[`, "row"))
  list(results = rows[order(rows$plan, rows$seed), ],
       findings = do.call(rbind, lapply(done, `[[`, "findings")))
}

# Objects given a forged runtime address: what the class contract covers
# (their fields are not for users to change) and R code cannot check. Each
# case is code run in a child of its own, against `world`.
api_forged_cases <- function() {
  list(
    "node value of 32 random bytes" = quote({
      node <- world$values$root
      node$value <- as.raw(sample(0:255, 32, replace = TRUE))
      node_type(node)
    }),
    "node value of a collected tree, with a live tree" = quote({
      node <- world$values$node_orphan
      donor <- local({
        tree <- parse_text("[[1], [2]]", quillmoss.json::language())
        tree_root(tree)$value
      })
      invisible(gc())
      node$value <- donor
      node_text(node)
      node_sexpr(node)
    }),
    "node value of another tree, that tree live" = quote({
      node <- world$values$root
      node$value <- world$values$node_other$value
      c(node_type(node), node_text(node))
    }),
    "tree handle replaced by a parser handle" = quote({
      tree <- world$values$tree
      tree$handle <- world$values$parser$handle
      tree_root(tree)
    }),
    "parser handle replaced by a tree handle" = quote({
      parser <- parser_new(quillmoss.json::language())
      parser$handle <- world$values$tree$handle
      parser_parse(parser, "[1]")
    }),
    "language handle replaced by a parser handle" = quote({
      language <- world$values$lang_obj
      language$handle <- world$values$parser$handle
      language_symbol_name(language, 1)
    }),
    "language_new() given a parser handle" = quote({
      language_symbols(language_new(world$values$parser$handle, "x"))
    }),
    "query handle replaced by a tree handle" = quote({
      query <- world$values$query
      query$handle <- world$values$tree$handle
      query_captures(query, world$values$root)
    }),
    "cursor handle replaced by a query handle" = quote({
      cursor <- world$values$cursor
      cursor$handle <- world$values$query$handle
      cursor_goto_first_child(cursor)
    }),
    "node given another tree, its own tree collected" = quote({
      node <- local({
        tree <- parse_text('{"a": [1, 2, 3]}', quillmoss.json::language())
        node_child(tree_root(tree), 1)
      })
      node$tree <- world$values$tree
      invisible(gc())
      junk <- lapply(1:50, function(i) parse_text(paste0("[", i, "]"), quillmoss.json::language()))
      node_child_count(node)
    }),
    "node list given another tree, its own tree collected" = quote({
      nodes <- local({
        tree <- parse_text('{"a": [1, 2, 3]}', quillmoss.json::language())
        node_children(node_child(tree_root(tree), 1))
      })
      nodes$tree <- world$values$tree
      invisible(gc())
      node_text(nodes)
    }),
    "node value with the right tree address and a made-up id" = quote({
      node <- world$values$root
      node$value[17:24] <- as.raw(c(8, 1:7))
      node_sexpr(node)
    }),
    "tree language replaced by another grammar's" = quote({
      tree <- world$values$tree
      tree$language <- world$values$lang_other
      parser_parse(world$values$parser_other, world$values$text_r, old_tree = tree)
    })
  )
}

# Runs one case in a fresh child; the outcome is "value", "quillmoss_error:
# <message>", "error <class>: <message>" or "crash".
api_case_outcome <- function(code, helper) {
  tryCatch(
    callr::r(function(helper, code) {
      source(helper, local = TRUE)
      world <- api_world()
      qm <- asNamespace("quillmoss")
      env <- new.env(parent = globalenv())
      for (name in getNamespaceExports("quillmoss")) assign(name, get(name, qm), env)
      env$world <- world
      outcome <- tryCatch({
        eval(code, env)
        "value"
      }, error = function(e) {
        if (inherits(e, "quillmoss_error")) paste("quillmoss_error:", conditionMessage(e))
        else paste0("error ", class(e)[[1]], ": ", conditionMessage(e))
      })
      invisible(gc())
      invisible(gc())
      outcome
    }, args = list(helper = helper, code = code), timeout = 120, package = FALSE),
    error = function(e) "crash"
  )
}

# Runs every forged case in one child, one after the other (each against a
# fresh world): the outcome of each case, and for a child that died, the
# case it died in.
api_forged_outcomes <- function(helper, cases = api_forged_cases()) {
  progress <- tempfile("fuzz-api-forged-")
  on.exit(unlink(progress))
  result <- tryCatch(
    callr::r(function(helper, cases, progress) {
      source(helper, local = TRUE)
      qm <- asNamespace("quillmoss")
      con <- file(progress, "w")
      on.exit(close(con))
      vapply(names(cases), function(name) {
        writeLines(name, con)
        flush(con)
        env <- new.env(parent = globalenv())
        for (fun in getNamespaceExports("quillmoss")) assign(fun, get(fun, qm), env)
        env$world <- api_world()
        outcome <- tryCatch({
          eval(cases[[name]], env)
          "value"
        }, error = function(e) {
          if (inherits(e, "quillmoss_error")) paste("quillmoss_error:", conditionMessage(e))
          else paste0("error ", class(e)[[1]], ": ", conditionMessage(e))
        })
        invisible(gc())
        outcome
      }, character(1))
    }, args = list(helper = helper, cases = cases, progress = progress), timeout = 300,
    package = FALSE),
    error = function(e) e
  )
  if (!inherits(result, "error")) {
    return(result)
  }
  at <- utils::tail(readLines(progress, warn = FALSE), 1)
  stats::setNames(paste("crash:", conditionMessage(result)), if (length(at) == 1) at else "before the first case")
}
