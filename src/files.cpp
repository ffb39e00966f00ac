// Source files: a UTF-8 file read, checked and parsed in one call, and the
// check of UTF-8 bytes that raw vectors go through too. The R layer keeps
// the other encodings (through iconv) and the wording of every refusal.
#include "quillmoss.h"

#include <sys/stat.h>

#include <climits>
#include <cstdio>

// What the two routines answer instead of a text, as c(problem, offset).
enum bytes_problem {
  READ_IN_R = 1,  // the file could not be read here: the R layer reads it
                  // its own way, which also says why it cannot
  HAS_NUL = 2,
  NOT_UTF8 = 3
};

static SEXP problem_sexp(bytes_problem problem, size_t offset) {
  SEXP result = PROTECT(Rf_allocVector(REALSXP, 2));
  REAL(result)[0] = problem;
  REAL(result)[1] = static_cast<double>(offset);
  UNPROTECT(1);
  return result;
}

// Length of the well-formed UTF-8 character that starts at `p`, a byte of
// 0x80 or more, with `left` bytes from there to the end; 0 when it is
// ill-formed or cut short. The rule of R's validUTF8(): no overlong forms,
// no surrogates, nothing past U+10FFFF.
static size_t utf8_char_length(const unsigned char *p, size_t left) {
  const unsigned char lead = p[0];
  size_t length;
  // The range of the second byte is what rules out the overlong forms,
  // the surrogates (after 0xED) and the code points past U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  if (lead < 0xC2) {
    return 0;  // a continuation byte, or the lead of an overlong form
  } else if (lead < 0xE0) {
    length = 2;
  } else if (lead < 0xF0) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead < 0xF5) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (left < length || p[1] < low || p[1] > high) return 0;
  for (size_t i = 2; i < length; i++) {
    if ((p[i] & 0xC0) != 0x80) return 0;
  }
  return length;
}

struct bytes_check {
  bytes_problem problem;
  size_t offset;
};

// The first NUL or ill-formed character, whichever comes first; its offset
// is that of its first byte, so every byte before it is whole text.
static bool utf8_first_problem(const unsigned char *bytes, size_t size,
                               bytes_check *found) {
  size_t i = 0;
  while (i < size) {
    const unsigned char byte = bytes[i];
    if (byte == 0) {
      *found = {HAS_NUL, i};
      return true;
    }
    if (byte < 0x80) {
      i++;
      continue;
    }
    size_t length = utf8_char_length(bytes + i, size - i);
    if (length == 0) {
      *found = {NOT_UTF8, i};
      return true;
    }
    i += length;
  }
  return false;
}

bool utf8_first_problem_at(const unsigned char *bytes, size_t size, int *problem,
                           size_t *offset) {
  bytes_check found;
  if (!utf8_first_problem(bytes, size, &found)) return false;
  *problem = found.problem;
  *offset = found.offset;
  return true;
}

// UTF-8 bytes as the text the parser reads, a string without the leading
// byte-order mark, or c(problem, offset) with the offset in `bytes`.
static SEXP utf8_text_or_problem(const unsigned char *bytes, size_t size) {
  bytes_check problem;
  if (utf8_first_problem(bytes, size, &problem)) {
    return problem_sexp(problem.problem, problem.offset);
  }
  size_t mark = size >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF
                    ? 3
                    : 0;
  if (size - mark > static_cast<size_t>(INT_MAX)) {
    Rf_error("a text of %.0f bytes is longer than the longest R string",
             static_cast<double>(size - mark));
  }
  return Rf_ScalarString(Rf_mkCharLenCE(reinterpret_cast<const char *>(bytes) + mark,
                                        static_cast<int>(size - mark), CE_UTF8));
}

SEXP c_qm_utf8_text(SEXP bytes) {
  if (TYPEOF(bytes) != RAWSXP) {
    Rf_error("`bytes` must be a raw vector, not %s", describe(bytes));
  }
  return utf8_text_or_problem(RAW(bytes), static_cast<size_t>(XLENGTH(bytes)));
}

// The bytes of a regular file, in memory from R_alloc (which R releases
// when the call ends, by an error too), so that nothing needs freeing on a
// jump; the file is closed before anything that could jump. False when the
// file cannot be read this way: missing, a directory, a device or a pipe,
// unreadable, too large for one string, or grown while it was read.
static bool read_regular_file(const char *path, unsigned char **data, size_t *size) {
  struct stat info;
  if (stat(path, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (info.st_size < 0 || info.st_size >= INT_MAX) return false;
  const size_t expected = static_cast<size_t>(info.st_size);
  // One byte more than the file holds: reading it means the file grew.
  unsigned char *buffer = reinterpret_cast<unsigned char *>(R_alloc(expected + 1, 1));
  FILE *file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  const size_t got = std::fread(buffer, 1, expected + 1, file);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed || got > expected) return false;
  *data = buffer;
  *size = got;
  return true;
}

// A UTF-8 file read, checked and parsed: list(tree handle, text), the
// handle NULL when the parse ran past its deadline, or c(problem, offset)
// for a file that was not parsed (see bytes_problem).
static SEXP parse_file(SEXP parser, SEXP path, SEXP timeout);

SEXP c_qm_parse_file(SEXP parser, SEXP path, SEXP timeout) {
  return parse_file(parser, path, timeout);
}

// The same, with the descendant table of the tree's root in place of the
// tree, which is deleted at once: for the tables of many files, whose trees
// nobody sees. A tree deleted while the table's walk has just read it costs
// far less to delete than one the collector finds later, and no tree piles
// up between collections. Should the table fail (an interrupt), the
// handle's finalizer deletes the tree as usual.
SEXP c_qm_file_descendants(SEXP parser, SEXP path, SEXP timeout) {
  SEXP found = PROTECT(parse_file(parser, path, timeout));
  if (TYPEOF(found) != VECSXP || VECTOR_ELT(found, 0) == R_NilValue) {
    UNPROTECT(1);
    return found;
  }
  SEXP handle = VECTOR_ELT(found, 0);
  TSTree *tree = static_cast<TSTree *>(R_ExternalPtrAddr(handle));
  SEXP table =
      descendants_table(ts_tree_root_node(tree), STRING_ELT(VECTOR_ELT(found, 1), 0), 0, true);
  SET_VECTOR_ELT(found, 0, table);
  // As the finalizer would: after a failed allocation the tree may share
  // half-updated parts, and is left alone.
  if (!runtime_poisoned()) ts_tree_delete(tree);
  R_ClearExternalPtr(handle);
  UNPROTECT(1);
  return found;
}

static SEXP parse_file(SEXP parser, SEXP path, SEXP timeout) {
  collect_if_grown();
  TSParser *p = static_cast<TSParser *>(handle_addr(parser, "parser"));
  SEXP name = string_arg(path, "path");
  if (name == NA_STRING) Rf_error("`path` must not be NA");
  const double timeout_us = Rf_asReal(timeout);

  unsigned char *bytes = nullptr;
  size_t size = 0;
  if (!read_regular_file(R_ExpandFileName(Rf_translateChar(name)), &bytes, &size)) {
    return problem_sexp(READ_IN_R, 0);
  }
  SEXP text = PROTECT(utf8_text_or_problem(bytes, size));
  if (TYPEOF(text) != STRSXP) {
    UNPROTECT(1);
    return text;
  }
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(result, 1, text);
  // The handle, with its finalizer, exists before the parse starts, so no
  // interrupt after it can leave the tree without an owner.
  SEXP handle = make_handle(nullptr, "tree", R_NilValue, tree_finalizer);
  SET_VECTOR_ELT(result, 0, handle);
  TSTree *tree = parse_or_time_out(p, STRING_ELT(text, 0), timeout_us);
  if (tree == nullptr) {
    SET_VECTOR_ELT(result, 0, R_NilValue);
  } else {
    R_SetExternalPtrAddr(handle, tree);
  }
  UNPROTECT(2);
  return result;
}
