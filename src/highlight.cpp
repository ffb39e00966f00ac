// Highlighting: a text and its highlighted spans written out as one string
// of HTML or of terminal escapes.
//
// A span covers bytes start to end of the text and carries a class (1 to
// the number of tags; 0 paints its stretch plain; NA leaves the span out)
// and a layer (0 for the text's own grammar, one more per level of
// embedded language). Where spans overlap, a byte shows the class of the
// span that wins there: the higher layer, then the narrower span, then the
// one given later. That is what painting the spans one over the other in
// the order (layer, widest first, order given) gives, without touching a
// byte once per span that covers it: the spans are swept in order of their
// start, the candidates kept in a heap ordered by that rule, and a span
// that has ended leaves the heap only when it comes to the top, where it
// would otherwise win.
//
// Runs of bytes of one class are then written between the class's opening
// and closing tags. HTML output escapes `&`, `<` and `>` everywhere (the
// text only ever lands in element content, where quotes need no escape);
// terminal output closes a class's colour before each line break inside
// its run and opens it again after, so that lines can be shown one by one.
//
// Terminal output also never carries a control character of the text: see
// console_escape() below, which the package's printing shares.
//
// Everything lives in R_alloc memory, which R frees however the call ends,
// and no runtime object is touched: an interrupt can be raised at any poll.
#include <algorithm>
#include <climits>
#include <cstring>

#include "quillmoss.h"

namespace {

struct span_table {
  const int *start, *end, *cls, *layer;
  int text_length;
};

// Whether span a wins over span b where both cover a byte.
struct span_wins {
  const span_table *t;
  bool operator()(int b, int a) const {  // the heap's "less": b loses to a
    if (t->layer[a] != t->layer[b]) return t->layer[a] > t->layer[b];
    int width_a = std::min(t->end[a], t->text_length) - t->start[a];
    int width_b = std::min(t->end[b], t->text_length) - t->start[b];
    if (width_a != width_b) return width_a < width_b;
    return a > b;
  }
};

struct run {
  int start;
  int cls;  // 0: plain
};

struct tag_set {
  const char **text;
  int *length;
};

void poll_interrupt(R_xlen_t step) {
  if (step % interrupt_check_steps == interrupt_check_steps - 1 &&
      interrupt_requested()) {
    raise_interrupt();
  }
}

int int_column(SEXP spans, int i, const char *name, R_xlen_t n) {
  SEXP column = VECTOR_ELT(spans, i);
  if (TYPEOF(column) != INTSXP || XLENGTH(column) != n) {
    Rf_error("`spans$%s` must be an integer vector of the same length as `spans$start`",
             name);
  }
  return i;
}

tag_set tags_arg(SEXP tags, const char *what, R_xlen_t classes) {
  if (TYPEOF(tags) != STRSXP || XLENGTH(tags) != classes) {
    Rf_error("`%s` must be a character vector with one tag per class", what);
  }
  tag_set set;
  set.text = reinterpret_cast<const char **>(R_alloc(classes + 1, sizeof(char *)));
  set.length = reinterpret_cast<int *>(R_alloc(classes + 1, sizeof(int)));
  set.text[0] = "";
  set.length[0] = 0;
  for (R_xlen_t c = 0; c < classes; c++) {
    SEXP tag = STRING_ELT(tags, c);
    if (tag == NA_STRING) Rf_error("`%s` must not hold NA", what);
    set.text[c + 1] = R_CHAR(tag);
    set.length[c + 1] = LENGTH(tag);
  }
  return set;
}

inline bool continuation_byte(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// --- text for a terminal ----------------------------------------------------
//
// A text shown on a terminal must not act on it: control characters would
// move the cursor, retitle the window or clear the screen, and the bidi
// embedding, override and isolate characters reorder what is shown, so
// code reads differently from what it is. Each such character is written as
// `\uXXXX` (four lower-case hex digits), a byte that is not part of valid
// UTF-8 as `\xNN`; tab and newline stay unless `one_line`, which writes them
// as `\t` and `\n`.

// The length of the valid UTF-8 character at s (at most `left` bytes), or 0.
int utf8_length(const unsigned char *s, size_t left) {
  unsigned char b = s[0];
  int n;
  uint32_t min;
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
    min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (left < static_cast<size_t>(n)) return 0;
  uint32_t code = b & (0x3F >> (n - 1));
  for (int k = 1; k < n; k++) {
    if (!continuation_byte(s[k])) return 0;
    code = (code << 6) | (s[k] & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return n;
}

uint32_t utf8_code(const unsigned char *s, int n) {
  if (n == 1) return s[0];
  uint32_t code = s[0] & (0x3F >> (n - 1));
  for (int k = 1; k < n; k++) code = (code << 6) | (s[k] & 0x3F);
  return code;
}

bool console_unsafe(uint32_t code) {
  return (code < 0x20 && code != '\t' && code != '\n') || (code >= 0x7F && code <= 0x9F) ||
         (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

// Writes what the bytes [s, s + n) show as on a terminal to `out` (when not
// null) and returns the number of bytes that takes.
size_t console_escape(const unsigned char *s, size_t n, bool one_line, char *out) {
  static const char hex[] = "0123456789abcdef";
  size_t size = 0;
  auto put = [&](const char *bytes, size_t length) {
    if (out != nullptr) std::memcpy(out + size, bytes, length);
    size += length;
  };
  size_t i = 0;
  while (i < n) {
    int length = utf8_length(s + i, n - i);
    if (length == 0) {
      char escape[4] = {'\\', 'x', hex[s[i] >> 4], hex[s[i] & 0xF]};
      put(escape, 4);
      i++;
      continue;
    }
    uint32_t code = utf8_code(s + i, length);
    if (one_line && code == '\n') {
      put("\\n", 2);
    } else if (one_line && code == '\t') {
      put("\\t", 2);
    } else if (console_unsafe(code)) {
      char escape[6] = {'\\', 'u', hex[(code >> 12) & 0xF], hex[(code >> 8) & 0xF],
                        hex[(code >> 4) & 0xF], hex[code & 0xF]};
      put(escape, 6);
    } else {
      put(reinterpret_cast<const char *>(s) + i, length);
    }
    i += length;
  }
  return size;
}

// The runs of one class, by the rule above; adjacent runs differ in class.
// Returns their number; runs[k].start ends run k - 1.
R_xlen_t runs_make(const span_table &t, R_xlen_t n, const unsigned char *text,
                   run *runs) {
  // The spans that show, in order of start, then as given.
  int *order = reinterpret_cast<int *>(R_alloc(n > 0 ? n : 1, sizeof(int)));
  R_xlen_t kept = 0;
  bool sorted = true;
  for (R_xlen_t i = 0; i < n; i++) {
    poll_interrupt(i);
    if (t.cls[i] == NA_INTEGER) continue;
    if (t.start[i] == NA_INTEGER || t.end[i] == NA_INTEGER || t.start[i] < 0) {
      Rf_error("span %lld has a missing or negative position",
               static_cast<long long>(i + 1));
    }
    if (t.layer[i] == NA_INTEGER) {
      Rf_error("span %lld has a missing layer", static_cast<long long>(i + 1));
    }
    if (std::min(t.end[i], t.text_length) <= t.start[i]) continue;
    if (kept > 0 && t.start[order[kept - 1]] > t.start[i]) sorted = false;
    order[kept++] = static_cast<int>(i);
  }
  if (!sorted) {
    std::sort(order, order + kept, [&t](int a, int b) {
      return t.start[a] != t.start[b] ? t.start[a] < t.start[b] : a < b;
    });
  }

  int *heap = reinterpret_cast<int *>(R_alloc(kept > 0 ? kept : 1, sizeof(int)));
  R_xlen_t heap_size = 0;
  span_wins loses{&t};
  R_xlen_t count = 0, next = 0;
  int at = 0;
  for (R_xlen_t step = 0; at < t.text_length; step++) {
    poll_interrupt(step);
    while (next < kept && t.start[order[next]] <= at) {
      heap[heap_size++] = order[next++];
      std::push_heap(heap, heap + heap_size, loses);
    }
    while (heap_size > 0 && t.end[heap[0]] <= at) {
      std::pop_heap(heap, heap + heap_size, loses);
      heap_size--;
    }
    int cls = heap_size > 0 ? t.cls[heap[0]] : 0;
    int until = t.text_length;
    if (next < kept) until = std::min(until, t.start[order[next]]);
    if (heap_size > 0) until = std::min(until, t.end[heap[0]]);
    if (count == 0 || runs[count - 1].cls != cls) {
      if (continuation_byte(text[at])) {
        Rf_error("a span starts or ends inside a character, at byte %d", at);
      }
      runs[count++] = {at, cls};
    }
    at = until;
  }
  return count;
}

// Writes the runs, or only counts the bytes they take when `out` is null.
double runs_write(const run *runs, R_xlen_t count, const unsigned char *text,
                  int text_length, const tag_set &open, const tag_set &close, bool html,
                  char *out) {
  double size = 0;
  char *at = out;
  auto put = [&](const char *bytes, int length) {
    if (out != nullptr) {
      std::memcpy(at, bytes, length);
      at += length;
    }
    size += length;
  };
  for (R_xlen_t k = 0; k < count; k++) {
    poll_interrupt(k);
    int cls = runs[k].cls;
    int end = k + 1 < count ? runs[k + 1].start : text_length;
    put(open.text[cls], open.length[cls]);
    bool coloured_lines = !html && cls > 0 && open.length[cls] > 0;
    int from = runs[k].start;
    for (int i = from; i < end; i++) {
      unsigned char byte = text[i];
      const char *escape = nullptr;
      int escape_length = 0;
      if (html) {
        if (byte == '&') {
          escape = "&amp;";
          escape_length = 5;
        } else if (byte == '<') {
          escape = "&lt;";
          escape_length = 4;
        } else if (byte == '>') {
          escape = "&gt;";
          escape_length = 4;
        }
      } else if (byte == '\n' && coloured_lines) {
        escape = "\n";
        escape_length = 1;
      } else if (byte < 0x20 || byte >= 0x7F) {
        int length = utf8_length(text + i, end - i);
        if (length == 0 || console_unsafe(utf8_code(text + i, length))) {
          if (length == 0) length = 1;
          char shown[8];
          put(reinterpret_cast<const char *>(text) + from, i - from);
          put(shown, static_cast<int>(console_escape(text + i, length, false, shown)));
          from = i + length;
        }
        i += (length == 0 ? 1 : length) - 1;
        continue;
      }
      if (escape == nullptr) continue;
      put(reinterpret_cast<const char *>(text) + from, i - from);
      if (coloured_lines) put(close.text[cls], close.length[cls]);
      put(escape, escape_length);
      if (coloured_lines) put(open.text[cls], open.length[cls]);
      from = i + 1;
    }
    put(reinterpret_cast<const char *>(text) + from, end - from);
    put(close.text[cls], close.length[cls]);
  }
  return size;
}

}  // namespace

// `spans`: a list of the integer vectors start, end (byte offsets, end
// exclusive, ends past the text cut at its end), class and layer, as
// described at the top. `open` and `close`: the tags of classes 1, 2, ...
SEXP c_qm_highlight_render(SEXP text, SEXP spans, SEXP open, SEXP close, SEXP html) {
  SEXP string = string_arg(text, "text");
  if (TYPEOF(spans) != VECSXP || XLENGTH(spans) != 4) {
    Rf_error(
        "`spans` must be a list of four integer vectors: start, end, class, layer");
  }
  SEXP first = VECTOR_ELT(spans, 0);
  if (TYPEOF(first) != INTSXP) Rf_error("`spans$start` must be an integer vector");
  R_xlen_t n = XLENGTH(first);
  // Spans are numbered with ints (a text has fewer edges than that anyway).
  if (n > INT_MAX / 2) Rf_error("`spans` has too many rows");
  span_table t;
  t.start = INTEGER(first);
  t.end = INTEGER(VECTOR_ELT(spans, int_column(spans, 1, "end", n)));
  t.cls = INTEGER(VECTOR_ELT(spans, int_column(spans, 2, "class", n)));
  t.layer = INTEGER(VECTOR_ELT(spans, int_column(spans, 3, "layer", n)));
  t.text_length = LENGTH(string);
  R_xlen_t classes = XLENGTH(open);
  tag_set open_tags = tags_arg(open, "open", classes);
  tag_set close_tags = tags_arg(close, "close", classes);
  for (R_xlen_t i = 0; i < n; i++) {
    if (t.cls[i] != NA_INTEGER && (t.cls[i] < 0 || t.cls[i] > classes)) {
      Rf_error("span %lld has class %d; the classes are 0 to %lld",
               static_cast<long long>(i + 1), t.cls[i],
               static_cast<long long>(classes));
    }
  }
  bool as_html = flag_arg(html);

  const unsigned char *bytes = reinterpret_cast<const unsigned char *>(R_CHAR(string));
  // A run starts at the text's start and at most once per span edge.
  run *runs = reinterpret_cast<run *>(R_alloc(2 * n + 1, sizeof(run)));
  R_xlen_t count = runs_make(t, n, bytes, runs);
  double size = runs_write(runs, count, bytes, t.text_length, open_tags, close_tags,
                           as_html, nullptr);
  if (size > R_LEN_T_MAX) {
    Rf_error(
        "the highlighted text would take %.0f bytes, more than a string of R can hold",
        size);
  }
  char *out = R_alloc(static_cast<size_t>(size) + 1, 1);
  runs_write(runs, count, bytes, t.text_length, open_tags, close_tags, as_html, out);
  return Rf_ScalarString(Rf_mkCharLenCE(out, static_cast<int>(size), CE_UTF8));
}

// The terminal form of each string of `x` (see console_escape()); NA stays.
SEXP c_qm_console_text(SEXP x, SEXP one_line) {
  if (TYPEOF(x) != STRSXP) Rf_error("`x` must be a character vector");
  bool line = flag_arg(one_line);
  R_xlen_t n = XLENGTH(x);
  SEXP result = PROTECT(Rf_allocVector(STRSXP, n));
  for (R_xlen_t i = 0; i < n; i++) {
    poll_interrupt(i);
    SEXP string = STRING_ELT(x, i);
    if (string == NA_STRING) {
      SET_STRING_ELT(result, i, NA_STRING);
      continue;
    }
    // Latin-1 strings are converted; any other string is shown by its bytes,
    // which in a UTF-8 session are UTF-8 where they are valid.
    const char *chars =
        Rf_getCharCE(string) == CE_LATIN1 ? Rf_translateCharUTF8(string) : R_CHAR(string);
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(chars);
    size_t length = std::strlen(chars);
    size_t size = console_escape(bytes, length, line, nullptr);
    if (size > R_LEN_T_MAX) Rf_error("string %lld is too long to show", static_cast<long long>(i + 1));
    char *out = R_alloc(size + 1, 1);
    console_escape(bytes, length, line, out);
    SET_STRING_ELT(result, i, Rf_mkCharLenCE(out, static_cast<int>(size), CE_UTF8));
  }
  UNPROTECT(1);
  return result;
}
