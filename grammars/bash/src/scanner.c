/* Written by tools/new-grammar.R: edit tools/grammar-template/ instead.
 * Builds the grammar's pinned external scanner unchanged. It calls
 * array_pop() as a statement, and the macro's value then trips
 * -Wunused-value under -Wall; no call uses that value, so the header is
 * read first and the macro redefined as a void expression. The scanner's
 * own include of the header is then skipped by its include guard. */
#include "tree_sitter/array.h"

#undef array_pop
#define array_pop(self) ((void) ((self)->contents[--(self)->size]))

#include "grammar/scanner.c"
