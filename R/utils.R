# Argument checks and small helpers shared by every family.
#
# Every check takes the call of the user's function (by default the caller of
# the check), so that an error names `node_child()` rather than a helper or
# `.Call`. The native routines refuse what would crash them, but only the R
# layer knows which argument the user gave and what it should have been.

the <- new.env(parent = emptyenv())

.onLoad <- function(libname, pkgname) {
  # identical() compares the addresses of external pointers: a handle that
  # R restored from a saved workspace, or that a finalizer cleared, is
  # identical to a fresh null pointer.
  the$null_pointer <- methods::new("externalptr")
}

is_cleared <- function(handle) {
  typeof(handle) != "externalptr" || identical(handle, the$null_pointer)
}

abort <- function(message, call, class = NULL) {
  stop(errorCondition(message, class = c(class, "quillmoss_error"), call = call))
}

# What the user gave, in words, for "`x` must be ..., not <what>.".
describe <- function(x) {
  if (is.null(x)) {
    return("NULL")
  }
  if (is.object(x)) {
    if (is.data.frame(x)) {
      return("a data frame")
    }
    if (is.factor(x)) {
      return("a factor")
    }
    return(paste0(article(class(x)[[1]]), " ", class(x)[[1]], " object"))
  }
  type <- typeof(x)
  vector_words <- c(
    logical = "logical vector", integer = "integer vector",
    double = "double vector", complex = "complex vector",
    character = "character vector", raw = "raw vector", list = "list"
  )
  if (type %in% names(vector_words)) {
    words <- vector_words[[type]]
    if (length(x) == 0) {
      return(paste("an empty", words))
    }
    if (length(x) == 1 && type != "list") {
      if (is.na(x)) {
        return(if (type == "logical") "`NA`" else paste0(article(type), " ", type, " `NA`"))
      }
      return(switch(type,
        logical = if (x) "`TRUE`" else "`FALSE`",
        integer = ,
        double = paste("the number", format(x)),
        character = paste("the string", encodeString(x, quote = "\"")),
        paste0(article(words), " ", words, " of length 1")
      ))
    }
    return(paste0(article(words), " ", words, " of length ", length(x)))
  }
  switch(type,
    closure = ,
    builtin = ,
    special = "a function",
    environment = "an environment",
    externalptr = "an external pointer",
    symbol = "a symbol",
    language = "a call",
    paste("an object of type", type)
  )
}

article <- function(word) if (grepl("^[aeiouAEIOU]", word)) "an" else "a"

# --- argument checks ---------------------------------------------------------

check_class <- function(x, class, arg, call) {
  if (!inherits(x, class)) {
    abort(sprintf("`%s` must be a %s, not %s.", arg, class, describe(x)), call)
  }
}

restored_message <- function(arg, what, remedy) {
  sprintf("`%s` %s restored from a saved workspace or freed; %s.", arg, what, remedy)
}

check_tree <- function(x, arg = "tree", call = sys.call(-1)) {
  check_class(x, "quillmoss_tree", arg, call)
  text <- .subset2(x, "text")
  if (!is.character(text) || length(text) != 1L || is.na(text)) {
    abort(sprintf("`%s` is a damaged quillmoss_tree: its fields were changed.", arg), call)
  }
  if (is_cleared(x$handle)) {
    if (!identical(.Call(c_qm_handle_kind, x$handle), "tree")) {
      abort(restored_message(arg, "was", "parse the text again"), call)
    }
    problem <- tree_revival_problem(x)
    if (!is.null(problem)) {
      abort(revival_message(arg, problem), call)
    }
  }
  check_handle_kind(x$handle, "tree", arg, call)
}

# The native routines vouch for node objects and node lists themselves
# (src/nodes.cpp); this is the same check for the functions that do more in
# R first. `lists`: whether a quillmoss_node_list is welcome too. Gives the
# node to use: `x`, or for a node restored from a saved workspace, the node
# found again in its tree.
check_node <- function(x, arg = "node", call = sys.call(-1), lists = FALSE) {
  problem <- .Call(c_qm_node_problem, x, lists)
  if (problem == 3L) {
    return(node_revived(x, arg, lists, call))
  }
  if (problem != 0L) {
    node_refused(x, arg, problem, lists, call)
  }
  x
}

# What is wrong with a node argument, in the user's terms, by the problem
# code of the native check; the native routines call this too, from inside
# the user's function, which `call` then names.
node_refused <- function(x, arg, problem, lists = TRUE, call = if (sys.nframe() > 1L) sys.call(-1L)) {
  what <- if (inherits(x, "quillmoss_node_list")) "quillmoss_node_list" else "quillmoss_node"
  message <- switch(problem,
    sprintf(
      "`%s` must be a quillmoss_node%s, not %s.", arg,
      if (lists) " or a quillmoss_node_list" else "", describe(x)
    ),
    sprintf("`%s` is a damaged %s: its fields were changed.", arg, what),
    restored_message(arg, "belongs to a tree that was", "parse the text again"),
    sprintf("`%s` is refused: this node's tree was replaced or its value changed.", arg),
    sprintf(
      "`%s` can't be found again in its restored tree: the tree was saved without the record of its nodes (with `version = 2`, or by an older quillmoss).",
      arg
    ),
    sprintf(
      "`%s` can't be found again in its restored tree: the tree's text no longer parses into the tree that was saved (was its grammar package updated?).",
      arg
    ),
    sprintf("`%s` can't be found again in its restored tree: the tree as saved has no such node (its value was changed).", arg)
  )
  abort(message, call)
}

check_parser <- function(x, arg = "parser", call = sys.call(-1)) {
  check_class(x, "quillmoss_parser", arg, call)
  if (is_cleared(x$handle)) {
    abort(restored_message(arg, "was", "make a new one with parser_new()"), call)
  }
  check_handle_kind(x$handle, "parser", arg, call)
}

check_cursor <- function(x, arg = "cursor", call = sys.call(-1)) {
  check_class(x, "quillmoss_cursor", arg, call)
  if (is_cleared(x$handle)) {
    abort(restored_message(arg, "was", "make a new one with cursor_new()"), call)
  }
  check_handle_kind(x$handle, "cursor", arg, call)
}

check_query <- function(x, arg = "query", call = sys.call(-1)) {
  check_class(x, "quillmoss_query", arg, call)
  if (is_cleared(x$handle)) {
    if (!identical(.Call(c_qm_handle_kind, x$handle), "query")) {
      abort(restored_message(arg, "was", "compile it again with query_new()"), call)
    }
    problem <- query_revival_problem(x)
    if (!is.null(problem)) {
      abort(revival_message(arg, problem), call)
    }
  }
  check_handle_kind(x$handle, "query", arg, call)
}

# A handle field that holds a handle of another kind would reach the
# runtime as the wrong object: the native routines refuse it, and this says
# so in the user's terms first.
check_handle_kind <- function(handle, kind, arg, call) {
  given <- .Call(c_qm_handle_kind, handle)
  if (!identical(given, kind)) {
    what <- switch(given,
      untagged = "an untagged external pointer",
      other = "an external pointer of another package",
      paste(article(given), given, "handle")
    )
    abort(sprintf("`%s` is a damaged quillmoss_%s: its handle is %s.", arg, kind, what), call)
  }
}

check_string <- function(x, arg, call = sys.call(-1)) {
  if (!is.character(x) || length(x) != 1 || is.na(x)) {
    abort(sprintf("`%s` must be a single string, not %s.", arg, describe(x)), call)
  }
}

check_strings <- function(x, arg, call = sys.call(-1)) {
  if (!is.character(x) || anyNA(x)) {
    abort(sprintf("`%s` must be a character vector without `NA`, not %s.", arg, describe(x)), call)
  }
}

check_flag <- function(x, arg, call = sys.call(-1)) {
  if (!is.logical(x) || length(x) != 1 || is.na(x)) {
    abort(sprintf("`%s` must be `TRUE` or `FALSE`, not %s.", arg, describe(x)), call)
  }
}

is_whole <- function(x, min, max) {
  is.numeric(x) && !is.object(x) && !anyNA(x) && all(x >= min & x <= max & x == trunc(x))
}

# A 1-based index of a child (or of a pattern). Indices above the count are
# no error: they ask for an absent child, which is NULL.
check_index <- function(x, arg = "i", call = sys.call(-1)) {
  if (length(x) != 1 || !is_whole(x, 1, .Machine$integer.max)) {
    abort(sprintf("`%s` must be a positive whole number, not %s.", arg, describe(x)), call)
  }
}

check_indices <- function(x, arg = "i", call = sys.call(-1)) {
  if (!is_whole(x, 1, .Machine$integer.max)) {
    abort(sprintf("`%s` must be a vector of positive whole numbers, not %s.", arg, describe(x)), call)
  }
}

# Byte offsets, rows and columns: 0-based, and within R's integers, which
# is where the native routines read them.
check_position <- function(x, arg, call = sys.call(-1)) {
  if (length(x) != 1 || !is_whole(x, 0, .Machine$integer.max)) {
    abort(sprintf("`%s` must be a whole number from 0 (a 0-based position), not %s.", arg, describe(x)), call)
  }
}

check_point <- function(x, arg, call = sys.call(-1)) {
  if (length(x) != 2 || !is_whole(x, 0, .Machine$integer.max)) {
    abort(sprintf("`%s` must be a point: two whole numbers from 0, row and column, not %s.", arg, describe(x)), call)
  }
}

# Text handed to the runtime: one string, UTF-8 bytes. The tree keeps the
# converted string, so every later slice indexes the bytes that were parsed.
# A raw vector is read as a file's bytes are (decode_source()): a string
# cannot hold a NUL, so that is where a NUL can come from.
as_source_text <- function(x, arg = "text", call = sys.call(-1)) {
  if (is.raw(x) && !is.object(x)) {
    return(decode_source(x, "UTF-8", sprintf("`%s`", arg), call))
  }
  check_string(x, arg, call)
  encoding <- Encoding(x)
  if (encoding == "bytes") {
    abort(sprintf("`%s` must be valid UTF-8 text.", arg), call)
  }
  if (encoding == "latin1" || (encoding == "unknown" && !native_is_utf8())) {
    x <- enc2utf8(x)
  }
  # A string of UTF-8 bytes is taken as it is: enc2utf8() would turn invalid
  # bytes of a UTF-8 session into "<ff>" escapes, and the UTF-8 bytes of a
  # native string in a C locale into "<c3><a9>", and so parse another text.
  if (!validUTF8(x)) {
    abort(sprintf("`%s` must be valid UTF-8 text.", arg), call)
  }
  Encoding(x) <- "UTF-8"
  x
}

# Whether strings in the session's own encoding hold UTF-8 bytes: in a UTF-8
# locale, and in a C or POSIX one, which names no encoding beyond ASCII, so
# that the bytes beyond it that R reads in (from files, the console, a
# parse of R code) are almost always UTF-8. A native string of a session in
# latin1, or in another encoding, is converted.
native_is_utf8 <- function() {
  info <- l10n_info()
  codeset <- if (is.null(info[["codeset"]])) "" else toupper(info[["codeset"]])
  isTRUE(info[["UTF-8"]]) ||
    (!isTRUE(info[["MBCS"]]) && !isTRUE(info[["Latin-1"]]) &&
      codeset %in% c("", "ANSI_X3.4-1968", "ASCII", "US-ASCII"))
}

# A data frame built without data.frame(), so that list columns of nodes
# stay as they are.
new_data_frame <- function(columns, n = length(columns[[1]])) {
  structure(columns, class = "data.frame", row.names = .set_row_names(n))
}

# --- list columns ----------------------------------------------------------------
# Lists of nodes, of capture tables and of predicates get a class so that a
# data frame holding them prints one readable cell per row, and keep it when
# rows are subset.

new_list_column <- function(x, class) {
  structure(x, class = c(class, "quillmoss_list", "list"))
}

#' @export
`[.quillmoss_list` <- function(x, i) {
  new_list_column(unclass(x)[i], class(x)[[1]])
}

#' @export
print.quillmoss_list <- function(x, ...) {
  if (length(x) == 0) {
    cat("<", class(x)[[1]], "> (empty)\n", sep = "")
  } else {
    lines <- format(x)
    cat(paste0(format(paste0("[", seq_along(lines), "]")), " ", lines), sep = "\n")
  }
  invisible(x)
}

# --- text for display ------------------------------------------------------------

# The start of a text on one line, at most `width` characters; escaped
# unless it is on one line already and meant to be read as written.
snippet <- function(text, width, escape = TRUE) {
  if (escape) {
    text <- encodeString(text)
  }
  if (nchar(text, "width") > width) {
    text <- paste0(substr(text, 1, max(width - 3, 1)), "...")
  }
  text
}

format_range <- function(start, end) {
  sprintf("[%d, %d] - [%d, %d]", start[[1]], start[[2]], end[[1]], end[[2]])
}
