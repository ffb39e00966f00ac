/* The runtime's unity build, its sources as they come (tree-sitter/src), and
 * the one function of the module that needs the runtime's private types.
 * Compiled as Makevars says, with runtime_shim.h included first. */
#include "lib.c"

/* ts_query_disable_pattern() takes a pattern's entries out of the query's
 * pattern map but leaves the count of the entries at the map's head whose
 * root is a wildcard, which the query cursor trusts. Once a pattern rooted
 * in a wildcard is disabled, the cursor takes the next entry for a wildcard
 * one, or, when the map got shorter than the count, reads past its end. The
 * same removal, with the count kept right. */
void quillmoss_query_disable_pattern(TSQuery *self, uint32_t pattern_index) {
  uint32_t i = 0;
  while (i < self->pattern_map.size) {
    if (array_get(&self->pattern_map, i)->pattern_index != pattern_index) {
      i++;
      continue;
    }
    if (i < self->wildcard_root_pattern_count) self->wildcard_root_pattern_count--;
    array_erase(&self->pattern_map, i);
  }
}
