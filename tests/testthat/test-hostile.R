# Hostile inputs that are cheap enough for every run; bench/hostile.R has the
# large ones (a 200 MB text, timings of a cut parse) and prints figures.

nested <- function(depth) paste0(strrep("[", depth), strrep("]", depth))

test_that("100,000 nested arrays parse and can be walked without deep recursion", {
  depth <- 100000
  text <- nested(depth)
  parsed <- json_parse(text)
  root <- parsed$root
  expect_identical(native("c_ts_node_descendant_count", root),
                   as.integer(3 * depth + 1))
  expect_false(native("c_ts_node_has_error", root))

  # A cursor goes down to the innermost array (past each "[") and back up.
  cursor <- native("c_ts_cursor_new", root, parsed$tree)
  type <- function() native("c_ts_node_type", native("c_ts_cursor_node", cursor))
  down <- 0L
  while (native("c_ts_cursor_goto_first_child", cursor)) {
    down <- down + 1L
    native("c_ts_cursor_goto_next_sibling", cursor)
  }
  expect_identical(down, as.integer(depth + 1))
  expect_identical(native("c_ts_cursor_depth", cursor), as.integer(depth + 1))
  expect_identical(type(), "]")
  up <- 0L
  while (native("c_ts_cursor_goto_parent", cursor)) up <- up + 1L
  expect_identical(up, down)

  innermost <- native("c_ts_node_descendant_for_byte_range", root,
                      depth - 1L, depth + 1L)
  expect_identical(native("c_ts_node_text", innermost, text), "[]")
  expect_length(native("c_ts_node_children", innermost, FALSE), 2)
  expect_identical(native("c_ts_node_start_byte",
                          native("c_ts_node_parent", innermost)),
                   as.integer(depth - 2))
})

test_that("an s-expression too deep for the C stack is an R error", {
  # Rendering recurses once per level or more; 100,000 levels would
  # overflow an 8 MB stack.
  parsed <- json_parse(nested(100000))
  expect_error(native("c_ts_node_sexpr", parsed$root),
               "`node` is nested too deeply for an s-expression (100002 levels; the C stack has no room for them)",
               fixed = TRUE)
  # Shallow parts of the same tree still render.
  innermost <- native("c_ts_node_descendant_for_byte_range", parsed$root,
                      99999L, 100001L)
  expect_identical(native("c_ts_node_sexpr", innermost), "(array)")
  # A deep subtree that fits is rendered whole.
  small <- json_parse(nested(2000))
  expect_identical(native("c_ts_node_sexpr", small$root),
                   paste0("(document ", strrep("(array ", 1999), "(array)",
                          strrep(")", 2000)))
})

test_that("an s-expression asked for deep inside R's own recursion is refused, not a crash", {
  skip_if_not_installed("callr")
  # R's frames already hold most of the C stack here: a depth that renders
  # at top level no longer fits.
  result <- callr::r(function() {
    C <- function(name, ...) .Call(get(name, asNamespace("quillmoss")), ...)
    parser <- C("c_ts_parser_new")
    C("c_ts_parser_set_language", parser, quillmoss.json::language())
    text <- paste0(strrep("[", 4000), strrep("]", 4000))
    tree <- C("c_ts_parse", parser, text, NULL, 0)
    C("c_ts_tree_register_finalizer", tree)
    deep <- function(k) {
      if (k == 0) {
        tryCatch(C("c_ts_node_sexpr", C("c_ts_tree_root_node", tree)),
                 error = conditionMessage)
      } else {
        deep(k - 1)
      }
    }
    c(top = nchar(deep(0)), deep = deep(600))
  })
  expect_identical(result[["top"]], "32010")
  expect_identical(
    result[["deep"]],
    "`node` is nested too deeply for an s-expression (4002 levels; the C stack has no room for them)"
  )
})
