// Tree cursors: a runtime cursor held by value in a malloc'd block that the
// cursor handle owns.
#include "quillmoss.h"

#include <cstddef>
#include <cstdlib>

// The block keeps beside the runtime's cursor what the runtime would
// otherwise recompute: the depth, which ts_tree_cursor_current_depth counts
// over the whole stack of entries at every call, and the node the cursor was
// made at, which bounds ts_tree_cursor_goto_descendant. The finalizer knows
// the block only as a TSTreeCursor: it deletes the cursor at the block's
// address and frees the block, so the cursor must come first.
struct cursor_block {
  TSTreeCursor cursor;
  TSNode root;
  uint32_t depth;
};
static_assert(offsetof(cursor_block, cursor) == 0,
              "the cursor must sit at the block's address");

static cursor_block *block_arg(SEXP cursor) {
  return static_cast<cursor_block *>(handle_addr(cursor, "cursor"));
}

static TSTreeCursor *cursor_arg(SEXP cursor) { return &block_arg(cursor)->cursor; }

struct cursor_start {
  cursor_block *block;
  TSNode node;
  const cursor_block *source;  // the cursor to copy, or null for a new one
  bool started;
};

static SEXP cursor_start_run(void *data) {
  cursor_start *start = static_cast<cursor_start *>(data);
  if (start->source == nullptr) {
    start->block->cursor = ts_tree_cursor_new(start->node);
    start->block->root = start->node;
    start->block->depth = 0;
  } else {
    start->block->cursor = ts_tree_cursor_copy(&start->source->cursor);
    start->block->root = start->source->root;
    start->block->depth = start->source->depth;
  }
  start->started = true;
  return R_NilValue;
}

// ts_tree_cursor_new and ts_tree_cursor_copy can leave by the allocator
// hooks' error; the block is not owned by any handle yet, so it is released
// here.
static void cursor_start_cleanup(void *data) {
  cursor_start *start = static_cast<cursor_start *>(data);
  if (!start->started) std::free(start->block);
}

static SEXP cursor_start_handle(cursor_start *start, SEXP keep_alive) {
  start->started = false;
  start->block = static_cast<cursor_block *>(std::malloc(sizeof(cursor_block)));
  if (start->block == nullptr) Rf_error("failed to allocate cursor");
  R_ExecWithCleanup(cursor_start_run, start, cursor_start_cleanup, start);
  return make_handle(start->block, "cursor", keep_alive, cursor_finalizer);
}

SEXP c_ts_cursor_new(SEXP node, SEXP keep_alive) {
  cursor_start start;
  start.node = node_arg(node);
  start.source = nullptr;
  return cursor_start_handle(&start, keep_alive);
}

SEXP c_ts_cursor_node(SEXP cursor) {
  return node_value(ts_tree_cursor_current_node(cursor_arg(cursor)));
}

SEXP c_ts_cursor_goto_first_child(SEXP cursor) {
  cursor_block *block = block_arg(cursor);
  bool moved = ts_tree_cursor_goto_first_child(&block->cursor);
  if (moved) block->depth++;
  return bool_sexp(moved);
}

SEXP c_ts_cursor_goto_next_sibling(SEXP cursor) {
  return bool_sexp(ts_tree_cursor_goto_next_sibling(cursor_arg(cursor)));
}

SEXP c_ts_cursor_goto_parent(SEXP cursor) {
  cursor_block *block = block_arg(cursor);
  bool moved = ts_tree_cursor_goto_parent(&block->cursor);
  if (moved) block->depth--;
  return bool_sexp(moved);
}

SEXP c_ts_cursor_field_name(SEXP cursor) {
  return name_sexp(ts_tree_cursor_current_field_name(cursor_arg(cursor)));
}

SEXP c_ts_cursor_depth(SEXP cursor) {
  return u32_sexp(block_arg(cursor)->depth);
}

SEXP c_ts_cursor_goto_last_child(SEXP cursor) {
  cursor_block *block = block_arg(cursor);
  bool moved = ts_tree_cursor_goto_last_child(&block->cursor);
  if (moved) block->depth++;
  return bool_sexp(moved);
}

// The runtime's previous-sibling step leaves the descendant index of the
// entries it pushes unset, so the index it then reports is wrong, and so is
// every later step that starts from it (goto_descendant lands on another
// node). The sibling's index follows from the current one: its subtree ends
// just before the current node in pre-order. The cursor is then rebuilt from
// the parent, whose entry the step did not touch, by a descent that records
// every index; it costs a scan of the earlier siblings, which the runtime's
// step also makes whenever it has to recompute a position across lines.
SEXP c_ts_cursor_goto_previous_sibling(SEXP cursor) {
  TSTreeCursor *c = cursor_arg(cursor);
  uint32_t index = ts_tree_cursor_current_descendant_index(c);
  if (!ts_tree_cursor_goto_previous_sibling(c)) return bool_sexp(false);
  index -= ts_node_descendant_count(ts_tree_cursor_current_node(c));
  ts_tree_cursor_goto_parent(c);
  ts_tree_cursor_goto_descendant(c, index);
  return bool_sexp(true);
}

// An index past the cursor's subtree would leave the runtime's cursor at its
// root without a word: the cursor moves only to an index below the number of
// nodes of its subtree, and that number is the answer, for the caller to
// word its refusal.
SEXP c_ts_cursor_goto_descendant(SEXP cursor, SEXP index) {
  cursor_block *block = block_arg(cursor);
  uint32_t goal = u32_arg(index);
  uint32_t count = ts_node_descendant_count(block->root);
  if (goal < count) {
    ts_tree_cursor_goto_descendant(&block->cursor, goal);
    block->depth = ts_tree_cursor_current_depth(&block->cursor);
  }
  return u32_sexp(count);
}

SEXP c_ts_cursor_descendant_index(SEXP cursor) {
  return u32_sexp(ts_tree_cursor_current_descendant_index(cursor_arg(cursor)));
}

// The runtime answers -1 when no child ends after the goal; R gets NA, and
// otherwise the child's 0-based index among the visible children.
static SEXP child_index_sexp(cursor_block *block, int64_t index) {
  if (index < 0) return Rf_ScalarInteger(NA_INTEGER);
  block->depth++;
  return Rf_ScalarInteger(static_cast<int>(index));
}

SEXP c_ts_cursor_goto_first_child_for_byte(SEXP cursor, SEXP byte) {
  cursor_block *block = block_arg(cursor);
  uint32_t goal = u32_arg(byte);
  return child_index_sexp(
      block, ts_tree_cursor_goto_first_child_for_byte(&block->cursor, goal));
}

SEXP c_ts_cursor_goto_first_child_for_point(SEXP cursor, SEXP row,
                                            SEXP column) {
  cursor_block *block = block_arg(cursor);
  TSPoint goal = {u32_arg(row), u32_arg(column)};
  return child_index_sexp(
      block, ts_tree_cursor_goto_first_child_for_point(&block->cursor, goal));
}

SEXP c_ts_cursor_field_id(SEXP cursor) {
  return u16_sexp(ts_tree_cursor_current_field_id(cursor_arg(cursor)));
}

// The caller keeps alive the tree of the new node: the handle's protected
// value is replaced by the given object.
SEXP c_ts_cursor_reset(SEXP cursor, SEXP node, SEXP keep_alive) {
  cursor_block *block = block_arg(cursor);
  TSNode n = node_arg(node);
  ts_tree_cursor_reset(&block->cursor, n);
  block->root = n;
  block->depth = 0;
  R_SetExternalPtrProtected(cursor, keep_alive);
  return R_NilValue;
}

SEXP c_ts_cursor_copy(SEXP cursor) {
  cursor_start start;
  start.source = block_arg(cursor);
  return cursor_start_handle(&start, R_ExternalPtrProtected(cursor));
}
