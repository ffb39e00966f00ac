# Parses a real JSON document and reports what it holds.
# A file may be named in the environment variable QUILLMOSS_DEMO_FILE.
path <- Sys.getenv("QUILLMOSS_DEMO_FILE",
                   system.file("extdata", "packages.json", package = "quillmoss"))
text <- paste(readLines(path, encoding = "UTF-8", warn = FALSE), collapse = "\n")
ts <- function(name, ...) .Call(get(name, asNamespace("quillmoss")), ...)

parser <- ts("c_ts_parser_new")
stopifnot(ts("c_ts_parser_set_language", parser, quillmoss.json::language()))
tree <- ts("c_ts_parse", parser, text, NULL, 0)
ts("c_ts_tree_register_finalizer", tree)
root <- ts("c_ts_tree_root_node", tree)

cat(sprintf("%s: %d bytes, %d nodes, syntax errors: %s\n", basename(path),
            nchar(text, "bytes"), ts("c_ts_node_descendant_count", root),
            ts("c_ts_node_has_error", root)))

nodes <- ts("c_ts_node_descendants_df", root, text)
cat("\nNode types:\n")
print(sort(table(nodes$type[nodes$named]), decreasing = TRUE))

query <- ts("c_ts_query_new", quillmoss.json::language(),
            '(pair key: (string (string_content) @key) value: (_) @value)')
matches <- ts("c_ts_query_matches", query, root)
text_of <- function(node) ts("c_ts_node_text", node, text)
cat("\nKeys of the document and the type of each value (first 12):\n")
for (m in head(matches, 12)) {
  cat(sprintf("  %-18s %s\n", text_of(m$node[[1]]), ts("c_ts_node_type", m$node[[2]])))
}

names <- vapply(Filter(function(m) text_of(m$node[[1]]) == "name", matches),
                function(m) text_of(m$node[[2]]), "")
cat("\nPackages listed:", paste(names, collapse = ", "), "\n")
