// Source files: the read of a file's bytes (file_read.h, callable from any
// thread), a UTF-8 file read, checked and parsed in one call, and the check
// of UTF-8 bytes that raw vectors go through too. The R layer keeps the
// other encodings (through iconv) and the wording of the refusals that
// depend on its options (the size limit) or its encodings.
#include "quillmoss.h"

#include "file_read.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

// What the routines answer for bytes that are not text, as c(problem, offset).
enum bytes_problem { HAS_NUL = 2, NOT_UTF8 = 3 };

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

// --- reading a file, on any thread ----------------------------------------------

static void set_why(file_read_result *result, file_read_status status, const char *format, ...) {
  result->status = status;
  va_list args;
  va_start(args, format);
  std::vsnprintf(result->why, sizeof result->why, format, args);
  va_end(args);
}

// strerror() may share one buffer between threads; strerror_r() comes in
// two forms (GNU's returns the text, POSIX's fills the buffer).
static const char *error_text(int returned, const char *buffer) {
  return returned == 0 ? buffer : "unknown error";
}
static const char *error_text(const char *returned, const char * /* buffer */) {
  return returned;
}

static bool system_failure(file_read_result *result, int error) {
  if (error == ENOENT || error == ENOTDIR) {
    set_why(result, FILE_READ_MISSING, "does not exist");
    return false;
  }
  char buffer[128] = "";
  set_why(result, FILE_READ_FAILED, "cannot be read: %s",
          error_text(strerror_r(error, buffer, sizeof buffer), buffer));
  return false;
}

// Whether a file of this kind is refused before a byte of it is read.
static bool refused_kind(mode_t mode, file_read_result *result) {
  const char *kind = nullptr;
  if (S_ISDIR(mode)) {
    set_why(result, FILE_READ_NOT_REGULAR, "is a directory; parse_files() reads the files in it");
    return true;
  }
  // Reading a pipe to its end waits for every writer to close it, which
  // may be never; what it holds now may be only a part.
  if (S_ISFIFO(mode)) kind = "a named pipe (FIFO)";
  if (S_ISSOCK(mode)) kind = "a socket";
  if (S_ISBLK(mode)) kind = "a block device";
  if (kind == nullptr) return false;
  set_why(result, FILE_READ_NOT_REGULAR,
          "is %s, not a regular file: it is not read, since its content may never end "
          "(read it yourself and give the text to parse_text())",
          kind);
  return true;
}

static bool too_large(file_read_result *result, double size) {
  result->size_found = size;
  set_why(result, FILE_READ_TOO_LARGE, "is larger than the limit");
  return false;
}

static bool read_open_file(int fd, const struct stat &info, size_t limit,
                           file_read_result *result) {
  const bool regular = S_ISREG(info.st_mode);
  if (regular && info.st_size > 0 && static_cast<unsigned long long>(info.st_size) > limit) {
    return too_large(result, static_cast<double>(info.st_size));
  }
  // One byte more than the limit allows is room to see that a file (a
  // device, or a file that grew) holds more than it.
  size_t capacity = regular && info.st_size > 0 ? static_cast<size_t>(info.st_size) + 1 : 65536;
  if (capacity > limit + 1) capacity = limit + 1;
  unsigned char *data = static_cast<unsigned char *>(std::malloc(capacity));
  if (data == nullptr) {
    set_why(result, FILE_READ_NO_MEMORY, "cannot be read: out of memory");
    return false;
  }
  size_t used = 0;
  for (;;) {
    if (used == capacity) {
      if (capacity > limit) {
        std::free(data);
        return too_large(result, -1);
      }
      size_t grown = capacity > limit / 2 ? limit + 1 : capacity * 2;
      unsigned char *bigger = static_cast<unsigned char *>(std::realloc(data, grown));
      if (bigger == nullptr) {
        std::free(data);
        set_why(result, FILE_READ_NO_MEMORY, "cannot be read: out of memory");
        return false;
      }
      data = bigger;
      capacity = grown;
    }
    const ssize_t got = read(fd, data + used, capacity - used);
    if (got > 0) {
      used += static_cast<size_t>(got);
      continue;
    }
    if (got == 0) break;
    const int error = errno;
    if (error == EINTR) continue;
    std::free(data);
    if (error == EAGAIN || error == EWOULDBLOCK) {
      set_why(result, FILE_READ_WOULD_BLOCK,
              "is a device with nothing to read now (a terminal?): it is not read, "
              "since reading it would wait");
      return false;
    }
    return system_failure(result, error);
  }
  if (used > limit) {
    std::free(data);
    return too_large(result, -1);
  }
  result->status = FILE_READ_OK;
  result->data = data;
  result->size = used;
  return true;
}

bool file_read(const char *path, size_t limit, file_read_result *result) {
  result->status = FILE_READ_FAILED;
  result->data = nullptr;
  result->size = 0;
  result->size_found = -1;
  result->why[0] = '\0';
  // A pipe is refused before it is opened too: opening it would release a
  // writer that waits for a reader, only to leave it with a broken pipe.
  struct stat info;
  if (stat(path, &info) != 0) return system_failure(result, errno);
  if (refused_kind(info.st_mode, result)) return false;
  int fd;
  do {
    fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return system_failure(result, errno);
  // What was opened decides, not what the name meant a moment before.
  bool done = false;
  if (fstat(fd, &info) != 0) {
    system_failure(result, errno);
  } else if (!refused_kind(info.st_mode, result)) {
    done = read_open_file(fd, info, limit, result);
  }
  close(fd);
  return done;
}

// --- the R side of a read ------------------------------------------------------

// Bytes beyond this cannot become one R string.
static const double longest_text = static_cast<double>(INT_MAX);

// The limit of a read, from the R layer: the option, capped where the text
// could not be held anyway.
static size_t limit_arg(SEXP limit) {
  const double value = Rf_asReal(limit);
  if (ISNAN(value) || value < 0) Rf_error("`limit` must be a number of bytes from 0");
  return static_cast<size_t>(value < longest_text ? value : longest_text);
}

// A refusal for the R layer to word: list(why, size_found), `size_found`
// the size of a file too large, NA when unknown or for another refusal.
SEXP read_refusal(const file_read_result &read) {
  SEXP refusal = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(refusal, 0, Rf_ScalarString(Rf_mkCharCE(read.why, CE_UTF8)));
  const bool sized = read.status == FILE_READ_TOO_LARGE && read.size_found >= 0;
  SET_VECTOR_ELT(refusal, 1, Rf_ScalarReal(sized ? read.size_found : NA_REAL));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(names, 0, Rf_mkChar("why"));
  SET_STRING_ELT(names, 1, Rf_mkChar("size_found"));
  Rf_setAttrib(refusal, R_NamesSymbol, names);
  UNPROTECT(2);
  return refusal;
}

static const char *path_arg(SEXP path) {
  SEXP name = string_arg(path, "path");
  if (name == NA_STRING) Rf_error("`path` must not be NA");
  return R_ExpandFileName(Rf_translateChar(name));
}

struct read_bytes_job {
  file_read_result read;
  SEXP (*convert)(const unsigned char *bytes, size_t size);
};

static SEXP read_bytes_convert(void *data) {
  read_bytes_job *job = static_cast<read_bytes_job *>(data);
  return job->convert(job->read.data, job->read.size);
}

static void read_bytes_free(void *data) {
  read_bytes_job *job = static_cast<read_bytes_job *>(data);
  std::free(job->read.data);
  job->read.data = nullptr;
}

// The file read and its bytes made an R value by `convert`, the bytes freed
// on every path; or the refusal (see read_refusal()).
static SEXP read_file_as(SEXP path, SEXP limit,
                         SEXP (*convert)(const unsigned char *bytes, size_t size)) {
  const char *name = path_arg(path);
  read_bytes_job job;
  job.convert = convert;
  if (!file_read(name, limit_arg(limit), &job.read)) return read_refusal(job.read);
  return R_ExecWithCleanup(read_bytes_convert, &job, read_bytes_free, &job);
}

static SEXP raw_of_bytes(const unsigned char *bytes, size_t size) {
  SEXP raw = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(size)));
  if (size > 0) std::memcpy(RAW(raw), bytes, size);
  UNPROTECT(1);
  return raw;
}

// A file's bytes as a raw vector, for the encodings that the R layer
// converts; a refusal (see read_refusal()) when the file is not read.
SEXP c_qm_file_bytes(SEXP path, SEXP limit) {
  return read_file_as(path, limit, raw_of_bytes);
}

// A UTF-8 file read, checked and parsed: list(tree handle, text), the
// handle NULL when the parse ran past its deadline, c(problem, offset) for
// bytes that are not UTF-8 text (see bytes_problem), or the refusal of a
// file that was not read (see read_refusal()). `limit`: the
// most bytes the file may have.
static SEXP parse_file(SEXP parser, SEXP path, SEXP timeout, SEXP limit);

SEXP c_qm_parse_file(SEXP parser, SEXP path, SEXP timeout, SEXP limit) {
  return parse_file(parser, path, timeout, limit);
}

// The same, with the descendant table of the tree's root in place of the
// tree, which is deleted at once: for the tables of many files, whose trees
// nobody sees. A tree deleted while the table's walk has just read it costs
// far less to delete than one the collector finds later, and no tree piles
// up between collections. Should the table fail (an interrupt), the
// handle's finalizer deletes the tree as usual.
SEXP c_qm_file_descendants(SEXP parser, SEXP path, SEXP timeout, SEXP limit) {
  SEXP found = PROTECT(parse_file(parser, path, timeout, limit));
  const bool refused = Rf_getAttrib(found, R_NamesSymbol) != R_NilValue;
  if (TYPEOF(found) != VECSXP || refused || VECTOR_ELT(found, 0) == R_NilValue) {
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

static SEXP parse_file(SEXP parser, SEXP path, SEXP timeout, SEXP limit) {
  collect_if_grown();
  TSParser *p = static_cast<TSParser *>(handle_addr(parser, "parser"));
  const double timeout_us = Rf_asReal(timeout);
  // The bytes are freed as soon as they are a string, before the parse.
  SEXP text = PROTECT(read_file_as(path, limit, utf8_text_or_problem));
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
