# What reaches the console when source text is printed.

chr <- function(...) intToUtf8(c(...))
esc <- chr(27)

# Texts that would act on a terminal if printed as they are.
hostile_texts <- list(
  clear_screen = paste0(esc, "[2J", esc, "[H"),
  osc_title = paste0(esc, "]0;owned", chr(7)),
  osc_title_st = paste0(esc, "]2;owned", esc, "\\"),
  carriage_return = "visible\roverwritten",
  backspace_del = paste0("ab", chr(8, 8), "cd", chr(127)),
  c1_csi = paste0(chr(0x9b), "2J", chr(0x9d), "0;t", chr(0x9c)),
  bidi_override = paste0("a", chr(0x202e), "cba", chr(0x202c), " end"),
  bidi_isolates = paste0(chr(0x2066), "x", chr(0x2067), "y", chr(0x2068), "z", chr(0x2069)),
  bidi_embeddings = paste0(chr(0x202a), "l", chr(0x202b), "r", chr(0x202d), "o"),
  # Every byte from 1 to 255 read as Latin-1: all C0 and C1 controls, DEL,
  # and the rest of Latin-1, in a shuffled order.
  binary_noise = iconv(rawToChar(as.raw(c(1:255, 255:1)[c(seq(1, 510, 2), seq(2, 510, 2))])), "latin1", "UTF-8")
)

# The code points of a console output that may act on a terminal, after
# the colour codes that highlight() writes itself are taken out.
unsafe_code_points <- function(lines) {
  text <- paste(lines, collapse = "\n")
  text <- gsub(paste0(esc, "\\[[0-9]{1,2}m"), "", text, useBytes = TRUE)
  expect_true(validUTF8(text))
  codes <- utf8ToInt(text)
  codes[(codes < 0x20 & !codes %in% c(9L, 10L)) | (codes >= 0x7f & codes <= 0x9f) |
    (codes >= 0x202a & codes <= 0x202e) | (codes >= 0x2066 & codes <= 0x2069)]
}

hostile_code <- function(text) {
  # A string, a comment and a call over several lines: text cells of
  # tables, node snippets and highlighted tokens of every kind.
  paste0('x <- "', gsub('["\\\\]', "'", text), '"\n# ', gsub("\n", " ", text), "\nf(", "\n  y)\n")
}

test_that("console_text() writes what would act on a terminal as \\u escapes, and nothing else", {
  cases <- list(
    list(chr(27, 91, 50, 74), "\\u001b[2J"),
    list(paste0("a\tb\nc", chr(13)), "a\tb\nc\\u000d"),
    list(chr(127, 0x80, 0x9f, 0xa0), paste0("\\u007f\\u0080\\u009f", chr(0xa0))),
    list(chr(0x202a, 0x202e, 0x2066, 0x2069, 0x2029, 0x206a), paste0("\\u202a\\u202e\\u2066\\u2069", chr(0x2029, 0x206a))),
    list("back\\slash \u00e9\u65e5", "back\\slash \u00e9\u65e5"),
    list("", "")
  )
  for (case in cases) {
    expect_identical(console_text(case[[1]]), case[[2]])
  }
  expect_identical(console_text(c("a", NA)), c("a", NA))
  expect_identical(console_text("a\tb\nc", line = TRUE), "a\\tb\\nc")
  # A byte of invalid UTF-8 shows as its hex value, the valid rest as it is.
  bad <- rawToChar(as.raw(c(0x61, 0xff, 0xc3, 0x62, 0xe2, 0x80)))
  expect_identical(console_text(bad), "a\\xff\\xc3b\\xe2\\x80")
})

test_that("console_text() cuts a one-line text to a display width, wide characters included", {
  skip_if_not(l10n_info()[["UTF-8"]])
  cases <- list(
    list("short", 10, "short"),
    list("exactly10!", 10, "exactly10!"),
    list("eleven char", 10, "eleven ch\u2026"),
    list(strrep("\u65e5", 20), 10, paste0(strrep("\u65e5", 4), "\u2026")),
    list(paste(rep("line", 10000), collapse = "\n"), 12, "line\\nline\u2026"),
    # An escape is never cut in half: the ellipsis comes before it.
    list(paste0("abcdefgh", esc), 10, "abcdefgh\u2026")
  )
  for (case in cases) {
    shown <- console_text(case[[1]], line = TRUE, width = case[[2]])
    expect_identical(shown, case[[3]])
    expect_lte(nchar(shown, "width"), case[[2]])
  }
})

test_that("no control character of the text reaches the console; the data stays the text", {
  skip_if_not_installed("quillmoss.r")
  r <- language_load("r")
  query <- query_new(r, "(string) @string (comment) @comment (call) @call")
  for (name in names(hostile_texts)) {
    code <- hostile_code(hostile_texts[[name]])
    tree <- parse_text(code, r)
    root <- tree_root(tree)
    captures <- query_captures(query, root)
    matches <- query_matches(query, root)
    descendants <- node_descendants(root)
    comment <- captures$node[[which(captures$name == "comment")]]
    shown <- list(
      tree = capture.output(print(tree)),
      node = capture.output(print(comment)),
      root = capture.output(print(root)),
      node_list = capture.output(print(node_children(root))),
      captures = capture.output(print(captures)),
      capture_nodes = capture.output(print(captures$node)),
      matches = capture.output(print(matches)),
      match_captures = capture.output(print(matches$captures[[1]])),
      descendants = capture.output(print(descendants)),
      head = capture.output(print(head(descendants))),
      str_node = capture.output(str(comment)),
      str_tree = capture.output(str(tree)),
      str_list = capture.output(str(captures$node)),
      ansi_plain = withr::with_options(list(cli.num_colors = 1), capture.output(print(highlight(code, r))))
    )
    if (requireNamespace("cli", quietly = TRUE)) {
      shown$ansi_colours <- withr::with_options(
        list(cli.num_colors = 256),
        capture.output(print(highlight(code, r)))
      )
    }
    for (what in names(shown)) {
      expect_identical(unsafe_code_points(shown[[what]]), integer(), label = paste(name, what))
    }
    # The data is the text itself.
    expect_identical(tree_text(tree), code)
    expect_identical(node_text(root), code)
    expect_identical(descendants$text[[1]], code)
    expect_identical(captures$text[captures$name == "comment"], paste0("# ", gsub("\n", " ", hostile_texts[[name]])))
    expect_identical(as.character(comment), node_text(comment))
    html <- highlight(code, r, format = "html")
    unescaped <- gsub("&amp;", "&", gsub("&gt;", ">", gsub("&lt;", "<", gsub("<[^>]*>", "", format(html)))))
    expect_identical(unescaped, code, label = paste(name, "html"))
  }
})

test_that("printing a table with a 10,000-line text cell stays within the console width", {
  skip_if_not_installed("quillmoss.r")
  r <- language_load("r")
  code <- paste0("f(", paste(rep("argument", 10000), collapse = ",\n"), ")\n")
  tree <- parse_text(code, r)
  captures <- query_captures(query_new(r, "(call) @call (identifier) @id"), tree_root(tree))
  for (width in c(40, 80, 200)) {
    withr::local_options(width = width)
    for (table in list(captures, node_descendants(tree_root(tree)), head(node_descendants(tree_root(tree))))) {
      lines <- capture.output(print(table))
      expect_true(all(nchar(lines, "width") <= width), label = paste("width", width))
      # One line a row, with the header, in each block of columns.
      expect_lte(length(lines), (min(nrow(table), 10001) + 1) * ncol(table))
    }
  }
  expect_match(capture.output(print(captures[1, ]))[[2]], "f(argument,\\nargument", fixed = TRUE)
  # The data is unchanged by printing.
  expect_identical(captures$text[[1]], code_without_newline <- sub("\n$", "", code))
})

test_that("tables stay data frames: subsetting, $, rbind and as.data.frame()", {
  skip_if_not_installed("quillmoss.r")
  r <- language_load("r")
  tree <- parse_text("f(x)\ng(y, z)\n", r)
  found <- query_captures(query_new(r, "(call function: (identifier) @name) @call"), tree_root(tree))
  expect_s3_class(found, c("quillmoss_table", "data.frame"), exact = TRUE)
  calls <- found[found$name == "call", ]
  expect_s3_class(calls, "quillmoss_table")
  expect_identical(calls$text, c("f(x)", "g(y, z)"))
  expect_identical(found[["start_row"]], c(0L, 0L, 1L, 1L))
  expect_identical(nrow(found[0, ]), 0L)
  expect_output(print(found[0, ]), "0 rows")
  plain <- as.data.frame(found)
  expect_identical(class(plain), "data.frame")
  expect_identical(plain$text, found$text)
  bound <- rbind(found[c("name", "text")], found[c("name", "text")])
  expect_identical(bound$text, rep(found$text, 2))
  expect_identical(names(node_descendants(tree_root(tree))), names(as.data.frame(node_descendants(tree_root(tree)))))
})

test_that("str() of nodes, node lists and trees shows type, range and text, never their fields", {
  skip_if_not_installed("quillmoss.r")
  r <- language_load("r")
  tree <- parse_text("f(x)\n# note\n", r)
  root <- tree_root(tree)
  withr::local_options(width = 120)
  cases <- list(
    list(root, "quillmoss_node program [0, 0] - [2, 0] f(x)\\n# note\\n"),
    list(node_children(root), "quillmoss_node_list [1:2] call [0, 0] - [0, 4] f(x), comment [1, 0] - [1, 6] # note"),
    list(tree, "quillmoss_tree r, 12 bytes: program [0, 0] - [2, 0] f(x)\\n# note\\n")
  )
  for (case in cases) {
    shown <- capture.output(str(case[[1]]))
    expect_identical(shown, paste0(" ", case[[2]]))
  }
  nested <- capture.output(str(list(node = root, table = query_captures(query_new(r, "(call) @c"), root))))
  expect_false(any(grepl("seal|raw \\[|externalptr", nested)))
  expect_true(any(grepl("quillmoss_node_list [1:1] call [0, 0] - [0, 4] f(x)", nested, fixed = TRUE)))
  expect_identical(as.character(node_children(root)), c("f(x)", "# note"))
  expect_identical(as.character(root), "f(x)\n# note\n")
})

test_that("tree_has_error() tells a tree with ERROR or MISSING nodes", {
  skip_if_not_installed("quillmoss.r")
  r <- language_load("r")
  cases <- list(list("f(x)\n", FALSE), list("f(x\n", TRUE), list("x <- )\n", TRUE), list("", FALSE))
  for (case in cases) {
    expect_identical(tree_has_error(parse_text(case[[1]], r)), case[[2]], label = case[[1]])
  }
  expect_error(tree_has_error(tree_root(parse_text("1", r))), class = "quillmoss_error")
})

test_that("a document's labels and chunks print without the text's control characters", {
  skip_if_not_installed("quillmoss.markdown")
  skip_if_not_installed("quillmoss.r")
  for (name in c("osc_title", "c1_csi", "bidi_override")) {
    label <- gsub("[[:space:],]", "", hostile_texts[[name]])
    doc <- parse_document(c("# Title", "", paste0("```{r ", label, "}"), "x <- 1", "```", ""))
    expect_identical(doc$label, label)
    for (shown in list(capture.output(print(doc)), capture.output(print(doc[c("kind", "label")])))) {
      expect_identical(unsafe_code_points(shown), integer(), label = name)
    }
  }
})
