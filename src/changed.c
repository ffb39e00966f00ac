/* Changed ranges between an edited tree and the tree reparsed from it.
 *
 * The runtime's ts_tree_get_changed_ranges() walks the two trees side by side
 * from the first byte to the last and compares the visible nodes it meets.
 * In a file of thousands of top-level definitions that is thousands of steps
 * per tree even when one byte changed, and each step reads nodes scattered
 * over the whole tree's memory.
 *
 * This walk takes the runtime's steps, in the runtime's order, with the
 * runtime's state (the same path of subtrees, positions, depth of visible
 * nodes, padding flag and last external token), so it reports the same
 * ranges. It adds one shortcut. A reparse reuses the subtrees the edit did
 * not reach; what it rebuilds away from the edit (some grammars' repetition
 * nodes are marked fragile and are never reused) holds the very same
 * children as before. When, from some point on, the rest of a subtree takes
 * the same steps on both sides, the runtime's steps through it report no
 * range and leave it on both sides at once: the shortcut goes straight to
 * that point. skip_alike() states the conditions, and why each is needed. */

#include "changed.h"

#include <string.h>

#include "array.h"
#include "error_costs.h"
#include "get_changed_ranges.h"
#include "language.h"
#include "length.h"
#include "subtree.h"
#include "tree.h"

/* One subtree on a walk's path from the root. */
typedef struct {
  const Subtree *slot; /* where its parent (or the tree) keeps it */
  Length position;     /* where its padding starts */
  uint32_t child_index;
  uint32_t structural_index; /* among the parent's non-extra children */
} Frame;

typedef struct {
  Array(Frame) path;
  const TSLanguage *language;
  unsigned visible_depth;
  bool in_padding;
  Subtree last_external;
  Subtree passed_external; /* see side_note_external() */
} Side;

/* Where the rest of two parents was last found not to walk alike (see
 * rest_alike()), by a small table keyed by the two parents. */
typedef struct {
  const SubtreeHeapData *old_parent;
  const SubtreeHeapData *new_parent;
  uint32_t unalike_child;
} RestUnalike;

#define REST_UNALIKE_SLOTS 16

/* A pair of subtrees still to check (see pairs_alike()), and which of the
 * pairs first given it lies in. */
typedef struct {
  Subtree old_tree;
  Subtree new_tree;
  uint32_t origin;
} PendingPair;

typedef Array(PendingPair) PendingPairs;

struct QmChangedWalk {
  Side old_side;
  Side new_side;
  TSRangeArray included_differences;
  TSRangeArray ranges;
  RestUnalike rest_unalike[REST_UNALIKE_SLOTS];
  PendingPairs pending;
  PendingPairs next_level;
  bool (*stop)(void);
  uint32_t poll_every;
  uint32_t until_poll;
  bool stopped;
};

/* Counts one unit of work, and every `poll_every` of them asks whether to
 * stop. Once stopped, every loop of the walk ends at its next count. */
static bool walk_stopped(QmChangedWalk *walk) {
  if (walk->stopped) return true;
  if (--walk->until_poll == 0) {
    walk->until_poll = walk->poll_every;
    walk->stopped = walk->stop();
  }
  return walk->stopped;
}

QmChangedWalk *qm_changed_walk_new(void) { return ts_calloc(1, sizeof(QmChangedWalk)); }

void qm_changed_walk_delete(QmChangedWalk *walk) {
  if (!walk) return;
  array_delete(&walk->old_side.path);
  array_delete(&walk->new_side.path);
  array_delete(&walk->included_differences);
  array_delete(&walk->ranges);
  array_delete(&walk->pending);
  array_delete(&walk->next_level);
  ts_free(walk);
}

/* --- one side ------------------------------------------------------------ */

static void side_start(Side *side, const Subtree *root, const TSLanguage *language) {
  array_clear(&side->path);
  array_push(&side->path, ((Frame){root, length_zero(), 0, 0}));
  side->language = language;
  side->visible_depth = 1;
  side->in_padding = false;
  side->last_external = NULL_SUBTREE;
  side->passed_external = NULL_SUBTREE;
}

static inline bool side_done(const Side *side) { return side->path.size == 0; }

static inline const Frame *frame_at(const Side *side, uint32_t k) {
  return &side->path.contents[k];
}

static inline const Frame *side_top(const Side *side) {
  return frame_at(side, side->path.size - 1);
}

/* The alias a frame's subtree takes in its parent's production. */
static TSSymbol frame_alias(const Side *side, uint32_t k) {
  if (k == 0) return 0;
  const Subtree *parent = frame_at(side, k - 1)->slot;
  return ts_language_alias_at(side->language, parent->ptr->production_id,
                              frame_at(side, k)->structural_index);
}

static bool frame_visible(const Side *side, uint32_t k) {
  return ts_subtree_visible(*frame_at(side, k)->slot) || frame_alias(side, k) != 0;
}

static inline bool top_visible(const Side *side) {
  return frame_visible(side, side->path.size - 1);
}

static Length side_start_position(const Side *side) {
  const Frame *top = side_top(side);
  if (side->in_padding) return top->position;
  return length_add(top->position, ts_subtree_padding(*top->slot));
}

static Length side_end_position(const Side *side) {
  const Frame *top = side_top(side);
  Length content = length_add(top->position, ts_subtree_padding(*top->slot));
  if (side->in_padding) return content;
  return length_add(content, ts_subtree_size(*top->slot));
}

/* The nearest visible subtree at or above the top (above it while in its
 * padding), its alias and where its padding starts. Left untouched when
 * there is none; the alias found at the root's child carries over to the
 * root, as in the runtime. */
static void side_visible(const Side *side, Subtree *tree, TSSymbol *alias,
                         uint32_t *start) {
  uint32_t k = side->path.size - 1;
  if (side->in_padding) {
    if (k == 0) return;
    k--;
  }
  for (;;) {
    const Frame *frame = frame_at(side, k);
    if (k > 0) *alias = frame_alias(side, k);
    if (ts_subtree_visible(*frame->slot) || *alias) {
      *tree = *frame->slot;
      *start = frame->position.bytes;
      return;
    }
    if (k == 0) return;
    k--;
  }
}

/* The runtime notes the last external token of every subtree it passes,
 * walking down each one's last children, but only a comparison reads the
 * token. The walk keeps the last passed subtree that has external tokens and
 * finds its last token when a comparison asks: the token the runtime's notes
 * end with. */
static inline void side_note_external(Side *side, Subtree passed) {
  if (ts_subtree_has_external_tokens(passed)) side->passed_external = passed;
}

static Subtree side_last_external(Side *side) {
  if (side->passed_external.ptr) {
    side->last_external = ts_subtree_last_external_token(side->passed_external);
    side->passed_external = NULL_SUBTREE;
  }
  return side->last_external;
}

static void side_ascend(Side *side) {
  if (side_done(side)) return;
  if (top_visible(side) && !side->in_padding) side->visible_depth--;
  if (side_top(side)->child_index > 0) side->in_padding = false;
  side->path.size--;
}

/* Down to the first visible subtree that ends after `goal`, through
 * invisible ones; true when one was reached. */
static bool side_descend(Side *side, uint32_t goal) {
  if (side->in_padding) return false;
  for (;;) {
    const Frame frame = *side_top(side);
    const Subtree *children = ts_subtree_children(*frame.slot);
    const uint32_t count = ts_subtree_child_count(*frame.slot);
    Length position = frame.position;
    uint32_t structural_index = 0;
    uint32_t i = 0;
    for (; i < count; i++) {
      const Subtree *child = &children[i];
      Length left = length_add(position, ts_subtree_padding(*child));
      Length right = length_add(left, ts_subtree_size(*child));
      if (right.bytes > goal) {
        array_push(&side->path, ((Frame){child, position, i, structural_index}));
        if (top_visible(side)) {
          if (left.bytes > goal) {
            side->in_padding = true;
          } else {
            side->visible_depth++;
          }
          return true;
        }
        break;
      }
      position = right;
      if (!ts_subtree_extra(*child)) structural_index++;
      side_note_external(side, *child);
    }
    if (i == count) return false;
  }
}

static void side_advance(Side *side) {
  if (side->in_padding) {
    side->in_padding = false;
    if (top_visible(side)) {
      side->visible_depth++;
    } else {
      side_descend(side, 0);
    }
    return;
  }
  for (;;) {
    if (top_visible(side)) side->visible_depth--;
    const Frame left = array_pop(&side->path);
    if (side_done(side)) return;
    const Subtree parent = *side_top(side)->slot;
    const uint32_t next = left.child_index + 1;
    side_note_external(side, *left.slot);
    if (ts_subtree_child_count(parent) > next) {
      Length position = length_add(left.position, ts_subtree_total_size(*left.slot));
      uint32_t structural_index = left.structural_index;
      if (!ts_subtree_extra(*left.slot)) structural_index++;
      const Subtree *child = &ts_subtree_children(parent)[next];
      array_push(&side->path, ((Frame){child, position, next, structural_index}));
      if (top_visible(side)) {
        if (ts_subtree_padding(*child).bytes > 0) {
          side->in_padding = true;
        } else {
          side->visible_depth++;
        }
      } else {
        side_descend(side, 0);
      }
      return;
    }
  }
}

/* --- the two sides together -------------------------------------------- */

typedef enum { SAME, MAY_DIFFER, DIFFERENT } Verdict;

static Verdict compare_sides(Side *old_side, Side *new_side) {
  Subtree old_tree = NULL_SUBTREE;
  Subtree new_tree = NULL_SUBTREE;
  TSSymbol old_alias = 0;
  TSSymbol new_alias = 0;
  uint32_t old_start = 0;
  uint32_t new_start = 0;
  side_visible(old_side, &old_tree, &old_alias, &old_start);
  side_visible(new_side, &new_tree, &new_alias, &new_start);
  if (!old_tree.ptr && !new_tree.ptr) return SAME;
  if (!old_tree.ptr || !new_tree.ptr) return DIFFERENT;
  const TSSymbol old_symbol = ts_subtree_symbol(old_tree);
  if (old_alias != new_alias || old_symbol != ts_subtree_symbol(new_tree)) {
    return DIFFERENT;
  }

  const TSStateId old_state = ts_subtree_parse_state(old_tree);
  const TSStateId new_state = ts_subtree_parse_state(new_tree);
  const bool old_external = ts_subtree_has_external_tokens(old_tree);
  if (old_start != new_start || old_symbol == ts_builtin_sym_error ||
      ts_subtree_size(old_tree).bytes != ts_subtree_size(new_tree).bytes ||
      old_state == TS_TREE_STATE_NONE || new_state == TS_TREE_STATE_NONE ||
      (old_state == ERROR_STATE) != (new_state == ERROR_STATE) ||
      ts_subtree_error_cost(old_tree) != ts_subtree_error_cost(new_tree) ||
      old_external != ts_subtree_has_external_tokens(new_tree) ||
      ts_subtree_has_changes(old_tree) ||
      (old_external &&
       !ts_subtree_external_scanner_state_eq(side_last_external(old_side),
                                             side_last_external(new_side)))) {
    return MAY_DIFFER;
  }
  return SAME;
}

static inline bool same_length(Length a, Length b) {
  return a.bytes == b.bytes && a.extent.row == b.extent.row &&
         a.extent.column == b.extent.column;
}

/* What the walk reads of a node besides its children and where it ends: the
 * symbol (compared), visibility and the extra flag (which children count
 * for aliases), and for a node with children its production (the aliases
 * themselves). A leaf's other fields (its parse state, its external
 * scanner's state) only ever choose between "same" and "may differ". */
static inline bool node_kind_alike(const SubtreeHeapData *a, const SubtreeHeapData *b) {
  if (a->child_count != b->child_count || a->symbol != b->symbol ||
      a->visible != b->visible || a->extra != b->extra) {
    return false;
  }
  return a->child_count == 0 || a->production_id == b->production_id;
}

/* The check below reads node after node from all over the trees' memory;
 * asking for the children that differ ahead of reading them lets those
 * trips overlap. */
static inline void prefetch_children(const Subtree *a, const Subtree *b, uint32_t from,
                                     uint32_t count) {
  for (uint32_t i = from; i < count; i++) {
    if (memcmp(&a[i], &b[i], sizeof a[i]) == 0) continue;
    if (!a[i].data.is_inline) __builtin_prefetch(a[i].ptr);
    if (!b[i].data.is_inline) __builtin_prefetch(b[i].ptr);
  }
}

/* Whether the runtime's comparison of `a` (old side) and `b` (new side),
 * met at the same place as the visible nodes to compare, comes out "same":
 * the runtime then passes both in one step, without reading inside them.
 * Told here only for nodes without external tokens (otherwise the answer
 * hangs on the external scanner's state before them) and while both parses
 * included the same text. */
static bool compares_same(const QmChangedWalk *walk, Subtree a, Subtree b) {
  if (walk->included_differences.size > 0 || !ts_subtree_visible(a) ||
      !ts_subtree_visible(b) || ts_subtree_has_external_tokens(a) ||
      ts_subtree_has_external_tokens(b)) {
    return false;
  }
  const TSStateId a_state = ts_subtree_parse_state(a);
  const TSStateId b_state = ts_subtree_parse_state(b);
  return !ts_subtree_has_changes(a) && ts_subtree_symbol(a) == ts_subtree_symbol(b) &&
         ts_subtree_symbol(a) != ts_builtin_sym_error &&
         ts_subtree_extra(a) == ts_subtree_extra(b) &&
         same_length(ts_subtree_padding(a), ts_subtree_padding(b)) &&
         same_length(ts_subtree_size(a), ts_subtree_size(b)) &&
         a_state != TS_TREE_STATE_NONE && b_state != TS_TREE_STATE_NONE &&
         (a_state == ERROR_STATE) == (b_state == ERROR_STATE) &&
         ts_subtree_error_cost(a) == ts_subtree_error_cost(b);
}

/* The check below recurses; nesting deeper than this is left to the
 * step-by-step walk. */
#define ALIKE_DEPTH 96

/* How many pairs of distinct nodes the check reads inside a visible node
 * that the runtime may pass in one comparison (see walks_alike()). */
#define VISIBLE_READS 16

/* True when the walk, standing at `a` on the old side and at `b` on the new
 * side, at the same position, steps through both the same way and reports
 * nothing. Beyond what node_kind_alike() compares, sizes and children, a
 * comparison of the two sides only chooses between "same" and "may
 * differ", and sides that step alike report nothing either way. So: the
 * same object, or two inline leaves of the same bits; two visible nodes
 * that the runtime compares "same" (compares_same()); two nodes of alike
 * kind and size whose children walk alike. A subtree that the edit reached,
 * where the trees usually differ, is not searched.
 *
 * The check must not cost much more than the runtime's walk, which reads
 * inside a visible node only as far as its comparisons lead it, and may
 * pass the node in one comparison when the trees' external scanners agree
 * before it (compares_same() cannot tell). So inside a visible node that is
 * not the same object on both sides, at most VISIBLE_READS pairs of
 * distinct nodes are read, and no further such visible node: enough for a
 * node that the reparse rebuilt around children it reused.
 * `visible_reads` counts down inside such a node, and is NULL outside.
 *
 * This function reads depth first; pairs_alike() reads invisible nodes a
 * level at a time and hands visible ones to it. */
static bool walks_alike(const QmChangedWalk *walk, Subtree a, Subtree b, unsigned depth,
                        int *visible_reads) {
  /* Before anything is read: the reparse shares most subtrees, and reading
   * each of them would cost a trip to memory. */
  if (memcmp(&a, &b, sizeof a) == 0) return true;
  if (compares_same(walk, a, b)) return true;
  if (a.data.is_inline || b.data.is_inline || depth == ALIKE_DEPTH) return false;
  int reads = VISIBLE_READS;
  if (visible_reads != NULL && --*visible_reads < 0) return false;
  if (a.ptr->visible) {
    if (visible_reads != NULL) return false;
    visible_reads = &reads;
  }
  if (a.ptr->has_changes || !node_kind_alike(a.ptr, b.ptr) ||
      !same_length(a.ptr->padding, b.ptr->padding) ||
      !same_length(a.ptr->size, b.ptr->size)) {
    return false;
  }
  const Subtree *a_children = ts_subtree_children(a);
  const Subtree *b_children = ts_subtree_children(b);
  prefetch_children(a_children, b_children, 0, a.ptr->child_count);
  for (uint32_t i = 0; i < a.ptr->child_count; i++) {
    if (!walks_alike(walk, a_children[i], b_children[i], depth + 1, visible_reads)) {
      return false;
    }
  }
  return true;
}

/* Settles a pair that needs nothing read, or asks memory for its two nodes
 * and queues it to be read with the rest of its level. A node's children
 * lie just before it in memory: the line before is asked for too. False for
 * a pair that can't walk alike. */
static bool pair_queue(const QmChangedWalk *walk, PendingPairs *queue, Subtree a,
                       Subtree b, uint32_t origin) {
  if (memcmp(&a, &b, sizeof a) == 0) return true;
  if (a.data.is_inline || b.data.is_inline) return compares_same(walk, a, b);
  __builtin_prefetch(a.ptr);
  __builtin_prefetch(b.ptr);
  __builtin_prefetch((const char *)a.ptr - 64);
  __builtin_prefetch((const char *)b.ptr - 64);
  array_push(queue, ((PendingPair){a, b, origin}));
  return true;
}

/* Whether the pairs a[i] (old side) and b[i] (new side), for `from` <= i <
 * `count`, all walk alike (walks_alike()). The distinct nodes of a large
 * rebuilt part lie all over memory: they are read a level at a time, each
 * level's nodes asked for together, so that the trips to memory overlap.
 * On failure `*unalike` gets the index of a pair that does not walk alike. */
static bool pairs_alike(QmChangedWalk *walk, const Subtree *a, const Subtree *b,
                        uint32_t from, uint32_t count, uint32_t *unalike) {
  PendingPairs *level = &walk->pending;
  PendingPairs *next = &walk->next_level;
  array_clear(level);
  for (uint32_t i = from; i < count; i++) {
    /* A stopped walk's answers are thrown away: "not alike" ends it soonest. */
    if (walk_stopped(walk) || !pair_queue(walk, level, a[i], b[i], i)) {
      *unalike = i;
      return false;
    }
  }
  for (unsigned depth = 0; level->size > 0; depth++) {
    array_clear(next);
    for (uint32_t k = 0; k < level->size; k++) {
      if (walk_stopped(walk)) {
        *unalike = level->contents[k].origin;
        return false;
      }
      const PendingPair pair = level->contents[k];
      const SubtreeHeapData *x = pair.old_tree.ptr;
      const SubtreeHeapData *y = pair.new_tree.ptr;
      bool alike;
      if (compares_same(walk, pair.old_tree, pair.new_tree)) {
        alike = true;
      } else if (x->visible) {
        alike = walks_alike(walk, pair.old_tree, pair.new_tree, depth, NULL);
      } else {
        alike = depth < ALIKE_DEPTH && !x->has_changes && node_kind_alike(x, y) &&
                same_length(x->padding, y->padding) && same_length(x->size, y->size);
        const Subtree *x_children = ts_subtree_children(pair.old_tree);
        const Subtree *y_children = ts_subtree_children(pair.new_tree);
        for (uint32_t c = 0; alike && c < x->child_count; c++) {
          alike = pair_queue(walk, next, x_children[c], y_children[c], pair.origin);
        }
      }
      if (!alike) {
        *unalike = pair.origin;
        return false;
      }
    }
    PendingPairs *done = level;
    level = next;
    next = done;
  }
  return true;
}

/* The rest of a parent after its child `index`, on both sides, placed at
 * `position`: alike kinds, the same end, and later children that walk
 * alike. Earlier children are behind the walk and are not read again.
 * The walk climbs from every child of a parent in turn, and a parent may
 * have hundreds of children (an ERROR node has one per token): where the
 * rest failed, the failing child is kept, so that later climbs from
 * earlier children fail without reading the rest again. */
static bool rest_alike(QmChangedWalk *walk, Subtree a, Subtree b, Length position,
                       uint32_t index) {
  if (!a.data.is_inline && a.ptr == b.ptr) return true;
  if (a.data.is_inline || b.data.is_inline || !node_kind_alike(a.ptr, b.ptr)) {
    return false;
  }
  if (!same_length(length_add(position, ts_subtree_total_size(a)),
                   length_add(position, ts_subtree_total_size(b)))) {
    return false;
  }
  RestUnalike *known =
      &walk->rest_unalike[(((uintptr_t)a.ptr >> 4) ^ ((uintptr_t)b.ptr >> 6)) %
                          REST_UNALIKE_SLOTS];
  if (known->old_parent == a.ptr && known->new_parent == b.ptr &&
      index < known->unalike_child) {
    return false;
  }
  uint32_t unalike = 0;
  if (!pairs_alike(walk, ts_subtree_children(a), ts_subtree_children(b), index + 1,
                   a.ptr->child_count, &unalike)) {
    *known = (RestUnalike){a.ptr, b.ptr, unalike};
    return false;
  }
  return true;
}

/* The nearest visible subtree above frame `k`, as a comparison made from
 * inside an invisible frame `k` finds it. */
static void visible_above(const Side *side, uint32_t k, Subtree *tree,
                          TSSymbol *alias) {
  if (k == 0) return;
  Side view = *side;
  view.path.size = k;
  view.in_padding = false;
  uint32_t unused = 0;
  side_visible(&view, tree, alias, &unused);
}

/* Whether comparisons made from inside frames `i` (old side) and `j` (new
 * side) can tell the two sides apart through what lies above them: the
 * frames take the same alias, and when they are invisible the nearest
 * visible subtrees above have the same symbol and alias, or neither side
 * has one. */
static bool context_alike(const Side *old_side, uint32_t i, const Side *new_side,
                          uint32_t j) {
  const TSSymbol alias = frame_alias(old_side, i);
  if (alias != frame_alias(new_side, j)) return false;
  if (alias != 0 || ts_subtree_visible(*frame_at(old_side, i)->slot)) return true;
  Subtree old_above = NULL_SUBTREE;
  Subtree new_above = NULL_SUBTREE;
  TSSymbol old_alias = 0;
  TSSymbol new_alias = 0;
  visible_above(old_side, i, &old_above, &old_alias);
  visible_above(new_side, j, &new_above, &new_alias);
  if (!old_above.ptr || !new_above.ptr) return !old_above.ptr && !new_above.ptr;
  return old_alias == new_alias &&
         ts_subtree_symbol(old_above) == ts_subtree_symbol(new_above);
}

/* Pops the frames above `k`, counting off the visible ones as the runtime's
 * advance does when it leaves them. */
static void side_leave_to(Side *side, uint32_t k) {
  while (side->path.size > k + 1) {
    if (top_visible(side)) side->visible_depth--;
    side->path.size--;
  }
}

/* When the rest of the walk through some subtree takes the same steps on
 * both sides, moves both sides to the point where the runtime pops that
 * subtree and sets `*next_position` to its end; false, and nothing moved,
 * otherwise.
 *
 * The steps are the same when both sides stand at subtrees that walk alike
 * (walks_alike()), at the same position, neither in a padding, at the same
 * visible depth (so the depth levelling that ends each step moves neither
 * side). The subtree left is the highest frame up to which every parent's
 * rest walks alike (each frame being the same child of its parent on both
 * sides), and whose context compares alike (context_alike()). Inside it a
 * comparison finds the two sides identical but for what only separates
 * "same" from "may differ", or finds two visible nodes "same" and passes
 * both in one step (compares_same()): it reports nothing, and "may differ"
 * descends both sides alike. Its steps end at positions within it, so the
 * sides leave it only in the step whose end is its end; in that step the
 * runtime's advance pops the frames above it, counting off the visible
 * ones, then pops the subtree itself and notes its last external token
 * (the last of any inside it). This function does the first part; the
 * caller's usual advance, from the subtree on top, does the rest. */
static bool skip_alike(QmChangedWalk *walk, Length *next_position) {
  Side *old_side = &walk->old_side;
  Side *new_side = &walk->new_side;
  if (old_side->in_padding || new_side->in_padding) return false;
  if (old_side->visible_depth != new_side->visible_depth) return false;
  uint32_t i = old_side->path.size - 1;
  uint32_t j = new_side->path.size - 1;
  const uint32_t top = i;
  uint32_t unused = 0;
  if (!same_length(frame_at(old_side, i)->position, frame_at(new_side, j)->position) ||
      !pairs_alike(walk, frame_at(old_side, i)->slot, frame_at(new_side, j)->slot, 0, 1,
                   &unused)) {
    return false;
  }
  while (i > 0 && j > 0) {
    const Frame *old_frame = frame_at(old_side, i);
    const Frame *new_frame = frame_at(new_side, j);
    const Frame *old_parent = frame_at(old_side, i - 1);
    const Frame *new_parent = frame_at(new_side, j - 1);
    if (old_frame->child_index != new_frame->child_index ||
        old_frame->structural_index != new_frame->structural_index ||
        !same_length(old_parent->position, new_parent->position) ||
        !rest_alike(walk, *old_parent->slot, *new_parent->slot, old_parent->position,
                    old_frame->child_index)) {
      break;
    }
    i--;
    j--;
  }
  while (!context_alike(old_side, i, new_side, j)) {
    if (i == top) return false;
    i++;
    j++;
  }
  const Frame *left = frame_at(old_side, i);
  *next_position = length_add(left->position, ts_subtree_total_size(*left->slot));
  side_leave_to(old_side, i);
  side_leave_to(new_side, j);
  return true;
}

static void ranges_add(TSRangeArray *ranges, Length start, Length end) {
  if (ranges->size > 0) {
    TSRange *last = array_back(ranges);
    if (start.bytes <= last->end_byte) {
      last->end_byte = end.bytes;
      last->end_point = end.extent;
      return;
    }
  }
  if (start.bytes < end.bytes) {
    array_push(ranges, ((TSRange){start.extent, end.extent, start.bytes, end.bytes}));
  }
}

uint32_t qm_changed_walk_run(QmChangedWalk *walk, const TSTree *old_tree,
                             const TSTree *new_tree, const TSRange **ranges,
                             bool (*stop)(void), uint32_t poll_every, bool *stopped) {
  walk->stop = stop;
  walk->poll_every = poll_every > 0 ? poll_every : 1;
  walk->until_poll = walk->poll_every;
  walk->stopped = false;
  Side *old_side = &walk->old_side;
  Side *new_side = &walk->new_side;
  TSRangeArray *differences = &walk->included_differences;
  TSRangeArray *results = &walk->ranges;
  array_clear(differences);
  array_clear(results);
  ts_range_array_get_changed_ranges(
      old_tree->included_ranges, old_tree->included_range_count,
      new_tree->included_ranges, new_tree->included_range_count, differences);
  side_start(old_side, &old_tree->root, old_tree->language);
  side_start(new_side, &new_tree->root, old_tree->language);

  Length position = side_start_position(old_side);
  Length next_position = side_start_position(new_side);
  if (position.bytes < next_position.bytes) {
    ranges_add(results, position, next_position);
    position = next_position;
  } else if (position.bytes > next_position.bytes) {
    ranges_add(results, next_position, position);
    next_position = position;
  }

  uint32_t difference_index = 0;
  do {
    /* Steps, and the pairs that skip_alike() compares, are counted alike:
     * either can be most of the work. */
    if (walk_stopped(walk)) break;
    bool changed = false;
    if (!skip_alike(walk, &next_position)) {
      Verdict verdict = compare_sides(old_side, new_side);
      /* Alike subtrees may still cover text that one parse included and
       * the other did not. */
      if (verdict == SAME &&
          ts_range_array_intersects(differences, difference_index, position.bytes,
                                    side_end_position(old_side).bytes)) {
        verdict = MAY_DIFFER;
      }
      switch (verdict) {
        case SAME:
          next_position = side_end_position(old_side);
          break;
        case MAY_DIFFER:
          if (side_descend(old_side, position.bytes)) {
            if (!side_descend(new_side, position.bytes)) {
              changed = true;
              next_position = side_end_position(old_side);
            }
          } else if (side_descend(new_side, position.bytes)) {
            changed = true;
            next_position = side_end_position(new_side);
          } else {
            next_position =
                length_min(side_end_position(old_side), side_end_position(new_side));
          }
          break;
        case DIFFERENT:
          changed = true;
          next_position =
              length_min(side_end_position(old_side), side_end_position(new_side));
          break;
      }
    }

    while (!side_done(old_side) &&
           side_end_position(old_side).bytes <= next_position.bytes) {
      side_advance(old_side);
    }
    while (!side_done(new_side) &&
           side_end_position(new_side).bytes <= next_position.bytes) {
      side_advance(new_side);
    }
    while (old_side->visible_depth > new_side->visible_depth) side_ascend(old_side);
    while (new_side->visible_depth > old_side->visible_depth) side_ascend(new_side);

    if (changed) ranges_add(results, position, next_position);
    position = next_position;
    while (difference_index < differences->size &&
           differences->contents[difference_index].end_byte <= position.bytes) {
      difference_index++;
    }
  } while (!side_done(old_side) && !side_done(new_side));

  const Length old_size = ts_subtree_total_size(old_tree->root);
  const Length new_size = ts_subtree_total_size(new_tree->root);
  if (old_size.bytes < new_size.bytes) {
    ranges_add(results, old_size, new_size);
  } else if (new_size.bytes < old_size.bytes) {
    ranges_add(results, new_size, old_size);
  }
  *stopped = walk->stopped;
  *ranges = results->contents;
  return results->size;
}
