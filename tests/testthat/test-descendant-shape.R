# The wider descendant table: parent, depth, field and flags, which keep
# the tree's shape; and tables of roots moved by a byte offset.

column_names <- c("type", "named", "text", "start_row", "start_col",
                  "end_row", "end_col", "start_byte", "end_byte")
shape_columns <- c("parent", "depth", "field", "is_error", "is_missing", "is_extra")

# Errors, a missing token, extras and a second line, in one text.
mixed <- '{"a": [1 2, true] // c\n, "\u00e9": [1, {"b": null}], "c": [1}'

# A node list of the nodes of a plain list.
node_list <- function(nodes) do.call(c, nodes)

# What a tree cursor says about every node of `node`'s subtree, in its
# pre-order: the node itself, its depth and field, and its parent's row.
cursor_walk <- function(node) {
  cursor <- cursor_new(node)
  nodes <- list()
  parent <- depth <- integer()
  field <- character()
  ancestors <- integer()
  repeat {
    row <- length(nodes) + 1L
    d <- cursor_depth(cursor)
    nodes[[row]] <- cursor_node(cursor)
    depth[row] <- d
    parent[row] <- if (d == 0L) 0L else ancestors[[d]]
    field[row] <- cursor_field_name(cursor)
    ancestors[d + 1L] <- row
    if (cursor_goto_first_child(cursor)) next
    while (!cursor_goto_next_sibling(cursor)) {
      if (!cursor_goto_parent(cursor)) {
        return(list(nodes = nodes, parent = parent, depth = depth, field = field))
      }
    }
  }
}

# Every column of a table against what the cursor walk of the same node and
# the single-node functions say of each node.
expect_like_walk <- function(table, walk, label) {
  nodes <- node_list(walk$nodes)
  expect_identical(table$type, node_type(nodes), label = label)
  expect_identical(table$named, node_is_named(nodes), label = label)
  expect_identical(table$start_byte, as.integer(node_start_byte(nodes)), label = label)
  expect_identical(table$end_byte, as.integer(node_end_byte(nodes)), label = label)
  expect_identical(cbind(table$start_row, table$start_col, table$end_row, table$end_col),
                   unname(cbind(node_start_point(nodes), node_end_point(nodes))), label = label)
  expect_identical(table$parent, walk$parent, label = label)
  expect_identical(table$depth, walk$depth, label = label)
  expect_identical(table$field, walk$field, label = label)
  expect_identical(table$is_error, node_is_error(nodes), label = label)
  expect_identical(table$is_missing, node_is_missing(nodes), label = label)
  expect_identical(table$is_extra, node_is_extra(nodes), label = label)
}

test_that("the new columns agree with a cursor walk in every grammar", {
  for (name in names(grammar_documents)) {
    tree <- grammar_tree(name)
    # The root, and a node below it that hangs under a field of its parent.
    root <- tree_root(tree)
    starts <- list(root)
    whole <- node_descendants(root)
    under_field <- which(!is.na(whole$field) & whole$depth > 1)[1]
    if (!is.na(under_field)) {
      starts[[2]] <- node_parent(node_descendant_for_byte_range(
        root, whole$start_byte[under_field], whole$end_byte[under_field]
      ))
    }
    for (start in starts) {
      table <- node_descendants(start)
      label <- paste(name, node_type(start))
      expect_identical(names(table), c(column_names, shape_columns), label = label)
      # The first nine columns are those of the existing table.
      narrow <- .Call(quillmoss:::c_ts_node_descendants_df, .subset2(start, "value"), tree_text(tree))
      expect_identical(as.data.frame(table)[column_names], narrow, label = label)
      expect_like_walk(table, cursor_walk(start), label)
      # The first row hangs under nothing in the table, whatever it is in
      # the tree.
      expect_identical(list(table$parent[1], table$depth[1], table$field[1]),
                       list(0L, 0L, NA_character_), label = label)
    }
    expect_true(any(!is.na(whole$field)), label = name)
  }
})

# Documents whose grammars hide nodes that pass their field down to the
# nodes below them, alias children, and put extras between them; each also
# with bytes cut out, for error and missing nodes in those places.
shaped_documents <- list(
  c = "static const int *p[2], (*f)(int a), x = 1;\nint main(void) { if (x) { return *p[0]; } /* c */ else return 0; }\n",
  cpp = "template <typename T> class A : public B<T> { public: T *get() const override { return &v; } T v; };\n",
  javascript = "class K extends L { #p = 1; static m({a, b: [c]}, ...d) { return a?.b ?? c; } }\nexport default async () => { for await (const x of y) label: break label; };",
  python = "@d\nasync def f(a, /, b: int = 1, *c, d, **e) -> str:\n    lambda x: (yield x)\n    return [i for i in a if i] # z\n",
  markdown = "# Title\n\n- item *one*\n- [link](u 't')\n\n```r\nx <- 1\n```\n\n> quote\n> more\n\n| a | b |\n|---|---|\n| 1 | 2 |\n",
  html = "<!DOCTYPE html><html><head><style>p{}</style></head><body class=x><p>a<br>b</p><!-- c --><script>1</script></body></html>",
  yaml = "a: &x [1, {b: c}]\nd: *x\ne: |\n  text\n- f\n? g\n: h\n",
  bash = "f() { local a=${1:-x}; case $a in x|y) echo \"$a\" > /dev/null;; esac; }\nfor i in $(seq 3); do [[ -n $i ]] && f $i; done\n",
  css = "@media (min-width: 2px) { a > b:hover::before, .c[d='e'] { color: rgb(1 2 3) !important; } }\n",
  r = "f <- function(x, ...) {\n  x[[1]]$y@z <- if (a) b else c # d\n  g(x = , , 1)\n}\n"
)

cut_bytes <- function(text, every) {
  bytes <- charToRaw(text)
  kept <- bytes[seq_along(bytes) %% every != 0]
  # Cut inside a multi-byte character, the text would no longer be UTF-8.
  if (validUTF8(rawToChar(kept))) rawToChar(kept) else text
}

test_that("the table is a cursor's walk also through hidden, aliased and broken nodes", {
  for (name in names(shaped_documents)) {
    skip_if_not_installed(paste0("quillmoss.", name))
    language <- language_load(name)
    for (every in c(Inf, 17, 9)) {
      text <- cut_bytes(shaped_documents[[name]], every)
      root <- tree_root(parse_text(text, language))
      expect_like_walk(node_descendants(root), cursor_walk(root),
                       sprintf("%s, every %s byte cut", name, every))
    }
  }
})

test_that("parent and depth rebuild the tree", {
  for (name in names(grammar_documents)) {
    tree <- grammar_tree(name)
    table <- node_descendants(tree_root(tree))
    nodes <- cursor_walk(tree_root(tree))$nodes
    below <- seq_len(nrow(table))[-1]
    # Each parent comes before its children, one level up.
    expect_true(all(table$parent[below] < below), label = name)
    expect_identical(table$depth[below], table$depth[table$parent[below]] + 1L, label = name)
    # The rows under each node are its children, in order.
    for (row in seq_len(nrow(table))) {
      children <- which(table$parent == row)
      expect_identical(length(children), node_child_count(nodes[[row]]), label = name)
      if (length(children) > 0) {
        expect_identical(node_list(nodes[children]), node_children(nodes[[row]]), label = name)
      }
    }
    # A node's parent row is the runtime's parent.
    expect_identical(node_list(nodes[table$parent[below]]), node_parent(node_list(nodes[below])),
                     label = name)
  }
})

test_that("field names are those the grammar gives the children", {
  tree <- parse_text('{"k": [1, 2], "m": {"n": true}}', json_lang())
  table <- node_descendants(tree_root(tree))
  pairs <- table[table$type == "pair", ]
  expect_identical(pairs$text, c('"k": [1, 2]', '"m": {"n": true}', '"n": true'))
  fields <- table[!is.na(table$field), c("field", "text")]
  expect_identical(fields$field, c("key", "value", "key", "value", "key", "value"))
  expect_identical(fields$text, c('"k"', "[1, 2]", '"m"', '{"n": true}', '"n"', "true"))
  # Field names of the rows under each pair, as node_field_name_for_child()
  # gives them.
  for (row in which(table$type == "pair")) {
    pair <- node_descendant_for_byte_range(tree_root(tree), table$start_byte[row], table$end_byte[row])
    while (node_type(pair) != "pair") pair <- node_parent(pair)
    expect_identical(table$field[table$parent == row], node_field_name_for_child(pair))
  }

  r <- parse_text("f(x = 1)", language_load("r"))
  table <- node_descendants(tree_root(r))
  expect_identical(table$field[table$type == "call"], NA_character_)
  expect_identical(table$field[table$type == "identifier"], c("function", "name"))
  expect_identical(table$field[table$type == "arguments"], "arguments")
})

test_that("the flags mark errors, missing nodes and extras", {
  tree <- parse_text(mixed, json_lang())
  table <- node_descendants(tree_root(tree))
  expect_identical(table$type[table$is_error], rep("ERROR", sum(table$is_error)))
  expect_gt(sum(table$is_error), 0)
  # The runtime makes an error node that it skipped over an extra too.
  expect_identical(table$type[table$is_extra], c("ERROR", "comment"))
  missing <- table[table$is_missing, ]
  expect_identical(missing$type, "]")
  expect_identical(missing$start_byte, missing$end_byte)
  expect_identical(missing$text, "")
  clean <- node_descendants(tree_root(parse_text("[1, 2]", json_lang())))
  expect_false(any(unlist(clean[c("is_error", "is_missing", "is_extra")])))
})

test_that("a root with a large byte offset gives its table and texts without copying the text", {
  text <- '{"k": ["\u00fc", 1]}'
  tree <- parse_text(text, json_lang())
  plain <- node_descendants(tree_root(tree))
  # The largest offset that keeps every position an R integer: padding the
  # text by it would take two gigabytes.
  offset <- .Machine$integer.max - nchar(text, "bytes")
  root <- tree_root(tree, byte_offset = offset)
  moved <- node_descendants(root)
  expected <- plain
  expected[c("start_byte", "end_byte")] <- plain[c("start_byte", "end_byte")] + as.integer(offset)
  expect_identical(moved, expected)
  expect_identical(moved$end_byte[1], .Machine$integer.max)

  # A subtree of the moved root, its texts one by one and in a node list,
  # and the captures of a query, which cut texts the same way.
  array <- node_child_by_field(node_named_child(node_child(root, 1), 1), "value")
  from <- which(plain$type == "array")
  expect_identical(node_descendants(array)$text, plain$text[from:(from + 8L)])
  expect_identical(node_text(array), '["\u00fc", 1]')
  expect_identical(node_text(node_children(array)), c("[", '"\u00fc"', ",", "1", "]"))
  captures <- query_captures(query_new(json_lang(), "(string) @s (number) @n"), root)
  expect_identical(captures$text, c('"k"', '"\u00fc"', "1"))
  expect_identical(captures$start_byte, as.integer(offset) + c(1L, 7L, 13L))
})

test_that("the wider routine checks its shift against the node and the text", {
  parsed <- json_parse("[1, 2]")
  shifted <- native("c_ts_tree_root_node_with_offset", parsed$tree, 7L, 0L, 0L)
  expect_identical(native("c_qm_node_descendants", shifted, "[1, 2]", 7)$text,
                   native("c_qm_node_descendants", parsed$root, "[1, 2]", 0L)$text)
  expect_error(native("c_qm_node_descendants", parsed$root, "[1, 2]", 3),
               "`shift` is 3 but a node starts at byte 0: give the offset of the node's root",
               fixed = TRUE)
  expect_error(native("c_qm_node_descendants", shifted, "[1,", 7),
               "`source` has 3 bytes but the node ends at byte 6: pass the text the tree was parsed from",
               fixed = TRUE)
  for (bad in list(-1, 1.5, NA_real_, 2^31, NA_integer_)) {
    expect_error(native("c_qm_node_descendants", parsed$root, "[1, 2]", bad),
                 "`shift` must be a whole number from 0 to 2147483647", fixed = TRUE)
  }
  for (bad in list("1", c(1, 2), NULL, TRUE)) {
    expect_error(native("c_qm_node_descendants", parsed$root, "[1, 2]", bad),
                 "`shift` must be a single number, not", fixed = TRUE)
  }
})
