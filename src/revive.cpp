// Objects that survive saving.
//
// R writes an external pointer into a saved workspace (or a stream to a
// worker) without its address, but with its tag and its protected value. A
// restored handle is brought back to life in place, on first use: the R
// layer makes a fresh runtime object (a language loaded by name, a tree
// parsed again from its text, a query compiled again from its source) and
// c_qm_revive_handle moves its address into the restored handle, so that
// every object that shares the handle sees it live again.
//
// Trees need more than a fresh parse: a node value holds the addresses of
// its tree and of its subtree, which mean nothing in another session. So a
// tree handle's serial (its protected value) carries a marker, an ALTREP
// vector of length 0 whose serialization runs here, at the moment R writes
// the handle: it records the ranges the tree was parsed with and, in
// pre-order, the subtree address of every node, with a fingerprint of the
// tree's shape. The text, parsed again with the same grammar and ranges,
// gives a tree of the same shape, whose k-th node in pre-order is the node
// that had the k-th recorded address: a restored node is found again by
// its own subtree address, never by reading through it.
#include "quillmoss.h"

#include <R_ext/Altrep.h>

#include <algorithm>

// --- what a saved tree handle carries -------------------------------------------

// The marker is written as list(ranges, map, previous, offsets): `ranges` the
// included ranges as a 6-column double matrix (R NULL for a parse of the
// whole text), `map` a raw vector holding a map_header and then `count`
// subtree addresses, `previous` the record that a revived tree was revived
// from (its restored nodes that were never used hold the addresses of that
// session), or R NULL, and `offsets` the offsets that roots were taken with
// (see tree_offset_note()). Records written before there were offsets have
// the first three fields only.
enum { SAVED_RANGES, SAVED_MAP, SAVED_PREVIOUS, SAVED_OFFSETS, SAVED_FIELDS };
static const R_xlen_t saved_fields_before_offsets = 3;
// Records kept along a chain of saves of revived trees.
static const int generations_max = 8;
// A revived handle's serial keeps what it was saved with: list(saved, table),
// `table` built when a node is first found again (see node_table_get).
enum { REVIVED_SAVED, REVIVED_TABLE, REVIVED_FIELDS };

static const uint32_t map_magic = 0x51534D31u;  // also tells the byte order

struct map_header {
  uint32_t magic;
  uint32_t count;
  uint64_t tree;         // the old tree's address, as node values hold it
  uint64_t fingerprint;  // of the tree's shape, see shape_mix
};

static R_altrep_class_t saved_class;
static SEXP saved_symbol = nullptr;    // attribute of a live handle's serial
static SEXP revived_symbol = nullptr;  // attribute of a revived handle's serial
static SEXP offsets_symbol = nullptr;  // attribute of a handle's serial
static SEXP empty_raw = nullptr;

static void symbols_init() {
  if (saved_symbol != nullptr) return;
  saved_symbol = Rf_install("quillmoss_saved");
  revived_symbol = Rf_install("quillmoss_revived");
  offsets_symbol = Rf_install("quillmoss_offsets");
  empty_raw = Rf_allocVector(RAWSXP, 0);
  R_PreserveObject(empty_raw);
}

// --- a pre-order walk ----------------------------------------------------------------

// The shape of a tree: every node's symbol and byte range, in pre-order.
static inline uint64_t shape_mix(uint64_t h, TSNode node) {
  uint64_t word = (static_cast<uint64_t>(ts_node_symbol(node)) << 48) ^
                  (static_cast<uint64_t>(ts_node_start_byte(node)) << 20) ^
                  static_cast<uint64_t>(ts_node_end_byte(node));
  h = (h ^ word) * UINT64_C(0x9E3779B97F4A7C15);
  return h ^ (h >> 29);
}

struct tree_walk {
  TSTreeCursor cursor;
  uint32_t limit;    // room in `ids` or `nodes`
  uint32_t visited;  // nodes seen, past the limit too
  uint64_t fingerprint;
  uint64_t *ids;     // the subtree address of each node, or
  TSNode *nodes;     // each node
};

static SEXP tree_walk_run(void *data) {
  tree_walk *walk = static_cast<tree_walk *>(data);
  TSTreeCursor *cursor = &walk->cursor;
  walk->visited = 0;
  walk->fingerprint = UINT64_C(0x6A09E667F3BCC909);
  for (;;) {
    TSNode node = ts_tree_cursor_current_node(cursor);
    walk->fingerprint = shape_mix(walk->fingerprint, node);
    if (walk->visited < walk->limit) {
      if (walk->ids != nullptr) {
        walk->ids[walk->visited] = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(node.id));
      }
      if (walk->nodes != nullptr) walk->nodes[walk->visited] = node;
    }
    walk->visited++;
    if (ts_tree_cursor_goto_first_child(cursor)) continue;
    while (!ts_tree_cursor_goto_next_sibling(cursor)) {
      if (!ts_tree_cursor_goto_parent(cursor)) return R_NilValue;
    }
  }
}

static void tree_walk_cleanup(void *data) {
  ts_tree_cursor_delete(&static_cast<tree_walk *>(data)->cursor);
}

static void tree_walk_do(const TSTree *tree, tree_walk *walk) {
  walk->cursor = ts_tree_cursor_new(ts_tree_root_node(tree));
  R_ExecWithCleanup(tree_walk_run, walk, tree_walk_cleanup, walk);
}

// --- reading a record ------------------------------------------------------------------

static SEXP revived_of(SEXP handle) {
  symbols_init();
  SEXP serial = R_ExternalPtrProtected(handle);
  if (TYPEOF(serial) != REALSXP) return R_NilValue;
  SEXP revived = Rf_getAttrib(serial, revived_symbol);
  return TYPEOF(revived) == VECSXP && XLENGTH(revived) == REVIVED_FIELDS ? revived : R_NilValue;
}

static bool is_record(SEXP saved) {
  return TYPEOF(saved) == VECSXP &&
         (XLENGTH(saved) == SAVED_FIELDS || XLENGTH(saved) == saved_fields_before_offsets);
}

// The map of a saved record, or nullptr where there is none to trust.
static const map_header *map_of(SEXP saved) {
  if (!is_record(saved)) return nullptr;
  SEXP map = VECTOR_ELT(saved, SAVED_MAP);
  if (TYPEOF(map) != RAWSXP || XLENGTH(map) < static_cast<R_xlen_t>(sizeof(map_header))) {
    return nullptr;
  }
  const map_header *header = reinterpret_cast<const map_header *>(RAW(map));
  if (header->magic != map_magic ||
      static_cast<uint64_t>(XLENGTH(map)) !=
          sizeof(map_header) + static_cast<uint64_t>(header->count) * 8) {
    return nullptr;
  }
  return header;
}

static int generation_count(SEXP saved) {
  int n = 0;
  for (; is_record(saved) && n < generations_max; saved = VECTOR_ELT(saved, SAVED_PREVIOUS)) n++;
  return n;
}

// The maps of a record and of those before it, newest first; returns how
// many (up to generations_max), nullptr for a map that can't be trusted.
static int maps_of(SEXP saved, const map_header **maps) {
  int n = 0;
  for (; is_record(saved) && n < generations_max; saved = VECTOR_ELT(saved, SAVED_PREVIOUS)) {
    maps[n++] = map_of(saved);
  }
  return n;
}

// --- the marker ------------------------------------------------------------------------

static R_xlen_t saved_length(SEXP) { return 0; }

static void *saved_dataptr(SEXP x, Rboolean) { return RAW(R_altrep_data2(x)); }

static const void *saved_dataptr_or_null(SEXP x) { return RAW(R_altrep_data2(x)); }

static Rboolean saved_inspect(SEXP, int, int, int, void (*)(SEXP, int, int, int)) {
  Rprintf(" quillmoss tree marker (writes what finds the tree's nodes again)\n");
  return TRUE;
}

// Runs while R writes the handle.
static SEXP saved_state(SEXP x) {
  SEXP handle = R_altrep_data1(x);
  const TSTree *tree = TYPEOF(handle) == EXTPTRSXP
                           ? static_cast<const TSTree *>(R_ExternalPtrAddr(handle))
                           : nullptr;
  SEXP state = PROTECT(Rf_allocVector(VECSXP, tree == nullptr ? 0 : SAVED_FIELDS));
  if (tree == nullptr) {
    UNPROTECT(1);
    return state;
  }
  // A parse of the whole text reads one range to the end of everything.
  SEXP columns = PROTECT(c_ts_tree_included_ranges(handle));
  R_xlen_t ranges = XLENGTH(VECTOR_ELT(columns, 0));
  bool whole = ranges == 1 && REAL(VECTOR_ELT(columns, 0))[0] == 0 &&
               REAL(VECTOR_ELT(columns, 3))[0] == 4294967295.0;
  if (ranges > 0 && !whole) {
    SEXP matrix = Rf_allocMatrix(REALSXP, static_cast<int>(ranges), 6);
    SET_VECTOR_ELT(state, SAVED_RANGES, matrix);
    for (int j = 0; j < 6; j++) {
      std::memcpy(REAL(matrix) + j * ranges, REAL(VECTOR_ELT(columns, j)),
                  static_cast<size_t>(ranges) * sizeof(double));
    }
  }
  SEXP serial = R_ExternalPtrProtected(handle);
  SEXP offsets = TYPEOF(serial) == REALSXP ? Rf_getAttrib(serial, offsets_symbol) : R_NilValue;
  SET_VECTOR_ELT(state, SAVED_OFFSETS,
                 TYPEOF(offsets) == REALSXP ? offsets : Rf_allocVector(REALSXP, 0));
  uint32_t count = ts_node_descendant_count(ts_tree_root_node(tree));
  SEXP map = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(sizeof(map_header)) +
                                        static_cast<R_xlen_t>(count) * 8);
  SET_VECTOR_ELT(state, SAVED_MAP, map);
  SEXP revived = revived_of(handle);
  if (revived != R_NilValue) {
    SEXP previous = VECTOR_ELT(revived, REVIVED_SAVED);
    if (generation_count(previous) < generations_max - 1) {
      SET_VECTOR_ELT(state, SAVED_PREVIOUS, previous);
    }
  }
  tree_walk walk;
  walk.limit = count;
  walk.ids = reinterpret_cast<uint64_t *>(RAW(map) + sizeof(map_header));
  walk.nodes = nullptr;
  tree_walk_do(tree, &walk);
  map_header header = {map_magic, count, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(tree)),
                       walk.fingerprint};
  // A walk that disagrees with the count leaves a map that finds nothing.
  if (walk.visited != count) header.magic = 0;
  std::memcpy(RAW(map), &header, sizeof header);
  UNPROTECT(2);
  return state;
}

// Runs while R reads the handle back: the record becomes plain data on the
// restored handle's serial, written again as it is if saved again.
static SEXP saved_unserialize(SEXP, SEXP state) {
  // R sets attributes on what this returns: never a shared object.
  if (TYPEOF(state) != VECSXP) return Rf_allocVector(VECSXP, 0);
  return state;
}

void saved_class_register(DllInfo *dll) {
  saved_class = R_make_altraw_class("saved_tree", "quillmoss", dll);
  R_set_altrep_Length_method(saved_class, saved_length);
  R_set_altrep_Inspect_method(saved_class, saved_inspect);
  R_set_altrep_Serialized_state_method(saved_class, saved_state);
  R_set_altrep_Unserialize_method(saved_class, saved_unserialize);
  R_set_altvec_Dataptr_method(saved_class, saved_dataptr);
  R_set_altvec_Dataptr_or_null_method(saved_class, saved_dataptr_or_null);
}

void saved_marker_attach(SEXP handle, SEXP serial) {
  symbols_init();
  SEXP marker = PROTECT(R_new_altrep(saved_class, handle, empty_raw));
  Rf_setAttrib(serial, saved_symbol, marker);
  UNPROTECT(1);
}

// --- restored values -------------------------------------------------------------------

bool tree_values_restored(SEXP handle, const unsigned char *bytes, R_xlen_t count) {
  SEXP revived = revived_of(handle);
  if (revived == R_NilValue) return false;
  const map_header *maps[generations_max];
  int generations = maps_of(VECTOR_ELT(revived, REVIVED_SAVED), maps);
  // Without a map a restored node is still restored: finding it again then
  // fails with the reason, rather than as a changed value.
  if (generations == 0 || maps[0] == nullptr) return true;
  for (R_xlen_t i = 0; i < count; i++) {
    TSNode node;
    std::memcpy(&node, bytes + i * sizeof(TSNode), sizeof node);
    if (node.id == nullptr) continue;
    uint64_t tree = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(node.tree));
    bool known = false;
    for (int g = 0; g < generations && !known; g++) {
      known = maps[g] != nullptr && maps[g]->tree == tree;
    }
    if (!known) return false;
  }
  return true;
}

// The included ranges a restored tree handle was parsed with: a 6-column
// double matrix, or NULL for the whole text.
SEXP c_qm_saved_ranges(SEXP handle) {
  symbols_init();
  handle_check_kind(handle, "tree");
  SEXP serial = R_ExternalPtrProtected(handle);
  if (TYPEOF(serial) != REALSXP) return R_NilValue;
  SEXP saved = Rf_getAttrib(serial, saved_symbol);
  if (!is_record(saved)) return R_NilValue;
  SEXP ranges = VECTOR_ELT(saved, SAVED_RANGES);
  if (TYPEOF(ranges) != REALSXP || !Rf_isMatrix(ranges) || Rf_ncols(ranges) != 6) {
    return R_NilValue;
  }
  return ranges;
}

// --- offsets of roots -----------------------------------------------------------------------

// A node value of a root taken with an offset holds positions moved by it,
// and the offset is nowhere else in the value: a restored value whose rows
// or columns were changed would pass for a value moved by another offset.
// So each tree handle notes the offsets its roots were taken with, as
// triples (bytes, rows, columns) on its serial, saved with it; a restored
// value must be its node moved by one of them. Past offsets_max distinct
// offsets, a single triple of -1s stands for "any".
static const R_xlen_t offsets_max = 64;

void tree_offset_note(SEXP handle, double bytes, double rows, double columns) {
  symbols_init();
  if (bytes == 0 && rows == 0 && columns == 0) return;
  SEXP serial = R_ExternalPtrProtected(handle);
  if (TYPEOF(serial) != REALSXP) return;
  SEXP known = Rf_getAttrib(serial, offsets_symbol);
  R_xlen_t n = TYPEOF(known) == REALSXP ? XLENGTH(known) / 3 : 0;
  for (R_xlen_t k = 0; k < n; k++) {
    const double *t = REAL(known) + 3 * k;
    if (t[0] < 0 || (t[0] == bytes && t[1] == rows && t[2] == columns)) return;
  }
  SEXP grown = PROTECT(Rf_allocVector(REALSXP, n < offsets_max ? 3 * (n + 1) : 3));
  if (n < offsets_max) {
    if (n > 0) std::memcpy(REAL(grown), REAL(known), static_cast<size_t>(3 * n) * sizeof(double));
    REAL(grown)[3 * n] = bytes;
    REAL(grown)[3 * n + 1] = rows;
    REAL(grown)[3 * n + 2] = columns;
  } else {
    REAL(grown)[0] = REAL(grown)[1] = REAL(grown)[2] = -1;
  }
  Rf_setAttrib(serial, offsets_symbol, grown);
  UNPROTECT(1);
}

// Whether `old`, a restored value of the node `fresh` found again, holds
// the node's positions moved by an offset its tree was saved with (or by
// none): every record of the chain is asked, and one written before offsets
// were recorded, or past their bound, lets any offset of rows and columns by.
static bool offset_known(SEXP saved, const TSNode &old, const TSNode &fresh, double shift) {
  bool first_row = fresh.context[1] == 0;
  auto moved_by = [&](double rows, double columns) {
    return old.context[1] == static_cast<double>(fresh.context[1]) + rows &&
           old.context[2] == (first_row ? static_cast<double>(fresh.context[2]) + columns
                                        : static_cast<double>(fresh.context[2]));
  };
  if (shift == 0 && moved_by(0, 0)) return true;
  int generations = 0;
  for (; is_record(saved) && generations < generations_max;
       saved = VECTOR_ELT(saved, SAVED_PREVIOUS), generations++) {
    if (XLENGTH(saved) == saved_fields_before_offsets) return true;
    SEXP offsets = VECTOR_ELT(saved, SAVED_OFFSETS);
    if (TYPEOF(offsets) != REALSXP) return true;
    for (R_xlen_t k = 0; k + 2 < XLENGTH(offsets); k += 3) {
      const double *t = REAL(offsets) + k;
      if (t[0] < 0) return true;
      if (t[0] == shift && moved_by(t[1], t[2])) return true;
    }
  }
  return false;
}

// --- bringing a handle back ----------------------------------------------------------------

// Moves the runtime object of `fresh` into the restored handle `restored`
// of the same kind. A tree or query handle takes the object over with its
// finalizer, and `fresh` is left cleared; a language's object is static and
// stays in `fresh` too. FALSE when `restored` was live already.
SEXP c_qm_revive_handle(SEXP restored, SEXP fresh) {
  symbols_init();
  if (TYPEOF(restored) != EXTPTRSXP || TYPEOF(fresh) != EXTPTRSXP) {
    Rf_error("`restored` and `fresh` must be handles");
  }
  if (R_ExternalPtrAddr(restored) != nullptr) return bool_sexp(false);
  void *addr = R_ExternalPtrAddr(fresh);
  if (addr == nullptr) Rf_error("`fresh` must be a live handle");
  const char *kind = handle_kind_of(restored);
  const char *fresh_kind = handle_kind_of(fresh);
  bool language = kind == nullptr || kind[0] == '\0';
  bool fresh_language = fresh_kind == nullptr || fresh_kind[0] == '\0';
  if (language != fresh_language || (!language && std::strcmp(kind, fresh_kind) != 0)) {
    Rf_error("`restored` and `fresh` must be handles of one kind");
  }
  if (language) {
    R_SetExternalPtrProtected(restored, R_ExternalPtrProtected(fresh));
    R_SetExternalPtrAddr(restored, addr);
    return bool_sexp(true);
  }
  R_CFinalizer_t finalizer;
  if (std::strcmp(kind, "tree") == 0) {
    finalizer = tree_finalizer;
    SEXP old_serial = R_ExternalPtrProtected(restored);
    SEXP saved = TYPEOF(old_serial) == REALSXP ? Rf_getAttrib(old_serial, saved_symbol)
                                               : R_NilValue;
    SEXP serial = PROTECT(Rf_ScalarReal(tree_serial(fresh)));
    SEXP revived = PROTECT(Rf_allocVector(VECSXP, REVIVED_FIELDS));
    SET_VECTOR_ELT(revived, REVIVED_SAVED, saved);
    Rf_setAttrib(serial, revived_symbol, revived);
    saved_marker_attach(restored, serial);
    R_SetExternalPtrProtected(restored, serial);
    UNPROTECT(2);
  } else if (std::strcmp(kind, "query") == 0) {
    finalizer = query_finalizer;
    R_SetExternalPtrProtected(restored, R_ExternalPtrProtected(fresh));
  } else {
    Rf_error("a %s handle can't be revived", kind);
  }
  // Cleared first: whatever fails after this leaks the object, and never
  // leaves two handles that would both release it.
  R_ClearExternalPtr(fresh);
  R_SetExternalPtrAddr(restored, addr);
  R_RegisterCFinalizer(restored, finalizer);
  return bool_sexp(true);
}

// --- finding nodes again ---------------------------------------------------------------------

struct table_entry {
  uint64_t tree;  // the old tree's address, which tells the record apart
  uint64_t id;    // the node's old subtree address
  TSNode node;
};

static bool entry_before(const table_entry &a, const table_entry &b) {
  return a.tree != b.tree ? a.tree < b.tree : a.id < b.id;
}

// The codes node_refused() reads, after those of nodes.cpp.
enum { LOST_NO_MAP = 5, LOST_DIFFERENT = 6, LOST_NOT_FOUND = 7 };

static SEXP table_lost(SEXP revived, int code) {
  SEXP table = PROTECT(Rf_ScalarInteger(code));
  SET_VECTOR_ELT(revived, REVIVED_TABLE, table);
  UNPROTECT(1);
  return table;
}

// The revived tree's nodes by their old addresses, in every record the tree
// was saved with, sorted; made on first use and kept with the handle. An
// integer code instead when the nodes can't be found again.
static SEXP node_table_get(SEXP handle, const TSTree *tree) {
  SEXP revived = revived_of(handle);
  if (revived == R_NilValue) return Rf_ScalarInteger(LOST_NO_MAP);
  SEXP table = VECTOR_ELT(revived, REVIVED_TABLE);
  if (table != R_NilValue) return table;
  const map_header *maps[generations_max];
  int generations = maps_of(VECTOR_ELT(revived, REVIVED_SAVED), maps);
  if (generations == 0 || maps[0] == nullptr) return table_lost(revived, LOST_NO_MAP);
  uint32_t count = maps[0]->count;
  if (ts_node_descendant_count(ts_tree_root_node(tree)) != count) {
    return table_lost(revived, LOST_DIFFERENT);
  }
  SEXP nodes = PROTECT(Rf_allocVector(
      RAWSXP, static_cast<R_xlen_t>(count) * static_cast<R_xlen_t>(sizeof(TSNode))));
  tree_walk walk;
  walk.limit = count;
  walk.ids = nullptr;
  walk.nodes = reinterpret_cast<TSNode *>(RAW(nodes));
  tree_walk_do(tree, &walk);
  if (walk.visited != count || walk.fingerprint != maps[0]->fingerprint) {
    UNPROTECT(1);
    return table_lost(revived, LOST_DIFFERENT);
  }
  // Older records of the same text have the same shape; one that doesn't
  // finds nothing.
  int used = 0;
  for (int g = 0; g < generations; g++) {
    if (maps[g] != nullptr && maps[g]->count == count &&
        maps[g]->fingerprint == walk.fingerprint) {
      maps[used++] = maps[g];
    }
  }
  table = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(used) * count *
                                              static_cast<R_xlen_t>(sizeof(table_entry))));
  table_entry *entries = reinterpret_cast<table_entry *>(RAW(table));
  for (int g = 0; g < used; g++) {
    const unsigned char *ids = reinterpret_cast<const unsigned char *>(maps[g] + 1);
    for (uint32_t k = 0; k < count; k++) {
      table_entry &entry = entries[static_cast<size_t>(g) * count + k];
      entry.tree = maps[g]->tree;
      std::memcpy(&entry.id, ids + static_cast<size_t>(k) * 8, 8);
      entry.node = walk.nodes[k];
    }
  }
  std::sort(entries, entries + static_cast<size_t>(used) * count, entry_before);
  SET_VECTOR_ELT(revived, REVIVED_TABLE, table);
  UNPROTECT(2);
  return table;
}

// The node of the revived tree that a restored value stood for, positions
// as the value had them (a root taken with an offset moves them), or
// LOST_NOT_FOUND.
static int node_found_again(SEXP saved, const TSNode &old, const table_entry *entries,
                            size_t count, double shift, TSNode *out) {
  table_entry key;
  key.tree = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(old.tree));
  key.id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(old.id));
  const table_entry *end = entries + count;
  const table_entry *at = std::lower_bound(entries, end, key, entry_before);
  if (at == end || at->tree != key.tree || at->id != key.id) return LOST_NOT_FOUND;
  const TSNode &fresh = at->node;
  // The value's own positions are kept only where they are the node's
  // positions moved as an offset root moves them: bytes by the shift, rows
  // by one amount, columns by another on the first row only.
  uint64_t start = static_cast<uint64_t>(fresh.context[0]) + static_cast<uint64_t>(shift);
  bool moved_alike = fresh.context[1] == 0 ? old.context[2] >= fresh.context[2]
                                           : old.context[2] == fresh.context[2];
  if (old.context[0] != start || old.context[3] != fresh.context[3] ||
      old.context[1] < fresh.context[1] || !moved_alike || old.context[1] > 2147483647u ||
      old.context[2] > 2147483647u || !offset_known(saved, old, fresh, shift)) {
    return LOST_NOT_FOUND;
  }
  *out = old;
  out->id = fresh.id;
  out->tree = fresh.tree;
  return 0;
}

// A restored node or node list whose tree was revived, found again: a new
// sealed object of the same tree object, or the code of what went wrong.
SEXP c_qm_node_revive(SEXP x, SEXP lists) {
  int problem = INTEGER(c_qm_node_problem(x, lists))[0];
  if (problem != 3) Rf_error("`x` must be a restored node whose tree is live again");
  SEXP tree = VECTOR_ELT(x, 1);
  SEXP handle = VECTOR_ELT(tree, 0);
  const TSTree *addr = static_cast<const TSTree *>(R_ExternalPtrAddr(handle));
  if (addr == nullptr) Rf_error("`x` must be a restored node whose tree is live again");
  SEXP values = VECTOR_ELT(x, 0);
  SEXP shift_value = VECTOR_ELT(x, 2);
  double shift = TYPEOF(shift_value) == INTSXP ? INTEGER(shift_value)[0] : REAL(shift_value)[0];
  R_xlen_t count = XLENGTH(values) / static_cast<R_xlen_t>(sizeof(TSNode));
  bool list = Rf_inherits(x, "quillmoss_node_list");

  SEXP bytes = PROTECT(Rf_allocVector(RAWSXP, XLENGTH(values)));
  std::memset(RAW(bytes), 0, static_cast<size_t>(XLENGTH(bytes)));
  // The table is kept with the handle, which `x` keeps alive.
  SEXP table = R_NilValue;
  for (R_xlen_t i = 0; i < count; i++) {
    TSNode old;
    std::memcpy(&old, RAW(values) + i * sizeof(TSNode), sizeof old);
    if (old.id == nullptr) continue;
    if (table == R_NilValue) {
      table = node_table_get(handle, addr);
      if (TYPEOF(table) == INTSXP) {
        UNPROTECT(1);
        return table;
      }
    }
    TSNode found;
    int lost = node_found_again(VECTOR_ELT(revived_of(handle), REVIVED_SAVED), old,
                                reinterpret_cast<const table_entry *>(RAW(table)),
                                static_cast<size_t>(XLENGTH(table)) / sizeof(table_entry),
                                shift, &found);
    if (lost != 0) {
      UNPROTECT(1);
      return Rf_ScalarInteger(lost);
    }
    std::memcpy(RAW(bytes) + i * sizeof(TSNode), &found, sizeof found);
  }
  SEXP result = node_object_make(bytes, tree, shift, list);
  UNPROTECT(1);
  return result;
}
