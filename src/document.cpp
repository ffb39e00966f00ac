// Inline chunks of documents: the parts of a document's paragraphs that the
// Markdown inline grammar must read to find every `r expr` in them.
//
// The inline grammar costs several times the block grammar for the same
// bytes, and a paragraph with one inline chunk may be long (a whole
// document hard-wrapped as one paragraph). So a paragraph is not read
// whole: around each place that starts like an inline chunk, a window
// reaching back and on to the nearest places where nothing of the inline
// grammar is open, and only the windows are parsed (as included ranges,
// several windows and paragraphs in one parse). A window then reads as its
// text reads inside the whole paragraph.
//
// What can be open at a place, as the grammar's scanner and rules read
// the text: a code span or a LaTeX span (a run of backticks or dollars
// opens one if a run of exactly its length follows anywhere later in the
// paragraph: the scanner looks ahead that far), a backslash escape, link
// text (`[`), a link destination or title (`](` up to its `)`), these two
// counted inside spans as well (the grammar tries readings side by side,
// and one that takes a `](` in a span for a link's may last). A place is
// a window boundary only where none is open and the byte before is white
// space, so no run or word is cut; a window reaches on past the runs that
// the lookahead of its spans found. Where the reading here could part from
// the grammar's, the window is the whole paragraph, which is what the
// grammar reads anyway: a paragraph with a `<` (an HTML tag may hold
// backticks, and the grammar reads tags inside code spans too), a backtick
// or dollar in a link destination, a run of 256 delimiters (the scanner
// keeps a length in a byte).
#include "quillmoss.h"

#include <cstring>

namespace {

bool is_blank(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// ASCII punctuation, as the scanner and CommonMark's escapes take it.
bool is_punctuation(unsigned char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
         (c >= '{' && c <= '~');
}

// Whether an inline chunk may start at `i`: a backtick, then `r` or an
// engine in braces, then white space. Any byte past ASCII counts as white
// space here: a wider test only parses a little more.
bool chunk_starts(const unsigned char *s, size_t n, size_t i) {
  if (s[i] != '`' || i + 2 >= n) return false;
  size_t j = i + 1;
  if (s[j] == 'r') {
    j++;
  } else if (s[j] == '{') {
    j++;
    size_t name = j;
    while (j < n && (is_alnum(s[j]) || s[j] == '_')) j++;
    if (j == name || j >= n || s[j] != '}') return false;
    j++;
  } else {
    return false;
  }
  return j < n && (is_blank(s[j]) || s[j] >= 0x80);
}

const size_t none = static_cast<size_t>(-1);

// The end of the first run of delimiters `d` from `from` on that is exactly
// `length` long (`at_least`: at least that long), or `none`. The scanner
// opens a span where a run of exactly its opening's length follows; inside
// a span it is asked at every delimiter, and closes where exactly that
// many follow: at the end of the first run at least that long.
size_t run_after(const unsigned char *s, size_t n, size_t from, unsigned char d, size_t length,
                 bool at_least) {
  size_t run = 0;
  for (size_t j = from; j <= n; j++) {
    if (j < n && s[j] == d) {
      run++;
      continue;
    }
    if (run == length || (at_least && run > length)) return j;
    run = 0;
  }
  return none;
}

// A growing array in R's transient memory (given back when the call
// returns, also on an error), so nothing here needs a destructor.
template <typename T>
struct transient {
  T *data = nullptr;
  size_t used = 0;
  size_t room = 0;
  void push(const T &value) {
    if (used == room) {
      size_t more = room == 0 ? 64 : 2 * room;
      T *grown = reinterpret_cast<T *>(R_alloc(more, sizeof(T)));
      if (used > 0) std::memcpy(grown, data, used * sizeof(T));
      data = grown;
      room = more;
    }
    data[used++] = value;
  }
};

struct window {
  size_t from;
  size_t to;
};

// The reading of one paragraph's inline text (its bytes less its
// children's: the `>` markers and indentation of containers).
struct paragraph_reading {
  bool whole;   // the windows could not be trusted: read it all
  bool closed;  // nothing left open at its end that a later text could close
};

paragraph_reading read_paragraph(const unsigned char *s, size_t n, transient<window> &windows) {
  paragraph_reading reading = {false, true};
  size_t first = windows.used;
  // HTML tags are read inside code spans as well as around them, and a tag
  // may hold backticks: where one may start, the grammar alone can tell.
  if (std::memchr(s, '<', n) != nullptr) {
    windows.push(window{0, n});
    reading.whole = true;
    reading.closed = false;
    return reading;
  }
  // Lengths of runs known to have no run of their length further on.
  bool unclosed[2][256];
  std::memset(unclosed, 0, sizeof(unclosed));
  size_t brackets = 0, parens = 0;
  size_t last_boundary = 0;
  bool open = false;
  size_t open_from = 0, open_until = 0;
  // How far a window starting at the last boundary must reach at least:
  // to the runs whose lookahead opened the spans since.
  size_t pending = 0;

  auto cover = [&](size_t until) {
    if (until < pending) until = pending;
    if (!open) {
      open = true;
      open_from = last_boundary;
      open_until = until;
    } else if (until > open_until) {
      open_until = until;
    }
  };
  // Brackets and parentheses are counted inside spans too: the grammar
  // tries readings in parallel, and one that takes `](` inside a span for a
  // link's may live on past the span.
  auto bracket = [&](size_t j) {
    unsigned char b = s[j];
    if (b == '[') {
      brackets++;
    } else if (b == ']') {
      if (brackets > 0) brackets--;
      if (j + 1 < n && s[j + 1] == '(') {
        parens++;
        return j + 2;
      }
    } else if (b == '(' && parens > 0) {
      parens++;
    } else if (b == ')' && parens > 0) {
      parens--;
    }
    return j + 1;
  };
  auto close_at = [&](size_t at) {
    if (windows.used > first && windows.data[windows.used - 1].to == open_from) {
      windows.data[windows.used - 1].to = at;
    } else {
      windows.push(window{open_from, at});
    }
    open = false;
  };

  size_t i = 0;
  while (i < n) {
    bool boundary = i == 0 || (is_blank(s[i - 1]) && brackets == 0 && parens == 0);
    if (boundary) {
      last_boundary = i;
      pending = 0;
      if (open && i >= open_until) close_at(i);
    }
    unsigned char c = s[i];
    if (c == '\\' && i + 1 < n && is_punctuation(s[i + 1])) {
      if (chunk_starts(s, n, i + 1)) cover(i + 2);
      i += 2;
      continue;
    }
    if (c == '`' || c == '$') {
      size_t length = 1;
      while (i + length < n && s[i + length] == c) length++;
      if (length >= 256 || parens > 0) {
        reading.whole = true;
        break;
      }
      int d = c == '`' ? 0 : 1;
      size_t match = unclosed[d][length] ? none : run_after(s, n, i + length, c, length, false);
      if (match == none) {
        // Not a span: the run is one token.
        unclosed[d][length] = true;
        reading.closed = false;
        if (chunk_starts(s, n, i)) cover(i + length);
        i += length;
        continue;
      }
      size_t end = run_after(s, n, i + length, c, length, true);
      size_t reach = match > end ? match : end;
      if (open) {
        if (reach > open_until) open_until = reach;
      } else if (reach > pending) {
        pending = reach;
      }
      // Inline chunks inside the span (a chunk shown in double backticks,
      // or in a LaTeX span) are covered with the span.
      for (size_t j = i; j < end; j++) {
        if (s[j] == '`' && chunk_starts(s, n, j)) {
          cover(reach);
          break;
        }
      }
      for (size_t j = i + length; j < end;) j = bracket(j);
      i = end;
      continue;
    }
    i = bracket(i);
  }
  if (reading.whole) {
    windows.used = first;
    windows.push(window{0, n});
    reading.closed = false;
    return reading;
  }
  if (open) close_at(n);
  if (brackets > 0 || parens > 0) reading.closed = false;
  return reading;
}

const double *position_column(SEXP x, R_xlen_t n, const char *what) {
  if (TYPEOF(x) != REALSXP || XLENGTH(x) != n) {
    Rf_error("`%s` must be a double vector of length %lld, not %s", what,
             static_cast<long long>(n), describe(x));
  }
  return REAL(x);
}

size_t byte_at(double x, size_t size, const char *what) {
  if (!(x >= 0) || x > static_cast<double>(size) || x != static_cast<double>(static_cast<size_t>(x))) {
    Rf_error("`%s` must hold byte offsets within the text", what);
  }
  return static_cast<size_t>(x);
}

struct range_out {
  int group;
  size_t start, end;
  double start_row, start_col, end_row, end_col;
};

}  // namespace

// The included ranges through which the inline grammar finds every inline
// chunk of a document: `text`, the document; the inline nodes of its
// Markdown tree (start byte, row and column, end byte; in the order of the
// document, not nested) and the named children of those nodes (start and
// end bytes, in the order of the document), whose bytes are left out.
// Gives list(group, start_byte, start_row, start_col, end_byte, end_row,
// end_col): the ranges, each group (1, 2, ...) one parse.
SEXP c_qm_document_inline_ranges(SEXP text, SEXP start_byte, SEXP start_row,
                                 SEXP start_col, SEXP end_byte, SEXP child_start,
                                 SEXP child_end) {
  SEXP chars = string_arg(text, "text");
  const unsigned char *doc = reinterpret_cast<const unsigned char *>(R_CHAR(chars));
  size_t size = static_cast<size_t>(XLENGTH(chars));
  R_xlen_t nodes = XLENGTH(start_byte);
  const double *from = position_column(start_byte, nodes, "start_byte");
  const double *row0 = position_column(start_row, nodes, "start_row");
  const double *col0 = position_column(start_col, nodes, "start_col");
  const double *to = position_column(end_byte, nodes, "end_byte");
  R_xlen_t children = XLENGTH(child_start);
  const double *child_from = position_column(child_start, children, "child_start");
  const double *child_to = position_column(child_end, children, "child_end");

  transient<range_out> out;
  transient<window> windows;
  // Stream offsets and document bytes of the pieces of one paragraph.
  transient<size_t> piece_at, piece_byte, piece_end;
  unsigned char *stream = nullptr;
  size_t stream_room = 0;
  int group = 0;
  bool joinable = false;  // whether the next paragraph may go on the current parse
  unsigned char last_byte = 0;
  R_xlen_t child = 0;
  size_t previous_end = 0;

  for (R_xlen_t k = 0; k < nodes; k++) {
    size_t a = byte_at(from[k], size, "start_byte");
    size_t b = byte_at(to[k], size, "end_byte");
    if (b < a || a < previous_end) Rf_error("inline nodes must be in the order of the document");
    previous_end = b;
    if (b == a) continue;
    // The paragraph's text as the grammar reads it.
    piece_at.used = piece_byte.used = piece_end.used = 0;
    if (stream_room < b - a) {
      stream_room = b - a;
      stream = reinterpret_cast<unsigned char *>(R_alloc(stream_room, 1));
    }
    size_t n = 0, at = a;
    auto add_piece = [&](size_t from_byte, size_t to_byte) {
      piece_at.push(n);
      piece_byte.push(from_byte);
      piece_end.push(to_byte);
      std::memcpy(stream + n, doc + from_byte, to_byte - from_byte);
      n += to_byte - from_byte;
    };
    while (child < children && child_from[child] < static_cast<double>(a)) child++;
    for (; child < children; child++) {
      size_t c0 = byte_at(child_from[child], size, "child_start");
      size_t c1 = byte_at(child_to[child], size, "child_end");
      if (c0 >= b) break;
      if (c1 < c0 || c0 < at || c1 > b) Rf_error("children must lie in their node, in order");
      if (c1 == c0) continue;
      if (c0 > at) add_piece(at, c0);
      at = c1;
    }
    if (b > at) add_piece(at, b);
    if (n == 0 || std::memchr(stream, '`', n) == nullptr) continue;

    windows.used = 0;
    paragraph_reading reading = read_paragraph(stream, n, windows);
    if (windows.used == 0) {
      // No window, so nothing of this paragraph joins the parse; what it
      // leaves open does not matter.
      continue;
    }
    // A paragraph goes on the parse of the ones before when nothing of
    // theirs is left open (a run without a closing run would look ahead
    // into it; link text could go on) and where they meet is not one run
    // or an escape.
    unsigned char first_byte = stream[windows.data[0].from];
    bool join = joinable && last_byte != '\\' &&
                !((last_byte == '`' || last_byte == '$') && first_byte == last_byte);
    if (!join) group++;
    size_t first_range = out.used;
    for (size_t w = 0; w < windows.used; w++) {
      size_t s0 = windows.data[w].from, s1 = windows.data[w].to;
      for (size_t p = 0; p < piece_at.used; p++) {
        size_t p0 = piece_at.data[p];
        size_t p1 = p0 + (piece_end.data[p] - piece_byte.data[p]);
        size_t lo = s0 > p0 ? s0 : p0;
        size_t hi = s1 < p1 ? s1 : p1;
        if (lo >= hi) continue;
        range_out range = {group, piece_byte.data[p] + (lo - p0), piece_byte.data[p] + (hi - p0), 0, 0, 0, 0};
        out.push(range);
      }
    }
    // Rows and columns of the ends of the ranges, walking the paragraph
    // from its start once.
    double row = row0[k], col = col0[k];
    size_t walked = a;
    auto walk_to = [&](size_t byte) {
      for (; walked < byte; walked++) {
        if (doc[walked] == '\n') {
          row++;
          col = 0;
        } else {
          col++;
        }
      }
    };
    for (size_t r = first_range; r < out.used; r++) {
      walk_to(out.data[r].start);
      out.data[r].start_row = row;
      out.data[r].start_col = col;
      walk_to(out.data[r].end);
      out.data[r].end_row = row;
      out.data[r].end_col = col;
    }
    joinable = reading.closed;
    last_byte = stream[windows.data[windows.used - 1].to - 1];
  }

  const char *names[7] = {"group", "start_byte", "start_row", "start_col",
                          "end_byte", "end_row", "end_col"};
  R_xlen_t count = static_cast<R_xlen_t>(out.used);
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 7));
  SEXP result_names = PROTECT(Rf_allocVector(STRSXP, 7));
  SET_VECTOR_ELT(result, 0, Rf_allocVector(INTSXP, count));
  for (int c = 1; c < 7; c++) SET_VECTOR_ELT(result, c, Rf_allocVector(REALSXP, count));
  for (int c = 0; c < 7; c++) SET_STRING_ELT(result_names, c, Rf_mkChar(names[c]));
  Rf_setAttrib(result, R_NamesSymbol, result_names);
  int *groups = INTEGER(VECTOR_ELT(result, 0));
  double *col[7];
  for (int c = 1; c < 7; c++) col[c] = REAL(VECTOR_ELT(result, c));
  for (R_xlen_t r = 0; r < count; r++) {
    const range_out &range = out.data[r];
    groups[r] = range.group;
    col[1][r] = static_cast<double>(range.start);
    col[2][r] = range.start_row;
    col[3][r] = range.start_col;
    col[4][r] = static_cast<double>(range.end);
    col[5][r] = range.end_row;
    col[6][r] = range.end_col;
  }
  UNPROTECT(2);
  return result;
}
