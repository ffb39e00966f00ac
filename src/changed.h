/* The comparison behind tree_changed_ranges() (changed.c), written in C
 * because it reads the runtime's private tree layout through the runtime's
 * own headers, which only a C compiler takes. */
#ifndef QUILLMOSS_CHANGED_H
#define QUILLMOSS_CHANGED_H

#include <stdbool.h>
#include <stdint.h>
#include <tree_sitter/api.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Everything one comparison allocates, through the runtime's allocator. */
typedef struct QmChangedWalk QmChangedWalk;

QmChangedWalk *qm_changed_walk_new(void);

/* Frees the walk and its ranges; takes NULL. Safe at any point of a
 * comparison left by longjmp: the walk holds only its own blocks. */
void qm_changed_walk_delete(QmChangedWalk *walk);

/* The ranges ts_tree_get_changed_ranges(old_tree, new_tree) gives, range
 * for range, for an `old_tree` already edited: their number, and in
 * `*ranges` an array that the walk owns. Every `poll_every` steps it calls
 * `stop()`; when that says so the walk ends there, `*stopped` is set and the
 * ranges found so far are not the answer. Calls nothing of R. */
uint32_t qm_changed_walk_run(QmChangedWalk *walk, const TSTree *old_tree,
                             const TSTree *new_tree, const TSRange **ranges,
                             bool (*stop)(void), uint32_t poll_every, bool *stopped);

#ifdef __cplusplus
}
#endif

#endif
