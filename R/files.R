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
#' way, as UTF-8 bytes. A string is taken as UTF-8 text whatever the
#' session's locale: a string marked `"UTF-8"`, and a native one in a UTF-8
#' or C locale, as its bytes; a `"latin1"` string, or a native one in a
#' locale of another encoding, converted.
#'
#' @section Files that are not plain files, and large files:
#' Reading a file never waits. A regular file is read to its end, a file
#' of the kernel (under `/proc`) too, although it claims a size of 0, and a
#' device until it has nothing more (`/dev/null` gives an empty text). A
#' named pipe (FIFO), a socket or a block device is refused without being
#' opened, a terminal or device with nothing to read now is refused too:
#' read such input yourself and give the text to [parse_text()].
#'
#' A file larger than `getOption("quillmoss.max_file_size")` bytes (by
#' default 128 MB, `2^27`) is refused from its size alone, before it is
#' read; a device that gives more is refused once it has. A tree takes
#' about 40 times its text in memory, so a file of 128 MB already needs
#' some 5 GB; raise the limit with `options(quillmoss.max_file_size = )`
#' (in bytes, `Inf` for none) for larger files. No limit goes past 2 GB,
#' the longest text an R string can hold.
#'
#' Every refusal, like the errors of a file that does not exist or cannot
#' be read, is an error of class `quillmoss_file_error` whose message names
#' the file.
#'
#' @section Locales:
#' The grammars' scanners tell letters and spaces beyond ASCII by the C
#' library's character classes, which follow the locale. Every parse runs
#' with one UTF-8 locale for them, whatever the session's, so that a text
#' gives the same tree in every session, on every worker and CI machine.
#'
#' @param path The path of the file, a single string.
#' @param language The language: a name such as `"r"` or an alias such as
#'   `"R"` (see [languages()]), a language handle from a grammar package, or
#'   a `quillmoss_language`.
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
    limit <- max_file_size(call)
    found <- .Call(if (table) c_qm_file_descendants else c_qm_parse_file, parser$handle, path, us, limit)
    return(file_found(found, path, parser$language, us, limit, call, table, parser))
  }
  text <- read_source(path, encoding, call)
  tree <- run_parse(parser, text, us, call, function() {
    .Call(c_ts_parser_parse_with_options, parser$handle, text, NULL, us, NULL)
  })
  attr(tree, "file") <- path
  if (table) file_table(tree, NULL, call) else tree
}

# What the native reading of one UTF-8 file gave (c_qm_parse_file, and the
# workers' c_qm_files_threads) as the file's tree or table, or NULL for a
# file the workers left to R (one in another encoding): list(tree handle or
# table, text), the first NULL when the parse ran past its deadline; a
# refusal, list(why, size_found); c(problem, offset); or, from a worker,
# the message of a failure. `limit`: the size limit the file was read with.
file_found <- function(found, path, language, us, limit, call, table, parser = NULL) {
  if (is.character(found)) {
    abort(found, call)
  }
  if (!is.null(names(found))) {
    refuse_file(found, path, limit, call)
  }
  if (is.list(found)) {
    if (is.null(found[[1]])) {
      # A worker's parser has let go of the parse; the message is the same.
      parse_timed_out(if (is.null(parser)) new.env() else parser, found[[2]], us, call)
    }
    if (table) {
      return(unclass(found[[1]]))
    }
    tree <- new_tree(found[[1]], found[[2]], language)
    attr(tree, "file") <- path
    return(tree)
  }
  if (found[[1]] == left_to_r) {
    return(NULL)
  }
  abort(utf8_problem_message(found, file_subject(path), file = TRUE), call,
    class = "quillmoss_file_error")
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
is_utf8_each <- function(encodings) encodings == "UTF-8" | toupper(gsub("[-_]", "", encodings)) == "UTF8"

# --- reading bytes ------------------------------------------------------------------

file_subject <- function(path) sprintf("File %s", encodeString(path, quote = "\""))

# `hint`: whether a message may say how to give the encoding, for callers
# that take one.
read_source <- function(path, encoding, call, hint = TRUE) {
  limit <- max_file_size(call)
  bytes <- .Call(c_qm_file_bytes, path, limit)
  if (!is.raw(bytes)) {
    refuse_file(bytes, path, limit, call)
  }
  decode_source(bytes, encoding, file_subject(path), call, class = "quillmoss_file_error", file = hint)
}

# The most bytes a file may have, from the option, in bytes. A tree takes
# about 40 times its text in memory (R and JSON sources measured), so a file
# of 128 MB already asks for some 5 GB, and the largest real sources (such
# as generated C amalgamations) are a tenth of that.
default_max_file_size <- 2^27

max_file_size <- function(call) {
  limit <- getOption("quillmoss.max_file_size", default_max_file_size)
  if (!is.numeric(limit) || length(limit) != 1 || is.na(limit) || limit < 0) {
    abort(sprintf(
      "`options(quillmoss.max_file_size =)` must be a number of bytes from 0 (or Inf), not %s.",
      describe(limit)
    ), call)
  }
  as.double(limit)
}

# The refusal of the native reading (list(why, size_found)) as the user's
# error.
refuse_file <- function(refusal, path, limit, call) {
  why <- refusal$why
  if (why == "is larger than the limit") {
    why <- too_large_text(refusal$size_found, limit)
  }
  abort(sprintf("%s %s.", file_subject(path), why), call, class = "quillmoss_file_error")
}

too_large_text <- function(size, limit) {
  has <- if (is.na(size)) {
    "holds more than"
  } else {
    exact <- if (size >= 1024) sprintf(" (%.0f bytes)", size) else ""
    sprintf("has %s%s, more than", format_bytes(size), exact)
  }
  if (limit >= .Machine$integer.max) {
    return(sprintf("%s the longest text R can hold, %s", has, format_bytes(.Machine$integer.max)))
  }
  sprintf(paste(
    "%s the limit of %s: it is not read.",
    "Raise the limit with `options(quillmoss.max_file_size = )`, in bytes"
  ), has, format_bytes(limit))
}

format_bytes <- function(bytes) {
  power <- if (bytes < 1024) 0 else min(3, floor(log(bytes, 1024)))
  unit <- c("bytes", "KB", "MB", "GB")[[power + 1]]
  sprintf("%s %s", format(signif(bytes / 1024^power, 3)), unit)
}

# Bytes in `encoding` as the UTF-8 string the parser reads, without a
# leading byte-order mark. `subject` names the bytes in an error.
# `file`: the bytes are a file's, whose encoding the user can give.
decode_source <- function(bytes, encoding, subject, call, class = NULL, file = FALSE) {
  if (is_utf8(encoding)) {
    text <- .Call(c_qm_utf8_text, bytes)
    if (!is.character(text)) {
      abort(utf8_problem_message(text, subject, file), call, class = class)
    }
    return(text)
  }
  text <- converted_text(bytes, encoding)
  if (is.null(text)) {
    abort(encoding_hint(bad_bytes_message(bytes, encoding, subject), file, encoding), call, class = class)
  }
  text
}

# The problems that the native reading of UTF-8 answers, as
# c(problem, offset): a NUL character, an invalid byte.
has_nul <- 2
# What the workers answer for a file they leave to R.
left_to_r <- 1

utf8_problem_message <- function(problem, subject, file = FALSE) {
  nul <- problem[[1]] == has_nul
  message <- bad_bytes_text(subject, nul, "UTF-8", problem[[2]])
  if (nul) message else encoding_hint(message, file, "UTF-8")
}

# Bytes that are not valid in the encoding that was assumed are most often
# in another one, which a file's reader can name.
encoding_hint <- function(message, file, encoding) {
  if (!file || grepl("NUL character", message, fixed = TRUE)) {
    return(message)
  }
  example <- if (is_utf8(encoding)) "latin1" else "UTF-8"
  sprintf("%s Give the file's encoding with `encoding =`, for example `encoding = \"%s\"`.", message, example)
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
#' @section Threads:
#' In one session, the three functions read, parse and query the files on
#' `threads` native threads at once, each with its own parser (and query
#' cursor), while the calling R thread turns each finished file into R
#' values, in the order of the files; the results are the same as on one
#' thread, row for row. `parse_files()` returns trees parsed on threads.
#' The default is `getOption("quillmoss.threads")`, or else
#' `parallelly::availableCores()` where \pkg{parallelly} is installed (it
#' honours cgroups, `mc.cores` and the limits CRAN sets), or else 1;
#' `threads = 1` reads the files one after the other in the calling thread.
#' Files in another encoding than UTF-8 are read through [iconv()] in the
#' calling thread, in their place. Ctrl-C stops every thread within a
#' fraction of a second, and nothing they held is left behind. Under a plan
#' with several workers the files go to the workers (below), and each worker
#' works through its chunk on its share of the threads, `threads %/%
#' workers` (at least one).
#'
#' The functions built on these take `threads` too: [pattern_matches()],
#' [rewrite_files()], [lint_files()], [lint_package()], [tags()] and
#' [code_index()]. Their queries and tables run on the threads;
#' [rewrite_files()], which edits each file from its tree, has the trees
#' parsed on the threads, a batch of files at a time, and makes each file's
#' edits in the calling session, in file order.
#'
#' @section Many workers:
#' `query_files()` and `descendants_files()` spread their files over the
#' workers of the plan set with [future::plan()], through the
#' \pkg{future.apply} package: sequentially by default, over local R
#' sessions with `plan(multisession)`, over other machines with
#' `plan(cluster)`, or as jobs of a scheduler with a back end such as
#' \pkg{future.batchtools}. The files go in two chunks per worker, each of
#' consecutive files of about equal size in bytes; in one chunk per worker
#' when the workers share `threads` out (`threads` of 2 or more), since
#' their threads already share a chunk out, and when a chunk would hold less
#' than `getOption("quillmoss.chunk_bytes")` (1 MB), since a chunk that
#' waits for a free worker waits a round of future's polling. Each worker loads the
#' language by its name with [language_load()], so the grammar package and
#' quillmoss must be installed where the workers run, and makes its own
#' parser (and compiles the query once for all the chunks it runs); only
#' paths go to the workers, and one table per chunk comes back, packed: its
#' number columns at a byte or two a value, its character columns as their
#' distinct strings, its text cells as the texts they are cut from. The
#' chunks are unpacked here on `threads` threads into the table these
#' functions make in one session, value for value.
#' Without \pkg{future.apply} the files are read one after the other in
#' this session.
#'
#' On local workers (`plan(multisession)` or `plan(cluster)`), set
#' `options(socketOptions = "no-delay")` before the plan: without it, this
#' session's end of each worker's socket holds back the rest of a message
#' until the worker's system acknowledges its first part, and each call on
#' the workers waits some 40 ms for every chunk before a worker starts.
#' With two workers, a call then starts its work in about 10 ms rather than
#' 50 to 100 ms.
#'
#' Workers pay off when they bring more cores than one session has, as
#' other machines and a scheduler's nodes do. On one machine, one session
#' with all its cores on `threads` is the faster: workers with the same
#' threads in all do the same work, and then send the tables here.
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
#' A file that fails (it cannot be read, is not a regular file, is larger
#' than the limit, is not valid in its encoding, holds a NUL character, or
#' its parse ran longer than `timeout`) does not stop the others. It is
#' left out of the result, and one warning says how many files failed; the
#' result's `errors` attribute is a data frame with one row per failed file:
#' `path` and `message`. See [parse_file()] for the files that are refused
#' and the size limit.
#'
#' @section Walking directories:
#' A walk follows links, to files and to directories, but never to a
#' directory it has already walked (by its resolved path): a link to a
#' parent or a loop of links reads no file twice and ends. Hidden files and
#' directories (whose names start with a dot) are left out. A file or
#' directory that a walk sets aside because its name is not valid UTF-8 (in
#' a UTF-8 session) is listed in `errors` with why, as is a named pipe or a
#' link that leads nowhere. A directory in which no file has one of the
#' language's extensions gives a warning (class `quillmoss_files_warning`)
#' that names them.
#'
#' @param paths Paths of files and directories, a character vector. A
#'   directory means its files with the language's extensions, in all its
#'   subdirectories, in the order of their paths' bytes (the same in every
#'   locale: `"B.R"` before `"a.R"`). A file listed twice is read once. A
#'   path that does not exist is an error of class `quillmoss_file_error`.
#' @param encoding The encoding of the files, a single string. When it is
#'   not given, the files of a directory that is an R package (or in one,
#'   or in a directory of packages) whose `DESCRIPTION` has an `Encoding:`
#'   field are read in that encoding, the others in UTF-8.
#' @param query A `quillmoss_query`.
#' @param timeout The longest the parse of one file may run, in seconds;
#'   `Inf` for no limit.
#' @param threads The number of native threads that read and parse the
#'   files, a whole number from 1; `NULL` for the default:
#'   `getOption("quillmoss.threads")`, else `parallelly::availableCores()`
#'   where \pkg{parallelly} is installed, else 1. See the section Threads
#'   of [query_files()].
#' @param into Where the table goes instead of the session's memory, for
#'   code bases whose table would not fit in it: `NULL` (the default) to
#'   return it, a `DBI` connection, or the path of a folder. See Results
#'   larger than memory.
#' @param table With a connection as `into`, the name of the table the rows
#'   are appended to (created by the first chunk when it does not exist).
#' @inheritParams parse_file
#' @section Results larger than memory:
#' With `into`, `query_files()` and `descendants_files()` work through the
#' files in chunks of `getOption("quillmoss.into_chunk", 500)` files and
#' write each chunk's table as soon as it is made, so the memory a call
#' needs is one chunk's, whatever the size of the code base. Into a `DBI`
#' connection (such as `RSQLite`'s), each chunk's rows are appended to
#' `table` in a transaction of their own; the table name is quoted by the
#' connection, never pasted into SQL. Into a folder (made when it does not
#' exist, and refused when it already holds chunk files), each chunk is one
#' file `part-00001.rds`, `part-00002.rds`, ... holding a plain data frame;
#' `do.call(rbind, lapply(list.files(folder, "^part-[0-9]+[.]rds$",
#' full.names = TRUE), readRDS))` reads the whole table back, the rows in
#' the order a call without `into` gives them. Either way the call returns
#' the number of rows written, with the attribute `errors` as usual.
#' @return
#' * `parse_files()`: a list of `quillmoss_tree`s named by their files'
#'   paths, in the order of `paths`, with the attribute `errors`.
#' * `query_files()`: a data frame with one row per capture: `file`, then
#'   the columns of [query_captures()] but `node` (`name`, `type`, `text`,
#'   the 0-based positions `start_byte`, `end_byte`, `start_row`,
#'   `start_col`, `end_row`, `end_col`, then `pattern` and `match`), files
#'   in the order of `paths` and captures in the order of each text; with
#'   the attribute `errors`. Match numbers go on from file to file, so each
#'   names one match of one file. [with_lines()] adds 1-based lines and
#'   columns and the package of each file.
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
parse_files <- function(paths, language, encoding = "UTF-8", timeout = Inf, threads = NULL) {
  call <- sys.call()
  language <- as_language(language, call = call, expr = substitute(language))
  check_files_args(paths, encoding, timeout, call)
  threads <- files_threads(threads, call)
  files <- expand_paths(paths, language, call, encoding, from_description = missing(encoding))
  encodings <- attr(files, "encoding")
  progress <- progressor_for(files)
  us <- timeout_in_us(timeout, NULL, TRUE, call)
  if (use_threads(files, encodings, threads)) {
    done <- trees_on_threads(files, encodings, language, us, threads, progress, call)
    trees <- done$values[is.na(done$errors)]
    names(trees) <- files[is.na(done$errors)]
    return(with_errors(trees, files, done$errors, call))
  }
  parser <- new_parser(language, call)
  trees <- vector("list", length(files))
  messages <- rep(NA_character_, length(files))
  for (i in seq_along(files)) {
    trees[i] <- list(tryCatch(parse_source_file(parser, files[[i]], encodings[[i]], us, call), error = function(e) {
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
query_files <- function(query, paths, encoding = "UTF-8", timeout = Inf, threads = NULL, into = NULL,
                        table = NULL) {
  call <- sys.call()
  check_query(query, call = call)
  check_files_args(paths, encoding, timeout, call)
  threads <- files_threads(threads, call)
  check_into(into, table, call)
  files <- expand_paths(paths, query$language, call, encoding, from_description = missing(encoding))
  if (!is.null(into)) {
    return(files_into(files, into, table, call, function(part) {
      run_files(part, query$language, query, encoding, timeout, call, threads = threads)
    }))
  }
  run_files(files, query$language, query, encoding, timeout, call, threads = threads)
}

#' @rdname files
#' @export
descendants_files <- function(paths, language, encoding = "UTF-8", timeout = Inf, threads = NULL,
                              into = NULL, table = NULL) {
  call <- sys.call()
  language <- as_language(language, call = call, expr = substitute(language))
  check_files_args(paths, encoding, timeout, call)
  threads <- files_threads(threads, call)
  check_into(into, table, call)
  files <- expand_paths(paths, language, call, encoding, from_description = missing(encoding))
  if (!is.null(into)) {
    return(files_into(files, into, table, call, function(part) {
      run_files(part, language, NULL, encoding, timeout, call, threads = threads)
    }))
  }
  run_files(files, language, NULL, encoding, timeout, call, threads = threads)
}

# The threads of a call: `threads` as given, or the session's option, or
# the cores that parallelly says this process may use (it honours cgroups,
# `mc.cores` and the limits CRAN sets), or 1.
files_threads <- function(threads, call) {
  given <- !is.null(threads)
  if (!given) {
    threads <- getOption("quillmoss.threads")
  }
  if (is.null(threads)) {
    threads <- if (requireNamespace("parallelly", quietly = TRUE)) parallelly::availableCores() else 1
  }
  if (!is.numeric(threads) || is.object(threads) || length(threads) != 1 || !is_whole(threads, 1, 1024)) {
    abort(sprintf(
      "%s must be a whole number from 1 to 1024, not %s.",
      if (given) "`threads`" else "`getOption(\"quillmoss.threads\")`", describe(threads)
    ), call)
  }
  as.integer(threads)
}

# Threads read UTF-8 files in this session (files in other encodings go
# through iconv() in R, file by file, in their place), unless a plan with
# several workers spreads the files over them.
use_threads <- function(files, encodings, threads) {
  threads > 1 && length(files) > 1 && any(is_utf8_each(encodings)) && worker_count() <= 1
}

# The files read and parsed on native threads (src/threads.cpp), in file
# order: `values` (the trees, NULL for a failed file) and `errors` (the
# message of each file's error, or NA). A file in another encoding than
# UTF-8 is read here, the usual way, in its place.
trees_on_threads <- function(files, encodings, language, us, threads, progress, call) {
  limit <- max_file_size(call)
  found <- .Call(c_qm_files_threads, 1L, as.character(files), is_utf8_each(encodings), language$handle,
    NULL, us, limit, threads, progress_tick(progress))
  parser <- NULL
  errors <- rep(NA_character_, length(files))
  for (i in seq_along(files)) {
    found[i] <- list(tryCatch(
      {
        tree <- file_found(found[[i]], files[[i]], language, us, limit, call, FALSE)
        if (is.null(tree)) {
          if (is.null(parser)) parser <- new_parser(language, call)
          tree <- parse_source_file(parser, files[[i]], encodings[[i]], us, call)
        }
        tree
      },
      error = function(e) {
        errors[[i]] <<- conditionMessage(e)
        NULL
      }
    ))
  }
  list(values = found, errors = errors)
}

# The same for the files' tables (the descendant tables, or the captures of
# `query`), which the threads bind into one: a chunk as files_chunk()
# gives it. A file read here gets its table put in its place.
tables_on_threads <- function(files, encodings, language, query, us, threads, progress, call) {
  kind <- if (is.null(query)) 2L else 3L
  limit <- max_file_size(call)
  found <- .Call(c_qm_files_threads, kind, as.character(files), is_utf8_each(encodings),
    language$handle, query$handle, us, limit, threads, progress_tick(progress))
  table <- found[[1]]
  threaded_rows <- found[[3]]
  rows <- threaded_rows
  errors <- rep(NA_character_, length(files))
  read_here <- list()
  parser <- NULL
  for (i in which(!vapply(found[[2]], is.null, logical(1)))) {
    tryCatch(
      {
        value <- file_found(found[[2]][[i]], files[[i]], language, us, limit, call, TRUE)
        if (is.null(value)) {
          if (is.null(parser)) parser <- new_parser(language, call)
          value <- parse_source_file(parser, files[[i]], encodings[[i]], us, call,
            table = is.null(query))
          if (!is.null(query)) value <- file_table(value, query, call)
        }
        read_here[[as.character(i)]] <- value
        rows[[i]] <- length(value[[1]])
      },
      error = function(e) errors[[i]] <<- conditionMessage(e)
    )
  }
  if (length(read_here) > 0) {
    first <- cumsum(c(0L, threaded_rows))
    parts <- lapply(seq_along(files), function(i) {
      if (!is.null(read_here[[as.character(i)]])) {
        return(read_here[[as.character(i)]])
      }
      if (threaded_rows[[i]] > 0) lapply(table, `[`, first[[i]] + seq_len(threaded_rows[[i]]))
    })
    table <- bind_tables(parts[!vapply(parts, is.null, logical(1))])
  }
  list(table = table, rows = rows, errors = errors)
}

# The tables that `per_file` makes of the files' trees (a chunk as
# files_chunk() gives it), the trees parsed on threads and each made into
# its table here, in file order. The files go to the threads a batch at a
# time and each batch's trees are let go once tabled: a code base's trees
# all at once would take some 40 times its size in memory.
per_file_on_threads <- function(files, encodings, language, query, us, threads, progress, call, per_file,
                                extra) {
  table_of <- per_file_function(per_file)
  tables <- vector("list", length(files))
  errors <- rep(NA_character_, length(files))
  for (batch in thread_batches(files, threads)) {
    done <- trees_on_threads(files[batch], encodings[batch], language, us, threads, progress, call)
    errors[batch] <- done$errors
    for (k in which(is.na(done$errors))) {
      i <- batch[[k]]
      tables[i] <- list(tryCatch(table_of(done$values[[k]], query, extra, call), error = function(e) {
        errors[[i]] <<- conditionMessage(e)
        NULL
      }))
      done$values[k] <- list(NULL)
    }
  }
  rows <- vapply(tables, function(table) length(table[[1]]), integer(1))
  list(table = bind_tables(tables[!vapply(tables, is.null, logical(1))]), rows = rows, errors = errors)
}

# Consecutive files in batches of at most 32 files a thread and about
# 8 MB of text (a few hundred MB of trees), so that the threads stay busy
# through a batch while its trees stay few.
thread_batches <- function(files, threads) {
  sizes <- file.size(files)
  sizes[is.na(sizes)] <- 0
  batch <- integer(length(files))
  current <- 1L
  count <- 0L
  bytes <- 0
  for (i in seq_along(files)) {
    if (count > 0 && (count >= 32L * threads || bytes + sizes[[i]] > 8e6)) {
      current <- current + 1L
      count <- 0L
      bytes <- 0
    }
    batch[[i]] <- current
    count <- count + 1L
    bytes <- bytes + sizes[[i]]
  }
  unname(split(seq_along(files), batch))
}

# What the threads call on this thread as files finish: progress by the
# files finished since the last call.
progress_tick <- function(progress) {
  if (!is.null(progress)) function(amount) progress(amount = amount)
}

check_files_args <- function(paths, encoding, timeout, call) {
  check_paths(paths, "paths", call)
  check_encoding(encoding, call)
  check_timeout(timeout, "timeout", call)
}

check_paths <- function(x, arg, call, single = FALSE) {
  if (single) check_string(x, arg, call) else check_strings(x, arg, call)
  # R cannot hand a string marked as bytes to the file system, nor a path
  # that is not valid in the session's encoding.
  if (any(Encoding(x) == "bytes")) {
    abort(sprintf("`%s` must hold file paths, not strings marked as bytes.", arg), call)
  }
  if (any(!validUTF8(x) & (Encoding(x) == "UTF-8" | native_is_utf8()))) {
    abort(sprintf("`%s` must hold file paths that are valid UTF-8.", arg), call)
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

# Files of `paths` in order: directories walked for their source files.
# A path that does not exist is an error; a directory's files are found by
# walk_folder(). The result carries, per file, the encoding to read it in
# (attribute "encoding": `encoding`, or with `from_description` the
# `Encoding:` of the package a directory is or is in), and the files the
# walks set aside (attribute "skipped": path and message), which
# with_errors() reports with the files that failed.
expand_paths <- function(paths, language, call, encoding = "UTF-8", from_description = FALSE) {
  is_dir <- dir.exists(paths)
  missing <- !is_dir & !file.exists(paths)
  if (any(missing)) {
    shown <- encodeString(paths[missing], quote = "\"")
    abort(sprintf(
      "%s: %s.",
      if (sum(missing) == 1) "`paths` names a file that does not exist" else "`paths` names files that do not exist",
      paste(shown, collapse = ", ")
    ), call, class = "quillmoss_file_error")
  }
  if (!any(is_dir)) {
    files <- unique(paths)
    return(structure(files, encoding = rep(encoding, length(files)), skipped = no_skipped()))
  }
  extensions <- language_extensions(language)
  if (length(extensions) == 0) {
    abort(sprintf(paste(
      "`paths` holds a directory, but the grammar of %s names no file extensions:",
      "list its files instead."
    ), language$name), call)
  }
  pattern <- sprintf("[.](%s)$", paste(extensions, collapse = "|"))
  walks <- lapply(seq_along(paths), function(k) {
    if (!is_dir[[k]]) {
      return(list(files = paths[[k]], encodings = encoding, skipped = no_skipped()))
    }
    walk <- walk_folder(paths[[k]], pattern, encoding, from_description)
    if (length(walk$files) == 0 && nrow(walk$skipped) == 0) {
      warning(warningCondition(sprintf(
        "The directory %s holds no file with an extension of %s (%s), in it or below it.",
        encodeString(paths[[k]], quote = "\""), language$name,
        paste0(".", extensions, collapse = ", ")
      ), class = "quillmoss_files_warning", call = call))
    }
    walk
  })
  files <- unlist(lapply(walks, `[[`, "files"))
  encodings <- unlist(lapply(walks, `[[`, "encodings"))
  first <- !duplicated(files)
  skipped <- do.call(rbind, lapply(walks, `[[`, "skipped"))
  structure(files[first], encoding = encodings[first], skipped = skipped[!duplicated(skipped$path), ])
}

no_skipped <- function() data.frame(path = character(), message = character())

# The files under `root` whose names match `pattern`, in the bytewise order
# of their paths below it (the same in every locale, and for names in any
# encoding), each with its encoding. Links are followed, but not to a
# directory already walked (by its resolved path): a link to a parent or a
# loop of links would read the same files again under other names, for
# ever. Hidden files and directories are left out, as ls does. A file or
# directory whose name the session cannot hold as text is set aside in
# `skipped`, with why.
walk_folder <- function(root, pattern, encoding, from_description) {
  root <- sub("(.)/+$", "\\1", root)
  visited <- new.env(hash = TRUE, parent = emptyenv())
  found <- character()
  found_encodings <- character()
  skipped <- character()
  why <- character()
  utf8_names <- native_is_utf8()
  visit <- function(dir, below, encoding) {
    key <- normalizePath(dir, mustWork = FALSE)
    if (!is.null(visited[[key]])) {
      return()
    }
    visited[[key]] <- TRUE
    if (from_description) {
      encoding <- description_encoding(dir, encoding)
    }
    names <- list.files(dir, no.. = TRUE)
    paths <- join_path(dir, names)
    inner <- if (is.na(below)) names else join_path(below, names)
    is_dir <- dir.exists(paths)
    bad_name <- if (utf8_names) !validUTF8(names) else rep(FALSE, length(names))
    for (k in which(is_dir & !bad_name)) {
      visit(paths[[k]], inner[[k]], encoding)
    }
    source <- !is_dir & grepl(pattern, names, useBytes = TRUE)
    unreadable <- bad_name & (is_dir | source)
    skipped <<- c(skipped, paths[unreadable])
    why <<- c(why, sprintf(
      "%s %s has a name that is not valid UTF-8: it is not read. Rename it, or run in a locale of its encoding.",
      ifelse(is_dir[unreadable], "Directory", "File"), encodeString(paths[unreadable], quote = "\"")
    ))
    keep <- source & !bad_name
    found <<- c(found, inner[keep])
    found_encodings <<- c(found_encodings, rep(encoding, sum(keep)))
  }
  visit(root, NA_character_, if (from_description) package_encoding(root, encoding) else encoding)
  order <- bytewise_order(found)
  skipped_order <- bytewise_order(skipped)
  list(
    files = join_path(root, found[order]),
    encodings = found_encodings[order],
    skipped = data.frame(path = skipped[skipped_order], message = why[skipped_order])
  )
}

# file.path() fails on a name that is not valid in the session's encoding.
join_path <- function(dir, names) {
  if (length(names) == 0) {
    return(character())
  }
  if (endsWith(dir, "/")) paste0(dir, names) else paste0(dir, "/", names)
}

bytewise_order <- function(x) {
  # Strings marked as bytes sort as their bytes; ASCII ones keep no mark.
  Encoding(x) <- "bytes"
  order(x, method = "radix")
}

# The encoding that the DESCRIPTION file of the package `dir` declares, or
# `encoding` when there is none (or none that iconv() knows).
description_encoding <- function(dir, encoding) {
  description <- file.path(dir, "DESCRIPTION")
  if (!file.exists(description) || dir.exists(description)) {
    return(encoding)
  }
  declared <- tryCatch(read.dcf(description, fields = "Encoding")[1, 1], error = function(e) NA)
  if (is.na(declared) || !grepl("^[A-Za-z0-9][A-Za-z0-9._:+-]*$", declared) || !iconv_knows(declared)) {
    return(encoding)
  }
  declared
}

# A directory inside a package, such as its R/ or tests/testthat/, takes the
# package's encoding too.
package_encoding <- function(root, encoding) {
  dir <- normalizePath(root, mustWork = FALSE)
  for (up in 1:2) {
    dir <- dirname(dir)
    if (file.exists(file.path(dir, "DESCRIPTION"))) {
      return(description_encoding(dir, encoding))
    }
  }
  encoding
}

# A progressor of one step a file for the function that calls this one: it
# finishes when that function returns (progressr ties it to `envir`), not
# when this one does, which would drop every step after the first.
progressor_for <- function(files, envir = parent.frame()) {
  if (length(files) == 0 || !requireNamespace("progressr", quietly = TRUE)) {
    return(NULL)
  }
  progressr::progressor(steps = length(files), envir = envir)
}

# The files' tables, made where the plan runs them, bound in file order.
# `query` is NULL for the descendant tables. `per_file`, the name of a
# function of quillmoss's namespace, makes another table of each file
# from its tree, the query and `extra` (what it needs besides). `threads`:
# the native threads that read and parse the files (and, without
# `per_file`, make their tables).
run_files <- function(files, language, query, encoding, timeout, call, per_file = NULL, extra = NULL,
                      threads = 1L) {
  progress <- progressor_for(files)
  encodings <- attr(files, "encoding")
  if (use_threads(files, encodings, threads)) {
    us <- timeout_in_us(timeout, NULL, TRUE, call)
    chunk <- if (is.null(per_file)) {
      tables_on_threads(files, encodings, language, query, us, threads, progress, call)
    } else {
      per_file_on_threads(files, encodings, language, query, us, threads, progress, call, per_file, extra)
    }
    return(bind_chunks(list(chunk), files, language, query, call, per_file, extra))
  }
  grammar <- grammar_name(language, call)
  workers <- worker_count()
  # Threads given to share make each worker work through its chunk on its
  # share of them (at least one native thread, beside its R thread); 0
  # leaves each worker its R thread alone, file after file.
  worker_threads <- if (threads > 1) max(1L, threads %/% workers) else 0L
  paths <- lapply(file_chunks(files, workers, threaded = worker_threads > 0), function(chunk) {
    structure(files[chunk], encoding = encodings[chunk])
  })
  per_chunk <- if (use_future()) {
    # chunk_on_worker() and what it calls are in quillmoss's namespace,
    # which each worker loads: only the function and its arguments need to
    # travel. Left to find globals, future sends copies of the internal
    # functions that it calls, with every chunk, each in a round trip of its
    # own to the worker.
    with_workers_recovery(function() future.apply::future_lapply(
      paths, chunk_on_worker,
      grammar = grammar, source = query$source,
      encoding = encoding, timeout = timeout, progress = progress, per_file = per_file, extra = extra,
      threads = worker_threads,
      future.packages = "quillmoss", future.scheduling = Inf, future.globals = FALSE
    ), call)
  } else {
    lapply(paths, files_chunk,
      grammar = grammar, source = query$source,
      encoding = encoding, timeout = timeout, progress = progress, per_file = per_file, extra = extra
    )
  }
  bind_chunks(per_chunk, files, language, query, call, per_file, extra, max(1L, threads))
}

# The chunks' tables (consecutive files, in order) as one, with the errors.
bind_chunks <- function(per_chunk, files, language, query, call, per_file = NULL, extra = NULL,
                        threads = 1L) {
  rows <- unlist(lapply(per_chunk, `[[`, "rows"))
  messages <- unlist(lapply(per_chunk, `[[`, "errors"))
  failed <- !is.na(messages)
  template <- files_template(language, query, call, per_file, extra)
  tables <- lapply(per_chunk, `[[`, "table")
  tables <- unpack_tables(tables[!vapply(tables, is.null, logical(1))], threads)
  columns <- bind_tables(c(list(template), tables))
  if (!is.null(query) && is.null(per_file)) columns$match <- number_matches_on(columns$match, rows)
  # rep(files, rows), kept as the paths and their counts: a string a row
  # took longer than the rest of the binding.
  file <- .Call(c_qm_repeated_strings, as.character(files), as.integer(rows))
  table <- new_data_frame(c(list(file = file), columns), sum(rows))
  if (is.null(per_file)) table <- new_table(table)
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
# one chunk. Workers that run their chunks on threads (`threaded`) get one
# chunk each: their threads already share the work of a chunk out, a
# chunk's files go by in a fraction of the time, and what a second chunk
# costs (its round trip, the chunk's table sent, received and bound here)
# is then no longer small beside it. So do workers given little to read,
# under `getOption("quillmoss.chunk_bytes")` (1 MB) a chunk: a future that
# waits for a worker to be free waits a round of future's polling, 10 ms or
# more, and 100 files took twice as long in four chunks as in two.
file_chunks <- function(files, workers, threaded = FALSE) {
  if (length(files) == 0 || workers <= 1) {
    return(if (length(files) == 0) list() else list(seq_along(files)))
  }
  sizes <- file.size(files)
  sizes[is.na(sizes)] <- 0
  weights <- sizes + 500
  least <- getOption("quillmoss.chunk_bytes")
  if (!is.numeric(least) || length(least) != 1 || is.na(least)) least <- 2^20
  per_worker <- if (threaded || !is.finite(workers) || sum(weights) < workers * 2 * least) 1 else 2
  count <- min(length(files), if (is.finite(workers)) workers * per_worker else 64)
  if (count == 1) {
    return(list(seq_along(files)))
  }
  # A file goes to the chunk in which its middle falls.
  middles <- cumsum(weights) - weights / 2
  chunk_of <- pmin(count, floor(middles / sum(weights) * count) + 1)
  unname(split(seq_along(files), chunk_of))
}

# What future sends to the workers with each chunk: a function of a few
# bytes, which a worker runs with the files_chunk() of its own quillmoss.
# Sending files_chunk() itself, some kilobytes, took a round trip more per
# chunk than a function this small.
chunk_on_worker <- function(files, ..., threads = 0L) {
  pack_chunk(files_chunk(files, ..., threads = threads), max(1L, threads))
}

# A chunk's table goes back from a worker packed (src/wire.cpp): its
# number columns and the codes of its character columns as one buffer of a
# byte or two a value, its text column as its sources. R writes such a
# table a value and a string at a time, and sending half a code base's
# descendant table that way took longer than making it. An end column is
# written against its start, which it is close to.
pack_chunk <- function(chunk, threads = 1L) {
  table <- chunk$table
  if (is.null(table)) {
    return(chunk)
  }
  columns <- names(table)
  starts <- match(sub("^end_", "start_", columns), columns)
  bases <- ifelse(startsWith(columns, "end_") & !is.na(starts), starts - 1L, -1L)
  chunk$table <- structure(.Call(c_qm_wire_pack, unname(unclass(table)), as.integer(bases), threads),
    columns = columns, class = "quillmoss_wire"
  )
  chunk
}

# The chunks' tables with the packed ones unpacked: those of one shape
# (as the chunks of one call are) as one table, made at once on `threads`.
unpack_tables <- function(tables, threads = 1L) {
  packed <- vapply(tables, inherits, logical(1), "quillmoss_wire")
  if (!any(packed)) {
    return(tables)
  }
  shape <- function(wire) list(attr(wire, "columns"), wire[[2]], wire[[3]])
  if (all(packed) && length(unique(lapply(tables, shape))) == 1) {
    return(list(unpack_wires(tables, threads)))
  }
  lapply(tables, function(table) if (inherits(table, "quillmoss_wire")) unpack_wires(list(table), threads) else table)
}

unpack_wires <- function(wires, threads) {
  bound <- .Call(c_qm_wire_unpack, lapply(wires, unclass), as.integer(threads))
  # The columns that travelled as they were.
  for (j in which(vapply(bound, is.null, logical(1)))) {
    bound[j] <- list(bind_column(lapply(wires, function(wire) wire[[6]][[j]])))
  }
  rows <- sum(vapply(wires, function(wire) wire[[1]], numeric(1)))
  if (!all(lengths(bound) == rows)) {
    abort("A table sent back by a worker is damaged: its columns differ in length.", NULL)
  }
  names(bound) <- attr(wires[[1]], "columns")
  bound
}

# What a worker runs: the language loaded by name, its own parser, and the
# files' tables bound into one (`source` is the query's source, or NULL for
# descendant tables), with the rows of each file and the message of each
# file's error (`NA` for none). Nothing that holds memory outside R leaves
# the worker.
files_chunk <- function(files, grammar, source, encoding, timeout, progress, per_file = NULL, extra = NULL,
                        threads = 0L) {
  call <- sys.call()
  language <- language_load(grammar)
  parser <- new_parser(language, call)
  query <- if (!is.null(source)) worker_query(language, source)
  table_of <- per_file_function(per_file)
  us <- timeout_in_us(timeout, NULL, TRUE, call)
  # A worker's share of the caller's threads works through its chunk.
  chunk_encodings <- attr(files, "encoding")
  if (is.null(chunk_encodings)) chunk_encodings <- rep(encoding, length(files))
  if (threads >= 1 && length(files) > 1 && any(is_utf8_each(chunk_encodings))) {
    if (!is.null(per_file)) {
      return(per_file_on_threads(files, chunk_encodings, language, query, us, threads, progress, call,
        per_file, extra))
    }
    return(tables_on_threads(files, chunk_encodings, language, query, us, threads, progress, call))
  }
  tables <- vector("list", length(files))
  errors <- rep(NA_character_, length(files))
  # Each file's own encoding, when the files come with theirs.
  encodings <- attr(files, "encoding")
  if (is.null(encodings)) encodings <- rep(encoding, length(files))
  for (i in seq_along(files)) {
    tables[i] <- list(tryCatch(
      if (is.null(query)) {
        parse_source_file(parser, files[[i]], encodings[[i]], us, call, table = TRUE)
      } else {
        table_of(parse_source_file(parser, files[[i]], encodings[[i]], us, call), query, extra, call)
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

per_file_function <- function(per_file) {
  if (is.null(per_file)) {
    return(function(tree, query, extra, call) file_table(tree, query, call))
  }
  get(per_file, envir = asNamespace("quillmoss"), mode = "function", inherits = FALSE)
}

# The columns of a file's table, without rows: the shape of a result in
# which no file gave one.
files_template <- function(language, query, call, per_file = NULL, extra = NULL) {
  tree <- parse_text("", language)
  table <- per_file_function(per_file)(tree, query, extra, call)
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
  lapply(stats::setNames(nm = names(tables[[1]])), function(name) bind_column(lapply(tables, `[[`, name)))
}

bind_column <- function(parts) {
  if (is.list(parts[[1]])) {
    return(do.call(c, parts))
  }
  bound <- .Call(c_qm_text_columns_bind, parts)
  if (is.null(bound)) unlist(parts, use.names = FALSE) else bound
}

# `messages`: per file, the message of its error or `NA`; the files that
# the walks set aside (see expand_paths()) failed too.
with_errors <- function(value, files, messages, call) {
  failed <- !is.na(messages)
  skipped <- attr(files, "skipped")
  if (is.null(skipped)) skipped <- no_skipped()
  attr(value, "errors") <- new_data_frame(list(
    path = c(as.character(skipped$path), as.character(files[failed])),
    message = c(as.character(skipped$message), as.character(messages[failed]))
  ), nrow(skipped) + sum(failed))
  count <- nrow(skipped) + sum(failed)
  if (count > 0) {
    warning(warningCondition(sprintf(
      "%d of %d files failed; their errors are in `attr(, \"errors\")`.",
      count, length(files) + nrow(skipped)
    ), class = "quillmoss_files_warning", call = call))
  }
  value
}

# --- results larger than memory ---------------------------------------------------

check_into <- function(into, table, call) {
  if (is.null(into)) {
    if (!is.null(table)) abort("`table` is for `into` a database connection; `into` is NULL.", call)
    return(invisible())
  }
  if (methods::is(into, "DBIConnection")) {
    if (!requireNamespace("DBI", quietly = TRUE)) {
      abort("Writing into a database connection needs the DBI package.", call)
    }
    check_string(table, "table", call)
    if (!nzchar(table) || !validUTF8(table)) {
      abort(sprintf("`table` must be a table name, not %s.", describe(table)), call)
    }
    return(invisible())
  }
  if (!is.null(table)) abort("`table` is for `into` a database connection, not a folder.", call)
  check_paths(into, "into", call, single = TRUE)
  if (file.exists(into) && !dir.exists(into)) {
    abort(sprintf("`into` must be a folder; %s is a file.", encodeString(into, quote = "\"")), call,
      class = "quillmoss_file_error")
  }
  if (length(list.files(into, "^part-[0-9]+[.]rds$")) > 0) {
    abort(sprintf("`into` (%s) already holds the chunks of a table: give an empty or new folder.",
      encodeString(into, quote = "\"")), call, class = "quillmoss_file_error")
  }
  invisible()
}

# The files' table made chunk by chunk by `run_chunk` and written as each
# chunk is done; the count of rows, with the errors of every chunk.
files_into <- function(files, into, table, call, run_chunk) {
  size <- getOption("quillmoss.into_chunk", 500)
  if (!is_whole(size, 1, 1e9)) size <- 500
  database <- methods::is(into, "DBIConnection")
  if (!database) dir.create(into, recursive = TRUE, showWarnings = FALSE)
  starts <- seq.int(1L, max(1L, length(files)), by = size)
  rows <- matches <- 0L
  messages <- rep(NA_character_, length(files))
  for (k in seq_along(starts)) {
    part <- seq.int(starts[[k]], min(length(files), starts[[k]] + size - 1L))
    if (length(files) == 0) part <- integer()
    chunk <- files[part]
    attr(chunk, "encoding") <- attr(files, "encoding")[part]
    attr(chunk, "skipped") <- no_skipped()
    found <- withCallingHandlers(run_chunk(chunk), quillmoss_files_warning = function(w) {
      invokeRestart("muffleWarning")
    })
    failed <- attr(found, "errors")
    messages[part][match(failed$path, files[part])] <- failed$message
    # A plain data frame of plain columns: the lazy text column is read
    # here, a chunk at a time. The other columns are plain vectors already,
    # and are written as they are: a copy of each was a third of the peak.
    values <- new_data_frame(lapply(unclass(found), function(column) {
      if (is.character(column)) column[seq_along(column)] else column
    }), nrow(found))
    # Match numbers go on from chunk to chunk, as from file to file.
    if (!is.null(values$match) && nrow(values) > 0) {
      values$match <- values$match + matches
      matches <- max(values$match)
    }
    if (database) {
      DBI::dbWithTransaction(into, DBI::dbWriteTable(into, table, values, append = TRUE))
    } else {
      target <- file.path(into, sprintf("part-%05d.rds", k))
      temporary <- tempfile("part-", tmpdir = into, fileext = ".tmp")
      saveRDS(values, temporary)
      if (!file.rename(temporary, target)) {
        unlink(temporary)
        abort(sprintf("Could not write %s.", encodeString(target, quote = "\"")), call,
          class = "quillmoss_file_error")
      }
    }
    rows <- rows + nrow(values)
    rm(found, values)
    # The chunk's table is garbage now; collected before the next chunk is
    # made, its memory is the next one's. Left to R's own collections, it
    # can still be held while the next table grows (R lets its heap grow
    # before it collects), and the peak is two chunks'.
    invisible(gc(verbose = FALSE))
  }
  with_errors(rows, files, messages, call)
}
