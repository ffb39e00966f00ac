// Queries: compilation, metadata, and running a query over a node.
#include "quillmoss.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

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

static SEXP capture_names_of(const TSQuery *q) {
  uint32_t n = ts_query_capture_count(q);
  SEXP names = PROTECT(Rf_allocVector(STRSXP, n));
  for (uint32_t id = 0; id < n; id++) {
    SET_STRING_ELT(names, id, capture_name(q, id));
  }
  UNPROTECT(1);
  return names;
}

SEXP c_ts_query_capture_names(SEXP query) { return capture_names_of(query_arg(query)); }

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
// Ctrl-C or past the deadline, and the interrupt or the timeout is raised
// once the cursor is gone. The runtime's own query timeout is not used: it
// stops a query without saying so, and a cut result would pass for whole.
struct query_run {
  const TSQuery *query;
  TSQueryCursor *cursor;
  TSNode node;
  TSQueryCursorOptions options;
  bool interrupted;
  bool timed_out;
  bool has_deadline;
  // On a worker (threads.cpp): the flag that stops it, in place of Ctrl-C,
  // which only the R thread may look at.
  const std::atomic<bool> *cancel = nullptr;
  double deadline_us;
};

static bool query_run_stopped(query_run *run) {
  // Stays true once set: the runtime asks again on every later step.
  if (run->interrupted || run->timed_out) return true;
  if (run->cancel != nullptr ? run->cancel->load(std::memory_order_relaxed)
                             : interrupt_requested()) {
    run->interrupted = true;
  } else if (run->has_deadline && deadline_passed(run->deadline_us)) {
    run->timed_out = true;
  }
  return run->interrupted || run->timed_out;
}

static bool query_progress_check(TSQueryCursorState *state) {
  return query_run_stopped(static_cast<query_run *>(state->payload));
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
  run.timed_out = false;
  run.has_deadline = false;
  run.cancel = nullptr;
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

// --- patterns: metadata and switching parts off -----------------------------

SEXP c_ts_query_is_pattern_rooted(SEXP query, SEXP pattern) {
  const TSQuery *q = query_arg(query);
  return bool_sexp(ts_query_is_pattern_rooted(q, pattern_arg(q, pattern)));
}

SEXP c_ts_query_is_pattern_non_local(SEXP query, SEXP pattern) {
  const TSQuery *q = query_arg(query);
  return bool_sexp(ts_query_is_pattern_non_local(q, pattern_arg(q, pattern)));
}

// Both change the compiled query itself, which every copy of its R object
// shares; the runtime has no way back.
SEXP c_ts_query_disable_pattern(SEXP query, SEXP pattern) {
  TSQuery *q = static_cast<TSQuery *>(handle_addr(query, "query"));
  quillmoss_query_disable_pattern(q, pattern_arg(q, pattern));
  return R_NilValue;
}

SEXP c_ts_query_disable_capture(SEXP query, SEXP name) {
  TSQuery *q = static_cast<TSQuery *>(handle_addr(query, "query"));
  SEXP text = string_arg(name, "name");
  ts_query_disable_capture(q, R_CHAR(text), static_cast<uint32_t>(LENGTH(text)));
  return R_NilValue;
}

// --- captures and matches in one pass, predicates applied -------------------
//
// c_qm_query_run runs the query once and builds the R layer's tables itself:
// the captures table (its text column cut lazily, its node column one node
// list) or, per match, a small table of the same columns. The predicates
// that quillmoss applies are read from the runtime's own predicate steps and
// checked once the pass is over, on each match's whole capture list; the
// regular expressions of the #match? family are then tried with one grepl()
// call per expression over every text that waits for it.
//
// What the pass collects lives in malloc'd buffers that grow as needed and
// that one cleanup frees, whether the call returns, fails in an R
// allocation, or stops for Ctrl-C or its deadline. Nothing of R is called
// while the cursor is in use.

enum pred_family { PRED_EQ, PRED_MATCH, PRED_ANY_OF, PRED_ANCESTOR, PRED_PARENT };

struct pred_kind {
  const char *name;
  pred_family family;
  bool negated;
  bool any;
};

// The same list as predicate_kinds in R/predicates.R.
static const pred_kind pred_kinds[] = {
    {"eq?", PRED_EQ, false, false},
    {"not-eq?", PRED_EQ, true, false},
    {"any-eq?", PRED_EQ, false, true},
    {"any-not-eq?", PRED_EQ, true, true},
    {"match?", PRED_MATCH, false, false},
    {"not-match?", PRED_MATCH, true, false},
    {"any-match?", PRED_MATCH, false, true},
    {"any-not-match?", PRED_MATCH, true, true},
    {"any-of?", PRED_ANY_OF, false, false},
    {"not-any-of?", PRED_ANY_OF, true, false},
    {"has-ancestor?", PRED_ANCESTOR, false, false},
    {"not-has-ancestor?", PRED_ANCESTOR, true, false},
    {"has-parent?", PRED_PARENT, false, false},
    {"not-has-parent?", PRED_PARENT, true, false},
};

struct pred_plan {
  pred_family family;
  bool negated;
  bool any;
  uint32_t capture;                  // the capture whose nodes are tested
  const TSQueryPredicateStep *args;  // the steps after it, in the query
  uint32_t arg_count;
};

// Per pattern, its applied predicates: preds[first[p]] to preds[first[p + 1]].
struct query_plan {
  uint32_t *first;
  pred_plan *preds;
};

static const pred_kind *pred_kind_of(const TSQuery *query, const TSQueryPredicateStep &step) {
  if (step.type != TSQueryPredicateStepTypeString) return nullptr;
  uint32_t length = 0;
  const char *name = ts_query_string_value_for_id(query, step.value_id, &length);
  for (const pred_kind &kind : pred_kinds) {
    if (std::strlen(kind.name) == length && std::memcmp(kind.name, name, length) == 0) {
      return &kind;
    }
  }
  return nullptr;
}

// query_new() refuses malformed predicates; a query compiled by the bare
// routine may still hold them, and they are refused here before anything
// runs.
static bool pred_args_fit(const pred_kind &kind, const TSQueryPredicateStep *steps,
                          uint32_t count) {
  if (count < 2 || steps[0].type != TSQueryPredicateStepTypeCapture) return false;
  switch (kind.family) {
    case PRED_EQ:
      return count == 2;
    case PRED_MATCH:
      return count == 2 && steps[1].type == TSQueryPredicateStepTypeString;
    default:
      for (uint32_t i = 1; i < count; i++) {
        if (steps[i].type != TSQueryPredicateStepTypeString) return false;
      }
      return true;
  }
}

// Two sweeps over the steps: one counts, one fills (R_alloc memory, which R
// frees when the call ends, however it ends).
static query_plan plan_make(const TSQuery *query) {
  uint32_t patterns = ts_query_pattern_count(query);
  query_plan plan;
  plan.first = reinterpret_cast<uint32_t *>(R_alloc(patterns + 1, sizeof(uint32_t)));
  plan.preds = nullptr;
  for (int sweep = 0; sweep < 2; sweep++) {
    uint32_t n = 0;
    for (uint32_t p = 0; p < patterns; p++) {
      plan.first[p] = n;
      uint32_t step_count = 0;
      const TSQueryPredicateStep *steps =
          ts_query_predicates_for_pattern(query, p, &step_count);
      uint32_t start = 0;
      for (uint32_t i = 0; i < step_count; i++) {
        if (steps[i].type != TSQueryPredicateStepTypeDone) continue;
        const pred_kind *kind = start < i ? pred_kind_of(query, steps[start]) : nullptr;
        if (kind != nullptr) {
          const TSQueryPredicateStep *args = steps + start + 1;
          uint32_t count = i - start - 1;
          if (!pred_args_fit(*kind, args, count)) {
            Rf_error("pattern %u: #%s has arguments of the wrong kind", p + 1, kind->name);
          }
          if (sweep == 1) {
            pred_plan &pred = plan.preds[n];
            pred.family = kind->family;
            pred.negated = kind->negated;
            pred.any = kind->any;
            pred.capture = args[0].value_id;
            pred.args = args + 1;
            pred.arg_count = count - 1;
          }
          n++;
        }
        start = i + 1;
      }
    }
    plan.first[patterns] = n;
    if (sweep == 0) {
      plan.preds = reinterpret_cast<pred_plan *>(R_alloc(n > 0 ? n : 1, sizeof(pred_plan)));
    }
  }
  return plan;
}

// What became of a match.
enum verdict : uint8_t {
  V_KEEP,     // kept: no predicates, or all of them hold
  V_DROP,     // a predicate fails
  V_CHECK,    // predicates to check once the pass is over
  V_PENDING,  // the native predicates hold; regular expressions remain
};

struct match_slot {
  uint32_t pattern;
  uint32_t first;  // its first row
  uint32_t count;
  verdict state;
};

// One #match?-family predicate of one match: its candidate texts are
// candidates[first] to candidates[first + count].
struct regex_test {
  uint32_t slot;
  uint32_t regex;  // string id of the expression; UINT32_MAX once tried
  uint32_t first;
  uint32_t count;
  bool negated;
  bool any;
};

struct byte_span {
  uint32_t start;  // in the tree's text, the shift taken off
  uint32_t length;
};

static const uint32_t no_slot = UINT32_MAX;

// A kept capture in the order of the runtime's captures: by start byte,
// then pattern, then the order of matches and of captures in a match.
struct capture_key {
  uint32_t start;
  uint32_t pattern;
  uint32_t row;
  bool operator<(const capture_key &other) const {
    if (start != other.start) return start < other.start;
    if (pattern != other.pattern) return pattern < other.pattern;
    return row < other.row;
  }
};

// Where a captured node is and what it is, read while its tree lives: a
// worker deletes the tree before the R thread makes the table.
struct row_info {
  uint32_t start_byte, end_byte;
  TSPoint start_point, end_point;
  const char *type;
  TSSymbol symbol;
};

// A row of a table by its match key, for numbering the matches of a table.
struct match_order {
  uint32_t key;
  uint32_t position;  // the row's place in the table
  bool operator<(const match_order &other) const {
    if (key != other.key) return key < other.key;
    return position < other.position;
  }
};

struct query_job {
  query_run run;
  query_plan plan;
  bool matches;
  bool spans;  // only where each capture is and which it is (highlighting)
  bool skip;  // an empty range: nothing can intersect it
  bool byte_range;
  uint32_t start_byte, end_byte;
  bool point_range;
  TSPoint start_point, end_point;
  uint32_t match_limit, max_start_depth;
  bool exceeded;

  SEXP tree;  // the node's tree object
  SEXP text;  // its text, a CHARSXP
  const char *source;
  uint32_t source_length;
  uint32_t shift;

  // The pass's captures in the runtime's order, each with its match slot
  // (no_slot: from the captures pass, which runs only without predicates).
  TSQueryCapture *rows;
  uint32_t *row_slot;
  // Per row, its 0-based pattern and a key shared by the rows of one match:
  // the runtime's match id in the captures pass, the slot in the matches
  // pass. The tables number matches 1, 2, ... from these keys.
  uint32_t *row_pattern;
  uint32_t *row_match;
  size_t row_count, row_cap;
  match_slot *slots;
  size_t slot_count, slot_cap;
  capture_key *keys;
  size_t key_cap;
  regex_test *tests;
  size_t test_count, test_cap;
  byte_span *candidates;
  size_t candidate_count, candidate_cap;
  uint32_t *scratch;
  size_t scratch_cap;
  row_info *info;  // per row, when the tree is gone by the time of the table
  const uint32_t *kept;  // the rows of the table, in order; null: all of them
  size_t kept_count;
  match_order *order;
  size_t order_cap;
  int *numbers;
  size_t number_cap;
};

static void job_free(void *data) {
  query_job *job = static_cast<query_job *>(data);
  std::free(job->rows);
  std::free(job->row_slot);
  std::free(job->row_pattern);
  std::free(job->row_match);
  std::free(job->order);
  std::free(job->numbers);
  std::free(job->slots);
  std::free(job->keys);
  std::free(job->tests);
  std::free(job->candidates);
  std::free(job->scratch);
  std::free(job->info);
}

static void cursor_delete(void *data) {
  query_run *run = static_cast<query_run *>(data);
  if (runtime_poisoned() || run->cursor == nullptr) return;
  ts_query_cursor_delete(run->cursor);
  run->cursor = nullptr;
}

static inline bool has_predicates(const query_job *job, uint32_t pattern) {
  return job->plan.first[pattern + 1] > job->plan.first[pattern];
}

static void push_row(query_job *job, const TSQueryCapture &capture, uint32_t slot,
                     uint32_t pattern, uint32_t match) {
  if (job->row_count == job->row_cap) {
    size_t cap = job->row_cap;
    buffer_reserve(&job->rows, &cap, job->row_count + 1);
    // The other buffers grow to the same capacity, each from the old one.
    size_t other_cap = job->row_cap;
    buffer_reserve(&job->row_slot, &other_cap, cap);
    other_cap = job->row_cap;
    buffer_reserve(&job->row_pattern, &other_cap, cap);
    other_cap = job->row_cap;
    buffer_reserve(&job->row_match, &other_cap, cap);
    job->row_cap = cap;
  }
  job->rows[job->row_count] = capture;
  job->row_slot[job->row_count] = slot;
  job->row_pattern[job->row_count] = pattern;
  job->row_match[job->row_count] = match;
  job->row_count++;
}

static void query_job_start(query_job *job) {
  query_run *run = &job->run;
  if (job->byte_range) {
    ts_query_cursor_set_byte_range(run->cursor, job->start_byte, job->end_byte);
  }
  if (job->point_range) {
    ts_query_cursor_set_point_range(run->cursor, job->start_point, job->end_point);
  }
  ts_query_cursor_set_match_limit(run->cursor, job->match_limit);
  ts_query_cursor_set_max_start_depth(run->cursor, job->max_start_depth);
  query_run_start(run);
}

static SEXP captures_pass(void *data) {
  query_job *job = static_cast<query_job *>(data);
  TSQueryCursor *cursor = job->run.cursor;
  TSQueryMatch match;
  uint32_t index;
  query_job_start(job);
  while (ts_query_cursor_next_capture(cursor, &match, &index)) {
    push_row(job, match.captures[index], no_slot, match.pattern_index, match.id);
  }
  job->exceeded = ts_query_cursor_did_exceed_match_limit(cursor);
  return R_NilValue;
}

static SEXP matches_pass(void *data) {
  query_job *job = static_cast<query_job *>(data);
  TSQueryCursor *cursor = job->run.cursor;
  TSQueryMatch match;
  query_job_start(job);
  while (ts_query_cursor_next_match(cursor, &match)) {
    buffer_reserve(&job->slots, &job->slot_cap, job->slot_count + 1);
    uint32_t slot = static_cast<uint32_t>(job->slot_count++);
    job->slots[slot] = {match.pattern_index, static_cast<uint32_t>(job->row_count),
                        match.capture_count,
                        has_predicates(job, match.pattern_index) ? V_CHECK : V_KEEP};
    for (uint16_t c = 0; c < match.capture_count; c++) {
      push_row(job, match.captures[c], slot, match.pattern_index, slot);
    }
  }
  job->exceeded = ts_query_cursor_did_exceed_match_limit(cursor);
  return R_NilValue;
}

// --- checking predicates ------------------------------------------------------

// A node's bytes in the tree's text, at its range moved back by the shift.
static byte_span node_span(const query_job *job, TSNode node) {
  uint32_t start = ts_node_start_byte(node);
  uint32_t end = ts_node_end_byte(node);
  if (end <= start) return {0, 0};
  if (start < job->shift || end - job->shift > job->source_length) {
    if (job->run.cancel != nullptr) runtime_fail("a captured node lies outside its text");
    Rf_error("the tree's text has %u bytes but a captured node ends at byte %u: the "
             "tree's fields were changed",
             job->source_length, end - job->shift);
  }
  return {start - job->shift, end - start};
}

static bool span_equals(const query_job *job, byte_span span, const char *bytes,
                        uint32_t length) {
  return span.length == length &&
         std::memcmp(job->source + span.start, bytes, length) == 0;
}

static bool spans_equal(const query_job *job, byte_span a, byte_span b) {
  return a.length == b.length &&
         std::memcmp(job->source + a.start, job->source + b.start, a.length) == 0;
}

static bool text_in_strings(const query_job *job, const TSQuery *query, byte_span span,
                            const pred_plan &pred) {
  for (uint32_t i = 0; i < pred.arg_count; i++) {
    uint32_t length = 0;
    const char *value = ts_query_string_value_for_id(query, pred.args[i].value_id, &length);
    if (span_equals(job, span, value, length)) return true;
  }
  return false;
}

static bool type_in_strings(const TSQuery *query, TSNode node, const pred_plan &pred) {
  const char *type = ts_node_type(node);
  size_t type_length = std::strlen(type);
  for (uint32_t i = 0; i < pred.arg_count; i++) {
    uint32_t length = 0;
    const char *value = ts_query_string_value_for_id(query, pred.args[i].value_id, &length);
    if (length == type_length && std::memcmp(type, value, length) == 0) return true;
  }
  return false;
}

// Every ancestor of a node in its whole tree, from the root down: one
// descent, where asking for each parent in turn would descend once per level.
static bool has_ancestor_of(const TSQuery *query, TSNode node, const pred_plan &pred) {
  TSNode ancestor = ts_tree_root_node(node.tree);
  while (!ts_node_is_null(ancestor) && ancestor.id != node.id) {
    if (type_in_strings(query, ancestor, pred)) return true;
    ancestor = ts_node_child_with_descendant(ancestor, node);
  }
  return false;
}

static bool has_parent_of(const TSQuery *query, TSNode node, const pred_plan &pred) {
  TSNode parent = ts_node_parent(node);
  return !ts_node_is_null(parent) && type_in_strings(query, parent, pred);
}

static void add_test(query_job *job, uint32_t slot, const pred_plan &pred,
                     const TSQueryCapture *captures, uint32_t count) {
  buffer_reserve(&job->tests, &job->test_cap, job->test_count + 1);
  regex_test &test = job->tests[job->test_count++];
  test = {slot, pred.args[0].value_id, static_cast<uint32_t>(job->candidate_count), 0,
          pred.negated, pred.any};
  for (uint32_t c = 0; c < count; c++) {
    if (captures[c].index != pred.capture) continue;
    buffer_reserve(&job->candidates, &job->candidate_cap, job->candidate_count + 1);
    job->candidates[job->candidate_count++] = node_span(job, captures[c].node);
    test.count++;
  }
}

// Whether one predicate holds for one match: a plain predicate when every
// node of its capture satisfies it, an any- predicate when one does (so an
// empty capture satisfies the first kind and not the second). A #match?
// with nodes to test is left for later (V_PENDING).
static verdict pred_check(query_job *job, uint32_t slot, const pred_plan &pred,
                          const TSQueryCapture *captures, uint32_t count) {
  const TSQuery *query = job->run.query;
  uint32_t tested = 0, satisfied = 0;
  if (pred.family == PRED_EQ && pred.args[0].type == TSQueryPredicateStepTypeCapture) {
    // Two captures, node by node in order; a node without a partner is unequal.
    buffer_reserve(&job->scratch, &job->scratch_cap, 2 * static_cast<size_t>(count));
    uint32_t *a = job->scratch, *b = job->scratch + count;
    uint32_t na = 0, nb = 0;
    for (uint32_t c = 0; c < count; c++) {
      if (captures[c].index == pred.capture) a[na++] = c;
      if (captures[c].index == pred.args[0].value_id) b[nb++] = c;
    }
    tested = na > nb ? na : nb;
    for (uint32_t i = 0; i < tested; i++) {
      bool equal = i < na && i < nb &&
                   spans_equal(job, node_span(job, captures[a[i]].node),
                               node_span(job, captures[b[i]].node));
      if (equal != pred.negated) satisfied++;
    }
  } else {
    for (uint32_t c = 0; c < count; c++) {
      if (captures[c].index != pred.capture) continue;
      TSNode node = captures[c].node;
      if (pred.family == PRED_MATCH) {
        add_test(job, slot, pred, captures, count);
        return V_PENDING;
      }
      bool test = false;
      switch (pred.family) {
        case PRED_EQ: {
          uint32_t length = 0;
          const char *value =
              ts_query_string_value_for_id(query, pred.args[0].value_id, &length);
          test = span_equals(job, node_span(job, node), value, length);
          break;
        }
        case PRED_ANY_OF:
          test = text_in_strings(job, query, node_span(job, node), pred);
          break;
        case PRED_ANCESTOR:
          test = has_ancestor_of(query, node, pred);
          break;
        case PRED_PARENT:
          test = has_parent_of(query, node, pred);
          break;
        case PRED_MATCH:
          break;
      }
      tested++;
      if (test != pred.negated) satisfied++;
    }
  }
  bool holds = pred.any ? satisfied > 0 : satisfied == tested;
  return holds ? V_KEEP : V_DROP;
}


// Returns false when the call was stopped (Ctrl-C or the deadline).
static bool predicates_check(query_job *job) {
  for (size_t s = 0; s < job->slot_count; s++) {
    if (s % interrupt_check_steps == interrupt_check_steps - 1 && query_run_stopped(&job->run)) {
      return false;
    }
    match_slot &slot = job->slots[s];
    if (slot.state != V_CHECK) continue;
    size_t tests_before = job->test_count, candidates_before = job->candidate_count;
    const TSQueryCapture *captures = job->rows + slot.first;
    verdict state = V_KEEP;
    for (uint32_t p = job->plan.first[slot.pattern]; p < job->plan.first[slot.pattern + 1];
         p++) {
      verdict holds = pred_check(job, static_cast<uint32_t>(s), job->plan.preds[p], captures,
                                 slot.count);
      if (holds == V_DROP) {
        state = V_DROP;
        break;
      }
      if (holds == V_PENDING) state = V_PENDING;
    }
    if (state == V_DROP) {
      job->test_count = tests_before;
      job->candidate_count = candidates_before;
    }
    slot.state = state;
  }
  return true;
}

// Whether each of `texts` matches the query's string `regex`, by R's
// grepl(perl = TRUE), as query_new() checked the expressions; the result is
// left protected, one more on the stack.
static const int *regex_matched(const TSQuery *query, uint32_t regex, SEXP texts) {
  uint32_t length = 0;
  const char *value = ts_query_string_value_for_id(query, regex, &length);
  SEXP pattern = PROTECT(Rf_ScalarString(
      Rf_mkCharLenCE(value, static_cast<int>(length), CE_UTF8)));
  SEXP yes = PROTECT(Rf_ScalarLogical(TRUE));
  SEXP call = PROTECT(Rf_lang4(Rf_install("grepl"), pattern, texts, yes));
  SET_TAG(CDR(CDDR(call)), Rf_install("perl"));
  SEXP found = Rf_eval(call, R_BaseNamespace);
  UNPROTECT(3);
  PROTECT(found);
  if (TYPEOF(found) != LGLSXP || XLENGTH(found) != XLENGTH(texts)) {
    Rf_error("grepl() gave no result for each text");
  }
  return LOGICAL(found);
}

// Each regular expression once, over all the texts that wait for it, with
// the regular expressions of R's grepl(perl = TRUE), as query_new() checked
// them. The cursor is gone by now, so R code may run.
static void regex_tests_run(query_job *job) {
  for (size_t first = 0; first < job->test_count; first++) {
    uint32_t regex = job->tests[first].regex;
    if (regex == UINT32_MAX) continue;
    R_xlen_t n = 0;
    for (size_t t = first; t < job->test_count; t++) {
      if (job->tests[t].regex == regex) n += job->tests[t].count;
    }
    SEXP texts = PROTECT(Rf_allocVector(STRSXP, n));
    R_xlen_t k = 0;
    for (size_t t = first; t < job->test_count; t++) {
      const regex_test &test = job->tests[t];
      if (test.regex != regex) continue;
      for (uint32_t c = 0; c < test.count; c++) {
        const byte_span &span = job->candidates[test.first + c];
        SET_STRING_ELT(texts, k++,
                       Rf_mkCharLenCE(job->source + span.start, static_cast<int>(span.length),
                                      CE_UTF8));
      }
    }
    const int *matched = regex_matched(job->run.query, regex, texts);
    k = 0;
    for (size_t t = first; t < job->test_count; t++) {
      regex_test &test = job->tests[t];
      if (test.regex != regex) continue;
      uint32_t satisfied = 0;
      for (uint32_t c = 0; c < test.count; c++) {
        if ((matched[k++] == TRUE) != test.negated) satisfied++;
      }
      bool holds = test.any ? satisfied > 0 : satisfied == test.count;
      if (!holds) job->slots[test.slot].state = V_DROP;
      test.regex = UINT32_MAX;
    }
    UNPROTECT(2);
  }
  for (size_t s = 0; s < job->slot_count; s++) {
    if (job->slots[s].state == V_PENDING) job->slots[s].state = V_KEEP;
  }
}

// --- the tables -----------------------------------------------------------------

enum { CT_NAME, CT_TYPE, CT_TEXT, CT_START_BYTE, CT_END_BYTE, CT_START_ROW, CT_START_COL,
       CT_END_ROW, CT_END_COL, CT_PATTERN, CT_MATCH, CT_NODE, CT_COLS };

static const char *const capture_columns[CT_COLS] = {
    "name", "type", "text", "start_byte", "end_byte",
    "start_row", "start_col", "end_row", "end_col", "pattern", "match", "node"};

struct type_entry {
  const char *name;
  SEXP type;
};

// What every table of one call shares. Each type string cached here is in
// a type column of a table that the result holds.
struct table_parts {
  SEXP capture_names;
  SEXP column_names;
  SEXP frame_class;
  SEXP tree;
  SEXP text;
  uint32_t symbol_count;
  type_entry *types;
  type_entry unseen;
};

static SEXP type_string(table_parts *parts, TSNode node) {
  TSSymbol symbol = ts_node_symbol(node);
  type_entry *entry = symbol < parts->symbol_count ? &parts->types[symbol] : &parts->unseen;
  const char *name = ts_node_type(node);
  if (entry->type == nullptr || entry->name != name) {
    entry->type = Rf_mkCharCE(name, CE_UTF8);
    entry->name = name;
  }
  return entry->type;
}

static inline uint32_t table_row(const uint32_t *index, size_t first, R_xlen_t i) {
  return index != nullptr ? index[i] : static_cast<uint32_t>(first + i);
}

// The matches of a table numbered 1, 2, ... in the order in which each
// first appears in it: runtime match ids are neither small nor in order,
// and the slots of a table with predicates have gaps.
static const int *match_numbers(query_job *job, const uint32_t *index, size_t first,
                                R_xlen_t n) {
  size_t count = static_cast<size_t>(n);
  buffer_reserve(&job->order, &job->order_cap, count);
  buffer_reserve(&job->numbers, &job->number_cap, count);
  for (size_t i = 0; i < count; i++) {
    job->order[i] = {job->row_match[table_row(index, first, static_cast<R_xlen_t>(i))],
                     static_cast<uint32_t>(i)};
  }
  std::sort(job->order, job->order + count);
  // First the place of each row's first row of the same match (kept in the
  // numbers buffer), then the numbers themselves, in one sweep in table order.
  int *numbers = job->numbers;
  for (size_t i = 0; i < count; i++) {
    bool starts = i == 0 || job->order[i].key != job->order[i - 1].key;
    uint32_t lead = starts ? job->order[i].position : static_cast<uint32_t>(numbers[job->order[i - 1].position]);
    numbers[job->order[i].position] = static_cast<int>(lead);
  }
  int next = 0;
  for (size_t i = 0; i < count; i++) {
    size_t lead = static_cast<size_t>(numbers[i]);
    numbers[i] = lead == i ? ++next : numbers[lead];
  }
  return numbers;
}

// The table of `n` captures: rows index[i], or first + i without an index.
// `lazy`: a text column that cuts its cells when read; the small tables of
// matches get theirs cut at once. `match`: the match number of every row,
// or 0 to number the matches of the table from 1.
static SEXP capture_table_make(query_job *job, table_parts *parts, const uint32_t *index,
                               size_t first, R_xlen_t n, bool lazy, int match = 0) {
  const int *numbers = match == 0 ? match_numbers(job, index, first, n) : nullptr;
  SEXP df = PROTECT(Rf_allocVector(VECSXP, CT_COLS));
  SEXP name = Rf_allocVector(STRSXP, n);
  SET_VECTOR_ELT(df, CT_NAME, name);
  SEXP type = Rf_allocVector(STRSXP, n);
  SET_VECTOR_ELT(df, CT_TYPE, type);
  int *column[CT_COLS] = {nullptr};
  for (int col = CT_START_BYTE; col <= CT_MATCH; col++) {
    SEXP values = Rf_allocVector(INTSXP, n);
    SET_VECTOR_ELT(df, col, values);
    column[col] = INTEGER(values);
  }
  SEXP values = Rf_allocVector(RAWSXP, n * static_cast<R_xlen_t>(sizeof(TSNode)));
  SET_VECTOR_ELT(df, CT_NODE, values);
  unsigned char *node_bytes = RAW(values);
  SEXP eager = R_NilValue;
  if (!lazy) {
    eager = Rf_allocVector(STRSXP, n);
    SET_VECTOR_ELT(df, CT_TEXT, eager);
  }
  uint32_t captures = static_cast<uint32_t>(XLENGTH(parts->capture_names));

  for (R_xlen_t i = 0; i < n; i++) {
    uint32_t r = table_row(index, first, i);
    const TSQueryCapture &row = job->rows[r];
    TSNode node = row.node;
    column[CT_PATTERN][i] = static_cast<int>(job->row_pattern[r]) + 1;
    column[CT_MATCH][i] = numbers != nullptr ? numbers[i] : match;
    if (row.index < captures) SET_STRING_ELT(name, i, STRING_ELT(parts->capture_names, row.index));
    SET_STRING_ELT(type, i, type_string(parts, node));
    uint32_t start = ts_node_start_byte(node);
    uint32_t end = ts_node_end_byte(node);
    byte_span span = node_span(job, node);  // refuses a range outside the text
    TSPoint start_point = ts_node_start_point(node);
    TSPoint end_point = ts_node_end_point(node);
    column[CT_START_BYTE][i] = static_cast<int>(start);
    column[CT_END_BYTE][i] = static_cast<int>(end);
    column[CT_START_ROW][i] = static_cast<int>(start_point.row);
    column[CT_START_COL][i] = static_cast<int>(start_point.column);
    column[CT_END_ROW][i] = static_cast<int>(end_point.row);
    column[CT_END_COL][i] = static_cast<int>(end_point.column);
    std::memcpy(node_bytes + i * sizeof(TSNode), &node, sizeof(TSNode));
    if (!lazy) {
      SET_STRING_ELT(eager, i,
                     span.length == 0
                         ? R_BlankString
                         : Rf_mkCharLenCE(job->source + span.start,
                                          static_cast<int>(span.length), CE_UTF8));
    }
  }

  if (lazy) {
    SEXP cut_start = VECTOR_ELT(df, CT_START_BYTE);
    SEXP cut_end = VECTOR_ELT(df, CT_END_BYTE);
    if (job->shift != 0) {
      // The cells are cut at the positions in the tree's text.
      cut_start = PROTECT(Rf_allocVector(INTSXP, n));
      cut_end = PROTECT(Rf_allocVector(INTSXP, n));
      for (R_xlen_t i = 0; i < n; i++) {
        int start = column[CT_START_BYTE][i], end = column[CT_END_BYTE][i];
        bool empty = end <= start;
        INTEGER(cut_start)[i] = empty ? 0 : start - static_cast<int>(job->shift);
        INTEGER(cut_end)[i] = empty ? 0 : end - static_cast<int>(job->shift);
      }
      SET_VECTOR_ELT(df, CT_TEXT, text_column_new(parts->text, cut_start, cut_end));
      UNPROTECT(2);
    } else {
      SET_VECTOR_ELT(df, CT_TEXT, text_column_new(parts->text, cut_start, cut_end));
    }
  }
  SET_VECTOR_ELT(df, CT_NODE, node_list_make(values, parts->tree, job->shift));

  Rf_setAttrib(df, R_NamesSymbol, parts->column_names);
  SEXP row_names = PROTECT(Rf_allocVector(INTSXP, 2));
  INTEGER(row_names)[0] = NA_INTEGER;
  INTEGER(row_names)[1] = -static_cast<int>(n);
  Rf_setAttrib(df, R_RowNamesSymbol, row_names);
  Rf_setAttrib(df, R_ClassSymbol, parts->frame_class);
  UNPROTECT(2);
  return df;
}

static inline bool point_before_or_at(TSPoint a, TSPoint b) {
  return a.row < b.row || (a.row == b.row && a.column <= b.column);
}

// The runtime's captures pass leaves out the captures of a match that lie
// outside the cursor's range (with its defaults, when no range is given),
// where its matches keep them.
static bool outside_range(const query_job *job, uint32_t node_start_byte,
                          uint32_t node_end_byte, TSPoint node_start, TSPoint node_end) {
  uint32_t start_byte = job->byte_range ? job->start_byte : 0;
  uint32_t end_byte = job->byte_range ? job->end_byte : UINT32_MAX;
  TSPoint start_point = job->point_range ? job->start_point : TSPoint{0, 0};
  TSPoint end_point = job->point_range ? job->end_point : TSPoint{UINT32_MAX, UINT32_MAX};
  return node_end_byte <= start_byte || point_before_or_at(node_end, start_point) ||
         node_start_byte >= end_byte || point_before_or_at(end_point, node_start);
}

static bool capture_outside(const query_job *job, size_t row) {
  if (job->info != nullptr) {
    const row_info &i = job->info[row];
    return outside_range(job, i.start_byte, i.end_byte, i.start_point, i.end_point);
  }
  TSNode node = job->rows[row].node;
  return outside_range(job, ts_node_start_byte(node), ts_node_end_byte(node),
                       ts_node_start_point(node), ts_node_end_point(node));
}

// With predicates, the captures are those of the kept matches, once per
// match, in the order of the runtime's captures pass. They come from the
// matches pass: the captures pass also reports the matches of a quantified
// pattern that a longer one supersedes (each with a part of its nodes), on
// which a predicate would be judged wrongly. `pending`: the matches whose
// regular expressions are still to be tried count as kept.
static const uint32_t *kept_captures_order(query_job *job, size_t *count, bool pending = false) {
  size_t n = 0;
  buffer_reserve(&job->keys, &job->key_cap, job->row_count);
  for (size_t r = 0; r < job->row_count; r++) {
    const match_slot &slot = job->slots[job->row_slot[r]];
    bool kept = slot.state == V_KEEP || (pending && slot.state == V_PENDING);
    if (!kept || capture_outside(job, r)) continue;
    uint32_t start =
        job->info != nullptr ? job->info[r].start_byte : ts_node_start_byte(job->rows[r].node);
    job->keys[n++] = {start, slot.pattern, static_cast<uint32_t>(r)};
  }
  std::sort(job->keys, job->keys + n);
  // The keys' rows, laid out in place of the keys as the row index.
  uint32_t *index = reinterpret_cast<uint32_t *>(job->keys);
  for (size_t i = 0; i < n; i++) index[i] = job->keys[i].row;
  *count = n;
  return index;
}

static SEXP captures_of_matches_result(query_job *job, table_parts *parts) {
  size_t n = 0;
  const uint32_t *index = kept_captures_order(job, &n);
  return capture_table_make(job, parts, index, 0, static_cast<R_xlen_t>(n), true);
}

// The captures as three integer columns, in the order of the captures
// table: start and end byte and the capture's id. Highlighting reads
// nothing else, and a table of nodes and texts would cost it more than the
// query itself.
static SEXP spans_result(query_job *job, bool predicates) {
  size_t n = job->row_count;
  const uint32_t *index = predicates ? kept_captures_order(job, &n) : nullptr;
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 3));
  int *column[3];
  for (int col = 0; col < 3; col++) {
    SEXP values = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(n));
    SET_VECTOR_ELT(result, col, values);
    column[col] = INTEGER(values);
  }
  for (size_t i = 0; i < n; i++) {
    const TSQueryCapture &row = job->rows[index != nullptr ? index[i] : i];
    column[0][i] = static_cast<int>(ts_node_start_byte(row.node));
    column[1][i] = static_cast<int>(ts_node_end_byte(row.node));
    column[2][i] = static_cast<int>(row.index);
  }
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(names, 0, Rf_mkChar("start_byte"));
  SET_STRING_ELT(names, 1, Rf_mkChar("end_byte"));
  SET_STRING_ELT(names, 2, Rf_mkChar("capture"));
  Rf_setAttrib(result, R_NamesSymbol, names);
  UNPROTECT(2);
  return result;
}

static SEXP matches_result(query_job *job, table_parts *parts) {
  R_xlen_t n = 0;
  for (size_t s = 0; s < job->slot_count; s++) {
    if (job->slots[s].state == V_KEEP) n++;
  }
  SEXP patterns = PROTECT(Rf_allocVector(INTSXP, n));
  SEXP tables = PROTECT(Rf_allocVector(VECSXP, n));
  R_xlen_t i = 0;
  for (size_t s = 0; s < job->slot_count; s++) {
    const match_slot &slot = job->slots[s];
    if (slot.state != V_KEEP) continue;
    if (i % interrupt_check_steps == interrupt_check_steps - 1) R_CheckUserInterrupt();
    INTEGER(patterns)[i] = static_cast<int>(slot.pattern) + 1;
    SET_VECTOR_ELT(tables, i, capture_table_make(job, parts, nullptr, slot.first,
                                                 static_cast<R_xlen_t>(slot.count), false,
                                                 static_cast<int>(i) + 1));
    i++;
  }
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(result, 0, patterns);
  SET_VECTOR_ELT(result, 1, tables);
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(names, 0, Rf_mkChar("pattern"));
  SET_STRING_ELT(names, 1, Rf_mkChar("captures"));
  Rf_setAttrib(result, R_NamesSymbol, names);
  UNPROTECT(4);
  return result;
}

static SEXP query_job_body(void *data) {
  query_job *job = static_cast<query_job *>(data);
  bool predicates = job->plan.first[ts_query_pattern_count(job->run.query)] > 0;
  // Tables come from the matches pass, so that their captures are those of
  // the matches that query_matches() gives, each with its match: the
  // captures pass also reports every shorter match that a quantified
  // pattern went through. Highlighting, which wants each span once, keeps
  // the captures pass where no predicate needs whole matches.
  bool by_matches = job->matches || predicates || !job->spans;
  if (!job->skip) {
    job->run.cursor = ts_query_cursor_new();
    R_ExecWithCleanup(by_matches ? matches_pass : captures_pass, job, cursor_delete,
                      &job->run);
    if (job->run.interrupted || job->run.timed_out) return R_NilValue;
    if (!predicates_check(job)) return R_NilValue;
    regex_tests_run(job);
  }
  if (job->spans) return spans_result(job, predicates);

  table_parts parts;
  SEXP keep = PROTECT(Rf_allocVector(VECSXP, 3));
  parts.capture_names = capture_names_of(job->run.query);
  SET_VECTOR_ELT(keep, 0, parts.capture_names);
  parts.column_names = Rf_allocVector(STRSXP, CT_COLS);
  SET_VECTOR_ELT(keep, 1, parts.column_names);
  for (int col = 0; col < CT_COLS; col++) {
    SET_STRING_ELT(parts.column_names, col, Rf_mkChar(capture_columns[col]));
  }
  parts.frame_class = Rf_mkString("data.frame");
  SET_VECTOR_ELT(keep, 2, parts.frame_class);
  parts.tree = job->tree;
  parts.text = job->text;
  parts.symbol_count = ts_language_symbol_count(ts_node_language(job->run.node));
  parts.types = reinterpret_cast<type_entry *>(
      R_alloc(parts.symbol_count > 0 ? parts.symbol_count : 1, sizeof(type_entry)));
  std::memset(parts.types, 0, parts.symbol_count * sizeof(type_entry));
  parts.unseen = {nullptr, nullptr};

  SEXP result = PROTECT(job->matches ? matches_result(job, &parts)
                                     : captures_of_matches_result(job, &parts));
  Rf_setAttrib(result, Rf_install("exceeded_match_limit"), bool_sexp(job->exceeded));
  UNPROTECT(2);
  return result;
}

// --- the entry --------------------------------------------------------------------

// `bounds`: byte range start and end, point range start row and column, end
// row and column, match limit, maximum start depth, timeout in
// microseconds; NA where not given, Inf for an end without limit. The R
// layer checks them in the user's terms; here they are only kept in range.
enum { B_START_BYTE, B_END_BYTE, B_START_ROW, B_START_COL, B_END_ROW, B_END_COL,
       B_MATCH_LIMIT, B_MAX_START_DEPTH, B_TIMEOUT_US, B_COUNT };

static bool bound_at(SEXP bounds, int i, uint32_t *out) {
  double x = REAL(bounds)[i];
  if (ISNAN(x)) return false;
  if (x == R_PosInf) {
    *out = UINT32_MAX;
    return true;
  }
  if (!(x >= 0) || x > 4294967295.0 || x != std::floor(x)) {
    Rf_error("`bounds` element %d must be a whole number from 0 to 4294967295, Inf or NA",
             i + 1);
  }
  *out = static_cast<uint32_t>(x);
  return true;
}

static void bounds_read(SEXP bounds, query_job *job) {
  if (TYPEOF(bounds) != REALSXP || XLENGTH(bounds) != B_COUNT) {
    Rf_error("`bounds` must be a double vector of length %d", B_COUNT);
  }
  uint32_t v[B_COUNT];
  bool given[B_COUNT];
  for (int i = 0; i < B_COUNT; i++) {
    given[i] = i == B_TIMEOUT_US ? false : bound_at(bounds, i, &v[i]);
  }
  if (given[B_START_BYTE] != given[B_END_BYTE]) Rf_error("`bounds` has half a byte range");
  job->byte_range = given[B_START_BYTE];
  if (job->byte_range) {
    job->start_byte = v[B_START_BYTE];
    job->end_byte = v[B_END_BYTE];
    if (job->start_byte > job->end_byte) Rf_error("the byte range starts after its end");
    // The runtime would read an end of 0 as no end at all.
    if (job->end_byte == 0) job->skip = true;
  }
  bool points = given[B_START_ROW] && given[B_START_COL] && given[B_END_ROW] && given[B_END_COL];
  if (!points && (given[B_START_ROW] || given[B_START_COL] || given[B_END_ROW] ||
                  given[B_END_COL])) {
    Rf_error("`bounds` has part of a point range");
  }
  job->point_range = points;
  if (points) {
    job->start_point = {v[B_START_ROW], v[B_START_COL]};
    job->end_point = {v[B_END_ROW], v[B_END_COL]};
    TSPoint a = job->start_point, b = job->end_point;
    if (a.row > b.row || (a.row == b.row && a.column > b.column)) {
      Rf_error("the point range starts after its end");
    }
    if (b.row == 0 && b.column == 0) job->skip = true;
  }
  job->match_limit = given[B_MATCH_LIMIT] ? v[B_MATCH_LIMIT] : UINT32_MAX;
  if (job->match_limit == 0) Rf_error("the match limit must be at least 1");
  job->max_start_depth = given[B_MAX_START_DEPTH] ? v[B_MAX_START_DEPTH] : UINT32_MAX;

  double us = REAL(bounds)[B_TIMEOUT_US];
  job->run.has_deadline = false;
  if (!ISNAN(us) && us != R_PosInf && us != 0) {
    if (!(us > 0)) Rf_error("the timeout must be positive");
    job->run.has_deadline = true;
    job->run.deadline_us = deadline_after_us(us);
  }
}

// A job over a node, before its bounds and its kind of result are set. The
// plan lives in R_alloc memory, so an error before the run leaks nothing.
static void query_job_start(query_job *job, SEXP query, SEXP node) {
  std::memset(static_cast<void *>(job), 0, sizeof *job);
  job->run.query = query_arg(query);
  node_parts object = node_parts_arg(node, "node");
  job->run.node = object.node;
  job->run.options = {&job->run, query_progress_check};
  job->tree = object.tree;
  job->text = object.text;
  job->source = R_CHAR(object.text);
  job->source_length = static_cast<uint32_t>(LENGTH(object.text));
  job->shift = static_cast<uint32_t>(object.shift);
  job->plan = plan_make(job->run.query);
}

// The run, with the cursor and buffers released however it ends; an
// interrupt is raised only after that.
static SEXP query_job_finish(query_job *job) {
  SEXP result = R_ExecWithCleanup(query_job_body, job, job_free, job);
  if (job->run.interrupted) raise_interrupt();
  return result;
}

// NULL when the deadline passed: the R layer raises its classed error.
SEXP c_qm_query_run(SEXP query, SEXP node, SEXP bounds, SEXP matches) {
  query_job job;
  query_job_start(&job, query, node);
  job.matches = flag_arg(matches);
  bounds_read(bounds, &job);
  SEXP result = query_job_finish(&job);
  return job.run.timed_out ? R_NilValue : result;
}

// The captures of a query over a node as spans (see spans_result), with the
// predicates applied, and no bounds.
SEXP c_qm_query_spans(SEXP query, SEXP node) {
  query_job job;
  query_job_start(&job, query, node);
  job.spans = true;
  job.match_limit = UINT32_MAX;
  job.max_start_depth = UINT32_MAX;
  return query_job_finish(&job);
}

// --- one query over tree after tree, on the R thread (highlight.cpp) --------------
//
// The highlighting pass runs each language's queries over every region it
// parses, thousands of them in a page: one job per query serves them all,
// its cursor and buffers reused, and what a run found is read in place,
// without a table. The job's buffers and cursor are the caller's to free
// (query_runner_free) on every path; its plan lives in R_alloc memory,
// as long as the call.

struct query_runner {
  query_job job;
  bool predicates;
  // Per match slot of the last run, its number in the batch that tries its
  // regular expressions later, or no_slot.
  uint32_t *deferred;
  size_t deferred_cap;
  bool deferring;  // the last run left its tests to a batch
};

// The #match? tests of many runs over trees of one text, tried at the end
// with one grepl() per query and expression: a page of thousands of
// regions would otherwise call R once per region and expression. Matches
// are numbered across the runs; a test refers to its match by that number.
struct regex_batch {
  struct test {
    const TSQuery *query;
    uint32_t regex;  // UINT32_MAX once tried
    uint32_t match;
    size_t first;
    uint32_t count;
    bool negated, any;
  };
  test *tests;
  size_t test_count, test_cap;
  byte_span *candidates;
  size_t candidate_count, candidate_cap;
  unsigned char *dropped;  // per match
  size_t match_count, match_cap;
};

regex_batch *regex_batch_make() {
  regex_batch *batch = static_cast<regex_batch *>(std::calloc(1, sizeof(regex_batch)));
  if (batch == nullptr) Rf_error("not enough memory for a query's results");
  return batch;
}

void regex_batch_free(regex_batch *batch) {
  if (batch == nullptr) return;
  std::free(batch->tests);
  std::free(batch->candidates);
  std::free(batch->dropped);
  std::free(batch);
}

// The pending tests of a run, moved to the batch.
static void regex_batch_take(regex_batch *batch, query_runner *runner) {
  query_job *job = &runner->job;
  buffer_reserve(&runner->deferred, &runner->deferred_cap, job->slot_count);
  for (size_t s = 0; s < job->slot_count; s++) {
    runner->deferred[s] = no_slot;
    if (job->slots[s].state != V_PENDING) continue;
    buffer_reserve(&batch->dropped, &batch->match_cap, batch->match_count + 1);
    batch->dropped[batch->match_count] = 0;
    runner->deferred[s] = static_cast<uint32_t>(batch->match_count++);
  }
  for (size_t t = 0; t < job->test_count; t++) {
    const regex_test &test = job->tests[t];
    buffer_reserve(&batch->tests, &batch->test_cap, batch->test_count + 1);
    batch->tests[batch->test_count++] = {job->run.query, test.regex, runner->deferred[test.slot],
                                         batch->candidate_count, test.count, test.negated,
                                         test.any};
    buffer_reserve(&batch->candidates, &batch->candidate_cap,
                   batch->candidate_count + test.count);
    std::memcpy(batch->candidates + batch->candidate_count, job->candidates + test.first,
                test.count * sizeof(byte_span));
    batch->candidate_count += test.count;
  }
  job->test_count = 0;
}

void regex_batch_run(regex_batch *batch, const char *source) {
  for (size_t first = 0; first < batch->test_count; first++) {
    const regex_batch::test &lead = batch->tests[first];
    if (lead.regex == UINT32_MAX) continue;
    const TSQuery *query = lead.query;
    uint32_t regex = lead.regex;
    auto same = [&](const regex_batch::test &t) { return t.regex == regex && t.query == query; };
    R_xlen_t n = 0;
    for (size_t t = first; t < batch->test_count; t++) {
      if (same(batch->tests[t])) n += batch->tests[t].count;
    }
    SEXP texts = PROTECT(Rf_allocVector(STRSXP, n));
    R_xlen_t k = 0;
    for (size_t t = first; t < batch->test_count; t++) {
      const regex_batch::test &test = batch->tests[t];
      if (!same(test)) continue;
      for (uint32_t c = 0; c < test.count; c++) {
        const byte_span &span = batch->candidates[test.first + c];
        SET_STRING_ELT(texts, k++, Rf_mkCharLenCE(source + span.start,
                                                  static_cast<int>(span.length), CE_UTF8));
      }
    }
    const int *matched = regex_matched(query, regex, texts);
    k = 0;
    for (size_t t = first; t < batch->test_count; t++) {
      regex_batch::test &test = batch->tests[t];
      if (!same(test)) continue;
      uint32_t satisfied = 0;
      for (uint32_t c = 0; c < test.count; c++) {
        if ((matched[k++] == TRUE) != test.negated) satisfied++;
      }
      bool holds = test.any ? satisfied > 0 : satisfied == test.count;
      if (!holds) batch->dropped[test.match] = 1;
      test.regex = UINT32_MAX;
    }
    UNPROTECT(2);
  }
}

bool regex_batch_dropped(const regex_batch *batch, uint32_t match) {
  return match != no_slot && batch->dropped[match] != 0;
}

query_runner *query_runner_make(SEXP query) {
  const TSQuery *q = query_arg(query);
  query_plan plan = plan_make(q);
  query_runner *runner = static_cast<query_runner *>(std::calloc(1, sizeof(query_runner)));
  if (runner == nullptr) Rf_error("not enough memory for a query's results");
  query_job *job = &runner->job;
  job->run.query = q;
  job->run.options = {&job->run, query_progress_check};
  job->plan = plan;
  job->match_limit = UINT32_MAX;
  job->max_start_depth = UINT32_MAX;
  runner->predicates = plan.first[ts_query_pattern_count(q)] > 0;
  return runner;
}

void query_runner_free(query_runner *runner) {
  if (runner == nullptr) return;
  cursor_delete(&runner->job.run);
  job_free(&runner->job);
  std::free(runner->deferred);
  std::free(runner);
}

// The passes of c_qm_query_run over `node`, of a tree of `source` (taken
// from its root, without shift): the predicates applied, the regular
// expressions tried with R's grepl(), so the caller must hold nothing that
// a jump would lose. `matches`: keep whole matches (query_runner_match),
// else the captures in the captures table's order (query_runner_capture).
// False when Ctrl-C stopped it. With a `batch` (captures only), the
// regular expressions are left for regex_batch_run(), and the captures of
// matches that wait for them are kept in the meantime
// (query_runner_capture_deferred).
bool query_runner_run(query_runner *runner, TSNode node, const char *source,
                      uint32_t length, bool matches, regex_batch *batch) {
  query_job *job = &runner->job;
  job->run.node = node;
  job->run.interrupted = false;
  job->source = source;
  job->source_length = length;
  job->shift = 0;
  job->matches = matches;
  job->spans = !matches;
  job->row_count = 0;
  job->slot_count = 0;
  job->test_count = 0;
  job->candidate_count = 0;
  job->kept = nullptr;
  if (job->run.cursor == nullptr) job->run.cursor = ts_query_cursor_new();
  if (matches || runner->predicates) {
    matches_pass(job);
  } else {
    captures_pass(job);
  }
  if (job->run.interrupted || !predicates_check(job)) return false;
  bool defer = batch != nullptr && !matches && runner->predicates;
  if (defer) {
    regex_batch_take(batch, runner);
  } else {
    regex_tests_run(job);
  }
  runner->deferring = defer;
  job->kept_count = job->row_count;
  if (!matches && runner->predicates) {
    job->kept = kept_captures_order(job, &job->kept_count, defer);
  }
  return true;
}

uint32_t query_runner_capture_deferred(const query_runner *runner, size_t i) {
  if (!runner->deferring) return no_slot;
  const query_job &job = runner->job;
  return runner->deferred[job.row_slot[job.kept[i]]];
}

size_t query_runner_capture_count(const query_runner *runner) { return runner->job.kept_count; }

const TSQueryCapture &query_runner_capture(const query_runner *runner, size_t i) {
  const query_job &job = runner->job;
  return job.rows[job.kept != nullptr ? job.kept[i] : i];
}

size_t query_runner_match_count(const query_runner *runner) { return runner->job.slot_count; }

// Match i of the last run, unless a predicate dropped it.
bool query_runner_match(const query_runner *runner, size_t i, uint32_t *pattern,
                        const TSQueryCapture **captures, uint32_t *count) {
  const match_slot &slot = runner->job.slots[i];
  if (slot.state != V_KEEP) return false;
  *pattern = slot.pattern;
  *captures = runner->job.rows + slot.first;
  *count = slot.count;
  return true;
}

// --- queries over files on workers (threads.cpp) ------------------------------
//
// A worker runs the query's passes and the native predicates over its tree,
// and reads what the table needs of each captured node (row_info), so that
// it can delete the tree at once; the R thread then tries the regular
// expressions (R's own, as for one node) and makes the table. What the
// workers share, the compiled query and its plan, is only read while they
// run: the runtime's cursors never write to the query they run.

struct file_query_shared {
  const TSQuery *query;
  query_plan plan;
  bool predicates;
  SEXP capture_names;  // protected by the caller
  uint32_t symbol_count;
  type_entry *types;  // R_alloc: the type strings made so far in this call
  type_entry unseen;
};

file_query_shared *file_query_shared_make(SEXP query, const TSLanguage *language,
                                          SEXP capture_names) {
  file_query_shared *shared =
      reinterpret_cast<file_query_shared *>(R_alloc(1, sizeof(file_query_shared)));
  shared->query = query_arg(query);
  shared->plan = plan_make(shared->query);
  shared->predicates = shared->plan.first[ts_query_pattern_count(shared->query)] > 0;
  shared->capture_names = capture_names;
  shared->symbol_count = ts_language_symbol_count(language);
  shared->types = reinterpret_cast<type_entry *>(
      R_alloc(shared->symbol_count > 0 ? shared->symbol_count : 1, sizeof(type_entry)));
  std::memset(shared->types, 0, shared->symbol_count * sizeof(type_entry));
  shared->unseen = {nullptr, nullptr};
  return shared;
}

void file_query_free(query_job *job) {
  if (job == nullptr) return;
  if (job->run.cursor != nullptr && !runtime_poisoned()) ts_query_cursor_delete(job->run.cursor);
  job_free(job);
  std::free(job);
}

// On a worker: calls nothing of R; a failure escapes (runtime_fail) with
// the job already in `*out`, for the worker to free. False when `cancel`
// stopped it.
bool file_query_run(const file_query_shared *shared, TSNode root, const char *source,
                    uint32_t length, const std::atomic<bool> *cancel, query_job **out) {
  query_job *job = static_cast<query_job *>(std::calloc(1, sizeof(query_job)));
  if (job == nullptr) runtime_fail("not enough memory for the query's results");
  *out = job;
  job->run.query = shared->query;
  job->run.node = root;
  job->run.options = {&job->run, query_progress_check};
  job->run.cancel = cancel;
  job->plan = shared->plan;
  job->source = source;
  job->source_length = length;
  job->match_limit = UINT32_MAX;
  job->max_start_depth = UINT32_MAX;
  job->run.cursor = ts_query_cursor_new();
  if (shared->predicates) {
    matches_pass(job);
  } else {
    captures_pass(job);
  }
  ts_query_cursor_delete(job->run.cursor);
  job->run.cursor = nullptr;
  if (job->run.interrupted || !predicates_check(job)) return false;
  job->info = static_cast<row_info *>(
      std::malloc((job->row_count > 0 ? job->row_count : 1) * sizeof(row_info)));
  if (job->info == nullptr) runtime_fail("not enough memory for the query's results");
  for (size_t r = 0; r < job->row_count; r++) {
    TSNode node = job->rows[r].node;
    job->info[r] = {ts_node_start_byte(node), ts_node_end_byte(node), ts_node_start_point(node),
                    ts_node_end_point(node),  ts_node_type(node),     ts_node_symbol(node)};
  }
  return true;
}

static SEXP shared_type_string(file_query_shared *shared, const row_info &info) {
  type_entry *entry =
      info.symbol < shared->symbol_count ? &shared->types[info.symbol] : &shared->unseen;
  if (entry->type == nullptr || entry->name != info.type) {
    entry->type = Rf_mkCharCE(info.type, CE_UTF8);
    entry->name = info.type;
  }
  return entry->type;
}

// On the R thread, as each file comes: the regular expressions tried (R's
// own, as for one node), and the order of the captures kept; the count of
// its rows.
size_t file_query_settle(file_query_shared *shared, query_job *job) {
  regex_tests_run(job);
  size_t n = job->row_count;
  job->kept = shared->predicates ? kept_captures_order(job, &n) : nullptr;
  job->kept_count = n;
  return n;
}

// One captures table of many files, in file order: jobs[k], settled, with
// its captures cut from texts[k]. The columns of the table that
// c_qm_query_run makes, but the node column. Each type string cached in
// `shared` is in this table's type column.
SEXP file_query_tables_bound(file_query_shared *shared, query_job *const *jobs, R_xlen_t files,
                             SEXP texts) {
  // The columns of c_qm_query_run's table: the node column is its last.
  static_assert(CT_NODE == CT_COLS - 1, "the node column must be the last");
  R_xlen_t total = 0, sources = 0;
  for (R_xlen_t k = 0; k < files; k++) {
    if (jobs[k] == nullptr || jobs[k]->kept_count == 0) continue;
    total += static_cast<R_xlen_t>(jobs[k]->kept_count);
    sources++;
  }
  if (total > INT_MAX) Rf_error("the files have more captures than one table can hold");
  const int cols = CT_COLS - 1;  // all but the node column, which is last
  SEXP df = PROTECT(Rf_allocVector(VECSXP, cols));
  SEXP name = Rf_allocVector(STRSXP, total);
  SET_VECTOR_ELT(df, CT_NAME, name);
  SEXP type = Rf_allocVector(STRSXP, total);
  SET_VECTOR_ELT(df, CT_TYPE, type);
  int *column[CT_COLS] = {nullptr};
  for (int col = CT_START_BYTE; col <= CT_MATCH; col++) {
    SEXP values = Rf_allocVector(INTSXP, total);
    SET_VECTOR_ELT(df, col, values);
    column[col] = INTEGER(values);
  }
  SEXP source_strings = PROTECT(Rf_allocVector(STRSXP, sources));
  R_xlen_t *first = reinterpret_cast<R_xlen_t *>(R_alloc(sources > 0 ? sources : 1, sizeof(R_xlen_t)));
  uint32_t captures = static_cast<uint32_t>(XLENGTH(shared->capture_names));
  R_xlen_t i = 0, source = 0;
  for (R_xlen_t k = 0; k < files; k++) {
    query_job *job = jobs[k];
    if (job == nullptr || job->kept_count == 0) continue;
    SET_STRING_ELT(source_strings, source, STRING_ELT(texts, k));
    first[source++] = i;
    // Numbered from 1 in each file, as the file's own table numbers them.
    const int *numbers = match_numbers(job, job->kept, 0, static_cast<R_xlen_t>(job->kept_count));
    for (size_t j = 0; j < job->kept_count; j++, i++) {
      size_t r = job->kept != nullptr ? job->kept[j] : j;
      column[CT_PATTERN][i] = static_cast<int>(job->row_pattern[r]) + 1;
      column[CT_MATCH][i] = numbers[j];
      const row_info &info = job->info[r];
      uint32_t capture = job->rows[r].index;
      if (capture < captures) SET_STRING_ELT(name, i, STRING_ELT(shared->capture_names, capture));
      SET_STRING_ELT(type, i, shared_type_string(shared, info));
      column[CT_START_BYTE][i] = static_cast<int>(info.start_byte);
      column[CT_END_BYTE][i] = static_cast<int>(info.end_byte);
      column[CT_START_ROW][i] = static_cast<int>(info.start_point.row);
      column[CT_START_COL][i] = static_cast<int>(info.start_point.column);
      column[CT_END_ROW][i] = static_cast<int>(info.end_point.row);
      column[CT_END_COL][i] = static_cast<int>(info.end_point.column);
    }
  }
  SET_VECTOR_ELT(df, CT_TEXT, text_column_of_sources(source_strings, first,
                                                     VECTOR_ELT(df, CT_START_BYTE),
                                                     VECTOR_ELT(df, CT_END_BYTE)));
  SEXP names = Rf_allocVector(STRSXP, cols);
  Rf_setAttrib(df, R_NamesSymbol, names);
  for (int col = 0; col < cols; col++) SET_STRING_ELT(names, col, Rf_mkChar(capture_columns[col]));
  UNPROTECT(2);
  return df;
}
