# Source text on the console: the one escaping of what would act on a
# terminal, the tables whose text cells print on one line, and str() of
# nodes and trees.

#' Source text on the console
#'
#' Code from elsewhere can hold characters that act on a terminal when it is
#' printed: escape sequences that move the cursor, clear the screen or
#' retitle the window, and the bidirectional embedding, override and
#' isolate characters that make code read differently from what it is.
#' Wherever quillmoss shows source text on the console (printing trees,
#' nodes, node lists, tables of captures, of files and of descendants,
#' documents, and `highlight(format = "ansi")`), such characters are
#' written visibly, in one form:
#'
#' * every control character below U+0020 except tab and newline, DEL
#'   (U+007F) and the C1 controls U+0080 to U+009F are written `\uXXXX`
#'   with four lower-case hex digits: ESC shows as `\u001b`, a carriage
#'   return as `\u000d`;
#' * so are the bidi characters U+202A to U+202E and U+2066 to U+2069
#'   (`\u202e` for the right-to-left override);
#' * a byte that is not part of valid UTF-8 shows as `\xNN`.
#'
#' Nothing else changes, and a backslash of the text is not doubled: the
#' form is for reading, not for parsing back. Where a text is shown on one
#' line (a cell of a table, the text after a node), its line breaks and
#' tabs show as `\n` and `\t` too, and a text longer than the room left
#' ends with `…`.
#'
#' Only what is printed changes: [tree_text()], [node_text()], the columns
#' of every table and HTML output are exactly the text.
#'
#' @section Tables:
#' [query_captures()], [query_files()], [descendants_files()],
#' [node_descendants()] and [query_document()] return data frames of class
#' `quillmoss_table` (a subclass of `data.frame`: subsetting, `$`, `rbind()`
#' and every data frame function work on them as before). Printing one
#' shows each text cell on one line, cut to fit the console's width
#' (`getOption("width")`), however long the text. `as.data.frame()` gives
#' the plain data frame, which prints every cell in full.
#'
#' @examplesIf requireNamespace("quillmoss.r", quietly = TRUE)
#' # A string that would retitle the terminal window, and a comment whose
#' # end would be shown reversed.
#' esc <- intToUtf8(27)
#' bel <- intToUtf8(7)
#' code <- paste0('x <- "', esc, ']0;a new title', bel, '"  # ', intToUtf8(0x202e), "reversed\n")
#' tree <- parse_text(code, quillmoss.r::language())
#' tree_root(tree)
#' highlight(code, "r")
#'
#' # The data is the text itself.
#' identical(tree_text(tree), code)
#'
#' # A table whose text cells are long prints one line a row.
#' long <- parse_text(strrep("f(x, y)\n", 200), quillmoss.r::language())
#' head(node_descendants(tree_root(long)), 3)
#' @name quillmoss_console
NULL

# Source text on its way to the console, in the one form documented in
# ?quillmoss_console: every character that would act on a terminal
# (controls, DEL, C1 controls, bidi embeddings, overrides and isolates)
# written as `\uXXXX`, a byte of invalid UTF-8 as `\xNN`. With `line`,
# line breaks and tabs too (as `\n` and `\t`), and the result cut to
# `width` display columns, ending with an ellipsis where it was cut.
# Data never goes through this: only what is printed does.
console_text <- function(x, line = FALSE, width = NULL, ellipsis = NULL) {
  x <- as.character(x)
  if (!line || is.null(width)) {
    return(.Call(c_qm_console_text, x, line))
  }
  width <- max(as.integer(width), 2L)
  if (is.null(ellipsis)) {
    ellipsis <- if (l10n_info()[["UTF-8"]]) "\u2026" else "..."
  }
  # A text far longer than the width is cut before it is escaped: escapes
  # only lengthen it, so the characters past 4 * width never show (zero
  # width characters aside, which only make the cut earlier).
  keep <- 4L * width + 8L
  long <- !is.na(x) & validUTF8(x) & nchar(x, "chars", allowNA = TRUE) > keep
  long[is.na(long)] <- FALSE
  x[long] <- substr(x[long], 1L, keep)
  shown <- .Call(c_qm_console_text, x, TRUE)
  wide <- !is.na(shown) & (long | nchar(shown, "width", allowNA = TRUE) > width)
  wide[is.na(wide)] <- FALSE
  room <- width - nchar(ellipsis, "width")
  shown[wide] <- vapply(which(wide), function(i) {
    paste0(cut_to_width(x[[i]], shown[[i]], room), ellipsis)
  }, "")
  shown
}

# The longest start of a text's one-line form that takes at most `width`
# display columns, cut between characters of the text, so that no escape
# is cut in half.
cut_to_width <- function(text, shown, width) {
  if (!validUTF8(text)) {
    # Only the escaped form is known to be characters: cut it, then drop
    # what is left of an escape cut short.
    cut <- substr(shown, 1L, width)
    return(sub("\\\\(u[0-9a-f]{0,3}|x[0-9a-f]?)?$", "", cut))
  }
  pieces <- .Call(c_qm_console_text, strsplit(text, "", fixed = TRUE)[[1]], TRUE)
  fits <- cumsum(nchar(pieces, "width")) <= width
  paste(pieces[fits], collapse = "")
}

# --- tables -------------------------------------------------------------------------

new_table <- function(x) {
  class(x) <- c("quillmoss_table", "data.frame")
  x
}

#' @export
as.data.frame.quillmoss_table <- function(x, ...) {
  class(x) <- "data.frame"
  x
}

# Every cell as it shows on one line: character columns escaped and cut to
# fit the console, list columns by their format() method, the others as a
# data frame formats them. The text cells take the room the other columns
# leave, and never less than would fit on a line of their own.
#' @export
format.quillmoss_table <- function(x, ..., width = getOption("width")) {
  plain <- as.data.frame(x)
  labels <- console_text(row.names(plain), line = TRUE)
  label_width <- max(nchar(c("", labels), "width"))
  alone <- max(width - label_width - 1, 10)
  character_column <- vapply(plain, is.character, logical(1))
  cells <- lapply(names(plain), function(name) {
    column <- plain[[name]]
    if (is.character(column)) {
      return(NULL)
    }
    shown <- if (is.list(column)) format(column) else format(column, ...)
    console_text(as.character(shown), line = TRUE, width = alone)
  })
  names(cells) <- names(plain)
  column_width <- function(name) max(nchar(c(name, cells[[name]]), "width"), 0) + 1
  taken <- sum(vapply(names(plain)[!character_column], column_width, numeric(1)))
  # "text" is the column that can be long; the others (types, names, paths)
  # are short as a rule and take what they need first.
  texts <- names(plain)[character_column]
  for (name in setdiff(texts, "text")) {
    cells[[name]] <- console_text(plain[[name]], line = TRUE, width = alone)
    taken <- taken + column_width(name)
  }
  if ("text" %in% texts) {
    room <- max(width - label_width - taken - 1, min(20, alone))
    cells[["text"]] <- console_text(plain[["text"]], line = TRUE, width = min(room, alone))
  }
  cells <- lapply(cells, function(column) ifelse(is.na(column), "<NA>", column))
  shown <- new_data_frame(cells, nrow(plain))
  attr(shown, "row.names") <- labels
  shown
}

#' @export
print.quillmoss_table <- function(x, ..., right = TRUE, max = NULL) {
  rows <- nrow(x)
  limit <- if (is.null(max)) getOption("max.print", 99999L) else max
  keep <- min(rows, max(limit %/% max(length(x), 1L), 1L))
  shown <- if (keep < rows) x[seq_len(keep), , drop = FALSE] else x
  if (length(x) == 0 || rows == 0) {
    print(as.data.frame(shown), ...)
  } else {
    cat(table_lines(format(shown), right, getOption("width")), sep = "\n")
  }
  if (keep < rows) {
    cat(sprintf(" [ omitted %d rows (max.print) ]\n", rows - keep))
  }
  invisible(x)
}

# The lines of a table of one-line cells: columns padded to their widest
# cell, as many on a line as fit in `width`, the rest in blocks below, as
# print.data.frame() lays them out.
table_lines <- function(cells, right, width) {
  pad <- function(x, to, left) {
    space <- strrep(" ", pmax(to - nchar(x, "width"), 0))
    if (left) paste0(x, space) else paste0(space, x)
  }
  labels <- attr(cells, "row.names")
  label_width <- max(nchar(c("", labels), "width"))
  labels <- pad(labels, label_width, TRUE)
  names <- console_text(names(cells), line = TRUE, width = max(width - label_width - 1, 10))
  columns <- lapply(seq_along(cells), function(j) {
    to <- max(nchar(c(names[[j]], cells[[j]]), "width"))
    c(pad(names[[j]], to, !right), pad(cells[[j]], to, !right))
  })
  widths <- vapply(columns, function(column) nchar(column[[1]], "width"), numeric(1))
  lines <- character()
  j <- 1
  while (j <= length(columns)) {
    used <- label_width + 1 + widths[[j]]
    last <- j
    while (last < length(columns) && used + 1 + widths[[last + 1]] <= width) {
      last <- last + 1
      used <- used + 1 + widths[[last]]
    }
    block <- do.call(paste, c(list(c(strrep(" ", label_width), labels)), columns[j:last]))
    lines <- c(lines, sub(" +$", "", block))
    j <- last + 1
  }
  lines
}

# --- str() of nodes and trees ---------------------------------------------------

# One line for str(): type, range and the start of the text, never the
# fields of the object (its raw value and seal mean nothing to a reader).
str_line <- function(what, text) {
  cat(" ", what, " ", text, "\n", sep = "")
  invisible()
}

#' @export
str.quillmoss_node <- function(object, ...) {
  shown <- node_for_display(object, FALSE)
  if (!inherits(shown, "quillmoss_node")) {
    return(str_line("quillmoss_node", "(restored from a saved workspace or damaged)"))
  }
  label <- node_labels(shown)
  str_line("quillmoss_node", paste(label, snippet(node_text(shown), max(getOption("width") - nchar(label) - 18, 10))))
}

#' @export
str.quillmoss_node_list <- function(object, ...) {
  shown <- node_for_display(object, TRUE)
  n <- length(object)
  head <- sprintf("quillmoss_node_list [1:%d]", n)
  if (!inherits(shown, "quillmoss_node_list")) {
    return(str_line(head, "(restored from a saved workspace or damaged)"))
  }
  first <- shown[seq_len(min(n, 3L))]
  parts <- ifelse(node_is_null(first), "NULL", paste(node_labels(first), snippet(node_text(first), 20)))
  line <- paste0(paste(parts, collapse = ", "), if (n > 3) ", ..." else "")
  str_line(head, snippet(line, max(getOption("width") - nchar(head) - 2, 10)))
}

#' @export
str.quillmoss_tree <- function(object, ...) {
  problem <- tree_revival_problem(object)
  if (!is.null(problem)) {
    return(str_line("quillmoss_tree", "(restored from a saved workspace)"))
  }
  root <- tree_root(object)
  head <- sprintf("quillmoss_tree %s, %d bytes:", object$language$name, nchar(object$text, "bytes"))
  label <- node_labels(root)
  str_line(head, paste(label, snippet(node_text(root), max(getOption("width") - nchar(head) - nchar(label) - 4, 10))))
}

#' @export
as.character.quillmoss_node <- function(x, ...) node_text(x)

#' @export
as.character.quillmoss_node_list <- function(x, ...) node_text(x)
