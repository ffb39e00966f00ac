# Until quillmoss has an R API, the tests reach its registered routines by
# name; moving to the API means changing this file only.

native <- function(name, ...) {
  # quillmoss is only suggested: the grammar builds and loads without it.
  skip_if_not_installed("quillmoss")
  .Call(get(name, envir = asNamespace("quillmoss")), ...)
}

# Parses `text` with this package's grammar. The tree handle travels with the
# root, so the tree stays alive while a test uses node values.
parse_text <- function(text) {
  parser <- native("c_ts_parser_new")
  stopifnot(native("c_ts_parser_set_language", parser, language()))
  tree <- native("c_ts_parse", parser, text, NULL, 0)
  native("c_ts_tree_register_finalizer", tree)
  list(tree = tree, root = native("c_ts_tree_root_node", tree), text = text)
}

# The bytes of a sample file, as one UTF-8 string.
read_fixture <- function(name) {
  path <- test_path("fixtures", name)
  text <- readChar(path, file.size(path), useBytes = TRUE)
  Encoding(text) <- "UTF-8"
  text
}

node_type <- function(node) native("c_ts_node_type", node)
grammar_type <- function(node) native("c_ts_node_grammar_type", node)
node_text <- function(parsed, node) native("c_ts_node_text", node, parsed$text)
field <- function(node, name) native("c_ts_node_child_by_field", node, name)
named_children <- function(node) native("c_ts_node_children", node, TRUE)

# The smallest named node spanning the first occurrence of `snippet`, so that
# a test can point at a place in a sample by quoting it.
node_at <- function(parsed, snippet) {
  start <- regexpr(snippet, parsed$text, fixed = TRUE, useBytes = TRUE)
  stopifnot(start > 0)
  start <- start - 1
  native("c_ts_node_named_descendant_for_byte_range", parsed$root, start,
         start + nchar(snippet, type = "bytes"))
}

# Runs a query over the whole tree and describes each capture by its name,
# its type as the tree shows it (after aliases), its type as the grammar
# names the rule, and its text.
query_captures <- function(parsed, source) {
  query <- native("c_ts_query_new", language(), source)
  found <- native("c_ts_query_captures", query, parsed$root)
  data.frame(
    name = found$name,
    type = vapply(found$node, node_type, ""),
    grammar_type = vapply(found$node, grammar_type, ""),
    text = vapply(found$node, function(node) node_text(parsed, node), "")
  )
}
