# Parses a real JSON document, walks its tree, queries it and reparses an
# edited version. A file may be named in the environment variable
# QUILLMOSS_DEMO_FILE.
library(quillmoss)

path <- Sys.getenv("QUILLMOSS_DEMO_FILE",
                   system.file("extdata", "packages.json", package = "quillmoss"))
text <- paste(readLines(path, encoding = "UTF-8", warn = FALSE), collapse = "\n")

json <- language_load("json")
parser <- parser_new(json)
tree <- parser_parse(parser, text)
root <- tree_root(tree)
cat(sprintf("%s: %d bytes, %d nodes, syntax errors: %s\n", basename(path),
            nchar(text, "bytes"), node_descendant_count(root), node_has_error(root)))
print(tree)

nodes <- node_descendants(root)
cat("\nNode types:\n")
print(sort(table(nodes$type[nodes$named]), decreasing = TRUE))

query <- query_new(json, '(pair key: (string (string_content) @key) value: (_) @value)')
matches <- query_matches(query, root)
cat("\nKeys of the document and the type of each value (first 12):\n")
for (captures in head(matches$captures, 12)) {
  cat(sprintf("  %-18s %s\n", captures$text[[1]], captures$type[[2]]))
}

# A predicate keeps only the pairs whose key is "name".
names_query <- query_new(json, '
  ((pair key: (string (string_content) @key) value: (string (string_content) @name))
   (#eq? @key "name"))')
package_names <- query_captures(names_query, root)
package_names <- package_names$text[package_names$name == "name"]
cat("\nPackages listed:", paste(package_names, collapse = ", "), "\n")

# Walk the first package with a cursor, printing the fields on the way.
first <- node_named_child(node_child_by_field(node_named_child(node_child(root, 1), 3), "value"), 1)
cursor <- cursor_new(first)
cat("\nThe first package, walked with a cursor:\n")
if (cursor_goto_first_child(cursor)) {
  repeat {
    node <- cursor_node(cursor)
    if (node_type(node) == "pair") {
      key <- node_text(node_child_by_field(node, "key"))
      value <- node_child_by_field(node, "value")
      cat(sprintf("  %-18s %-7s at row %d\n", key, node_type(value), node_start_point(value)[["row"]]))
    }
    if (!cursor_goto_next_sibling(cursor)) break
  }
}

# Rename the first package and reparse incrementally from the new text.
new_text <- sub(package_names[[1]], paste0(package_names[[1]], "2"), text, fixed = TRUE)
cat("\nThe edit that renames", package_names[[1]], "\n")
print(tree_edit(tree, new_text))
new_tree <- parser_reparse(parser, tree, new_text)
same <- identical(node_sexpr(tree_root(new_tree)),
                  node_sexpr(tree_root(parse_text(new_text, json))))
cat("Reparsed tree equals a fresh parse:", same, "\n")
renamed <- query_captures(names_query, tree_root(new_tree))
cat("Packages now:", paste(renamed$text[renamed$name == "name"], collapse = ", "), "\n")
