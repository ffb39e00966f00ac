// What the module promises about the runtime as a whole: its memory is
// counted and shown to R's collector, a failed allocation never leads to a
// result computed from half-updated state, and long work yields to Ctrl-C.
#include "quillmoss.h"

#include <cstdlib>

#if defined(__linux__) || defined(__GLIBC__)
#include <malloc.h>
#define QUILLMOSS_BLOCK_SIZE(block) malloc_usable_size(block)
#elif defined(__APPLE__)
#include <malloc/malloc.h>
#define QUILLMOSS_BLOCK_SIZE(block) malloc_size(block)
#elif defined(_WIN32)
#include <malloc.h>
#define QUILLMOSS_BLOCK_SIZE(block) _msize(block)
#endif

// R's interrupt flag and the routine that raises a pending interrupt are
// declared for graphics devices, which poll them in their own loops.
#include <R_ext/GraphicsEngine.h>

// --- memory accounting ---------------------------------------------------------

// Counted by the size the C library gives each block, not by the size asked
// for: a free then needs no header of ours, and a block that reached the
// hooks from elsewhere can never make them read outside it.
static double live_bytes = 0;
static double peak_bytes = 0;
static double live_blocks = 0;
static double allocations = 0;
static double collections = 0;

// The live bytes after the last collection that the module asked for, or
// lower: dropped trees that R's own collections freed bring it down.
static double baseline_bytes = 0;
static const double collect_headroom = 64.0 * 1024 * 1024;

static inline double block_size(void *block) {
#ifdef QUILLMOSS_BLOCK_SIZE
  return block == nullptr ? 0 : static_cast<double>(QUILLMOSS_BLOCK_SIZE(block));
#else
  return 0;
#endif
}

static inline void count_in(void *block) {
  double size = block_size(block);
  live_bytes += size;
  live_blocks += 1;
  allocations += 1;
  if (live_bytes > peak_bytes) peak_bytes = live_bytes;
}

static inline void count_out(void *block) {
  live_bytes -= block_size(block);
  live_blocks -= 1;
}

// R's collector sees only the small handle of a tree, not the megabytes
// behind it, so without help it would let dropped trees pile up. Called at
// the entry of the parse routines, before any runtime pointer is read: the
// finalizers it runs (R code among them) find no runtime operation open.
//
// A young-generation collection comes first: trees dropped in a loop are
// young, and a full collection walks every object of the session, which in
// a loop over many files cost a tenth of the parsing. R's API offers only
// the full one; gc(full = FALSE) is the young one.
static SEXP young_collection_call() {
  static SEXP call = nullptr;
  if (call == nullptr) {
    call = Rf_lang4(Rf_install("gc"), Rf_ScalarLogical(FALSE), Rf_ScalarLogical(FALSE),
                    Rf_ScalarLogical(FALSE));
    R_PreserveObject(call);
  }
  return call;
}

void collect_if_grown() {
  if (live_bytes < baseline_bytes) baseline_bytes = live_bytes;
  double headroom = baseline_bytes > collect_headroom ? baseline_bytes : collect_headroom;
  if (live_bytes <= baseline_bytes + headroom) return;
  collections += 1;
  Rf_eval(young_collection_call(), R_BaseNamespace);
  // Trees dropped after surviving a collection are old; when the young
  // collection gave back less than half of the growth, they are most of it.
  if (live_bytes > baseline_bytes + headroom / 2) R_gc();
  baseline_bytes = live_bytes;
}

SEXP c_quillmoss_memory(void) {
  static const char *const names[] = {"live_bytes", "peak_bytes", "live_blocks",
                                      "allocations", "collections",
                                      "collect_above"};
  const int n = 6;
  double headroom = baseline_bytes > collect_headroom ? baseline_bytes : collect_headroom;
  const double values[n] = {live_bytes, peak_bytes, live_blocks, allocations,
                            collections, baseline_bytes + headroom};
  SEXP result = PROTECT(Rf_allocVector(REALSXP, n));
  SEXP result_names = PROTECT(Rf_allocVector(STRSXP, n));
  for (int i = 0; i < n; i++) {
    REAL(result)[i] = values[i];
    SET_STRING_ELT(result_names, i, Rf_mkChar(names[i]));
  }
  Rf_setAttrib(result, R_NamesSymbol, result_names);
  UNPROTECT(2);
  return result;
}

// --- allocation failure -----------------------------------------------------------

// The runtime never checks its allocations, so a hook cannot return NULL; it
// can only leave by longjmp, which abandons the operation half-way: reference
// counts of subtrees shared between trees, the parser's stacks and the
// subtree pool may be half-updated. No tree can be trusted after that, so
// the first failure marks the runtime unusable: every routine then refuses
// (see check_runtime_usable), and finalizers and cleanups leak what they
// would have deleted, since deleting walks the same possibly broken counts.
//
// Collecting garbage and retrying is not done here: a collection runs
// finalizers, R code among them, which could reach the runtime again from
// inside the very operation that is half-way. The collection the module asks
// for at its safe points (collect_if_grown) makes the failure less likely.
static bool poisoned = false;

// Set only while a runtime call runs whose allocations build nothing but the
// call's own result (ts_node_string): a failure there leaves every tree as it
// was, and the call fails alone.
static bool scratch_only = false;

bool runtime_poisoned() { return poisoned; }
void runtime_poison() { poisoned = true; }

void check_runtime_usable() {
  if (poisoned) {
    Rf_error("the parsing runtime ran out of memory earlier in this session; "
             "restart R");
  }
}

void scratch_only_begin() { scratch_only = true; }
void scratch_only_end() { scratch_only = false; }

[[noreturn]] static void allocation_failed() {
  if (scratch_only) {
    scratch_only = false;
    Rf_error("tree-sitter: failed to allocate memory");
  }
  poisoned = true;
  Rf_error("tree-sitter: failed to allocate memory in the middle of an "
           "operation; the parsing runtime cannot be used again in this "
           "session: restart R");
}

static void *hook_malloc(size_t size) {
  void *block = std::malloc(size);
  if (block == nullptr && size != 0) allocation_failed();
  if (block != nullptr) count_in(block);
  return block;
}

static void *hook_calloc(size_t count, size_t size) {
  void *block = std::calloc(count, size);
  if (block == nullptr && count != 0 && size != 0) allocation_failed();
  if (block != nullptr) count_in(block);
  return block;
}

static void *hook_realloc(void *block, size_t size) {
  double before = block_size(block);
  void *resized = std::realloc(block, size);
  if (resized == nullptr) {
    // A failed realloc keeps the old block; one of size 0 may have freed it.
    if (size != 0) allocation_failed();
    if (block != nullptr) {
      live_bytes -= before;
      live_blocks -= 1;
    }
    return resized;
  }
  if (block == nullptr) {
    count_in(resized);
    return resized;
  }
  live_bytes += block_size(resized) - before;
  if (live_bytes > peak_bytes) peak_bytes = live_bytes;
  return resized;
}

void runtime_free(void *block) {
  if (block == nullptr) return;
  count_out(block);
  std::free(block);
}

void runtime_hooks_install() {
  ts_set_allocator(hook_malloc, hook_calloc, hook_realloc, runtime_free);
}

// --- interrupts -------------------------------------------------------------------

// Polled from the runtime's progress callbacks and from the module's own
// walks. No R code may run here: R code could reach the same parser or
// query cursor again from inside the runtime's frames. Where Ctrl-C sets R's
// flag from a signal handler, reading the flag is the whole poll. Windows
// delivers it through R's event processing instead, so there the check runs
// under R_ToplevelExec, which stops the jump it makes, at most every 20 ms.
#ifdef _WIN32
#include <ctime>
static void check_interrupt(void * /* unused */) { R_CheckUserInterrupt(); }
static bool interrupt_seen = false;
#endif

bool interrupt_requested() {
  if (R_interrupts_suspended) return false;
  if (R_interrupts_pending) return true;
#ifdef _WIN32
  static clock_t last = 0;
  clock_t now = clock();
  if (interrupt_seen) return true;
  if (now - last < CLOCKS_PER_SEC / 50) return false;
  last = now;
  if (!R_ToplevelExec(check_interrupt, nullptr)) interrupt_seen = true;
  return interrupt_seen;
#else
  return false;
#endif
}

void raise_interrupt() {
#ifdef _WIN32
  interrupt_seen = false;
#endif
  Rf_onintr();
  // A handler may resume after an interrupt; the work was abandoned anyway.
  Rf_error("the operation was interrupted");
}
