// Many files on native threads: each worker reads a file, checks its UTF-8,
// parses it with a parser of its own and makes what the caller asked for (the
// tree, the descendant table's numbers, or the query's captures), while the
// R thread turns each finished file into R values, in file order.
//
// Invariants:
// - No worker calls R, reads an R object or looks at R's interrupt flag.
//   Every R value (paths, the query, the language) is read on the R thread
//   before a worker starts, and every R value of the result is made there.
// - What workers share is read-only while they run: the language (immutable
//   in the runtime), the compiled query and its plan (a cursor never writes
//   to its query), the paths. Each worker owns its parser and its cursors;
//   a file's slot is written by the one worker that claimed it, then handed
//   over by a release store of its state that the R thread reads with
//   acquire.
// - The allocator knows workers are running (runtime_workers_begin/end) and
//   gives each one a heap of its own; a failure inside the runtime on a
//   worker jumps to that worker's boundary (runtime_fail), never to R.
// - However the call ends (it returns, an R allocation fails, Ctrl-C), the
//   cleanup sets the cancel flag, joins every worker, and frees every tree,
//   buffer and cursor left in the slots, before anything is raised. Workers
//   poll the flag in the parse's and the query's progress callbacks and in
//   the table's walk, so they stop within a few hundred parser steps.
// - A file's failure is that file's: its slot records it and the others go
//   on. Only an allocation failure inside the runtime, which poisons it for
//   the whole session, stops them all.
// - At most `window` files are finished and not yet taken by the R thread,
//   so trees and texts in flight stay bounded, not by the code base. The
//   numbers of a table stay in their slots until the one table of all
//   files is made: they are the result's size, once.
// - Nothing else in the module starts a thread but tasks_on_threads(),
//   whose tasks call neither R nor the runtime.
#include "quillmoss.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "file_read.h"
#include "walk.h"

namespace {

enum files_kind { KIND_PARSE = 1, KIND_DESCENDANTS = 2, KIND_QUERY = 3 };

// The problems the R layer knows from c_qm_parse_file, then the worker's own.
enum file_outcome {
  OUT_LEFT_TO_R = 1,  // another encoding than UTF-8: read through iconv() in R
  OUT_HAS_NUL = 2,
  OUT_NOT_UTF8 = 3,
  OUT_DONE,
  OUT_TIMED_OUT,
  OUT_FAILED,
  OUT_CANCELLED,
  OUT_REFUSED  // file_read() said no: `read` says why
};

struct file_slot {
  std::atomic<bool> ready{false};
  file_outcome outcome = OUT_CANCELLED;
  size_t offset = 0;  // of the first bad byte
  file_read_result read;
  unsigned char *bytes = nullptr;  // the file, malloc'd
  size_t size = 0;
  size_t mark = 0;  // a UTF-8 byte-order mark's length
  TSTree *tree = nullptr;
  QmDescendantColumns columns;
  void *column_block = nullptr;
  int rows = 0;
  query_job *query = nullptr;
  const char *message = nullptr;  // static text of a failure
};

struct files_run;

struct worker {
  files_run *run;
  int id;
  TSParser *parser;
  worker_escape escape;
  std::thread thread;
  bool started;
};

struct files_run {
  files_kind kind;
  const TSLanguage *language;
  file_query_shared *query;
  double timeout_us;  // 0: none
  size_t count;
  char **paths;  // translated to the native encoding, R_alloc
  const int *native;  // per path: read here (else left to R)
  size_t limit;       // the most bytes a file may have
  file_slot *slots;
  worker *workers;
  int worker_count;
  std::atomic<bool> cancel{false};
  std::atomic<size_t> next{0};
  std::atomic<int> alive{0};  // workers started and not yet finished
  size_t window;
  std::mutex lock;
  std::condition_variable finished;  // a slot became ready
  std::condition_variable room;      // the R thread took a slot
  size_t taken = 0;                  // slots the R thread is done with; under lock
  bool workers_begun = false;
};

thread_local const std::atomic<bool> *walk_cancel = nullptr;

bool walk_cancelled() { return walk_cancel->load(std::memory_order_relaxed); }

// --- parsing -----------------------------------------------------------------------

struct buffer_input {
  const char *text;
  uint32_t length;
};

const char *buffer_read(void *payload, uint32_t byte, TSPoint, uint32_t *read) {
  const buffer_input *input = static_cast<const buffer_input *>(payload);
  if (byte >= input->length) {
    *read = 0;
    return "";
  }
  *read = input->length - byte;
  return input->text + byte;
}

struct parse_watch {
  const std::atomic<bool> *cancel;
  bool has_deadline;
  double deadline_us;
  bool timed_out;
};

bool parse_watch_check(TSParseState *state) {
  parse_watch *watch = static_cast<parse_watch *>(state->payload);
  if (watch->cancel->load(std::memory_order_relaxed)) return true;
  if (watch->has_deadline && deadline_passed(watch->deadline_us)) {
    watch->timed_out = true;
    return true;
  }
  return false;
}

// --- one file on a worker ----------------------------------------------------------

void slot_release(file_slot *slot) {
  std::free(slot->bytes);
  slot->bytes = nullptr;
  std::free(slot->column_block);
  slot->column_block = nullptr;
  if (!runtime_poisoned()) {
    if (slot->tree != nullptr) ts_tree_delete(slot->tree);
    file_query_free(slot->query);
  }
  slot->tree = nullptr;
  slot->query = nullptr;
}

void walk_into(file_slot *slot, TSNode root, const std::atomic<bool> *cancel) {
  uint32_t rows = ts_node_descendant_count(root);
  const size_t ints = 12, shorts = 2;
  size_t bytes = (ints * sizeof(int) + shorts * sizeof(uint16_t)) * (rows > 0 ? rows : 1);
  char *block = static_cast<char *>(std::malloc(bytes));
  if (block == nullptr) runtime_fail("not enough memory for the file's table");
  slot->column_block = block;
  QmDescendantColumns &c = slot->columns;
  size_t n = rows > 0 ? rows : 1;
  int **int_columns[] = {&c.named,     &c.start_row, &c.start_col,  &c.end_row,
                         &c.end_col,   &c.start_byte, &c.end_byte,  &c.parent,
                         &c.depth,     &c.is_error,  &c.is_missing, &c.is_extra};
  for (int **column : int_columns) {
    *column = reinterpret_cast<int *>(block);
    block += n * sizeof(int);
  }
  c.symbol = reinterpret_cast<uint16_t *>(block);
  c.field = c.symbol + n;
  walk_cancel = cancel;
  long written = qm_descendants_walk(root, rows, &c, walk_cancelled, interrupt_check_steps);
  if (written < 0) runtime_fail("not enough memory to walk the tree");
  if (cancel->load(std::memory_order_relaxed)) return;
  if (written < static_cast<long>(rows)) runtime_fail("the tree has fewer nodes than it counts");
  const size_t length = slot->size - slot->mark;
  for (uint32_t row = 0; row < rows; row++) {
    uint32_t start = static_cast<uint32_t>(c.start_byte[row]);
    uint32_t end = static_cast<uint32_t>(c.end_byte[row]);
    if (end >= start && end > length) runtime_fail("a node ends past the end of its text");
  }
  slot->rows = static_cast<int>(rows);
}

// Everything a file needs before the R thread takes it; a failure escapes
// to worker_main(), which records it.
void file_work(worker *w, file_slot *slot, size_t i) {
  files_run *run = w->run;
  if (!run->native[i]) {
    slot->outcome = OUT_LEFT_TO_R;
    return;
  }
  if (!file_read(run->paths[i], run->limit, &slot->read)) {
    slot->outcome = OUT_REFUSED;
    return;
  }
  slot->bytes = slot->read.data;
  slot->size = slot->read.size;
  int problem;
  if (utf8_first_problem_at(slot->bytes, slot->size, &problem, &slot->offset)) {
    slot->outcome = static_cast<file_outcome>(problem);
    return;
  }
  slot->mark = slot->size >= 3 && slot->bytes[0] == 0xEF && slot->bytes[1] == 0xBB &&
                       slot->bytes[2] == 0xBF
                   ? 3
                   : 0;
  const char *text = reinterpret_cast<const char *>(slot->bytes) + slot->mark;
  const uint32_t length = static_cast<uint32_t>(slot->size - slot->mark);
  buffer_input input = {text, length};
  parse_watch watch = {&run->cancel, run->timeout_us > 0, 0, false};
  if (watch.has_deadline) watch.deadline_us = deadline_after_us(run->timeout_us);
  TSInput ts_input = {&input, buffer_read, TSInputEncodingUTF8, nullptr};
  TSParseOptions options = {&watch, parse_watch_check};
  // The scanners classify characters in one UTF-8 locale, this thread's
  // own; a failure inside leaves it on its way out (runtime_fail).
  scanner_locale_enter();
  slot->tree = ts_parser_parse_with_options(w->parser, nullptr, ts_input, options);
  scanner_locale_leave();
  if (slot->tree == nullptr) {
    // A parse cut short stays in the parser, to be resumed; this parser's
    // next file starts afresh.
    ts_parser_reset(w->parser);
    slot->outcome = watch.timed_out ? OUT_TIMED_OUT : OUT_CANCELLED;
    return;
  }
  TSNode root = ts_tree_root_node(slot->tree);
  if (run->kind == KIND_DESCENDANTS) {
    walk_into(slot, root, &run->cancel);
  } else if (run->kind == KIND_QUERY) {
    if (!file_query_run(run->query, root, text, length, &run->cancel, &slot->query)) {
      slot->outcome = OUT_CANCELLED;
      return;
    }
  }
  if (run->kind != KIND_PARSE) {
    // Deleted here, on the worker, while it is warm in this core's cache.
    ts_tree_delete(slot->tree);
    slot->tree = nullptr;
  }
  if (run->cancel.load(std::memory_order_relaxed)) {
    slot->outcome = OUT_CANCELLED;
    return;
  }
  slot->outcome = OUT_DONE;
}

void slot_publish(files_run *run, file_slot *slot) {
  slot->ready.store(true, std::memory_order_release);
  std::lock_guard<std::mutex> hold(run->lock);
  run->finished.notify_one();
}

// Claims the next file, once the R thread has room for it; false when
// there is none left or the run is cancelled.
bool file_claim(files_run *run, size_t *index) {
  size_t i = run->next.fetch_add(1);
  if (i >= run->count) return false;
  std::unique_lock<std::mutex> hold(run->lock);
  run->room.wait(hold, [&] {
    return run->cancel.load(std::memory_order_relaxed) || i < run->taken + run->window;
  });
  *index = i;
  return !run->cancel.load(std::memory_order_relaxed);
}

// The worker's boundary: nothing with a destructor lives between the
// setjmp and a failure below it.
void worker_loop(worker *w) {
  files_run *run = w->run;
  size_t i;
  while (file_claim(run, &i)) {
    file_slot *slot = &run->slots[i];
    if (setjmp(w->escape.jump) != 0) {
      // The runtime's cursor or parse may be half-way: the parser starts
      // afresh, and after a poisoning failure nothing is touched again.
      slot->outcome = OUT_FAILED;
      slot->message = w->escape.message;
      if (runtime_poisoned()) {
        run->cancel.store(true);
      } else {
        ts_parser_reset(w->parser);
      }
      slot_release(slot);
      slot_publish(run, slot);
      if (runtime_poisoned()) return;
      continue;
    }
    file_work(w, slot, i);
    if (slot->outcome == OUT_CANCELLED) slot_release(slot);
    slot_publish(run, slot);
  }
}

void worker_main(worker *w) {
  runtime_worker_heap(w->id);
  runtime_escape_set(&w->escape);
  files_run *run = w->run;
  if (setjmp(w->escape.jump) == 0) {
    w->parser = ts_parser_new();
    ts_parser_set_language(w->parser, run->language);
    worker_loop(w);
  } else {
    // No parser could be made: the run stops, and the R thread says why.
    run->cancel.store(true);
  }
  if (w->parser != nullptr && !runtime_poisoned()) ts_parser_delete(w->parser);
  w->parser = nullptr;
  runtime_escape_set(nullptr);
  // The R thread, which waits for the slots in order, learns that this one
  // will fill no more.
  std::lock_guard<std::mutex> hold(run->lock);
  run->alive.fetch_sub(1);
  run->finished.notify_all();
}

// --- the R thread ------------------------------------------------------------------

void run_stop(files_run *run) {
  run->cancel.store(true);
  {
    std::lock_guard<std::mutex> hold(run->lock);
    run->room.notify_all();
  }
  for (int k = 0; k < run->worker_count; k++) {
    if (run->workers[k].started) run->workers[k].thread.join();
    run->workers[k].started = false;
  }
  if (run->workers_begun) {
    runtime_workers_end();
    run->workers_begun = false;
  }
}

// A run's workers own the allocator's worker heaps, so runs never overlap;
// only R code that a run calls back (its progress handler, a finalizer)
// could start another, on the R thread.
bool run_active = false;

void run_cleanup(void *data) {
  files_run *run = static_cast<files_run *>(data);
  run_stop(run);
  run_active = false;
  for (size_t i = 0; i < run->count; i++) slot_release(&run->slots[i]);
  for (int k = 0; k < run->worker_count; k++) run->workers[k].~worker();
  for (size_t i = 0; i < run->count; i++) run->slots[i].~file_slot();
  run->~files_run();
}

// Every worker has stopped for good: a slot not ready now never will be.
bool workers_gone(files_run *run) { return run->alive.load() == 0; }

struct files_call {
  files_run *run;
  SEXP values;  // per file: see slot_value()
  SEXP texts;   // per file, for the tables: the text of a file done
  SEXP rows;    // per file, for the tables: its rows in the table
  SEXP tick;
};

// A file done, for the one table of all files: its text kept, its
// regular expressions tried, its rows counted. Its numbers stay in its
// slot until the table is made.
void slot_keep(files_call *call, size_t i) {
  files_run *run = call->run;
  file_slot *slot = &run->slots[i];
  SET_STRING_ELT(call->texts, static_cast<R_xlen_t>(i),
                 Rf_mkCharLenCE(reinterpret_cast<const char *>(slot->bytes) + slot->mark,
                                static_cast<int>(slot->size - slot->mark), CE_UTF8));
  int rows = slot->rows;
  if (run->kind == KIND_QUERY) {
    // The regular expressions read the captures' texts in the file's bytes.
    size_t kept = file_query_settle(run->query, slot->query);
    if (kept > INT_MAX) Rf_error("a file has more captures than one table can hold");
    rows = static_cast<int>(kept);
  }
  std::free(slot->bytes);
  slot->bytes = nullptr;
  INTEGER(call->rows)[i] = rows;
}

SEXP files_bound(files_call *call) {
  files_run *run = call->run;
  const R_xlen_t n = static_cast<R_xlen_t>(run->count);
  if (run->kind == KIND_DESCENDANTS) {
    const QmDescendantColumns **walked = reinterpret_cast<const QmDescendantColumns **>(
        R_alloc(n > 0 ? n : 1, sizeof(QmDescendantColumns *)));
    for (R_xlen_t i = 0; i < n; i++) walked[i] = &run->slots[i].columns;
    return descendants_tables_bound(walked, INTEGER(call->rows), n, run->language, call->texts,
                                    run->worker_count);
  }
  query_job **jobs = reinterpret_cast<query_job **>(R_alloc(n > 0 ? n : 1, sizeof(query_job *)));
  for (R_xlen_t i = 0; i < n; i++) {
    jobs[i] = run->slots[i].outcome == OUT_DONE ? run->slots[i].query : nullptr;
  }
  return file_query_tables_bound(run->query, jobs, n, call->texts);
}

SEXP problem_value(file_outcome outcome, size_t offset) {
  SEXP value = PROTECT(Rf_allocVector(REALSXP, 2));
  REAL(value)[0] = outcome;
  REAL(value)[1] = static_cast<double>(offset);
  UNPROTECT(1);
  return value;
}

// The R value of a finished file, as c_qm_parse_file and
// c_qm_file_descendants give theirs: list(tree handle or table, text),
// the first NULL for a parse past its deadline; c(problem, offset); or the
// message of a failure, a string.
SEXP slot_value(files_run *run, file_slot *slot) {
  switch (slot->outcome) {
    case OUT_REFUSED:
      return read_refusal(slot->read);
    case OUT_LEFT_TO_R:
    case OUT_HAS_NUL:
    case OUT_NOT_UTF8:
      return problem_value(slot->outcome, slot->offset);
    case OUT_FAILED:
      return Rf_mkString(slot->message != nullptr ? slot->message : "the file failed");
    case OUT_CANCELLED:
      return R_NilValue;
    default:
      break;
  }
  SEXP value = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP text = Rf_ScalarString(
      Rf_mkCharLenCE(reinterpret_cast<const char *>(slot->bytes) + slot->mark,
                     static_cast<int>(slot->size - slot->mark), CE_UTF8));
  SET_VECTOR_ELT(value, 1, text);
  if (slot->outcome == OUT_DONE) {
    SEXP string = STRING_ELT(text, 0);
    switch (run->kind) {
      case KIND_PARSE: {
        // The handle exists, with its finalizer, before the slot lets go.
        SEXP handle = make_handle(nullptr, "tree", R_NilValue, tree_finalizer);
        SET_VECTOR_ELT(value, 0, handle);
        R_SetExternalPtrAddr(handle, slot->tree);
        slot->tree = nullptr;
        break;
      }
      default:
        // Tables are bound once, for all files (files_bound).
        break;
    }
    (void)string;
  }
  UNPROTECT(1);
  return value;
}

void progress_tick(SEXP tick, size_t amount) {
  if (tick == R_NilValue || amount == 0) return;
  SEXP call = PROTECT(Rf_lang2(tick, Rf_ScalarReal(static_cast<double>(amount))));
  Rf_eval(call, R_GlobalEnv);
  UNPROTECT(1);
}

// Waits for the slot, polling for Ctrl-C; false when it will never be ready.
bool slot_wait(files_run *run, file_slot *slot) {
  while (!slot->ready.load(std::memory_order_acquire)) {
    if (interrupt_requested()) {
      run_stop(run);
      raise_interrupt();  // the cleanup frees the slots
    }
    std::unique_lock<std::mutex> hold(run->lock);
    if (workers_gone(run)) return slot->ready.load(std::memory_order_acquire);
    run->finished.wait_for(hold, std::chrono::milliseconds(20), [&] {
      return slot->ready.load(std::memory_order_acquire);
    });
  }
  return true;
}

SEXP files_body(void *data) {
  files_call *call = static_cast<files_call *>(data);
  files_run *run = call->run;
  runtime_workers_begin();
  run->workers_begun = true;
  for (int k = 0; k < run->worker_count; k++) {
    worker *w = &run->workers[k];
    run->alive.fetch_add(1);
    try {
      w->thread = std::thread(worker_main, w);
      w->started = true;
    } catch (...) {
      run->alive.fetch_sub(1);
      // Fewer workers than asked: the ones started do the files.
      if (k == 0) Rf_error("could not start a thread");
      break;
    }
  }
  auto last_tick = std::chrono::steady_clock::now();
  size_t unticked = 0;
  for (size_t i = 0; i < run->count; i++) {
    file_slot *slot = &run->slots[i];
    if (!slot_wait(run, slot)) break;
    if (run->kind != KIND_PARSE && slot->outcome == OUT_DONE) {
      slot_keep(call, i);
    } else {
      SET_VECTOR_ELT(call->values, static_cast<R_xlen_t>(i), slot_value(run, slot));
      slot_release(slot);
    }
    {
      std::lock_guard<std::mutex> hold(run->lock);
      run->taken = i + 1;
      run->room.notify_all();
    }
    unticked++;
    auto now = std::chrono::steady_clock::now();
    if (now - last_tick > std::chrono::milliseconds(50)) {
      progress_tick(call->tick, unticked);
      unticked = 0;
      last_tick = now;
    }
  }
  run_stop(run);
  if (runtime_poisoned()) {
    Rf_error("tree-sitter: failed to allocate memory in the middle of an operation; the "
             "parsing runtime cannot be used again in this session: restart R");
  }
  progress_tick(call->tick, unticked);
  if (run->kind == KIND_PARSE) return call->values;
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(result, 0, files_bound(call));
  SET_VECTOR_ELT(result, 1, call->values);
  SET_VECTOR_ELT(result, 2, call->rows);
  UNPROTECT(1);
  return result;
}

}  // namespace

void tasks_on_threads(int threads, int tasks, void (*task)(void *data, int i), void *data) {
  const int most = 16;
  int helpers = threads < tasks ? threads : tasks;
  if (helpers > most) helpers = most;
  if (helpers < 1) helpers = 1;
  std::thread helper[most];
  int started = 0;
  for (; started < helpers - 1; started++) {
    try {
      helper[started] = std::thread([=] {
        for (int i = started + 1; i < tasks; i += helpers) task(data, i);
      });
    } catch (...) {
      break;  // the tasks of helpers not started are done here
    }
  }
  for (int i = 0; i < tasks; i++) {
    int residue = i % helpers;
    if (residue == 0 || residue > started) task(data, i);
  }
  for (int t = 0; t < started; t++) helper[t].join();
}

// `kind`: 1 trees, 2 descendant tables, 3 captures of `query`; `paths`
// (in the order of the result), `native` (per path: a UTF-8 file to read
// here; the others are left to R), `language` (a language handle), `query`
// (a query handle or NULL), `timeout` (microseconds per parse, 0 for
// none), `limit` (the most bytes a file may have), `threads` (workers), `tick` (NULL or an R function
// called on this thread with the number of files finished since its last
// call). Trees: one element per path, see slot_value(). Tables:
// list(table of the files done, per path NULL for a file done or else
// its slot_value(), per path its rows in the table).
SEXP c_qm_files_threads(SEXP kind, SEXP paths, SEXP native, SEXP language, SEXP query,
                        SEXP timeout, SEXP limit, SEXP threads, SEXP tick) {
  int k = Rf_asInteger(kind);
  if (k != KIND_PARSE && k != KIND_DESCENDANTS && k != KIND_QUERY) {
    Rf_error("`kind` must be 1, 2 or 3");
  }
  if (TYPEOF(paths) != STRSXP) Rf_error("`paths` must be a character vector");
  if (TYPEOF(native) != LGLSXP || XLENGTH(native) != XLENGTH(paths)) {
    Rf_error("`native` must be a logical vector, one value a path");
  }
  double most = Rf_asReal(limit);
  if (ISNAN(most) || most < 0) Rf_error("`limit` must be a number of bytes from 0");
  if (most > static_cast<double>(INT_MAX)) most = static_cast<double>(INT_MAX);
  const TSLanguage *lang = static_cast<const TSLanguage *>(handle_addr(language, "language"));
  int workers = Rf_asInteger(threads);
  if (workers == NA_INTEGER || workers < 1) Rf_error("`threads` must be a whole number from 1");
  if (workers > runtime_heap_limit()) workers = runtime_heap_limit();
  double us = Rf_asReal(timeout);
  if (!(us >= 0)) us = 0;
  if (tick != R_NilValue && !Rf_isFunction(tick)) Rf_error("`tick` must be a function or NULL");
  const size_t n = static_cast<size_t>(XLENGTH(paths));
  if (static_cast<size_t>(workers) > n) workers = n > 0 ? static_cast<int>(n) : 1;
  if (run_active) {
    Rf_error("files cannot be read on threads from inside a call that reads files on threads "
             "(its progress handler or a finalizer): use threads = 1 there");
  }

  SEXP values = PROTECT(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(n)));
  SEXP texts = PROTECT(Rf_allocVector(STRSXP, k == KIND_PARSE ? 0 : static_cast<R_xlen_t>(n)));
  SEXP rows = PROTECT(Rf_allocVector(INTSXP, k == KIND_PARSE ? 0 : static_cast<R_xlen_t>(n)));
  if (k != KIND_PARSE) std::memset(INTEGER(rows), 0, n * sizeof(int));
  SEXP capture_names = R_NilValue;
  file_query_shared *shared = nullptr;
  if (k == KIND_QUERY) {
    capture_names = PROTECT(c_ts_query_capture_names(query));
    shared = file_query_shared_make(query, lang, capture_names);
  } else {
    PROTECT(capture_names);
  }
  // Everything R could fail on is done before the run exists: from there
  // on, only the cleanup releases it.
  char **native_paths = reinterpret_cast<char **>(R_alloc(n > 0 ? n : 1, sizeof(char *)));
  for (size_t i = 0; i < n; i++) {
    SEXP path = STRING_ELT(paths, static_cast<R_xlen_t>(i));
    if (path == NA_STRING) Rf_error("`paths` must not hold NA");
    const char *expanded = R_ExpandFileName(Rf_translateChar(path));
    size_t length = std::strlen(expanded);
    native_paths[i] = R_alloc(length + 1, 1);
    std::memcpy(native_paths[i], expanded, length + 1);
  }
  void *run_memory = R_alloc(1, sizeof(files_run));
  void *slot_memory = R_alloc(n > 0 ? n : 1, sizeof(file_slot));
  void *worker_memory = R_alloc(static_cast<size_t>(workers), sizeof(worker));

  files_run *run = new (run_memory) files_run();
  run->kind = static_cast<files_kind>(k);
  run->language = lang;
  run->query = shared;
  run->timeout_us = us;
  run->count = n;
  run->paths = native_paths;
  run->native = LOGICAL(native);
  run->limit = static_cast<size_t>(most);
  run->slots = static_cast<file_slot *>(slot_memory);
  for (size_t i = 0; i < n; i++) new (&run->slots[i]) file_slot();
  run->workers = static_cast<worker *>(worker_memory);
  run->worker_count = workers;
  for (int w = 0; w < workers; w++) {
    worker *one = new (&run->workers[w]) worker();
    one->run = run;
    one->id = w;
    one->parser = nullptr;
    one->started = false;
  }
  run->window = 8 * static_cast<size_t>(workers);

  files_call call = {run, values, texts, rows, tick};
  run_active = true;
  SEXP value = R_ExecWithCleanup(files_body, &call, run_cleanup, run);
  UNPROTECT(4);
  return value;
}
