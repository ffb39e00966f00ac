# A worker sends its chunk's table back packed; unpacked here, the chunks
# of one call must give the table bound from the chunks as they were, every
# value and type, and what arrives damaged must be refused, not read.

skip_if_not_installed("quillmoss.r")

# Every column's values as plain vectors (text cells cut).
plain_columns <- function(table) {
  lapply(table, function(column) if (is.atomic(column)) column[seq_along(column)] else column)
}

# Packed, saved and read back as a future would send them, then unpacked.
through_wire <- function(tables, threads = 2L) {
  packed <- lapply(tables, function(table) {
    quillmoss:::pack_chunk(list(table = table), threads)$table
  })
  sent <- lapply(packed, function(wire) unserialize(serialize(wire, NULL)))
  quillmoss:::unpack_tables(sent, threads)
}

wire_fixture <- function(envir = parent.frame()) {
  dir <- withr::local_tempdir(.local_envir = envir)
  texts <- c(
    "f <- function(x, y = 2) {\n  # add\n  x + y\n}\n",
    "caf\u00e9 <- \"\u65e5\u672c\u8a9e \U0001f600\"\r\n\u00e9t\u00e9 <- caf\u00e9\r\n",
    "f <- function(x { x + ) }\ng(1, 2\n",
    strrep("x[[1]] <- list(a = 1L, b = -2.5e10, 'c')\n", 300)
  )
  paths <- file.path(dir, sprintf("f%d.R", seq_along(texts)))
  for (i in seq_along(texts)) writeBin(charToRaw(enc2utf8(texts[[i]])), paths[[i]])
  structure(paths, encoding = rep("UTF-8", length(paths)))
}

test_that("chunks of descendant and capture tables come back as they were bound", {
  files <- wire_fixture()
  r <- language_load("r")
  query <- query_new(r, "(call function: (identifier) @f) @call (string) @s")
  for (source in list(NULL, query$source)) {
    for (threads in c(0L, 2L)) {
      chunks <- lapply(list(files[1:2], files[3], files[4]), function(chunk) {
        attr(chunk, "encoding") <- rep("UTF-8", length(chunk))
        quillmoss:::files_chunk(chunk, "r", source, "UTF-8", Inf, NULL, threads = threads)$table
      })
      expected <- quillmoss:::bind_tables(chunks)
      # (Chunks whose columns packed differently, as a text column of few
      # cells sent as its strings, are unpacked one by one.)
      got <- quillmoss:::bind_tables(through_wire(chunks))
      expect_identical(names(got), names(expected))
      expect_identical(plain_columns(got), plain_columns(expected))
      # One chunk alone, and chunks with no rows among them.
      empty <- lapply(chunks[[1]], `[`, 0)
      alone <- through_wire(list(empty, chunks[[2]], empty))
      expect_identical(plain_columns(quillmoss:::bind_tables(alone)), plain_columns(chunks[[2]]))
    }
  }
})

test_that("number and character columns keep their extremes, NAs and many values", {
  per_chunk <- 100000L
  n <- 3L * per_chunk
  edges <- c(-.Machine$integer.max, .Machine$integer.max, NA, 0L)
  table <- list(
    # Differences of almost 2^32 from one row to the next.
    start_x = rep_len(edges, n),
    end_x = rev(rep_len(edges, n)),
    flags = rep_len(c(TRUE, NA, FALSE, FALSE, TRUE), n),
    # 25,000 distinct strings a chunk, 75,000 in all: more than two bytes
    # of codes can tell apart.
    name = sprintf("%s%d", rep(c("a", "b", "c"), each = per_chunk), seq_len(n) %% 25000L),
    kind = rep_len(c("x", NA, "\u00e9", ""), n),
    many = sprintf("%d", seq_len(n)),
    items = as.list(seq_len(n)),
    level = factor(rep_len(c("lo", "hi"), n))
  )
  chunks <- lapply(0:2, function(k) lapply(table, `[`, k * per_chunk + seq_len(per_chunk)))
  got <- through_wire(chunks, threads = 3L)
  expect_identical(plain_columns(got[[1]]), plain_columns(table))
  # Chunks of different shapes are unpacked one by one.
  odd <- list(start_x = 1:3, flags = c(TRUE, FALSE, NA))
  parts <- through_wire(list(chunks[[1]], odd))
  expect_length(parts, 2)
  expect_identical(plain_columns(parts[[2]]), odd)
})

test_that("a damaged packed table is refused, whatever part is damaged", {
  files <- wire_fixture()
  chunk <- quillmoss:::files_chunk(files, "r", NULL, "UTF-8", Inf, NULL, threads = 2L)
  wire <- unclass(quillmoss:::pack_chunk(chunk, 2L)$table)
  text <- which(attr(wire, "columns") == "text")
  damages <- list(
    truncated = function(w) replace(w, 5, list(w[[5]][seq_len(length(w[[5]]) - 1)])),
    trailing = function(w) replace(w, 5, list(c(w[[5]], as.raw(0)))),
    endless = function(w) replace(w, 5, list(as.raw(rep(0xff, length(w[[5]]))))),
    kind = function(w) replace(w, 2, list(replace(w[[2]], 1, 9L))),
    span = function(w) replace(w, 4, list(replace(w[[4]], 1, 1e12))),
    base = function(w) replace(w, 3, list(replace(w[[3]], 1, 5L))),
    codes = function(w) {
      w[[6]][[1]] <- w[[6]][[1]][1]
      w
    },
    rows = function(w) replace(w, 1, list(w[[1]] + 1)),
    sources = function(w) {
      w[[6]][[text]][[1]] <- substr(w[[6]][[text]][[1]], 1, 2)
      w
    },
    firsts = function(w) {
      w[[6]][[text]][[3]] <- rev(w[[6]][[text]][[3]])
      w
    },
    parts = function(w) w[1:4]
  )
  for (name in names(damages)) {
    expect_error(.Call(quillmoss:::c_qm_wire_unpack, list(damages[[name]](wire)), 2L), "damaged",
      label = name
    )
  }
  # Sound, it unpacks.
  expect_length(.Call(quillmoss:::c_qm_wire_unpack, list(wire), 2L)[[1]], sum(chunk$rows))
})

test_that("random tables come back as they were, however they are cut into chunks", {
  withr::local_seed(20270102)
  for (trial in 1:60) {
    n <- sample(c(0:5, 50, 1000), 1)
    integers <- function() {
      x <- switch(sample(4, 1),
        sample.int(10, n, TRUE),
        as.integer(cumsum(sample(-3:5, n, TRUE))),
        sample(c(-.Machine$integer.max, .Machine$integer.max, 0L, NA), n, TRUE),
        as.integer(round(stats::runif(n, -2e9, 2e9)))
      )
      x[stats::runif(n) < 0.05] <- NA
      x
    }
    table <- list(
      start_a = integers(), end_a = integers(), b = integers(),
      flag = sample(c(TRUE, FALSE, NA), n, TRUE),
      kind = sample(c("x", "y", NA, "\u00e9", ""), n, TRUE),
      many = as.character(sample.int(max(1, n), n, TRUE))
    )
    table <- table[sample(length(table))]
    cuts <- c(0, sort(sample(0:n, sample(0:3, 1), TRUE)), n)
    chunks <- lapply(seq_len(length(cuts) - 1), function(i) {
      lapply(table, `[`, seq_len(cuts[i + 1] - cuts[i]) + cuts[i])
    })
    got <- quillmoss:::bind_tables(through_wire(chunks, threads = sample(1:4, 1)))
    expect_identical(plain_columns(got), plain_columns(quillmoss:::bind_tables(chunks)),
      label = sprintf("trial %d (%d rows, %d chunks)", trial, n, length(chunks))
    )
  }
})
