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
    abort(restored_message(arg, "was", "parse the text again"), call)
  }
}

# Node functions are called once per node, often in loops: one native call
# vouches for an intact node of a live tree, and only a node that fails it
# is examined here, field by field, to say what is wrong. Fields are read
# with .subset2(), which skips the S3 dispatch that `$` tries on a classed
# list.
check_node <- function(x, arg = "node", call = sys.call(-1)) {
  if (.Call(c_node_object_ok, x)) {
    return(invisible())
  }
  if (!inherits(x, "quillmoss_node")) {
    check_class(x, "quillmoss_node", arg, call)
  }
  value <- .subset2(x, "value")
  tree <- .subset2(x, "tree")
  shift <- .subset2(x, "shift")
  # The largest R integer, written out: looking up .Machine here would cost
  # a node function a tenth of its time.
  if (!is.raw(value) || length(value) != 32L || !inherits(tree, "quillmoss_tree") ||
    !is.numeric(shift) || length(shift) != 1L || is.na(shift) || shift < 0 ||
    shift > 2147483647) {
    abort(sprintf("`%s` is a damaged quillmoss_node: its fields were changed.", arg), call)
  }
  if (is_cleared(.subset2(tree, "handle"))) {
    abort(restored_message(arg, "belongs to a tree that was", "parse the text again"), call)
  }
}

check_parser <- function(x, arg = "parser", call = sys.call(-1)) {
  check_class(x, "quillmoss_parser", arg, call)
  if (is_cleared(x$handle)) {
    abort(restored_message(arg, "was", "make a new one with parser_new()"), call)
  }
}

check_cursor <- function(x, arg = "cursor", call = sys.call(-1)) {
  check_class(x, "quillmoss_cursor", arg, call)
  if (is_cleared(x$handle)) {
    abort(restored_message(arg, "was", "make a new one with cursor_new()"), call)
  }
}

check_query <- function(x, arg = "query", call = sys.call(-1)) {
  check_class(x, "quillmoss_query", arg, call)
  if (is_cleared(x$handle)) {
    abort(restored_message(arg, "was", "compile it again with query_new()"), call)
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
  # enc2utf8() would turn invalid bytes of a UTF-8 session into "<ff>"
  # escapes, and so silently parse another text.
  native_utf8 <- Encoding(x) == "unknown" && l10n_info()[["UTF-8"]]
  if (Encoding(x) == "bytes" || (native_utf8 && !validUTF8(x))) {
    abort(sprintf("`%s` must be valid UTF-8 text.", arg), call)
  }
  x <- enc2utf8(x)
  if (!validUTF8(x)) {
    abort(sprintf("`%s` must be valid UTF-8 text.", arg), call)
  }
  x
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
