/* Written by tools/new-grammar.R: edit tools/grammar-template/ instead. */
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

typedef struct TSLanguage TSLanguage;
const TSLanguage *tree_sitter_markdown(void);

/* The grammar is a static record that lives as long as the library, so the
 * handle needs no finalizer. */
static SEXP quillmoss_markdown_language(void) {
  const TSLanguage *grammar = tree_sitter_markdown();
  return R_MakeExternalPtr((void *) grammar, R_NilValue, R_NilValue);
}

static const R_CallMethodDef call_routines[] = {
  {"quillmoss_markdown_language", (DL_FUNC) &quillmoss_markdown_language, 0},
  {NULL, NULL, 0}
};

void R_init_quillmoss_markdown(DllInfo *dll) {
  R_registerRoutines(dll, NULL, call_routines, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
