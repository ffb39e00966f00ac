// What the module promises about the runtime as a whole: its memory is
// counted and shown to R's collector, a failed allocation never leads to a
// result computed from half-updated state, and long work yields to Ctrl-C.
#include "quillmoss.h"

#include <cstdint>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <ctime>

#if !defined(_WIN32)
#include <sys/mman.h>
#include <unistd.h>
#endif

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

// Counted by the size each block really holds, not by the size asked for: a
// free then needs no header of ours, and a block that reached the hooks from
// elsewhere can never make them read outside it.
static double live_bytes = 0;
static double peak_bytes = 0;
static double live_blocks = 0;
static double allocations = 0;
static double collections = 0;

// The live bytes after the last collection that the module asked for, or
// lower: dropped trees that R's own collections freed bring it down.
static double baseline_bytes = 0;
static const double collect_headroom = 64.0 * 1024 * 1024;

static inline double system_block_size(void *block) {
#ifdef QUILLMOSS_BLOCK_SIZE
  return block == nullptr ? 0 : static_cast<double>(QUILLMOSS_BLOCK_SIZE(block));
#else
  (void)block;
  return 0;
#endif
}

static inline void count_in(double size) {
  live_bytes += size;
  live_blocks += 1;
  allocations += 1;
  if (live_bytes > peak_bytes) peak_bytes = live_bytes;
}

static inline void count_out(double size) {
  live_bytes -= size;
  live_blocks -= 1;
}

// --- slabs of small blocks ------------------------------------------------------

// Nearly every block the runtime asks for is a subtree or a small array of
// children, of 80 to 112 bytes, millions of them a parse, all freed at once
// when a tree is dropped. In the C library's allocator those frees fill the
// lists of small free blocks, which it then merges and splits again at the
// next large request (R's own vectors among them): in a loop that parses
// file after file, that bookkeeping cost as much as building the table of
// each tree. So small blocks come from slabs of our own: 64 KiB, aligned to
// their size, each cut into blocks of one size. A block's slab is its
// address rounded down, and a bitmap of the slabs in use tells a slab's
// block from a block of the C library without reading outside either.
//
// Slabs come from the system 16 at a time, in regions of 1 MiB mapped at an
// aligned address, so that nothing is lost to alignment; for what becomes
// of a region whose slabs are all free, see slab_free(). Under a sanitizer,
// and where mapped memory or block sizes cannot be had, every block is the
// C library's, so that a use after free is still seen;
// QUILLMOSS_SYSTEM_ALLOCATOR asks for the same (for valgrind, see
// tools/valgrind.sh).
#if defined(QUILLMOSS_BLOCK_SIZE) && !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__) && \
    defined(MAP_ANONYMOUS) && !defined(QUILLMOSS_SYSTEM_ALLOCATOR)
#if defined(__has_feature)
#if !__has_feature(address_sanitizer)
#define QUILLMOSS_SLABS 1
#endif
#else
#define QUILLMOSS_SLABS 1
#endif
#endif

#ifdef QUILLMOSS_SLABS
namespace {

const uintptr_t slab_bytes = 64 * 1024;
const size_t slab_step = 16;                       // block sizes: 16, 32, ..., 128
const size_t slab_sizes = 8;
const size_t slab_largest = slab_step * slab_sizes;
const size_t slab_header = 64;                     // blocks start a cache line in

const uintptr_t region_bytes = 1024 * 1024;
const uint32_t region_slabs = region_bytes / slab_bytes;

struct slab {
  slab *prev, *next;  // among the slabs of its size that have free blocks, or
                      // among the free slabs
  void *free_blocks;  // freed blocks, each holding the next
  char *untouched;    // the first block never handed out
  uint32_t used;
  uint32_t size_class;
  uint32_t region_free;  // in a region's first slab: its slabs that are free
};
static_assert(sizeof(slab) <= slab_header, "the slab header must fit before the blocks");

struct slab_class {
  slab *open;  // slabs with free blocks
};

slab_class classes[slab_sizes];
slab_class free_slabs;  // slabs of no size yet, in regions still mapped
// Regions whose slabs are all free, and how many of them keep their memory
// for certain (see slab_free()).
uint32_t free_regions = 0;
const uint32_t free_regions_kept = 64;

// The slabs in use, one bit each, in a bitmap per area of 4,096 slabs
// (256 MiB of addresses); the areas, few in any process, are found by a
// small hash table. Neither a bitmap nor the table is ever given back, so a
// lookup never meets a half-removed entry.
const unsigned area_slabs_log2 = 12;
const size_t area_words = (size_t(1) << area_slabs_log2) / 64;

struct area_entry {
  uintptr_t key;  // the area's number plus one; 0: an empty entry
  uint64_t *bits;
};

area_entry *areas = nullptr;
size_t area_room = 0;  // a power of two, or 0
size_t area_count = 0;

inline size_t area_slot(uintptr_t key, size_t mask) {
  return static_cast<size_t>(key * 0x9E3779B97F4A7C15ull >> 32) & mask;
}

inline uint64_t *area_bits(uintptr_t key) {
  if (area_room == 0) return nullptr;
  size_t mask = area_room - 1;
  for (size_t i = area_slot(key, mask);; i = (i + 1) & mask) {
    if (areas[i].key == key) return areas[i].bits;
    if (areas[i].key == 0) return nullptr;
  }
}

// The bitmap of an area, made if need be; null when memory ran out.
uint64_t *area_bits_made(uintptr_t key) {
  if (uint64_t *bits = area_bits(key)) return bits;
  if (2 * (area_count + 1) > area_room) {
    size_t room = area_room == 0 ? 16 : 2 * area_room;
    area_entry *wider = static_cast<area_entry *>(std::calloc(room, sizeof(area_entry)));
    if (wider == nullptr) return nullptr;
    for (size_t i = 0; i < area_room; i++) {
      if (areas[i].key == 0) continue;
      size_t j = area_slot(areas[i].key, room - 1);
      while (wider[j].key != 0) j = (j + 1) & (room - 1);
      wider[j] = areas[i];
    }
    std::free(areas);
    areas = wider;
    area_room = room;
  }
  uint64_t *bits = static_cast<uint64_t *>(std::calloc(area_words, sizeof(uint64_t)));
  if (bits == nullptr) return nullptr;
  size_t mask = area_room - 1;
  size_t i = area_slot(key, mask);
  while (areas[i].key != 0) i = (i + 1) & mask;
  areas[i].key = key;
  areas[i].bits = bits;
  area_count++;
  return bits;
}

inline uintptr_t slab_number(uintptr_t address) { return address / slab_bytes; }
inline uintptr_t area_key(uintptr_t slab) { return (slab >> area_slabs_log2) + 1; }
inline uint64_t slab_bit(uintptr_t slab) {
  return uint64_t(1) << (slab & 63);
}
inline size_t slab_word(uintptr_t slab) {
  return static_cast<size_t>(slab & ((uintptr_t(1) << area_slabs_log2) - 1)) / 64;
}

inline bool slab_known(uintptr_t address) {
  uintptr_t slab = slab_number(address);
  uint64_t *bits = area_bits(area_key(slab));
  return bits != nullptr && (bits[slab_word(slab)] & slab_bit(slab)) != 0;
}

// False when memory ran out.
bool slab_mark(uintptr_t address) {
  uintptr_t slab = slab_number(address);
  uint64_t *bits = area_bits_made(area_key(slab));
  if (bits == nullptr) return false;
  bits[slab_word(slab)] |= slab_bit(slab);
  return true;
}

void slab_unmark(uintptr_t address) {
  uintptr_t slab = slab_number(address);
  area_bits(area_key(slab))[slab_word(slab)] &= ~slab_bit(slab);
}

inline size_t slab_block_bytes(const slab *s) { return (s->size_class + 1) * slab_step; }

inline void open_list_add(slab_class *c, slab *s) {
  s->prev = nullptr;
  s->next = c->open;
  if (c->open != nullptr) c->open->prev = s;
  c->open = s;
}

inline void open_list_remove(slab_class *c, slab *s) {
  if (s->prev != nullptr) s->prev->next = s->next;
  else c->open = s->next;
  if (s->next != nullptr) s->next->prev = s->prev;
}

inline slab *region_first(slab *s) {
  return reinterpret_cast<slab *>(reinterpret_cast<uintptr_t>(s) & ~(region_bytes - 1));
}

// Maps a region, aligned, and adds its slabs to the free ones; false when
// memory ran out.
bool region_new() {
  size_t ask = 2 * region_bytes;
  void *mapped = mmap(nullptr, ask, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return false;
  uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
  uintptr_t aligned = (start + region_bytes - 1) & ~(region_bytes - 1);
  if (aligned > start) munmap(mapped, aligned - start);
  if (start + ask > aligned + region_bytes) {
    munmap(reinterpret_cast<void *>(aligned + region_bytes), start + ask - aligned - region_bytes);
  }
  for (uint32_t i = 0; i < region_slabs; i++) {
    if (!slab_mark(aligned + i * slab_bytes)) {
      for (uint32_t j = 0; j < i; j++) slab_unmark(aligned + j * slab_bytes);
      munmap(reinterpret_cast<void *>(aligned), region_bytes);
      return false;
    }
  }
  for (uint32_t i = 0; i < region_slabs; i++) {
    open_list_add(&free_slabs, reinterpret_cast<slab *>(aligned + i * slab_bytes));
  }
  reinterpret_cast<slab *>(aligned)->region_free = region_slabs;
  free_regions++;
  return true;
}

// A slab for blocks of class `k`, or null when memory ran out.
slab *slab_new(size_t k) {
  if (free_slabs.open == nullptr && !region_new()) return nullptr;
  slab *s = free_slabs.open;
  open_list_remove(&free_slabs, s);
  if (region_first(s)->region_free-- == region_slabs) free_regions--;
  s->free_blocks = nullptr;
  s->untouched = reinterpret_cast<char *>(s) + slab_header;
  s->used = 0;
  s->size_class = static_cast<uint32_t>(k);
  return s;
}

// A slab with no block in use back among the free ones. A region whose slabs
// are all free stays mapped: mapping memory again costs a page fault a page,
// which on a virtual machine took longer than parsing what the page holds.
// Beyond the first 64 such regions, their blocks (not the slabs' headers,
// which hold the lists) are offered back to the system, which takes them
// only when it runs short and otherwise leaves them to be written again.
void slab_free(slab *s) {
  open_list_add(&free_slabs, s);
  slab *first = region_first(s);
  if (++first->region_free < region_slabs) return;
  if (++free_regions <= free_regions_kept) return;
#ifdef MADV_FREE
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  if (page == 0 || page >= slab_bytes || slab_bytes % page != 0) return;
  for (uint32_t i = 0; i < region_slabs; i++) {
    char *start = reinterpret_cast<char *>(first) + i * slab_bytes;
    madvise(start + page, slab_bytes - page, MADV_FREE);
  }
#endif
}

// A block of at least `size` bytes (at most slab_largest), or null when
// memory ran out.
inline void *slab_take(size_t size) {
  size_t k = size == 0 ? 0 : (size - 1) / slab_step;
  slab_class *c = &classes[k];
  slab *s = c->open;
  if (s == nullptr) {
    s = slab_new(k);
    if (s == nullptr) return nullptr;
    open_list_add(c, s);
  }
  void *block;
  size_t bytes = slab_block_bytes(s);
  if (s->free_blocks != nullptr) {
    block = s->free_blocks;
    s->free_blocks = *static_cast<void **>(block);
  } else {
    block = s->untouched;
    s->untouched += bytes;
  }
  s->used++;
  bool full = s->free_blocks == nullptr &&
              s->untouched + bytes > reinterpret_cast<char *>(s) + slab_bytes;
  if (full) open_list_remove(c, s);
  return block;
}

inline slab *slab_of(void *block) {
  uintptr_t key = reinterpret_cast<uintptr_t>(block) & ~(slab_bytes - 1);
  return slab_known(key) ? reinterpret_cast<slab *>(key) : nullptr;
}

inline void slab_give_back(slab *s, void *block) {
  slab_class *c = &classes[s->size_class];
  size_t bytes = slab_block_bytes(s);
  bool was_full = s->free_blocks == nullptr &&
                  s->untouched + bytes > reinterpret_cast<char *>(s) + slab_bytes;
  *static_cast<void **>(block) = s->free_blocks;
  s->free_blocks = block;
  s->used--;
  if (was_full) open_list_add(c, s);
  if (s->used > 0) return;
  open_list_remove(c, s);
  slab_free(s);
}

}  // namespace
#endif

// The size a block of the hooks holds.
static inline double block_size(void *block) {
#ifdef QUILLMOSS_SLABS
  if (slab *s = slab_of(block)) return static_cast<double>(slab_block_bytes(s));
#endif
  return system_block_size(block);
}

// A block of `size` bytes, or null when memory ran out; `*held`: the size
// it holds.
static inline void *block_take(size_t size, double *held) {
#ifdef QUILLMOSS_SLABS
  if (size <= slab_largest) {
    void *block = slab_take(size);
    *held = static_cast<double>(((size == 0 ? 0 : (size - 1) / slab_step) + 1) * slab_step);
    return block;
  }
#endif
  void *block = std::malloc(size == 0 ? 1 : size);
  *held = system_block_size(block);
  return block;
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
  // The jump leaves a parse, if one was running, past its own restore.
  scanner_locale_leave();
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
  double held;
  void *block = block_take(size, &held);
  if (block == nullptr) allocation_failed();
  count_in(held);
  return block;
}

static void *hook_calloc(size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) allocation_failed();
  double held;
  void *block = block_take(count * size, &held);
  if (block == nullptr) allocation_failed();
  std::memset(block, 0, count * size);
  count_in(held);
  return block;
}

void runtime_free(void *block) {
  if (block == nullptr) return;
#ifdef QUILLMOSS_SLABS
  if (slab *s = slab_of(block)) {
    count_out(static_cast<double>(slab_block_bytes(s)));
    slab_give_back(s, block);
    return;
  }
#endif
  count_out(system_block_size(block));
  std::free(block);
}

static void *hook_realloc(void *block, size_t size) {
  if (block == nullptr) return hook_malloc(size);
  double before = block_size(block);
#ifdef QUILLMOSS_SLABS
  if (slab_of(block) != nullptr) {
    // A slab's block that still holds `size` bytes stays where it is; the
    // runtime only ever grows its arrays, so a smaller one moves as well.
    if (size <= before && size + slab_step > before) return block;
    void *moved = hook_malloc(size);
    std::memcpy(moved, block, static_cast<size_t>(before < size ? before : size));
    runtime_free(block);
    return moved;
  }
#endif
  // A block of the C library stays one, whatever its new size: realloc()
  // may grow it in place.
  void *resized = std::realloc(block, size == 0 ? 1 : size);
  if (resized == nullptr) allocation_failed();
  live_bytes += system_block_size(resized) - before;
  if (live_bytes > peak_bytes) peak_bytes = live_bytes;
  return resized;
}

void runtime_hooks_install() {
  ts_set_allocator(hook_malloc, hook_calloc, hook_realloc, runtime_free);
}

// --- deadlines --------------------------------------------------------------------

double monotonic_now_us() {
  struct timespec now;
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return NAN;
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

double deadline_after_us(double timeout_us) { return monotonic_now_us() + timeout_us; }

// A NaN on either side compares false: the work runs to its end rather than
// being cut at a random point.
bool deadline_passed(double deadline_us) { return monotonic_now_us() > deadline_us; }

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
