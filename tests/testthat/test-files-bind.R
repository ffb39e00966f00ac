# The tables of many files are bound with text columns that still cut each
# cell from its file's text when it is read; the bound tables must hold the
# same values as the tables bound as plain vectors, however they are read.

skip_if_not_installed("quillmoss.r")
skip_if_not_installed("quillmoss.json")

bind_fixture <- function(envir = parent.frame()) {
  dir <- withr::local_tempdir(.local_envir = envir)
  write <- function(name, text) {
    path <- file.path(dir, name)
    writeBin(charToRaw(enc2utf8(text)), path)
    path
  }
  list(
    r = list(language = language_load("r"), files = c(
      write("plain.R", "f <- function(x, y = 2) {\n  # add\n  x + y\n}\n"),
      write("empty.R", ""),
      write("multibyte.R", "caf\u00e9 <- \"\u65e5\u672c\u8a9e \U0001f600\"\n\u00e9t\u00e9 <- caf\u00e9\n"),
      write("error.R", "f <- function(x { x + ) }\ng(1, 2\n")
    )),
    json = list(language = language_load("json"), files = c(
      write("plain.json", '{"a": [1, "x"], "b": {"c": null}}'),
      write("empty.json", ""),
      write("multibyte.json", '{"\u00e9": "\u65e5\u672c\u8a9e \U0001f600", "n": [1, 2]}'),
      write("error.json", '{"a": [1 2, "b": }')
    ))
  )
}

# The table as binding every file's table as plain vectors gives it.
plain_binding <- function(files, table_of) {
  tables <- lapply(files, function(path) unclass(table_of(path)))
  columns <- lapply(stats::setNames(nm = names(tables[[1]])), function(name) {
    unlist(lapply(tables, `[[`, name), use.names = FALSE)
  })
  rows <- vapply(tables, function(table) length(table[[1]]), integer(1))
  c(list(file = rep(files, rows)), columns)
}

# Each file's matches are numbered from 1; bound, the numbers go on from
# file to file.
matches_numbered_on <- function(bound) {
  runs <- rle(bound$file)
  part <- rep(seq_along(runs$lengths), runs$lengths)
  counts <- vapply(split(bound$match, factor(part, seq_along(runs$lengths))),
    function(m) max(c(0L, m)), integer(1), USE.NAMES = FALSE)
  bound$match <- bound$match + (cumsum(counts) - counts)[part]
  bound
}

# The columns alone, without the data frame's attributes.
columns_of <- function(table) {
  columns <- unclass(table)
  attributes(columns) <- list(names = names(columns))
  columns
}

text_state <- function(column) {
  sub("^.*quillmoss node texts [(](.*)[)].*$", "\\1",
    paste(utils::capture.output(.Internal(inspect(column))), collapse = " "))
}

test_that("descendants_files() and query_files() bind lazy text columns to the plain binding's values", {
  fixture <- bind_fixture()
  queries <- list(r = "(identifier) @id (string) @string", json = "(string) @string (number) @number")
  for (grammar in names(fixture)) {
    language <- fixture[[grammar]]$language
    files <- fixture[[grammar]]$files
    query <- query_new(language, queries[[grammar]])
    results <- list(
      descendants = list(
        bound = function() descendants_files(files, language),
        expected = plain_binding(files, function(path) node_descendants(tree_root(parse_file(path, language))))
      ),
      captures = list(
        bound = function() query_files(query, files),
        expected = matches_numbered_on(plain_binding(files, function(path) {
          table <- query_captures(query, tree_root(parse_file(path, language)))
          table$node <- NULL
          table
        }))
      )
    )
    for (kind in names(results)) {
      label <- paste(grammar, kind)
      expected <- results[[kind]]$expected
      expect_true(any(grepl("\u00e9", expected$text)), label = label)

      # Nothing cut before the cells are read, and every source kept.
      table <- results[[kind]]$bound()
      sources <- length(unique(expected$file))
      expect_identical(text_state(table$text), sprintf("none cut yet; %d sources", sources), label = label)
      expect_identical(columns_of(table), expected, label = label)

      # Cells read in random order, then all of them.
      table <- results[[kind]]$bound()
      order <- sample(length(expected$text))
      for (i in order) {
        expect_identical(table$text[[i]], expected$text[[i]], label = paste(label, "row", i))
      }
      expect_identical(columns_of(table), expected, label = label)

      # A cell changed before the others are read.
      table <- results[[kind]]$bound()
      changed <- expected
      table$text[[3]] <- changed$text[[3]] <- "changed"
      table$text[[1]] <- changed$text[[1]] <- NA
      expect_identical(columns_of(table), changed, label = label)
      expect_identical(anyNA(table$text), TRUE, label = label)

      # A table saved and read back.
      path <- withr::local_tempfile(fileext = ".rds")
      saveRDS(results[[kind]]$bound(), path)
      expect_identical(columns_of(readRDS(path)), expected, label = label)
    }
  }
})

test_that("text columns bind lazily over their sources, shifts and cells already cut", {
  fixture <- bind_fixture()
  language <- fixture$r$language
  trees <- lapply(fixture$r$files, parse_file, language = language)
  # A root taken with a byte offset shifts every position; its cells are
  # still cut from the tree's text.
  fresh_texts <- function() {
    tables <- c(
      lapply(trees, function(tree) node_descendants(tree_root(tree))),
      list(node_descendants(tree_root(trees[[3]], byte_offset = 1000)))
    )
    lapply(tables, `[[`, "text")
  }
  expected <- unlist(lapply(fresh_texts(), function(text) text[seq_along(text)]))
  expect_true(any(grepl("\u00e9", expected)))
  bind <- function(columns) .Call(quillmoss:::c_qm_text_columns_bind, columns)

  once <- bind(fresh_texts())
  expect_identical(text_state(once), "none cut yet; 5 sources")
  expect_identical(once, expected)

  # Columns bound already bind again into one over all their sources; a
  # part partly read brings the cells it cut, and parts without rows, of
  # any kind, are left out.
  texts <- fresh_texts()
  first <- bind(texts[1:3])
  invisible(first[[2]])
  invisible(texts[[4]][[5]])
  twice <- bind(list(character(), first, NULL, texts[[4]], integer(), texts[[5]]))
  expect_identical(text_state(twice), "cut when read; 5 sources")
  expect_identical(rev(twice[rev(seq_along(twice))]), expected)

  # A part that is a plain vector, or whose cells R changed, cannot stay
  # lazy: the caller binds the parts as plain vectors.
  texts <- fresh_texts()
  changed <- bind(fresh_texts()[1:2])
  changed[[1]] <- "x"
  expect_identical(text_state(changed), "all cut; 2 sources")
  cases <- list(
    plain = list(texts[[1]], c("a", "b")),
    changed = list(changed, texts[[3]]),
    numbers = list(texts[[1]], 1:2),
    empty = list(character(), character())
  )
  for (name in names(cases)) {
    expect_null(bind(cases[[name]]), label = name)
  }
  expect_error(bind("text"), "`columns` must be a list of character vectors, not a character vector")
})

test_that("files that all fail give a table without rows, with every column", {
  fixture <- bind_fixture()
  # Files that exist but fail: a path that does not exist is an error of
  # the whole call.
  failing <- file.path(withr::local_tempdir(), c("nul.R", "nul too.R"))
  for (path in failing) writeBin(as.raw(c(0x78, 0x00)), path)
  query <- query_new(fixture$r$language, "(identifier) @id")
  cases <- list(
    descendants = list(
      run = function() descendants_files(failing, fixture$r$language),
      columns = names(node_descendants(tree_root(parse_text("x", fixture$r$language))))
    ),
    captures = list(
      run = function() query_files(query, failing),
      columns = setdiff(names(query_captures(query, tree_root(parse_text("x", fixture$r$language)))), "node")
    )
  )
  for (kind in names(cases)) {
    expect_warning(table <- cases[[kind]]$run(), "2 of 2 files failed", class = "quillmoss_files_warning")
    expect_identical(names(table), c("file", cases[[kind]]$columns), label = kind)
    expect_identical(nrow(table), 0L, label = kind)
    expect_type(table$text, "character")
    expect_identical(attr(table, "errors")$path, failing, label = kind)
  }
})


# What .Internal(inspect()) says of a character column kept as its values.
names_state <- function(column) {
  shown <- paste(utils::capture.output(.Internal(inspect(column))), collapse = " ")
  if (!grepl("quillmoss repeated strings", shown, fixed = TRUE)) return("plain")
  sub("^.*quillmoss repeated strings [(](.*)[)].*$", "\\1", shown)
}

test_that("the file, type and field columns hold each file's values however they are read", {
  fixture <- bind_fixture()
  for (grammar in names(fixture)) {
    language <- fixture[[grammar]]$language
    files <- fixture[[grammar]]$files
    expected <- plain_binding(files, function(path) node_descendants(tree_root(parse_file(path, language))))
    expect_true(anyNA(expected$field) && "ERROR" %in% expected$type, label = grammar)
    for (threads in c(1, 2)) {
      label <- sprintf("%s, threads = %d", grammar, threads)
      run <- function() descendants_files(files, language, threads = threads)
      table <- run()
      # Kept as their values: the type and field columns when made on
      # threads, the file column always.
      expect_match(names_state(table$file), "^4 values, runs$", label = label)
      if (threads > 1) {
        expect_match(names_state(table$type), "^[0-9]+ values, coded$", label = label)
        expect_match(names_state(table$field), "^[0-9]+ values, coded$", label = label)
      }
      for (name in c("file", "type", "field")) {
        column <- table[[name]]
        want <- expected[[name]]
        # Cells one by one in random order, compared, found, sorted.
        order <- sample(length(want))
        expect_identical(vapply(order, function(i) column[[i]], ""), want[order], label = label)
        expect_identical(column == "x", want == "x", label = label)
        expect_identical(match(want, column), match(want, want), label = label)
        expect_identical(anyNA(column), anyNA(want), label = paste(label, name))
        expect_identical(sort(column, method = "radix"), sort(want, method = "radix"), label = label)
        expect_identical(column, want, label = paste(label, name))
      }
      # Cells changed, before and after R read them all through a pointer.
      table <- run()
      changed <- expected
      table$type[[2]] <- changed$type[[2]] <- "changed"
      table$field[[1]] <- changed$field[[1]] <- "name"
      table$file[[length(changed$file)]] <- changed$file[[length(changed$file)]] <- NA
      invisible(sort(table$file, method = "radix"))
      table$file[[1]] <- changed$file[[1]] <- "moved.R"
      expect_identical(columns_of(table), changed, label = label)
      expect_identical(anyNA(table$file), TRUE, label = label)

      # Saved and sent: as the values and codes, which is smaller than a
      # string a row, and read back the same; in the format before such
      # columns, as strings.
      table <- run()
      expect_identical(unserialize(serialize(table, NULL)), table, label = label)
      expect_identical(columns_of(unserialize(serialize(table, NULL, version = 2))), expected, label = label)
      path <- withr::local_tempfile(fileext = ".rds")
      saveRDS(table, path)
      expect_identical(columns_of(readRDS(path)), expected, label = label)
      plain <- table
      for (name in c("file", "type", "field")) plain[[name]] <- table[[name]][seq_len(nrow(table))]
      expect_identical(names_state(plain$type), "plain", label = label)
      expect_lt(length(serialize(table, NULL)), length(serialize(plain, NULL)), label = label)
    }
  }
})

test_that("a damaged saved file column is refused, not read past its values", {
  fixture <- bind_fixture()
  table <- descendants_files(fixture$json$files, fixture$json$language, threads = 1)
  column <- table$file
  bytes <- serialize(column, NULL, xdr = TRUE)
  expect_identical(unserialize(bytes), column)
  # The runs end at each file's last row; the first file's end, once made
  # smaller than none, leaves runs that go backwards.
  end <- utils::tail(serialize(as.numeric(sum(column == column[[1]])), NULL, xdr = TRUE), 8)
  at <- which(vapply(seq_len(length(bytes) - 7), function(i) all(bytes[i + 0:7] == end), logical(1)))
  expect_length(at, 1)
  bytes[at + 0:7] <- utils::tail(serialize(-1, NULL, xdr = TRUE), 8)
  expect_error(unserialize(bytes),
    "a saved character column of quillmoss is damaged: its rows name values it does not hold",
    fixed = TRUE)
})

test_that("the number columns of a table made on threads read, change and save as R's own", {
  fixture <- bind_fixture()
  language <- fixture$r$language
  files <- fixture$r$files
  expected <- columns_of(descendants_files(files, language, threads = 1))
  numbers <- names(expected)[vapply(expected, function(column) is.integer(column) || is.logical(column), NA)]
  expect_setequal(numbers, c("named", "start_row", "start_col", "end_row", "end_col", "start_byte",
    "end_byte", "parent", "depth", "is_error", "is_missing", "is_extra"))
  table <- descendants_files(files, language, threads = 2)
  for (name in numbers) {
    expect_match(paste(utils::capture.output(.Internal(inspect(table[[name]]))), collapse = " "),
      "quillmoss numbers in memory of their own", label = name)
    expect_identical(table[[name]], expected[[name]], label = name)
    expect_identical(table[[name]][c(3, 1, 2)], expected[[name]][c(3, 1, 2)], label = name)
    expect_identical(rev(table[[name]]), rev(expected[[name]]), label = name)
    expect_identical(sum(table[[name]]), sum(expected[[name]]), label = name)
  }
  expect_identical(table$end_byte - table$start_byte, expected$end_byte - expected$start_byte)
  expect_identical(which(table$is_error), which(expected$is_error))
  expect_true(any(table$is_error))

  # A change makes a copy of a column that another value holds too, and
  # is made in place in one that nothing else holds.
  copy <- table
  copy$start_row[[1]] <- -1L
  depth <- table$depth
  depth[[2]] <- -2L
  named <- table$named
  named[[3]] <- NA
  expect_identical(copy$start_row[[1]], -1L)
  expect_identical(depth[[2]], -2L)
  expect_identical(named[[3]], NA)
  expect_identical(columns_of(table), expected)
  own <- descendants_files(files, language, threads = 2)$end_col
  own[[4]] <- 99L
  want <- expected$end_col
  want[[4]] <- 99L
  expect_identical(own, want)

  # Collected with the table, after which a new table is whole again.
  rm(table, copy, own)
  invisible(gc())
  table <- descendants_files(files, language, threads = 2)
  invisible(gc())
  expect_identical(columns_of(table), expected)
  expect_identical(columns_of(unserialize(serialize(table, NULL, version = 2))), expected)
  expect_identical(columns_of(unserialize(serialize(table, NULL))), expected)
})
