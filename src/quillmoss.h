// The one internal header: value conventions shared by every routine, and the
// declarations of the registered routines.
#ifndef QUILLMOSS_H
#define QUILLMOSS_H

#include <atomic>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

#include <tree_sitter/api.h>

// Node values are copied byte for byte; their size is part of the R-facing
// encoding, so a runtime with another layout must not build silently.
static_assert(sizeof(TSNode) == 32, "a TSNode must be 32 bytes");

// --- handles ---------------------------------------------------------------

// Address of a handle of the given kind ("parser", "tree", "cursor",
// "language", "query"). Errors for a non-handle, for a handle whose tag
// names another kind, and for a cleared handle.
void *handle_addr(SEXP handle, const char *kind);

// The tag of handles of a kind (R NULL for languages).
SEXP handle_tag(const char *kind);

// The kind test of handle_addr alone: a cleared handle passes.
void handle_check_kind(SEXP handle, const char *kind);

// The kind a handle's tag names, nullptr for an untagged handle and "" for
// a tag that is not one of ours.
const char *handle_kind_of(SEXP handle);

// A handle tagged with its kind; a tree handle also gets its serial number
// (see tree_serial) as protected value when `prot` is R NULL.
SEXP make_handle(void *addr, const char *kind, SEXP prot, R_CFinalizer_t finalizer);

void parser_finalizer(SEXP handle);
void tree_finalizer(SEXP handle);
void cursor_finalizer(SEXP handle);
void query_finalizer(SEXP handle);

// --- values ----------------------------------------------------------------

TSNode node_arg(SEXP node);
SEXP node_to_sexp(TSNode node);
SEXP node_value(TSNode node);  // never NULL: for nodes the runtime guarantees
SEXP point_to_sexp(TSPoint point);

// First element of a character vector, checked to exist.
SEXP string_arg(SEXP x, const char *what);

uint32_t u32_arg(SEXP x);
uint16_t u16_arg(SEXP x);
uint32_t u32_from_double(double x, const char *what);
bool flag_arg(SEXP x);

inline SEXP u32_sexp(uint32_t x) { return Rf_ScalarInteger(static_cast<int>(x)); }
inline SEXP u16_sexp(uint16_t x) { return Rf_ScalarInteger(static_cast<int>(x)); }
inline SEXP bool_sexp(bool x) { return Rf_ScalarLogical(x ? 1 : 0); }

// A runtime name, or NA_character_ where the runtime has none.
SEXP name_sexp(const char *name);

// Human words for the kind of an R value, for error messages.
const char *describe(SEXP x);

// --- the runtime as a whole (runtime.cpp) -----------------------------------

void runtime_hooks_install();
// Frees a block that the runtime handed over, through the hooks' count.
void runtime_free(void *block);
// True once an allocation failed in the middle of a runtime operation: from
// then on nothing may touch runtime state, and finalizers leak.
bool runtime_poisoned();
void runtime_poison();
void check_runtime_usable();
// Around a runtime call whose allocations make only its own result.
void scratch_only_begin();
void scratch_only_end();
// Starts giving memory back to the system after R's collections.
void runtime_give_back_start();
// After a tree is deleted: memory back to the system if it was a large drop.
void runtime_tree_dropped();
// A safe point: asks R for a collection when the runtime's live bytes grew.
void collect_if_grown();
// Polls for Ctrl-C without running R code; safe inside runtime callbacks.
bool interrupt_requested();
// Raises R's interrupt; call it once everything the call held is released.
[[noreturn]] void raise_interrupt();

// --- workers (threads.cpp) and the runtime ----------------------------------

// Where a worker thread lands when something below it fails: a worker may
// not call R, so the error that the R thread would raise is a jump to the
// worker's own boundary, which records `message` for the R thread.
struct worker_escape {
  std::jmp_buf jump;
  const char *message;
};
// This thread's boundary, or nullptr on the R thread.
void runtime_escape_set(worker_escape *to);
// Rf_error() on the R thread, the worker's escape on a worker.
[[noreturn]] void runtime_fail(const char *message);
// Around a run of workers: from begin to end every heap of the allocator
// may be in use at once. Worker k (from 0) allocates from its own heap;
// there are at most runtime_heap_limit() of them.
void runtime_workers_begin();
void runtime_workers_end();
void runtime_worker_heap(int worker);
int runtime_heap_limit();
// task(data, i) for i from 0 to tasks - 1, on up to `threads` threads (this
// one among them), returning when all are done. A task calls nothing of R
// and allocates nothing through the runtime.
void tasks_on_threads(int threads, int tasks, void (*task)(void *data, int i), void *data);

// Grows a malloc'd buffer to hold at least `need` items, doubling; a failed
// allocation fails the call (runtime_fail) with the buffer as it was, for
// the caller's cleanup to free.
template <typename T>
inline void buffer_reserve(T **buffer, size_t *cap, size_t need,
                           const char *failure = "not enough memory for the query's results") {
  if (need <= *cap) return;
  size_t grown = *cap > 0 ? *cap : 256;
  while (grown < need) grown *= 2;
  void *block = std::realloc(*buffer, grown * sizeof(T));
  if (block == nullptr) runtime_fail(failure);
  *buffer = static_cast<T *>(block);
  *cap = grown;
}

// Interrupt checks in the module's own walks: one poll per this many steps.
const uint32_t interrupt_check_steps = 4096;

// --- deadlines (runtime.cpp) -------------------------------------------------

// The monotonic clock in microseconds, NaN when it cannot be read.
double monotonic_now_us();
// The moment `timeout_us` microseconds from now, for deadline_passed(). Kept
// in doubles, so any timeout saturates (1e10 s, Inf: a deadline that never
// passes) instead of overflowing an integer clock. NaN (the clock could not
// be read, or a NaN timeout) is a deadline that never passes either.
double deadline_after_us(double timeout_us);
bool deadline_passed(double deadline_us);

// --- node objects (nodes.cpp) ------------------------------------------------

// The session's serial number of a live tree handle (0 for a handle that
// has none).
double tree_serial(SEXP handle);

// A node list (class quillmoss_node_list) of `count` node values laid end to
// end in `values` (a raw vector of count * 32 bytes; all-zero bytes mark an
// absent node), of the tree object `tree`, positions moved by `shift`. The
// values are taken as they are: the caller vouches that they are nodes of
// that tree.
SEXP node_list_make(SEXP values, SEXP tree, double shift);

// A node object (list false: `values` holds one node value) or a node list
// of the live tree object `tree`, sealed; the caller vouches for the values.
SEXP node_object_make(SEXP values, SEXP tree, double shift, bool list);

// --- objects that survive saving (revive.cpp) ----------------------------------

// The ALTREP class of the marker that a tree handle carries into a saved
// workspace, made once when the library loads.
void saved_class_register(DllInfo *dll);

// Puts the marker on a tree handle's serial (its protected value).
void saved_marker_attach(SEXP handle, SEXP serial);
// Notes the offset a root of the tree behind `handle` was taken with, for
// the check of its restored nodes (revive.cpp).
void tree_offset_note(SEXP handle, double bytes, double rows, double columns);

// Whether node values that don't match the live tree handle are values of
// the tree as it was saved, which that handle was revived from.
bool tree_values_restored(SEXP handle, const unsigned char *bytes, R_xlen_t count);
// A node object argument (`arg` of the user's function), vouched for as
// every node routine does: its node, its tree object, the tree's text
// (a CHARSXP) and the shift of its root.
struct node_parts {
  TSNode node;
  SEXP tree;
  SEXP text;
  double shift;
};
node_parts node_parts_arg(SEXP x, const char *arg);

// String of an s-expression of a node (tree.cpp): the C stack is measured
// first.
SEXP node_sexpr_string(TSNode node);

// --- the runtime's own types (ts_runtime.c) -----------------------------------

// ts_query_disable_pattern() with the query's count of wildcard-rooted
// entries kept right (see ts_runtime.c).
extern "C" void quillmoss_query_disable_pattern(TSQuery *query, uint32_t pattern_index);

// --- parsing (parser.cpp) -----------------------------------------------------

// Around every call into the runtime that parses, on whatever thread: the
// calling thread's LC_CTYPE is a fixed UTF-8 one in between, so the
// grammars' scanners classify characters alike in every session. No R API;
// leave() without enter() does nothing, so a path that leaves by longjmp
// can call it first.
void scanner_locale_enter();
void scanner_locale_leave();

// A parse of the whole string `source` (a CHARSXP) from scratch; nullptr
// when `timeout` (microseconds, 0 for none) passed first. An interrupt is
// raised, and a parser without a language is an error.
TSTree *parse_or_time_out(TSParser *parser, SEXP source, double timeout);

// A parse of `length` bytes of `text` from scratch that raises nothing:
// nullptr when Ctrl-C stopped it (`*interrupted`) or the parser has no
// language.
TSTree *parse_quietly(TSParser *parser, const char *text, uint32_t length, bool *interrupted);

// --- descendant table --------------------------------------------------------

// The class of its text column, made once when the library loads.
void text_column_register(DllInfo *dll);
// A text column over `source_string` (a CHARSXP): cell i is the source's
// bytes from start_byte[i] to end_byte[i] (integer vectors, kept alive by
// the column and no longer changed in place), cut when first read.
SEXP text_column_new(SEXP source_string, SEXP start_byte, SEXP end_byte);
// The table of the node `n` and the visible nodes below it, cut from `text`
// (the CHARSXP of the tree's text); `shift`: the byte offset of the
// root the node was reached from; `wide`: with the columns of the tree's
// shape (parent to is_extra).
SEXP descendants_table(TSNode n, SEXP text, uint32_t shift, bool wide);
struct QmDescendantColumns;
// One wide table of many files' walks, in file order: walked[k] has rows[k]
// rows cut from texts[k] (a STRSXP, one text per file).
SEXP descendants_tables_bound(const QmDescendantColumns *const *walked, const int *rows,
                              R_xlen_t files, const TSLanguage *language, SEXP texts,
                              int threads);
// A text column over several texts: the rows of sources[k] start at
// first[k] (a source per run of rows, none without rows).
SEXP text_column_of_sources(SEXP sources, const R_xlen_t *first, SEXP start_byte,
                            SEXP end_byte);

// A lazy text column's parts as it is saved (sources, byte columns, and per
// source its shift and first row, doubles); false for any other column and
// for one saved as its strings. text_column_restore() makes the column
// again from such parts, checked as outside input.
bool text_column_ranges(SEXP x, SEXP *sources, SEXP *start, SEXP *end, SEXP *shifts,
                        SEXP *firsts);
SEXP text_column_restore(SEXP sources, SEXP start, SEXP end, SEXP shifts, SEXP firsts);

// The class of the character columns kept as their distinct values
// (columns.cpp), made once when the library loads.
void names_column_register(DllInfo *dll);
// A character column whose row i is values[codes[i]]: `values` a STRSXP,
// `codes` a raw vector of a uint16 per row, each less than length(values),
// written before R reads the column and never after.
SEXP names_column_coded(SEXP values, SEXP codes);
// A compact character column that R has not expanded: its values, and its
// codes (a uint16 a row) or else the ends of its runs; false for any other.
bool names_column_parts(SEXP x, SEXP *values, const uint16_t **codes, const double **ends);
// The class of the integer and logical columns in memory of their own,
// made once when the library loads.
void numbers_column_register(DllInfo *dll);
// An integer or logical (`type`) column of `length` rows in memory of its
// own, at *data, not yet written: written before R reads the column, it
// may be written on threads that never call R.
SEXP numbers_column_new(SEXPTYPE type, R_xlen_t length, int **data);

// --- queries over files on workers (query.cpp) -------------------------------

struct query_job;
struct file_query_shared;
// On the R thread, once a call: the query and its plan, for every worker.
file_query_shared *file_query_shared_make(SEXP query, const TSLanguage *language,
                                          SEXP capture_names);
// On a worker: the query's captures over `root` with the native predicates
// applied, in `*out` (set before anything can fail); false when `cancel`
// stopped it. Calls nothing of R.
bool file_query_run(const file_query_shared *shared, TSNode root, const char *source,
                    uint32_t length, const std::atomic<bool> *cancel, query_job **out);
// On the R thread, as each file comes: the regular expressions tried and
// the captures kept put in order; gives their count.
size_t file_query_settle(file_query_shared *shared, query_job *job);
// On the R thread: one table of the settled jobs of many files (null for
// a file without one), cut from their texts (a STRSXP, one per job).
SEXP file_query_tables_bound(file_query_shared *shared, query_job *const *jobs, R_xlen_t files,
                             SEXP texts);
void file_query_free(query_job *job);

// --- one query over tree after tree (query.cpp, for highlight.cpp) ------------

struct query_runner;
struct regex_batch;
// A runner of a query handle (its plan in R_alloc memory); the caller frees
// it with query_runner_free() on every path, a cleanup's included.
query_runner *query_runner_make(SEXP query);
void query_runner_free(query_runner *runner);
// One run over `node` of a tree of `source`, predicates applied (R's grepl()
// for the regular expressions: the caller holds nothing a jump would lose);
// false when Ctrl-C stopped it. `matches`: whole matches, else captures.
bool query_runner_run(query_runner *runner, TSNode node, const char *source,
                      uint32_t length, bool matches, regex_batch *batch = nullptr);
// The captures of a run, in the order of query_captures()'s table.
size_t query_runner_capture_count(const query_runner *runner);
const TSQueryCapture &query_runner_capture(const query_runner *runner, size_t i);
// The number in the batch of the match of capture i whose regular
// expressions wait in a batch, or UINT32_MAX.
uint32_t query_runner_capture_deferred(const query_runner *runner, size_t i);
// The #match? tests of runs over trees of one text, put off to the end of a
// call (calloc'd; the caller frees it on every path): regex_batch_run()
// tries them with one grepl() per expression, R code, so the caller holds
// nothing a jump would lose; then regex_batch_dropped() says which matches
// a test failed.
regex_batch *regex_batch_make();
void regex_batch_free(regex_batch *batch);
void regex_batch_run(regex_batch *batch, const char *source);
bool regex_batch_dropped(const regex_batch *batch, uint32_t match);
// The matches of a run, in the order of query_matches(); false for a match
// that a predicate dropped.
size_t query_runner_match_count(const query_runner *runner);
bool query_runner_match(const query_runner *runner, size_t i, uint32_t *pattern,
                        const TSQueryCapture **captures, uint32_t *count);

// --- UTF-8 checks (files.cpp) ------------------------------------------------

// The first NUL (problem 2) or ill-formed character (problem 3) in `bytes`,
// with the offset of its first byte; false when there is none. Calls
// nothing of R.
bool utf8_first_problem_at(const unsigned char *bytes, size_t size, int *problem,
                           size_t *offset);

// A refusal of file_read() (file_read.h) as the R layer words it:
// list(why, size_found).
struct file_read_result;
SEXP read_refusal(const file_read_result &read);

// --- registered routines ---------------------------------------------------

extern "C" {
SEXP c_ts_parser_new(void);
SEXP c_ts_parser_set_language(SEXP parser, SEXP language);
SEXP c_ts_parse(SEXP parser, SEXP text, SEXP old_tree, SEXP timeout);
SEXP c_ts_parser_set_included_ranges(SEXP parser, SEXP start_byte,
                                     SEXP start_row, SEXP start_col,
                                     SEXP end_byte, SEXP end_row,
                                     SEXP end_col);
SEXP c_ts_reparse(SEXP parser, SEXP text, SEXP old_tree, SEXP timeout,
                  SEXP start_byte, SEXP old_end_byte, SEXP new_end_byte,
                  SEXP start_row, SEXP start_col, SEXP old_end_row,
                  SEXP old_end_col, SEXP new_end_row, SEXP new_end_col);

SEXP c_ts_tree_register_finalizer(SEXP tree);
SEXP c_ts_tree_root_node(SEXP tree);
SEXP c_ts_tree_root_node_with_offset(SEXP tree, SEXP byte, SEXP row,
                                     SEXP column);
SEXP c_ts_tree_included_ranges(SEXP tree);

SEXP c_ts_node_type(SEXP node);
SEXP c_ts_node_grammar_type(SEXP node);
SEXP c_ts_node_symbol(SEXP node);
SEXP c_ts_node_grammar_symbol(SEXP node);
SEXP c_ts_node_is_named(SEXP node);
SEXP c_ts_node_is_null(SEXP node);
SEXP c_ts_node_is_error(SEXP node);
SEXP c_ts_node_is_missing(SEXP node);
SEXP c_ts_node_is_extra(SEXP node);
SEXP c_ts_node_has_error(SEXP node);
SEXP c_ts_node_start_byte(SEXP node);
SEXP c_ts_node_end_byte(SEXP node);
SEXP c_ts_node_start_point(SEXP node);
SEXP c_ts_node_end_point(SEXP node);
SEXP c_ts_node_child_count(SEXP node);
SEXP c_ts_node_named_child_count(SEXP node);
SEXP c_ts_node_descendant_count(SEXP node);
SEXP c_ts_node_parse_state(SEXP node);
SEXP c_ts_node_next_parse_state(SEXP node);

SEXP c_ts_node_child(SEXP node, SEXP index);
SEXP c_ts_node_named_child(SEXP node, SEXP index);
SEXP c_ts_node_parent(SEXP node);
SEXP c_ts_node_next_sibling(SEXP node);
SEXP c_ts_node_prev_sibling(SEXP node);
SEXP c_ts_node_next_named_sibling(SEXP node);
SEXP c_ts_node_prev_named_sibling(SEXP node);
SEXP c_ts_node_child_by_field(SEXP node, SEXP name);
SEXP c_ts_node_child_by_field_id(SEXP node, SEXP id);
SEXP c_ts_node_field_name_for_child(SEXP node, SEXP index);
SEXP c_ts_node_field_name_for_named_child(SEXP node, SEXP index);
SEXP c_ts_node_first_child_for_byte(SEXP node, SEXP byte);
SEXP c_ts_node_first_named_child_for_byte(SEXP node, SEXP byte);
SEXP c_ts_node_descendant_for_byte_range(SEXP node, SEXP start, SEXP end);
SEXP c_ts_node_named_descendant_for_byte_range(SEXP node, SEXP start,
                                               SEXP end);
SEXP c_ts_node_descendant_for_point_range(SEXP node, SEXP start_row,
                                          SEXP start_col, SEXP end_row,
                                          SEXP end_col);
SEXP c_ts_node_named_descendant_for_point_range(SEXP node, SEXP start_row,
                                                SEXP start_col, SEXP end_row,
                                                SEXP end_col);

SEXP c_ts_node_text(SEXP node, SEXP source);
SEXP c_ts_node_sexpr(SEXP node);
SEXP c_ts_node_children(SEXP node, SEXP named);
SEXP c_ts_node_descendants_df(SEXP node, SEXP source);

SEXP c_ts_cursor_new(SEXP node, SEXP keep_alive);
SEXP c_ts_cursor_node(SEXP cursor);
SEXP c_ts_cursor_goto_first_child(SEXP cursor);
SEXP c_ts_cursor_goto_next_sibling(SEXP cursor);
SEXP c_ts_cursor_goto_parent(SEXP cursor);
SEXP c_ts_cursor_field_name(SEXP cursor);
SEXP c_ts_cursor_depth(SEXP cursor);

SEXP c_ts_query_new(SEXP language, SEXP source);
SEXP c_ts_query_capture_names(SEXP query);
SEXP c_ts_query_pattern_count(SEXP query);
SEXP c_ts_query_capture_count(SEXP query);
SEXP c_ts_query_string_count(SEXP query);
SEXP c_ts_query_start_byte_for_pattern(SEXP query, SEXP pattern);
SEXP c_ts_query_end_byte_for_pattern(SEXP query, SEXP pattern);
SEXP c_ts_query_captures(SEXP query, SEXP node);
SEXP c_ts_query_matches(SEXP query, SEXP node);
SEXP c_ts_query_predicates(SEXP query);
SEXP c_node_object_ok(SEXP x);

SEXP c_ts_language_symbol_count(SEXP language);
SEXP c_ts_language_symbol_name(SEXP language, SEXP symbol);
SEXP c_ts_language_symbol_for_name(SEXP language, SEXP name, SEXP named);
SEXP c_ts_language_field_count(SEXP language);
SEXP c_ts_language_field_name_for_id(SEXP language, SEXP id);
SEXP c_ts_language_field_id_for_name(SEXP language, SEXP name);
SEXP c_ts_language_state_count(SEXP language);
SEXP c_ts_language_next_state(SEXP language, SEXP state, SEXP symbol);

SEXP c_text_edit(SEXP old_text, SEXP new_text);
SEXP c_ts_cursor_goto_last_child(SEXP cursor);
SEXP c_ts_cursor_goto_previous_sibling(SEXP cursor);
SEXP c_ts_cursor_goto_descendant(SEXP cursor, SEXP index);
SEXP c_ts_cursor_descendant_index(SEXP cursor);
SEXP c_ts_cursor_goto_first_child_for_byte(SEXP cursor, SEXP byte);
SEXP c_ts_cursor_goto_first_child_for_point(SEXP cursor, SEXP row,
                                            SEXP column);
SEXP c_ts_cursor_field_id(SEXP cursor);
SEXP c_ts_cursor_reset(SEXP cursor, SEXP node, SEXP keep_alive);
SEXP c_ts_cursor_copy(SEXP cursor);
SEXP c_ts_language_name(SEXP language);
SEXP c_ts_language_abi_version(SEXP language);
SEXP c_ts_language_metadata(SEXP language);
SEXP c_ts_language_supertypes(SEXP language);
SEXP c_ts_language_subtypes(SEXP language, SEXP supertype);
SEXP c_ts_language_symbol_type(SEXP language, SEXP symbol);
SEXP c_ts_lookahead_iterator_symbols(SEXP language, SEXP state);
SEXP c_ts_tree_print_dot_graph(SEXP tree);
SEXP c_qm_handle_kind(SEXP handle);
SEXP c_qm_node_problem(SEXP x, SEXP lists);
SEXP c_qm_node_new(SEXP value, SEXP tree, SEXP shift);
SEXP c_qm_node_list_new(SEXP values, SEXP tree, SEXP shift);
SEXP c_qm_node_list_elt(SEXP list, SEXP i);
SEXP c_qm_node_list_subset(SEXP list, SEXP i);
SEXP c_qm_node_list_c(SEXP lists);
SEXP c_qm_node_prop(SEXP node, SEXP which);
SEXP c_qm_node_nav(SEXP node, SEXP which, SEXP a, SEXP b);
SEXP c_qm_node_children(SEXP node, SEXP named);
SEXP c_qm_node_field_name(SEXP node, SEXP i, SEXP named);
SEXP c_qm_node_equal(SEXP e1, SEXP e2);
SEXP c_qm_node_is_ancestor(SEXP node, SEXP of);
SEXP c_ts_parser_parse_with_options(SEXP parser, SEXP text, SEXP old_tree,
                                    SEXP timeout, SEXP edit);
SEXP c_quillmoss_memory(void);
SEXP c_qm_revive_handle(SEXP restored, SEXP fresh);
SEXP c_qm_saved_ranges(SEXP handle);
SEXP c_qm_node_revive(SEXP x, SEXP lists);
SEXP c_qm_node_descendants(SEXP node, SEXP source, SEXP shift);
SEXP c_qm_tree_copy(SEXP tree);
SEXP c_qm_tree_serial(SEXP tree);
SEXP c_qm_tree_changed_ranges(SEXP old_tree, SEXP new_tree, SEXP edit);
SEXP c_qm_parser_parse_logged(SEXP parser, SEXP text, SEXP old_tree,
                              SEXP timeout, SEXP edit);
SEXP c_qm_query_run(SEXP query, SEXP node, SEXP bounds, SEXP matches);
SEXP c_ts_query_disable_capture(SEXP query, SEXP name);
SEXP c_ts_query_disable_pattern(SEXP query, SEXP pattern);
SEXP c_ts_query_is_pattern_rooted(SEXP query, SEXP pattern);
SEXP c_ts_query_is_pattern_non_local(SEXP query, SEXP pattern);
SEXP c_qm_query_spans(SEXP query, SEXP node);
SEXP c_qm_highlight_render(SEXP text, SEXP spans, SEXP open, SEXP close, SEXP html);
SEXP c_qm_tree_changed_ranges_runtime(SEXP old_tree, SEXP new_tree, SEXP edit);
SEXP c_qm_utf8_text(SEXP bytes);
SEXP c_qm_parse_file(SEXP parser, SEXP path, SEXP timeout, SEXP limit);
SEXP c_qm_text_columns_bind(SEXP columns);
SEXP c_qm_repeated_strings(SEXP values, SEXP counts);
SEXP c_qm_file_descendants(SEXP parser, SEXP path, SEXP timeout, SEXP limit);
SEXP c_qm_file_bytes(SEXP path, SEXP limit);
SEXP c_qm_console_text(SEXP x, SEXP one_line);
SEXP c_qm_edit_problem(SEXP old_text, SEXP new_text, SEXP edit);
SEXP c_qm_tree_id_new(void);
// Tables packed to travel between sessions, and unpacked (wire.cpp).
SEXP c_qm_wire_pack(SEXP table, SEXP bases, SEXP threads);
SEXP c_qm_text_column_sources(SEXP x);
SEXP c_qm_wire_unpack(SEXP wires, SEXP threads);
SEXP c_qm_files_threads(SEXP kind, SEXP paths, SEXP native, SEXP language, SEXP query,
                        SEXP timeout, SEXP limit, SEXP threads, SEXP tick);
SEXP c_qm_allocator_fault(SEXP kind);
SEXP c_qm_highlight_spans(SEXP text, SEXP root, SEXP resolve, SEXP depth);
SEXP c_qm_document_inline_ranges(SEXP text, SEXP start_byte, SEXP start_row,
                                 SEXP start_col, SEXP end_byte, SEXP child_start,
                                 SEXP child_end);
}

#endif
