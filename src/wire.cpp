// A chunk's table as a worker sends it back. R writes an integer or
// logical column as 4 bytes a row and a character column a string at a
// time; a descendant table of half a code base then took longer to write on
// the worker, send, read and bind here than the worker took to make it.
//
// Packed, the number columns and the codes of the character columns are
// one buffer of streams, a stream a column, and beside it the few R values
// the columns stand on:
// - an integer column: each row's difference from the row before (or from
//   another column of the same row, as an end from its start), zigzag-coded
//   in groups of 7 bits: a byte or two a row;
// - a logical column: 2 bits a row;
// - a character column of few distinct values: those values, and per row the
//   code of its value, in groups of 7 bits;
// - a lazy text column: its sources and which integer columns hold its
//   byte ranges, which travel once, as those columns;
// - any other column travels as it is, and is bound in R.
//
// Unpacked, the chunks of one call become one table at once, each column
// written by a thread into the column of all the chunks' rows: the number
// columns in memory of their own and the character columns as their codes,
// as the tables made on threads here are. What a worker sent is read as
// outside input: every stream lies in its buffer, decodes to exactly its
// rows, and stays in range, and the text ranges lie in their sources.
#include "quillmoss.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace {

enum { AS_IS, INTEGERS, LOGICALS, STRINGS, TEXT };
enum { PACK_ROWS, PACK_KINDS, PACK_BASES, PACK_SPANS, PACK_BYTES, PACK_OBJECTS, PACK_PARTS };
enum { TEXT_OF_SOURCES, TEXT_OF_SHIFTS, TEXT_OF_FIRSTS, TEXT_OF_START, TEXT_OF_END, TEXT_OF_PARTS };
// A base of the row before; any other base is a column of the same row.
const int BASE_ROW_BEFORE = -1;

inline uint64_t zigzag(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}

inline int64_t unzigzag(uint64_t u) {
  return static_cast<int64_t>(u >> 1) ^ -static_cast<int64_t>(u & 1);
}

inline size_t varint_size(uint64_t u) {
  size_t n = 1;
  while (u >= 0x80) {
    u >>= 7;
    n++;
  }
  return n;
}

inline uint8_t *varint_put(uint8_t *at, uint64_t u) {
  while (u >= 0x80) {
    *at++ = static_cast<uint8_t>(u) | 0x80;
    u >>= 7;
  }
  *at++ = static_cast<uint8_t>(u);
  return at;
}

// False past the end, or for more than the 10 groups a 64-bit value takes.
inline bool varint_get(const uint8_t **at, const uint8_t *end, uint64_t *u) {
  uint64_t value = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (*at == end) return false;
    const uint8_t byte = *(*at)++;
    value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if (byte < 0x80) {
      *u = value;
      return true;
    }
  }
  return false;
}

// --- packing -------------------------------------------------------------------

struct pack_column {
  int kind;
  const int *values;    // INTEGERS, LOGICALS
  const int *base;      // INTEGERS of a base column, or nullptr for the row before
  const uint32_t *codes;  // STRINGS
  size_t size;
  uint8_t *out;
};

struct pack_run {
  pack_column *columns;
  const int *streams;  // the columns with a stream
  R_xlen_t rows;
};

inline int64_t pack_before(const pack_column &c, R_xlen_t i) {
  if (c.base != nullptr) return c.base[i];
  return i == 0 ? 0 : c.values[i - 1];
}

inline int logical_code(int v) { return v == NA_LOGICAL ? 2 : (v != 0 ? 1 : 0); }

void pack_size(void *data, int t) {
  pack_run *run = static_cast<pack_run *>(data);
  pack_column &c = run->columns[run->streams[t]];
  size_t size = 0;
  if (c.kind == INTEGERS) {
    for (R_xlen_t i = 0; i < run->rows; i++) {
      size += varint_size(zigzag(static_cast<int64_t>(c.values[i]) - pack_before(c, i)));
    }
  } else if (c.kind == LOGICALS) {
    size = static_cast<size_t>((run->rows + 3) / 4);
  } else {
    for (R_xlen_t i = 0; i < run->rows; i++) size += varint_size(c.codes[i]);
  }
  c.size = size;
}

void pack_write(void *data, int t) {
  pack_run *run = static_cast<pack_run *>(data);
  pack_column &c = run->columns[run->streams[t]];
  uint8_t *at = c.out;
  if (c.kind == INTEGERS) {
    for (R_xlen_t i = 0; i < run->rows; i++) {
      at = varint_put(at, zigzag(static_cast<int64_t>(c.values[i]) - pack_before(c, i)));
    }
  } else if (c.kind == LOGICALS) {
    std::memset(at, 0, c.size);
    for (R_xlen_t i = 0; i < run->rows; i++) {
      at[i / 4] |= static_cast<uint8_t>(logical_code(c.values[i]) << (2 * (i % 4)));
    }
  } else {
    for (R_xlen_t i = 0; i < run->rows; i++) at = varint_put(at, c.codes[i]);
  }
}

inline size_t pointer_hash(SEXP p, size_t mask) {
  return static_cast<size_t>((reinterpret_cast<uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull) & mask;
}

// Distinct strings by pointer (R keeps one copy of each string), coded in
// the order first seen, at most `most` of them; its memory is R_alloc()'s,
// given back when the call ends, however it ends.
struct string_set {
  SEXP *keys;
  uint32_t *codes;
  SEXP *distinct;
  size_t mask;
  R_xlen_t count, most;

  explicit string_set(R_xlen_t most_values) : count(0), most(most_values) {
    size_t capacity = 16;
    while (capacity < 2 * static_cast<size_t>(most)) capacity *= 2;
    mask = capacity - 1;
    keys = reinterpret_cast<SEXP *>(R_alloc(capacity, sizeof(SEXP)));
    codes = reinterpret_cast<uint32_t *>(R_alloc(capacity, sizeof(uint32_t)));
    for (size_t k = 0; k < capacity; k++) keys[k] = nullptr;
    distinct = reinterpret_cast<SEXP *>(R_alloc(most > 0 ? most : 1, sizeof(SEXP)));
  }

  // The string's code; false once `most` strings are held and it is new.
  bool code_of(SEXP string, uint32_t *code) {
    size_t slot = pointer_hash(string, mask);
    while (keys[slot] != nullptr && keys[slot] != string) slot = (slot + 1) & mask;
    if (keys[slot] == nullptr) {
      if (count == most) return false;
      keys[slot] = string;
      codes[slot] = static_cast<uint32_t>(count);
      distinct[count++] = string;
    }
    *code = codes[slot];
    return true;
  }

  SEXP values() const {
    SEXP all = Rf_allocVector(STRSXP, count);
    for (R_xlen_t k = 0; k < count; k++) SET_STRING_ELT(all, k, distinct[k]);
    return all;
  }
};

// Per row the code of its string in `values` (set), for a character column
// kept as its distinct values, or a plain one of at most `most` distinct
// strings (R keeps one copy of each string, so the same string is the same
// pointer); nullptr for any other.
uint32_t *string_codes(SEXP x, R_xlen_t rows, R_xlen_t most, SEXP *values) {
  const uint16_t *coded;
  const double *ends;
  if (names_column_parts(x, values, &coded, &ends)) {
    uint32_t *codes = reinterpret_cast<uint32_t *>(R_alloc(rows > 0 ? rows : 1, sizeof(uint32_t)));
    if (coded != nullptr) {
      for (R_xlen_t i = 0; i < rows; i++) codes[i] = coded[i];
    } else {
      R_xlen_t row = 0;
      for (R_xlen_t k = 0; row < rows; k++) {
        for (; row < static_cast<R_xlen_t>(ends[k]); row++) codes[row] = static_cast<uint32_t>(k);
      }
    }
    return codes;
  }
  if (TYPEOF(x) != STRSXP || ALTREP(x)) return nullptr;
  const SEXP *cells = STRING_PTR_RO(x);
  string_set set(most);
  uint32_t *codes = reinterpret_cast<uint32_t *>(R_alloc(rows > 0 ? rows : 1, sizeof(uint32_t)));
  for (R_xlen_t i = 0; i < rows; i++) {
    if (!set.code_of(cells[i], &codes[i])) return nullptr;
  }
  *values = set.values();
  return codes;
}

// The integer column of the table whose values are `x`'s.
int same_integers(SEXP x, const pack_column *columns, SEXP table) {
  if (TYPEOF(x) != INTSXP) return -1;
  const R_xlen_t n = XLENGTH(x);
  const int *values = INTEGER(x);
  for (int j = 0; j < static_cast<int>(XLENGTH(table)); j++) {
    if (columns[j].kind != INTEGERS || XLENGTH(VECTOR_ELT(table, j)) != n) continue;
    if (columns[j].values == values ||
        std::memcmp(columns[j].values, values, static_cast<size_t>(n) * sizeof(int)) == 0) {
      return j;
    }
  }
  return -1;
}

[[noreturn]] void damaged() {
  Rf_error("a table sent back by a worker is damaged: its packed columns do not hold its rows");
}

// --- unpacking -----------------------------------------------------------------

struct unpack_chunk {
  SEXP wire;
  R_xlen_t rows;
  R_xlen_t first;  // its first row in the bound table
  const uint8_t *bytes;
  const double *spans;
  const uint32_t **maps;  // per STRINGS column, the chunk's codes into the bound values
  R_xlen_t *value_counts;
};

struct unpack_run {
  const int *kinds;
  const int *bases;
  int **numbers;          // per column, the bound table's number column
  uint16_t **codes;       // per STRINGS column, the bound codes (or nullptr)
  uint32_t **wide_codes;  // per STRINGS column of more than 65536 values
  unpack_chunk *chunks;
  int chunk_count;
  const int *level_columns;
  std::atomic<bool> bad{false};
};

void unpack_task(void *data, int t) {
  unpack_run *run = static_cast<unpack_run *>(data);
  const int j = run->level_columns[t / run->chunk_count];
  const unpack_chunk &chunk = run->chunks[t % run->chunk_count];
  const uint8_t *at = chunk.bytes + static_cast<size_t>(chunk.spans[2 * j]);
  const uint8_t *end = at + static_cast<size_t>(chunk.spans[2 * j + 1]);
  const R_xlen_t rows = chunk.rows;
  const int kind = run->kinds[j];
  bool ok = true;
  if (kind == INTEGERS) {
    int *out = run->numbers[j] + chunk.first;
    const int *base = run->bases[j] >= 0 ? run->numbers[run->bases[j]] + chunk.first : nullptr;
    int64_t before = 0;
    for (R_xlen_t i = 0; ok && i < rows; i++) {
      uint64_t u;
      if (!varint_get(&at, end, &u)) {
        ok = false;
        break;
      }
      const int64_t from = base != nullptr ? base[i] : before;
      const int64_t delta = unzigzag(u);
      // Both within 33 bits of 0 when sound; any larger is damage, and
      // would overflow the sum.
      if (delta > (int64_t{1} << 33) || delta < -(int64_t{1} << 33)) {
        ok = false;
        break;
      }
      const int64_t value = from + delta;
      if (value < INT32_MIN || value > INT32_MAX) {
        ok = false;
        break;
      }
      out[i] = static_cast<int>(value);
      before = value;
    }
  } else if (kind == LOGICALS) {
    int *out = run->numbers[j] + chunk.first;
    if (end - at != (rows + 3) / 4) {
      ok = false;
    } else {
      for (R_xlen_t i = 0; i < rows; i++) {
        const int code = (at[i / 4] >> (2 * (i % 4))) & 3;
        if (code == 3) {
          ok = false;
          break;
        }
        out[i] = code == 2 ? NA_LOGICAL : code;
      }
      at = end;
    }
  } else {
    const uint32_t *map = chunk.maps[j];
    const R_xlen_t count = chunk.value_counts[j];
    uint16_t *narrow = run->codes[j] != nullptr ? run->codes[j] + chunk.first : nullptr;
    uint32_t *wide = run->wide_codes[j] != nullptr ? run->wide_codes[j] + chunk.first : nullptr;
    for (R_xlen_t i = 0; i < rows; i++) {
      uint64_t u;
      if (!varint_get(&at, end, &u) || u >= static_cast<uint64_t>(count)) {
        ok = false;
        break;
      }
      if (narrow != nullptr) {
        narrow[i] = static_cast<uint16_t>(map[u]);
      } else {
        wide[i] = map[u];
      }
    }
  }
  if (!ok || at != end) run->bad.store(true);
}

bool whole_number(double x, double most) { return x >= 0 && x <= most && x == std::floor(x); }

}  // namespace

// `table`: a list of equally long columns; `bases`: per column, -1, or the
// (0-based, earlier) integer column whose row an integer column is written
// against; `threads`: how many threads write the streams. See above.
SEXP c_qm_wire_pack(SEXP table, SEXP bases, SEXP threads) {
  if (TYPEOF(table) != VECSXP) Rf_error("`table` must be a list of columns, not %s", describe(table));
  const int n = static_cast<int>(XLENGTH(table));
  if (TYPEOF(bases) != INTSXP || XLENGTH(bases) != n) {
    Rf_error("`bases` must be an integer vector, one value a column");
  }
  int thread_count = Rf_asInteger(threads);
  if (thread_count == NA_INTEGER || thread_count < 1) thread_count = 1;
  const R_xlen_t rows = n > 0 ? Rf_xlength(VECTOR_ELT(table, 0)) : 0;
  for (int j = 0; j < n; j++) {
    if (Rf_xlength(VECTOR_ELT(table, j)) != rows) Rf_error("the columns of `table` differ in length");
  }
  // Codes of at most a quarter as many values as rows, or a few: past that
  // a column's strings are better sent as they are.
  const R_xlen_t most_values = rows / 4 > 1024 ? rows / 4 : 1024;

  SEXP wire = PROTECT(Rf_allocVector(VECSXP, PACK_PARTS));
  SET_VECTOR_ELT(wire, PACK_ROWS, Rf_ScalarReal(static_cast<double>(rows)));
  SEXP kinds = Rf_allocVector(INTSXP, n);
  SET_VECTOR_ELT(wire, PACK_KINDS, kinds);
  SEXP used_bases = Rf_allocVector(INTSXP, n);
  SET_VECTOR_ELT(wire, PACK_BASES, used_bases);
  SEXP spans = Rf_allocVector(REALSXP, 2 * static_cast<R_xlen_t>(n));
  SET_VECTOR_ELT(wire, PACK_SPANS, spans);
  SEXP objects = Rf_allocVector(VECSXP, n);
  SET_VECTOR_ELT(wire, PACK_OBJECTS, objects);
  pack_column *columns = reinterpret_cast<pack_column *>(R_alloc(n > 0 ? n : 1, sizeof(pack_column)));
  int *streams = reinterpret_cast<int *>(R_alloc(n > 0 ? n : 1, sizeof(int)));
  int stream_count = 0;
  // The number columns first: a text column's byte ranges are among them.
  for (int j = 0; j < n; j++) {
    SEXP x = VECTOR_ELT(table, j);
    pack_column &c = columns[j];
    c = {AS_IS, nullptr, nullptr, nullptr, 0, nullptr};
    const int base = INTEGER(bases)[j];
    INTEGER(used_bases)[j] = BASE_ROW_BEFORE;
    if (ATTRIB(x) != R_NilValue) continue;
    if (TYPEOF(x) == INTSXP) {
      c.kind = INTEGERS;
      c.values = INTEGER(x);
      if (base >= 0 && base < j && columns[base].kind == INTEGERS) {
        c.base = columns[base].values;
        INTEGER(used_bases)[j] = base;
      }
    } else if (TYPEOF(x) == LGLSXP) {
      c.kind = LOGICALS;
      c.values = LOGICAL(x);
    }
  }
  for (int j = 0; j < n; j++) {
    SEXP x = VECTOR_ELT(table, j);
    pack_column &c = columns[j];
    if (c.kind == AS_IS && ATTRIB(x) == R_NilValue && TYPEOF(x) == STRSXP) {
      SEXP sources, start, end, shifts, firsts, values;
      if (text_column_ranges(x, &sources, &start, &end, &shifts, &firsts)) {
        PROTECT(shifts);
        PROTECT(firsts);
        const int start_column = same_integers(start, columns, table);
        const int end_column = same_integers(end, columns, table);
        if (start_column >= 0 && end_column >= 0) {
          c.kind = TEXT;
          SEXP text = Rf_allocVector(VECSXP, TEXT_OF_PARTS);
          SET_VECTOR_ELT(objects, j, text);
          SET_VECTOR_ELT(text, TEXT_OF_SOURCES, sources);
          SET_VECTOR_ELT(text, TEXT_OF_SHIFTS, shifts);
          SET_VECTOR_ELT(text, TEXT_OF_FIRSTS, firsts);
          SET_VECTOR_ELT(text, TEXT_OF_START, Rf_ScalarInteger(start_column));
          SET_VECTOR_ELT(text, TEXT_OF_END, Rf_ScalarInteger(end_column));
        }
        UNPROTECT(2);
      } else if ((c.codes = string_codes(x, rows, most_values, &values)) != nullptr) {
        c.kind = STRINGS;
        SET_VECTOR_ELT(objects, j, values);
      }
    }
    if (c.kind == AS_IS) SET_VECTOR_ELT(objects, j, x);
    if (c.kind == INTEGERS || c.kind == LOGICALS || c.kind == STRINGS) streams[stream_count++] = j;
    INTEGER(kinds)[j] = c.kind;
  }
  pack_run run = {columns, streams, rows};
  tasks_on_threads(thread_count, stream_count, pack_size, &run);
  double total = 0;
  for (int j = 0; j < n; j++) {
    REAL(spans)[2 * j] = total;
    REAL(spans)[2 * j + 1] = static_cast<double>(columns[j].size);
    total += static_cast<double>(columns[j].size);
  }
  if (total > static_cast<double>(R_XLEN_T_MAX)) Rf_error("the table is too large to pack");
  SEXP bytes = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(total));
  SET_VECTOR_ELT(wire, PACK_BYTES, bytes);
  for (int j = 0; j < n; j++) columns[j].out = RAW(bytes) + static_cast<size_t>(REAL(spans)[2 * j]);
  tasks_on_threads(thread_count, stream_count, pack_write, &run);
  UNPROTECT(1);
  return wire;
}

// `wires`: packed chunks of one table, in row order; the bound table's
// columns, NULL for each column that travelled as it is (bound in R).
SEXP c_qm_wire_unpack(SEXP wires, SEXP threads) {
  if (TYPEOF(wires) != VECSXP || XLENGTH(wires) < 1) {
    Rf_error("`wires` must be a list of packed tables");
  }
  int thread_count = Rf_asInteger(threads);
  if (thread_count == NA_INTEGER || thread_count < 1) thread_count = 1;
  const R_xlen_t chunk_total = XLENGTH(wires);
  if (chunk_total > 1 << 20) damaged();
  unpack_chunk *chunks = reinterpret_cast<unpack_chunk *>(R_alloc(chunk_total, sizeof(unpack_chunk)));
  SEXP first_wire = VECTOR_ELT(wires, 0);
  if (TYPEOF(first_wire) != VECSXP || XLENGTH(first_wire) != PACK_PARTS) damaged();
  SEXP kinds = VECTOR_ELT(first_wire, PACK_KINDS);
  SEXP bases = VECTOR_ELT(first_wire, PACK_BASES);
  if (TYPEOF(kinds) != INTSXP || TYPEOF(bases) != INTSXP || XLENGTH(bases) != XLENGTH(kinds)) damaged();
  const int n = static_cast<int>(XLENGTH(kinds));
  const int *kind = INTEGER(kinds);
  const int *base = INTEGER(bases);
  // The shape: every base an earlier integer column; text ranges in
  // integer columns.
  int *level = reinterpret_cast<int *>(R_alloc(n > 0 ? n : 1, sizeof(int)));
  int deepest = 0;
  for (int j = 0; j < n; j++) {
    if (kind[j] < AS_IS || kind[j] > TEXT) damaged();
    level[j] = 0;
    if (base[j] != BASE_ROW_BEFORE) {
      if (kind[j] != INTEGERS || base[j] < 0 || base[j] >= j || kind[base[j]] != INTEGERS) damaged();
      level[j] = level[base[j]] + 1;
      if (level[j] > deepest) deepest = level[j];
    }
  }
  R_xlen_t rows = 0;
  int with_rows = 0;
  for (R_xlen_t c = 0; c < chunk_total; c++) {
    SEXP wire = VECTOR_ELT(wires, c);
    if (TYPEOF(wire) != VECSXP || XLENGTH(wire) != PACK_PARTS) damaged();
    SEXP chunk_rows = VECTOR_ELT(wire, PACK_ROWS);
    SEXP chunk_kinds = VECTOR_ELT(wire, PACK_KINDS);
    SEXP chunk_bases = VECTOR_ELT(wire, PACK_BASES);
    SEXP spans = VECTOR_ELT(wire, PACK_SPANS);
    SEXP bytes = VECTOR_ELT(wire, PACK_BYTES);
    SEXP objects = VECTOR_ELT(wire, PACK_OBJECTS);
    if (TYPEOF(chunk_rows) != REALSXP || XLENGTH(chunk_rows) != 1 ||
        !whole_number(REAL(chunk_rows)[0], static_cast<double>(R_XLEN_T_MAX) - rows) ||
        TYPEOF(chunk_kinds) != INTSXP || XLENGTH(chunk_kinds) != n ||
        TYPEOF(chunk_bases) != INTSXP || XLENGTH(chunk_bases) != n ||
        std::memcmp(INTEGER(chunk_kinds), kind, n * sizeof(int)) != 0 ||
        std::memcmp(INTEGER(chunk_bases), base, n * sizeof(int)) != 0 ||
        TYPEOF(spans) != REALSXP || XLENGTH(spans) != 2 * static_cast<R_xlen_t>(n) ||
        TYPEOF(bytes) != RAWSXP || TYPEOF(objects) != VECSXP || XLENGTH(objects) != n) {
      damaged();
    }
    // The streams follow each other and fill the buffer.
    const double size = static_cast<double>(XLENGTH(bytes));
    double next = 0;
    for (int j = 0; j < n; j++) {
      const double from = REAL(spans)[2 * j], length = REAL(spans)[2 * j + 1];
      if (from != next || !whole_number(length, size - from)) damaged();
      next += length;
      SEXP object = VECTOR_ELT(objects, j);
      if (kind[j] == STRINGS && TYPEOF(object) != STRSXP) damaged();
      if (kind[j] == TEXT) {
        if (TYPEOF(object) != VECSXP || XLENGTH(object) != TEXT_OF_PARTS) damaged();
        for (int part : {TEXT_OF_START, TEXT_OF_END}) {
          SEXP at = VECTOR_ELT(object, part);
          if (TYPEOF(at) != INTSXP || XLENGTH(at) != 1 || INTEGER(at)[0] < 0 || INTEGER(at)[0] >= n ||
              kind[INTEGER(at)[0]] != INTEGERS) {
            damaged();
          }
        }
        if (TYPEOF(VECTOR_ELT(object, TEXT_OF_SOURCES)) != STRSXP ||
            TYPEOF(VECTOR_ELT(object, TEXT_OF_SHIFTS)) != REALSXP ||
            TYPEOF(VECTOR_ELT(object, TEXT_OF_FIRSTS)) != REALSXP ||
            XLENGTH(VECTOR_ELT(object, TEXT_OF_SHIFTS)) != XLENGTH(VECTOR_ELT(object, TEXT_OF_SOURCES)) ||
            XLENGTH(VECTOR_ELT(object, TEXT_OF_FIRSTS)) != XLENGTH(VECTOR_ELT(object, TEXT_OF_SOURCES))) {
          damaged();
        }
      }
    }
    if (next != size) damaged();
    const R_xlen_t chunk_row_count = static_cast<R_xlen_t>(REAL(chunk_rows)[0]);
    if (chunk_row_count == 0) continue;
    unpack_chunk &chunk = chunks[with_rows++];
    chunk = {wire, chunk_row_count, rows, RAW(bytes), REAL(spans), nullptr, nullptr};
    chunk.maps = reinterpret_cast<const uint32_t **>(R_alloc(n > 0 ? n : 1, sizeof(uint32_t *)));
    chunk.value_counts = reinterpret_cast<R_xlen_t *>(R_alloc(n > 0 ? n : 1, sizeof(R_xlen_t)));
    rows += chunk_row_count;
  }

  SEXP result = PROTECT(Rf_allocVector(VECSXP, n));
  // The bound values of the character columns written as strings at the end.
  SEXP kept_values = PROTECT(Rf_allocVector(VECSXP, n));
  int **numbers = reinterpret_cast<int **>(R_alloc(n > 0 ? n : 1, sizeof(int *)));
  uint16_t **codes = reinterpret_cast<uint16_t **>(R_alloc(n > 0 ? n : 1, sizeof(uint16_t *)));
  uint32_t **wide_codes = reinterpret_cast<uint32_t **>(R_alloc(n > 0 ? n : 1, sizeof(uint32_t *)));
  SEXP *union_values = reinterpret_cast<SEXP *>(R_alloc(n > 0 ? n : 1, sizeof(SEXP)));
  for (int j = 0; j < n; j++) {
    numbers[j] = nullptr;
    codes[j] = nullptr;
    wide_codes[j] = nullptr;
    union_values[j] = R_NilValue;
    if (kind[j] == INTEGERS || kind[j] == LOGICALS) {
      SET_VECTOR_ELT(result, j, numbers_column_new(kind[j] == INTEGERS ? INTSXP : LGLSXP, rows, &numbers[j]));
    } else if (kind[j] == STRINGS) {
      // The chunks' values as one set, and each chunk's codes into it.
      R_xlen_t offered = 0;
      for (int c = 0; c < with_rows; c++) {
        offered += XLENGTH(VECTOR_ELT(VECTOR_ELT(chunks[c].wire, PACK_OBJECTS), j));
      }
      string_set set(offered);
      for (int c = 0; c < with_rows; c++) {
        SEXP values = VECTOR_ELT(VECTOR_ELT(chunks[c].wire, PACK_OBJECTS), j);
        const R_xlen_t v = XLENGTH(values);
        uint32_t *map = reinterpret_cast<uint32_t *>(R_alloc(v > 0 ? v : 1, sizeof(uint32_t)));
        for (R_xlen_t k = 0; k < v; k++) set.code_of(STRING_ELT(values, k), &map[k]);
        chunks[c].maps[j] = map;
        chunks[c].value_counts[j] = v;
      }
      SEXP all = set.values();
      SET_VECTOR_ELT(kept_values, j, all);
      const R_xlen_t count = set.count;
      union_values[j] = all;
      if (count <= 65536) {
        SEXP coded = PROTECT(Rf_allocVector(RAWSXP, 2 * rows));
        codes[j] = reinterpret_cast<uint16_t *>(RAW(coded));
        SET_VECTOR_ELT(result, j, names_column_coded(all, coded));
        UNPROTECT(1);
      } else {
        wide_codes[j] = reinterpret_cast<uint32_t *>(R_alloc(rows > 0 ? rows : 1, sizeof(uint32_t)));
        SET_VECTOR_ELT(result, j, Rf_allocVector(STRSXP, rows));
      }
    }
  }
  // Level by level: an integer column written against another column of
  // its row is written once that column is.
  int *level_columns = reinterpret_cast<int *>(R_alloc(n > 0 ? n : 1, sizeof(int)));
  unpack_run run;
  run.kinds = kind;
  run.bases = base;
  run.numbers = numbers;
  run.codes = codes;
  run.wide_codes = wide_codes;
  run.chunks = chunks;
  run.chunk_count = with_rows;
  run.level_columns = level_columns;
  for (int at = 0; at <= deepest && with_rows > 0; at++) {
    int count = 0;
    for (int j = 0; j < n; j++) {
      if (level[j] == at && (kind[j] == INTEGERS || kind[j] == LOGICALS || kind[j] == STRINGS)) {
        level_columns[count++] = j;
      }
    }
    tasks_on_threads(thread_count, count * with_rows, unpack_task, &run);
  }
  if (run.bad.load()) damaged();
  for (int j = 0; j < n; j++) {
    if (wide_codes[j] == nullptr) continue;
    SEXP column = VECTOR_ELT(result, j);
    for (R_xlen_t i = 0; i < rows; i++) SET_STRING_ELT(column, i, STRING_ELT(union_values[j], wide_codes[j][i]));
  }
  for (int j = 0; j < n; j++) {
    if (kind[j] != TEXT) continue;
    if (with_rows == 0) {
      SET_VECTOR_ELT(result, j, Rf_allocVector(STRSXP, 0));
      continue;
    }
    R_xlen_t source_count = 0;
    for (int c = 0; c < with_rows; c++) {
      source_count += XLENGTH(VECTOR_ELT(VECTOR_ELT(VECTOR_ELT(chunks[c].wire, PACK_OBJECTS), j), TEXT_OF_SOURCES));
    }
    SEXP sources = PROTECT(Rf_allocVector(STRSXP, source_count));
    SEXP shifts = PROTECT(Rf_allocVector(REALSXP, source_count));
    SEXP firsts = PROTECT(Rf_allocVector(REALSXP, source_count));
    SEXP object0 = VECTOR_ELT(VECTOR_ELT(first_wire, PACK_OBJECTS), j);
    int start_column = INTEGER(VECTOR_ELT(object0, TEXT_OF_START))[0];
    int end_column = INTEGER(VECTOR_ELT(object0, TEXT_OF_END))[0];
    R_xlen_t k = 0;
    for (int c = 0; c < with_rows; c++) {
      SEXP object = VECTOR_ELT(VECTOR_ELT(chunks[c].wire, PACK_OBJECTS), j);
      if (INTEGER(VECTOR_ELT(object, TEXT_OF_START))[0] != start_column ||
          INTEGER(VECTOR_ELT(object, TEXT_OF_END))[0] != end_column) {
        damaged();
      }
      SEXP chunk_sources = VECTOR_ELT(object, TEXT_OF_SOURCES);
      for (R_xlen_t s = 0; s < XLENGTH(chunk_sources); s++, k++) {
        SET_STRING_ELT(sources, k, STRING_ELT(chunk_sources, s));
        REAL(shifts)[k] = REAL(VECTOR_ELT(object, TEXT_OF_SHIFTS))[s];
        // Checked against the rows by text_column_restore(); out of range
        // here, it stays out of range there.
        // A chunk's rows start with its first source's.
        double f = REAL(VECTOR_ELT(object, TEXT_OF_FIRSTS))[s];
        REAL(firsts)[k] = whole_number(f, static_cast<double>(chunks[c].rows) - 1) && (s > 0 || f == 0)
                              ? f + static_cast<double>(chunks[c].first)
                              : -1;
      }
    }
    SET_VECTOR_ELT(result, j, text_column_restore(sources, VECTOR_ELT(result, start_column),
                                                  VECTOR_ELT(result, end_column), shifts, firsts));
    UNPROTECT(3);
  }
  UNPROTECT(2);
  return result;
}
