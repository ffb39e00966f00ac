# Routines that allocate several R objects must keep each one protected while
# they allocate the next. Under gctorture every allocation runs a collection,
# so an object left unprotected is reclaimed at once and the result comes out
# wrong (or R crashes). Each case is computed once normally and once under
# gctorture, and the two must be identical.

# The routine objects are looked up before torture starts: each R-level
# allocation under gctorture costs a collection, so the tortured region holds
# little more than the .Call itself.
routine <- function(name) get(name, envir = asNamespace("quillmoss"))

tortured <- function(f) {
  gctorture(TRUE)
  on.exit(gctorture(FALSE), add = TRUE)
  f()
}

expect_same_under_gctorture <- function(cases) {
  for (name in names(cases)) {
    # R compiles a closure made inside a function only on its second call;
    # compiling under gctorture would take minutes.
    cases[[name]]()
    expected <- cases[[name]]()
    actual <- tortured(cases[[name]])
    expect_identical(actual, expected, label = name)
  }
}

test_that("node, query and range routines give the same values under gctorture", {
  text <- '{"a": [1, "x\u00e9", true], "b": {"c": null}}'
  p <- json_parse(text)
  root <- p$root
  pair <- json_child(root, 0, 0)
  query <- native(
    "c_ts_query_new", json_language(),
    "(pair key: (string) @key value: (_) @value) (array (number) @num) (null)"
  )

  predicate_query <- native(
    "c_ts_query_new", json_language(),
    '((pair key: (string) @k) (#eq? @k "\\"a\\"") (#set! tag "x y"))'
  )

  start_point <- routine("c_ts_node_start_point")
  end_point <- routine("c_ts_node_end_point")
  children <- routine("c_ts_node_children")
  descendants <- routine("c_ts_node_descendants_df")
  sexpr <- routine("c_ts_node_sexpr")
  node_text <- routine("c_ts_node_text")
  captures <- routine("c_ts_query_captures")
  matches <- routine("c_ts_query_matches")
  capture_names <- routine("c_ts_query_capture_names")
  included <- routine("c_ts_tree_included_ranges")
  with_offset <- routine("c_ts_tree_root_node_with_offset")
  field_name <- routine("c_ts_node_field_name_for_child")
  predicates <- routine("c_ts_query_predicates")

  expect_same_under_gctorture(list(
    start_point = function() .Call(start_point, pair),
    end_point = function() .Call(end_point, pair),
    children = function() .Call(children, pair, FALSE),
    named_children = function() .Call(children, root, TRUE),
    descendants = function() .Call(descendants, root, text),
    # Text cells are cut when first read: one by one, then all at once.
    descendant_texts = function() {
      texts <- .Call(descendants, root, text)$text
      c(vapply(rev(seq_along(texts)), function(i) texts[[i]], ""), paste(texts))
    },
    sexpr = function() .Call(sexpr, root),
    text = function() .Call(node_text, pair, text),
    field_name = function() .Call(field_name, pair, 0L),
    captures = function() .Call(captures, query, root),
    matches = function() .Call(matches, query, root),
    capture_names = function() .Call(capture_names, query),
    predicates = function() .Call(predicates, predicate_query),
    included_ranges = function() .Call(included, p$tree),
    root_with_offset = function() .Call(with_offset, p$tree, 3L, 1L, 2L)
  ))
})

test_that("making parsers, trees, cursors and queries survives gctorture", {
  text <- '[{"k": 1}, [2, 3]]'
  lang <- json_language()
  parser_new <- routine("c_ts_parser_new")
  set_language <- routine("c_ts_parser_set_language")
  parse <- routine("c_ts_parse")
  reparse <- routine("c_ts_reparse")
  register <- routine("c_ts_tree_register_finalizer")
  root_node <- routine("c_ts_tree_root_node")
  sexpr <- routine("c_ts_node_sexpr")
  set_ranges <- routine("c_ts_parser_set_included_ranges")
  included <- routine("c_ts_tree_included_ranges")
  cursor_new <- routine("c_ts_cursor_new")
  cursor_node <- routine("c_ts_cursor_node")
  first_child <- routine("c_ts_cursor_goto_first_child")
  next_sibling <- routine("c_ts_cursor_goto_next_sibling")
  goto_parent <- routine("c_ts_cursor_goto_parent")
  cursor_field <- routine("c_ts_cursor_field_name")
  cursor_depth <- routine("c_ts_cursor_depth")
  query_new <- routine("c_ts_query_new")
  capture_names <- routine("c_ts_query_capture_names")
  captures <- routine("c_ts_query_captures")
  node_text <- routine("c_ts_node_text")

  # Each case makes its handles inside the tortured region and drops them
  # there, so finalizers run under torture as well.
  parse_sexpr <- function(timeout) {
    parser <- .Call(parser_new)
    .Call(set_language, parser, lang)
    tree <- .Call(parse, parser, text, NULL, timeout)
    .Call(register, tree)
    .Call(sexpr, .Call(root_node, tree))
  }
  p <- json_parse(text)
  walk <- function(tree) {
    cursor <- .Call(cursor_new, .Call(root_node, tree), tree)
    seen <- list()
    repeat {
      seen[[length(seen) + 1L]] <- list(
        .Call(cursor_node, cursor), .Call(cursor_field, cursor),
        .Call(cursor_depth, cursor)
      )
      if (.Call(first_child, cursor)) next
      while (!.Call(next_sibling, cursor)) {
        if (!.Call(goto_parent, cursor)) return(seen)
      }
    }
  }

  expect_same_under_gctorture(list(
    parse = function() parse_sexpr(0),
    parse_with_deadline = function() parse_sexpr(1e9),
    reparse = function() {
      parser <- .Call(parser_new)
      .Call(set_language, parser, lang)
      old <- .Call(parse, parser, text, NULL, 0)
      .Call(register, old)
      # "1" becomes "10" at byte 7.
      new_text <- '[{"k": 10}, [2, 3]]'
      tree <- .Call(reparse, parser, new_text, old, 0, 8, 8, 9, 0L, 8L, 0L,
                    8L, 0L, 9L)
      .Call(register, tree)
      .Call(sexpr, .Call(root_node, tree))
    },
    included_ranges = function() {
      parser <- .Call(parser_new)
      .Call(set_language, parser, lang)
      ok <- .Call(set_ranges, parser, c(0, 11), c(0, 0), c(0, 11), c(10, 17),
                  c(0, 0), c(10, 17))
      tree <- .Call(parse, parser, text, NULL, 0)
      .Call(register, tree)
      list(ok, .Call(included, tree))
    },
    cursor_walk = function() walk(p$tree),
    query = function() {
      query <- .Call(query_new, lang, "(pair key: (string) @k) @p (number) @n")
      result <- .Call(captures, query, p$root)
      list(.Call(capture_names, query), result$name,
           vapply(result$node, function(n) .Call(node_text, n, text), ""))
    }
  ))
})

test_that("the one-pass query routine gives the same tables under gctorture", {
  skip_if_not_installed("quillmoss.json")
  lang <- quillmoss.json::language()
  root <- quillmoss::tree_root(quillmoss::parse_text('{"a": [1, "x\u00e9", true], "b": {"c": null}}', lang),
                               byte_offset = 7)
  query <- quillmoss::query_new(lang, paste(
    '((pair key: (string) @key value: (_) @value) (#not-eq? @key "\\"q\\"") (#match? @key "[ab]"))',
    "((number) @num (#has-ancestor? @num array))", "(null) @null"
  ))
  run <- routine("c_qm_query_run")
  bounds <- rep(NA_real_, 9)
  # The text cells are read inside the tortured region too.
  table <- function(x) {
    x <- unclass(x)
    x$text <- as.character(x$text)
    x$node <- unclass(x$node)
    x
  }
  expect_same_under_gctorture(list(
    captures = function() table(.Call(run, query$handle, root, bounds, FALSE)),
    matches = function() {
      found <- .Call(run, query$handle, root, bounds, TRUE)
      list(found$pattern, lapply(found$captures, table))
    }
  ))
})

test_that("the highlighting routines give the same values under gctorture", {
  skip_if_not_installed("quillmoss.json")
  lang <- quillmoss.json::language()
  text <- '{"a": [1, "x\u00e9 <&>"], "b": null}'
  root <- quillmoss::tree_root(quillmoss::parse_text(text, lang))
  query <- quillmoss::query_new(lang, '(pair key: (_) @key) ((string) @s (#match? @s "x")) (number) @n')
  spans <- routine("c_qm_query_spans")
  render <- routine("c_qm_highlight_render")
  table <- list(c(0L, 2L, 6L), c(40L, 5L, 17L), c(1L, 2L, 0L), c(0L, 0L, 1L))
  open <- c("<a>", "<b>")
  close <- c("</a>", "</b>")
  expect_same_under_gctorture(list(
    spans = function() .Call(spans, query$handle, root),
    html = function() .Call(render, text, table, open, close, TRUE),
    ansi = function() .Call(render, text, table, open, close, FALSE)
  ))
})

test_that("reading a file and its bytes gives the same results under gctorture", {
  parser <- json_parser()
  bytes <- c(as.raw(c(0xEF, 0xBB, 0xBF)), charToRaw(enc2utf8('{"a": ["x\u00e9", 1]}')))
  path <- withr::local_tempfile(fileext = ".json")
  writeBin(bytes, path)
  bad <- withr::local_tempfile(fileext = ".json")
  writeBin(c(bytes, as.raw(0xC3)), bad)
  parse_file <- routine("c_qm_parse_file")
  utf8_text <- routine("c_qm_utf8_text")
  root_node <- routine("c_ts_tree_root_node")
  sexpr <- routine("c_ts_node_sexpr")
  expect_same_under_gctorture(list(
    parse = function() {
      found <- .Call(parse_file, parser, path, 0, 2^20)
      list(.Call(sexpr, .Call(root_node, found[[1]])), found[[2]])
    },
    refused = function() .Call(parse_file, parser, bad, 0, 2^20),
    text = function() .Call(utf8_text, bytes),
    bytes = function() .Call(routine("c_qm_file_bytes"), path, 2^20),
    too_large = function() .Call(routine("c_qm_file_bytes"), path, 4),
    table = function() {
      found <- .Call(routine("c_qm_file_descendants"), parser, path, 0, 2^20)
      list(lapply(found[[1]], `[`), found[[2]])
    }
  ))
})

test_that("packing and unpacking tables gives the same tables under gctorture", {
  p <- json_parse('{"a": [1, "x\u00e9", true], "b": {"c": null}, "d": [-3, 4e10]}')
  table <- unclass(native("c_qm_node_descendants", p$root, p$text, 0))
  bases <- ifelse(startsWith(names(table), "end_"), match(sub("^end_", "start_", names(table)), names(table)) - 1L, -1L)
  pack <- routine("c_qm_wire_pack")
  unpack <- routine("c_qm_wire_unpack")
  wide <- list(sprintf("v%d", 1:70000 %% 17500), 1:70000)
  wide_two <- list(sprintf("w%d", 1:70000 %% 17500), 1:70000)
  expect_same_under_gctorture(list(
    # A plain copy of every column, so that the text cells are compared.
    descendants = function() {
      wire <- .Call(pack, unname(table), as.integer(bases), 1L)
      lapply(.Call(unpack, list(wire, wire), 2L), function(column) column[seq_along(column)])
    },
    mixed = function() {
      wire <- .Call(pack, list(c("a", NA, "a"), list(1, 2, 3), c(NA, TRUE, FALSE)), c(-1L, -1L, -1L), 1L)
      .Call(unpack, list(wire), 1L)
    }
  ))
  # More values than two bytes of codes hold: the column is made of strings
  # at the end. Too large to pack under gctorture; only the unpacking is.
  wires <- list(.Call(pack, wide, c(-1L, -1L), 1L), .Call(pack, wide_two, c(-1L, -1L), 1L))
  expected <- .Call(unpack, wires, 1L)
  expect_identical(tortured(function() .Call(unpack, wires, 1L)), expected)
})
