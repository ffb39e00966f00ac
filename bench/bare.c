/*
 * The baseline of the bench: the pinned runtime called from plain C, with
 * nothing of R in between. It does once what the package does from R and
 * times each phase itself on the monotonic clock:
 *
 *   parse     ts_parser_parse_string over the whole file (after an untimed
 *             one, so that both sides parse into a heap that has grown)
 *   walk      a pre-order walk of every node with a tree cursor, reading the
 *             nine values of a descendant-table row and copying each node's
 *             text into a fresh heap block (the work of making an R string)
 *   captures  a query cursor's captures, touching each captured node; given
 *             WORDS (comma-separated), only the captures whose text is one
 *             of them are counted, the text compared byte for byte: the
 *             work of a predicate such as #any-of?
 *   matches   a query cursor's matches, touching each captured node
 *
 * The grammar is chosen at build time: -DLANGUAGE_FN=tree_sitter_json.
 *
 * Usage: bare FILE [QUERY [WORDS]]
 * Prints one line of name=value pairs: seconds for each phase on the
 * monotonic clock (parse, walk, captures_time, matches_time) and in process
 * CPU time (the same names with _cpu), and the node, capture and match
 * counts, which the caller checks against the package's.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <tree_sitter/api.h>

#ifndef LANGUAGE_FN
#error "build with -DLANGUAGE_FN=tree_sitter_<grammar>"
#endif

const TSLanguage *LANGUAGE_FN(void);

/* Each text copy is published here before it is freed, so the compiler can
 * neither drop the copy nor fold malloc and free away. */
static char *volatile text_sink;

static double clock_s(clockid_t clock) {
  struct timespec t;
  clock_gettime(clock, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* A phase's start or end on both clocks. */
struct stamp {
  double wall;
  double cpu;
};

static struct stamp now(void) {
  struct stamp s = {clock_s(CLOCK_MONOTONIC),
                    clock_s(CLOCK_PROCESS_CPUTIME_ID)};
  return s;
}

static void print_phase(const char *name, struct stamp from, struct stamp to) {
  printf("%s=%.9f %s_cpu=%.9f ", name, to.wall - from.wall, name,
         to.cpu - from.cpu);
}

static char *read_file(const char *path, uint32_t *length) {
  FILE *f = fopen(path, "rb");
  if (f == NULL) {
    perror(path);
    exit(2);
  }
  fseek(f, 0, SEEK_END);
  long size = ftell(f);
  fseek(f, 0, SEEK_SET);
  if (size < 0 || size > (long)UINT32_MAX) {
    fprintf(stderr, "%s: cannot take a file of this size\n", path);
    exit(2);
  }
  char *text = malloc((size_t)size + 1);
  if (text == NULL || fread(text, 1, (size_t)size, f) != (size_t)size) {
    fprintf(stderr, "%s: read failed\n", path);
    exit(2);
  }
  fclose(f);
  text[size] = '\0';
  *length = (uint32_t)size;
  return text;
}

struct walk_sums {
  uint64_t nodes;
  uint64_t check;
};

static struct walk_sums walk(TSNode root, const char *text) {
  struct walk_sums sums = {0, 0};
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  for (;;) {
    TSNode node = ts_tree_cursor_current_node(&cursor);
    const char *type = ts_node_type(node);
    int named = ts_node_is_named(node);
    uint32_t start = ts_node_start_byte(node);
    uint32_t end = ts_node_end_byte(node);
    TSPoint start_point = ts_node_start_point(node);
    TSPoint end_point = ts_node_end_point(node);
    uint32_t length = end > start ? end - start : 0;
    char *copy = malloc(length + 1);
    memcpy(copy, text + start, length);
    copy[length] = '\0';
    text_sink = copy;
    free(copy);
    sums.nodes++;
    sums.check += (uintptr_t)type + (uint64_t)named + start_point.row +
                  start_point.column + end_point.row + end_point.column +
                  start + end;

    if (ts_tree_cursor_goto_first_child(&cursor)) continue;
    while (!ts_tree_cursor_goto_next_sibling(&cursor)) {
      if (!ts_tree_cursor_goto_parent(&cursor)) {
        ts_tree_cursor_delete(&cursor);
        return sums;
      }
    }
  }
}

static uint64_t touch(TSNode node) {
  return ts_node_start_byte(node) + (uintptr_t)ts_node_type(node);
}

/* Whether the node's text is one of the comma-separated words. */
static int text_is_one_of(TSNode node, const char *text, const char *words) {
  uint32_t start = ts_node_start_byte(node);
  uint32_t end = ts_node_end_byte(node);
  size_t length = end > start ? end - start : 0;
  const char *word = words;
  for (;;) {
    const char *comma = strchr(word, ',');
    size_t word_length = comma ? (size_t)(comma - word) : strlen(word);
    if (word_length == length && memcmp(word, text + start, length) == 0) return 1;
    if (!comma) return 0;
    word = comma + 1;
  }
}

int main(int argc, char **argv) {
  if (argc < 2 || argc > 4) {
    fprintf(stderr, "usage: %s FILE [QUERY [WORDS]]\n", argv[0]);
    return 2;
  }
  uint32_t length = 0;
  char *text = read_file(argv[1], &length);

  TSParser *parser = ts_parser_new();
  if (!ts_parser_set_language(parser, LANGUAGE_FN())) {
    fprintf(stderr, "the runtime refused the grammar\n");
    return 1;
  }

  /* A first, untimed parse: the R side parses in a process whose heap has
   * already grown, so the timed parse here gets memory that is mapped too
   * rather than paying the kernel's first touch of every page. */
  ts_tree_delete(ts_parser_parse_string(parser, NULL, text, length));

  struct stamp t0 = now();
  TSTree *tree = ts_parser_parse_string(parser, NULL, text, length);
  struct stamp t1 = now();
  if (tree == NULL) {
    fprintf(stderr, "parse failed\n");
    return 1;
  }
  TSNode root = ts_tree_root_node(tree);

  struct stamp t2 = now();
  struct walk_sums sums = walk(root, text);
  struct stamp t3 = now();
  print_phase("parse", t0, t1);
  print_phase("walk", t2, t3);
  printf("nodes=%llu descendants=%u", (unsigned long long)sums.nodes,
         ts_node_descendant_count(root));

  uint64_t check = sums.check;
  if (argc >= 3) {
    const char *words = argc == 4 ? argv[3] : NULL;
    uint32_t error_offset = 0;
    TSQueryError error_type = TSQueryErrorNone;
    TSQuery *query = ts_query_new(LANGUAGE_FN(), argv[2],
                                  (uint32_t)strlen(argv[2]), &error_offset,
                                  &error_type);
    if (query == NULL) {
      fprintf(stderr, "\nquery error %d at byte %u\n", (int)error_type,
              error_offset);
      return 1;
    }
    TSQueryCursor *qc = ts_query_cursor_new();
    TSQueryMatch match;
    uint32_t capture_index;

    uint64_t captures = 0;
    struct stamp t4 = now();
    ts_query_cursor_exec(qc, query, root);
    while (ts_query_cursor_next_capture(qc, &match, &capture_index)) {
      TSNode node = match.captures[capture_index].node;
      if (words != NULL && !text_is_one_of(node, text, words)) continue;
      check += touch(node);
      captures++;
    }
    struct stamp t5 = now();

    uint64_t matches = 0, match_captures = 0;
    struct stamp t6 = now();
    ts_query_cursor_exec(qc, query, root);
    while (ts_query_cursor_next_match(qc, &match)) {
      for (uint16_t i = 0; i < match.capture_count; i++) {
        check += touch(match.captures[i].node);
      }
      match_captures += match.capture_count;
      matches++;
    }
    struct stamp t7 = now();
    printf(" ");
    print_phase("captures_time", t4, t5);
    print_phase("matches_time", t6, t7);
    printf("captures=%llu matches=%llu match_captures=%llu",
           (unsigned long long)captures, (unsigned long long)matches,
           (unsigned long long)match_captures);
    ts_query_cursor_delete(qc);
    ts_query_delete(query);
  }
  /* Printed so that nothing read above is dead code. */
  printf(" check=%llu\n", (unsigned long long)(check & 0xffff));

  ts_tree_delete(tree);
  ts_parser_delete(parser);
  free(text);
  return 0;
}
