// Handles, finalizers and the conversions between R values and runtime
// records that every routine shares.
#include "quillmoss.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>

const char *describe(SEXP x) {
  static char buffer[64];
  const char *what;
  switch (TYPEOF(x)) {
    case NILSXP: return "NULL";
    case LGLSXP: what = "logical vector"; break;
    case INTSXP: what = Rf_isFactor(x) ? "factor" : "integer vector"; break;
    case REALSXP: what = "double vector"; break;
    case CPLXSXP: what = "complex vector"; break;
    case STRSXP: what = "character vector"; break;
    case VECSXP: what = "list"; break;
    case RAWSXP:
      std::snprintf(buffer, sizeof buffer, "a raw vector of length %lld",
                    static_cast<long long>(XLENGTH(x)));
      return buffer;
    case EXTPTRSXP: return "an external pointer";
    case ENVSXP: return "an environment";
    case CLOSXP:
    case BUILTINSXP:
    case SPECIALSXP: return "a function";
    case SYMSXP: return "a symbol";
    case LANGSXP: return "a call";
    default:
      std::snprintf(buffer, sizeof buffer, "an object of type %s",
                    Rf_type2char(TYPEOF(x)));
      return buffer;
  }
  if (XLENGTH(x) == 0) {
    std::snprintf(buffer, sizeof buffer, "an empty %s", what);
  } else {
    std::snprintf(buffer, sizeof buffer, "a%s %s",
                  std::strchr("aeiou", what[0]) ? "n" : "", what);
  }
  return buffer;
}

// Handles made here carry a tag naming their kind, so that a handle passed
// where another kind belongs is refused instead of handed to the runtime as
// the wrong object. The tags are symbols, which R never collects, so a tag
// is told by its address. Languages come from grammar modules, which may be
// written by others and tag their handles as they like (ours leave the tag
// NULL): a language is any handle whose tag names none of our other kinds.
struct handle_kind_entry {
  const char *kind;
  const char *tag_name;
  SEXP tag;
};
static handle_kind_entry handle_kinds[] = {
    {"parser", "quillmoss_parser", nullptr},
    {"tree", "quillmoss_tree", nullptr},
    {"cursor", "quillmoss_cursor", nullptr},
    {"query", "quillmoss_query", nullptr},
    {"language", nullptr, nullptr},
};
static const int handle_kind_count =
    static_cast<int>(sizeof handle_kinds / sizeof handle_kinds[0]);

static handle_kind_entry *handle_kind_find(const char *kind) {
  for (int k = 0; k < handle_kind_count; k++) {
    if (std::strcmp(handle_kinds[k].kind, kind) == 0) {
      if (handle_kinds[k].tag == nullptr && handle_kinds[k].tag_name != nullptr) {
        handle_kinds[k].tag = Rf_install(handle_kinds[k].tag_name);
      }
      return &handle_kinds[k];
    }
  }
  Rf_error("internal error: unknown handle kind \"%s\"", kind);
}

SEXP handle_tag(const char *kind) { return handle_kind_find(kind)->tag; }

const char *handle_kind_of(SEXP handle) {
  SEXP tag = R_ExternalPtrTag(handle);
  if (tag == R_NilValue) return nullptr;
  for (int k = 0; k < handle_kind_count; k++) {
    if (handle_kinds[k].tag_name == nullptr) continue;
    if (tag == handle_kind_find(handle_kinds[k].kind)->tag) return handle_kinds[k].kind;
  }
  return "";
}

void handle_check_kind(SEXP handle, const char *kind) {
  if (TYPEOF(handle) != EXTPTRSXP) {
    Rf_error("%s handle must be an external pointer, not %s", kind,
             describe(handle));
  }
  handle_kind_entry *expected = handle_kind_find(kind);
  SEXP tag = R_ExternalPtrTag(handle);
  if (tag == expected->tag) return;
  const char *given = handle_kind_of(handle);
  if (expected->tag == nullptr && (given == nullptr || given[0] == '\0')) return;
  if (given == nullptr) {
    Rf_error("`%s` must be a %s handle, not an untagged external pointer", kind, kind);
  }
  if (given[0] == '\0') {
    Rf_error("`%s` must be a %s handle, not an external pointer of another package",
             kind, kind);
  }
  Rf_error("`%s` must be a %s handle, not a%s %s handle", kind, kind,
           given[0] == 'a' || given[0] == 'e' || given[0] == 'i' || given[0] == 'o' ||
                   given[0] == 'u'
               ? "n"
               : "",
           given);
}

void *handle_addr(SEXP handle, const char *kind) {
  handle_check_kind(handle, kind);
  void *addr = R_ExternalPtrAddr(handle);
  if (addr == nullptr) {
    Rf_error("%s has been freed", kind);
  }
  return addr;
}

// A tree handle also gets a number of its own in its protected value, never
// reused in the session: the seal of a node includes it, so a node can't be
// carried over to a later tree that the allocator put at the same address.
static double tree_serial_last = 0;

SEXP make_handle(void *addr, const char *kind, SEXP prot, R_CFinalizer_t finalizer) {
  SEXP tag = handle_tag(kind);
  if (std::strcmp(kind, "tree") == 0 && prot == R_NilValue) {
    prot = Rf_ScalarReal(++tree_serial_last);
  }
  PROTECT(prot);
  SEXP handle = PROTECT(R_MakeExternalPtr(addr, tag, prot));
  if (finalizer != nullptr) {
    R_RegisterCFinalizer(handle, finalizer);
  }
  // What lets a saved tree's nodes be found again (revive.cpp).
  if (std::strcmp(kind, "tree") == 0 && TYPEOF(prot) == REALSXP) {
    saved_marker_attach(handle, prot);
  }
  UNPROTECT(2);
  return handle;
}

// Each finalizer releases first and clears after, so a second run (a handle
// finalized twice, or one restored from a saved workspace) finds nothing.
// Once the runtime is poisoned (runtime.cpp) they leak instead.
void parser_finalizer(SEXP handle) {
  void *addr = R_ExternalPtrAddr(handle);
  if (addr == nullptr || runtime_poisoned()) return;
  ts_parser_delete(static_cast<TSParser *>(addr));
  R_ClearExternalPtr(handle);
}

void tree_finalizer(SEXP handle) {
  void *addr = R_ExternalPtrAddr(handle);
  if (addr == nullptr || runtime_poisoned()) return;
  ts_tree_delete(static_cast<TSTree *>(addr));
  R_ClearExternalPtr(handle);
  runtime_tree_dropped();
}

void cursor_finalizer(SEXP handle) {
  void *addr = R_ExternalPtrAddr(handle);
  if (addr == nullptr || runtime_poisoned()) return;
  ts_tree_cursor_delete(static_cast<TSTreeCursor *>(addr));
  std::free(addr);
  R_ClearExternalPtr(handle);
}

void query_finalizer(SEXP handle) {
  void *addr = R_ExternalPtrAddr(handle);
  if (addr == nullptr || runtime_poisoned()) return;
  ts_query_delete(static_cast<TSQuery *>(addr));
  R_ClearExternalPtr(handle);
}

TSNode node_arg(SEXP node) {
  // Copying 32 bytes out of anything else would read past its end.
  if (TYPEOF(node) != RAWSXP || XLENGTH(node) != sizeof(TSNode)) {
    Rf_error("`node` must be a node value (a raw vector of 32 bytes), not %s",
             describe(node));
  }
  TSNode result;
  std::memcpy(&result, RAW(node), sizeof result);
  return result;
}

SEXP node_value(TSNode node) {
  SEXP value = PROTECT(Rf_allocVector(RAWSXP, sizeof node));
  std::memcpy(RAW(value), &node, sizeof node);
  UNPROTECT(1);
  return value;
}

SEXP node_to_sexp(TSNode node) {
  if (ts_node_is_null(node)) return R_NilValue;
  return node_value(node);
}

SEXP point_to_sexp(TSPoint point) {
  SEXP value = PROTECT(Rf_allocVector(INTSXP, 2));
  INTEGER(value)[0] = static_cast<int>(point.row);
  INTEGER(value)[1] = static_cast<int>(point.column);
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(names, 0, Rf_mkChar("row"));
  SET_STRING_ELT(names, 1, Rf_mkChar("column"));
  Rf_setAttrib(value, R_NamesSymbol, names);
  UNPROTECT(2);
  return value;
}

SEXP string_arg(SEXP x, const char *what) {
  if (TYPEOF(x) != STRSXP || XLENGTH(x) < 1) {
    Rf_error("`%s` must be a character vector with at least one element, "
             "not %s",
             what, describe(x));
  }
  return STRING_ELT(x, 0);
}

uint32_t u32_arg(SEXP x) { return static_cast<uint32_t>(Rf_asInteger(x)); }

uint16_t u16_arg(SEXP x) {
  return static_cast<uint16_t>(static_cast<uint32_t>(Rf_asInteger(x)));
}

uint32_t u32_from_double(double x, const char *what) {
  // Truncation toward zero, low 32 bits kept. Converting a value that has no
  // 64-bit integer (NA, NaN, infinity, beyond 2^63) is undefined in C++, so
  // such a value is refused rather than handed on.
  if (!std::isfinite(x) || std::fabs(x) >= 9223372036854775808.0) {
    Rf_error("`%s` must be a finite number, not %s", what,
             ISNA(x) ? "NA" : (std::isnan(x) ? "NaN" : "an infinite or huge number"));
  }
  return static_cast<uint32_t>(static_cast<int64_t>(x));
}

bool flag_arg(SEXP x) { return Rf_asLogical(x) != 0; }

// Type and field names come from the grammars' static tables and are asked
// for in loops, one node at a time, where making a fresh string for every
// answer would be most of a call's cost. So each name's R string is made
// once and handed out again, marked so that R copies it before any change
// (as R does with its own TRUE and FALSE). The cache is keyed by the name's
// address, and the bytes are compared too: a grammar's library can be
// unloaded and another one loaded where it was.
static const unsigned name_cache_bits = 10;
struct name_cache_entry {
  const char *name;   // the runtime's address of the name
  const char *bytes;  // the cached string's own bytes
  SEXP value;         // kept alive by name_cache_values
};
static name_cache_entry name_cache[1u << name_cache_bits];
static SEXP name_cache_values = nullptr;

SEXP name_sexp(const char *name) {
  if (name == nullptr) return Rf_ScalarString(NA_STRING);
  uint64_t address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(name));
  size_t slot = static_cast<size_t>((address * UINT64_C(0x9E3779B97F4A7C15)) >>
                                    (64 - name_cache_bits));
  name_cache_entry &entry = name_cache[slot];
  if (entry.name == name && std::strcmp(entry.bytes, name) == 0) return entry.value;

  if (name_cache_values == nullptr) {
    name_cache_values = Rf_allocVector(VECSXP, 1 << name_cache_bits);
    R_PreserveObject(name_cache_values);
  }
  SEXP fresh = PROTECT(Rf_ScalarString(Rf_mkCharCE(name, CE_UTF8)));
  MARK_NOT_MUTABLE(fresh);
  SET_VECTOR_ELT(name_cache_values, static_cast<R_xlen_t>(slot), fresh);
  entry.name = name;
  entry.bytes = R_CHAR(STRING_ELT(fresh, 0));
  entry.value = fresh;
  UNPROTECT(1);
  return fresh;
}
