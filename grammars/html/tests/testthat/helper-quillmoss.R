# Written by tools/new-grammar.R: edit tools/grammar-template/ instead.
# Every grammar module shares this helper.

# The tests use the grammar as a user would: through quillmoss's exported
# functions. quillmoss is only suggested, so that the grammar builds and
# loads without it; each test file skips when it is not installed.
if (requireNamespace("quillmoss", quietly = TRUE)) {
  library(quillmoss)
}

# The bytes of a sample file, as one UTF-8 string.
read_fixture <- function(name) {
  path <- test_path("fixtures", name)
  text <- readChar(path, file.size(path), useBytes = TRUE)
  Encoding(text) <- "UTF-8"
  text
}

# The smallest named node spanning the first occurrence of `snippet`, so that
# a test can point at a place in a sample by quoting it.
node_at <- function(tree, snippet) {
  start <- regexpr(snippet, tree_text(tree), fixed = TRUE, useBytes = TRUE)
  stopifnot(start > 0)
  start <- start - 1
  node_named_descendant_for_byte_range(
    tree_root(tree), start, start + nchar(snippet, type = "bytes")
  )
}

# The captures of a query over the whole tree, with each node's type as the
# grammar names its rule beside the type the tree shows (after aliases).
captures_of <- function(tree, source) {
  found <- query_captures(query_new(language(), source), tree_root(tree))
  found$grammar_type <- vapply(found$node, node_grammar_type, "")
  found
}
