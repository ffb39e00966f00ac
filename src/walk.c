/* The rows of a descendant table, read straight from the tree.
 *
 * A tree cursor answers each question about the current node by itself:
 * the node is built again for each property, the field is looked up by
 * walking back up the cursor's path, and every step to a sibling pops the
 * path and sets up the parent's children again. Over a whole tree that was
 * most of the time of a table. This walk keeps, for each subtree on its
 * path, where it is in the children, and takes each child once: its
 * visibility and alias from the parent's production, its field from the
 * parent's field map or, below a hidden node, the field the hidden node
 * passes down, exactly as the cursor decides them (tree_cursor.c:
 * ts_tree_cursor_child_iterator_next, ts_tree_cursor_current_node,
 * ts_tree_cursor_current_field_id). The tests hold it to a cursor's walk. */

#include "walk.h"

#include <stdlib.h>

#include "language.h"
#include "length.h"
#include "subtree.h"
#include "tree.h"

/* One subtree on the path whose children are being walked. */
typedef struct {
  const Subtree *children;
  uint32_t child_count;
  uint32_t index;            /* the next child */
  uint32_t structural_index; /* the non-extra children before it */
  Length position;           /* where the next child starts, past its padding */
  const TSSymbol *aliases;   /* the production's aliases, or NULL */
  const TSFieldMapEntry *fields, *fields_end;
  int parent_row;            /* 1-based row of the nearest visible ancestor */
  int depth;                 /* the depth of the rows found here */
  TSFieldId passed_down;     /* a hidden subtree's field, for children with none of their own */
} Frame;

static inline void frame_set(Frame *frame, const TSLanguage *language, Subtree parent,
                             Length position, int parent_row, int depth,
                             TSFieldId passed_down) {
  frame->children = ts_subtree_children(parent);
  frame->child_count = parent.ptr->child_count;
  frame->index = 0;
  frame->structural_index = 0;
  frame->position = position;
  frame->aliases = ts_language_alias_sequence(language, parent.ptr->production_id);
  ts_language_field_map(language, parent.ptr->production_id, &frame->fields, &frame->fields_end);
  frame->parent_row = parent_row;
  frame->depth = depth;
  frame->passed_down = passed_down;
}

static inline void write_row(const QmDescendantColumns *out, const TSLanguage *language,
                             long row, Subtree subtree, Length position, TSSymbol alias,
                             int parent_row, int depth, TSFieldId field) {
  TSSymbol symbol = alias ? alias : ts_subtree_symbol(subtree);
  Length size = ts_subtree_size(subtree);
  TSPoint end = point_add(position.extent, size.extent);
  out->symbol[row] = symbol;
  out->named[row] = alias ? ts_language_symbol_metadata(language, alias).named
                          : ts_subtree_named(subtree);
  out->start_row[row] = (int)position.extent.row;
  out->start_col[row] = (int)position.extent.column;
  out->end_row[row] = (int)end.row;
  out->end_col[row] = (int)end.column;
  out->start_byte[row] = (int)position.bytes;
  out->end_byte[row] = (int)(position.bytes + size.bytes);
  if (out->parent == NULL) return;
  out->parent[row] = parent_row;
  out->depth[row] = depth;
  out->field[row] = field;
  out->is_error[row] = ts_language_public_symbol(language, symbol) == ts_builtin_sym_error;
  out->is_missing[row] = ts_subtree_missing(subtree);
  out->is_extra[row] = ts_subtree_extra(subtree);
}

long qm_descendants_walk(TSNode node, uint32_t rows, const QmDescendantColumns *out,
                         bool (*stop)(void), uint32_t poll_every) {
  if (rows == 0) return 0;
  const TSLanguage *language = node.tree->language;
  Subtree root = *(const Subtree *)node.id;
  Length root_position = {node.context[0], {node.context[1], node.context[2]}};
  TSSymbol root_alias = ts_subtree_extra(root) ? 0 : (TSSymbol)node.context[3];
  write_row(out, language, 0, root, root_position, root_alias, 0, 0, 0);
  long row = 1;
  if (ts_subtree_child_count(root) == 0) return row;

  uint32_t room = 64, size = 0;
  Frame *path = malloc(room * sizeof(Frame));
  if (path == NULL) return -1;
  frame_set(&path[size++], language, root, root_position, 1, 1, 0);

  while (size > 0) {
    Frame *frame = &path[size - 1];
    if (frame->index == frame->child_count) {
      size--;
      continue;
    }
    Subtree child = frame->children[frame->index];
    Length position = frame->position;
    bool extra = ts_subtree_extra(child);
    TSSymbol alias = 0;
    TSFieldId field = 0;
    if (!extra) {
      uint32_t structural = frame->structural_index++;
      if (frame->aliases) alias = frame->aliases[structural];
      for (const TSFieldMapEntry *map = frame->fields; map < frame->fields_end; map++) {
        if (!map->inherited && map->child_index == structural) {
          field = map->field_id;
          break;
        }
      }
      if (field == 0) field = frame->passed_down;
    }
    frame->position = length_add(position, ts_subtree_size(child));
    if (++frame->index < frame->child_count) {
      frame->position =
          length_add(frame->position, ts_subtree_padding(frame->children[frame->index]));
    }
    int parent_row = frame->parent_row;
    int depth = frame->depth;

    bool visible = ts_subtree_visible(child) || alias != 0;
    if (visible) {
      if ((uint32_t)row == rows) break;
      write_row(out, language, row, child, position, alias, parent_row, depth, field);
      row++;
      if (row % poll_every == 0 && stop()) break;
      if (ts_subtree_child_count(child) == 0) continue;
      parent_row = (int)row;
      depth++;
      field = 0;
    } else if (ts_subtree_visible_child_count(child) == 0) {
      continue;
    }
    if (size == room) {
      Frame *wider = realloc(path, 2 * room * sizeof(Frame));
      if (wider == NULL) {
        free(path);
        return -1;
      }
      path = wider;
      room *= 2;
    }
    frame_set(&path[size++], language, child, position, parent_row, depth, field);
  }
  free(path);
  return row;
}
