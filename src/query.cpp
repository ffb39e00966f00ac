// Queries: compilation, metadata, and running a query over a node.
#include "quillmoss.h"

static const TSQuery *query_arg(SEXP query) {
  return static_cast<const TSQuery *>(handle_addr(query, "query"));
}

SEXP c_ts_query_new(SEXP language, SEXP source) {
  const TSLanguage *lang =
      static_cast<const TSLanguage *>(handle_addr(language, "language"));
  SEXP text = string_arg(source, "source");
  uint32_t error_offset = 0;
  TSQueryError error_type = TSQueryErrorNone;
  TSQuery *query = ts_query_new(lang, R_CHAR(text),
                                static_cast<uint32_t>(LENGTH(text)),
                                &error_offset, &error_type);
  if (query == nullptr) {
    Rf_error("failed to compile query (error type %d at byte %u)",
             static_cast<int>(error_type), error_offset);
  }
  return make_handle(query, "query", R_NilValue, query_finalizer);
}

static SEXP capture_name(const TSQuery *query, uint32_t id) {
  uint32_t length = 0;
  const char *name = ts_query_capture_name_for_id(query, id, &length);
  return Rf_mkCharLenCE(name, static_cast<int>(length), CE_UTF8);
}

SEXP c_ts_query_capture_names(SEXP query) {
  const TSQuery *q = query_arg(query);
  uint32_t n = ts_query_capture_count(q);
  SEXP names = PROTECT(Rf_allocVector(STRSXP, n));
  for (uint32_t id = 0; id < n; id++) {
    SET_STRING_ELT(names, id, capture_name(q, id));
  }
  UNPROTECT(1);
  return names;
}

SEXP c_ts_query_pattern_count(SEXP query) {
  return u32_sexp(ts_query_pattern_count(query_arg(query)));
}

SEXP c_ts_query_capture_count(SEXP query) {
  return u32_sexp(ts_query_capture_count(query_arg(query)));
}

SEXP c_ts_query_string_count(SEXP query) {
  return u32_sexp(ts_query_string_count(query_arg(query)));
}

// The runtime reads its pattern table at the index unchecked.
static uint32_t pattern_arg(const TSQuery *query, SEXP pattern) {
  int index = Rf_asInteger(pattern);
  uint32_t count = ts_query_pattern_count(query);
  if (index != NA_INTEGER && index >= 0 && static_cast<uint32_t>(index) < count) {
    return static_cast<uint32_t>(index);
  }
  if (count == 0) Rf_error("the query has no patterns");
  if (index == NA_INTEGER) {
    Rf_error("`pattern` must be a pattern index from 0 to %u, not NA", count - 1);
  }
  Rf_error("`pattern` must be a pattern index from 0 to %u, not %d", count - 1, index);
}

SEXP c_ts_query_start_byte_for_pattern(SEXP query, SEXP pattern) {
  const TSQuery *q = query_arg(query);
  return u32_sexp(ts_query_start_byte_for_pattern(q, pattern_arg(q, pattern)));
}

SEXP c_ts_query_end_byte_for_pattern(SEXP query, SEXP pattern) {
  const TSQuery *q = query_arg(query);
  return u32_sexp(ts_query_end_byte_for_pattern(q, pattern_arg(q, pattern)));
}

// --- predicates -------------------------------------------------------------

static SEXP predicate_step_value(const TSQuery *query,
                                 const TSQueryPredicateStep &step) {
  if (step.type == TSQueryPredicateStepTypeCapture) {
    return capture_name(query, step.value_id);
  }
  uint32_t length = 0;
  const char *value = ts_query_string_value_for_id(query, step.value_id, &length);
  return Rf_mkCharLenCE(value, static_cast<int>(length), CE_UTF8);
}

// The runtime keeps every `#name? ...` form of the query source but applies
// none of them: they come back here so that the R layer can apply the ones
// it knows and hand the others (directives such as #set!) to the user. Each
// predicate is a character vector of its steps, the predicate's own name
// first; its names tell a capture from a string, since a string may look
// like a capture name.
static SEXP pattern_predicates(const TSQuery *query, uint32_t pattern) {
  uint32_t step_count = 0;
  const TSQueryPredicateStep *steps =
      ts_query_predicates_for_pattern(query, pattern, &step_count);
  R_xlen_t n = 0;
  for (uint32_t i = 0; i < step_count; i++) {
    if (steps[i].type == TSQueryPredicateStepTypeDone) n++;
  }
  SEXP predicates = PROTECT(Rf_allocVector(VECSXP, n));
  uint32_t first = 0;
  for (R_xlen_t p = 0; p < n; p++) {
    uint32_t end = first;
    while (steps[end].type != TSQueryPredicateStepTypeDone) end++;
    SEXP values = PROTECT(Rf_allocVector(STRSXP, end - first));
    SEXP kinds = PROTECT(Rf_allocVector(STRSXP, end - first));
    for (uint32_t i = first; i < end; i++) {
      SET_STRING_ELT(values, i - first, predicate_step_value(query, steps[i]));
      SET_STRING_ELT(kinds, i - first,
                     Rf_mkChar(steps[i].type == TSQueryPredicateStepTypeCapture
                                   ? "capture"
                                   : "string"));
    }
    Rf_setAttrib(values, R_NamesSymbol, kinds);
    SET_VECTOR_ELT(predicates, p, values);
    UNPROTECT(2);
    first = end + 1;
  }
  UNPROTECT(1);
  return predicates;
}

SEXP c_ts_query_predicates(SEXP query) {
  const TSQuery *q = query_arg(query);
  uint32_t patterns = ts_query_pattern_count(q);
  SEXP result = PROTECT(Rf_allocVector(VECSXP, patterns));
  for (uint32_t pattern = 0; pattern < patterns; pattern++) {
    SET_VECTOR_ELT(result, pattern, pattern_predicates(q, pattern));
  }
  UNPROTECT(1);
  return result;
}

// --- execution ----------------------------------------------------------------

// One call's query cursor. Both passes run inside R_ExecWithCleanup so the
// cursor is deleted also when an R allocation ends the call half-way. The
// runtime keeps a pointer to the options, so they live here too; its
// progress callback, called every hundred steps, stops both passes on
// Ctrl-C, and the interrupt is raised once the cursor is gone.
struct query_run {
  const TSQuery *query;
  TSQueryCursor *cursor;
  TSNode node;
  TSQueryCursorOptions options;
  bool interrupted;
};

static bool query_progress_check(TSQueryCursorState *state) {
  query_run *run = static_cast<query_run *>(state->payload);
  // Stays true once set: the runtime asks again on every later step.
  if (!run->interrupted && interrupt_requested()) run->interrupted = true;
  return run->interrupted;
}

static void query_run_start(query_run *run) {
  ts_query_cursor_exec_with_options(run->cursor, run->query, run->node,
                                    &run->options);
}

static void query_run_cleanup(void *data) {
  if (runtime_poisoned()) return;
  ts_query_cursor_delete(static_cast<query_run *>(data)->cursor);
}

static SEXP captures_fill(void *data) {
  query_run *run = static_cast<query_run *>(data);
  TSQueryMatch match;
  uint32_t capture_index;

  query_run_start(run);
  R_xlen_t n = 0;
  while (ts_query_cursor_next_capture(run->cursor, &match, &capture_index)) n++;
  if (run->interrupted) return R_NilValue;

  SEXP names = PROTECT(Rf_allocVector(STRSXP, n));
  SEXP nodes = PROTECT(Rf_allocVector(VECSXP, n));
  query_run_start(run);
  for (R_xlen_t i = 0;
       i < n && ts_query_cursor_next_capture(run->cursor, &match, &capture_index);
       i++) {
    const TSQueryCapture &capture = match.captures[capture_index];
    SET_STRING_ELT(names, i, capture_name(run->query, capture.index));
    SET_VECTOR_ELT(nodes, i, node_value(capture.node));
  }

  SEXP result = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(result, 0, names);
  SET_VECTOR_ELT(result, 1, nodes);
  SEXP result_names = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(result_names, 0, Rf_mkChar("name"));
  SET_STRING_ELT(result_names, 1, Rf_mkChar("node"));
  Rf_setAttrib(result, R_NamesSymbol, result_names);
  UNPROTECT(4);
  return result;
}

// Matches of one pattern mostly carry the same capture names, and all of
// them the same pattern index: these two values are made once per pattern
// and call and shared by its matches (R copies a shared value before any
// change), which spares the collector two of every match's objects. Slots
// per pattern: the index, the names, and the capture ids those names are of.
enum { SHARED_PATTERN, SHARED_NAMES, SHARED_IDS, SHARED_SLOTS };

static bool same_captures(SEXP ids, const TSQueryMatch &match) {
  if (ids == R_NilValue || XLENGTH(ids) != match.capture_count) return false;
  const int *id = INTEGER(ids);
  for (uint16_t c = 0; c < match.capture_count; c++) {
    if (static_cast<uint32_t>(id[c]) != match.captures[c].index) return false;
  }
  return true;
}

static SEXP match_names(const TSQuery *query, const TSQueryMatch &match,
                        SEXP shared) {
  R_xlen_t slot = static_cast<R_xlen_t>(match.pattern_index) * SHARED_SLOTS;
  if (same_captures(VECTOR_ELT(shared, slot + SHARED_IDS), match)) {
    return VECTOR_ELT(shared, slot + SHARED_NAMES);
  }
  uint16_t k = match.capture_count;
  SEXP names = PROTECT(Rf_allocVector(STRSXP, k));
  SEXP ids = PROTECT(Rf_allocVector(INTSXP, k));
  for (uint16_t c = 0; c < k; c++) {
    SET_STRING_ELT(names, c, capture_name(query, match.captures[c].index));
    INTEGER(ids)[c] = static_cast<int>(match.captures[c].index);
  }
  MARK_NOT_MUTABLE(names);
  SET_VECTOR_ELT(shared, slot + SHARED_NAMES, names);
  SET_VECTOR_ELT(shared, slot + SHARED_IDS, ids);
  UNPROTECT(2);
  return names;
}

static SEXP match_pattern(const TSQueryMatch &match, SEXP shared) {
  R_xlen_t slot = static_cast<R_xlen_t>(match.pattern_index) * SHARED_SLOTS;
  SEXP pattern = VECTOR_ELT(shared, slot + SHARED_PATTERN);
  if (pattern == R_NilValue) {
    pattern = Rf_ScalarReal(static_cast<double>(match.pattern_index));
    MARK_NOT_MUTABLE(pattern);
    SET_VECTOR_ELT(shared, slot + SHARED_PATTERN, pattern);
  }
  return pattern;
}

static SEXP matches_fill(void *data) {
  query_run *run = static_cast<query_run *>(data);
  TSQueryMatch match;

  query_run_start(run);
  R_xlen_t m = 0;
  while (ts_query_cursor_next_match(run->cursor, &match)) m++;
  if (run->interrupted) return R_NilValue;

  SEXP result = PROTECT(Rf_allocVector(VECSXP, m));
  SEXP match_names_attr = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(match_names_attr, 0, Rf_mkChar("pattern"));
  SET_STRING_ELT(match_names_attr, 1, Rf_mkChar("name"));
  SET_STRING_ELT(match_names_attr, 2, Rf_mkChar("node"));
  uint32_t patterns = ts_query_pattern_count(run->query);
  SEXP shared = PROTECT(Rf_allocVector(
      VECSXP, static_cast<R_xlen_t>(patterns) * SHARED_SLOTS));

  query_run_start(run);
  for (R_xlen_t i = 0; i < m && ts_query_cursor_next_match(run->cursor, &match);
       i++) {
    uint16_t k = match.capture_count;
    SEXP entry = PROTECT(Rf_allocVector(VECSXP, 3));
    SET_VECTOR_ELT(result, i, entry);
    UNPROTECT(1);
    SET_VECTOR_ELT(entry, 0, match_pattern(match, shared));
    SET_VECTOR_ELT(entry, 1, match_names(run->query, match, shared));
    SEXP nodes = Rf_allocVector(VECSXP, k);
    SET_VECTOR_ELT(entry, 2, nodes);
    for (uint16_t c = 0; c < k; c++) {
      SET_VECTOR_ELT(nodes, c, node_to_sexp(match.captures[c].node));
    }
    Rf_setAttrib(entry, R_NamesSymbol, match_names_attr);
  }
  UNPROTECT(3);
  return result;
}

static SEXP query_exec(SEXP query, SEXP node, SEXP (*fill)(void *)) {
  query_run run;
  run.query = query_arg(query);
  run.node = node_arg(node);
  run.options = {&run, query_progress_check};
  run.interrupted = false;
  run.cursor = ts_query_cursor_new();
  SEXP result = R_ExecWithCleanup(fill, &run, query_run_cleanup, &run);
  if (run.interrupted) raise_interrupt();
  return result;
}

SEXP c_ts_query_captures(SEXP query, SEXP node) {
  return query_exec(query, node, captures_fill);
}

SEXP c_ts_query_matches(SEXP query, SEXP node) {
  return query_exec(query, node, matches_fill);
}
