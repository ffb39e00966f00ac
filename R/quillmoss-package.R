#' quillmoss: incremental parsing of source code with tree-sitter
#'
#' quillmoss binds the tree-sitter parsing runtime to R. A grammar package
#' (such as `quillmoss.json`) provides a language; a parser made for it turns
#' text into a syntax tree; nodes of the tree give their type, position and
#' text and lead to related nodes; queries find patterns in a tree; and a
#' changed text is parsed again incrementally.
#'
#' The functions come in families with a shared prefix:
#' * [parser_new()], [parser_parse()], [parser_reparse()],
#'   [parser_set_language()], [parser_set_included_ranges()], and
#'   [parse_text()] for one text at once;
#' * [tree_root()], [tree_text()], [tree_language()],
#'   [tree_included_ranges()], [tree_edit()];
#' * `node_*()`: properties ([node_type()], [node_text()], ...),
#'   navigation ([node_child()], [node_parent()], ...), [node_children()]
#'   and [node_descendants()];
#' * [cursor_new()] and the `cursor_*()` functions that move it;
#' * [query_new()], [query_captures()], [query_matches()] and query
#'   metadata;
#' * [language_load()] and the `language_*()` functions for grammar
#'   metadata.
#' * [quillmoss_memory()] for the memory the parsing runtime holds.
#'
#' @section Indices and positions:
#' Indices are 1-based, like every R index: [node_child()]`(node, 1)` is
#' the first child, and patterns of a query are numbered from 1. Positions
#' in a text are 0-based, as tree-sitter gives them: byte offsets count from
#' 0, rows (lines) count from 0, and columns count bytes from the start of
#' the row, so a character such as "é" takes two columns. An end position
#' points just past the node. The descendant table of [node_descendants()]
#' and the capture tables of [query_captures()] use the same positions.
#'
#' @section Lifetimes and saved workspaces:
#' Trees, nodes, cursors, queries and parsers are R objects that keep alive
#' what they use: a node keeps its tree (and so the tree's text), a cursor
#' its tree, a query and a parser their language. They hold memory outside
#' R that R cannot save. A language, tree, node or query restored from a
#' saved workspace, `readRDS()` or a worker makes it again on first use (see
#' [saving]); a restored parser or cursor is an error that says what to
#' make again.
#'
#' @keywords internal
#' @useDynLib quillmoss, .registration = TRUE
"_PACKAGE"
