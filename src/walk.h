/* The walk behind the descendant tables (walk.c), written in C because it
 * reads the runtime's private tree layout through the runtime's own
 * headers, which only a C compiler takes. */
#ifndef QUILLMOSS_WALK_H
#define QUILLMOSS_WALK_H

#include <stdbool.h>
#include <stdint.h>
#include <tree_sitter/api.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Where the walk writes, one element a row. The shape columns (parent to
 * is_extra, and field) are NULL for the narrower table. */
typedef struct QmDescendantColumns {
  uint16_t *symbol; /* the symbol ts_node_type() names: the alias, or the node's own */
  int *named;
  int *start_row, *start_col, *end_row, *end_col, *start_byte, *end_byte;
  int *parent; /* 1-based row of the parent, 0 for the first row */
  int *depth;
  uint16_t *field; /* 0 for none */
  int *is_error, *is_missing, *is_extra;
} QmDescendantColumns;

/* Writes the rows of `node` and of every visible node below it, in the
 * order and with the values a tree cursor's pre-order walk gives, at most
 * `rows` of them. Every `poll_every` rows it calls `stop()`, and stops when
 * that says so. Gives the number of rows written, or -1 when the memory for
 * the walk's own path could not be had. Calls nothing of R. */
long qm_descendants_walk(TSNode node, uint32_t rows, const QmDescendantColumns *out,
                         bool (*stop)(void), uint32_t poll_every);

#ifdef __cplusplus
}
#endif

#endif
