#' quillmoss: incremental parsing of source code with tree-sitter
#'
#' quillmoss parses source code into syntax trees with the tree-sitter
#' runtime, so that R code (and Python, JavaScript, C, Markdown, ... : see
#' [languages()]) can be searched, linted, indexed and highlighted with
#' queries instead of regular expressions. Each grammar comes in a package of
#' its own, `quillmoss.<name>`; every function that takes a `language`
#' takes its name, such as `"r"`.
#'
#' @section What to use for what:
#' * **Parse a file or a text**: [parse_file()]`(path, "r")`,
#'   [parse_text()]`(text, "r")`; [tree_root()] gives the root node, and
#'   [node_text()], [node_type()], [node_child()], [node_parent()] and the
#'   other `node_*()` functions read and move from there.
#' * **Search a code base**: [query_new()] compiles a query (patterns with
#'   `@captures` and predicates such as `#eq?`, `#any-of?`, `#match?`);
#'   [query_files()] runs it over files and folders, on the workers of a
#'   `future` plan; [query_captures()] and [query_matches()] run it over one
#'   tree. [with_lines()] adds 1-based lines and columns and each file's
#'   package to the tables.
#' * **Flatten to a table**: [node_descendants()] gives one row per node,
#'   with its parent, depth, field and position; [descendants_files()] does
#'   it for many files, [parse_files()] keeps the trees.
#' * **Documents**: [parse_document()] reads R Markdown, Quarto and
#'   Markdown documents into one tree per chunk; [query_document()] queries
#'   the chunks of one language.
#' * **Highlighting**: [highlight()] colours code for the terminal or as
#'   HTML, styled by [highlight_css()].
#' * **Reparse after an edit**: [parser_new()] and [parser_parse()] keep a
#'   parser; [parser_reparse()] parses an edited text again, reusing what did
#'   not change, and [tree_changed_ranges()] says what did.
#' * **Languages**: [languages()] lists the installed grammar modules and
#'   the names they go by; [language_load()], [language_queries()] and the
#'   `language_*()` functions read a grammar's metadata.
#'
#' Lower down: [cursor_new()] and the `cursor_*()` functions walk a tree
#' without making a node object per step; [saving] tells how the objects
#' survive `saveRDS()` and trips to workers; [quillmoss_memory()] reports
#' the memory the runtime holds. The vignettes, listed by
#' `vignette(package = "quillmoss")`, go further.
#'
#' @section Indices and positions:
#' Indices are 1-based, like every R index: [node_child()]`(node, 1)` is
#' the first child, and patterns of a query are numbered from 1. Positions
#' in a text are 0-based, as tree-sitter gives them: byte offsets count from
#' 0, rows (lines) count from 0, and columns count bytes from the start of
#' the row, so a character such as "é" takes two columns. An end position
#' points just past the node. The descendant table of [node_descendants()]
#' and the capture tables of [query_captures()] use the same positions;
#' [with_lines()] adds the 1-based ones that editors show.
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
#' @examplesIf requireNamespace("quillmoss.r", quietly = TRUE)
#' # Parse a file of R code.
#' path <- system.file("examples", "lintme", "R", "summary.R", package = "quillmoss")
#' tree <- parse_file(path, "r")
#' tree
#'
#' # Search a whole package: calls of sapply() and friends, with lines
#' # counted from 1.
#' calls <- query_new("r", '((call function: (identifier) @fun)
#'                           (#any-of? @fun "sapply" "lapply" "vapply"))')
#' package <- system.file("examples", "lintme", package = "quillmoss")
#' found <- with_lines(query_files(calls, package))
#' found$file <- basename(found$file)
#' found[c("file", "package", "text", "line", "column")]
#'
#' # Flatten a tree into a table of nodes.
#' nodes <- node_descendants(tree_root(tree))
#' head(nodes[nodes$type == "identifier", c("text", "parent", "depth", "start_row")])
#'
#' # Highlight a line for the terminal.
#' highlight("f <- function(x) x + 1 # add one", "r")
#'
#' # Reparse after an edit.
#' parser <- parser_new("r")
#' old <- parser_parse(parser, "x <- 1\ny <- 2\n")
#' new <- parser_reparse(parser, old, "x <- 1\ny <- f(2)\n")
#' tree_changed_ranges(old, new)
#' @keywords internal
#' @useDynLib quillmoss, .registration = TRUE
"_PACKAGE"
