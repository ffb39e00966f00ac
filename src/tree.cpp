// Trees and nodes: root nodes, properties, navigation, text, s-expressions,
// the children list and the descendant table.
#include "quillmoss.h"
#include "walk.h"

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <R_ext/Altrep.h>
#include <R_ext/Utils.h>

// --- tree handle and root nodes ---------------------------------------------

SEXP c_ts_tree_register_finalizer(SEXP tree) {
  // R refuses values that cannot carry a finalizer, but it would attach one
  // to an environment, and tree_finalizer would later take the environment's
  // frame for a tree and delete it.
  if (TYPEOF(tree) == ENVSXP) {
    Rf_error("tree handle must be an external pointer, not %s", describe(tree));
  }
  // On a handle of another kind, the finalizer would delete a parser or a
  // grammar's language as a tree.
  if (TYPEOF(tree) == EXTPTRSXP) handle_check_kind(tree, "tree");
  R_RegisterCFinalizer(tree, tree_finalizer);
  return R_NilValue;
}

SEXP c_ts_tree_root_node(SEXP tree) {
  const TSTree *t = static_cast<const TSTree *>(handle_addr(tree, "tree"));
  return node_value(ts_tree_root_node(t));
}

SEXP c_ts_tree_root_node_with_offset(SEXP tree, SEXP byte, SEXP row,
                                     SEXP column) {
  const TSTree *t = static_cast<const TSTree *>(handle_addr(tree, "tree"));
  uint32_t offset = u32_arg(byte);
  TSPoint point = {u32_arg(row), u32_arg(column)};
  SEXP node = PROTECT(node_to_sexp(ts_tree_root_node_with_offset(t, offset, point)));
  tree_offset_note(tree, offset, point.row, point.column);
  UNPROTECT(1);
  return node;
}

// A tree of its own sharing the original's nodes, owned from birth: the
// handle with its finalizer exists before the copy is made.
SEXP c_qm_tree_copy(SEXP tree) {
  const TSTree *t = static_cast<const TSTree *>(handle_addr(tree, "tree"));
  SEXP handle = PROTECT(make_handle(nullptr, "tree", R_NilValue, tree_finalizer));
  R_SetExternalPtrAddr(handle, ts_tree_copy(t));
  UNPROTECT(1);
  return handle;
}

// The session's serial number of a tree handle: unlike its address, never
// given to another tree.
SEXP c_qm_tree_serial(SEXP tree) {
  handle_addr(tree, "tree");
  return Rf_ScalarReal(tree_serial(tree));
}

// A tree's identity, which travels with it into saved workspaces and to
// workers: 128 bits as 32 hexadecimal digits, drawn from a generator seeded
// once a session from the system's entropy (with the clock and the process
// as a fallback), so that trees of different sessions never share one
// as serial numbers do. Not a secret: it tells trees apart, it guards
// nothing.
static uint64_t id_state[2] = {0, 0};

static uint64_t splitmix(uint64_t *x) {
  uint64_t z = (*x += UINT64_C(0x9E3779B97F4A7C15));
  z = (z ^ (z >> 30)) * UINT64_C(0xBF58476D1CE4E5B9);
  z = (z ^ (z >> 27)) * UINT64_C(0x94D049BB133111EB);
  return z ^ (z >> 31);
}

static uint64_t process_id() {
#ifdef _WIN32
  return 0;
#else
  return static_cast<uint64_t>(getpid());
#endif
}

static void id_seed() {
  uint64_t seed[2] = {
      static_cast<uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count()),
      process_id() ^ static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&seed))};
  try {
    std::random_device device;
    for (auto &word : seed) word ^= (static_cast<uint64_t>(device()) << 32) ^ device();
  } catch (...) {
    // No entropy source: the clock and the process serve.
  }
  id_state[0] = splitmix(&seed[0]);
  id_state[1] = splitmix(&seed[1]) | 1;
}

SEXP c_qm_tree_id_new(void) {
  if (id_state[0] == 0 && id_state[1] == 0) id_seed();
  char digits[33];
  uint64_t words[2] = {splitmix(&id_state[0]), splitmix(&id_state[1])};
  std::snprintf(digits, sizeof digits, "%016llx%016llx",
                static_cast<unsigned long long>(words[0]),
                static_cast<unsigned long long>(words[1]));
  return Rf_mkString(digits);
}

// --- properties ---------------------------------------------------------------

SEXP c_ts_node_type(SEXP node) { return name_sexp(ts_node_type(node_arg(node))); }
SEXP c_ts_node_grammar_type(SEXP node) {
  return name_sexp(ts_node_grammar_type(node_arg(node)));
}
SEXP c_ts_node_symbol(SEXP node) { return u16_sexp(ts_node_symbol(node_arg(node))); }
SEXP c_ts_node_grammar_symbol(SEXP node) {
  return u16_sexp(ts_node_grammar_symbol(node_arg(node)));
}
SEXP c_ts_node_is_named(SEXP node) { return bool_sexp(ts_node_is_named(node_arg(node))); }
SEXP c_ts_node_is_null(SEXP node) { return bool_sexp(ts_node_is_null(node_arg(node))); }
SEXP c_ts_node_is_error(SEXP node) { return bool_sexp(ts_node_is_error(node_arg(node))); }
SEXP c_ts_node_is_missing(SEXP node) {
  return bool_sexp(ts_node_is_missing(node_arg(node)));
}
SEXP c_ts_node_is_extra(SEXP node) { return bool_sexp(ts_node_is_extra(node_arg(node))); }
SEXP c_ts_node_has_error(SEXP node) {
  return bool_sexp(ts_node_has_error(node_arg(node)));
}
SEXP c_ts_node_start_byte(SEXP node) {
  return u32_sexp(ts_node_start_byte(node_arg(node)));
}
SEXP c_ts_node_end_byte(SEXP node) { return u32_sexp(ts_node_end_byte(node_arg(node))); }
SEXP c_ts_node_start_point(SEXP node) {
  return point_to_sexp(ts_node_start_point(node_arg(node)));
}
SEXP c_ts_node_end_point(SEXP node) {
  return point_to_sexp(ts_node_end_point(node_arg(node)));
}
SEXP c_ts_node_child_count(SEXP node) {
  return u32_sexp(ts_node_child_count(node_arg(node)));
}
SEXP c_ts_node_named_child_count(SEXP node) {
  return u32_sexp(ts_node_named_child_count(node_arg(node)));
}
SEXP c_ts_node_descendant_count(SEXP node) {
  return u32_sexp(ts_node_descendant_count(node_arg(node)));
}
SEXP c_ts_node_parse_state(SEXP node) {
  return u16_sexp(ts_node_parse_state(node_arg(node)));
}
SEXP c_ts_node_next_parse_state(SEXP node) {
  return u16_sexp(ts_node_next_parse_state(node_arg(node)));
}

// --- navigation -----------------------------------------------------------------

SEXP c_ts_node_child(SEXP node, SEXP index) {
  return node_to_sexp(ts_node_child(node_arg(node), u32_arg(index)));
}
SEXP c_ts_node_named_child(SEXP node, SEXP index) {
  return node_to_sexp(ts_node_named_child(node_arg(node), u32_arg(index)));
}
SEXP c_ts_node_parent(SEXP node) { return node_to_sexp(ts_node_parent(node_arg(node))); }
SEXP c_ts_node_next_sibling(SEXP node) {
  return node_to_sexp(ts_node_next_sibling(node_arg(node)));
}
SEXP c_ts_node_prev_sibling(SEXP node) {
  return node_to_sexp(ts_node_prev_sibling(node_arg(node)));
}
SEXP c_ts_node_next_named_sibling(SEXP node) {
  return node_to_sexp(ts_node_next_named_sibling(node_arg(node)));
}
SEXP c_ts_node_prev_named_sibling(SEXP node) {
  return node_to_sexp(ts_node_prev_named_sibling(node_arg(node)));
}

SEXP c_ts_node_child_by_field(SEXP node, SEXP name) {
  TSNode n = node_arg(node);
  const char *field = R_CHAR(string_arg(name, "name"));
  uint32_t length = static_cast<uint32_t>(std::strlen(field));
  return node_to_sexp(ts_node_child_by_field_name(n, field, length));
}

SEXP c_ts_node_child_by_field_id(SEXP node, SEXP id) {
  return node_to_sexp(ts_node_child_by_field_id(node_arg(node), u16_arg(id)));
}

SEXP c_ts_node_field_name_for_child(SEXP node, SEXP index) {
  uint32_t i = u32_arg(index);
  return name_sexp(ts_node_field_name_for_child(node_arg(node), i));
}

SEXP c_ts_node_field_name_for_named_child(SEXP node, SEXP index) {
  uint32_t i = u32_arg(index);
  return name_sexp(ts_node_field_name_for_named_child(node_arg(node), i));
}

SEXP c_ts_node_first_child_for_byte(SEXP node, SEXP byte) {
  return node_to_sexp(ts_node_first_child_for_byte(node_arg(node), u32_arg(byte)));
}

SEXP c_ts_node_first_named_child_for_byte(SEXP node, SEXP byte) {
  return node_to_sexp(
      ts_node_first_named_child_for_byte(node_arg(node), u32_arg(byte)));
}

SEXP c_ts_node_descendant_for_byte_range(SEXP node, SEXP start, SEXP end) {
  TSNode n = node_arg(node);
  return node_to_sexp(
      ts_node_descendant_for_byte_range(n, u32_arg(start), u32_arg(end)));
}

SEXP c_ts_node_named_descendant_for_byte_range(SEXP node, SEXP start,
                                               SEXP end) {
  TSNode n = node_arg(node);
  return node_to_sexp(
      ts_node_named_descendant_for_byte_range(n, u32_arg(start), u32_arg(end)));
}

SEXP c_ts_node_descendant_for_point_range(SEXP node, SEXP start_row,
                                          SEXP start_col, SEXP end_row,
                                          SEXP end_col) {
  TSNode n = node_arg(node);
  TSPoint start = {u32_arg(start_row), u32_arg(start_col)};
  TSPoint end = {u32_arg(end_row), u32_arg(end_col)};
  return node_to_sexp(ts_node_descendant_for_point_range(n, start, end));
}

SEXP c_ts_node_named_descendant_for_point_range(SEXP node, SEXP start_row,
                                                SEXP start_col, SEXP end_row,
                                                SEXP end_col) {
  TSNode n = node_arg(node);
  TSPoint start = {u32_arg(start_row), u32_arg(start_col)};
  TSPoint end = {u32_arg(end_row), u32_arg(end_col)};
  return node_to_sexp(ts_node_named_descendant_for_point_range(n, start, end));
}

// --- text and s-expression ------------------------------------------------------

// The node's slice of its source. A tree keeps no copy of its text, so the
// caller passes it again; a text shorter than the node's range is not the one
// the tree came from, and reading on would run past R's string.
static void source_too_short(uint32_t source_length, uint32_t end) {
  Rf_error("`source` has %u bytes but the node ends at byte %u: pass the "
           "text the tree was parsed from",
           source_length, end);
}

static SEXP source_slice(const char *source, uint32_t source_length,
                         uint32_t start, uint32_t end) {
  if (end < start) return R_BlankString;  // offsets that wrapped around
  if (end > source_length) source_too_short(source_length, end);
  return Rf_mkCharLenCE(source + start, static_cast<int>(end - start), CE_UTF8);
}

SEXP c_ts_node_text(SEXP node, SEXP source) {
  TSNode n = node_arg(node);
  SEXP text = string_arg(source, "source");
  SEXP slice = source_slice(R_CHAR(text), static_cast<uint32_t>(LENGTH(text)),
                            ts_node_start_byte(n), ts_node_end_byte(n));
  return Rf_ScalarString(slice);
}

static SEXP sexpr_make(void *string) {
  return Rf_ScalarString(Rf_mkCharCE(static_cast<const char *>(string), CE_UTF8));
}

// ts_node_string renders recursively, a C frame or more for every level of
// the subtree (hidden levels have frames too), so tens of thousands of
// nested arrays would overflow the C stack. A subtree that could be deep is
// measured first, and R is asked whether its C stack has room for that many
// levels, counted generously: the JSON grammar takes about 350 bytes a level
// with gcc -O2.
static const size_t sexpr_stack_per_level = 1024;
static const uint32_t sexpr_shallow_nodes = 64;

static void cursor_cleanup(void *cursor);

struct depth_walk {
  TSTreeCursor cursor;
  uint32_t deepest;
  bool interrupted;
};

static SEXP depth_walk_run(void *data) {
  depth_walk *walk = static_cast<depth_walk *>(data);
  uint32_t depth = 0;
  for (uint32_t step = 1;; step++) {
    if (step % interrupt_check_steps == 0 && interrupt_requested()) {
      walk->interrupted = true;
      return R_NilValue;
    }
    if (ts_tree_cursor_goto_first_child(&walk->cursor)) {
      if (++depth > walk->deepest) walk->deepest = depth;
      continue;
    }
    while (!ts_tree_cursor_goto_next_sibling(&walk->cursor)) {
      if (depth == 0 || !ts_tree_cursor_goto_parent(&walk->cursor)) {
        return R_NilValue;
      }
      depth--;
    }
  }
}

static SEXP stack_room_ask(void *bytes) {
  R_CheckStack2(*static_cast<size_t *>(bytes));
  return R_NilValue;
}

static SEXP stack_room_refused(SEXP /* condition */, void *room) {
  *static_cast<bool *>(room) = false;
  return R_NilValue;
}

// R_CheckStack2 measures against the limit R itself enforces; its error is
// caught so that the caller can say what was too deep.
static bool stack_has_room(size_t bytes) {
  bool room = true;
  R_tryCatchError(stack_room_ask, &bytes, stack_room_refused, &room);
  return room;
}

SEXP c_ts_node_sexpr(SEXP node) { return node_sexpr_string(node_arg(node)); }

SEXP node_sexpr_string(TSNode n) {
  // A subtree is no deeper than it has nodes: when the stack has room for
  // that many levels, the walk that measures the real depth is not needed.
  size_t nodes = ts_node_descendant_count(n);
  if (nodes > sexpr_shallow_nodes && !stack_has_room(nodes * sexpr_stack_per_level)) {
    depth_walk walk;
    walk.deepest = 0;
    walk.interrupted = false;
    walk.cursor = ts_tree_cursor_new(n);
    R_ExecWithCleanup(depth_walk_run, &walk, cursor_cleanup, &walk.cursor);
    if (walk.interrupted) raise_interrupt();
    size_t levels = static_cast<size_t>(walk.deepest) + 1;
    if (!stack_has_room(levels * sexpr_stack_per_level)) {
      Rf_error("`node` is nested too deeply for an s-expression (%u levels; "
               "the C stack has no room for them)",
               walk.deepest + 1);
    }
  }
  // The rendering is one runtime call with no callback: an interrupt that
  // comes during it is honoured as soon as it returns.
  if (interrupt_requested()) raise_interrupt();
  scratch_only_begin();
  char *string = ts_node_string(n);
  scratch_only_end();
  if (interrupt_requested()) {
    runtime_free(string);
    raise_interrupt();
  }
  // The runtime's string is released also when making the R string fails.
  return R_ExecWithCleanup(sexpr_make, string, runtime_free, string);
}

// --- children list and descendant table -----------------------------------------

// Both walks use a tree cursor: asking the runtime for child i is linear in
// i, which makes a loop over the children of a wide node quadratic. The
// cursor is released by R_ExecWithCleanup also when an R allocation fails.
static void cursor_cleanup(void *cursor) {
  if (runtime_poisoned()) return;
  ts_tree_cursor_delete(static_cast<TSTreeCursor *>(cursor));
}

struct children_job {
  TSTreeCursor cursor;
  bool named;
  uint32_t count;
  bool interrupted;
};

static SEXP children_fill(void *data) {
  children_job *job = static_cast<children_job *>(data);
  SEXP list = PROTECT(Rf_allocVector(VECSXP, job->count));
  uint32_t i = 0;
  uint32_t step = 0;
  if (job->count > 0 && ts_tree_cursor_goto_first_child(&job->cursor)) {
    do {
      if (++step % interrupt_check_steps == 0 && interrupt_requested()) {
        job->interrupted = true;
        break;
      }
      TSNode child = ts_tree_cursor_current_node(&job->cursor);
      if (job->named && !ts_node_is_named(child)) continue;
      SET_VECTOR_ELT(list, i++, node_value(child));
    } while (i < job->count && ts_tree_cursor_goto_next_sibling(&job->cursor));
  }
  UNPROTECT(1);
  return list;
}

SEXP c_ts_node_children(SEXP node, SEXP named) {
  TSNode n = node_arg(node);
  children_job job;
  job.named = flag_arg(named);
  job.count = job.named ? ts_node_named_child_count(n) : ts_node_child_count(n);
  job.interrupted = false;
  job.cursor = ts_tree_cursor_new(n);
  SEXP list = R_ExecWithCleanup(children_fill, &job, cursor_cleanup, &job.cursor);
  if (job.interrupted) raise_interrupt();
  return list;
}

// The text column. Cutting every node's text while the table is built
// costs most of the call (each cell is hashed into R's string cache and
// later marked by every collection), is quadratic in memory for deep
// documents (every level holds its whole subtree's text again), and is
// mostly wasted: a table is usually filtered by type or position before
// its texts are read. So the column is a character vector that cuts a cell
// from the source when R first reads it and keeps it for later reads.
//
// data1 keeps alive what the cells are cut from: the source string and the
// table's own byte columns, which R copies rather than changes in place
// from now on, so the addresses in the column's state stay good. data2:
// the cells read so far, allocated on the first read; a cell not read yet
// is blank there, and an empty text is simply cut again.
//
// A column bound from the text columns of many tables (one per file of a
// code base) stays lazy too: its rows come from several sources, and each
// source's rows are a run of consecutive rows, found by a binary search
// that starts with the run last hit (cells are mostly read in order).
// TEXT_SOURCE holds every source string, TEXT_SPANS the runs (a raw vector
// of text_span, nil for a column of one source).
enum { TEXT_SOURCE, TEXT_START, TEXT_END, TEXT_STATE, TEXT_SHORT, TEXT_SPANS, TEXT_PARTS };

struct text_span {
  const char *source;
  uint32_t source_length;
  uint32_t shift;
  R_xlen_t first;  // the run's first row
};

struct text_state {
  const char *source;
  uint32_t source_length;
  const int *start;
  const int *end;
  R_xlen_t length;
  bool complete;  // every cell cut, or the cells changed by R: read as they are
  // Positions of a root taken with an offset are moved by it; the cells are
  // cut at the positions moved back.
  uint32_t shift;
  // The runs of a column of several sources (none for one source: the
  // fields above), in row order, and the one last hit.
  const text_span *spans;
  R_xlen_t span_count;
  R_xlen_t last_span;
};

// Punctuation, keywords and small numbers come back row after row; a
// direct-mapped table of their strings spares most of them a lookup in
// R's string cache.
static const int text_short_max = 16;
static const unsigned text_short_bits = 10;

static R_altrep_class_t text_column_class;

SEXP text_column_new(SEXP source_string, SEXP start_byte, SEXP end_byte) {
  MARK_NOT_MUTABLE(start_byte);
  MARK_NOT_MUTABLE(end_byte);
  SEXP parts = PROTECT(Rf_allocVector(VECSXP, TEXT_PARTS));
  SET_VECTOR_ELT(parts, TEXT_SOURCE, Rf_ScalarString(source_string));
  SET_VECTOR_ELT(parts, TEXT_START, start_byte);
  SET_VECTOR_ELT(parts, TEXT_END, end_byte);
  SET_VECTOR_ELT(parts, TEXT_SHORT, Rf_allocVector(VECSXP, 1 << text_short_bits));
  SEXP state_bytes = Rf_allocVector(RAWSXP, sizeof(text_state));
  SET_VECTOR_ELT(parts, TEXT_STATE, state_bytes);
  text_state *state = reinterpret_cast<text_state *>(RAW(state_bytes));
  state->source = R_CHAR(source_string);
  state->source_length = static_cast<uint32_t>(LENGTH(source_string));
  state->start = INTEGER(start_byte);
  state->end = INTEGER(end_byte);
  state->length = XLENGTH(start_byte);
  state->complete = false;
  state->shift = 0;
  state->spans = nullptr;
  state->span_count = 0;
  state->last_span = 0;
  SEXP column = R_new_altrep(text_column_class, parts, R_NilValue);
  UNPROTECT(1);
  return column;
}

static text_state *text_column_state(SEXP x);

// A text column over the texts of several files, the rows of file k from
// first[k] on (files without rows are not among them), as
// c_qm_text_columns_bind would bind the files' own columns.
SEXP text_column_of_sources(SEXP sources, const R_xlen_t *first, SEXP start_byte,
                            SEXP end_byte) {
  R_xlen_t n = XLENGTH(sources);
  if (n == 0) return Rf_allocVector(STRSXP, 0);
  if (n == 1) return text_column_new(STRING_ELT(sources, 0), start_byte, end_byte);
  MARK_NOT_MUTABLE(start_byte);
  MARK_NOT_MUTABLE(end_byte);
  SEXP parts = PROTECT(Rf_allocVector(VECSXP, TEXT_PARTS));
  SET_VECTOR_ELT(parts, TEXT_SOURCE, sources);
  SET_VECTOR_ELT(parts, TEXT_START, start_byte);
  SET_VECTOR_ELT(parts, TEXT_END, end_byte);
  SET_VECTOR_ELT(parts, TEXT_SHORT, Rf_allocVector(VECSXP, 1 << text_short_bits));
  SEXP span_bytes = Rf_allocVector(RAWSXP, n * static_cast<R_xlen_t>(sizeof(text_span)));
  SET_VECTOR_ELT(parts, TEXT_SPANS, span_bytes);
  SEXP state_bytes = Rf_allocVector(RAWSXP, sizeof(text_state));
  SET_VECTOR_ELT(parts, TEXT_STATE, state_bytes);
  text_span *spans = reinterpret_cast<text_span *>(RAW(span_bytes));
  for (R_xlen_t k = 0; k < n; k++) {
    SEXP source = STRING_ELT(sources, k);
    spans[k] = {R_CHAR(source), static_cast<uint32_t>(LENGTH(source)), 0, first[k]};
  }
  text_state *state = reinterpret_cast<text_state *>(RAW(state_bytes));
  state->source = nullptr;
  state->source_length = 0;
  state->shift = 0;
  state->start = INTEGER(start_byte);
  state->end = INTEGER(end_byte);
  state->length = XLENGTH(start_byte);
  state->complete = false;
  state->spans = spans;
  state->span_count = n;
  state->last_span = 0;
  SEXP column = R_new_altrep(text_column_class, parts, R_NilValue);
  UNPROTECT(1);
  return column;
}

static text_state *text_column_state(SEXP x) {
  return reinterpret_cast<text_state *>(
      RAW(VECTOR_ELT(R_altrep_data1(x), TEXT_STATE)));
}

static R_xlen_t text_column_length(SEXP x) { return text_column_state(x)->length; }

// The run of row i in a column of several sources.
static const text_span *text_span_of(text_state *state, R_xlen_t i) {
  const text_span *spans = state->spans;
  R_xlen_t last = state->last_span;
  R_xlen_t after = last + 1;
  if (spans[last].first <= i && (after == state->span_count || i < spans[after].first)) {
    return &spans[last];
  }
  // The last run whose first row is at or before i; the first run starts
  // at row 0.
  R_xlen_t low = 0, high = state->span_count - 1;
  while (low < high) {
    R_xlen_t middle = low + (high - low + 1) / 2;
    if (spans[middle].first <= i) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  state->last_span = low;
  return &spans[low];
}

static SEXP text_column_cut(SEXP x, text_state *state, R_xlen_t i) {
  uint32_t start = static_cast<uint32_t>(state->start[i]);
  uint32_t end = static_cast<uint32_t>(state->end[i]);
  if (end < start) return R_BlankString;  // offsets that wrapped around
  const char *source = state->source;
  uint32_t source_length = state->source_length;
  uint32_t shift = state->shift;
  if (state->span_count > 0) {
    const text_span *span = text_span_of(state, i);
    source = span->source;
    source_length = span->source_length;
    shift = span->shift;
  }
  // The table was checked against the source when it was made: every range
  // that does not wrap starts at or after the shift.
  start -= shift;
  end -= shift;
  if (end < start || end - start > static_cast<uint32_t>(text_short_max)) {
    return source_slice(source, source_length, start, end);
  }
  if (end > source_length) source_too_short(source_length, end);
  const char *bytes = source + start;
  int length = static_cast<int>(end - start);
  uint32_t hash = 2166136261u ^ static_cast<uint32_t>(length);
  for (int k = 0; k < length; k++) {
    hash = (hash ^ static_cast<unsigned char>(bytes[k])) * 16777619u;
  }
  SEXP table = VECTOR_ELT(R_altrep_data1(x), TEXT_SHORT);
  R_xlen_t slot = static_cast<R_xlen_t>(hash >> (32 - text_short_bits));
  SEXP cached = VECTOR_ELT(table, slot);
  if (cached != R_NilValue && LENGTH(cached) == length &&
      std::memcmp(R_CHAR(cached), bytes, static_cast<size_t>(length)) == 0) {
    return cached;
  }
  SEXP cell = Rf_mkCharLenCE(bytes, length, CE_UTF8);
  SET_VECTOR_ELT(table, slot, cell);
  return cell;
}

static SEXP text_column_cells(SEXP x, const text_state *state) {
  SEXP cells = R_altrep_data2(x);
  if (cells == R_NilValue) {
    cells = Rf_allocVector(STRSXP, state->length);
    R_set_altrep_data2(x, cells);
  }
  return cells;
}

static SEXP text_column_elt(SEXP x, R_xlen_t i) {
  text_state *state = text_column_state(x);
  SEXP cells = text_column_cells(x, state);
  SEXP cell = STRING_ELT(cells, i);
  if (cell == R_BlankString && !state->complete) {
    cell = text_column_cut(x, state, i);
    SET_STRING_ELT(cells, i, cell);
  }
  return cell;
}

// Code that reads the cells through a pointer gets them all cut, and so
// does a change to a cell: from then on the cells are as R left them.
static SEXP text_column_complete(SEXP x) {
  text_state *state = text_column_state(x);
  SEXP cells = text_column_cells(x, state);
  if (!state->complete) {
    for (R_xlen_t i = 0; i < state->length; i++) {
      if (STRING_ELT(cells, i) == R_BlankString) {
        SET_STRING_ELT(cells, i, text_column_cut(x, state, i));
      }
    }
    state->complete = true;
  }
  return cells;
}

static void *text_column_dataptr(SEXP x, Rboolean /* writeable */) {
  return const_cast<SEXP *>(STRING_PTR_RO(text_column_complete(x)));
}

static const void *text_column_dataptr_or_null(SEXP x) {
  if (!text_column_state(x)->complete) return nullptr;
  return STRING_PTR_RO(R_altrep_data2(x));
}

static void text_column_set_elt(SEXP x, R_xlen_t i, SEXP value) {
  SET_STRING_ELT(text_column_complete(x), i, value);
}

// Only a change to a cell can bring an NA in.
static int text_column_no_na(SEXP x) { return !text_column_state(x)->complete; }

static Rboolean text_column_inspect(SEXP x, int /* pre */, int /* deep */,
                                    int /* pvec */,
                                    void (* /* inspect_subtree */)(SEXP, int,
                                                                   int, int)) {
  const text_state *state = text_column_state(x);
  R_xlen_t sources = state->span_count > 0 ? state->span_count : 1;
  Rprintf(" quillmoss node texts (%s; %lld source%s)\n",
          state->complete ? "all cut"
          : R_altrep_data2(x) == R_NilValue ? "none cut yet"
                                            : "cut when read",
          static_cast<long long>(sources), sources == 1 ? "" : "s");
  return TRUE;
}

// Text columns bound into one that is still cut when read: over all the
// parts' sources, with the parts' byte columns bound, and the cells that
// the parts have cut already. A part that is not such a column, or whose
// cells R has changed, cannot be: then the answer is NULL, and the caller
// binds the parts as plain vectors. Parts without rows are left out
// whatever they are.
SEXP c_qm_text_columns_bind(SEXP columns) {
  if (TYPEOF(columns) != VECSXP) {
    Rf_error("`columns` must be a list of character vectors, not %s", describe(columns));
  }
  R_xlen_t n_parts = XLENGTH(columns);
  R_xlen_t rows = 0, sources = 0;
  bool some_cut = false;
  for (R_xlen_t p = 0; p < n_parts; p++) {
    SEXP part = VECTOR_ELT(columns, p);
    if (Rf_xlength(part) == 0) continue;  // NULL too
    if (TYPEOF(part) != STRSXP || !ALTREP(part) || !R_altrep_inherits(part, text_column_class)) return R_NilValue;
    const text_state *state = text_column_state(part);
    if (state->complete) return R_NilValue;
    rows += state->length;
    sources += state->span_count > 0 ? state->span_count : 1;
    if (R_altrep_data2(part) != R_NilValue) some_cut = true;
  }
  if (sources == 0) return R_NilValue;

  SEXP parts = PROTECT(Rf_allocVector(VECSXP, TEXT_PARTS));
  SEXP source_strings = Rf_allocVector(STRSXP, sources);
  SET_VECTOR_ELT(parts, TEXT_SOURCE, source_strings);
  SEXP start_byte = Rf_allocVector(INTSXP, rows);
  SET_VECTOR_ELT(parts, TEXT_START, start_byte);
  SEXP end_byte = Rf_allocVector(INTSXP, rows);
  SET_VECTOR_ELT(parts, TEXT_END, end_byte);
  SET_VECTOR_ELT(parts, TEXT_SHORT, Rf_allocVector(VECSXP, 1 << text_short_bits));
  SEXP span_bytes = R_NilValue;
  if (sources > 1) {
    span_bytes = Rf_allocVector(RAWSXP, sources * static_cast<R_xlen_t>(sizeof(text_span)));
    SET_VECTOR_ELT(parts, TEXT_SPANS, span_bytes);
  }
  SEXP state_bytes = Rf_allocVector(RAWSXP, sizeof(text_state));
  SET_VECTOR_ELT(parts, TEXT_STATE, state_bytes);
  SEXP cells = R_NilValue;
  if (some_cut) cells = PROTECT(Rf_allocVector(STRSXP, rows));

  // No allocation from here on: the parts' states are read as they are.
  text_span *spans = span_bytes == R_NilValue
                         ? nullptr
                         : reinterpret_cast<text_span *>(RAW(span_bytes));
  text_span single = {nullptr, 0, 0, 0};
  R_xlen_t row = 0, source = 0;
  for (R_xlen_t p = 0; p < n_parts; p++) {
    SEXP part = VECTOR_ELT(columns, p);
    if (Rf_xlength(part) == 0) continue;  // NULL too
    const text_state *state = text_column_state(part);
    SEXP part_sources = VECTOR_ELT(R_altrep_data1(part), TEXT_SOURCE);
    std::memcpy(INTEGER(start_byte) + row, state->start,
                static_cast<size_t>(state->length) * sizeof(int));
    std::memcpy(INTEGER(end_byte) + row, state->end,
                static_cast<size_t>(state->length) * sizeof(int));
    if (state->span_count == 0) {
      text_span run = {state->source, state->source_length, state->shift, row};
      if (spans != nullptr) spans[source] = run; else single = run;
      SET_STRING_ELT(source_strings, source++, STRING_ELT(part_sources, 0));
    } else {
      for (R_xlen_t k = 0; k < state->span_count; k++) {
        text_span run = state->spans[k];
        run.first += row;
        spans[source] = run;
        SET_STRING_ELT(source_strings, source++, STRING_ELT(part_sources, k));
      }
    }
    SEXP part_cells = R_altrep_data2(part);
    if (part_cells != R_NilValue) {
      for (R_xlen_t i = 0; i < state->length; i++) {
        SEXP cell = STRING_ELT(part_cells, i);
        if (cell != R_BlankString) SET_STRING_ELT(cells, row + i, cell);
      }
    }
    row += state->length;
  }
  MARK_NOT_MUTABLE(start_byte);
  MARK_NOT_MUTABLE(end_byte);

  text_state *state = reinterpret_cast<text_state *>(RAW(state_bytes));
  state->source = single.source;
  state->source_length = single.source_length;
  state->shift = single.shift;
  state->start = INTEGER(start_byte);
  state->end = INTEGER(end_byte);
  state->length = rows;
  state->complete = false;
  state->spans = spans;
  state->span_count = spans == nullptr ? 0 : sources;
  state->last_span = 0;
  SEXP column = R_new_altrep(text_column_class, parts, cells);
  UNPROTECT(some_cut ? 2 : 1);
  return column;
}

// --- the text column saved and sent ----------------------------------------------
//
// Saved (saveRDS(), or sent back from a future's worker), a text column
// stays lazy: its state is its sources, its byte columns, the shift and
// first row of each source, and the cells cut so far, so that what is
// written is the texts once and not a string per cell. That is the smaller
// form when the cells overlap, as a node's text holds its children's; when
// the cells hold fewer bytes than the texts (a few captures of large
// files), and once R changed the cells, the column is written as the
// strings it holds.
enum { SAVED_SOURCES, SAVED_START, SAVED_END, SAVED_SHIFTS, SAVED_FIRSTS, SAVED_CELLS,
       SAVED_PARTS };

static SEXP text_column_serialized_state(SEXP x) {
  const text_state *state = text_column_state(x);
  if (state->complete) return nullptr;
  SEXP parts = R_altrep_data1(x);
  const R_xlen_t sources = state->span_count > 0 ? state->span_count : 1;
  double text_bytes = 0, cell_bytes = 0;
  SEXP texts = VECTOR_ELT(parts, TEXT_SOURCE);
  for (R_xlen_t k = 0; k < XLENGTH(texts); k++) text_bytes += LENGTH(STRING_ELT(texts, k));
  for (R_xlen_t i = 0; i < state->length; i++) {
    // Each cell also costs a string's header, some 8 bytes.
    if (state->end[i] > state->start[i]) cell_bytes += state->end[i] - state->start[i] + 8;
    if (cell_bytes > text_bytes + 512) break;
  }
  // The state's own parts cost a few hundred bytes more.
  if (cell_bytes <= text_bytes + 512) return nullptr;
  SEXP saved = PROTECT(Rf_allocVector(VECSXP, SAVED_PARTS));
  SET_VECTOR_ELT(saved, SAVED_SOURCES, VECTOR_ELT(parts, TEXT_SOURCE));
  SET_VECTOR_ELT(saved, SAVED_START, VECTOR_ELT(parts, TEXT_START));
  SET_VECTOR_ELT(saved, SAVED_END, VECTOR_ELT(parts, TEXT_END));
  SEXP shifts = Rf_allocVector(REALSXP, sources);
  SET_VECTOR_ELT(saved, SAVED_SHIFTS, shifts);
  SEXP firsts = Rf_allocVector(REALSXP, sources);
  SET_VECTOR_ELT(saved, SAVED_FIRSTS, firsts);
  for (R_xlen_t k = 0; k < sources; k++) {
    REAL(shifts)[k] = state->span_count > 0 ? state->spans[k].shift : state->shift;
    REAL(firsts)[k] = state->span_count > 0 ? static_cast<double>(state->spans[k].first) : 0;
  }
  SET_VECTOR_ELT(saved, SAVED_CELLS, R_altrep_data2(x));
  UNPROTECT(1);
  return saved;
}

[[noreturn]] static void saved_column_damaged() {
  Rf_error("a saved text column of quillmoss is damaged: its cells lie outside its texts");
}

// A saved state is read as outside input: every row's range must lie in its
// source before a cell can be cut from it.
static SEXP text_column_unserialize(SEXP /* class */, SEXP saved) {
  if (TYPEOF(saved) != VECSXP || XLENGTH(saved) != SAVED_PARTS) saved_column_damaged();
  SEXP sources = VECTOR_ELT(saved, SAVED_SOURCES);
  SEXP start = VECTOR_ELT(saved, SAVED_START);
  SEXP end = VECTOR_ELT(saved, SAVED_END);
  SEXP shifts = VECTOR_ELT(saved, SAVED_SHIFTS);
  SEXP firsts = VECTOR_ELT(saved, SAVED_FIRSTS);
  SEXP cells = VECTOR_ELT(saved, SAVED_CELLS);
  const R_xlen_t n = XLENGTH(start), k_count = XLENGTH(sources);
  if (TYPEOF(sources) != STRSXP || k_count < 1 || TYPEOF(start) != INTSXP ||
      TYPEOF(end) != INTSXP || XLENGTH(end) != n || TYPEOF(shifts) != REALSXP ||
      TYPEOF(firsts) != REALSXP || XLENGTH(shifts) != k_count || XLENGTH(firsts) != k_count ||
      (cells != R_NilValue && (TYPEOF(cells) != STRSXP || XLENGTH(cells) != n))) {
    saved_column_damaged();
  }
  R_xlen_t *first = reinterpret_cast<R_xlen_t *>(R_alloc(k_count, sizeof(R_xlen_t)));
  for (R_xlen_t k = 0; k < k_count; k++) {
    double f = REAL(firsts)[k], shift = REAL(shifts)[k];
    double previous = k == 0 ? -1 : static_cast<double>(first[k - 1]);
    if (!(f >= 0 && f <= static_cast<double>(n) && f > previous) || (k == 0 && f != 0) ||
        !(shift >= 0 && shift <= 4294967295.0) || STRING_ELT(sources, k) == NA_STRING) {
      saved_column_damaged();
    }
    first[k] = static_cast<R_xlen_t>(f);
  }
  // Once: for a column in memory of its own, each INTEGER() is a call.
  const int *starts = INTEGER(start), *ends = INTEGER(end);
  for (R_xlen_t k = 0; k < k_count; k++) {
    const double length = LENGTH(STRING_ELT(sources, k));
    const double shift = REAL(shifts)[k];
    const R_xlen_t stop = k + 1 < k_count ? first[k + 1] : n;
    for (R_xlen_t i = first[k]; i < stop; i++) {
      int a = starts[i], b = ends[i];
      if (a == NA_INTEGER || b == NA_INTEGER) saved_column_damaged();
      if (b <= a) continue;
      if (a - shift < 0 || b - shift > length) saved_column_damaged();
    }
  }
  SEXP column = PROTECT(k_count == 1
                            ? text_column_new(STRING_ELT(sources, 0), start, end)
                            : text_column_of_sources(sources, first, start, end));
  text_state *state = text_column_state(column);
  if (k_count == 1) {
    state->shift = static_cast<uint32_t>(REAL(shifts)[0]);
  } else {
    text_span *spans = const_cast<text_span *>(state->spans);
    for (R_xlen_t k = 0; k < k_count; k++) spans[k].shift = static_cast<uint32_t>(REAL(shifts)[k]);
  }
  if (cells != R_NilValue) R_set_altrep_data2(column, cells);
  UNPROTECT(1);
  return column;
}

// A lazy text column as the parts it is saved by: its sources, its byte
// columns, and the shift and first row of each source; false for any other
// column, and for one that is saved as its strings.
bool text_column_ranges(SEXP x, SEXP *sources, SEXP *start, SEXP *end, SEXP *shifts,
                        SEXP *firsts) {
  if (TYPEOF(x) != STRSXP || !ALTREP(x) || !R_altrep_inherits(x, text_column_class)) return false;
  if (R_altrep_data2(x) != R_NilValue) return false;
  SEXP saved = text_column_serialized_state(x);
  if (saved == nullptr) return false;
  *sources = VECTOR_ELT(saved, SAVED_SOURCES);
  *start = VECTOR_ELT(saved, SAVED_START);
  *end = VECTOR_ELT(saved, SAVED_END);
  *shifts = VECTOR_ELT(saved, SAVED_SHIFTS);
  *firsts = VECTOR_ELT(saved, SAVED_FIRSTS);
  return true;
}

SEXP text_column_restore(SEXP sources, SEXP start, SEXP end, SEXP shifts, SEXP firsts) {
  SEXP saved = PROTECT(Rf_allocVector(VECSXP, SAVED_PARTS));
  SET_VECTOR_ELT(saved, SAVED_SOURCES, sources);
  SET_VECTOR_ELT(saved, SAVED_START, start);
  SET_VECTOR_ELT(saved, SAVED_END, end);
  SET_VECTOR_ELT(saved, SAVED_SHIFTS, shifts);
  SET_VECTOR_ELT(saved, SAVED_FIRSTS, firsts);
  SEXP column = text_column_unserialize(R_NilValue, saved);
  UNPROTECT(1);
  return column;
}

// The texts a lazy text column cuts its cells from, whole (no shift), and
// the first row of each (doubles); NULL for any other column, and for one
// whose cells R changed.
SEXP c_qm_text_column_sources(SEXP x) {
  if (TYPEOF(x) != STRSXP || !ALTREP(x) || !R_altrep_inherits(x, text_column_class)) return R_NilValue;
  const text_state *state = text_column_state(x);
  if (state->complete) return R_NilValue;
  SEXP sources = VECTOR_ELT(R_altrep_data1(x), TEXT_SOURCE);
  const R_xlen_t n = XLENGTH(sources);
  SEXP found = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(found, 0, sources);
  SEXP firsts = Rf_allocVector(REALSXP, n);
  SET_VECTOR_ELT(found, 1, firsts);
  for (R_xlen_t k = 0; k < n; k++) {
    const bool many = state->span_count > 0;
    if ((many ? state->spans[k].shift : state->shift) != 0) {
      UNPROTECT(1);
      return R_NilValue;
    }
    REAL(firsts)[k] = many ? static_cast<double>(state->spans[k].first) : 0;
  }
  UNPROTECT(1);
  return found;
}

void text_column_register(DllInfo *dll) {
  text_column_class = R_make_altstring_class("node_texts", "quillmoss", dll);
  R_set_altrep_Length_method(text_column_class, text_column_length);
  R_set_altrep_Inspect_method(text_column_class, text_column_inspect);
  R_set_altvec_Dataptr_method(text_column_class, text_column_dataptr);
  R_set_altvec_Dataptr_or_null_method(text_column_class, text_column_dataptr_or_null);
  R_set_altstring_Elt_method(text_column_class, text_column_elt);
  R_set_altstring_Set_elt_method(text_column_class, text_column_set_elt);
  R_set_altstring_No_NA_method(text_column_class, text_column_no_na);
  R_set_altrep_Serialized_state_method(text_column_class, text_column_serialized_state);
  R_set_altrep_Unserialize_method(text_column_class, text_column_unserialize);
}

enum { COL_TYPE, COL_NAMED, COL_TEXT, COL_START_ROW, COL_START_COL, COL_END_ROW,
       COL_END_COL, COL_START_BYTE, COL_END_BYTE, N_COLS,
       // The wider table's columns, which keep the tree's shape.
       COL_PARENT = N_COLS, COL_DEPTH, COL_FIELD, COL_IS_ERROR, COL_IS_MISSING,
       COL_IS_EXTRA, N_WIDE_COLS };

static const char *const descendant_columns[N_WIDE_COLS] = {
    "type", "named", "text", "start_row", "start_col",
    "end_row", "end_col", "start_byte", "end_byte",
    "parent", "depth", "field", "is_error", "is_missing", "is_extra"};

static const SEXPTYPE descendant_column_types[N_WIDE_COLS] = {
    STRSXP, LGLSXP, NILSXP, INTSXP, INTSXP, INTSXP, INTSXP, INTSXP, INTSXP,
    INTSXP, INTSXP, STRSXP, LGLSXP, LGLSXP, LGLSXP};

struct descendants_job {
  uint32_t source_length;
  uint32_t shift;
};

// The text cells are cut later, from the byte columns: a range that lies
// outside the source is refused now, while the call can still say so. A
// range that wrapped around (end before start) gets an empty cell.
static void descendant_range_check(const descendants_job *job, uint32_t start,
                                   uint32_t end) {
  if (end < start) return;
  if (start < job->shift) {
    Rf_error("`shift` is %u but a node starts at byte %u: give the offset of "
             "the node's root",
             job->shift, start);
  }
  if (end - job->shift > job->source_length) {
    source_too_short(job->source_length, end - job->shift);
  }
}

// A table whose columns are all made: the text column (over the byte
// columns unless `texts` is given), the names, the row names and the class.
static SEXP descendants_frame(SEXP df, SEXP *columns, R_xlen_t rows, SEXP text, uint32_t shift,
                              bool wide, SEXP texts) {
  const int n_cols = wide ? N_WIDE_COLS : N_COLS;
  if (texts == nullptr) {
    texts = text_column_new(text, columns[COL_START_BYTE], columns[COL_END_BYTE]);
    text_column_state(texts)->shift = shift;
  }
  SET_VECTOR_ELT(df, COL_TEXT, texts);

  SEXP names = PROTECT(Rf_allocVector(STRSXP, n_cols));
  for (int col = 0; col < n_cols; col++) {
    SET_STRING_ELT(names, col, Rf_mkChar(descendant_columns[col]));
  }
  Rf_setAttrib(df, R_NamesSymbol, names);
  SEXP row_names = PROTECT(Rf_allocVector(INTSXP, 2));
  INTEGER(row_names)[0] = NA_INTEGER;
  INTEGER(row_names)[1] = -static_cast<int>(rows);
  Rf_setAttrib(df, R_RowNamesSymbol, row_names);
  Rf_setAttrib(df, R_ClassSymbol, Rf_mkString("data.frame"));
  UNPROTECT(2);
  return df;
}

// The strings of a table whose numbers are written: one per grammar symbol
// and field, since types and fields repeat row after row, and the text
// column over the byte columns. `df` (protected by the caller) holds
// `columns`; `out` holds the symbols and fields.
static SEXP descendants_finish(SEXP df, SEXP *columns, const QmDescendantColumns *walked,
                               R_xlen_t rows, const TSLanguage *language, SEXP text,
                               uint32_t shift, bool wide, SEXP texts = nullptr) {
  const QmDescendantColumns &out = *walked;
  // Per grammar symbol, its type string once made; each is also in the type
  // column, so the collector keeps it. The error symbols lie beyond the
  // grammar's table and share the last entry.
  uint32_t symbol_count = ts_language_symbol_count(language);
  SEXP *types = reinterpret_cast<SEXP *>(R_alloc(symbol_count + 1, sizeof(SEXP)));
  for (uint32_t i = 0; i <= symbol_count; i++) types[i] = nullptr;
  TSSymbol unseen_symbol = 0;
  SEXP type = columns[COL_TYPE];
  for (R_xlen_t row = 0; row < rows; row++) {
    TSSymbol symbol = out.symbol[row];
    SEXP *slot = symbol < symbol_count ? &types[symbol] : &types[symbol_count];
    if (*slot == nullptr || (symbol >= symbol_count && symbol != unseen_symbol)) {
      *slot = Rf_mkCharCE(ts_language_symbol_name(language, symbol), CE_UTF8);
      if (symbol >= symbol_count) unseen_symbol = symbol;
    }
    SET_STRING_ELT(type, row, *slot);
  }
  if (wide) {
    uint32_t field_count = ts_language_field_count(language);
    SEXP *fields = reinterpret_cast<SEXP *>(R_alloc(field_count + 1, sizeof(SEXP)));
    for (uint32_t id = 0; id <= field_count; id++) fields[id] = nullptr;
    SEXP field = columns[COL_FIELD];
    for (R_xlen_t row = 0; row < rows; row++) {
      TSFieldId id = out.field[row];
      // Rows count from 1 in R; the first row's parent, 0, stands for "not
      // in this table", as in getParseData(), and it has no field here.
      if (row == 0 || id == 0 || id > field_count) {
        SET_STRING_ELT(field, row, NA_STRING);
        continue;
      }
      if (fields[id] == nullptr) {
        const char *field_name = ts_language_field_name_for_id(language, id);
        fields[id] = field_name == nullptr ? NA_STRING : Rf_mkCharCE(field_name, CE_UTF8);
      }
      SET_STRING_ELT(field, row, fields[id]);
    }
  }
  return descendants_frame(df, columns, rows, text, shift, wide, texts);
}

static bool walk_stop() { return interrupt_requested(); }

// The walk (walk.c) writes the numbers; the strings are made here, one per
// grammar symbol and field, since types and fields repeat row after row.
SEXP descendants_table(TSNode n, SEXP text, uint32_t shift, bool wide) {
  int rows = static_cast<int>(ts_node_descendant_count(n));
  const int n_cols = wide ? N_WIDE_COLS : N_COLS;

  SEXP df = PROTECT(Rf_allocVector(VECSXP, n_cols));
  SEXP columns[N_WIDE_COLS];
  for (int col = 0; col < n_cols; col++) {
    if (descendant_column_types[col] == NILSXP) continue;
    columns[col] = Rf_allocVector(descendant_column_types[col], rows);
    SET_VECTOR_ELT(df, col, columns[col]);
  }
  QmDescendantColumns out;
  out.symbol = reinterpret_cast<uint16_t *>(R_alloc(rows, sizeof(uint16_t)));
  out.named = LOGICAL(columns[COL_NAMED]);
  out.start_row = INTEGER(columns[COL_START_ROW]);
  out.start_col = INTEGER(columns[COL_START_COL]);
  out.end_row = INTEGER(columns[COL_END_ROW]);
  out.end_col = INTEGER(columns[COL_END_COL]);
  out.start_byte = INTEGER(columns[COL_START_BYTE]);
  out.end_byte = INTEGER(columns[COL_END_BYTE]);
  out.parent = out.depth = out.is_error = out.is_missing = out.is_extra = nullptr;
  out.field = nullptr;
  if (wide) {
    out.parent = INTEGER(columns[COL_PARENT]);
    out.depth = INTEGER(columns[COL_DEPTH]);
    out.field = reinterpret_cast<uint16_t *>(R_alloc(rows, sizeof(uint16_t)));
    out.is_error = LOGICAL(columns[COL_IS_ERROR]);
    out.is_missing = LOGICAL(columns[COL_IS_MISSING]);
    out.is_extra = LOGICAL(columns[COL_IS_EXTRA]);
  }
  long written = qm_descendants_walk(n, static_cast<uint32_t>(rows), &out, walk_stop,
                                     interrupt_check_steps);
  if (written < 0) Rf_error("not enough memory to walk the tree");
  if (written < rows) {
    if (interrupt_requested()) raise_interrupt();
    Rf_error("the tree has fewer nodes than it counts (%ld of %d)", written, rows);
  }

  descendants_job job;
  job.source_length = static_cast<uint32_t>(LENGTH(text));
  job.shift = shift;
  for (int row = 0; row < rows; row++) {
    descendant_range_check(&job, static_cast<uint32_t>(out.start_byte[row]),
                           static_cast<uint32_t>(out.end_byte[row]));
  }

  SEXP table = descendants_finish(df, columns, &out, rows, ts_node_language(n), text, shift, wide);
  UNPROTECT(1);
  return table;
}

// Copies column `c` (0 to 11 the numbers, 12 the symbols, 13 the fields)
// of every file into its bound column; no R call, so threads may share it.
// With `coded`, the symbols and fields are written as the codes of the
// type and field columns' values (see descendants_names()).
// The runtime's error symbol, the largest; the one before it, the
// repetition of errors, is hidden and never a row.
static const TSSymbol error_symbol = static_cast<TSSymbol>(-1);

struct bound_copy {
  const QmDescendantColumns *const *walked;
  const int *rows;
  R_xlen_t files;
  int *numbers[12];
  uint16_t *symbol, *field;
  bool coded;
  uint32_t symbol_count, field_count;
};

static void bound_copy_column(const bound_copy *job, int c) {
  R_xlen_t at = 0;
  for (R_xlen_t k = 0; k < job->files; k++) {
    if (job->rows[k] == 0) continue;
    const QmDescendantColumns &w = *job->walked[k];
    const int *from[] = {w.named,   w.start_row,  w.start_col, w.end_row,  w.end_col,
                         w.start_byte, w.end_byte, w.parent,   w.depth,    w.is_error,
                         w.is_missing, w.is_extra};
    const size_t n = static_cast<size_t>(job->rows[k]);
    if (c < 12) {
      std::memcpy(job->numbers[c] + at, from[c], n * sizeof(int));
    } else if (!job->coded) {
      uint16_t *to = c == 12 ? job->symbol : job->field;
      std::memcpy(to + at, c == 12 ? w.symbol : w.field, n * sizeof(uint16_t));
    } else if (c == 12) {
      const uint32_t count = job->symbol_count;
      uint16_t *to = job->symbol + at;
      for (size_t row = 0; row < n; row++) {
        const uint32_t symbol = w.symbol[row];
        to[row] = static_cast<uint16_t>(symbol < count                    ? symbol
                                        : symbol == error_symbol ? count
                                                                         : count + 1);
      }
    } else {
      const uint32_t count = job->field_count;
      uint16_t *to = job->field + at;
      for (size_t row = 0; row < n; row++) {
        to[row] = w.field[row] <= count ? w.field[row] : 0;
      }
    }
    at += job->rows[k];
  }
}

// The values of the type and field columns whose rows are codes: per
// grammar symbol its name, then the two error symbols, which lie beyond
// the grammar's table; per field id its name, 0 and unnamed ones NA.
static SEXP descendants_names(const TSLanguage *language, bool types) {
  if (types) {
    const uint32_t count = ts_language_symbol_count(language);
    SEXP values = PROTECT(Rf_allocVector(STRSXP, count + 2));
    for (uint32_t symbol = 0; symbol < count; symbol++) {
      const char *name = ts_language_symbol_name(language, static_cast<TSSymbol>(symbol));
      SET_STRING_ELT(values, symbol, name == nullptr ? NA_STRING : Rf_mkCharCE(name, CE_UTF8));
    }
    SET_STRING_ELT(values, count, Rf_mkCharCE(ts_language_symbol_name(language, error_symbol), CE_UTF8));
    SET_STRING_ELT(values, count + 1,
                   Rf_mkCharCE(ts_language_symbol_name(language, error_symbol - 1), CE_UTF8));
    UNPROTECT(1);
    return values;
  }
  const uint32_t count = ts_language_field_count(language);
  SEXP values = PROTECT(Rf_allocVector(STRSXP, count + 1));
  SET_STRING_ELT(values, 0, NA_STRING);
  for (uint32_t id = 1; id <= count; id++) {
    const char *name = ts_language_field_name_for_id(language, static_cast<TSFieldId>(id));
    SET_STRING_ELT(values, id, name == nullptr ? NA_STRING : Rf_mkCharCE(name, CE_UTF8));
  }
  UNPROTECT(1);
  return values;
}

SEXP descendants_tables_bound(const QmDescendantColumns *const *walked, const int *rows,
                              R_xlen_t files, const TSLanguage *language, SEXP texts,
                              int threads) {
  R_xlen_t total = 0, sources = 0;
  for (R_xlen_t k = 0; k < files; k++) {
    total += rows[k];
    if (rows[k] > 0) sources++;
  }
  if (total > INT_MAX) Rf_error("the files have more nodes than one table can hold");
  // The type and field columns are kept as codes of their values unless a
  // grammar has more symbols than a code can tell apart.
  const uint32_t symbol_count = ts_language_symbol_count(language);
  const bool coded = symbol_count + 2 <= 65536;
  SEXP df = PROTECT(Rf_allocVector(VECSXP, N_WIDE_COLS));
  SEXP columns[N_WIDE_COLS];
  SEXP codes[2] = {R_NilValue, R_NilValue};
  int *number_data[N_WIDE_COLS] = {};
  for (int col = 0; col < N_WIDE_COLS; col++) {
    if (descendant_column_types[col] == NILSXP) continue;
    if (coded && (col == COL_TYPE || col == COL_FIELD)) {
      int which = col == COL_TYPE ? 0 : 1;
      codes[which] = PROTECT(Rf_allocVector(RAWSXP, 2 * total));
      SEXP values = PROTECT(descendants_names(language, which == 0));
      columns[col] = names_column_coded(values, codes[which]);
      UNPROTECT(2);
    } else {
      // In memory of their own, outside R's heap (see columns.cpp).
      columns[col] = numbers_column_new(descendant_column_types[col], total, &number_data[col]);
    }
    SET_VECTOR_ELT(df, col, columns[col]);
  }
  QmDescendantColumns bound;
  if (coded) {
    bound.symbol = reinterpret_cast<uint16_t *>(RAW(codes[0]));
    bound.field = reinterpret_cast<uint16_t *>(RAW(codes[1]));
  } else {
    bound.symbol = reinterpret_cast<uint16_t *>(R_alloc(total > 0 ? total : 1, sizeof(uint16_t)));
    bound.field = reinterpret_cast<uint16_t *>(R_alloc(total > 0 ? total : 1, sizeof(uint16_t)));
  }
  SEXP source_strings = PROTECT(Rf_allocVector(STRSXP, sources));
  R_xlen_t *first = reinterpret_cast<R_xlen_t *>(R_alloc(sources > 0 ? sources : 1, sizeof(R_xlen_t)));
  const int cols[] = {COL_NAMED,  COL_START_ROW, COL_START_COL,  COL_END_ROW,
                      COL_END_COL, COL_START_BYTE, COL_END_BYTE,  COL_PARENT,
                      COL_DEPTH,  COL_IS_ERROR,  COL_IS_MISSING, COL_IS_EXTRA};
  bound_copy job;
  job.walked = walked;
  job.rows = rows;
  job.files = files;
  for (int c = 0; c < 12; c++) job.numbers[c] = number_data[cols[c]];
  job.symbol = bound.symbol;
  job.field = bound.field;
  job.coded = coded;
  job.symbol_count = symbol_count;
  job.field_count = ts_language_field_count(language);
  // Most of the time here goes into the first writes to the new columns'
  // pages, which the system makes one fault at a time: the columns are
  // written on threads, which fault in parallel.
  tasks_on_threads(threads, 14, [](void *data, int c) {
    bound_copy_column(static_cast<const bound_copy *>(data), c);
  }, &job);
  R_xlen_t at = 0, source = 0;
  for (R_xlen_t k = 0; k < files; k++) {
    if (rows[k] == 0) continue;
    SET_STRING_ELT(source_strings, source, STRING_ELT(texts, k));
    first[source++] = at;
    at += rows[k];
  }
  // Each file's first row has no parent in the table, and so no field.
  for (R_xlen_t s = 0; s < sources; s++) bound.field[first[s]] = 0;
  SEXP text_column = PROTECT(text_column_of_sources(source_strings, first,
                                                    columns[COL_START_BYTE],
                                                    columns[COL_END_BYTE]));
  SEXP table = coded ? descendants_frame(df, columns, total, R_NilValue, 0, true, text_column)
                     : descendants_finish(df, columns, &bound, total, language, R_NilValue, 0,
                                          true, text_column);
  UNPROTECT(3);
  return table;
}

SEXP c_ts_node_descendants_df(SEXP node, SEXP source) {
  TSNode n = node_arg(node);
  SEXP text = string_arg(source, "source");
  return descendants_table(n, text, 0, false);
}

// The table with the columns that keep the tree's shape. `shift` is the byte
// offset of the root the node was reached from (tree_root(byte_offset =)):
// the node's positions carry it, and the text cells are cut from `source`,
// the tree's own text, at the positions moved back by it.
SEXP c_qm_node_descendants(SEXP node, SEXP source, SEXP shift) {
  TSNode n = node_arg(node);
  SEXP text = string_arg(source, "source");
  if ((TYPEOF(shift) != REALSXP && TYPEOF(shift) != INTSXP) || Rf_isFactor(shift) ||
      XLENGTH(shift) != 1) {
    Rf_error("`shift` must be a single number, not %s", describe(shift));
  }
  double offset = Rf_asReal(shift);
  if (ISNAN(offset) || offset < 0 || offset > INT_MAX || offset != std::floor(offset)) {
    Rf_error("`shift` must be a whole number from 0 to 2147483647");
  }
  return descendants_table(n, text, static_cast<uint32_t>(offset), true);
}

// --- Graphviz description ------------------------------------------------------

// ts_tree_print_dot_graph writes to a file descriptor through a stdio stream
// of its own, opened on a duplicate of the descriptor and closed before it
// returns. An anonymous temporary file takes the text: the system removes it
// when it is closed, which R_ExecWithCleanup does also when reading it back
// into R fails.
struct dot_job {
  std::FILE *file;
  long size;
};

static SEXP dot_read(void *data) {
  dot_job *job = static_cast<dot_job *>(data);
  char *buffer = R_alloc(static_cast<size_t>(job->size) + 1, 1);
  std::rewind(job->file);
  size_t got = std::fread(buffer, 1, static_cast<size_t>(job->size), job->file);
  if (got != static_cast<size_t>(job->size)) {
    Rf_error("the Graphviz description of `tree` could not be read back");
  }
  return Rf_ScalarString(Rf_mkCharLenCE(buffer, static_cast<int>(got), CE_UTF8));
}

static void dot_close(void *data) { std::fclose(static_cast<dot_job *>(data)->file); }

SEXP c_ts_tree_print_dot_graph(SEXP tree) {
  const TSTree *t = static_cast<const TSTree *>(handle_addr(tree, "tree"));
  // The description is written by a recursion over every level of the tree,
  // like the s-expression: the same measure of the C stack guards it.
  TSNode root = ts_tree_root_node(t);
  size_t nodes = ts_node_descendant_count(root);
  if (nodes > sexpr_shallow_nodes && !stack_has_room(nodes * sexpr_stack_per_level)) {
    depth_walk walk;
    walk.deepest = 0;
    walk.cursor = ts_tree_cursor_new(root);
    R_ExecWithCleanup(depth_walk_run, &walk, cursor_cleanup, &walk.cursor);
    size_t levels = static_cast<size_t>(walk.deepest) + 1;
    if (!stack_has_room(levels * sexpr_stack_per_level)) {
      Rf_error("`tree` is nested too deeply for a Graphviz description (%u "
               "levels; the C stack has no room for them)",
               walk.deepest + 1);
    }
  }
  dot_job job;
  job.file = std::tmpfile();
  if (job.file == nullptr) {
    Rf_error("could not open a temporary file for the Graphviz description");
  }
  // The runtime does not look whether its duplicate of the descriptor was
  // made, and would write through a null stream: the duplicate is tried first.
  int probe = dup(fileno(job.file));
  if (probe < 0) {
    std::fclose(job.file);
    Rf_error("could not open a temporary file for the Graphviz description");
  }
  close(probe);
  ts_tree_print_dot_graph(t, fileno(job.file));
  if (std::fseek(job.file, 0, SEEK_END) != 0 || (job.size = std::ftell(job.file)) < 0 ||
      job.size > INT_MAX) {
    std::fclose(job.file);
    Rf_error("the Graphviz description of `tree` could not be read back");
  }
  return R_ExecWithCleanup(dot_read, &job, dot_close, &job);
}
