/* A fault injector for the tests: preloaded (LD_PRELOAD) into a child R
 * process, it stands in for malloc, calloc and realloc, and once armed it
 * counts the calls made from code in quillmoss.so (the module and the
 * runtime linked into it) and makes the Nth of them fail. R's own
 * allocations are not counted: the caller's address tells them apart.
 *
 * From R, after library(quillmoss) and dyn.load() of this library:
 *   .C("fault_arm", as.integer(n))   count from now on, fail the nth call
 *                                    (0: only count)
 *   .C("fault_disarm", integer(1))   stop; gives the number counted
 */
#define _GNU_SOURCE
#include <link.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *block, size_t size);

static uintptr_t module_start, module_end;
static int armed;
static long counted, fail_at;

static int find_module(struct dl_phdr_info *info, size_t size, void *data) {
  (void)size;
  (void)data;
  if (info->dlpi_name == NULL || strstr(info->dlpi_name, "/quillmoss.so") == NULL) {
    return 0;
  }
  for (int i = 0; i < info->dlpi_phnum; i++) {
    const ElfW(Phdr) *segment = &info->dlpi_phdr[i];
    if (segment->p_type != PT_LOAD) continue;
    uintptr_t start = info->dlpi_addr + segment->p_vaddr;
    uintptr_t end = start + segment->p_memsz;
    if (module_start == 0 || start < module_start) module_start = start;
    if (end > module_end) module_end = end;
  }
  return 1;
}

void fault_arm(int *n) {
  module_start = module_end = 0;
  dl_iterate_phdr(find_module, NULL);
  counted = 0;
  fail_at = *n;
  armed = module_end > module_start;
}

void fault_disarm(int *count) {
  armed = 0;
  *count = (int)counted;
}

static int fails(void *caller) {
  uintptr_t at = (uintptr_t)caller;
  if (!armed || at < module_start || at >= module_end) return 0;
  counted++;
  return counted == fail_at;
}

void *malloc(size_t size) {
  if (fails(__builtin_return_address(0))) return NULL;
  return __libc_malloc(size);
}

void *calloc(size_t count, size_t size) {
  if (fails(__builtin_return_address(0))) return NULL;
  return __libc_calloc(count, size);
}

void *realloc(void *block, size_t size) {
  if (fails(__builtin_return_address(0))) return NULL;
  return __libc_realloc(block, size);
}
