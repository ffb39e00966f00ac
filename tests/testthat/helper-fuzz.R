# A fuzzer for the registered routines, shared by the bounded test
# (test-fuzz-native.R) and the long run (bench/fuzz.R).
#
# A plan is made from a seed alone: a list of calls, each a routine and, per
# argument, the name of an argument kind. Child R processes carry plans out
# against objects of their own (fuzz_world()), so a crash kills a child, not
# the caller, and the seed with the call index names the call that crashed.
#
# Argument kinds are grouped by the role of the argument they fit ("parser",
# "node", ...). Most arguments are malformed: values of another type, empty,
# NA, negative or huge, handles restored from a saved workspace, live
# handles of another kind (each handle's tag names its kind, and every
# routine refuses another), texts that are not UTF-8. The node values of the
# registered c_ts_node_ routines are raw runtime addresses, which those
# routines take on trust: a node value whose tree is gone, or 32 forged
# bytes, are kept out of plans (fuzz_dangling() runs those in children one
# by one and counts what happens). The node objects of the c_qm_node_
# routines are sealed and checked, and are fuzzed like anything else.

# The role of each argument of each routine, in argument order.
fuzz_signatures <- local({
  node1 <- c(
    "type", "grammar_type", "symbol", "grammar_symbol", "is_named", "is_null",
    "is_error", "is_missing", "is_extra", "has_error", "start_byte",
    "end_byte", "start_point", "end_point", "child_count",
    "named_child_count", "descendant_count", "parse_state",
    "next_parse_state", "parent", "next_sibling", "prev_sibling",
    "next_named_sibling", "prev_named_sibling", "sexpr"
  )
  node_int <- c(
    "child", "named_child", "child_by_field_id", "field_name_for_child",
    "field_name_for_named_child", "first_child_for_byte",
    "first_named_child_for_byte"
  )
  cursor1 <- c("node", "goto_first_child", "goto_next_sibling", "goto_parent",
               "field_name", "depth", "goto_last_child", "goto_previous_sibling",
               "descendant_index", "field_id", "copy")
  query1 <- c("capture_names", "pattern_count", "capture_count",
              "string_count", "predicates")
  c(
    list(
      c_ts_parser_new = character(),
      c_ts_parser_set_language = c("parser", "language"),
      c_ts_parse = c("parser", "text", "old_tree", "timeout"),
      c_ts_parser_set_included_ranges = c("parser", rep("range_column", 6)),
      c_ts_reparse = c("parser", "text", "tree", "timeout",
                       rep("byte", 3), rep("int", 6)),
      c_ts_tree_register_finalizer = "tree",
      c_ts_tree_root_node = "tree",
      c_ts_tree_root_node_with_offset = c("tree", "int", "int", "int"),
      c_ts_tree_included_ranges = "tree",
      c_ts_node_child_by_field = c("node", "name"),
      c_ts_node_text = c("node", "text"),
      c_ts_node_children = c("node", "flag"),
      c_ts_node_descendants_df = c("node", "text"),
      c_ts_node_descendant_for_byte_range = c("node", "int", "int"),
      c_ts_node_named_descendant_for_byte_range = c("node", "int", "int"),
      c_ts_node_descendant_for_point_range = c("node", rep("int", 4)),
      c_ts_node_named_descendant_for_point_range = c("node", rep("int", 4)),
      c_ts_cursor_new = c("node", "anything"),
      c_ts_query_new = c("language", "query_source"),
      c_ts_query_start_byte_for_pattern = c("query", "int"),
      c_ts_query_end_byte_for_pattern = c("query", "int"),
      c_ts_query_captures = c("query", "node"),
      c_ts_query_matches = c("query", "node"),
      c_ts_language_symbol_count = "language",
      c_ts_language_symbol_name = c("language", "int"),
      c_ts_language_symbol_for_name = c("language", "name", "flag"),
      c_ts_language_field_count = "language",
      c_ts_language_field_name_for_id = c("language", "int"),
      c_ts_language_field_id_for_name = c("language", "name"),
      c_ts_language_state_count = "language",
      c_ts_language_next_state = c("language", "int", "int"),
      c_node_object_ok = "anything",
      c_text_edit = c("text", "text"),
      c_ts_cursor_goto_descendant = c("cursor", "int"),
      c_ts_cursor_goto_first_child_for_byte = c("cursor", "int"),
      c_ts_cursor_goto_first_child_for_point = c("cursor", "int", "int"),
      c_ts_cursor_reset = c("cursor", "node", "anything"),
      c_ts_language_name = "language",
      c_ts_language_abi_version = "language",
      c_ts_language_metadata = "language",
      c_ts_language_supertypes = "language",
      c_ts_language_subtypes = c("language", "int"),
      c_ts_language_symbol_type = c("language", "int"),
      c_ts_lookahead_iterator_symbols = c("language", "int"),
      c_ts_tree_print_dot_graph = "tree",
      c_qm_handle_kind = "anything",
      c_qm_node_problem = c("node_object", "flag"),
      c_qm_node_new = c("node", "tree_object", "shift"),
      c_qm_node_list_new = c("node_values", "tree_object", "shift"),
      c_qm_node_list_elt = c("node_object", "int"),
      c_qm_node_list_subset = c("node_object", "int"),
      c_qm_node_list_c = "node_objects",
      c_qm_node_prop = c("node_object", "int"),
      c_qm_node_nav = c("node_object", "int", "int", "int"),
      c_qm_node_children = c("node_object", "flag"),
      c_qm_node_field_name = c("node_object", "int", "flag"),
      c_qm_node_equal = c("node_object", "node_object"),
      c_qm_node_is_ancestor = c("node_object", "node_object"),
      c_ts_parser_parse_with_options = c("parser", "text", "old_tree", "timeout", "anything"),
      c_quillmoss_memory = character(),
      c_qm_revive_handle = c("anything", "anything"),
      c_qm_saved_ranges = "tree",
      c_qm_node_revive = c("node_object", "flag"),
      c_qm_node_descendants = c("node", "text", "shift"),
      c_qm_tree_copy = "tree",
      c_qm_tree_serial = "tree",
      c_qm_tree_changed_ranges = c("tree", "tree", "edit"),
      c_qm_parser_parse_logged = c("parser", "text", "old_tree", "timeout", "edit"),
      c_qm_query_run = c("query", "node_object", "bounds", "flag"),
      c_ts_query_disable_capture = c("query", "name"),
      c_ts_query_disable_pattern = c("query", "int"),
      c_ts_query_is_pattern_rooted = c("query", "int"),
      c_ts_query_is_pattern_non_local = c("query", "int"),
      c_qm_query_spans = c("query", "node_object"),
      c_qm_highlight_render = c("text", "spans", "tags", "tags", "flag"),
      c_qm_tree_changed_ranges_runtime = c("tree", "tree", "edit"),
      c_qm_utf8_text = "bytes",
      c_qm_parse_file = c("parser", "path", "timeout", "limit"),
      c_qm_text_columns_bind = "text_columns",
      c_qm_file_descendants = c("parser", "path", "timeout", "limit"),
      c_qm_file_bytes = c("path", "limit"),
      c_qm_console_text = c("text", "flag"),
      c_qm_edit_problem = c("text", "text", "edit"),
      c_qm_tree_id_new = character(),
      c_qm_files_threads = c("int", "anything", "anything", "anything", "anything", "timeout",
        "limit", "int", "anything"),
      c_qm_allocator_fault = "text",
      c_qm_highlight_spans = c("text", "highlight_entry", "resolver", "int"),
      c_qm_repeated_strings = c("tags", "range_column"),
      c_qm_document_inline_ranges = c("text", rep("range_column", 6)),
      c_qm_wire_pack = c("table", "column_bases", "int"),
      c_qm_wire_unpack = c("wires", "int"),
      c_qm_text_column_sources = "text_column"
    ),
    stats::setNames(rep(list("node"), length(node1)),
                    paste0("c_ts_node_", node1)),
    stats::setNames(rep(list(c("node", "int")), length(node_int)),
                    paste0("c_ts_node_", node_int)),
    stats::setNames(rep(list("cursor"), length(cursor1)),
                    paste0("c_ts_cursor_", cursor1)),
    stats::setNames(rep(list("query"), length(query1)),
                    paste0("c_ts_query_", query1))
  )
})

# The roles that take a handle, and the handle kind each expects.
fuzz_handle_roles <- c(parser = "parser", language = "language",
                       tree = "tree", old_tree = "tree", cursor = "cursor",
                       query = "query")

# Kinds that fit a role (made from the child's objects), by role. A kind is
# a function of the world, so plans name kinds and children make values.
fuzz_good_kinds <- list(
  parser = c("parser", "parser_no_language", "result_parser"),
  language = "language",
  tree = c("tree", "tree_missing", "result_tree"),
  old_tree = c("tree", "tree_missing", "result_tree", "null"),
  cursor = c("cursor", "result_cursor"),
  query = c("query", "query_no_captures", "result_query"),
  node = c("root", "node_pair", "node_string", "node_number", "node_error",
           "node_comment", "node_missing", "node_offset", "result_node"),
  text = c("source", "source_missing", "text_small", "text_empty",
           "text_latin1", "text_two", "text_bad_utf8", "text_truncated_utf8",
           "text_long", "text_nested"),
  query_source = c("query_ok", "query_bad_syntax", "query_bad_node",
                   "query_bad_field", "query_predicate", "text_bad_utf8",
                   "text_empty", "query_unclosed"),
  name = c("name_key", "name_value", "name_error", "name_string",
           "text_empty", "na_character", "text_bad_utf8"),
  flag = c("true", "false", "na", "zero_int", "text_small"),
  int = c("int0", "int1", "int2", "int5", "int12", "int40", "minus1",
          "na_integer", "int65535", "int65536", "int_max", "double_frac",
          "double_2_32", "na_real", "inf"),
  byte = c("byte0", "byte1", "byte5", "byte12", "byte_2_32", "byte_frac",
           "minus1", "na_real", "nan", "inf", "huge"),
  timeout = c("timeout0", "timeout1", "timeout_long", "minus1", "na_real",
              "nan", "inf", "tiny"),
  range_column = c("ranges_empty", "ranges_one", "ranges_two",
                   "ranges_reversed", "ranges_na", "ranges_negative",
                   "ranges_huge", "ranges_int", "ranges_three"),
  anything = c("tree", "null", "text_small", "node_object", "parser", "language"),
  node_object = c("node_object", "node_object_offset", "node_list_object",
                  "node_list_absent", "result_node_object"),
  node_objects = c("node_objects", "list0"),
  node_values = c("root", "node_pair", "node_values_list", "node_values_raw"),
  tree_object = c("tree_object", "tree_object_missing"),
  shift = c("int0", "int5", "byte0", "byte12"),
  edit = c("null", "edit_small", "edit_reversed", "edit_past_end"),
  bounds = c("bounds_none", "bounds_bytes", "bounds_points", "bounds_limit", "bounds_deadline",
             "bounds_half", "bounds_reversed", "bounds_negative"),
  spans = c("spans_none", "spans_nested", "spans_past_end", "spans_unordered", "spans_huge",
            "spans_class_out", "spans_negative", "spans_uneven", "spans_doubles"),
  tags = c("tags_two", "tags_empty", "tags_na", "character0"),
  bytes = c("raw0", "raw31", "bytes_source", "bytes_marked", "bytes_nul", "bytes_bad_utf8"),
  limit = c("byte0", "byte12", "huge", "inf", "minus1", "na_real", "nan"),
  path = c("path_source", "path_long", "path_empty", "path_nul", "path_bad_utf8", "path_missing",
           "path_directory", "text_empty", "na_character", "text_two"),
  text_columns = c("texts_lazy", "texts_read", "texts_bound", "texts_mixed", "texts_changed",
                   "list0", "list2"),
  highlight_entry = c("entry_plain", "entry_injecting", "entry_short", "entry_bad_classes",
                      "entry_wrong_handle", "entry_restored"),
  resolver = c("resolve_none", "resolve_self", "resolve_error", "resolve_garbage", "closure"),
  text_column = c("texts_lazy_one", "texts_read_one", "texts_changed_one", "tags_two"),
  table = c("table_descendants", "table_mixed", "table_uneven", "list0"),
  column_bases = c("bases_descendants", "bases_mixed", "bases_forward"),
  wires = c("wires_one", "wires_three", "wires_shapes", "wires_truncated", "wires_long", "wires_kind",
            "wires_span", "wires_base", "wires_codes", "wires_text", "wires_rows", "list0")
)

# Malformed values of every role. Restored handles of any kind are safe in
# any handle slot: their address is null, which every check catches.
fuzz_bad_kinds <- c(
  "null", "logical0", "integer0", "double0", "character0", "raw0", "list0",
  "na", "na_integer", "na_real", "na_character", "nan", "inf", "minus_inf",
  "minus1", "int_max", "double_2_31", "double_2_32", "double_2_53", "huge",
  "minus_huge", "raw1", "raw31", "raw33", "raw64", "text_bad_utf8",
  "text_two", "list2", "symbol", "env", "closure", "builtin", "formula",
  "data_frame", "factor", "complex", "int_vector",
  "restored_parser", "restored_tree", "restored_cursor", "restored_query",
  "restored_language",
  "parser", "tree", "cursor", "query", "language"
)

# Live handles of each kind, for the wrong-kind runs.
fuzz_live_handles <- c(parser = "parser", tree = "tree", cursor = "cursor",
                       query = "query", language = "language")

fuzz_routine <- function(name) get(name, envir = asNamespace("quillmoss"))

# The objects a child fuzzes with. Every tree stays reachable from the world
# for the child's whole life, so no node value in it ever dangles.
fuzz_world <- function() {
  call <- function(name, ...) .Call(fuzz_routine(name), ...)
  lang <- quillmoss.json::language()
  parser <- call("c_ts_parser_new")
  call("c_ts_parser_set_language", parser, lang)
  parse <- function(text) {
    tree <- call("c_ts_parse", parser, text, NULL, 0)
    call("c_ts_tree_register_finalizer", tree)
    tree
  }
  source <- '{"a": [1, 2.5, "x\u00e9"], "b": {"c": null}, "e": [1 2]} // c'
  source_missing <- "[3"
  tree <- parse(source)
  tree_missing <- parse(source_missing)
  root <- call("c_ts_tree_root_node", tree)
  nodes <- list()
  collect <- function(node) {
    nodes[[length(nodes) + 1L]] <<- node
    for (child in call("c_ts_node_children", node, FALSE)) collect(child)
  }
  collect(root)
  types <- vapply(nodes, function(n) call("c_ts_node_type", n), "")
  first <- function(type) nodes[[match(type, types)]]
  missing_root <- call("c_ts_tree_root_node", tree_missing)
  missing_array <- call("c_ts_node_named_child", missing_root, 0L)
  node_missing <- call("c_ts_node_child", missing_array, 2L)
  stopifnot(call("c_ts_node_is_missing", node_missing))

  query <- call("c_ts_query_new", lang,
                "(pair key: (string) @key value: (_) @value) (number) @n (ERROR) @e")
  query_no_captures <- call("c_ts_query_new", lang, "(null)")
  cursor <- call("c_ts_cursor_new", root, tree)
  parser_no_language <- call("c_ts_parser_new")
  restored <- function(handle) unserialize(serialize(handle, NULL))
  ranges <- function(...) as.numeric(c(...))
  # Files to read, one of each kind the file routine tells apart.
  file_dir <- tempfile("fuzz-files")
  dir.create(file_dir)
  file_of <- function(name, bytes) {
    path <- file.path(file_dir, name)
    writeBin(bytes, path)
    path
  }
  source_bytes <- charToRaw(enc2utf8(source))
  long_bytes <- charToRaw(paste0("[", paste(rep('{"k": [1, "v"]}', 5000), collapse = ","), "]"))
  ints <- c(int0 = 0L, int1 = 1L, int2 = 2L, int5 = 5L, int12 = 12L,
            int40 = 40L, int65535 = 65535L, int65536 = 65536L)
  bytes <- c(byte0 = 0, byte1 = 1, byte5 = 5, byte12 = 12)

  world <- list(
    parser = parser, parser_no_language = parser_no_language,
    language = lang, tree = tree, tree_missing = tree_missing,
    cursor = cursor, query = query, query_no_captures = query_no_captures,
    root = root, node_pair = first("pair"), node_string = first("string"),
    node_number = first("number"), node_error = first("ERROR"),
    node_comment = first("comment"), node_missing = node_missing,
    node_offset = call("c_ts_tree_root_node_with_offset", tree, -5L, -1L, 3L),
    source = source, source_missing = source_missing,
    text_small = "[1, 2]", text_empty = "",
    text_latin1 = iconv('["caf\u00e9"]', "UTF-8", "latin1"),
    text_two = c('{"k": 1}', "[2]"),
    text_bad_utf8 = "[\"\xff\xfe\x80\"]",
    text_truncated_utf8 = "[\"\xc3",
    text_long = paste0("[", paste(rep('{"k": [1, "v"]}', 200), collapse = ","), "]"),
    text_nested = paste0(strrep("[", 300), strrep("]", 300)),
    query_ok = "(array (number) @n) @a",
    query_bad_syntax = "(pair key: @",
    query_bad_node = "(no_such_node) @x",
    query_bad_field = "(pair nope: (string))",
    query_predicate = '((string) @s (#eq? @s "x"))',
    query_unclosed = "[(number) (string)",
    name_key = "key", name_value = "value", name_error = "ERROR",
    name_string = "string", na_character = NA_character_,
    true = TRUE, false = FALSE, na = NA, zero_int = 0L,
    minus1 = -1L, na_integer = NA_integer_, int_max = .Machine$integer.max,
    double_frac = 3.9, double_2_31 = 2^31, double_2_32 = 2^32,
    double_2_53 = 2^53, na_real = NA_real_, nan = NaN, inf = Inf,
    minus_inf = -Inf, huge = 1e300, minus_huge = -1e300,
    byte_2_32 = 2^32 - 1, byte_frac = 4.7,
    timeout0 = 0, timeout1 = 1, timeout_long = 1e7, tiny = 1e-300,
    ranges_empty = numeric(), ranges_one = ranges(0), ranges_two = ranges(0, 20),
    ranges_reversed = ranges(20, 0), ranges_na = NA_real_,
    ranges_negative = -3, ranges_huge = 2^32 + 7, ranges_int = 0:1,
    ranges_three = ranges(1, 2, 3),
    edit_small = ranges(1, 2, 3, 0, 1, 0, 2, 0, 3),
    edit_reversed = ranges(5, 2, 3, 0, 5, 0, 2, 0, 3),
    edit_past_end = ranges(40, 2^32 - 1, 2^32 - 1, 0, 40, 7, 9, 2^31, 2^31),
    bounds_none = rep(NA_real_, 9), bounds_bytes = c(0, Inf, rep(NA, 7)),
    bounds_points = c(NA, NA, 0, 2, 0, 0, NA, NA, NA), bounds_limit = c(rep(NA, 6), 1, 0, NA),
    bounds_deadline = c(rep(NA, 8), 1), bounds_half = c(3, rep(NA, 8)),
    bounds_reversed = c(9, 2, rep(NA, 7)), bounds_negative = c(rep(NA, 7), -1, NA),
    spans_none = list(integer(), integer(), integer(), integer()),
    spans_nested = list(c(0L, 2L), c(20L, 4L), c(1L, 2L), c(0L, 0L)),
    spans_past_end = list(c(5L, 90L), c(1000L, 2147483647L), c(2L, 1L), c(1L, 0L)),
    spans_unordered = list(c(9L, 0L, 3L), c(12L, 30L, 4L), c(1L, 0L, NA), c(0L, 2L, 1L)),
    spans_huge = list(rep(0:20, 50L), rep(40:60, 50L), rep(c(1L, 2L, 0L), 350L), rep(0:6, 150L)),
    spans_class_out = list(1L, 3L, 99L, 0L), spans_negative = list(-4L, 3L, 1L, 0L),
    spans_uneven = list(1:3, 4L, 1L, 0L), spans_doubles = list(0, 3, 1, 0),
    tags_two = c("<a>", "</b>"), tags_empty = c("", ""), tags_na = c("<a>", NA),
    null = NULL, logical0 = logical(), integer0 = integer(),
    double0 = double(), character0 = character(), raw0 = raw(),
    list0 = list(), raw1 = as.raw(1), raw31 = as.raw(1:31),
    raw33 = as.raw(1:33), raw64 = as.raw(1:64), list2 = list(1, "a"),
    symbol = quote(x), env = new.env(), closure = function(x) x,
    builtin = sum, formula = y ~ x, data_frame = data.frame(a = 1),
    factor = factor("a"), complex = 1i, int_vector = 1:3,
    restored_parser = restored(parser), restored_tree = restored(tree),
    restored_cursor = restored(cursor), restored_query = restored(query),
    restored_language = restored(lang),
    bytes_source = source_bytes,
    bytes_marked = c(as.raw(c(0xEF, 0xBB, 0xBF)), source_bytes),
    bytes_nul = c(source_bytes[1:5], as.raw(0), source_bytes),
    bytes_bad_utf8 = c(source_bytes[1:5], as.raw(c(0xE0, 0x80, 0x80))),
    path_source = file_of("source.json", source_bytes),
    path_long = file_of("long.json", long_bytes),
    path_empty = file_of("empty.json", raw()),
    path_nul = file_of("nul.json", c(source_bytes, as.raw(0))),
    path_bad_utf8 = file_of("bad.json", c(as.raw(0xFF), source_bytes)),
    path_missing = file.path(file_dir, "missing.json"),
    path_directory = file_dir
  )
  # Node objects as the R layer makes them, through the routines that make
  # them; a list with an absent node (the root's parent).
  tree_object <- structure(list(handle = tree, text = source, language = NULL),
                           class = "quillmoss_tree")
  tree_object_missing <- structure(list(handle = tree_missing, text = source_missing,
                                        language = NULL), class = "quillmoss_tree")
  node_object <- call("c_qm_node_new", first("pair"), tree_object, 0)
  node_list_object <- call("c_qm_node_list_new", nodes, tree_object, 0)
  objects <- list(
    tree_object = tree_object, tree_object_missing = tree_object_missing,
    node_object = node_object,
    node_object_offset = call("c_qm_node_new", world$node_offset, tree_object, 0),
    node_list_object = node_list_object,
    node_list_absent = call("c_qm_node_nav", node_list_object, 1L, NULL, NULL),
    node_objects = list(node_object, node_list_object),
    node_values_list = list(root, NULL, first("number")),
    node_values_raw = c(root, first("string"))
  )
  # Lists of text columns of descendant tables: not read yet, partly read,
  # bound already, with a plain vector among them, changed by R.
  texts <- function(node, text = source, shift = 0) call("c_qm_node_descendants", node, text, shift)$text
  read <- texts(first("pair"))
  invisible(read[[2]])
  changed <- texts(root)
  changed[[1]] <- NA
  objects$texts_lazy <- list(texts(root), texts(first("pair"), shift = 0L), texts(missing_root, source_missing))
  objects$texts_read <- list(read, character(), texts(root))
  objects$texts_bound <- list(call("c_qm_text_columns_bind", objects$texts_lazy), texts(root))
  objects$texts_mixed <- list(texts(root), c("a", NA), 1:3)
  objects$texts_changed <- list(changed, texts(root))
  objects$texts_lazy_one <- objects$texts_bound[[1]]
  objects$texts_read_one <- read
  objects$texts_changed_one <- changed
  # Tables packed as workers send them, and packed tables damaged in each
  # of their parts.
  table <- unclass(call("c_qm_node_descendants", root, source, 0))
  objects$table_descendants <- unname(table)
  objects$table_mixed <- list(c("x", NA, "x"), c(NA, TRUE, FALSE), list(1, "a", NULL),
                              c(-2147483647L, NA, 2147483647L), factor(c("a", "b", "a")))
  objects$table_uneven <- list(1:3, c("a", "b"))
  objects$bases_descendants <- ifelse(startsWith(names(table), "end_"),
                                      match(sub("^end_", "start_", names(table)), names(table)) - 1L, -1L)
  objects$bases_mixed <- c(-1L, -1L, -1L, 0L, -1L)
  objects$bases_forward <- rep(c(5L, 40L, -7L), length.out = length(table))
  one <- call("c_qm_wire_pack", objects$table_descendants, objects$bases_descendants, 2L)
  damage <- function(part, f) {
    wire <- one
    wire[[part]] <- f(wire[[part]])
    list(wire)
  }
  objects$wires_one <- list(one)
  objects$wires_three <- list(one, call("c_qm_wire_pack", lapply(objects$table_descendants, `[`, 0),
                                        objects$bases_descendants, 1L), one)
  objects$wires_shapes <- list(one, call("c_qm_wire_pack", objects$table_mixed, objects$bases_mixed, 1L))
  objects$wires_truncated <- damage(5, function(bytes) bytes[seq_len(length(bytes) - 3)])
  objects$wires_long <- damage(5, function(bytes) c(bytes, as.raw(c(0xff, 0xff, 0xff))))
  objects$wires_kind <- damage(2, function(kinds) replace(kinds, 1, 7L))
  objects$wires_span <- damage(4, function(spans) replace(spans, 2, 2^40))
  objects$wires_base <- damage(3, function(bases) replace(bases, length(bases), 0L))
  objects$wires_codes <- damage(6, function(values) replace(values, 1, list(character())))
  objects$wires_text <- damage(6, function(values) {
    text <- which(vapply(values, is.list, logical(1)))[1]
    values[[text]][[1]] <- substr(values[[text]][[1]], 1, 3)
    values
  })
  objects$wires_rows <- damage(1, function(rows) rows + 1)
  # Languages as the highlighting pass takes them; the injecting one parses
  # the content of every string as JSON again, through the resolver.
  injections <- call("c_ts_query_new", lang,
                     '((string (string_content) @injection.content) (#set! injection.language "json"))')
  classes <- c(1L, NA, 2L, 0L)
  entry_injecting <- list(lang, "json", query, classes, injections)
  objects$entry_plain <- list(lang, "json", query, classes, NULL)
  objects$entry_injecting <- entry_injecting
  objects$entry_short <- list(lang, "json")
  objects$entry_bad_classes <- list(lang, "json", query, 1:2, injections)
  objects$entry_wrong_handle <- list(query, "json", NULL, NULL, injections)
  objects$entry_restored <- list(restored(lang), "json", restored(query), classes, NULL)
  objects$resolve_none <- function(name) NULL
  objects$resolve_self <- function(name) entry_injecting
  objects$resolve_error <- function(name) stop("no language ", name)
  objects$resolve_garbage <- function(name) list(name, 1:3)
  c(world, objects, as.list(ints), as.list(bytes))
}

# A plan: `n` calls drawn from `seed`. About half the arguments are of a kind
# that fits their role, the rest malformed; one call in fifty has one
# argument too many or too few.
fuzz_plan <- function(seed, n) {
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (is.null(old)) rm(".Random.seed", envir = globalenv())
          else assign(".Random.seed", old, globalenv()))
  set.seed(seed)
  routines <- names(fuzz_signatures)
  lapply(seq_len(n), function(i) {
    routine <- sample(routines, 1)
    roles <- fuzz_signatures[[routine]]
    args <- vapply(roles, function(role) {
      if (stats::runif(1) < 0.5) sample(fuzz_good_kinds[[role]], 1)
      else sample(fuzz_bad_kinds, 1)
    }, "", USE.NAMES = FALSE)
    if (stats::runif(1) < 0.02) {
      args <- if (length(args) > 0 && stats::runif(1) < 0.5) args[-1]
              else c(args, "int1")
    }
    list(routine = routine, args = args)
  })
}

fuzz_describe <- function(call) {
  sprintf("%s(%s)", call$routine, paste(call$args, collapse = ", "))
}

# What a routine gives back, for feeding results into later calls.
fuzz_result_kind <- function(routine, value) {
  if (is.raw(value) && length(value) == 32L) return("result_node")
  if (inherits(value, c("quillmoss_node", "quillmoss_node_list"))) return("result_node_object")
  switch(routine,
    c_ts_parse = , c_ts_reparse = , c_ts_parser_parse_with_options = ,
    c_qm_tree_copy = "result_tree",
    c_ts_parser_new = "result_parser",
    c_ts_cursor_new = "result_cursor",
    c_ts_query_new = "result_query",
    NA_character_
  )
}

# Runs a plan in this process. `progress` is a file that gets the index of
# each call before it is made, so that a parent can name the call that
# killed its child. Returns counts of calls that returned and that raised an
# R error.
fuzz_run <- function(plan, progress = NULL) {
  world <- fuzz_world()
  # Results of earlier calls, by kind; every handle that any call returned
  # stays in `kept`, so trees of result nodes live as long as the run.
  recent <- list()
  kept <- list()
  con <- if (!is.null(progress)) file(progress, "w")
  if (!is.null(con)) on.exit(close(con))
  value_of <- function(kind) {
    # A fresh environment each time, so that one given a finalizer is
    # collected within the run.
    if (kind == "env") return(new.env())
    if (startsWith(kind, "result_")) {
      pool <- recent[[kind]]
      if (length(pool) == 0) return(NULL)
      return(pool[[1L + (length(kept) %% length(pool))]])
    }
    world[[kind]]
  }
  returned <- errors <- 0L
  for (i in seq_along(plan)) {
    call <- plan[[i]]
    if (!is.null(con)) {
      writeLines(as.character(i), con)
      flush(con)
    }
    args <- lapply(call$args, value_of)
    # Coercion warnings (NAs introduced) are expected by the thousand.
    value <- tryCatch(
      suppressWarnings(
        do.call(.Call, c(list(fuzz_routine(call$routine)), args), quote = TRUE)
      ),
      error = function(e) e
    )
    if (inherits(value, "error")) {
      errors <- errors + 1L
      next
    }
    returned <- returned + 1L
    kind <- fuzz_result_kind(call$routine, value)
    if (!is.na(kind)) {
      recent[[kind]] <- c(list(value), utils::head(recent[[kind]], 15L))
      if (typeof(value) == "externalptr") kept[[length(kept) + 1L]] <- value
    }
  }
  # Finalizers run in collections: everything made here is dropped and
  # collected while the caller still watches this process.
  world <- recent <- kept <- NULL
  invisible(gc())
  invisible(gc())
  c(calls = length(plan), returned = returned, errors = errors)
}

# Runs the plans of `seeds` (one child R process per seed, `n` calls each)
# and returns one row per seed: calls made, returned, errors, and for a child
# that died, the call it died in.
fuzz_batches <- function(seeds, n, helper) {
  rows <- lapply(seeds, function(seed) {
    progress <- tempfile("fuzz-progress-")
    on.exit(unlink(progress))
    result <- tryCatch(
      callr::r(function(helper, seed, n, progress) {
        source(helper, local = TRUE)
        fuzz_run(fuzz_plan(seed, n), progress)
      }, args = list(helper = helper, seed = seed, n = n, progress = progress),
      timeout = 600),
      error = function(e) e
    )
    if (!inherits(result, "error")) {
      return(data.frame(seed = seed, calls = result[["calls"]],
                        returned = result[["returned"]],
                        errors = result[["errors"]], crash = NA_character_))
    }
    at <- suppressWarnings(as.integer(utils::tail(readLines(progress), 1)))
    what <- if (length(at) == 1 && !is.na(at)) {
      sprintf("call %d: %s", at, fuzz_describe(fuzz_plan(seed, at)[[at]]))
    } else {
      "before the first call"
    }
    # The child's stderr (a sanitizer's report, say) is in the error.
    detail <- conditionMessage(result)
    stderr <- result$stderr
    if (!is.null(stderr)) detail <- paste(detail, utils::tail(stderr, 1))
    data.frame(seed = seed, calls = if (length(at) == 1) at else 0L,
               returned = NA_integer_, errors = NA_integer_,
               crash = paste0(what, " -- ", detail))
  })
  do.call(rbind, rows)
}

# One child per case: `code` is run in a fresh child with a world of its
# own, and the outcome is "value", "error: <message>" or "crash".
fuzz_child_outcome <- function(code, helper) {
  result <- tryCatch(
    callr::r(function(helper, code) {
      source(helper, local = TRUE)
      world <- fuzz_world()
      outcome <- tryCatch({
        eval(code)
        "value"
      }, error = function(e) paste("error:", conditionMessage(e)))
      # Collections after the call reach finalizers of anything it damaged.
      invisible(gc())
      invisible(gc())
      outcome
    }, args = list(helper = helper, code = code), timeout = 120),
    error = function(e) "crash"
  )
  result
}

# Every handle slot of every routine given a live handle of each other kind.
fuzz_wrong_kind_cases <- function() {
  cases <- list()
  for (routine in names(fuzz_signatures)) {
    roles <- fuzz_signatures[[routine]]
    for (pos in which(roles %in% names(fuzz_handle_roles))) {
      expected <- fuzz_handle_roles[[roles[pos]]]
      for (kind in setdiff(names(fuzz_live_handles), expected)) {
        args <- vapply(roles, function(role) fuzz_good_kinds[[role]][1], "")
        args[pos] <- fuzz_live_handles[[kind]]
        cases[[length(cases) + 1L]] <- list(routine = routine, args = args,
                                           wrong = kind, expected = expected)
      }
    }
  }
  cases
}

fuzz_call_code <- function(call) {
  bquote(do.call(.Call, c(list(fuzz_routine(.(call$routine))),
                          lapply(.(call$args), function(k) world[[k]])),
                 quote = TRUE))
}

# Node routines given a node value of a tree that has been collected: the
# tree is parsed, its node values kept, its handle dropped and collected
# (its finalizer deletes the runtime tree), and then the routine is called.
fuzz_dangling_code <- function(routine) {
  bquote({
    make <- function() {
      parser <- world$parser
      tree <- .Call(fuzz_routine("c_ts_parse"), parser,
                    '{"a": [1, 2, {"b": [true, null]}]}', NULL, 0)
      .Call(fuzz_routine("c_ts_tree_register_finalizer"), tree)
      root <- .Call(fuzz_routine("c_ts_tree_root_node"), tree)
      list(root, .Call(fuzz_routine("c_ts_node_named_child"), root, 0L))
    }
    nodes <- make()
    invisible(gc())
    # Other allocations reuse the freed memory.
    junk <- lapply(1:200, function(i) paste(rep("x", 100), collapse = ""))
    other <- .Call(fuzz_routine("c_ts_parse"), world$parser,
                   strrep("[1, 2, 3] ", 50), NULL, 0)
    roles <- fuzz_signatures[[.(routine)]]
    for (node in nodes) {
      args <- lapply(roles, function(role) {
        if (role == "node") node else world[[fuzz_good_kinds[[role]][1]]]
      })
      do.call(.Call, c(list(fuzz_routine(.(routine))), args), quote = TRUE)
    }
  })
}

# Every wrong-kind case in one child, one after the other: the outcome of
# each ("value", "error: <message>"), and for a child that died, the case it
# died in.
fuzz_wrong_kind_outcomes <- function(helper, cases = fuzz_wrong_kind_cases()) {
  progress <- tempfile("fuzz-wrong-kind-")
  on.exit(unlink(progress))
  result <- tryCatch(
    callr::r(function(helper, cases, progress) {
      source(helper, local = TRUE)
      world <- fuzz_world()
      con <- file(progress, "w")
      on.exit(close(con))
      outcomes <- vapply(seq_along(cases), function(k) {
        writeLines(as.character(k), con)
        flush(con)
        tryCatch({
          eval(fuzz_call_code(cases[[k]]))
          "value"
        }, error = function(e) paste("error:", conditionMessage(e)))
      }, character(1))
      invisible(gc())
      outcomes
    }, args = list(helper = helper, cases = cases, progress = progress), timeout = 300),
    error = function(e) e
  )
  if (!inherits(result, "error")) {
    return(result)
  }
  at <- suppressWarnings(as.integer(utils::tail(readLines(progress, warn = FALSE), 1)))
  case <- if (length(at) == 1 && !is.na(at)) fuzz_describe(cases[[at]]) else "before the first case"
  stop("a child died in ", case, ": ", conditionMessage(result))
}
