# Files and code bases: reading source files in any encoding, and parsing,
# querying and flattening many files at once, spread over the workers of
# whatever future plan the user set.

#' Parse a file
#'
#' `parse_file()` reads a source file's bytes, converts them from the
#' file's encoding to UTF-8 and parses them. The tree remembers its file:
#' `tree_file()` gives it and `print()` shows it.
#'
#' @section Encodings and positions:
#' `encoding` is any encoding that [iconv()] knows (see [iconvlist()]):
#' `"UTF-8"`, `"latin1"`, `"CP1252"`, `"UTF-16LE"`, ... The text is
#' converted to UTF-8 before it is parsed, and a leading byte-order mark
#' (U+FEFF, in whatever encoding) is dropped. Every position of the tree
#' counts in the text that was parsed, the one [tree_text()] gives: UTF-8,
#' without the byte-order mark. So in a UTF-8 file with a byte-order mark
#' the first byte after the mark is byte 0, and in a latin1 file an "é"
#' takes two bytes (and two columns). Line ends are kept as they are: in a
#' file with CRLF line ends, each row ends with a `"\r"` byte that counts as
#' a column.
#'
#' A file that holds a NUL character, or bytes that are not valid in its
#' encoding, is refused with an error that names the file and gives the
#' byte offset of the first bad byte. Unlike positions in the tree, that
#' offset counts the file's own bytes, from 0 (as hex dumps do), byte-order
#' mark included. These errors, and those of a file that does not exist or
#' cannot be read, have the class `quillmoss_file_error`.
#'
#' A raw vector given to [parser_parse()] or [parse_text()] is read the same
#' way, as UTF-8 bytes.
#'
#' @param path The path of the file, a single string.
#' @param language A language handle from a grammar package, or a
#'   `quillmoss_language` ([language_load()]).
#' @param encoding The encoding of the file, a single string.
#' @param timeout The longest the parse may run, in seconds; `Inf` for no
#'   limit. A parse that runs longer fails with an error of class
#'   `quillmoss_timeout`.
#' @param tree A `quillmoss_tree`.
#' @return `parse_file()`: a `quillmoss_tree`. `tree_file()`: the path of
#'   the file the tree was parsed from, as it was given, or `NA` for a tree
#'   parsed from a text.
#' @seealso [parse_files()] for many files, and whole directories.
#' @examplesIf requireNamespace("quillmoss.r", quietly = TRUE)
#' path <- system.file("examples", "lintme", "R", "summary.R", package = "quillmoss")
#' tree <- parse_file(path, language_load("r"))
#' tree
#' basename(tree_file(tree))
#'
#' # A latin1 file, converted to UTF-8 for the parser.
#' latin1 <- tempfile(fileext = ".R")
#' writeBin(c(charToRaw("caf"), as.raw(0xE9), charToRaw(" <- 1\n")), latin1)
#' tree_text(parse_file(latin1, language_load("r"), encoding = "latin1"))
#' try(parse_file(latin1, language_load("r")))
#' @export
parse_file <- function(path, language, encoding = "UTF-8", timeout = Inf) {
  call <- sys.call()
  check_paths(path, "path", call, single = TRUE)
  language <- as_language(language, call = call, expr = substitute(language))
  check_encoding(encoding, call)
  us <- timeout_in_us(timeout, NULL, TRUE, call)
  parser <- take_file_parser(language, call)
  tree <- parse_source_file(parser, path, encoding, us, call)
  the$file_parser <- parser
  tree
}

# A parser costs about as much to make as a small file costs to parse, so
# parse_file() keeps its last one for the next call with the same language.
# It is taken out while it parses: a call that fails, times out or is
# interrupted leaves none half-used behind, and a call made meanwhile (from
# a finalizer) makes its own.
take_file_parser <- function(language, call) {
  parser <- the$file_parser
  the$file_parser <- NULL
  if (is.null(parser) || !identical(parser$language$handle, language$handle)) {
    parser <- new_parser(language, call)
  }
  parser
}

# One file through a parser that may be reused for the next file; `us` is
# the timeout in microseconds, 0 for none. Errors name `call`, the user's
# function. A UTF-8 file is read, checked and parsed in one native call;
# a file in another encoding, or one that call cannot read (it says so),
# goes through read_source(). With `table`, the result is the file's
# descendant table (see file_table()), and the tree, which nobody sees, is
# deleted as soon as the table is made.
parse_source_file <- function(parser, path, encoding, us, call, table = FALSE) {
  if (is_utf8(encoding)) {
    # A parse that a deadline cut short is resumed only for the same text,
    # which is not known before the file is read.
    if (!is.null(parser$interrupted)) {
      discard_interrupted(parser)
    }
    found <- .Call(if (table) c_qm_file_descendants else c_qm_parse_file, parser$handle, path, us)
    if (is.list(found)) {
      if (is.null(found[[1]])) {
        parse_timed_out(parser, found[[2]], us, call)
      }
      if (table) {
        return(unclass(found[[1]]))
      }
      tree <- new_tree(found[[1]], found[[2]], parser$language)
      attr(tree, "file") <- path
      return(tree)
    }
    if (found[[1]] != read_in_r) {
      abort(utf8_problem_message(found, file_subject(path)), call, class = "quillmoss_file_error")
    }
  }
  text <- read_source(path, encoding, call)
  tree <- run_parse(parser, text, us, call, function() {
    .Call(c_ts_parser_parse_with_options, parser$handle, text, NULL, us, NULL)
  })
  attr(tree, "file") <- path
  if (table) file_table(tree, NULL, call) else tree
}

check_encoding <- function(encoding, call) {
  if (identical(encoding, "UTF-8")) {
    return(invisible())
  }
  check_string(encoding, "encoding", call)
  if (!grepl("^[A-Za-z0-9][A-Za-z0-9._:+-]*$", encoding) || !iconv_knows(encoding)) {
    abort(sprintf(
      "`encoding` must be an encoding that iconv() knows (see iconvlist()), not %s.",
      describe(encoding)
    ), call)
  }
}

# The encodings that iconv() was found to know, so that each is tried once
# a session and not once a file.
known_encodings <- new.env(parent = emptyenv())

iconv_knows <- function(encoding) {
  if (isTRUE(known_encodings[[encoding]])) {
    return(TRUE)
  }
  # iconv() answers an empty input without opening the conversion, so a
  # byte is converted: an unknown encoding fails, a known one at most gives
  # NA for a byte that is not a whole character.
  known <- tryCatch({
    iconv("a", encoding, "UTF-8")
    TRUE
  }, error = function(e) FALSE)
  if (known) {
    known_encodings[[encoding]] <- TRUE
  }
  known
}

is_utf8 <- function(encoding) encoding == "UTF-8" || toupper(gsub("[-_]", "", encoding)) == "UTF8"

# --- reading bytes ------------------------------------------------------------------

file_subject <- function(path) sprintf("File %s", encodeString(path, quote = "\""))

read_source <- function(path, encoding, call) {
  subject <- file_subject(path)
  fail <- function(why) abort(sprintf("%s %s.", subject, why), call, class = "quillmoss_file_error")
  if (dir.exists(path)) {
    fail("is a directory; parse_files() reads the files in it")
  }
  if (!file.exists(path)) {
    fail("does not exist")
  }
  reason <- NULL
  bytes <- withCallingHandlers(
    tryCatch(readBin(path, "raw", n = file.size(path)), error = function(e) {
      reason <<- c(reason, conditionMessage(e))
      NULL
    }),
    warning = function(w) {
      reason <<- c(reason, conditionMessage(w))
      invokeRestart("muffleWarning")
    }
  )
  if (is.null(bytes)) {
    # "cannot open file 'x': Permission denied" says why; the error after
    # it only that the connection failed.
    fail(paste("cannot be read:", sub("^.*: ", "", reason[[1]])))
  }
  decode_source(bytes, encoding, subject, call, class = "quillmoss_file_error")
}

# Bytes in `encoding` as the UTF-8 string the parser reads, without a
# leading byte-order mark. `subject` names the bytes in an error.
decode_source <- function(bytes, encoding, subject, call, class = NULL) {
  if (is_utf8(encoding)) {
    text <- .Call(c_qm_utf8_text, bytes)
    if (!is.character(text)) {
      abort(utf8_problem_message(text, subject), call, class = class)
    }
    return(text)
  }
  text <- converted_text(bytes, encoding)
  if (is.null(text)) {
    abort(bad_bytes_message(bytes, encoding, subject), call, class = class)
  }
  text
}

# The problems that the native reading of UTF-8 answers, as
# c(problem, offset): a file it leaves to read_source(), a NUL character,
# an invalid byte.
read_in_r <- 1
has_nul <- 2

utf8_problem_message <- function(problem, subject) {
  bad_bytes_text(subject, problem[[1]] == has_nul, "UTF-8", problem[[2]])
}

bad_bytes_text <- function(subject, nul, encoding, offset) {
  if (nul) {
    sprintf("%s has a NUL character at byte offset %.0f (0-based).", subject, offset)
  } else {
    sprintf(
      "%s is not valid %s: its first invalid byte is at byte offset %.0f (0-based).",
      subject, encoding, offset
    )
  }
}

converted_text <- function(bytes, encoding) {
  # iconv() answers NA for invalid or incomplete input and fails on a NUL.
  text <- tryCatch(iconv(list(bytes), encoding, "UTF-8"), error = function(e) NA_character_)
  if (is.na(text)) {
    return(NULL)
  }
  Encoding(text) <- "UTF-8"
  if (!validUTF8(text)) {
    return(NULL)
  }
  # The mark of a UTF-16 or UTF-32 file arrives as U+FEFF.
  if (startsWith(text, "\ufeff")) {
    text <- substr(text, 2L, nchar(text))
  }
  text
}

# Where the bytes first go wrong, and how, for an encoding other than
# UTF-8 (whose bytes the native check reads). Only reached on failure, so it
# may convert prefixes again and again: a prefix is clean when it converts
# whole, so a prefix that cuts a character (or reaches a bad byte) is not.
# No character of a supported encoding is longer than 4 bytes, so every
# prefix that ends before the first bad byte is within 3 bytes of a clean
# one, and none that ends after it is.
bad_bytes_message <- function(bytes, encoding, subject) {
  clean <- function(k) {
    text <- tryCatch(iconv(list(bytes[seq_len(k)]), encoding, "UTF-8"), error = function(e) NA_character_)
    !is.na(text)
  }
  near_clean <- function(k) any(vapply(k - 0:3, function(j) j >= 0 && clean(j), logical(1)))
  n <- length(bytes)
  if (near_clean(n)) {
    good <- n
  } else {
    good <- 0
    bad <- n
    while (bad - good > 1) {
      middle <- (good + bad) %/% 2
      if (near_clean(middle)) good <- middle else bad <- middle
    }
  }
  candidates <- good - 0:3
  offset <- candidates[candidates >= 0][vapply(candidates[candidates >= 0], clean, logical(1))][[1]]
  bad_bytes_text(subject, is_nul_at(bytes, offset, encoding), encoding, offset)
}

is_nul_at <- function(bytes, offset, encoding) {
  for (width in 1:4) {
    if (offset + width > length(bytes)) {
      break
    }
    # The encoding is known to iconv() by now: it fails only on a NUL.
    char <- tryCatch(iconv(list(bytes[offset + seq_len(width)]), encoding, "UTF-8"),
      error = function(e) "")
    if (!is.na(char)) {
      return(identical(char, ""))
    }
  }
  FALSE
}

# --- many files ---------------------------------------------------------------------

#' Parse, query and flatten many files
#'
#' These functions work on a whole code base: files, and directories that
#' stand for the files in them with the language's usual extensions
#' (`language_extensions()`), searched recursively.
#'
#' * `parse_files()` parses each file (see [parse_file()]) and returns the
#'   trees.
#' * `query_files()` runs a query over each file and returns one table of
#'   all captures.
#' * `descendants_files()` returns one table of every node of every file.
#'
#' @section Many workers:
#' `query_files()` and `descendants_files()` spread their files over the
#' workers of the plan set with [future::plan()], through the
#' \pkg{future.apply} package: sequentially by default, over local R
#' sessions with `plan(multisession)`, over other machines with
#' `plan(cluster)`, or as jobs of a scheduler with a back end such as
#' \pkg{future.batchtools}. The files go in two chunks per worker, each of
#' consecutive files of about equal size in bytes. Each worker loads the
#' language by its name with [language_load()], so the grammar package and
#' quillmoss must be installed where the workers run, and makes its own
#' parser (and compiles the query once for all the chunks it runs); only
#' paths go to the workers, and one plain table per chunk comes back.
#' Without \pkg{future.apply} the files are read one after the other in
#' this session.
#'
#' `parse_files()` always parses in the calling session: trees hold memory
#' outside R that cannot travel back from a worker.
#'
#' @section Progress and failures:
#' Each file is one step of a progress bar from \pkg{progressr}, shown when
#' progress is reported: within [progressr::with_progress()], or after
#' `progressr::handlers(global = TRUE)`; in a session that is not
#' interactive, only after `options(progressr.enable = TRUE)`. Without
#' \pkg{progressr} there is no progress.
#'
#' A file that fails (it cannot be read, is not valid in its encoding,
#' holds a NUL character, or its parse ran longer than `timeout`) does not
#' stop the others. It is left out of the result, and one warning says how
#' many files failed; the result's `errors` attribute is a data frame with
#' one row per failed file: `path` and `message`.
#'
#' @param paths Paths of files and directories, a character vector. A
#'   directory means its files with the language's extensions, in all its
#'   subdirectories, in alphabetical order. A file listed twice is read once.
#' @param query A `quillmoss_query`.
#' @param timeout The longest the parse of one file may run, in seconds;
#'   `Inf` for no limit.
#' @inheritParams parse_file
#' @return
#' * `parse_files()`: a list of `quillmoss_tree`s named by their files'
#'   paths, in the order of `paths`, with the attribute `errors`.
#' * `query_files()`: a data frame with one row per capture: `file`, then
#'   the columns of [query_captures()] but `node` (`name`, `type`, `text`,
#'   and the 0-based positions `start_byte`, `end_byte`, `start_row`,
#'   `start_col`, `end_row`, `end_col`), files in the order of `paths` and
#'   captures in the order of each text; with the attribute `errors`.
#' * `descendants_files()`: a data frame with one row per node: `file`,
#'   then the columns of [node_descendants()]; with the attribute `errors`.
#' * `language_extensions()`: the file extensions of the language, without
#'   the dot, as a character vector: the ones the grammar package gives
#'   with its function `extensions()`, or else quillmoss's own for the
#'   grammars it knows (json, r, python, javascript and c).
#' @examplesIf requireNamespace("quillmoss.r", quietly = TRUE)
#' r <- language_load("r")
#' language_extensions(r)
#' package <- system.file("examples", "lintme", package = "quillmoss")
#'
#' trees <- parse_files(package, r)
#' basename(names(trees))
#'
#' # Every call of sapply() or vapply(), with where it is.
#' query <- query_new(r, '
#'   (call function: (identifier) @fun (#any-of? @fun "sapply" "vapply"))
#' ')
#' found <- query_files(query, package)
#' found$file <- basename(found$file)
#' found[c("file", "text", "start_row", "start_col")]
#'
#' nodes <- descendants_files(package, r)
#' table(basename(nodes$file))
#'
#' # On two local workers, with a progress bar.
#' if (requireNamespace("future.apply", quietly = TRUE) &&
#'   requireNamespace("progressr", quietly = TRUE)) {
#'   old <- future::plan(future::multisession, workers = 2)
#'   progressr::with_progress(found2 <- query_files(query, package))
#'   future::plan(old)
#'   nrow(found2)
#' }
#' @name files
NULL

#' @rdname files
#' @export
parse_files <- function(paths, language, encoding = "UTF-8", timeout = Inf) {
  call <- sys.call()
  language <- as_language(language, call = call, expr = substitute(language))
  check_files_args(paths, encoding, timeout, call)
  files <- expand_paths(paths, language, call)
  progress <- progressor_for(files)
  parser <- new_parser(language, call)
  us <- timeout_in_us(timeout, NULL, TRUE, call)
  trees <- vector("list", length(files))
  messages <- rep(NA_character_, length(files))
  for (i in seq_along(files)) {
    trees[i] <- list(tryCatch(parse_source_file(parser, files[[i]], encoding, us, call), error = function(e) {
      messages[[i]] <<- conditionMessage(e)
      NULL
    }))
    if (!is.null(progress)) progress()
  }
  failed <- !is.na(messages)
  trees <- trees[!failed]
  names(trees) <- files[!failed]
  with_errors(trees, files, messages, call)
}

#' @rdname files
#' @export
query_files <- function(query, paths, encoding = "UTF-8", timeout = Inf) {
  call <- sys.call()
  check_query(query, call = call)
  check_files_args(paths, encoding, timeout, call)
  files <- expand_paths(paths, query$language, call)
  run_files(files, query$language, query, encoding, timeout, call)
}

#' @rdname files
#' @export
descendants_files <- function(paths, language, encoding = "UTF-8", timeout = Inf) {
  call <- sys.call()
  language <- as_language(language, call = call, expr = substitute(language))
  check_files_args(paths, encoding, timeout, call)
  files <- expand_paths(paths, language, call)
  run_files(files, language, NULL, encoding, timeout, call)
}

check_files_args <- function(paths, encoding, timeout, call) {
  check_paths(paths, "paths", call)
  check_encoding(encoding, call)
  check_timeout(timeout, "timeout", call)
}

check_paths <- function(x, arg, call, single = FALSE) {
  if (single) check_string(x, arg, call) else check_strings(x, arg, call)
  # R cannot hand a string marked as bytes to the file system.
  if (any(Encoding(x) == "bytes")) {
    abort(sprintf("`%s` must hold file paths, not strings marked as bytes.", arg), call)
  }
}

#' @rdname files
#' @export
language_extensions <- function(language) {
  call <- sys.call()
  language <- as_language(language, call = call, expr = substitute(language))
  grammar_extensions(grammar_name(language, call))
}

# Extensions for the grammars quillmoss knows, for grammar packages that do
# not give their own.
known_extensions <- list(
  json = "json",
  r = c("R", "r"),
  python = "py",
  javascript = c("js", "mjs", "cjs"),
  c = c("c", "h")
)

grammar_extensions <- function(name) {
  package <- paste0("quillmoss.", name)
  if (requireNamespace(package, quietly = TRUE) &&
    "extensions" %in% getNamespaceExports(package)) {
    extensions <- getExportedValue(package, "extensions")
    if (is.function(extensions)) {
      extensions <- extensions()
    }
    return(unique(sub("^[.]", "", as.character(extensions))))
  }
  if (is.null(known_extensions[[name]])) character() else known_extensions[[name]]
}

# The name that language_load() takes for this language, so that workers
# can load it. A language's display name is not always that name (a handle
# stored in a variable is named after the variable), so the name is the
# one whose grammar package gives the same language record.
grammar_name <- function(language, call) {
  loaded <- grep("^quillmoss[.][A-Za-z][A-Za-z0-9]*$", loadedNamespaces(), value = TRUE)
  candidates <- unique(c(language$name, sub("^quillmoss[.]", "", loaded)))
  for (name in candidates) {
    loaded_language <- tryCatch(language_load(name), error = function(e) NULL)
    if (!is.null(loaded_language) && identical(loaded_language$handle, language$handle)) {
      return(name)
    }
  }
  abort(sprintf(paste(
    "`language` (%s) must come from an installed grammar package quillmoss.<name>,",
    "so that it can be loaded by name; none of the packages loaded gives it."
  ), language$name), call)
}

# Files of `paths` in order: directories expanded to their source files.
expand_paths <- function(paths, language, call) {
  if (!any(dir.exists(paths))) {
    return(unique(paths))
  }
  extensions <- language_extensions(language)
  if (length(extensions) == 0) {
    abort(sprintf(paste(
      "`paths` holds a directory, but the grammar of %s names no file extensions:",
      "list its files instead."
    ), language$name), call)
  }
  pattern <- sprintf("[.](%s)$", paste(extensions, collapse = "|"))
  files <- lapply(paths, function(path) {
    if (!dir.exists(path)) {
      return(path)
    }
    found <- list.files(path, pattern = pattern, recursive = TRUE)
    file.path(sub("/+$", "", path), sort(found, method = "radix"))
  })
  unique(unlist(files))
}

progressor_for <- function(files) {
  if (length(files) == 0 || !requireNamespace("progressr", quietly = TRUE)) {
    return(NULL)
  }
  progressr::progressor(steps = length(files))
}

# The files' tables, made where the plan runs them, bound in file order.
# `query` is NULL for the descendant tables.
run_files <- function(files, language, query, encoding, timeout, call) {
  grammar <- grammar_name(language, call)
  progress <- progressor_for(files)
  paths <- lapply(file_chunks(files, worker_count()), function(chunk) files[chunk])
  per_chunk <- if (use_future()) {
    # chunk_on_worker() and what it calls are in quillmoss's namespace,
    # which each worker loads: only the function and its arguments need to
    # travel. Left to find globals, future sends copies of the internal
    # functions that it calls, with every chunk, each in a round trip of its
    # own to the worker.
    with_workers_recovery(future.apply::future_lapply(
      paths, chunk_on_worker,
      grammar = grammar, source = query$source,
      encoding = encoding, timeout = timeout, progress = progress,
      future.packages = "quillmoss", future.scheduling = Inf, future.globals = FALSE
    ), call)
  } else {
    lapply(paths, files_chunk,
      grammar = grammar, source = query$source,
      encoding = encoding, timeout = timeout, progress = progress
    )
  }
  # The chunks hold consecutive files, in order.
  rows <- unlist(lapply(per_chunk, `[[`, "rows"))
  messages <- unlist(lapply(per_chunk, `[[`, "errors"))
  failed <- !is.na(messages)
  template <- files_template(language, query, call)
  columns <- bind_tables(c(list(template), lapply(per_chunk, `[[`, "table")))
  table <- new_data_frame(c(list(file = rep(as.character(files), rows)), columns), sum(rows))
  with_errors(table, files, messages, call)
}

use_future <- function() {
  requireNamespace("future.apply", quietly = TRUE)
}

worker_count <- function() {
  if (!use_future()) {
    return(1)
  }
  future::nbrOfWorkers()
}

# Indices of the files in chunks of consecutive files, so that the chunks'
# tables bind in file order as they come. Two chunks per worker, so that a
# worker slowed by other work on its machine does not hold up the end, and
# not more: each chunk is a future, with a round trip through this session
# that leaves the worker idle. The chunks are of about the same size,
# counting each file's bytes and a little for opening it. One worker gets
# one chunk.
file_chunks <- function(files, workers) {
  if (length(files) == 0) {
    return(list())
  }
  count <- if (workers <= 1) 1 else min(length(files), if (is.finite(workers)) workers * 2 else 64)
  if (count == 1) {
    return(list(seq_along(files)))
  }
  sizes <- file.size(files)
  sizes[is.na(sizes)] <- 0
  weights <- sizes + 500
  # A file goes to the chunk in which its middle falls.
  middles <- cumsum(weights) - weights / 2
  chunk_of <- pmin(count, floor(middles / sum(weights) * count) + 1)
  unname(split(seq_along(files), chunk_of))
}

# What future sends to the workers with each chunk: a function of a few
# bytes, which a worker runs with the files_chunk() of its own quillmoss.
# Sending files_chunk() itself, some kilobytes, took a round trip more per
# chunk than a function this small.
chunk_on_worker <- function(files, ...) files_chunk(files, ...)

# What a worker runs: the language loaded by name, its own parser, and the
# files' tables bound into one (`source` is the query's source, or NULL for
# descendant tables), with the rows of each file and the message of each
# file's error (`NA` for none). Nothing that holds memory outside R leaves
# the worker.
files_chunk <- function(files, grammar, source, encoding, timeout, progress) {
  call <- sys.call()
  language <- language_load(grammar)
  parser <- new_parser(language, call)
  query <- if (!is.null(source)) worker_query(language, source)
  us <- timeout_in_us(timeout, NULL, TRUE, call)
  tables <- vector("list", length(files))
  errors <- rep(NA_character_, length(files))
  for (i in seq_along(files)) {
    tables[i] <- list(tryCatch(
      if (is.null(query)) {
        parse_source_file(parser, files[[i]], encoding, us, call, table = TRUE)
      } else {
        file_table(parse_source_file(parser, files[[i]], encoding, us, call), query, call)
      },
      error = function(e) {
        errors[[i]] <<- conditionMessage(e)
        NULL
      }
    ))
    if (!is.null(progress)) progress()
  }
  rows <- vapply(tables, function(table) length(table[[1]]), integer(1))
  list(table = bind_tables(tables[!vapply(tables, is.null, logical(1))]), rows = rows, errors = errors)
}

# The query a session compiled last for the chunks it runs: a worker runs
# several chunks of one call, and often the chunks of the next call with
# the same query, and compiling can take longer than a small chunk's files.
compiled <- new.env(parent = emptyenv())

worker_query <- function(language, source) {
  query <- compiled$query
  if (is.null(query) || !identical(query$source, source) ||
    !identical(query$language$handle, language$handle) || is_cleared(query$handle)) {
    query <- query_new(language, source)
    compiled$query <- query
  }
  query
}

# The table of one file's tree: what node_descendants() or query_captures()
# of its root gives (without the node column), from the native routines
# directly, since the tree and the query are this package's own.
file_table <- function(tree, query, call) {
  root <- .Call(c_ts_tree_root_node, tree$handle)
  if (is.null(query)) {
    table <- .Call(c_qm_node_descendants, root, tree$text, 0)
  } else {
    bounds <- query_bounds(NULL, NULL, NULL, NULL, 0, call)
    table <- run_query(query, new_node(root, tree), bounds, FALSE, call)
    table$node <- NULL
  }
  unclass(table)
}

# The columns of a file's table, without rows: the shape of a result in
# which no file gave one.
files_template <- function(language, query, call) {
  table <- file_table(parse_text("", language), query, call)
  lapply(table, `[`, 0)
}

# Tables (lists of columns with the same names) bound row-wise; NULL for
# none. The text columns, which cut each cell from its file's text when it
# is first read, are bound into one that still does: binding them as plain
# vectors would cut every cell of every file, most of which are never read.
bind_tables <- function(tables) {
  if (length(tables) == 0) {
    return(NULL)
  }
  # The tables of one chunk, bound again with the columns of an empty
  # table that gives their types, would only be copied.
  rows <- vapply(tables, function(table) length(table[[1]]), integer(1))
  if (sum(rows > 0) == 1) {
    return(tables[[which(rows > 0)]])
  }
  lapply(stats::setNames(nm = names(tables[[1]])), function(name) {
    parts <- lapply(tables, `[[`, name)
    bound <- .Call(c_qm_text_columns_bind, parts)
    if (is.null(bound)) unlist(parts, use.names = FALSE) else bound
  })
}

# `messages`: per file, the message of its error or `NA`.
with_errors <- function(value, files, messages, call) {
  failed <- !is.na(messages)
  attr(value, "errors") <- new_data_frame(list(
    path = as.character(files[failed]),
    message = as.character(messages[failed])
  ), sum(failed))
  if (any(failed)) {
    warning(warningCondition(sprintf(
      "%d of %d files failed; their errors are in `attr(, \"errors\")`.",
      sum(failed), length(files)
    ), class = "quillmoss_files_warning", call = call))
  }
  value
}
