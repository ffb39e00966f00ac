// Node objects and node lists, as the R layer hands them out, and the
// accessors that take either.
//
// A node object is list(value, tree, shift, seal): a 32-byte node value, the
// tree object it points into (which keeps the tree alive), the byte offset
// of a root taken with an offset, and a seal. A node list is
// list(values, tree, shift, seal) with every node value laid end to end in
// one raw vector; 32 zero bytes stand for an absent node.
//
// A node value holds raw runtime addresses, so an object whose fields were
// changed by R code could send the runtime into freed or foreign memory. Each
// routine here therefore vouches for its argument in the same call that does
// the work:
// - the tree address inside every node value must be the address of the
//   tree handle the object travels with (a replaced tree is caught);
// - the seal, a keyed hash of the node values, the tree's serial number and
//   the shift made whenever this file makes an object, must still match (a
//   changed or forged value is caught). The key is drawn once per session,
//   so no R code can make a seal without this file.
// An object that fails is handed to node_refused() in R, which says what is
// wrong in the user's terms and names the user's function.
#include "quillmoss.h"

#include <chrono>
#include <random>

enum { NODE_VALUE, NODE_TREE, NODE_SHIFT, NODE_SEAL, NODE_FIELDS };
enum { TREE_HANDLE, TREE_TEXT, TREE_LANGUAGE, TREE_FIELDS };

// The codes node_refused() reads.
enum node_problem {
  NODE_OK = 0,
  NODE_NOT = 1,       // neither a node nor a node list
  NODE_DAMAGED = 2,   // fields of the wrong type or length
  NODE_RESTORED = 3,  // its tree was restored from a saved workspace
  NODE_REPLACED = 4,  // its tree or its value changed
};

// --- strings made once --------------------------------------------------------

// Class and field names, kept alive for the session, so that the checks can
// compare the CHARSXPs of an object's attributes by address (R keeps one
// CHARSXP per ASCII string), with a comparison of the bytes as fallback.
enum {
  S_NODE_CLASS, S_NODE_LIST_CLASS, S_LIST_CLASS, S_TREE_CLASS, S_VALUE, S_VALUES,
  S_TREE, S_SHIFT, S_SEAL, S_ROW, S_COLUMN, S_COUNT
};
static const char *const strings_text[S_COUNT] = {
    "quillmoss_node", "quillmoss_node_list", "quillmoss_list", "quillmoss_tree",
    "value", "values", "tree", "shift", "seal", "row", "column"};
static SEXP strings = nullptr;
static SEXP node_names, node_list_names, node_class, node_list_class, point_colnames;

static SEXP string_vector(std::initializer_list<int> which) {
  SEXP x = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(which.size())));
  R_xlen_t k = 0;
  for (int s : which) SET_STRING_ELT(x, k++, STRING_ELT(strings, s));
  MARK_NOT_MUTABLE(x);
  UNPROTECT(1);
  return x;
}

static void strings_init() {
  if (strings != nullptr) return;
  SEXP made = PROTECT(Rf_allocVector(VECSXP, 6));
  SEXP chars = Rf_allocVector(STRSXP, S_COUNT);
  SET_VECTOR_ELT(made, 0, chars);
  for (int s = 0; s < S_COUNT; s++) SET_STRING_ELT(chars, s, Rf_mkChar(strings_text[s]));
  strings = chars;
  SET_VECTOR_ELT(made, 1, node_names = string_vector({S_VALUE, S_TREE, S_SHIFT, S_SEAL}));
  SET_VECTOR_ELT(made, 2,
                 node_list_names = string_vector({S_VALUES, S_TREE, S_SHIFT, S_SEAL}));
  SET_VECTOR_ELT(made, 3, node_class = string_vector({S_NODE_CLASS}));
  SET_VECTOR_ELT(made, 4,
                 node_list_class = string_vector({S_NODE_LIST_CLASS, S_LIST_CLASS}));
  SET_VECTOR_ELT(made, 5, point_colnames = string_vector({S_ROW, S_COLUMN}));
  R_PreserveObject(made);
  UNPROTECT(1);
}

static bool same_string(SEXP charsxp, int s) {
  SEXP expected = STRING_ELT(strings, s);
  return charsxp == expected || std::strcmp(R_CHAR(charsxp), R_CHAR(expected)) == 0;
}

static bool has_class(SEXP x, int s) {
  SEXP klass = Rf_getAttrib(x, R_ClassSymbol);
  if (TYPEOF(klass) != STRSXP) return false;
  for (R_xlen_t k = 0; k < XLENGTH(klass); k++) {
    if (same_string(STRING_ELT(klass, k), s)) return true;
  }
  return false;
}

static bool has_names(SEXP x, int first, int second, int third, int fourth) {
  SEXP names = Rf_getAttrib(x, R_NamesSymbol);
  return TYPEOF(names) == STRSXP && XLENGTH(names) == 4 &&
         same_string(STRING_ELT(names, 0), first) &&
         same_string(STRING_ELT(names, 1), second) &&
         same_string(STRING_ELT(names, 2), third) &&
         same_string(STRING_ELT(names, 3), fourth);
}

// --- the seal -------------------------------------------------------------------

static uint64_t seal_key = 0;

static void seal_key_init() {
  if (seal_key != 0) return;
  uint64_t key = static_cast<uint64_t>(
      std::chrono::high_resolution_clock::now().time_since_epoch().count());
  key ^= static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&key));
  try {
    std::random_device device;
    key ^= (static_cast<uint64_t>(device()) << 32) ^ device();
  } catch (...) {
    // No entropy source: the clock and the stack address serve.
  }
  seal_key = key | 1;
}

static inline uint64_t seal_mix(uint64_t h, uint64_t word) {
  h = (h ^ word) * UINT64_C(0x9E3779B97F4A7C15);
  return h ^ (h >> 29);
}

static inline uint64_t double_bits(double x) {
  if (x == 0) x = 0;  // -0 and 0 seal alike
  uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return bits;
}

// 53 bits, so that the seal is a whole number that a double holds exactly.
static double seal_of(const unsigned char *bytes, R_xlen_t count, double serial,
                      double shift) {
  seal_key_init();
  uint64_t h = seal_key ^ static_cast<uint64_t>(count);
  h = seal_mix(h, double_bits(serial));
  h = seal_mix(h, double_bits(shift));
  size_t words = static_cast<size_t>(count) * (sizeof(TSNode) / sizeof(uint64_t));
  for (size_t k = 0; k < words; k++) {
    uint64_t word;
    std::memcpy(&word, bytes + k * sizeof word, sizeof word);
    h = seal_mix(h, word);
  }
  h ^= h >> 31;
  h *= UINT64_C(0xBF58476D1CE4E5B9);
  h ^= h >> 33;
  return static_cast<double>(h >> 11);
}

double tree_serial(SEXP handle) {
  SEXP serial = R_ExternalPtrProtected(handle);
  return TYPEOF(serial) == REALSXP && XLENGTH(serial) == 1 ? REAL(serial)[0] : 0;
}

// --- reading an object --------------------------------------------------------

struct node_source {
  const unsigned char *bytes;  // count node values, 32 bytes each
  R_xlen_t count;
  bool list;
  SEXP tree;  // the tree object
  const TSTree *tree_addr;
  double serial;
  double shift;
};

static inline TSNode node_at(const node_source &src, R_xlen_t i) {
  TSNode node;
  std::memcpy(&node, src.bytes + i * sizeof(TSNode), sizeof node);
  return node;
}

static inline bool node_absent(const TSNode &node) { return node.id == nullptr; }

static bool shift_read(SEXP shift, double *out) {
  if (Rf_xlength(shift) != 1) return false;
  double value;
  if (TYPEOF(shift) == REALSXP) {
    value = REAL(shift)[0];
  } else if (TYPEOF(shift) == INTSXP && INTEGER(shift)[0] != NA_INTEGER) {
    value = INTEGER(shift)[0];
  } else {
    return false;
  }
  if (!(value >= 0) || value > 2147483647.0 || value != static_cast<double>(
                                                             static_cast<int64_t>(value))) {
    return false;
  }
  *out = value;
  return true;
}

static int tree_read(SEXP tree, node_source *src) {
  if (TYPEOF(tree) != VECSXP || XLENGTH(tree) != TREE_FIELDS ||
      !has_class(tree, S_TREE_CLASS)) {
    return NODE_DAMAGED;
  }
  SEXP handle = VECTOR_ELT(tree, TREE_HANDLE);
  SEXP text = VECTOR_ELT(tree, TREE_TEXT);
  if (TYPEOF(handle) != EXTPTRSXP || R_ExternalPtrTag(handle) != handle_tag("tree") ||
      TYPEOF(text) != STRSXP || XLENGTH(text) != 1 || STRING_ELT(text, 0) == NA_STRING) {
    return NODE_DAMAGED;
  }
  src->tree = tree;
  src->tree_addr = static_cast<const TSTree *>(R_ExternalPtrAddr(handle));
  if (src->tree_addr == nullptr) return NODE_RESTORED;
  src->serial = tree_serial(handle);
  return NODE_OK;
}

// Values of a tree restored from a saved workspace and live again since:
// they hold the addresses of the session that saved them (see revive.cpp).
static bool values_restored(const node_source &src) {
  return tree_values_restored(VECTOR_ELT(src.tree, TREE_HANDLE), src.bytes, src.count);
}

static int node_source_read(SEXP x, bool lists_ok, node_source *src) {
  strings_init();
  if (TYPEOF(x) != VECSXP) return NODE_NOT;
  bool node = has_class(x, S_NODE_CLASS);
  bool list = !node && lists_ok && has_class(x, S_NODE_LIST_CLASS);
  if (!node && !list) return NODE_NOT;
  if (XLENGTH(x) != NODE_FIELDS ||
      !has_names(x, list ? S_VALUES : S_VALUE, S_TREE, S_SHIFT, S_SEAL)) {
    return NODE_DAMAGED;
  }
  SEXP values = VECTOR_ELT(x, NODE_VALUE);
  SEXP seal = VECTOR_ELT(x, NODE_SEAL);
  if (TYPEOF(values) != RAWSXP || TYPEOF(seal) != REALSXP || XLENGTH(seal) != 1 ||
      !shift_read(VECTOR_ELT(x, NODE_SHIFT), &src->shift)) {
    return NODE_DAMAGED;
  }
  R_xlen_t bytes = XLENGTH(values);
  if (node ? bytes != static_cast<R_xlen_t>(sizeof(TSNode))
           : bytes % static_cast<R_xlen_t>(sizeof(TSNode)) != 0) {
    return NODE_DAMAGED;
  }
  int tree_problem = tree_read(VECTOR_ELT(x, NODE_TREE), src);
  if (tree_problem != NODE_OK) return tree_problem;
  src->bytes = RAW(values);
  src->count = bytes / static_cast<R_xlen_t>(sizeof(TSNode));
  src->list = list;

  static const unsigned char zeros[sizeof(TSNode)] = {0};
  for (R_xlen_t i = 0; i < src->count; i++) {
    TSNode n = node_at(*src, i);
    if (node_absent(n)) {
      if (node || std::memcmp(&n, zeros, sizeof n) != 0) return NODE_REPLACED;
    } else if (n.tree != src->tree_addr) {
      return values_restored(*src) ? NODE_RESTORED : NODE_REPLACED;
    }
  }
  if (REAL(seal)[0] != seal_of(src->bytes, src->count, src->serial, src->shift)) {
    // Sealed in another session, where the tree may have had this address.
    return values_restored(*src) ? NODE_RESTORED : NODE_REPLACED;
  }
  return NODE_OK;
}

// Says in R what is wrong with `x`, as the argument `arg` of the user's
// function, and never returns.
static void node_refuse(SEXP x, const char *arg, int problem, bool lists_ok) {
  SEXP ns = PROTECT(R_FindNamespace(PROTECT(Rf_mkString("quillmoss"))));
  SEXP arg_name = PROTECT(Rf_mkString(arg));
  SEXP code = PROTECT(Rf_ScalarInteger(problem));
  SEXP lists = PROTECT(Rf_ScalarLogical(lists_ok));
  // Quoted: a symbol or a call given as the node must reach R as a value.
  SEXP quoted = PROTECT(Rf_lang2(Rf_install("quote"), x));
  SEXP call = PROTECT(Rf_lang5(Rf_install("node_refused"), quoted, arg_name, code, lists));
  Rf_eval(call, ns);
  UNPROTECT(7);
  Rf_error("`%s` is not an intact quillmoss_node", arg);
}

// A node of a tree restored from a saved workspace: the R layer brings the
// tree back and finds the node again, as a node sealed anew (or says why it
// can't). Its values are copied into memory that lasts until the routine
// returns; its tree object is the one `x` keeps alive.
static node_source node_source_revived(SEXP x, const char *arg, bool lists_ok) {
  SEXP ns = PROTECT(R_FindNamespace(PROTECT(Rf_mkString("quillmoss"))));
  SEXP arg_name = PROTECT(Rf_mkString(arg));
  SEXP lists = PROTECT(Rf_ScalarLogical(lists_ok));
  SEXP quoted = PROTECT(Rf_lang2(Rf_install("quote"), x));
  SEXP call = PROTECT(Rf_lang4(Rf_install("node_revived"), quoted, arg_name, lists));
  SEXP revived = PROTECT(Rf_eval(call, ns));
  node_source src;
  if (node_source_read(revived, lists_ok, &src) != NODE_OK ||
      src.tree != VECTOR_ELT(x, NODE_TREE)) {
    Rf_error("internal error: a restored node was not found again");
  }
  size_t size = static_cast<size_t>(src.count) * sizeof(TSNode);
  unsigned char *copy = reinterpret_cast<unsigned char *>(R_alloc(size > 0 ? size : 1, 1));
  if (size > 0) std::memcpy(copy, src.bytes, size);
  src.bytes = copy;
  UNPROTECT(7);
  return src;
}

static node_source node_source_arg(SEXP x, const char *arg, bool lists_ok) {
  node_source src;
  int problem = node_source_read(x, lists_ok, &src);
  if (problem == NODE_RESTORED) return node_source_revived(x, arg, lists_ok);
  if (problem != NODE_OK) node_refuse(x, arg, problem, lists_ok);
  return src;
}

SEXP c_qm_node_problem(SEXP x, SEXP lists) {
  node_source src;
  return Rf_ScalarInteger(node_source_read(x, flag_arg(lists), &src));
}

SEXP c_node_object_ok(SEXP x) {
  node_source src;
  return bool_sexp(node_source_read(x, false, &src) == NODE_OK);
}

SEXP c_qm_handle_kind(SEXP handle) {
  if (TYPEOF(handle) != EXTPTRSXP) return Rf_ScalarString(NA_STRING);
  const char *kind = handle_kind_of(handle);
  if (kind == nullptr) return Rf_mkString("untagged");
  return Rf_mkString(kind[0] == '\0' ? "other" : kind);
}

// --- making objects -------------------------------------------------------------

static SEXP sealed_object(SEXP values, SEXP tree, double shift, double serial, bool list) {
  strings_init();
  SEXP x = PROTECT(Rf_allocVector(VECSXP, NODE_FIELDS));
  SET_VECTOR_ELT(x, NODE_VALUE, values);
  SET_VECTOR_ELT(x, NODE_TREE, tree);
  SET_VECTOR_ELT(x, NODE_SHIFT, Rf_ScalarReal(shift));
  R_xlen_t count = XLENGTH(values) / static_cast<R_xlen_t>(sizeof(TSNode));
  SET_VECTOR_ELT(x, NODE_SEAL, Rf_ScalarReal(seal_of(RAW(values), count, serial, shift)));
  Rf_setAttrib(x, R_NamesSymbol, list ? node_list_names : node_names);
  Rf_setAttrib(x, R_ClassSymbol, list ? node_list_class : node_class);
  UNPROTECT(1);
  return x;
}

static SEXP node_object(TSNode node, const node_source &src) {
  if (node_absent(node)) return R_NilValue;
  SEXP value = PROTECT(node_value(node));
  SEXP x = sealed_object(value, src.tree, src.shift, src.serial, false);
  UNPROTECT(1);
  return x;
}

SEXP node_object_make(SEXP values, SEXP tree, double shift, bool list) {
  node_source src;
  if (tree_read(tree, &src) != NODE_OK) Rf_error("internal error: not a live tree object");
  return sealed_object(values, tree, shift, src.serial, list);
}

SEXP node_list_make(SEXP values, SEXP tree, double shift) {
  node_source src;
  if (tree_read(tree, &src) != NODE_OK) Rf_error("internal error: not a live tree object");
  return sealed_object(values, tree, shift, src.serial, true);
}

node_parts node_parts_arg(SEXP x, const char *arg) {
  node_source src = node_source_arg(x, arg, false);
  node_parts object;
  object.node = node_at(src, 0);
  object.tree = src.tree;
  object.text = STRING_ELT(VECTOR_ELT(src.tree, TREE_TEXT), 0);
  object.shift = src.shift;
  return object;
}

static double shift_arg(SEXP shift) {
  double value;
  if (!shift_read(shift, &value)) {
    Rf_error("`shift` must be a whole number from 0 to 2147483647");
  }
  return value;
}

static node_source tree_source_arg(SEXP tree, SEXP shift) {
  node_source src;
  strings_init();
  if (tree_read(tree, &src) != NODE_OK) {
    Rf_error("`tree` must be a quillmoss_tree of a live tree");
  }
  src.shift = shift_arg(shift);
  return src;
}

SEXP c_qm_node_new(SEXP value, SEXP tree, SEXP shift) {
  node_source src = tree_source_arg(tree, shift);
  TSNode node = node_arg(value);
  if (node_absent(node) || node.tree != src.tree_addr) {
    Rf_error("`value` must be a node value of `tree`");
  }
  return node_object(node, src);
}

SEXP c_qm_node_list_new(SEXP values, SEXP tree, SEXP shift) {
  node_source src = tree_source_arg(tree, shift);
  R_xlen_t count;
  SEXP bytes;
  if (TYPEOF(values) == VECSXP) {
    count = XLENGTH(values);
    bytes = PROTECT(Rf_allocVector(RAWSXP, count * static_cast<R_xlen_t>(sizeof(TSNode))));
    std::memset(RAW(bytes), 0, static_cast<size_t>(XLENGTH(bytes)));
    for (R_xlen_t i = 0; i < count; i++) {
      SEXP value = VECTOR_ELT(values, i);
      if (value == R_NilValue) continue;
      TSNode node = node_arg(value);
      std::memcpy(RAW(bytes) + i * sizeof(TSNode), &node, sizeof node);
    }
  } else if (TYPEOF(values) == RAWSXP &&
             XLENGTH(values) % static_cast<R_xlen_t>(sizeof(TSNode)) == 0) {
    count = XLENGTH(values) / static_cast<R_xlen_t>(sizeof(TSNode));
    bytes = PROTECT(Rf_duplicate(values));
  } else {
    Rf_error("`values` must be a list of node values or a raw vector of them, not %s",
             describe(values));
  }
  src.bytes = RAW(bytes);
  for (R_xlen_t i = 0; i < count; i++) {
    TSNode node = node_at(src, i);
    if (!node_absent(node) && node.tree != src.tree_addr) {
      Rf_error("`values` must be node values of `tree`");
    }
    if (node_absent(node)) std::memset(RAW(bytes) + i * sizeof(TSNode), 0, sizeof(TSNode));
  }
  SEXP list = sealed_object(bytes, tree, src.shift, src.serial, true);
  UNPROTECT(1);
  return list;
}

// --- node lists --------------------------------------------------------------------

// `[[`: one node or NULL; with `i` NULL, every element as a plain list.
SEXP c_qm_node_list_elt(SEXP list, SEXP i) {
  node_source src = node_source_arg(list, "x", true);
  if (i == R_NilValue) {
    SEXP nodes = PROTECT(Rf_allocVector(VECSXP, src.count));
    for (R_xlen_t k = 0; k < src.count; k++) {
      SET_VECTOR_ELT(nodes, k, node_object(node_at(src, k), src));
    }
    UNPROTECT(1);
    return nodes;
  }
  double index = Rf_xlength(i) == 1 && (TYPEOF(i) == INTSXP || TYPEOF(i) == REALSXP)
                     ? Rf_asReal(i)
                     : NA_REAL;
  if (ISNAN(index) || index < 1 || index >= static_cast<double>(src.count) + 1) {
    Rf_error("subscript out of bounds");
  }
  return node_object(node_at(src, static_cast<R_xlen_t>(index) - 1), src);
}

// `[`: the elements at 1-based positions; NA or a position past the end
// gives an absent node, as `[` gives NULL for a plain list.
SEXP c_qm_node_list_subset(SEXP list, SEXP i) {
  node_source src = node_source_arg(list, "x", true);
  if (TYPEOF(i) != INTSXP && TYPEOF(i) != REALSXP) {
    Rf_error("`i` must be a vector of positions, not %s", describe(i));
  }
  R_xlen_t n = XLENGTH(i);
  SEXP bytes = PROTECT(Rf_allocVector(RAWSXP, n * static_cast<R_xlen_t>(sizeof(TSNode))));
  for (R_xlen_t k = 0; k < n; k++) {
    double index = TYPEOF(i) == INTSXP
                       ? (INTEGER(i)[k] == NA_INTEGER ? NA_REAL : INTEGER(i)[k])
                       : REAL(i)[k];
    unsigned char *to = RAW(bytes) + k * sizeof(TSNode);
    if (ISNAN(index) || index < 1 || index >= static_cast<double>(src.count) + 1) {
      std::memset(to, 0, sizeof(TSNode));
    } else {
      std::memcpy(to, src.bytes + (static_cast<R_xlen_t>(index) - 1) * sizeof(TSNode),
                  sizeof(TSNode));
    }
  }
  SEXP result = sealed_object(bytes, src.tree, src.shift, src.serial, true);
  UNPROTECT(1);
  return result;
}

// c(): nodes and node lists of one tree, at one shift.
SEXP c_qm_node_list_c(SEXP lists) {
  if (TYPEOF(lists) != VECSXP || XLENGTH(lists) == 0) {
    Rf_error("`...` must hold nodes or node lists");
  }
  R_xlen_t parts = XLENGTH(lists);
  R_xlen_t total = 0;
  node_source first = {nullptr, 0, false, R_NilValue, nullptr, 0, 0};
  for (R_xlen_t k = 0; k < parts; k++) {
    node_source src = node_source_arg(VECTOR_ELT(lists, k), "...", true);
    if (k == 0) first = src;
    if (src.tree_addr != first.tree_addr || src.shift != first.shift) {
      Rf_error("only nodes of the same tree (and the same root offset) can be combined");
    }
    total += src.count;
  }
  SEXP bytes = PROTECT(Rf_allocVector(RAWSXP, total * static_cast<R_xlen_t>(sizeof(TSNode))));
  R_xlen_t at = 0;
  for (R_xlen_t k = 0; k < parts; k++) {
    SEXP values = VECTOR_ELT(VECTOR_ELT(lists, k), NODE_VALUE);
    std::memcpy(RAW(bytes) + at, RAW(values), static_cast<size_t>(XLENGTH(values)));
    at += XLENGTH(values);
  }
  SEXP result = sealed_object(bytes, first.tree, first.shift, first.serial, true);
  UNPROTECT(1);
  return result;
}

// --- properties ----------------------------------------------------------------------

// The codes that R/node.R passes.
enum node_property {
  P_TYPE = 1, P_GRAMMAR_TYPE, P_SYMBOL, P_GRAMMAR_SYMBOL, P_IS_NAMED, P_IS_ERROR,
  P_IS_MISSING, P_IS_EXTRA, P_HAS_ERROR, P_START_BYTE, P_END_BYTE, P_START_POINT,
  P_END_POINT, P_CHILD_COUNT, P_NAMED_CHILD_COUNT, P_DESCENDANT_COUNT, P_PARSE_STATE,
  P_NEXT_PARSE_STATE, P_ID, P_TEXT, P_SEXPR, P_IS_NULL, P_LAST = P_IS_NULL
};

// A node's text, cut from its tree's text at its range moved back by the
// root's offset.
static SEXP node_text_of(TSNode node, const node_source &src) {
  SEXP text = STRING_ELT(VECTOR_ELT(src.tree, TREE_TEXT), 0);
  uint32_t length = static_cast<uint32_t>(LENGTH(text));
  uint32_t shift = static_cast<uint32_t>(src.shift);
  uint32_t start = ts_node_start_byte(node);
  uint32_t end = ts_node_end_byte(node);
  if (end <= start) return R_BlankString;
  if (start < shift || end - shift > length) {
    Rf_error("the tree's text has %u bytes but the node ends at byte %u: the tree's "
             "fields were changed",
             length, end - shift);
  }
  return Rf_mkCharLenCE(R_CHAR(text) + (start - shift), static_cast<int>(end - start),
                        CE_UTF8);
}

static SEXP property_one(int which, TSNode n, const node_source &src) {
  switch (which) {
    case P_TYPE: return name_sexp(ts_node_type(n));
    case P_GRAMMAR_TYPE: return name_sexp(ts_node_grammar_type(n));
    case P_SYMBOL: return u16_sexp(ts_node_symbol(n));
    case P_GRAMMAR_SYMBOL: return u16_sexp(ts_node_grammar_symbol(n));
    case P_IS_NAMED: return bool_sexp(ts_node_is_named(n));
    case P_IS_ERROR: return bool_sexp(ts_node_is_error(n));
    case P_IS_MISSING: return bool_sexp(ts_node_is_missing(n));
    case P_IS_EXTRA: return bool_sexp(ts_node_is_extra(n));
    case P_HAS_ERROR: return bool_sexp(ts_node_has_error(n));
    case P_START_BYTE: return u32_sexp(ts_node_start_byte(n));
    case P_END_BYTE: return u32_sexp(ts_node_end_byte(n));
    case P_START_POINT: return point_to_sexp(ts_node_start_point(n));
    case P_END_POINT: return point_to_sexp(ts_node_end_point(n));
    case P_CHILD_COUNT: return u32_sexp(ts_node_child_count(n));
    case P_NAMED_CHILD_COUNT: return u32_sexp(ts_node_named_child_count(n));
    case P_DESCENDANT_COUNT: return u32_sexp(ts_node_descendant_count(n));
    case P_PARSE_STATE: return u16_sexp(ts_node_parse_state(n));
    case P_NEXT_PARSE_STATE: return u16_sexp(ts_node_next_parse_state(n));
    case P_ID:
      return Rf_ScalarReal(static_cast<double>(reinterpret_cast<uintptr_t>(n.id)));
    case P_TEXT: return Rf_ScalarString(node_text_of(n, src));
    case P_SEXPR: return node_sexpr_string(n);
    case P_IS_NULL: return bool_sexp(false);
  }
  return R_NilValue;
}

static SEXPTYPE property_type(int which) {
  switch (which) {
    case P_TYPE: case P_GRAMMAR_TYPE: case P_TEXT: case P_SEXPR: return STRSXP;
    case P_IS_NAMED: case P_IS_ERROR: case P_IS_MISSING: case P_IS_EXTRA:
    case P_HAS_ERROR: case P_IS_NULL: return LGLSXP;
    case P_ID: return REALSXP;
    default: return INTSXP;
  }
}

// Type names repeat from node to node: the last string made for each name
// address is kept for the call, which spares the name cache's comparison.
struct type_memo {
  const char *name[64];
  SEXP value[64];
};

static SEXP type_charsxp(type_memo *memo, const char *name) {
  if (name == nullptr) return NA_STRING;
  size_t slot = (reinterpret_cast<uintptr_t>(name) >> 3) & 63;
  if (memo->name[slot] != name) {
    memo->value[slot] = STRING_ELT(name_sexp(name), 0);
    memo->name[slot] = name;
  }
  return memo->value[slot];
}

static SEXP property_list(int which, const node_source &src) {
  R_xlen_t n = src.count;
  if (which == P_START_POINT || which == P_END_POINT) {
    SEXP matrix = PROTECT(Rf_allocMatrix(INTSXP, static_cast<int>(n), 2));
    int *rows = INTEGER(matrix);
    int *columns = rows + n;
    for (R_xlen_t i = 0; i < n; i++) {
      TSNode node = node_at(src, i);
      if (node_absent(node)) {
        rows[i] = columns[i] = NA_INTEGER;
        continue;
      }
      TSPoint p = which == P_START_POINT ? ts_node_start_point(node) : ts_node_end_point(node);
      rows[i] = static_cast<int>(p.row);
      columns[i] = static_cast<int>(p.column);
    }
    SEXP dimnames = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(dimnames, 1, point_colnames);
    Rf_setAttrib(matrix, R_DimNamesSymbol, dimnames);
    UNPROTECT(2);
    return matrix;
  }
  SEXP result = PROTECT(Rf_allocVector(property_type(which), n));
  type_memo memo;
  std::memset(&memo, 0, sizeof memo);
  for (R_xlen_t i = 0; i < n; i++) {
    TSNode node = node_at(src, i);
    bool absent = node_absent(node);
    switch (which) {
      case P_TYPE:
        SET_STRING_ELT(result, i, absent ? NA_STRING : type_charsxp(&memo, ts_node_type(node)));
        break;
      case P_GRAMMAR_TYPE:
        SET_STRING_ELT(result, i,
                       absent ? NA_STRING : type_charsxp(&memo, ts_node_grammar_type(node)));
        break;
      case P_TEXT:
        SET_STRING_ELT(result, i, absent ? NA_STRING : node_text_of(node, src));
        break;
      case P_SEXPR:
        SET_STRING_ELT(result, i,
                       absent ? NA_STRING : STRING_ELT(node_sexpr_string(node), 0));
        break;
      case P_IS_NULL:
        LOGICAL(result)[i] = absent;
        break;
      case P_ID:
        REAL(result)[i] =
            absent ? NA_REAL : static_cast<double>(reinterpret_cast<uintptr_t>(node.id));
        break;
      default: {
        if (absent) {
          if (TYPEOF(result) == LGLSXP) LOGICAL(result)[i] = NA_LOGICAL;
          else INTEGER(result)[i] = NA_INTEGER;
          break;
        }
        // Scalars of the one-node path, read back: the runtime call is the
        // cost here, not the small vector.
        int value;
        switch (which) {
          case P_SYMBOL: value = ts_node_symbol(node); break;
          case P_GRAMMAR_SYMBOL: value = ts_node_grammar_symbol(node); break;
          case P_IS_NAMED: value = ts_node_is_named(node); break;
          case P_IS_ERROR: value = ts_node_is_error(node); break;
          case P_IS_MISSING: value = ts_node_is_missing(node); break;
          case P_IS_EXTRA: value = ts_node_is_extra(node); break;
          case P_HAS_ERROR: value = ts_node_has_error(node); break;
          case P_START_BYTE: value = static_cast<int>(ts_node_start_byte(node)); break;
          case P_END_BYTE: value = static_cast<int>(ts_node_end_byte(node)); break;
          case P_CHILD_COUNT: value = static_cast<int>(ts_node_child_count(node)); break;
          case P_NAMED_CHILD_COUNT:
            value = static_cast<int>(ts_node_named_child_count(node));
            break;
          case P_DESCENDANT_COUNT:
            value = static_cast<int>(ts_node_descendant_count(node));
            break;
          case P_PARSE_STATE: value = ts_node_parse_state(node); break;
          default: value = ts_node_next_parse_state(node); break;
        }
        if (TYPEOF(result) == LGLSXP) LOGICAL(result)[i] = value;
        else INTEGER(result)[i] = value;
      }
    }
  }
  UNPROTECT(1);
  return result;
}

static int code_arg(SEXP which, int last) {
  int code = Rf_asInteger(which);
  if (code == NA_INTEGER || code < 1 || code > last) {
    Rf_error("`which` must be a code from 1 to %d", last);
  }
  return code;
}

SEXP c_qm_node_prop(SEXP node, SEXP which) {
  node_source src = node_source_arg(node, "node", true);
  int code = code_arg(which, P_LAST);
  if (!src.list) return property_one(code, node_at(src, 0), src);
  return property_list(code, src);
}

// --- navigation ------------------------------------------------------------------------

enum node_move {
  M_PARENT = 1, M_NEXT_SIBLING, M_PREV_SIBLING, M_NEXT_NAMED_SIBLING, M_PREV_NAMED_SIBLING,
  M_CHILD, M_NAMED_CHILD, M_CHILD_BY_FIELD, M_CHILD_BY_FIELD_ID, M_FIRST_CHILD_FOR_BYTE,
  M_FIRST_NAMED_CHILD_FOR_BYTE, M_DESCENDANT_FOR_BYTE_RANGE,
  M_NAMED_DESCENDANT_FOR_BYTE_RANGE, M_DESCENDANT_FOR_POINT_RANGE,
  M_NAMED_DESCENDANT_FOR_POINT_RANGE, M_LAST = M_NAMED_DESCENDANT_FOR_POINT_RANGE
};

// An element of a numeric argument as an unsigned 32-bit position; the R
// layer has checked the range, so this only keeps the conversion defined.
static uint32_t u32_elt(SEXP x, R_xlen_t k) {
  if (Rf_xlength(x) <= k) Rf_error("a position argument is too short");
  if (TYPEOF(x) == INTSXP) return static_cast<uint32_t>(INTEGER(x)[k]);
  if (TYPEOF(x) == REALSXP) {
    double value = REAL(x)[k];
    if (!(value >= 0 && value <= 4294967295.0)) return UINT32_MAX;
    return static_cast<uint32_t>(value);
  }
  Rf_error("a position argument must be numeric, not %s", describe(x));
}

struct move_args {
  uint32_t first, second;
  TSPoint start, end;
  const char *name;
  uint32_t name_length;
};

static TSNode move_one(int which, TSNode n, const move_args &a) {
  switch (which) {
    case M_PARENT: return ts_node_parent(n);
    case M_NEXT_SIBLING: return ts_node_next_sibling(n);
    case M_PREV_SIBLING: return ts_node_prev_sibling(n);
    case M_NEXT_NAMED_SIBLING: return ts_node_next_named_sibling(n);
    case M_PREV_NAMED_SIBLING: return ts_node_prev_named_sibling(n);
    case M_CHILD: return ts_node_child(n, a.first);
    case M_NAMED_CHILD: return ts_node_named_child(n, a.first);
    case M_CHILD_BY_FIELD: return ts_node_child_by_field_name(n, a.name, a.name_length);
    case M_CHILD_BY_FIELD_ID:
      return ts_node_child_by_field_id(n, static_cast<TSFieldId>(a.first));
    case M_FIRST_CHILD_FOR_BYTE: return ts_node_first_child_for_byte(n, a.first);
    case M_FIRST_NAMED_CHILD_FOR_BYTE: return ts_node_first_named_child_for_byte(n, a.first);
    case M_DESCENDANT_FOR_BYTE_RANGE:
      return ts_node_descendant_for_byte_range(n, a.first, a.second);
    case M_NAMED_DESCENDANT_FOR_BYTE_RANGE:
      return ts_node_named_descendant_for_byte_range(n, a.first, a.second);
    case M_DESCENDANT_FOR_POINT_RANGE:
      return ts_node_descendant_for_point_range(n, a.start, a.end);
    default: return ts_node_named_descendant_for_point_range(n, a.start, a.end);
  }
}

// The runtime finds a node's parent, and so its siblings, by descending
// from the tree's own root, whose positions carry no offset: from a node of
// a root taken with an offset that descent compares positions of two kinds
// and lands on a node of the wrong kind. These moves are therefore made
// from the node's twin under the tree's own root (same subtree, positions
// without the offset) and their result moved as an offset root moves
// positions: bytes by the shift, rows by the offset's row, columns by the
// offset's column on the first row only.
struct node_offset {
  uint32_t bytes;
  TSPoint point;
};

static TSNode node_moved(TSNode n, const node_offset &by) {
  if (node_absent(n)) return n;
  n.context[0] += by.bytes;
  if (n.context[1] == 0) n.context[2] += by.point.column;
  n.context[1] += by.point.row;
  return n;
}

// The twin of `n` and its parent (null for the root) under the tree's own
// root, found by the runtime's own descent, and the offset between them.
// The offset's column shows only on a node that starts on the first row;
// for a node on a later row it is taken as 0. False when `n` is not found,
// as for a value whose positions were never those of its tree.
static bool node_twin(TSNode n, uint32_t shift, TSNode *twin, TSNode *parent,
                      node_offset *by) {
  if (n.context[0] < shift) return false;
  TSNode probe = n;
  probe.context[0] -= shift;
  TSNode at = ts_tree_root_node(n.tree);
  std::memset(parent, 0, sizeof *parent);
  if (at.id != n.id) {
    for (;;) {
      TSNode next = ts_node_child_with_descendant(at, probe);
      if (ts_node_is_null(next) || next.id == at.id) return false;
      if (next.id == n.id) {
        *parent = at;
        at = next;
        break;
      }
      at = next;
    }
  }
  *twin = at;
  TSPoint moved = ts_node_start_point(n);
  TSPoint own = ts_node_start_point(at);
  if (at.context[0] != probe.context[0] || moved.row < own.row ||
      (own.row == 0 && moved.column < own.column)) {
    return false;
  }
  by->bytes = shift;
  by->point.row = moved.row - own.row;
  by->point.column = own.row == 0 ? moved.column - own.column : 0;
  return true;
}

static bool move_upward(int which) {
  return which >= M_PARENT && which <= M_PREV_NAMED_SIBLING;
}

static TSNode move_from_twin(int which, TSNode n, uint32_t shift, const move_args &a) {
  TSNode twin, parent;
  node_offset by;
  if (!node_twin(n, shift, &twin, &parent, &by)) return move_one(which, n, a);
  if (by.bytes == 0 && by.point.row == 0 && by.point.column == 0) {
    return which == M_PARENT ? parent : move_one(which, n, a);
  }
  return node_moved(which == M_PARENT ? parent : move_one(which, twin, a), by);
}

// `a` and `b`: a 1-based child index, a field name or identifier, a byte,
// two bytes or two points, by move.
SEXP c_qm_node_nav(SEXP node, SEXP which, SEXP a, SEXP b) {
  node_source src = node_source_arg(node, "node", true);
  int code = code_arg(which, M_LAST);
  move_args args = {0, 0, {0, 0}, {0, 0}, nullptr, 0};
  switch (code) {
    case M_CHILD:
    case M_NAMED_CHILD: args.first = u32_elt(a, 0) - 1; break;
    case M_CHILD_BY_FIELD:
      args.name = R_CHAR(string_arg(a, "name"));
      args.name_length = static_cast<uint32_t>(std::strlen(args.name));
      break;
    case M_CHILD_BY_FIELD_ID:
    case M_FIRST_CHILD_FOR_BYTE:
    case M_FIRST_NAMED_CHILD_FOR_BYTE: args.first = u32_elt(a, 0); break;
    case M_DESCENDANT_FOR_BYTE_RANGE:
    case M_NAMED_DESCENDANT_FOR_BYTE_RANGE:
      args.first = u32_elt(a, 0);
      args.second = u32_elt(b, 0);
      break;
    case M_DESCENDANT_FOR_POINT_RANGE:
    case M_NAMED_DESCENDANT_FOR_POINT_RANGE:
      args.start = {u32_elt(a, 0), u32_elt(a, 1)};
      args.end = {u32_elt(b, 0), u32_elt(b, 1)};
      break;
    default: break;
  }
  bool upward = move_upward(code);
  uint32_t shift = static_cast<uint32_t>(src.shift);
  auto move = [&](TSNode n) {
    return upward ? move_from_twin(code, n, shift, args) : move_one(code, n, args);
  };
  if (!src.list) return node_object(move(node_at(src, 0)), src);

  SEXP bytes = PROTECT(Rf_allocVector(RAWSXP, src.count * static_cast<R_xlen_t>(sizeof(TSNode))));
  for (R_xlen_t i = 0; i < src.count; i++) {
    TSNode from = node_at(src, i);
    TSNode to = node_absent(from) ? from : move(from);
    if (node_absent(to)) std::memset(&to, 0, sizeof to);
    std::memcpy(RAW(bytes) + i * sizeof(TSNode), &to, sizeof to);
  }
  SEXP result = sealed_object(bytes, src.tree, src.shift, src.serial, true);
  UNPROTECT(1);
  return result;
}

// Children with a cursor: asking the runtime for child i is linear in i.
struct children_walk {
  TSTreeCursor cursor;
  bool named;
  uint32_t count;
  unsigned char *to;
};

static SEXP children_walk_run(void *data) {
  children_walk *walk = static_cast<children_walk *>(data);
  uint32_t i = 0;
  if (walk->count > 0 && ts_tree_cursor_goto_first_child(&walk->cursor)) {
    do {
      TSNode child = ts_tree_cursor_current_node(&walk->cursor);
      if (walk->named && !ts_node_is_named(child)) continue;
      std::memcpy(walk->to + (i++) * sizeof(TSNode), &child, sizeof child);
    } while (i < walk->count && ts_tree_cursor_goto_next_sibling(&walk->cursor));
  }
  return R_NilValue;
}

static void children_walk_cleanup(void *data) {
  ts_tree_cursor_delete(&static_cast<children_walk *>(data)->cursor);
}

SEXP c_qm_node_children(SEXP node, SEXP named) {
  node_source src = node_source_arg(node, "node", false);
  TSNode n = node_at(src, 0);
  children_walk walk;
  walk.named = flag_arg(named);
  walk.count = walk.named ? ts_node_named_child_count(n) : ts_node_child_count(n);
  SEXP bytes = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(walk.count) *
                                                 static_cast<R_xlen_t>(sizeof(TSNode))));
  std::memset(RAW(bytes), 0, static_cast<size_t>(XLENGTH(bytes)));
  walk.to = RAW(bytes);
  walk.cursor = ts_tree_cursor_new(n);
  R_ExecWithCleanup(children_walk_run, &walk, children_walk_cleanup, &walk);
  SEXP result = sealed_object(bytes, src.tree, src.shift, src.serial, true);
  UNPROTECT(1);
  return result;
}

// Field names of children: of the children at the 1-based indices `i` of
// one node, or of child `i` of every node of a list.
SEXP c_qm_node_field_name(SEXP node, SEXP i, SEXP named) {
  node_source src = node_source_arg(node, "node", true);
  bool only_named = flag_arg(named);
  auto field = [only_named](TSNode n, uint32_t index) -> SEXP {
    const char *name = only_named ? ts_node_field_name_for_named_child(n, index)
                                  : ts_node_field_name_for_child(n, index);
    return name == nullptr ? NA_STRING : STRING_ELT(name_sexp(name), 0);
  };
  if (!src.list) {
    TSNode n = node_at(src, 0);
    R_xlen_t count = Rf_xlength(i);
    SEXP result = PROTECT(Rf_allocVector(STRSXP, count));
    for (R_xlen_t k = 0; k < count; k++) SET_STRING_ELT(result, k, field(n, u32_elt(i, k) - 1));
    UNPROTECT(1);
    return result;
  }
  uint32_t index = u32_elt(i, 0) - 1;
  SEXP result = PROTECT(Rf_allocVector(STRSXP, src.count));
  for (R_xlen_t k = 0; k < src.count; k++) {
    TSNode n = node_at(src, k);
    SET_STRING_ELT(result, k, node_absent(n) ? NA_STRING : field(n, index));
  }
  UNPROTECT(1);
  return result;
}

// --- identity ----------------------------------------------------------------------------

// Pairs of two arguments, R's recycling: the longer length, or 0 when
// either is empty.
static R_xlen_t recycled_length(const node_source &a, const node_source &b) {
  if (a.count == 0 || b.count == 0) return 0;
  return a.count > b.count ? a.count : b.count;
}

// Same node of the same tree, as the runtime compares nodes: a root taken
// with an offset is the same node as the root taken without.
SEXP c_qm_node_equal(SEXP e1, SEXP e2) {
  node_source a = node_source_arg(e1, "e1", true);
  node_source b = node_source_arg(e2, "e2", true);
  R_xlen_t n = recycled_length(a, b);
  SEXP result = PROTECT(Rf_allocVector(LGLSXP, n));
  for (R_xlen_t i = 0; i < n; i++) {
    TSNode x = node_at(a, i % a.count);
    TSNode y = node_at(b, i % b.count);
    LOGICAL(result)[i] = node_absent(x) || node_absent(y) ? NA_LOGICAL : ts_node_eq(x, y);
  }
  UNPROTECT(1);
  return result;
}

// Whether `of` is a proper ancestor of `node`: the runtime finds a node's
// parent by descending from the root with ts_node_child_with_descendant, and
// this descends the same way from `of`, so the two agree.
static bool is_ancestor(TSNode node, TSNode of) {
  if (node.tree != of.tree || ts_node_eq(node, of)) return false;
  if (ts_node_start_byte(node) < ts_node_start_byte(of) ||
      ts_node_end_byte(node) > ts_node_end_byte(of)) {
    return false;
  }
  TSNode at = of;
  for (;;) {
    TSNode next = ts_node_child_with_descendant(at, node);
    if (ts_node_is_null(next)) return false;
    if (next.id == node.id) return true;
    if (next.id == at.id) return false;
    at = next;
  }
}

SEXP c_qm_node_is_ancestor(SEXP node, SEXP of) {
  node_source a = node_source_arg(node, "node", true);
  node_source b = node_source_arg(of, "of", true);
  R_xlen_t n = recycled_length(a, b);
  SEXP result = PROTECT(Rf_allocVector(LGLSXP, n));
  for (R_xlen_t i = 0; i < n; i++) {
    TSNode x = node_at(a, i % a.count);
    TSNode y = node_at(b, i % b.count);
    if (node_absent(x) || node_absent(y)) {
      LOGICAL(result)[i] = NA_LOGICAL;
      continue;
    }
    // The descent compares bytes: `node` is put in the bytes of `of`'s root.
    uint64_t start = static_cast<uint64_t>(x.context[0]) + static_cast<uint64_t>(b.shift);
    if (start < a.shift || start - static_cast<uint64_t>(a.shift) > UINT32_MAX) {
      LOGICAL(result)[i] = false;
      continue;
    }
    x.context[0] = static_cast<uint32_t>(start - static_cast<uint64_t>(a.shift));
    LOGICAL(result)[i] = is_ancestor(x, y);
  }
  UNPROTECT(1);
  return result;
}
