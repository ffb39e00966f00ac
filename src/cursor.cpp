// Tree cursors: a runtime cursor held by value in a malloc'd block that the
// cursor handle owns.
#include "quillmoss.h"

#include <cstdlib>

static TSTreeCursor *cursor_arg(SEXP cursor) {
  return static_cast<TSTreeCursor *>(handle_addr(cursor, "cursor"));
}

struct cursor_start {
  TSTreeCursor *block;
  TSNode node;
  bool started;
};

static SEXP cursor_start_run(void *data) {
  cursor_start *start = static_cast<cursor_start *>(data);
  *start->block = ts_tree_cursor_new(start->node);
  start->started = true;
  return R_NilValue;
}

// ts_tree_cursor_new can leave by the allocator hooks' error; the block is
// not owned by any handle yet, so it is released here.
static void cursor_start_cleanup(void *data) {
  cursor_start *start = static_cast<cursor_start *>(data);
  if (!start->started) std::free(start->block);
}

SEXP c_ts_cursor_new(SEXP node, SEXP keep_alive) {
  cursor_start start;
  start.node = node_arg(node);
  start.started = false;
  start.block = static_cast<TSTreeCursor *>(std::malloc(sizeof(TSTreeCursor)));
  if (start.block == nullptr) Rf_error("failed to allocate cursor");
  R_ExecWithCleanup(cursor_start_run, &start, cursor_start_cleanup, &start);
  return make_handle(start.block, "cursor", keep_alive, cursor_finalizer);
}

SEXP c_ts_cursor_node(SEXP cursor) {
  return node_value(ts_tree_cursor_current_node(cursor_arg(cursor)));
}

SEXP c_ts_cursor_goto_first_child(SEXP cursor) {
  return bool_sexp(ts_tree_cursor_goto_first_child(cursor_arg(cursor)));
}

SEXP c_ts_cursor_goto_next_sibling(SEXP cursor) {
  return bool_sexp(ts_tree_cursor_goto_next_sibling(cursor_arg(cursor)));
}

SEXP c_ts_cursor_goto_parent(SEXP cursor) {
  return bool_sexp(ts_tree_cursor_goto_parent(cursor_arg(cursor)));
}

SEXP c_ts_cursor_field_name(SEXP cursor) {
  return name_sexp(ts_tree_cursor_current_field_name(cursor_arg(cursor)));
}

SEXP c_ts_cursor_depth(SEXP cursor) {
  return u32_sexp(ts_tree_cursor_current_depth(cursor_arg(cursor)));
}
