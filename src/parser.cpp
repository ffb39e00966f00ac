// Parsers, the parse driver (deadlines, interrupts, the scanners' locale),
// incremental reparse and included ranges.
#include "quillmoss.h"
#include "changed.h"

#include <locale.h>
#if defined(__APPLE__)
#include <xlocale.h>  // newlocale() and uselocale()
#endif

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

struct text_input {
  const char *text;
  uint32_t length;
};

static const char empty_text[] = "";

// Serves the whole rest of R's own string storage at once: no copy.
static const char *text_input_read(void *payload, uint32_t byte_index,
                                   TSPoint /* position */,
                                   uint32_t *bytes_read) {
  const text_input *input = static_cast<const text_input *>(payload);
  if (byte_index < input->length) {
    *bytes_read = input->length - byte_index;
    return input->text + byte_index;
  }
  *bytes_read = 0;
  return empty_text;
}

// --- the scanners' locale ---------------------------------------------------------
// External scanners classify characters with iswalpha(), iswspace() and the
// like, which answer by the C library's LC_CTYPE: in a C or POSIX locale
// no letter beyond ASCII is a letter, so the same text would give another
// tree in a container or on a CI machine. Every parse runs with one UTF-8
// LC_CTYPE, set for the calling thread only (uselocale(), not setlocale(),
// which would change it under every other thread of the process).

// Made once and kept for the life of the process: the first parse's thread
// makes it, under the guard of a function-local static.
static locale_t scanner_locale() {
  static const locale_t made = [] {
    // Not every system names its UTF-8 locale without a language.
    const char *const names[] = {"C.UTF-8", "C.utf8", "en_US.UTF-8", "UTF-8"};
    for (const char *name : names) {
      locale_t locale = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0));
      if (locale != static_cast<locale_t>(0)) return locale;
    }
    return static_cast<locale_t>(0);
  }();
  return made;
}

static thread_local bool scanner_locale_set = false;
static thread_local locale_t locale_before;

void scanner_locale_enter() {
  const locale_t fixed = scanner_locale();
  // Without a UTF-8 locale on the system, the session's own is all there is.
  if (scanner_locale_set || fixed == static_cast<locale_t>(0)) return;
  locale_before = uselocale(fixed);
  scanner_locale_set = true;
}

void scanner_locale_leave() {
  if (!scanner_locale_set) return;
  uselocale(locale_before);
  scanner_locale_set = false;
}

enum parse_outcome { PARSE_DONE, PARSE_TIMED_OUT, PARSE_INTERRUPTED };

struct parse_progress {
  double deadline_us;  // 0: none
  parse_outcome outcome;
};

// Every parse runs with this callback, which the runtime calls every few
// hundred operations: it is how Ctrl-C reaches a long parse.
static bool parse_progress_check(TSParseState *state) {
  parse_progress *progress = static_cast<parse_progress *>(state->payload);
  if (interrupt_requested()) {
    progress->outcome = PARSE_INTERRUPTED;
    return true;
  }
  if (progress->deadline_us > 0 && deadline_passed(progress->deadline_us)) {
    progress->outcome = PARSE_TIMED_OUT;
    return true;
  }
  return false;
}

// A parse cut short by an interrupt is dropped: the parser's next parse
// starts afresh. So is one cut short by its deadline, unless `resumable`:
// the runtime would resume it on the parser's next call, and a resumed
// parse does not always finish with the tree of an uninterrupted one (cut
// every few hundred operations and resumed, the R and C grammars end with
// other trees; bench/deadline-resume.R measures it). The routines that
// forward the runtime's own parse keep its behaviour. The caller raises the
// interrupt once it has released what it holds.
static TSTree *parse_text(TSParser *parser, const TSTree *old_tree,
                          const char *text, uint32_t length, double timeout,
                          bool resumable, parse_outcome *outcome) {
  text_input payload = {text, length};
  TSInput input = {&payload, text_input_read, TSInputEncodingUTF8, nullptr};
  parse_progress progress = {0, PARSE_DONE};
  // A NaN timeout is deliberately not <= 0: it takes a deadline that never
  // passes.
  if (!(timeout <= 0)) progress.deadline_us = deadline_after_us(timeout);
  TSParseOptions options = {&progress, parse_progress_check};
  // The runtime leaves this call only by returning or, when an allocation
  // fails, by the longjmp of its hooks, which call scanner_locale_leave()
  // first (runtime.cpp).
  scanner_locale_enter();
  TSTree *tree = ts_parser_parse_with_options(parser, old_tree, input, options);
  scanner_locale_leave();
  if (tree != nullptr) progress.outcome = PARSE_DONE;
  if (progress.outcome == PARSE_INTERRUPTED ||
      (progress.outcome == PARSE_TIMED_OUT && !resumable)) {
    ts_parser_reset(parser);
  }
  *outcome = progress.outcome;
  return tree;
}

// The parser reads the old tree's symbols and parse states in its own
// language's tables: those of another language would index past them.
static void old_tree_check(const TSParser *parser, const TSTree *old) {
  const TSLanguage *language = ts_parser_language(parser);
  if (language != nullptr && ts_tree_language(old) != language) {
    Rf_error("the old tree was parsed with another language than the parser's");
  }
}

// The parse of a file (files.cpp): a deadline that passes gives nullptr, for
// the caller to hand the R layer the text that was cut short.
TSTree *parse_or_time_out(TSParser *parser, SEXP source, double timeout) {
  parse_outcome outcome;
  TSTree *tree = parse_text(parser, nullptr, R_CHAR(source),
                            static_cast<uint32_t>(LENGTH(source)), timeout,
                            false, &outcome);
  if (outcome == PARSE_INTERRUPTED) raise_interrupt();
  if (tree == nullptr && outcome != PARSE_TIMED_OUT) {
    Rf_error("parsing failed (no language set?)");
  }
  return tree;
}

// A parse from scratch for a caller that holds runtime objects of its own
// (highlight.cpp): it neither raises nor errors, but gives nullptr, with
// `*interrupted` set when that was Ctrl-C.
TSTree *parse_quietly(TSParser *parser, const char *text, uint32_t length, bool *interrupted) {
  parse_outcome outcome;
  TSTree *tree = parse_text(parser, nullptr, text, length, 0, false, &outcome);
  *interrupted = outcome == PARSE_INTERRUPTED;
  return tree;
}

SEXP c_ts_parser_new(void) {
  TSParser *parser = ts_parser_new();
  if (parser == nullptr) Rf_error("failed to create parser");
  return make_handle(parser, "parser", R_NilValue, parser_finalizer);
}

SEXP c_ts_parser_set_language(SEXP parser, SEXP language) {
  TSParser *p = static_cast<TSParser *>(handle_addr(parser, "parser"));
  const TSLanguage *lang =
      static_cast<const TSLanguage *>(handle_addr(language, "language"));
  return bool_sexp(ts_parser_set_language(p, lang));
}

// The old tree of a parse: NULL or a cleared handle mean none.
static const TSTree *old_tree_arg(const TSParser *parser, SEXP old_tree) {
  if (Rf_isNull(old_tree)) return nullptr;
  if (TYPEOF(old_tree) != EXTPTRSXP) {
    Rf_error("tree handle must be an external pointer or NULL, not %s",
             describe(old_tree));
  }
  const TSTree *old = static_cast<const TSTree *>(R_ExternalPtrAddr(old_tree));
  if (old != nullptr) {
    handle_check_kind(old_tree, "tree");
    old_tree_check(parser, old);
  }
  return old;
}

static TSTree *parse_or_fail(TSParser *parser, const TSTree *old, SEXP source,
                             double timeout, bool resumable) {
  parse_outcome outcome;
  TSTree *tree = parse_text(parser, old, R_CHAR(source),
                            static_cast<uint32_t>(LENGTH(source)), timeout,
                            resumable, &outcome);
  if (outcome == PARSE_INTERRUPTED) raise_interrupt();
  if (tree == nullptr) {
    if (timeout > 0) Rf_error("parse timed out");
    Rf_error("parsing failed (no language set?)");
  }
  return tree;
}

SEXP c_ts_parse(SEXP parser, SEXP text, SEXP old_tree, SEXP timeout) {
  collect_if_grown();
  TSParser *p = static_cast<TSParser *>(handle_addr(parser, "parser"));
  SEXP source = string_arg(text, "text");
  double timeout_us = Rf_asReal(timeout);
  const TSTree *old = old_tree_arg(p, old_tree);
  return make_handle(parse_or_fail(p, old, source, timeout_us, true), "tree",
                     R_NilValue, nullptr);
}

// --- incremental reparse ------------------------------------------------------

struct reparse_job {
  TSParser *parser;
  TSTree *copy;
  TSInputEdit edit;
  const char *text;
  uint32_t length;
  double timeout;
  bool resumable;
  TSTree *result;
  parse_outcome outcome;
};

static SEXP reparse_run(void *data) {
  reparse_job *job = static_cast<reparse_job *>(data);
  // Editing the copy allocates too, so it runs where the cleanup covers it.
  ts_tree_edit(job->copy, &job->edit);
  job->result = parse_text(job->parser, job->copy, job->text, job->length,
                           job->timeout, job->resumable, &job->outcome);
  return R_NilValue;
}

static void reparse_cleanup(void *data) {
  if (runtime_poisoned()) return;
  ts_tree_delete(static_cast<reparse_job *>(data)->copy);
}

// The caller's tree is never edited: node values taken from it must keep
// describing the old text. The private copy is deleted on every path.
static TSTree *reparse_or_fail(TSParser *parser, const TSTree *old,
                               const TSInputEdit &edit, SEXP source,
                               double timeout, bool resumable) {
  reparse_job job;
  job.resumable = resumable;
  job.parser = parser;
  job.edit = edit;
  job.text = R_CHAR(source);
  job.length = static_cast<uint32_t>(LENGTH(source));
  job.timeout = timeout;
  job.result = nullptr;
  job.outcome = PARSE_DONE;
  job.copy = ts_tree_copy(old);
  R_ExecWithCleanup(reparse_run, &job, reparse_cleanup, &job);

  if (job.outcome == PARSE_INTERRUPTED) raise_interrupt();
  if (job.result == nullptr) {
    if (timeout > 0) Rf_error("parse timed out");
    Rf_error("reparse failed");
  }
  return job.result;
}

SEXP c_ts_reparse(SEXP parser, SEXP text, SEXP old_tree, SEXP timeout,
                  SEXP start_byte, SEXP old_end_byte, SEXP new_end_byte,
                  SEXP start_row, SEXP start_col, SEXP old_end_row,
                  SEXP old_end_col, SEXP new_end_row, SEXP new_end_col) {
  collect_if_grown();
  TSParser *p = static_cast<TSParser *>(handle_addr(parser, "parser"));
  const TSTree *old = static_cast<const TSTree *>(handle_addr(old_tree, "tree"));
  old_tree_check(p, old);

  TSInputEdit edit;
  edit.start_byte = u32_from_double(Rf_asReal(start_byte), "start_byte");
  edit.old_end_byte = u32_from_double(Rf_asReal(old_end_byte), "old_end_byte");
  edit.new_end_byte = u32_from_double(Rf_asReal(new_end_byte), "new_end_byte");
  edit.start_point = {u32_arg(start_row), u32_arg(start_col)};
  edit.old_end_point = {u32_arg(old_end_row), u32_arg(old_end_col)};
  edit.new_end_point = {u32_arg(new_end_row), u32_arg(new_end_col)};
  SEXP source = string_arg(text, "text");
  double timeout_us = Rf_asReal(timeout);
  return make_handle(reparse_or_fail(p, old, edit, source, timeout_us, true), "tree",
                     R_NilValue, nullptr);
}

// --- trees owned from birth ------------------------------------------------------

// The nine numbers of an edit, in TSInputEdit's order.
static void edit_arg(SEXP edit, TSInputEdit *change) {
  if (TYPEOF(edit) != REALSXP || XLENGTH(edit) != 9) {
    Rf_error("`edit` must be a double vector of 9 numbers, not %s",
             describe(edit));
  }
  static const char *const fields[9] = {
      "start_byte", "old_end_byte", "new_end_byte", "start_row", "start_col",
      "old_end_row", "old_end_col", "new_end_row", "new_end_col"};
  uint32_t v[9];
  for (int i = 0; i < 9; i++) v[i] = u32_from_double(REAL(edit)[i], fields[i]);
  change->start_byte = v[0];
  change->old_end_byte = v[1];
  change->new_end_byte = v[2];
  change->start_point = {v[3], v[4]};
  change->old_end_point = {v[5], v[6]};
  change->new_end_point = {v[7], v[8]};
}

// The R layer's one way to parse. The handle, with its finalizer, exists
// before the parse starts, so no error or interrupt after the parse can
// leave a tree without an owner. `edit` is NULL for a parse (with `old_tree`
// as the runtime's old tree, or NULL), or the nine numbers of an edit from
// `old_tree`'s text to `text`, in TSInputEdit's order, for a reparse.
// The arguments of a parse, read and checked before anything is made.
struct parse_request {
  TSParser *parser;
  SEXP source;
  double timeout_us;
  const TSTree *old;
  bool reparse;
  TSInputEdit edit;
};

static parse_request parse_request_arg(SEXP parser, SEXP text, SEXP old_tree,
                                       SEXP timeout, SEXP edit) {
  parse_request request;
  request.parser = static_cast<TSParser *>(handle_addr(parser, "parser"));
  request.source = string_arg(text, "text");
  request.timeout_us = Rf_asReal(timeout);
  request.old = Rf_isNull(old_tree)
                    ? nullptr
                    : static_cast<const TSTree *>(handle_addr(old_tree, "tree"));
  if (request.old != nullptr) old_tree_check(request.parser, request.old);
  request.reparse = !Rf_isNull(edit);
  if (request.reparse) {
    edit_arg(edit, &request.edit);
    if (request.old == nullptr) Rf_error("a reparse needs the old tree");
  }
  return request;
}

static TSTree *parse_requested(const parse_request &request) {
  return request.reparse
             ? reparse_or_fail(request.parser, request.old, request.edit,
                               request.source, request.timeout_us, false)
             : parse_or_fail(request.parser, request.old, request.source,
                             request.timeout_us, false);
}

SEXP c_ts_parser_parse_with_options(SEXP parser, SEXP text, SEXP old_tree,
                                    SEXP timeout, SEXP edit) {
  collect_if_grown();
  parse_request request = parse_request_arg(parser, text, old_tree, timeout, edit);
  SEXP handle = PROTECT(make_handle(nullptr, "tree", R_NilValue, tree_finalizer));
  R_SetExternalPtrAddr(handle, parse_requested(request));
  UNPROTECT(1);
  return handle;
}

// --- parser logs -----------------------------------------------------------------

// The runtime's log lines are gathered in memory of the module's own while
// it parses: the logger runs inside the runtime's frames, where R may not
// be called and nothing may jump. Each line is kept as a kind byte ('p' for
// a parse message, 'l' for a lexer message) and the message with its
// terminating NUL. Past `log_limit` bytes, or if the memory cannot be had,
// later lines are dropped and the log is marked truncated.
static const size_t log_limit = static_cast<size_t>(256) * 1024 * 1024;

struct log_buffer {
  char *data;
  size_t used;
  size_t room;
  R_xlen_t lines;
  bool truncated;
};

static void log_line(void *payload, TSLogType type, const char *message) {
  log_buffer *log = static_cast<log_buffer *>(payload);
  if (log->truncated || message == nullptr) return;
  size_t length = std::strlen(message);
  size_t need = length + 2;
  if (need > log_limit - log->used) {
    log->truncated = true;
    return;
  }
  if (need > log->room - log->used) {
    size_t room = log->room == 0 ? 65536 : log->room;
    while (need > room - log->used) room *= 2;
    if (room > log_limit) room = log_limit;
    char *grown = static_cast<char *>(std::realloc(log->data, room));
    if (grown == nullptr) {
      log->truncated = true;
      return;
    }
    log->data = grown;
    log->room = room;
  }
  log->data[log->used++] = type == TSLogTypeLex ? 'l' : 'p';
  std::memcpy(log->data + log->used, message, length + 1);
  log->used += length + 1;
  log->lines++;
}

struct logged_parse {
  parse_request request;
  SEXP handle;
  log_buffer log;
};

// The lines become R strings only once the runtime has returned.
static SEXP log_strings(const log_buffer &log) {
  SEXP lines = PROTECT(Rf_allocVector(STRSXP, log.lines));
  SEXP kinds = PROTECT(Rf_allocVector(STRSXP, log.lines));
  SEXP parse_kind = PROTECT(Rf_mkChar("parse"));
  SEXP lex_kind = PROTECT(Rf_mkChar("lex"));
  size_t at = 0;
  for (R_xlen_t i = 0; i < log.lines; i++) {
    char kind = log.data[at++];
    size_t length = std::strlen(log.data + at);
    SET_STRING_ELT(lines, i, Rf_mkCharLenCE(log.data + at, static_cast<int>(length), CE_UTF8));
    SET_STRING_ELT(kinds, i, kind == 'l' ? lex_kind : parse_kind);
    at += length + 1;
  }
  Rf_setAttrib(lines, R_NamesSymbol, kinds);
  if (log.truncated) {
    Rf_setAttrib(lines, Rf_install("truncated"), Rf_ScalarLogical(1));
  }
  UNPROTECT(4);
  return lines;
}

static SEXP logged_parse_run(void *data) {
  logged_parse *job = static_cast<logged_parse *>(data);
  TSLogger logger = {&job->log, log_line};
  ts_parser_set_logger(job->request.parser, logger);
  R_SetExternalPtrAddr(job->handle, parse_requested(job->request));
  ts_parser_set_logger(job->request.parser, TSLogger{nullptr, nullptr});
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(result, 0, job->handle);
  SET_VECTOR_ELT(result, 1, log_strings(job->log));
  UNPROTECT(1);
  return result;
}

// On every path, errors and interrupts included: the parser forgets the
// logger, whose payload lives in this call's frame, and the lines are freed.
// Setting the logger only stores it in the parser, so it is done even after
// a failed allocation.
static void logged_parse_cleanup(void *data) {
  logged_parse *job = static_cast<logged_parse *>(data);
  ts_parser_set_logger(job->request.parser, TSLogger{nullptr, nullptr});
  std::free(job->log.data);
  job->log.data = nullptr;
}

// c_ts_parser_parse_with_options with the runtime's log: list(handle, log),
// the log a character vector named by the kind of each line.
SEXP c_qm_parser_parse_logged(SEXP parser, SEXP text, SEXP old_tree,
                              SEXP timeout, SEXP edit) {
  collect_if_grown();
  logged_parse job;
  job.request = parse_request_arg(parser, text, old_tree, timeout, edit);
  job.log = {nullptr, 0, 0, 0, false};
  job.handle = PROTECT(make_handle(nullptr, "tree", R_NilValue, tree_finalizer));
  SEXP result = R_ExecWithCleanup(logged_parse_run, &job, logged_parse_cleanup, &job);
  UNPROTECT(1);
  return result;
}

// --- included ranges -----------------------------------------------------------

static const char *const range_columns[6] = {
    "start_byte", "start_row", "start_col", "end_byte", "end_row", "end_col"};

SEXP c_ts_parser_set_included_ranges(SEXP parser, SEXP start_byte,
                                     SEXP start_row, SEXP start_col,
                                     SEXP end_byte, SEXP end_row,
                                     SEXP end_col) {
  TSParser *p = static_cast<TSParser *>(handle_addr(parser, "parser"));
  const SEXP columns[6] = {start_byte, start_row, start_col,
                           end_byte, end_row, end_col};
  // Every column is read at the indices of the first: a shorter or
  // non-double column would be read past its end.
  R_xlen_t n = XLENGTH(start_byte);
  for (int col = 0; col < 6; col++) {
    if (TYPEOF(columns[col]) != REALSXP) {
      Rf_error("`%s` must be a double vector, not %s", range_columns[col],
               describe(columns[col]));
    }
    if (XLENGTH(columns[col]) != n) {
      Rf_error("`%s` must have the length of `start_byte` (%lld), not %lld",
               range_columns[col], static_cast<long long>(n),
               static_cast<long long>(XLENGTH(columns[col])));
    }
  }
  if (n > UINT32_MAX) Rf_error("too many included ranges");
  TSRange *ranges = reinterpret_cast<TSRange *>(
      R_alloc(n > 0 ? n : 1, sizeof(TSRange)));
  for (R_xlen_t i = 0; i < n; i++) {
    uint32_t v[6];
    for (int col = 0; col < 6; col++) {
      v[col] = u32_from_double(REAL(columns[col])[i], range_columns[col]);
    }
    ranges[i].start_byte = v[0];
    ranges[i].start_point = {v[1], v[2]};
    ranges[i].end_byte = v[3];
    ranges[i].end_point = {v[4], v[5]};
  }
  return bool_sexp(ts_parser_set_included_ranges(p, ranges, static_cast<uint32_t>(n)));
}

struct ranges_job {
  const TSRange *ranges;
  uint32_t count;
};

static SEXP ranges_fill(void *data) {
  ranges_job *job = static_cast<ranges_job *>(data);
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 6));
  double *col[6];
  for (int c = 0; c < 6; c++) {
    SET_VECTOR_ELT(result, c, Rf_allocVector(REALSXP, job->count));
    col[c] = REAL(VECTOR_ELT(result, c));
  }
  for (uint32_t i = 0; i < job->count; i++) {
    const TSRange &r = job->ranges[i];
    col[0][i] = r.start_byte;
    col[1][i] = r.start_point.row;
    col[2][i] = r.start_point.column;
    col[3][i] = r.end_byte;
    col[4][i] = r.end_point.row;
    col[5][i] = r.end_point.column;
  }
  UNPROTECT(1);
  return result;
}

static void ranges_cleanup(void *data) {
  runtime_free(const_cast<TSRange *>(static_cast<ranges_job *>(data)->ranges));
}

SEXP c_ts_tree_included_ranges(SEXP tree) {
  const TSTree *t = static_cast<const TSTree *>(handle_addr(tree, "tree"));
  ranges_job job;
  job.count = 0;
  job.ranges = ts_tree_included_ranges(t, &job.count);
  return R_ExecWithCleanup(ranges_fill, &job, ranges_cleanup, &job);
}

// --- the edit between two texts --------------------------------------------------

static inline bool is_continuation_byte(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// A plain counting loop: the compiler turns it into vector instructions,
// where a memchr() per line would pay a call for every line of the text.
static uint32_t count_newlines(const char *from, const char *to) {
  uint32_t count = 0;
  for (; from < to; from++) count += *from == '\n';
  return count;
}

// Column of `offset`: the bytes since the last line break before it, found
// by looking back no further than `floor`, where the column is known to be
// `floor_column`.
static uint32_t column_at(const char *text, uint32_t offset, uint32_t floor,
                          uint32_t floor_column) {
  for (uint32_t i = offset; i > floor; i--) {
    if (text[i - 1] == '\n') return offset - i;
  }
  return floor_column + (offset - floor);
}

// Texts of megabytes usually differ in a few bytes: memcmp() compares whole
// blocks at a time, and only the block that differs is read byte by byte.
static const uint32_t compare_block = 4096;

static uint32_t shared_prefix(const char *a, const char *b, uint32_t limit) {
  uint32_t n = 0;
  while (limit - n >= compare_block && std::memcmp(a + n, b + n, compare_block) == 0) {
    n += compare_block;
  }
  while (n < limit && a[n] == b[n]) n++;
  return n;
}

// Bytes shared before `a_end` and `b_end`, at most `limit`.
static uint32_t shared_suffix(const char *a_end, const char *b_end, uint32_t limit) {
  uint32_t n = 0;
  while (limit - n >= compare_block &&
         std::memcmp(a_end - n - compare_block, b_end - n - compare_block,
                     compare_block) == 0) {
    n += compare_block;
  }
  while (n < limit && a_end[-1 - static_cast<int64_t>(n)] == b_end[-1 - static_cast<int64_t>(n)]) n++;
  return n;
}

static const char *const edit_names[9] = {
    "start_byte",  "old_end_byte", "new_end_byte", "start_row",  "start_col",
    "old_end_row", "old_end_col",  "new_end_row",  "new_end_col"};

// The single edit that turns `old_text` into `new_text`: the bytes they
// share at the start and at the end are kept, and neither shared stretch
// begins or ends inside a UTF-8 character; they never overlap. Rows count
// line feeds and columns count bytes, so a CR stays part of its line.
SEXP c_text_edit(SEXP old_text, SEXP new_text) {
  SEXP old_source = string_arg(old_text, "old_text");
  SEXP new_source = string_arg(new_text, "new_text");
  if (old_source == NA_STRING || new_source == NA_STRING) {
    Rf_error("the texts must not be NA");
  }
  const char *a = R_CHAR(old_source);
  const char *b = R_CHAR(new_source);
  const uint32_t a_n = static_cast<uint32_t>(LENGTH(old_source));
  const uint32_t b_n = static_cast<uint32_t>(LENGTH(new_source));
  const uint32_t shortest = a_n < b_n ? a_n : b_n;

  uint32_t prefix = shared_prefix(a, b, shortest);
  // Where one text is a prefix of the other, the shared start ends with a
  // whole text, on a character boundary already.
  while (prefix > 0 && prefix < a_n &&
         is_continuation_byte(static_cast<unsigned char>(a[prefix]))) {
    prefix--;
  }

  const uint32_t room = shortest - prefix;
  uint32_t suffix = shared_suffix(a + a_n, b + b_n, room);
  // The shared end must start a character: move it forward past any
  // continuation bytes.
  while (suffix > 0 &&
         is_continuation_byte(static_cast<unsigned char>(a[a_n - suffix]))) {
    suffix--;
  }

  const uint32_t old_end = a_n - suffix;
  const uint32_t new_end = b_n - suffix;
  // The shared start is counted once; each end only from there on.
  const uint32_t start_row = count_newlines(a, a + prefix);
  const uint32_t start_col = column_at(a, prefix, 0, 0);
  const uint32_t old_end_row = start_row + count_newlines(a + prefix, a + old_end);
  const uint32_t old_end_col = column_at(a, old_end, prefix, start_col);
  const uint32_t new_end_row = start_row + count_newlines(b + prefix, b + new_end);
  const uint32_t new_end_col = column_at(b, new_end, prefix, start_col);

  const double values[9] = {
      static_cast<double>(prefix),      static_cast<double>(old_end),
      static_cast<double>(new_end),     static_cast<double>(start_row),
      static_cast<double>(start_col),   static_cast<double>(old_end_row),
      static_cast<double>(old_end_col), static_cast<double>(new_end_row),
      static_cast<double>(new_end_col)};
  SEXP result = PROTECT(Rf_allocVector(REALSXP, 9));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 9));
  for (int i = 0; i < 9; i++) {
    REAL(result)[i] = values[i];
    SET_STRING_ELT(names, i, Rf_mkChar(edit_names[i]));
  }
  Rf_setAttrib(result, R_NamesSymbol, names);
  UNPROTECT(2);
  return result;
}

// The row and column (bytes since the last line feed) of byte `offset`.
static TSPoint point_at(const char *text, uint32_t offset) {
  return {count_newlines(text, text + offset), column_at(text, offset, 0, 0)};
}

static SEXP edit_problem(const char *format, ...) {
  char message[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  return Rf_mkString(message);
}

// Whether `edit` (nine numbers, in TSInputEdit's order, whose bytes lie in
// both texts in order) describes the change from `old_text` to `new_text`:
// the texts agree before the edit and after it, and each point is where its
// byte is. NULL when it does, or what is wrong. The runtime trusts an edit:
// one that does not describe the change keeps nodes whose positions lie
// past the new text or inside other tokens.
SEXP c_qm_edit_problem(SEXP old_text, SEXP new_text, SEXP edit) {
  SEXP old_source = string_arg(old_text, "old_text");
  SEXP new_source = string_arg(new_text, "new_text");
  TSInputEdit e;
  edit_arg(edit, &e);
  const char *a = R_CHAR(old_source);
  const char *b = R_CHAR(new_source);
  const uint32_t a_n = static_cast<uint32_t>(LENGTH(old_source));
  const uint32_t b_n = static_cast<uint32_t>(LENGTH(new_source));
  if (e.start_byte > e.old_end_byte || e.start_byte > e.new_end_byte || e.old_end_byte > a_n ||
      e.new_end_byte > b_n) {
    Rf_error("the edit's bytes must lie in order inside both texts");
  }
  uint32_t prefix = shared_prefix(a, b, e.start_byte);
  if (prefix < e.start_byte) {
    return edit_problem("the texts differ at byte %u, before `start_byte` (%u)", prefix,
                        e.start_byte);
  }
  const uint32_t old_rest = a_n - e.old_end_byte;
  const uint32_t new_rest = b_n - e.new_end_byte;
  if (old_rest != new_rest) {
    return edit_problem(
        "%u bytes of the old text follow `old_end_byte` but %u of the new text follow "
        "`new_end_byte`",
        old_rest, new_rest);
  }
  uint32_t suffix = shared_suffix(a + a_n, b + b_n, old_rest);
  if (suffix < old_rest) {
    return edit_problem(
        "the texts differ after the edit, at byte %u of the old text (byte %u of the new)",
        a_n - suffix - 1, b_n - suffix - 1);
  }
  struct {
    const char *name;
    TSPoint given;
    const char *text;
    uint32_t byte;
    const char *which;
  } points[3] = {
      {"start", e.start_point, a, e.start_byte, "old"},
      {"old_end", e.old_end_point, a, e.old_end_byte, "old"},
      {"new_end", e.new_end_point, b, e.new_end_byte, "new"},
  };
  for (const auto &p : points) {
    TSPoint at = point_at(p.text, p.byte);
    if (at.row != p.given.row || at.column != p.given.column) {
      return edit_problem(
          "`%s_row` and `%s_col` are %u and %u, but byte %u of the %s text is at row %u, "
          "column %u",
          p.name, p.name, p.given.row, p.given.column, p.byte, p.which, at.row, at.column);
    }
  }
  return R_NilValue;
}

// --- changed ranges ----------------------------------------------------------------

// The runtime compares the new tree with the old one *as edited*, and the
// caller's old tree is never edited: the edit the new tree was reparsed with
// is applied to a private copy, deleted on every path, as are the ranges.
// The module's own walk (changed.c) gives the runtime's ranges without
// stepping through every subtree the two trees share; the runtime's own
// comparison stays callable, to check the walk against.
struct changed_job {
  TSTree *copy;
  const TSTree *new_tree;
  bool edited;
  TSInputEdit edit;
  bool by_runtime;
  QmChangedWalk *walk;  // owns the ranges when the module's walk made them
  ranges_job ranges;
  bool interrupted;
};

static bool changed_walk_stop() { return interrupt_requested(); }

static SEXP changed_run(void *data) {
  changed_job *job = static_cast<changed_job *>(data);
  if (job->edited) ts_tree_edit(job->copy, &job->edit);
  // Editing the copy is one runtime call that nothing can poll inside (it
  // touches every node the edit spans): Ctrl-C during it is taken here.
  if (interrupt_requested()) {
    job->interrupted = true;
    return R_NilValue;
  }
  if (job->by_runtime) {
    job->ranges.ranges =
        ts_tree_get_changed_ranges(job->copy, job->new_tree, &job->ranges.count);
  } else {
    // The walk allocates only its own paths and ranges: running out of
    // memory there leaves every tree as it was.
    scratch_only_begin();
    job->walk = qm_changed_walk_new();
    job->ranges.count =
        qm_changed_walk_run(job->walk, job->copy, job->new_tree, &job->ranges.ranges,
                            changed_walk_stop, interrupt_check_steps, &job->interrupted);
    scratch_only_end();
    if (job->interrupted) return R_NilValue;
  }
  return ranges_fill(&job->ranges);
}

static void changed_cleanup(void *data) {
  changed_job *job = static_cast<changed_job *>(data);
  if (job->walk != nullptr) {
    qm_changed_walk_delete(job->walk);
  } else {
    runtime_free(const_cast<TSRange *>(job->ranges.ranges));
  }
  job->walk = nullptr;
  job->ranges.ranges = nullptr;
  if (runtime_poisoned()) return;
  ts_tree_delete(job->copy);
}

// `edit` is the edit `new_tree` was reparsed with from `old_tree`, or NULL
// for a parse of the same text with the old tree given.
static SEXP changed_ranges(SEXP old_tree, SEXP new_tree, SEXP edit, bool by_runtime) {
  const TSTree *old = static_cast<const TSTree *>(handle_addr(old_tree, "tree"));
  const TSTree *now = static_cast<const TSTree *>(handle_addr(new_tree, "tree"));
  // Symbols and states of one grammar would be compared with another's.
  if (ts_tree_language(old) != ts_tree_language(now)) {
    Rf_error("the two trees were parsed with different languages");
  }
  changed_job job;
  job.new_tree = now;
  job.edited = !Rf_isNull(edit);
  if (job.edited) {
    edit_arg(edit, &job.edit);
    if (job.edit.old_end_byte < job.edit.start_byte ||
        job.edit.new_end_byte < job.edit.start_byte) {
      Rf_error("`edit` must end at or after its start");
    }
  }
  job.by_runtime = by_runtime;
  job.walk = nullptr;
  job.ranges.ranges = nullptr;
  job.ranges.count = 0;
  job.interrupted = false;
  job.copy = ts_tree_copy(old);
  SEXP result = R_ExecWithCleanup(changed_run, &job, changed_cleanup, &job);
  // Raised only now that the copy and the walk are gone.
  if (job.interrupted) raise_interrupt();
  return result;
}

SEXP c_qm_tree_changed_ranges(SEXP old_tree, SEXP new_tree, SEXP edit) {
  return changed_ranges(old_tree, new_tree, edit, false);
}

SEXP c_qm_tree_changed_ranges_runtime(SEXP old_tree, SEXP new_tree, SEXP edit) {
  return changed_ranges(old_tree, new_tree, edit, true);
}
