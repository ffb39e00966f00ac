// Character columns of few distinct values: the file column of a table of
// many files, and the type and field columns of a descendant table made on
// threads. Made as plain vectors, each costs a pointer a row written on the
// R thread, after the threads are done, into pages the system hands out one
// fault at a time; that was a third of the time after the threads joined.
// Kept as the distinct strings and, per row, which one, they cost nothing
// to make and a quarter of the memory or less.
//
// data1 is list(values, codes, ends, last):
// - values: the distinct strings (a STRSXP, NA allowed);
// - codes: per row, the index of its value as a uint16 (a raw vector of
//   two bytes a row), or NULL;
// - ends: with no codes, per value the row after its run (a double vector,
//   not decreasing): value k fills rows ends[k - 1] to ends[k] - 1;
// - last: the run found last (an integer vector of one), since rows are
//   mostly read in order.
// None of them changes once made, but `last`. data2: NULL, or every cell,
// once code read the cells through a pointer or changed one: from then on
// the cells are as R left them, and the column is saved as they are.
//
// The number columns of such a table (integer and logical) live outside
// R's heap, in memory of their own. Allocated in R's heap, 130 MB of
// columns for a code base of 13 MB made R collect its heap twice, each
// time marking everything the session holds (a third of a second after
// base R's parse data had filled it); held by a column, the memory is
// freed when R collects the column. R does not count it, so a dropped
// table's numbers may wait for a collection that R's own allocations
// bring. The columns read and change as R's own vectors, through the
// pointer to their memory, and are saved as them.
#include "quillmoss.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <R_ext/Altrep.h>

namespace {

enum { NAMES_VALUES, NAMES_CODES, NAMES_ENDS, NAMES_LAST, NAMES_PARTS };

R_altrep_class_t names_class;

SEXP names_part(SEXP x, int part) { return VECTOR_ELT(R_altrep_data1(x), part); }

R_xlen_t names_length(SEXP x) {
  SEXP codes = names_part(x, NAMES_CODES);
  if (codes != R_NilValue) return XLENGTH(codes) / 2;
  SEXP ends = names_part(x, NAMES_ENDS);
  R_xlen_t runs = XLENGTH(ends);
  return runs == 0 ? 0 : static_cast<R_xlen_t>(REAL(ends)[runs - 1]);
}

const uint16_t *names_codes(SEXP codes) {
  return reinterpret_cast<const uint16_t *>(RAW(codes));
}

// The run that holds row i: the first whose end lies after it.
R_xlen_t names_run_of(SEXP x, R_xlen_t i) {
  SEXP ends = names_part(x, NAMES_ENDS);
  const double *end = REAL(ends);
  const double row = static_cast<double>(i);
  int *last = INTEGER(names_part(x, NAMES_LAST));
  R_xlen_t k = *last;
  if (end[k] > row && (k == 0 || end[k - 1] <= row)) return k;
  R_xlen_t low = 0, high = XLENGTH(ends) - 1;
  while (low < high) {
    R_xlen_t middle = low + (high - low) / 2;
    if (end[middle] > row) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  *last = static_cast<int>(low);
  return low;
}

SEXP names_value(SEXP x, R_xlen_t i) {
  SEXP values = names_part(x, NAMES_VALUES);
  SEXP codes = names_part(x, NAMES_CODES);
  if (codes != R_NilValue) return STRING_ELT(values, names_codes(codes)[i]);
  return STRING_ELT(values, names_run_of(x, i));
}

SEXP names_elt(SEXP x, R_xlen_t i) {
  SEXP cells = R_altrep_data2(x);
  if (cells != R_NilValue) return STRING_ELT(cells, i);
  return names_value(x, i);
}

SEXP names_cells(SEXP x) {
  SEXP cells = R_altrep_data2(x);
  if (cells != R_NilValue) return cells;
  const R_xlen_t n = names_length(x);
  cells = PROTECT(Rf_allocVector(STRSXP, n));
  SEXP values = names_part(x, NAMES_VALUES);
  SEXP codes = names_part(x, NAMES_CODES);
  if (codes != R_NilValue) {
    const uint16_t *code = names_codes(codes);
    for (R_xlen_t i = 0; i < n; i++) SET_STRING_ELT(cells, i, STRING_ELT(values, code[i]));
  } else {
    const double *end = REAL(names_part(x, NAMES_ENDS));
    R_xlen_t row = 0;
    for (R_xlen_t k = 0; row < n; k++) {
      SEXP value = STRING_ELT(values, k);
      for (; row < static_cast<R_xlen_t>(end[k]); row++) SET_STRING_ELT(cells, row, value);
    }
  }
  R_set_altrep_data2(x, cells);
  UNPROTECT(1);
  return cells;
}

void *names_dataptr(SEXP x, Rboolean /* writeable */) {
  return const_cast<SEXP *>(STRING_PTR_RO(names_cells(x)));
}

const void *names_dataptr_or_null(SEXP x) {
  SEXP cells = R_altrep_data2(x);
  return cells == R_NilValue ? nullptr : STRING_PTR_RO(cells);
}

void names_set_elt(SEXP x, R_xlen_t i, SEXP value) { SET_STRING_ELT(names_cells(x), i, value); }

int names_no_na(SEXP x) {
  if (R_altrep_data2(x) != R_NilValue) return 0;
  SEXP values = names_part(x, NAMES_VALUES);
  for (R_xlen_t k = 0; k < XLENGTH(values); k++) {
    if (STRING_ELT(values, k) == NA_STRING) return 0;
  }
  return 1;
}

Rboolean names_inspect(SEXP x, int /* pre */, int /* deep */, int /* pvec */,
                       void (* /* inspect_subtree */)(SEXP, int, int, int)) {
  const R_xlen_t values = XLENGTH(names_part(x, NAMES_VALUES));
  Rprintf(" quillmoss repeated strings (%lld value%s, %s%s)\n", static_cast<long long>(values),
          values == 1 ? "" : "s", names_part(x, NAMES_CODES) != R_NilValue ? "coded" : "runs",
          R_altrep_data2(x) != R_NilValue ? "; expanded" : "");
  return TRUE;
}

// Saved as its values and codes or runs, unless R has its cells.
SEXP names_serialized_state(SEXP x) {
  if (R_altrep_data2(x) != R_NilValue) return nullptr;
  SEXP state = PROTECT(Rf_allocVector(VECSXP, 3));
  for (int part = 0; part < 3; part++) SET_VECTOR_ELT(state, part, names_part(x, part));
  UNPROTECT(1);
  return state;
}

[[noreturn]] void names_damaged() {
  Rf_error("a saved character column of quillmoss is damaged: its rows name values it "
           "does not hold");
}

SEXP names_make(SEXP values, SEXP codes, SEXP ends) {
  SEXP parts = PROTECT(Rf_allocVector(VECSXP, NAMES_PARTS));
  SET_VECTOR_ELT(parts, NAMES_VALUES, values);
  SET_VECTOR_ELT(parts, NAMES_CODES, codes);
  SET_VECTOR_ELT(parts, NAMES_ENDS, ends);
  SET_VECTOR_ELT(parts, NAMES_LAST, Rf_ScalarInteger(0));
  MARK_NOT_MUTABLE(values);
  MARK_NOT_MUTABLE(codes);
  MARK_NOT_MUTABLE(ends);
  SEXP column = R_new_altrep(names_class, parts, R_NilValue);
  UNPROTECT(1);
  return column;
}

// Runs of `counts` rows (whole numbers from 0, any type R counts with):
// their ends, checked; NULL when they are not counts.
SEXP runs_ends(SEXP counts, R_xlen_t runs) {
  if ((TYPEOF(counts) != INTSXP && TYPEOF(counts) != REALSXP) || XLENGTH(counts) != runs) {
    return R_NilValue;
  }
  SEXP ends = PROTECT(Rf_allocVector(REALSXP, runs));
  double at = 0;
  for (R_xlen_t k = 0; k < runs; k++) {
    double count = TYPEOF(counts) == INTSXP
                       ? (INTEGER(counts)[k] == NA_INTEGER ? -1 : INTEGER(counts)[k])
                       : REAL(counts)[k];
    if (!(count >= 0) || count != std::floor(count)) {
      UNPROTECT(1);
      return R_NilValue;
    }
    at += count;
    REAL(ends)[k] = at;
  }
  UNPROTECT(1);
  return at > static_cast<double>(R_XLEN_T_MAX) ? R_NilValue : ends;
}

// A saved state is outside input: every row must name a value it holds.
SEXP names_unserialize(SEXP /* class */, SEXP state) {
  if (TYPEOF(state) != VECSXP || XLENGTH(state) != 3) names_damaged();
  SEXP values = VECTOR_ELT(state, NAMES_VALUES);
  SEXP codes = VECTOR_ELT(state, NAMES_CODES);
  SEXP ends = VECTOR_ELT(state, NAMES_ENDS);
  if (TYPEOF(values) != STRSXP) names_damaged();
  const R_xlen_t n_values = XLENGTH(values);
  if (codes != R_NilValue) {
    if (TYPEOF(codes) != RAWSXP || XLENGTH(codes) % 2 != 0 || ends != R_NilValue) {
      names_damaged();
    }
    const uint16_t *code = names_codes(codes);
    for (R_xlen_t i = 0; i < XLENGTH(codes) / 2; i++) {
      if (code[i] >= n_values) names_damaged();
    }
    return names_make(values, codes, R_NilValue);
  }
  if (TYPEOF(ends) != REALSXP || XLENGTH(ends) != n_values) names_damaged();
  const double *end = REAL(ends);
  for (R_xlen_t k = 0; k < n_values; k++) {
    double before = k == 0 ? 0 : end[k - 1];
    if (!(end[k] >= before) || end[k] != std::floor(end[k]) ||
        end[k] > static_cast<double>(R_XLEN_T_MAX)) {
      names_damaged();
    }
  }
  return names_make(values, R_NilValue, ends);
}

// --- number columns in memory of their own ------------------------------------------
//
// data1: an external pointer to the memory (freed by its finalizer), whose
// tag holds the length (a double); data2: NULL.

R_altrep_class_t integers_class, logicals_class;

// R cannot see this memory, so it would not collect for it: a loop that
// makes and drops tables grows by the numbers of every table it dropped
// until R's own allocations bring a collection. Bytes held here are
// counted, and once they pass twice what a collection last left (and at
// least 64 MB), the next column asks R for a full collection first, whose
// finalizers give the dropped columns' memory back. Only the R thread makes
// and frees columns.
double numbers_live_bytes = 0;
double numbers_collect_at = 64.0 * 1024 * 1024;

void numbers_free(SEXP memory) {
  void *block = R_ExternalPtrAddr(memory);
  if (block != nullptr) {
    numbers_live_bytes -= REAL(R_ExternalPtrTag(memory))[0] * sizeof(int);
    std::free(block);
  }
  R_ClearExternalPtr(memory);
}

void numbers_make_room(double bytes) {
  if (numbers_live_bytes + bytes <= numbers_collect_at) return;
  R_gc();
  const double floor = 64.0 * 1024 * 1024;
  numbers_collect_at = 2 * numbers_live_bytes > floor ? 2 * numbers_live_bytes : floor;
}

R_xlen_t numbers_length(SEXP x) {
  return static_cast<R_xlen_t>(REAL(R_ExternalPtrTag(R_altrep_data1(x)))[0]);
}

int *numbers_data(SEXP x) { return static_cast<int *>(R_ExternalPtrAddr(R_altrep_data1(x))); }

void *numbers_dataptr(SEXP x, Rboolean /* writeable */) { return numbers_data(x); }

const void *numbers_dataptr_or_null(SEXP x) { return numbers_data(x); }

int numbers_elt(SEXP x, R_xlen_t i) { return numbers_data(x)[i]; }

R_xlen_t numbers_region(SEXP x, R_xlen_t from, R_xlen_t size, int *out) {
  const R_xlen_t n = numbers_length(x);
  const R_xlen_t count = from >= n ? 0 : (n - from < size ? n - from : size);
  if (count > 0) std::memcpy(out, numbers_data(x) + from, static_cast<size_t>(count) * sizeof(int));
  return count;
}

Rboolean numbers_inspect(SEXP x, int /* pre */, int /* deep */, int /* pvec */,
                         void (* /* inspect_subtree */)(SEXP, int, int, int)) {
  Rprintf(" quillmoss numbers in memory of their own (%lld)\n",
          static_cast<long long>(numbers_length(x)));
  return TRUE;
}

void numbers_methods(R_altrep_class_t cls) {
  R_set_altrep_Length_method(cls, numbers_length);
  R_set_altrep_Inspect_method(cls, numbers_inspect);
  R_set_altvec_Dataptr_method(cls, numbers_dataptr);
  R_set_altvec_Dataptr_or_null_method(cls, numbers_dataptr_or_null);
}

}  // namespace

void numbers_column_register(DllInfo *dll) {
  integers_class = R_make_altinteger_class("own_integers", "quillmoss", dll);
  numbers_methods(integers_class);
  R_set_altinteger_Elt_method(integers_class, numbers_elt);
  R_set_altinteger_Get_region_method(integers_class, numbers_region);
  logicals_class = R_make_altlogical_class("own_logicals", "quillmoss", dll);
  numbers_methods(logicals_class);
  R_set_altlogical_Elt_method(logicals_class, numbers_elt);
  R_set_altlogical_Get_region_method(logicals_class, numbers_region);
}

SEXP numbers_column_new(SEXPTYPE type, R_xlen_t length, int **data) {
  const double bytes = static_cast<double>(length) * sizeof(int);
  numbers_make_room(bytes);
  // The memory's owner exists, with its finalizer, before the memory does.
  SEXP memory = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(memory, numbers_free, TRUE);
  R_SetExternalPtrTag(memory, Rf_ScalarReal(static_cast<double>(length)));
  void *block = std::malloc(length > 0 ? static_cast<size_t>(length) * sizeof(int) : 1);
  if (block == nullptr) {
    Rf_error("cannot allocate a column of %.0f rows", static_cast<double>(length));
  }
  R_SetExternalPtrAddr(memory, block);
  numbers_live_bytes += bytes;
  SEXP column = R_new_altrep(type == LGLSXP ? logicals_class : integers_class, memory, R_NilValue);
  UNPROTECT(1);
  *data = static_cast<int *>(block);
  return column;
}

void names_column_register(DllInfo *dll) {
  names_class = R_make_altstring_class("repeated_strings", "quillmoss", dll);
  R_set_altrep_Length_method(names_class, names_length);
  R_set_altrep_Inspect_method(names_class, names_inspect);
  R_set_altvec_Dataptr_method(names_class, names_dataptr);
  R_set_altvec_Dataptr_or_null_method(names_class, names_dataptr_or_null);
  R_set_altstring_Elt_method(names_class, names_elt);
  R_set_altstring_Set_elt_method(names_class, names_set_elt);
  R_set_altstring_No_NA_method(names_class, names_no_na);
  R_set_altrep_Serialized_state_method(names_class, names_serialized_state);
  R_set_altrep_Unserialize_method(names_class, names_unserialize);
}

bool names_column_parts(SEXP x, SEXP *values, const uint16_t **codes, const double **ends) {
  if (TYPEOF(x) != STRSXP || !ALTREP(x) || !R_altrep_inherits(x, names_class) ||
      R_altrep_data2(x) != R_NilValue) {
    return false;
  }
  *values = names_part(x, NAMES_VALUES);
  SEXP coded = names_part(x, NAMES_CODES);
  *codes = coded != R_NilValue ? names_codes(coded) : nullptr;
  *ends = coded != R_NilValue ? nullptr : REAL(names_part(x, NAMES_ENDS));
  return true;
}

SEXP names_column_coded(SEXP values, SEXP codes) {
  return names_make(values, codes, R_NilValue);
}

// rep(values, counts), without a string a row.
SEXP c_qm_repeated_strings(SEXP values, SEXP counts) {
  if (TYPEOF(values) != STRSXP) {
    Rf_error("`values` must be a character vector, not %s", describe(values));
  }
  SEXP plain = PROTECT(Rf_allocVector(STRSXP, XLENGTH(values)));
  for (R_xlen_t k = 0; k < XLENGTH(values); k++) SET_STRING_ELT(plain, k, STRING_ELT(values, k));
  SEXP ends = PROTECT(runs_ends(counts, XLENGTH(values)));
  if (ends == R_NilValue) {
    Rf_error("`counts` must hold a count from 0 for each value");
  }
  SEXP column = names_make(plain, R_NilValue, ends);
  UNPROTECT(2);
  return column;
}
