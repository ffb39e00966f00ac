// What the module promises about the runtime as a whole: its memory is
// counted and shown to R's collector, a failed allocation never leads to a
// result computed from half-updated state, and long work yields to Ctrl-C.
#include "quillmoss.h"

#include <atomic>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <ctime>
#include <mutex>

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
//
// Files are parsed on several threads at once (threads.cpp), so the counts
// are kept per heap: heap 0 is the thread that runs R, heap k the k-th
// worker. Only a heap's own thread writes its counts (a block freed on
// another thread is counted out on that thread's heap), and anyone may read
// them, so they are atomics read and written without ordering: plain loads
// and stores where the machine has them. Sums over the heaps are exact once
// the workers are joined; the peak, which a worker checks each time it takes
// a slab or a large block, may miss less than one slab per worker.
namespace {

const int heap_count = 1 + 64;  // the R thread, then at most 64 workers

// A cache line each: a heap's thread writes its counts at every block, and
// neighbours on one line would make the cores fight over it.
struct alignas(64) heap_counts {
  std::atomic<double> live_bytes{0}, live_blocks{0}, allocations{0};
};

heap_counts counts[heap_count];

// Set while workers run: from then until they are joined, every heap may be
// in use at once.
std::atomic<int> workers_running{0};

// Which heap this thread allocates from: 0 unless threads.cpp says otherwise.
thread_local int this_heap = 0;

// This thread's heap. While no worker runs only the R thread allocates, so
// the thread-local variable, a call away in a shared library, is not read.
inline int my_heap() {
  return workers_running.load(std::memory_order_relaxed) == 0 ? 0 : this_heap;
}

// The other heaps' live bytes while no worker runs, when only heap 0's move.
double resting_bytes = 0;

std::atomic<double> peak_bytes{0};

inline void add_to(std::atomic<double> &x, double d) {
  x.store(x.load(std::memory_order_relaxed) + d, std::memory_order_relaxed);
}

}  // namespace

static double collections = 0;

// The live bytes after the last collection that the module asked for, or
// lower: dropped trees that R's own collections freed bring it down.
static double baseline_bytes = 0;
static const double collect_headroom = 64.0 * 1024 * 1024;

// Heaps 0 to heaps_used - 1 have ever been used.
static std::atomic<int> heaps_used{1};

static double sum_counts(std::atomic<double> heap_counts::*field) {
  double total = 0;
  int used = heaps_used.load(std::memory_order_relaxed);
  for (int h = 0; h < used; h++) total += (counts[h].*field).load(std::memory_order_relaxed);
  return total;
}

static double live_total() { return sum_counts(&heap_counts::live_bytes); }

static void peak_check(double live) {
  double peak = peak_bytes.load(std::memory_order_relaxed);
  while (live > peak && !peak_bytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
}

static inline double system_block_size(void *block) {
#ifdef QUILLMOSS_BLOCK_SIZE
  return block == nullptr ? 0 : static_cast<double>(QUILLMOSS_BLOCK_SIZE(block));
#else
  (void)block;
  return 0;
#endif
}

// `exact_peak`: with workers running, whether this change is worth the sum
// over every heap that the peak needs (a new slab or a large block).
static inline void count_in(double size, bool exact_peak) {
  heap_counts &c = counts[my_heap()];
  add_to(c.live_bytes, size);
  add_to(c.live_blocks, 1);
  add_to(c.allocations, 1);
  if (workers_running.load(std::memory_order_relaxed) == 0) {
    double live = c.live_bytes.load(std::memory_order_relaxed) + resting_bytes;
    if (live > peak_bytes.load(std::memory_order_relaxed)) {
      peak_bytes.store(live, std::memory_order_relaxed);
    }
  } else if (exact_peak) {
    peak_check(live_total());
  }
}

static inline void count_out(double size) {
  heap_counts &c = counts[my_heap()];
  add_to(c.live_bytes, -size);
  add_to(c.live_blocks, -1);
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
// Each heap (see above) has its own slabs with free blocks, which only its
// thread touches while workers run, so taking and giving back a block takes
// no lock. A block freed on another thread than its slab's goes onto the
// owning heap's list of blocks freed elsewhere (a lock-free stack), which
// the owner empties when it runs out of blocks of a size, and which the R
// thread empties for every heap once the workers are joined. What heaps
// share (the free slabs, the regions, the bitmaps) is behind one lock, taken
// once a slab.
//
// Slabs come from the system 16 at a time, in regions of 1 MiB mapped at an
// aligned address, so that nothing is lost to alignment; for what becomes
// of a region whose slabs are all free, see slab_free(). Where mapped
// memory or block sizes cannot be had, every block is the C library's;
// QUILLMOSS_SYSTEM_ALLOCATOR asks for the same.
//
// The sanitizers see what the slabs do. Under AddressSanitizer every byte
// of a slab that is not in a block handed out is poisoned (the sanitizer's
// manual poisoning interface), and blocks lie a redzone apart, so that a
// use after free or a write past a block is reported as it is for the C
// library's blocks. Built with QUILLMOSS_VALGRIND (tools/valgrind.sh),
// each block taken and given back is announced to memcheck as malloc()
// and free() would be (its client requests), with the same redzones. The
// few words the lists keep inside free blocks are opened for the moment
// they are read or written.
#if defined(QUILLMOSS_BLOCK_SIZE) && !defined(_WIN32) && defined(MAP_ANONYMOUS) && \
    !defined(QUILLMOSS_SYSTEM_ALLOCATOR)
#define QUILLMOSS_SLABS 1
#endif

#if defined(__SANITIZE_ADDRESS__)
#define QUILLMOSS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLMOSS_ASAN 1
#endif
#endif

#ifdef QUILLMOSS_ASAN
#include <sanitizer/asan_interface.h>
#define QM_HIDE(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define QM_OPEN(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#define QM_TAKEN(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#define QM_GIVEN(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define QM_REDZONE 16
#elif defined(QUILLMOSS_VALGRIND)
#include <valgrind/memcheck.h>
#define QM_HIDE(p, n) VALGRIND_MAKE_MEM_NOACCESS((p), (n))
#define QM_OPEN(p, n) VALGRIND_MAKE_MEM_DEFINED((p), (n))
#define QM_TAKEN(p, n) VALGRIND_MALLOCLIKE_BLOCK((p), (n), QM_REDZONE, 0)
#define QM_GIVEN(p, n) VALGRIND_FREELIKE_BLOCK((p), QM_REDZONE)
#define QM_REDZONE 16
#else
#define QM_HIDE(p, n) ((void)(p), (void)(n))
#define QM_OPEN(p, n) ((void)(p), (void)(n))
#define QM_TAKEN(p, n) ((void)(p), (void)(n))
#define QM_GIVEN(p, n) ((void)(p), (void)(n))
#define QM_REDZONE 0
#endif

const char *allocator_checked_by() {
#if defined(QUILLMOSS_SLABS) && defined(QUILLMOSS_ASAN)
  return "asan";
#elif defined(QUILLMOSS_SLABS) && defined(QUILLMOSS_VALGRIND)
  return "valgrind";
#elif defined(QUILLMOSS_SLABS)
  return "none";
#else
  return "system";
#endif
}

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
  slab *prev, *next;  // among its heap's slabs of its size that have free
                      // blocks, or among the free slabs
  void *free_blocks;  // freed blocks, each holding the next
  char *untouched;    // the first block never handed out
  uint32_t used;
  uint32_t size_class;
  uint32_t region_free;  // in a region's first slab: its slabs that are free
  uint32_t owner;        // the heap whose lists hold it
};
static_assert(sizeof(slab) <= slab_header, "the slab header must fit before the blocks");

struct slab_class {
  slab *open;  // slabs with free blocks
};

struct slab_heap {
  slab_class classes[slab_sizes];
  std::atomic<void *> freed_elsewhere{nullptr};
};

slab_heap heaps[heap_count];

// Guards what heaps share: the free slabs, the regions, the bitmaps.
std::mutex shared_lock;

slab_class free_slabs;  // slabs of no size yet, in regions still mapped
// Regions whose slabs are all free, and how many of them keep their memory
// for certain (see slab_free()).
uint32_t free_regions = 0;
const uint32_t free_regions_kept = 64;

// The slabs in use, one bit each, in a bitmap per area of 4,096 slabs
// (256 MiB of addresses); the areas, few in any process, are found by a
// hash table of fixed size. Neither a bitmap nor an entry is ever given
// back or moved, so a lookup, which takes no lock, never meets a
// half-removed entry: an entry's bitmap is stored before its key.
const unsigned area_slabs_log2 = 12;
const size_t area_words = (size_t(1) << area_slabs_log2) / 64;
const size_t area_room = 4096;  // 1 TiB of slab addresses

struct area_entry {
  std::atomic<uintptr_t> key;  // the area's number plus one; 0: an empty entry
  std::atomic<std::atomic<uint64_t> *> bits;
};

area_entry areas[area_room];

inline size_t area_slot(uintptr_t key) {
  return static_cast<size_t>(key * 0x9E3779B97F4A7C15ull >> 32) & (area_room - 1);
}

inline std::atomic<uint64_t> *area_bits(uintptr_t key) {
  for (size_t i = area_slot(key), tries = 0; tries < area_room; i = (i + 1) & (area_room - 1), tries++) {
    uintptr_t found = areas[i].key.load(std::memory_order_acquire);
    if (found == key) return areas[i].bits.load(std::memory_order_relaxed);
    if (found == 0) return nullptr;
  }
  return nullptr;
}

// The bitmap of an area, made if need be; null when memory ran out or the
// table is full. Under shared_lock.
std::atomic<uint64_t> *area_bits_made(uintptr_t key) {
  if (std::atomic<uint64_t> *bits = area_bits(key)) return bits;
  for (size_t i = area_slot(key), tries = 0; tries < area_room; i = (i + 1) & (area_room - 1), tries++) {
    if (areas[i].key.load(std::memory_order_relaxed) != 0) continue;
    void *memory = std::calloc(area_words, sizeof(std::atomic<uint64_t>));
    if (memory == nullptr) return nullptr;
    std::atomic<uint64_t> *bits = static_cast<std::atomic<uint64_t> *>(memory);
    areas[i].bits.store(bits, std::memory_order_relaxed);
    areas[i].key.store(key, std::memory_order_release);
    return bits;
  }
  return nullptr;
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
  std::atomic<uint64_t> *bits = area_bits(area_key(slab));
  return bits != nullptr &&
         (bits[slab_word(slab)].load(std::memory_order_relaxed) & slab_bit(slab)) != 0;
}

// False when memory ran out. Under shared_lock.
bool slab_mark(uintptr_t address) {
  uintptr_t slab = slab_number(address);
  std::atomic<uint64_t> *bits = area_bits_made(area_key(slab));
  if (bits == nullptr) return false;
  bits[slab_word(slab)].fetch_or(slab_bit(slab), std::memory_order_relaxed);
  return true;
}

void slab_unmark(uintptr_t address) {
  uintptr_t slab = slab_number(address);
  area_bits(area_key(slab))[slab_word(slab)].fetch_and(~slab_bit(slab), std::memory_order_relaxed);
}

inline size_t slab_block_bytes(const slab *s) { return (s->size_class + 1) * slab_step; }

// From one block to the next: the block and, in a checked build, a redzone.
inline size_t slab_stride(const slab *s) { return slab_block_bytes(s) + QM_REDZONE; }

// The link a free block holds to the next, read and written with the block
// hidden from the sanitizers all the while but for that word.
inline void *link_read(void *block) {
  QM_OPEN(block, sizeof(void *));
  void *next = *static_cast<void **>(block);
  QM_HIDE(block, sizeof(void *));
  return next;
}

inline void link_write(void *block, void *next) {
  QM_OPEN(block, sizeof(void *));
  *static_cast<void **>(block) = next;
  QM_HIDE(block, sizeof(void *));
}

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
// memory ran out. Under shared_lock.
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

// A slab of this thread's heap for blocks of class `k`, or null when memory
// ran out.
slab *slab_new(size_t k) {
  std::lock_guard<std::mutex> hold(shared_lock);
  if (free_slabs.open == nullptr && !region_new()) return nullptr;
  slab *s = free_slabs.open;
  open_list_remove(&free_slabs, s);
  if (region_first(s)->region_free-- == region_slabs) free_regions--;
  s->free_blocks = nullptr;
  s->untouched = reinterpret_cast<char *>(s) + slab_header;
  QM_HIDE(s->untouched, slab_bytes - slab_header);
  s->used = 0;
  s->size_class = static_cast<uint32_t>(k);
  s->owner = static_cast<uint32_t>(my_heap());
  return s;
}

// A slab with no block in use back among the free ones. A region whose slabs
// are all free stays mapped: mapping memory again costs a page fault a page,
// which on a virtual machine took longer than parsing what the page holds.
// Beyond the first 64 such regions, their blocks (not the slabs' headers,
// which hold the lists) are offered back to the system, which takes them
// only when it runs short and otherwise leaves them to be written again.
void slab_free(slab *s) {
  std::lock_guard<std::mutex> hold(shared_lock);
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

// Regions whose slabs are all free, beyond `keep` of them, unmapped; their
// slabs leave the free list and the bitmaps first, so that no lookup finds
// them. Only while no worker runs. Gives the number unmapped.
uint32_t regions_unmap(uint32_t keep) {
  std::lock_guard<std::mutex> hold(shared_lock);
  if (free_regions <= keep) return 0;
  const uint32_t excess = free_regions - keep;
  slab **chosen = static_cast<slab **>(std::malloc(excess * sizeof(slab *)));
  if (chosen == nullptr) return 0;
  // A chosen region is marked by a count of free slabs no region can have.
  const uint32_t marked = region_slabs + 1;
  uint32_t n = 0;
  for (slab *s = free_slabs.open; s != nullptr && n < excess; s = s->next) {
    slab *first = region_first(s);
    if (first->region_free == region_slabs) {
      first->region_free = marked;
      chosen[n++] = first;
    }
  }
  for (slab *s = free_slabs.open; s != nullptr;) {
    slab *next = s->next;
    if (region_first(s)->region_free == marked) open_list_remove(&free_slabs, s);
    s = next;
  }
  for (uint32_t i = 0; i < n; i++) {
    uintptr_t start = reinterpret_cast<uintptr_t>(chosen[i]);
    for (uint32_t j = 0; j < region_slabs; j++) slab_unmark(start + j * slab_bytes);
    // A later mapping at these addresses must not find them hidden.
    QM_OPEN(chosen[i], region_bytes);
    munmap(chosen[i], region_bytes);
  }
  free_regions -= n;
  std::free(chosen);
  return n;
}

inline bool slab_full(const slab *s, size_t stride) {
  return s->free_blocks == nullptr &&
         s->untouched + stride > reinterpret_cast<const char *>(s) + slab_bytes;
}

// Back to its slab, on the thread that may change the slab's lists;
// `announced`: the sanitizers know it is free already.
inline void slab_give_back(slab *s, void *block, bool announced = false) {
  slab_class *c = &heaps[s->owner].classes[s->size_class];
  bool was_full = slab_full(s, slab_stride(s));
  if (!announced) QM_GIVEN(block, slab_block_bytes(s));
  link_write(block, s->free_blocks);
  s->free_blocks = block;
  s->used--;
  if (was_full) open_list_add(c, s);
  if (s->used > 0) return;
  open_list_remove(c, s);
  slab_free(s);
}

inline slab *slab_of(void *block) {
  uintptr_t key = reinterpret_cast<uintptr_t>(block) & ~(slab_bytes - 1);
  return slab_known(key) ? reinterpret_cast<slab *>(key) : nullptr;
}

// The blocks that other threads freed in a heap's slabs, given back; on the
// heap's own thread, or on any once no worker runs.
void freed_elsewhere_take(slab_heap *h) {
  void *block = h->freed_elsewhere.exchange(nullptr, std::memory_order_acquire);
  while (block != nullptr) {
    void *next = link_read(block);
    slab_give_back(slab_of(block), block, true);
    block = next;
  }
}

inline void freed_elsewhere_push(slab_heap *h, slab *s, void *block) {
  QM_GIVEN(block, slab_block_bytes(s));
  void *head = h->freed_elsewhere.load(std::memory_order_relaxed);
  do {
    link_write(block, head);
  } while (!h->freed_elsewhere.compare_exchange_weak(head, block, std::memory_order_release,
                                                     std::memory_order_relaxed));
}

// A block of at least `size` bytes (at most slab_largest), or null when
// memory ran out; `*fresh`: a new slab was taken for it.
inline void *slab_take(size_t size, bool *fresh) {
  size_t k = size == 0 ? 0 : (size - 1) / slab_step;
  slab_heap *h = &heaps[my_heap()];
  slab_class *c = &h->classes[k];
  slab *s = c->open;
  *fresh = false;
  if (s == nullptr) {
    if (h->freed_elsewhere.load(std::memory_order_relaxed) != nullptr) {
      freed_elsewhere_take(h);
      s = c->open;
    }
    if (s == nullptr) {
      s = slab_new(k);
      if (s == nullptr) return nullptr;
      open_list_add(c, s);
      *fresh = true;
    }
  }
  void *block;
  size_t stride = slab_stride(s);
  if (s->free_blocks != nullptr) {
    block = s->free_blocks;
    s->free_blocks = link_read(block);
  } else {
    block = s->untouched;
    s->untouched += stride;
  }
  s->used++;
  if (slab_full(s, stride)) open_list_remove(c, s);
  QM_TAKEN(block, slab_block_bytes(s));
  return block;
}

inline void slab_release(slab *s, void *block) {
  if (workers_running.load(std::memory_order_relaxed) != 0 &&
      static_cast<int>(s->owner) != this_heap) {
    freed_elsewhere_push(&heaps[s->owner], s, block);
  } else {
    slab_give_back(s, block);
  }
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
// it holds; `*rare`: a block that took more than a slab's free list.
static inline void *block_take(size_t size, double *held, bool *rare) {
#ifdef QUILLMOSS_SLABS
  if (size <= slab_largest) {
    void *block = slab_take(size, rare);
    *held = static_cast<double>(((size == 0 ? 0 : (size - 1) / slab_step) + 1) * slab_step);
    return block;
  }
#endif
  // A large block is worth the sum that an exact peak needs.
  *rare = size >= 64 * 1024;
  void *block = std::malloc(size == 0 ? 1 : size);
  *held = system_block_size(block);
  return block;
}

// --- memory given back -----------------------------------------------------------

// Dropped trees leave their slabs free, and a session that parsed a code
// base once would keep that memory until it ends. Yet memory freed by one
// collection is most often taken again before the next, as in a loop over
// files that drops each tree: there, mapping it again would cost a page
// fault a page. So memory goes back only after a large drop: to less than
// half the live bytes' height at the last safe point (collect_if_grown(),
// the end of a run of workers, a collection), and by more than twice the
// collections' smallest headroom (a loop that keeps a large set of trees
// and drops the others frees about that set's size each cycle, no more
// than half). Then, as the drop goes on, regions whose slabs are all free
// are unmapped beyond a reserve of 16, and the C library's arenas (the
// runtime's large blocks are the C library's) trimmed each time another
// headroom's worth has gone.
static const uint32_t regions_kept = 16;
static double live_high = 0;    // the live bytes' height since the last safe point
static double trimmed_at = -1;  // the live bytes at the last trim of this drop

static void live_high_note(double live) {
  if (live > live_high) live_high = live;
}

// At a safe point, after its collection: the height starts again from here.
static void live_high_reset(double live) {
  live_high = live;
  trimmed_at = -1;
}

void runtime_tree_dropped() {
  if (workers_running.load(std::memory_order_relaxed) != 0 || runtime_poisoned()) return;
  double live = live_total();
  if (live_high - live <= 2 * collect_headroom || live >= live_high / 2) return;
#ifdef QUILLMOSS_SLABS
  if (free_regions > 2 * regions_kept) regions_unmap(regions_kept);
#endif
#if defined(__GLIBC__)
  if (trimmed_at < 0 || trimmed_at - live > collect_headroom) {
    malloc_trim(0);
    trimmed_at = live;
  }
#endif
}

// An object that nothing keeps, so that the next collection finalizes it;
// its finalizer notes the live bytes and makes the next one.
static void collection_sentinel_arm();

static void collection_sentinel_fired(SEXP) {
  if (workers_running.load() == 0) {
    runtime_tree_dropped();
    live_high_note(live_total());
  }
  collection_sentinel_arm();
}

static void collection_sentinel_arm() {
  SEXP sentinel = R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue);
  R_RegisterCFinalizerEx(sentinel, collection_sentinel_fired, FALSE);
}

void runtime_give_back_start() { collection_sentinel_arm(); }

// --- threads ---------------------------------------------------------------------

void runtime_workers_begin() { workers_running.fetch_add(1); }

void runtime_worker_heap(int worker) {
  this_heap = worker + 1;
  int used = heaps_used.load();
  while (used < this_heap + 1 && !heaps_used.compare_exchange_weak(used, this_heap + 1)) {
  }
}

int runtime_heap_limit() { return heap_count - 1; }

void runtime_workers_end() {
  if (workers_running.fetch_sub(1) != 1) return;
#ifdef QUILLMOSS_SLABS
  for (int h = 0; h < heap_count; h++) freed_elsewhere_take(&heaps[h]);
#endif
  resting_bytes = live_total() - counts[0].live_bytes.load(std::memory_order_relaxed);
  peak_check(live_total());
  live_high_note(live_total());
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
  double live = live_total();
  live_high_note(live);
  if (live < baseline_bytes) baseline_bytes = live;
  double headroom = baseline_bytes > collect_headroom ? baseline_bytes : collect_headroom;
  if (live <= baseline_bytes + headroom) return;
  collections += 1;
  Rf_eval(young_collection_call(), R_BaseNamespace);
  // Trees dropped after surviving a collection are old; when the young
  // collection gave back less than half of the growth, they are most of it.
  if (live_total() > baseline_bytes + headroom / 2) R_gc();
  baseline_bytes = live_total();
  live_high_reset(baseline_bytes);
}

SEXP c_quillmoss_memory(void) {
  static const char *const names[] = {"live_bytes", "peak_bytes", "live_blocks",
                                      "allocations", "collections",
                                      "collect_above"};
  const int n = 6;
  double headroom = baseline_bytes > collect_headroom ? baseline_bytes : collect_headroom;
  const double values[n] = {live_total(),
                            peak_bytes.load(std::memory_order_relaxed),
                            sum_counts(&heap_counts::live_blocks),
                            sum_counts(&heap_counts::allocations),
                            collections,
                            baseline_bytes + headroom};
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
//
// On a worker thread, which may not call R, the jump goes to the worker's
// own boundary instead (runtime_fail), with the same effect.
static std::atomic<bool> poisoned{false};

// Set only while a runtime call runs whose allocations build nothing but the
// call's own result (ts_node_string): a failure there leaves every tree as it
// was, and the call fails alone. Only ever set on the R thread.
static bool scratch_only = false;

bool runtime_poisoned() { return poisoned.load(std::memory_order_relaxed); }
void runtime_poison() { poisoned.store(true); }

void check_runtime_usable() {
  if (runtime_poisoned()) {
    Rf_error("the parsing runtime ran out of memory earlier in this session; "
             "restart R");
  }
}

void scratch_only_begin() { scratch_only = true; }
void scratch_only_end() { scratch_only = false; }

static thread_local worker_escape *escape = nullptr;

void runtime_escape_set(worker_escape *to) { escape = to; }

[[noreturn]] void runtime_fail(const char *message) {
  if (escape != nullptr) {
    escape->message = message;
    std::longjmp(escape->jump, 1);
  }
  Rf_error("%s", message);
}

[[noreturn]] static void allocation_failed() {
  // The jump leaves a parse, if one was running, past its own restore.
  scanner_locale_leave();
  if (scratch_only && escape == nullptr) {
    scratch_only = false;
    Rf_error("tree-sitter: failed to allocate memory");
  }
  runtime_poison();
  runtime_fail("tree-sitter: failed to allocate memory in the middle of an "
               "operation; the parsing runtime cannot be used again in this "
               "session: restart R");
}

static void *hook_malloc(size_t size) {
  double held;
  bool rare;
  void *block = block_take(size, &held, &rare);
  if (block == nullptr) allocation_failed();
  count_in(held, rare);
  return block;
}

static void *hook_calloc(size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) allocation_failed();
  double held;
  bool rare;
  void *block = block_take(count * size, &held, &rare);
  if (block == nullptr) allocation_failed();
  std::memset(block, 0, count * size);
  count_in(held, rare);
  return block;
}

void runtime_free(void *block) {
  if (block == nullptr) return;
#ifdef QUILLMOSS_SLABS
  if (slab *s = slab_of(block)) {
    count_out(static_cast<double>(slab_block_bytes(s)));
    slab_release(s, block);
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
  add_to(counts[my_heap()].live_bytes, system_block_size(resized) - before);
  if (workers_running.load(std::memory_order_relaxed) == 0) {
    peak_check(counts[0].live_bytes.load(std::memory_order_relaxed) + resting_bytes);
  } else if (size >= 64 * 1024) {
    peak_check(live_total());
  }
  return resized;
}

// A deliberate fault in a block of a slab, which a checked build (see
// allocator_checked_by()) must report: a read after the block is freed, or
// a write one byte past its end. Only for the tests, which run it in a
// child process and set QUILLMOSS_TEST_FAULTS=1 there; "checked_by" asks
// which checks the build has.
SEXP c_qm_allocator_fault(SEXP kind) {
  if (TYPEOF(kind) != STRSXP || XLENGTH(kind) != 1) Rf_error("`kind` must be a string");
  const char *what = CHAR(STRING_ELT(kind, 0));
  if (std::strcmp(what, "checked_by") == 0) return Rf_mkString(allocator_checked_by());
  const char *allowed = std::getenv("QUILLMOSS_TEST_FAULTS");
  if (allowed == nullptr || std::strcmp(allowed, "1") != 0) {
    Rf_error("deliberate faults are for the tests: they run only with QUILLMOSS_TEST_FAULTS=1");
  }
  const size_t size = 48;  // a whole size class, so that one past the end is outside it
  volatile char *block = static_cast<volatile char *>(hook_malloc(size));
  block[0] = 1;
  int seen = 0;
  if (std::strcmp(what, "use_after_free") == 0) {
    runtime_free(const_cast<char *>(block));
    seen = block[1];
  } else if (std::strcmp(what, "overflow") == 0) {
    block[size] = 1;
    seen = block[size];
    runtime_free(const_cast<char *>(block));
  } else {
    runtime_free(const_cast<char *>(block));
    Rf_error("`kind` must be \"use_after_free\", \"overflow\" or \"checked_by\"");
  }
  return Rf_ScalarInteger(seen);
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
