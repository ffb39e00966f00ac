/* The floor of the per-call rows: a registered .Call routine that does
 * nothing, called from R exactly as the package's routines are, and one
 * that only makes the fresh integer that a position routine returns. */
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

static SEXP bench_noop(SEXP x) {
  (void)x;
  return R_NilValue;
}

static SEXP bench_fresh_integer(SEXP x) {
  (void)x;
  return Rf_ScalarInteger(0);
}

static const R_CallMethodDef routines[] = {
    {"bench_noop", (DL_FUNC)&bench_noop, 1},
    {"bench_fresh_integer", (DL_FUNC)&bench_fresh_integer, 1},
    {NULL, NULL, 0}};

void R_init_noop(DllInfo *dll) {
  R_registerRoutines(dll, NULL, routines, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
