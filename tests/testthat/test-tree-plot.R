# Pictures of trees: the runtime's Graphviz description, and the drawing
# with base graphics.

test_that("the Graphviz description has a node for every node of the tree and an edge to each child", {
  for (grammar in names(grammar_documents)) {
    tree <- grammar_tree(grammar)
    dot <- tree_dot(tree)
    expect_type(dot, "character")
    expect_length(dot, 1)
    expect_true(startsWith(dot, "digraph tree {\nedge [arrowhead=none]\n"), label = grammar)
    expect_true(endsWith(dot, "}\n"), label = grammar)
    lines <- strsplit(dot, "\n", fixed = TRUE)[[1]]
    nodes <- grep("^tree_0x[0-9a-f]+ \\[label=", lines, value = TRUE)
    edges <- grep("^tree_0x[0-9a-f]+ -> tree_0x[0-9a-f]+ \\[tooltip=", lines, value = TRUE)
    # Hidden rules are graph nodes too: at least every visible node.
    root <- tree_root(tree)
    expect_gte(length(nodes), node_descendant_count(root))
    expect_identical(length(edges), length(nodes) - 1L, label = grammar)
    # Every named node type is a label.
    types <- unique(node_descendants(root)$type)
    labels <- sub('^[^"]*label="((\\\\.|[^"\\\\])*)".*$', "\\1", nodes)
    named <- types[grepl("^[a-z_]+$", types)]
    expect_identical(setdiff(named, labels), character(), label = grammar)
  }
})

test_that("each description is read from a file that is then closed", {
  skip_if_not(dir.exists("/proc/self/fd"))
  tree <- parse_text('{"a": [1, 2]}', json_lang())
  before <- length(dir("/proc/self/fd"))
  dots <- vapply(1:300, function(i) tree_dot(tree), character(1))
  expect_identical(length(unique(dots)), 1L)
  expect_identical(length(dir("/proc/self/fd")), before)
  # And after an error on the way.
  deep <- parse_text(paste0(strrep("[", 100000), strrep("]", 100000)), json_lang())
  expect_error(tree_dot(deep), "`tree` is nested too deeply for a Graphviz description (100002 levels; the C stack has no room for them)",
               fixed = TRUE)
  expect_identical(length(dir("/proc/self/fd")), before)
})

test_that("an error character beyond ASCII leaves the description valid UTF-8", {
  tree <- parse_text('[1, \u00e9\u00e9]', json_lang())
  expect_true(node_has_error(tree_root(tree)))
  dot <- tree_dot(tree)
  expect_true(validUTF8(dot))
  expect_match(dot, "ERROR", fixed = TRUE)
})

test_that("tree_dot() refuses what is no live tree", {
  expect_error(tree_dot(1), "`tree` must be a quillmoss_tree, not the number 1.", fixed = TRUE,
               class = "quillmoss_error")
  tree <- restore(parse_text("[1]", json_lang()))
  attr(tree$language, "package") <- "quillmoss.nonesuch"
  expect_error(tree_dot(tree), paste(
    "`tree` was restored from a saved workspace and can't be used again:",
    "its grammar package quillmoss.nonesuch is not installed."
  ), fixed = TRUE, class = "quillmoss_error")
})

# Draws on a PDF device in a temporary file; returns what the plot call
# returned and the text strings drawn, read back through a recording.
draw <- function(x, ...) {
  file <- tempfile(fileext = ".pdf")
  grDevices::pdf(file, width = 7, height = 7)
  on.exit({
    grDevices::dev.off()
    unlink(file)
  })
  grDevices::dev.control("enable")
  value <- withVisible(plot(x, ...))
  recorded <- grDevices::recordPlot()
  # Each entry of the display list is a call of a graphics routine: the
  # routine, then its arguments (for text, the points, then the labels).
  strings <- unlist(lapply(recorded[[1]], function(op) {
    call <- op[[2]]
    if (identical(call[[1]]$name, "C_text")) as.character(call[[3]])
  }))
  list(value = value, strings = strings)
}

test_that("a plot labels every node and every field, and returns its argument invisibly", {
  tree <- parse_text('{"a": [1, true], "b": [2}', json_lang())
  drawn <- draw(tree)
  expect_identical(drawn$value, list(value = tree, visible = FALSE))
  nodes <- node_descendants(tree_root(tree))
  strings <- drawn$strings
  # Missing nodes are drawn as such.
  missing <- nodes$type[nodes$start_byte == nodes$end_byte]
  expect_true(all(setdiff(nodes$type, missing) %in% strings))
  expect_true(all(paste("MISSING", missing) %in% strings))
  expect_true(all(c("key", "value") %in% strings))
  # Leaf text, where it says more than the type.
  expect_true(all(c("a", "1", "2") %in% strings))
  expect_false("true" %in% strings[duplicated(strings)])
  without <- draw(node_child(tree_root(tree), 1), text = FALSE)$strings
  expect_false("a" %in% without)
  expect_false("document" %in% without)
})

test_that("a plot of too many nodes is refused with the count", {
  tree <- parse_text(paste0("[", paste(1:60, collapse = ", "), "]"), json_lang())
  expect_error(plot(tree),
               "The tree to draw has 123 nodes, more than `max_nodes` (100): a picture that large is unreadable. Plot one of its nodes, or raise `max_nodes`.",
               fixed = TRUE, class = "quillmoss_error")
  expect_identical(draw(tree, max_nodes = 200)$value$visible, FALSE)
  expect_error(plot(tree, max_nodes = 0), "`max_nodes` must be a positive whole number, not the number 0.",
               fixed = TRUE, class = "quillmoss_error")
  expect_error(plot(tree_root(tree), text = NA), "`text` must be `TRUE` or `FALSE`, not `NA`.",
               fixed = TRUE, class = "quillmoss_error")
  lost <- restore(tree)
  lost$language$name <- "JSON file"
  attr(lost$language, "package") <- NULL
  expect_error(plot(lost), paste(
    "`x` was restored from a saved workspace and can't be used again:",
    "no grammar package is named after its language \"JSON file\"."
  ), fixed = TRUE, class = "quillmoss_error")
  expect_identical(draw(restore(tree), max_nodes = 200)$strings, draw(tree, max_nodes = 200)$strings)
})
