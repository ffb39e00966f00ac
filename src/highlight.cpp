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

// --- the spans of a text and of the code injected in it ------------------------
//
// One call parses the text with its grammar, runs the grammar's highlights
// query, finds the regions that its injections query marks, and does the
// same for each region with the region's own grammar, down to `depth`
// levels: what the R layer did one region at a time, where a page of
// thousands of scripts spent more on R calls per region than on parsing.
// The result is that of the R layer, span for span and in its order: each
// layer's captures in the order of the captures table, then, region by
// region, the spans of the code embedded in it, depth first.
//
// A language comes as an entry of the R layer: list(language handle, name,
// highlights query handle or NULL, the class code of each of its captures,
// injections query handle or NULL). The languages an injection names are
// asked of `resolve(name)` once per name and call, which gives an entry or
// NULL (no grammar installed); it keeps what it gives alive in its own
// environment. The parsers, one per language, the trees, the cursor and the
// query runners belong to the pass, which frees them however the call ends;
// everything it gathers lives in malloc'd buffers freed with them. R code
// runs only between runtime calls (the resolver, the regular expressions of
// #match? predicates), so a jump from it leaves nothing half-way. Ctrl-C
// stops the parses and queries, and is raised once all is released.

namespace {

struct language_entry {
  const TSLanguage *language;
  SEXP name;  // a CHARSXP: regions of one combined pattern join by it
  query_runner *highlights;
  const int *classes;
  R_xlen_t class_count;
  query_runner *injections;
  const TSQuery *injections_query;
  const struct injection_settings *settings;  // per pattern of the injections query
  uint32_t content_capture, language_capture;  // UINT32_MAX: none
  TSParser *parser;
};

// An injection's language name as found (a node's text or a #set! value),
// and the entry it resolved to, -1 for none.
struct known_name {
  const char *bytes;
  uint32_t length;
  int entry;
};

struct region {
  int entry;
  size_t first;  // its ranges: ranges[first] to ranges[first + count]
  uint32_t count;
};

// The ranges of one match of a combined pattern, for the group of its
// pattern and language name.
struct combined_piece {
  size_t group;
  TSRange range;
};

struct combined_group {
  uint32_t pattern;
  int entry;
};

// What one layer gathers of its regions; reused by every tree of that depth.
struct layer_regions {
  region *regions;
  size_t region_count, region_cap;
  TSRange *ranges;
  size_t range_count, range_cap;
  combined_piece *pieces;
  size_t piece_count, piece_cap;
  combined_group *groups;
  size_t group_count, group_cap;
};

// The #set! settings of a pattern of an injections query.
struct injection_settings {
  bool has_language;
  const char *language;
  uint32_t language_length;
  bool combined;
  bool include_children;
};

const int max_layers = 16;
const char *const spans_memory = "not enough memory for the highlighted spans";

struct highlight_pass {
  const char *text;
  uint32_t length;
  SEXP root_entry;
  SEXP resolve;
  int depth;
  language_entry *entries;
  size_t entry_count, entry_cap;
  known_name *names;
  size_t name_count, name_cap;
  TSTree *trees[max_layers];
  layer_regions layers[max_layers];
  TSTreeCursor cursor;
  bool cursor_made;
  // The spans: start, end, class, layer, and the batch's number of the
  // match whose regular expressions decide whether the span stays.
  int *start, *end, *cls, *layer;
  uint32_t *deferred;
  size_t span_count, span_cap;
  regex_batch *batch;
  bool interrupted;
  bool refused;
};

void pass_free(void *data) {
  highlight_pass *pass = static_cast<highlight_pass *>(data);
  bool usable = !runtime_poisoned();
  for (size_t e = 0; e < pass->entry_count; e++) {
    language_entry &entry = pass->entries[e];
    query_runner_free(entry.highlights);
    query_runner_free(entry.injections);
    if (usable && entry.parser != nullptr) ts_parser_delete(entry.parser);
  }
  for (int l = 0; l < max_layers; l++) {
    if (usable && pass->trees[l] != nullptr) ts_tree_delete(pass->trees[l]);
    layer_regions &layer = pass->layers[l];
    std::free(layer.regions);
    std::free(layer.ranges);
    std::free(layer.pieces);
    std::free(layer.groups);
  }
  if (usable && pass->cursor_made) ts_tree_cursor_delete(&pass->cursor);
  // Every tree of the pass is gone, on every path: the text's among them.
  if (usable) runtime_tree_dropped();
  std::free(pass->entries);
  std::free(pass->names);
  std::free(pass->start);
  std::free(pass->end);
  std::free(pass->cls);
  std::free(pass->layer);
  std::free(pass->deferred);
  regex_batch_free(pass->batch);
}

bool name_is(const char *bytes, uint32_t length, const char *word) {
  return std::strlen(word) == length && std::memcmp(bytes, word, length) == 0;
}

// A pattern's #set! settings, as the R layer read them: a later one of a
// key overrides an earlier, and one without a value sets it to TRUE.
injection_settings settings_of(const TSQuery *query, uint32_t pattern) {
  injection_settings settings = {false, nullptr, 0, false, false};
  uint32_t step_count = 0;
  const TSQueryPredicateStep *steps = ts_query_predicates_for_pattern(query, pattern, &step_count);
  auto value = [query](const TSQueryPredicateStep &step, uint32_t *length) {
    return step.type == TSQueryPredicateStepTypeCapture
               ? ts_query_capture_name_for_id(query, step.value_id, length)
               : ts_query_string_value_for_id(query, step.value_id, length);
  };
  uint32_t first = 0;
  for (uint32_t i = 0; i < step_count; i++) {
    if (steps[i].type != TSQueryPredicateStepTypeDone) continue;
    uint32_t n = i - first, length = 0;
    const char *name = n >= 2 ? value(steps[first], &length) : nullptr;
    if (name != nullptr && steps[first].type == TSQueryPredicateStepTypeString &&
        name_is(name, length, "set!")) {
      uint32_t key_length = 0;
      const char *key = value(steps[first + 1], &key_length);
      if (name_is(key, key_length, "injection.language")) {
        settings.has_language = true;
        if (n >= 3) {
          settings.language = value(steps[first + 2], &settings.language_length);
        } else {
          settings.language = "TRUE";
          settings.language_length = 4;
        }
      } else if (name_is(key, key_length, "injection.combined")) {
        settings.combined = true;
      } else if (name_is(key, key_length, "injection.include-children")) {
        settings.include_children = true;
      }
    }
    first = i + 1;
  }
  return settings;
}

SEXP entry_part(SEXP entry, int i, SEXPTYPE type, bool null_ok, const char *what) {
  SEXP part = VECTOR_ELT(entry, i);
  if (null_ok && part == R_NilValue) return part;
  if (static_cast<SEXPTYPE>(TYPEOF(part)) != type) Rf_error("a language entry's %s is not of its type", what);
  return part;
}

// Adds an entry (a list from the R layer) and gives its number; a second
// name of a language already in the call shares its entry.
int entry_add(highlight_pass *pass, SEXP entry) {
  if (TYPEOF(entry) != VECSXP || XLENGTH(entry) != 5) {
    Rf_error("a language entry must be a list of five elements");
  }
  const TSLanguage *language =
      static_cast<const TSLanguage *>(handle_addr(VECTOR_ELT(entry, 0), "language"));
  for (size_t e = 0; e < pass->entry_count; e++) {
    if (pass->entries[e].language == language) return static_cast<int>(e);
  }
  SEXP name = entry_part(entry, 1, STRSXP, false, "name");
  SEXP highlights = entry_part(entry, 2, EXTPTRSXP, true, "highlights query");
  SEXP classes = entry_part(entry, 3, INTSXP, true, "classes");
  SEXP injections = entry_part(entry, 4, EXTPTRSXP, true, "injections query");
  if (XLENGTH(name) != 1 || STRING_ELT(name, 0) == NA_STRING) {
    Rf_error("a language entry's name must be a string");
  }
  if (highlights != R_NilValue &&
      (classes == R_NilValue ||
       XLENGTH(classes) != ts_query_capture_count(static_cast<const TSQuery *>(
                               handle_addr(highlights, "query"))))) {
    Rf_error("a language entry needs one class per capture of its highlights query");
  }
  if (pass->entry_count >= static_cast<size_t>(INT_MAX)) Rf_error("too many languages");
  buffer_reserve(&pass->entries, &pass->entry_cap, pass->entry_count + 1, spans_memory);
  language_entry &added = pass->entries[pass->entry_count++];
  added = {language, STRING_ELT(name, 0), nullptr, nullptr, 0, nullptr, nullptr, nullptr,
           UINT32_MAX, UINT32_MAX, nullptr};
  // Each runner is in the entry before anything else can fail.
  if (highlights != R_NilValue) {
    added.highlights = query_runner_make(highlights);
    added.classes = INTEGER(classes);
    added.class_count = XLENGTH(classes);
  }
  if (injections != R_NilValue) {
    added.injections = query_runner_make(injections);
    const TSQuery *query = static_cast<const TSQuery *>(handle_addr(injections, "query"));
    added.injections_query = query;
    uint32_t patterns = ts_query_pattern_count(query);
    injection_settings *settings = reinterpret_cast<injection_settings *>(
        R_alloc(patterns > 0 ? patterns : 1, sizeof(injection_settings)));
    for (uint32_t p = 0; p < patterns; p++) settings[p] = settings_of(query, p);
    added.settings = settings;
    for (uint32_t id = 0; id < ts_query_capture_count(query); id++) {
      uint32_t length = 0;
      const char *capture = ts_query_capture_name_for_id(query, id, &length);
      if (name_is(capture, length, "injection.content")) added.content_capture = id;
      if (name_is(capture, length, "injection.language")) added.language_capture = id;
    }
  }
  return static_cast<int>(pass->entry_count - 1);
}

// The entry of an injection's language name, asking the R layer once per
// name; -1 when it has no grammar.
int entry_of_name(highlight_pass *pass, const char *bytes, uint32_t length) {
  for (size_t k = 0; k < pass->name_count; k++) {
    const known_name &known = pass->names[k];
    if (known.length == length && std::memcmp(known.bytes, bytes, length) == 0) {
      return known.entry;
    }
  }
  SEXP name = PROTECT(Rf_ScalarString(
      Rf_mkCharLenCE(bytes, static_cast<int>(length), CE_UTF8)));
  SEXP call = PROTECT(Rf_lang2(pass->resolve, name));
  SEXP entry = PROTECT(Rf_eval(call, R_GlobalEnv));
  int found = entry == R_NilValue ? -1 : entry_add(pass, entry);
  UNPROTECT(3);
  buffer_reserve(&pass->names, &pass->name_cap, pass->name_count + 1, spans_memory);
  pass->names[pass->name_count++] = {bytes, length, found};
  return found;
}

void span_add(highlight_pass *pass, uint32_t start, uint32_t end, int cls, int layer,
              uint32_t deferred) {
  if (pass->span_count == pass->span_cap) {
    size_t cap = pass->span_cap;
    buffer_reserve(&pass->start, &cap, pass->span_count + 1, spans_memory);
    // The other columns grow to the same capacity, each from the old one.
    size_t other = pass->span_cap;
    buffer_reserve(&pass->end, &other, cap, spans_memory);
    other = pass->span_cap;
    buffer_reserve(&pass->cls, &other, cap, spans_memory);
    other = pass->span_cap;
    buffer_reserve(&pass->layer, &other, cap, spans_memory);
    other = pass->span_cap;
    buffer_reserve(&pass->deferred, &other, cap, spans_memory);
    pass->span_cap = cap;
  }
  size_t i = pass->span_count++;
  pass->start[i] = static_cast<int>(start);
  pass->end[i] = static_cast<int>(end);
  pass->cls[i] = cls;
  pass->layer[i] = layer;
  pass->deferred[i] = deferred;
}

void range_add(layer_regions *layer, uint32_t start_byte, TSPoint start, uint32_t end_byte,
               TSPoint end) {
  buffer_reserve(&layer->ranges, &layer->range_cap, layer->range_count + 1, spans_memory);
  layer->ranges[layer->range_count++] = {start, end, start_byte, end_byte};
}

// A content node's ranges: the whole node, or the stretches between its
// named children (those of any width), as ranges_without_children() cuts
// them for documents.
void content_ranges(highlight_pass *pass, layer_regions *layer, TSNode node,
                    bool include_children) {
  uint32_t end_byte = ts_node_end_byte(node);
  TSPoint end_point = ts_node_end_point(node);
  uint32_t from_byte = ts_node_start_byte(node);
  TSPoint from_point = ts_node_start_point(node);
  size_t before = layer->range_count;
  if (!include_children && ts_node_named_child_count(node) > 0) {
    if (pass->cursor_made) {
      ts_tree_cursor_reset(&pass->cursor, node);
    } else {
      pass->cursor = ts_tree_cursor_new(node);
      pass->cursor_made = true;
    }
    for (bool more = ts_tree_cursor_goto_first_child(&pass->cursor); more;
         more = ts_tree_cursor_goto_next_sibling(&pass->cursor)) {
      TSNode child = ts_tree_cursor_current_node(&pass->cursor);
      if (!ts_node_is_named(child)) continue;
      uint32_t child_start = ts_node_start_byte(child), child_end = ts_node_end_byte(child);
      if (child_end == child_start) continue;
      if (child_start > from_byte) {
        range_add(layer, from_byte, from_point, child_start, ts_node_start_point(child));
      }
      from_byte = child_end;
      from_point = ts_node_end_point(child);
    }
  }
  if (end_byte > from_byte || layer->range_count == before) {
    range_add(layer, from_byte, from_point, end_byte, end_point);
  }
}


bool pass_stopped(highlight_pass *pass, size_t step) {
  if (step % interrupt_check_steps == interrupt_check_steps - 1 && interrupt_requested()) {
    pass->interrupted = true;
  }
  return pass->interrupted;
}

// The regions that the injections query of entry `e` marks in `root`, into
// the regions of layer `at`, in the R layer's order: the regions of single
// matches as they come, then one per combined group (pattern and language
// name), in the order each group first came, its ranges in order of start,
// ties as they came. False when stopped.
bool regions_find(highlight_pass *pass, int at, int e, TSNode root) {
  layer_regions *layer = &pass->layers[at];
  layer->region_count = layer->range_count = layer->piece_count = layer->group_count = 0;
  query_runner *injections = pass->entries[e].injections;
  if (!query_runner_run(injections, root, pass->text, pass->length, true)) {
    pass->interrupted = true;
    return false;
  }
  size_t matches = query_runner_match_count(injections);
  for (size_t i = 0; i < matches; i++) {
    if (pass_stopped(pass, i)) return false;
    uint32_t pattern = 0, count = 0;
    const TSQueryCapture *captures = nullptr;
    if (!query_runner_match(injections, i, &pattern, &captures, &count)) continue;
    // Entries may move as languages are added: read what is needed first.
    const language_entry &entry = pass->entries[e];
    const injection_settings &settings = entry.settings[pattern];
    uint32_t content = entry.content_capture, language = entry.language_capture;
    const char *name = settings.language;
    uint32_t name_length = settings.language_length;
    bool named = settings.has_language, has_content = false;
    for (uint32_t c = 0; c < count; c++) {
      if (captures[c].index == content) has_content = true;
      if (!named && captures[c].index == language) {
        uint32_t start = ts_node_start_byte(captures[c].node);
        uint32_t end = ts_node_end_byte(captures[c].node);
        if (end > pass->length) Rf_error("an injection's language lies outside the text");
        name = pass->text + start;
        name_length = end > start ? end - start : 0;
        named = true;
      }
    }
    if (!named || !has_content) continue;
    int target = entry_of_name(pass, name, name_length);
    if (target < 0) continue;
    size_t first = layer->range_count;
    for (uint32_t c = 0; c < count; c++) {
      if (captures[c].index == content) {
        content_ranges(pass, layer, captures[c].node, settings.include_children);
      }
    }
    if (!settings.combined) {
      buffer_reserve(&layer->regions, &layer->region_cap, layer->region_count + 1, spans_memory);
      layer->regions[layer->region_count++] = {target, first,
                                               static_cast<uint32_t>(layer->range_count - first)};
      continue;
    }
    SEXP target_name = pass->entries[target].name;
    size_t group = 0;
    while (group < layer->group_count &&
           !(layer->groups[group].pattern == pattern &&
             std::strcmp(R_CHAR(pass->entries[layer->groups[group].entry].name),
                         R_CHAR(target_name)) == 0)) {
      group++;
    }
    if (group == layer->group_count) {
      buffer_reserve(&layer->groups, &layer->group_cap, layer->group_count + 1, spans_memory);
      layer->groups[layer->group_count++] = {pattern, target};
    }
    // The group's language is that of its latest match, as the R layer kept it.
    layer->groups[group].entry = target;
    for (size_t r = first; r < layer->range_count; r++) {
      buffer_reserve(&layer->pieces, &layer->piece_cap, layer->piece_count + 1, spans_memory);
      layer->pieces[layer->piece_count++] = {group, layer->ranges[r]};
    }
    layer->range_count = first;
  }
  for (size_t group = 0; group < layer->group_count; group++) {
    size_t first = layer->range_count;
    for (size_t k = 0; k < layer->piece_count; k++) {
      if (layer->pieces[k].group != group) continue;
      buffer_reserve(&layer->ranges, &layer->range_cap, layer->range_count + 1, spans_memory);
      layer->ranges[layer->range_count++] = layer->pieces[k].range;
    }
    std::stable_sort(layer->ranges + first, layer->ranges + layer->range_count,
                     [](const TSRange &a, const TSRange &b) { return a.start_byte < b.start_byte; });
    buffer_reserve(&layer->regions, &layer->region_cap, layer->region_count + 1, spans_memory);
    layer->regions[layer->region_count++] = {layer->groups[group].entry, first,
                                             static_cast<uint32_t>(layer->range_count - first)};
  }
  return true;
}

// Parses the text's `ranges` (none: all of it) with entry `e`'s grammar, as
// layer `at`, adds the spans of its highlights, and then those of each
// region it injects. False when stopped or when the parser refused ranges.
bool layer_run(highlight_pass *pass, int at, int e, const TSRange *ranges, uint32_t count) {
  if (pass->entries[e].parser == nullptr) {
    TSParser *parser = ts_parser_new();
    pass->entries[e].parser = parser;
    if (!ts_parser_set_language(parser, pass->entries[e].language)) {
      Rf_error("the runtime cannot use the grammar of language \"%s\"",
               R_CHAR(pass->entries[e].name));
    }
  }
  TSParser *parser = pass->entries[e].parser;
  if (!ts_parser_set_included_ranges(parser, ranges, count)) {
    pass->refused = true;
    return false;
  }
  bool interrupted = false;
  TSTree *tree = parse_quietly(parser, pass->text, pass->length, &interrupted);
  if (interrupted) {
    pass->interrupted = true;
    return false;
  }
  if (tree == nullptr) Rf_error("parsing failed");
  pass->trees[at] = tree;
  TSNode root = ts_tree_root_node(tree);

  query_runner *highlights = pass->entries[e].highlights;
  if (highlights != nullptr) {
    if (!query_runner_run(highlights, root, pass->text, pass->length, false, pass->batch)) {
      pass->interrupted = true;
      return false;
    }
    const int *classes = pass->entries[e].classes;
    R_xlen_t class_count = pass->entries[e].class_count;
    size_t n = query_runner_capture_count(highlights);
    for (size_t i = 0; i < n; i++) {
      if (pass_stopped(pass, i)) return false;
      const TSQueryCapture &capture = query_runner_capture(highlights, i);
      int cls = capture.index < class_count ? classes[capture.index] : NA_INTEGER;
      span_add(pass, ts_node_start_byte(capture.node), ts_node_end_byte(capture.node), cls, at,
               query_runner_capture_deferred(highlights, i));
    }
  }
  if (pass->entries[e].injections != nullptr && at < pass->depth) {
    if (!regions_find(pass, at, e, root)) return false;
    const layer_regions &layer = pass->layers[at];
    for (size_t r = 0; r < layer.region_count; r++) {
      const region &injected = layer.regions[r];
      if (!layer_run(pass, at + 1, injected.entry, layer.ranges + injected.first, injected.count)) {
        return false;
      }
    }
  }
  pass->trees[at] = nullptr;
  ts_tree_delete(tree);
  return true;
}

// The spans that the batch's regular expressions kept, of one column.
SEXP int_column_of(const highlight_pass *pass, const int *values, size_t kept) {
  SEXP column = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(kept));
  int *to = INTEGER(column);
  for (size_t i = 0; i < pass->span_count; i++) {
    if (!regex_batch_dropped(pass->batch, pass->deferred[i])) *to++ = values[i];
  }
  return column;
}

SEXP pass_run(void *data) {
  highlight_pass *pass = static_cast<highlight_pass *>(data);
  pass->batch = regex_batch_make();
  int root = entry_add(pass, pass->root_entry);
  if (!layer_run(pass, 0, root, nullptr, 0)) return R_NilValue;
  // Every tree is gone by now: R code may run.
  regex_batch_run(pass->batch, pass->text);
  size_t kept = 0;
  for (size_t i = 0; i < pass->span_count; i++) {
    if (!regex_batch_dropped(pass->batch, pass->deferred[i])) kept++;
  }
  if (kept > static_cast<size_t>(INT_MAX)) Rf_error("the text has too many spans");
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 4));
  SET_VECTOR_ELT(result, 0, int_column_of(pass, pass->start, kept));
  SET_VECTOR_ELT(result, 1, int_column_of(pass, pass->end, kept));
  SET_VECTOR_ELT(result, 2, int_column_of(pass, pass->cls, kept));
  SET_VECTOR_ELT(result, 3, int_column_of(pass, pass->layer, kept));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 4));
  const char *const columns[4] = {"start", "end", "class", "layer"};
  for (int col = 0; col < 4; col++) SET_STRING_ELT(names, col, Rf_mkChar(columns[col]));
  Rf_setAttrib(result, R_NamesSymbol, names);
  UNPROTECT(2);
  return result;
}

}  // namespace

// The spans of `text` (a string, checked UTF-8 by the R layer) in the
// language of the entry `root` and the languages it injects, `depth`
// levels down at most: list(start, end, class, layer), the table that
// c_qm_highlight_render takes. NULL when the parser refused an injected
// region's ranges.
SEXP c_qm_highlight_spans(SEXP text, SEXP root, SEXP resolve, SEXP depth) {
  SEXP string = string_arg(text, "text");
  if (!Rf_isFunction(resolve)) Rf_error("`resolve` must be a function");
  int levels = Rf_asInteger(depth);
  if (levels == NA_INTEGER || levels < 0 || levels >= max_layers) {
    Rf_error("`depth` must be a whole number from 0 to %d", max_layers - 1);
  }
  collect_if_grown();
  highlight_pass pass;
  std::memset(static_cast<void *>(&pass), 0, sizeof pass);
  pass.text = R_CHAR(string);
  pass.length = static_cast<uint32_t>(LENGTH(string));
  pass.root_entry = root;
  pass.resolve = resolve;
  pass.depth = levels;
  SEXP result = R_ExecWithCleanup(pass_run, &pass, pass_free, &pass);
  if (pass.interrupted) raise_interrupt();
  return result;
}
