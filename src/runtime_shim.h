/* Included first into the runtime's unity build (see Makevars). The runtime
 * names abort() and stderr only in code that never runs inside R: its
 * default allocators, replaced by the hooks of init.cpp before any runtime
 * call, and its debugging output, which nothing switches on. Pointing those
 * names at the module keeps even that code from ending R or writing beside
 * R's console, and keeps the library free of both symbols. */
#ifndef QUILLMOSS_RUNTIME_SHIM_H
#define QUILLMOSS_RUNTIME_SHIM_H

#include <stdio.h>
#include <stdlib.h>

void quillmoss_runtime_abort(void);
FILE *quillmoss_runtime_stderr(void);

#undef stderr
#define stderr (quillmoss_runtime_stderr())
#define abort quillmoss_runtime_abort

#endif
