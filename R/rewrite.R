# Rewrites: the matches of a pattern replaced by a template or a function,
# edits applied to texts and files, re-indentation, unified diffs, and the
# one writer of users' files.

#' Rewrite code
#'
#' `rewrite()` replaces each match of a pattern ([pattern_new()]) in a text
#' or tree; `rewrite_files()` does the same over files and directories and
#' gives the changes as a diff, writing them only when asked.
#'
#' @section Replacements:
#' `replacement` is either a template, code with the pattern's
#' metavariables (`"is.na($X)"`, `"vapply($$$ARGS, FUN.VALUE = logical(1))"`),
#' or a function of one match that returns its new text (or `NA` or `NULL`
#' to leave it as it is). The function is given a list: `text`, `line`,
#' `column`, one element per named metavariable (its text; for a `$$$`
#' one the texts of its nodes), and `node`, the node of the match (to look
#' at its context, during the call only). In a template, `$$$NAME` stands for the
#' source text from the first of its nodes to the last, separators and
#' comments included; when it holds no node, a comma and the spaces next to
#' it go with it (`vapply($$$A, FUN.VALUE = x)` gives `vapply(FUN.VALUE =
#' x)`).
#'
#' @section Layout:
#' Everything outside the matches keeps every byte. A replacement that
#' spans several lines is re-indented: its lines after the first start with
#' the indentation of the line the match starts on, and a metavariable's
#' text that spans several lines keeps its lines' indentation relative to
#' that line, moved to where the template puts it.
#'
#' @section Overlaps and nesting:
#' When matches overlap, or one lies inside another, the outer one (the one
#' that starts first, the longer one of two that start together) is
#' rewritten and the others are listed in `skipped`. With `nested = TRUE`, a
#' match that lies inside a metavariable of another is rewritten first, and
#' the outer rewrite (a template, or a function in the texts it is given)
#' takes its new text: `is.na(is.na(x))` from
#' `x == NA == NA` rewritten by `$X == NA` -> `is.na($X)`.
#'
#' @section Files:
#' `rewrite_files()` reads and matches the files as [query_files()] does,
#' on its threads and workers, and then applies the edits of each file to the text it
#' read. Every changed text is parsed again: a file whose new tree has more
#' syntax errors (`ERROR` or missing nodes) than the old one is refused. The
#' result, a `quillmoss_diff`, holds a unified diff per changed file;
#' `print()` shows it (coloured in a terminal that takes colours) and names
#' the files refused and why; `writeLines(diff, "changes.patch")` writes a
#' patch that `git apply` takes (paths relative to the working directory,
#' as `a/` and `b/`).
#'
#' With `write = TRUE`, each accepted file is written back: into a temporary
#' file in the same directory, then renamed over the file, so that a reader
#' sees the old file or the new one and never a half-written one. The file
#' keeps its encoding, its byte-order mark, its line ends (a file with CRLF
#' line ends keeps them: the edits replace text between line ends), whether
#' it ends with a newline, and its permissions; a symbolic link stays a link
#' and its target is written. A file whose bytes changed since it was read
#' is not written, and neither is one whose new text its encoding cannot
#' hold.
#'
#' @param x A text (a single string), a `quillmoss_tree` or a
#'   `quillmoss_node` (whose tree's text is rewritten, within the node).
#' @param pattern A `quillmoss_pattern`.
#' @param replacement A template (a single string) or a function; see
#'   Replacements.
#' @param nested Whether to rewrite matches inside other matches'
#'   metavariables first.
#' @param paths Paths of files and directories, as in [query_files()].
#' @param write Whether to write the changed files.
#' @param context Lines of context around each change in the diff.
#' @param encoding,timeout As in [query_files()].
#' @inheritParams files
#' @return `rewrite()`: a `quillmoss_rewrite`, a list with `text` (the new
#'   text), `edits` (a data frame with one row per change: `start_byte`,
#'   `old_end_byte`, `new_end_byte`, `start_row`, `start_col`,
#'   `old_end_row`, `old_end_col`, `new_end_row`, `new_end_col`, `old_text`
#'   and `new_text`, from the last change in the text to the first, so that
#'   each row, given in turn to [parser_reparse()] as `edit`, fits the text
#'   the rows before it made) and `skipped` (the matches not rewritten:
#'   `start_byte`, `end_byte`, `line`, `column`, `text`, `reason`).
#'
#'   `rewrite_files()`: a `quillmoss_diff`, a character vector with one
#'   unified diff per changed file, with the attribute `files`: a data frame
#'   with one row per file that had a match: `file`, `status` (`"changed"`,
#'   `"written"`, `"unchanged"` or `"refused"`), `message` (why a file was
#'   refused), `edits` and `skipped` (how many changes were made and
#'   left out); and the attribute `errors` as in [query_files()].
#' @examplesIf requireNamespace("quillmoss.r", quietly = TRUE)
#' r <- language_load("r")
#' result <- rewrite("if (x == NA) y <- f(a)$b == NA", pattern_new(r, "$X == NA"), "is.na($X)")
#' result$text
#' result$edits[c("start_byte", "old_text", "new_text")]
#'
#' # A function of each match.
#' rewrite("T & F", pattern_new(r, "T"), function(m) "TRUE")$text
#'
#' # Multi-line code keeps its layout.
#' code <- "f <- function(x) {\n  sapply(x,\n         g)\n}\n"
#' cat(rewrite(code, pattern_new(r, "sapply($$$A)"), "vapply($$$A, FUN.VALUE = numeric(1))")$text)
#'
#' # Files: a diff first.
#' dir <- tempfile()
#' dir.create(dir)
#' writeLines(c("if (x == NA) {", "  y == NA", "}"), file.path(dir, "a.R"))
#' diff <- rewrite_files(dir, pattern_new(r, "$X == NA"), "is.na($X)")
#' diff
#' rewrite_files(dir, pattern_new(r, "$X == NA"), "is.na($X)", write = TRUE)
#' readLines(file.path(dir, "a.R"))
#' @name rewrite
NULL

#' @rdname rewrite
#' @export
rewrite <- function(x, pattern, replacement, nested = FALSE) {
  call <- sys.call()
  check_pattern_object(pattern, "pattern", call)
  replacement <- check_replacement(replacement, pattern, call)
  check_flag(nested, "nested", call)
  node <- as_search_node(x, pattern$language, "x", call)
  check_query_language(pattern, node, call)
  text <- .subset2(.subset2(node, "tree"), "text")
  matches <- node_matches(pattern, node, pattern$metavariables, call)
  planned <- plan_rewrites(matches, text, replacement, nested, pattern$language)
  applied <- apply_edits(text, planned$edits)
  structure(
    list(text = applied$text, edits = applied$table, skipped = planned$skipped),
    class = "quillmoss_rewrite"
  )
}

#' @rdname rewrite
#' @export
rewrite_files <- function(paths, pattern, replacement, write = FALSE, nested = FALSE, context = 3L,
                          encoding = "UTF-8", timeout = Inf, threads = NULL) {
  call <- sys.call()
  check_pattern_object(pattern, "pattern", call)
  replacement <- check_replacement(replacement, pattern, call)
  check_flag(write, "write", call)
  check_flag(nested, "nested", call)
  check_context(context, call)
  check_files_args(paths, encoding, timeout, call)
  threads <- files_threads(threads, call)
  files <- expand_paths(paths, pattern$language, call, encoding, from_description = missing(encoding))
  extra <- list(
    metavariables = pattern$metavariables, replacement = replacement, nested = nested,
    context = context, keep_text = write
  )
  found <- run_files(files, pattern$language, pattern, encoding, timeout, call,
    per_file = "rewrite_file_table", extra = extra, threads = threads
  )
  results <- file_results_from_table(found)
  if (write) {
    # Each file is written in the encoding it was read in.
    encodings <- attr(files, "encoding")
    read_in <- if (is.null(encodings)) rep(encoding, nrow(results)) else encodings[match(results$file, files)]
    results <- write_results(results, read_in, call)
  }
  new_diff(results, attr(found, "errors"))
}

check_replacement <- function(replacement, pattern, call) {
  if (is.function(replacement)) {
    return(replacement)
  }
  if (!is.character(replacement) || length(replacement) != 1 || is.na(replacement)) {
    abort(sprintf(
      "`replacement` must be a template (a single string) or a function of a match, not %s.",
      describe(replacement)
    ), call)
  }
  replacement <- as_source_text(replacement, "replacement", call)
  used <- template_pieces(replacement)$name
  used <- used[!is.na(used)]
  if (any(used %in% c("", "_"))) {
    abort("`replacement` cannot use `$_` or `$$$`, whose text is not kept: give them names.", call)
  }
  unknown <- setdiff(used, pattern$metavariables$name)
  if (length(unknown) > 0) {
    abort(sprintf(
      "`replacement` uses the metavariable %s, which `pattern` does not have (it has %s).",
      unknown[[1]],
      if (nrow(pattern$metavariables) == 0) "none" else paste0("$", pattern$metavariables$name, collapse = ", ")
    ), call)
  }
  replacement
}

check_context <- function(context, call) {
  if (length(context) != 1 || !is_whole(context, 0, 1e6)) {
    abort(sprintf("`context` must be a whole number of lines from 0, not %s.", describe(context)), call)
  }
}

# --- templates ----------------------------------------------------------------------

# A template cut into literal pieces and metavariable references: `name`
# is NA for a literal.
template_pieces <- function(template) {
  found <- gregexpr(metavariable_regex, template, perl = TRUE)[[1]]
  if (found[[1]] == -1) {
    return(list(text = template, name = NA_character_, multiple = FALSE))
  }
  tokens <- regmatches(template, list(found))[[1]]
  starts <- as.integer(found)
  ends <- starts + attr(found, "match.length")
  literal_starts <- c(1L, ends)
  literal_ends <- c(starts, nchar(template) + 1L) - 1L
  literals <- substring(template, literal_starts, literal_ends)
  n <- length(tokens)
  text <- character(2 * n + 1)
  name <- rep(NA_character_, 2 * n + 1)
  multiple <- logical(2 * n + 1)
  text[seq(1, 2 * n + 1, 2)] <- literals
  text[seq(2, 2 * n, 2)] <- tokens
  name[seq(2, 2 * n, 2)] <- sub("^\\$+", "", tokens)
  multiple[seq(2, 2 * n, 2)] <- startsWith(tokens, "$$$")
  list(text = text, name = name, multiple = multiple)
}

# --- re-indentation -----------------------------------------------------------------

#' @noRd
# The white space that starts the line holding the 0-based `byte` of
# `bytes` (a raw vector), as a string.
line_indent <- function(bytes, byte) {
  newlines <- which(bytes[seq_len(byte)] == as.raw(10L))
  from <- if (length(newlines) == 0) 1L else newlines[[length(newlines)]] + 1L
  to <- from
  while (to <= length(bytes) && bytes[[to]] %in% as.raw(c(32L, 9L))) to <- to + 1L
  rawToChar(bytes[seq_len(to - from) + from - 1L])
}

# Lines 2 and after of `text` that start with `from` start with `to`
# instead; lines that do not, and blank lines, are left as they are. With
# `language`, so are the lines that start inside a token (a multi-line
# string or comment), whose white space is part of the token.
reindent <- function(text, from, to, language = NULL) {
  if (identical(from, to) || !grepl("\n", text, fixed = TRUE)) {
    return(text)
  }
  lines <- strsplit(text, "\n", fixed = TRUE)[[1]]
  if (endsWith(text, "\n")) lines <- c(lines, "")
  rest <- seq_along(lines)[-1]
  # Blank lines stay empty; the last line is where the text goes on.
  blank <- grepl("^[ \t\r]*$", lines) & seq_along(lines) < length(lines)
  if (!is.null(language)) blank <- blank | lines_inside_tokens(text, lines, language)
  moved <- rest[startsWith(lines[rest], from) & !blank[rest]]
  lines[moved] <- paste0(to, substring(lines[moved], nchar(from) + 1L))
  paste(lines, collapse = "\n")
}

# Per line of `text`, whether it starts inside a token of the language.
lines_inside_tokens <- function(text, lines, language) {
  root <- tree_root(parse_text(text, language))
  starts <- c(0, cumsum(nchar(lines, "bytes") + 1)[-length(lines)])
  vapply(starts, function(at) {
    if (at == 0) {
      return(FALSE)
    }
    leaf <- node_descendant_for_byte_range(root, at, at)
    node_start_byte(leaf) < at && node_end_byte(leaf) > at && node_child_count(leaf) == 0
  }, logical(1))
}

# The indentation a template gives the text at the end of `before` (the
# template's text up to a metavariable): the white space starting its
# last line, when the metavariable is not on the template's first line.
template_line_indent <- function(before) {
  if (!grepl("\n", before, fixed = TRUE)) {
    return("")
  }
  last <- sub("^.*\n", "", before)
  sub("^([ \t]*).*$", "\\1", last)
}

# --- planning the edits of one text -------------------------------------------------

raw_text <- function(bytes, start, end) {
  text <- rawToChar(bytes[seq_len(end - start) + start])
  Encoding(text) <- "UTF-8"
  text
}

# The edits that rewrite `matches` (see collect_matches()) in `text`:
# a data frame of start_byte, end_byte, replacement and old_text, in the
# order of the text, and the matches left out.
plan_rewrites <- function(matches, text, replacement, nested, language) {
  bytes <- charToRaw(text)
  n <- length(matches$text)
  start <- matches$start_byte
  end <- matches$end_byte
  inside <- function(i, a, b) start[[i]] >= a && end[[i]] <= b
  reasons <- rep(NA_character_, n)
  used <- logical(n)
  # The outermost matches among `candidates`, in order; the others that
  # overlap one of them are noted as skipped unless they lie within it.
  outermost <- function(candidates) {
    picked <- integer()
    last_end <- -1
    for (i in candidates) {
      if (start[[i]] >= last_end) {
        picked <- c(picked, i)
        last_end <- end[[i]]
      } else if (end[[i]] > last_end) {
        reasons[[i]] <<- "overlaps an earlier match"
      }
    }
    picked
  }
  # The text of bytes [a, b) of the match i, with the matches inside it
  # rewritten first when nested.
  span_text <- function(i, a, b) {
    value <- raw_text(bytes, a, b)
    if (nested) {
      within <- setdiff(which(vapply(seq_len(n), inside, logical(1), a = a, b = b)), i)
      inner <- outermost(within)
      if (length(inner) > 0) {
        value <- splice_text(value, lapply(inner, function(j) c(start[[j]] - a, end[[j]] - a, render(j))))
      }
    }
    value
  }
  render <- function(i) {
    used[[i]] <<- TRUE
    vars <- matches$vars[[i]]
    values <- if (!is.function(replacement)) lapply(vars, function(span) {
      # A sequence's text runs from its first element to its last, without
      # the separators it took at either end.
      inner <- !span$separator
      if (!any(inner)) {
        return(list(text = "", start = start[[i]]))
      }
      a <- min(span$start[inner])
      b <- max(span$end[inner])
      list(text = span_text(i, a, b), start = a)
    })
    new_text <- if (is.function(replacement)) {
      args <- c(
        list(text = matches$text[[i]], line = matches$start_row[[i]] + 1, column = matches$start_col[[i]] + 1),
        lapply(vars, function(span) {
          listed <- which(span$listed)
          vapply(listed, function(k) span_text(i, span$start[[k]], span$end[[k]]), character(1))
        }),
        list(node = matches$node[[i]])
      )
      value <- tryCatch(replacement(args), error = function(e) {
        abort(sprintf(
          "`replacement` failed on the match at line %d, column %d: %s", args$line, args$column,
          conditionMessage(e)
        ), NULL)
      })
      if (is.null(value) || (length(value) == 1 && is.na(value))) {
        NA_character_
      } else {
        if (!is.character(value) || length(value) != 1) {
          abort(sprintf(
            "`replacement` must return a single string (or NA or NULL), not %s.", describe(value)
          ), NULL)
        }
        reindent(enc2utf8(value), "", line_indent(bytes, start[[i]]), language)
      }
    } else {
      fill_template(replacement, values, bytes, start[[i]], language)
    }
    if (is.na(new_text)) matches$text[[i]] else new_text
  }
  top <- outermost(seq_len(n))
  edits <- lapply(top, function(i) {
    new_text <- render(i)
    list(start = start[[i]], end = end[[i]], replacement = new_text, old = matches$text[[i]])
  })
  if (!nested) {
    within <- !used & is.na(reasons)
    reasons[within] <- "inside another match"
  } else {
    reasons[!used & is.na(reasons)] <- "inside another match, outside its metavariables"
  }
  changed <- vapply(edits, function(e) !identical(e$replacement, e$old), logical(1))
  edits <- edits[changed]
  skipped <- which(!is.na(reasons) & !used)
  list(
    edits = new_data_frame(list(
      start_byte = vapply(edits, `[[`, numeric(1), "start"),
      end_byte = vapply(edits, `[[`, numeric(1), "end"),
      replacement = vapply(edits, `[[`, character(1), "replacement"),
      old_text = vapply(edits, `[[`, character(1), "old")
    ), length(edits)),
    skipped = new_data_frame(list(
      start_byte = start[skipped], end_byte = end[skipped],
      line = matches$start_row[skipped] + 1, column = matches$start_col[skipped] + 1,
      text = matches$text[skipped], reason = reasons[skipped]
    ), length(skipped))
  )
}

# `edits`: a list of c(start, end, replacement) in a text's own offsets, in
# order and apart.
splice_text <- function(text, edits) {
  bytes <- charToRaw(text)
  pieces <- list()
  at <- 0
  for (edit in edits) {
    s <- as.numeric(edit[[1]])
    e <- as.numeric(edit[[2]])
    pieces <- c(pieces, list(bytes[seq_len(s - at) + at], charToRaw(edit[[3]])))
    at <- e
  }
  pieces <- c(pieces, list(bytes[seq_len(length(bytes) - at) + at]))
  out <- rawToChar(do.call(c, pieces))
  Encoding(out) <- "UTF-8"
  out
}

# A template filled with one match's metavariable texts, laid out for the
# line the match starts on.
fill_template <- function(template, values, bytes, match_start, language) {
  pieces <- template_pieces(template)
  indent <- line_indent(bytes, match_start)
  text <- pieces$text
  for (k in seq_along(text)) {
    name <- pieces$name[[k]]
    if (is.na(name)) {
      text[[k]] <- reindent(text[[k]], "", indent)
      next
    }
    value <- values[[name]]
    if (!nzchar(value$text) && pieces$multiple[[k]]) {
      # An empty sequence takes its separator with it.
      if (k < length(text) && grepl("^[ \t]*,[ \t]*", text[[k + 1]])) {
        text[[k + 1]] <- sub("^[ \t]*,[ \t]*", "", text[[k + 1]])
      } else if (k > 1 && is.na(pieces$name[[k - 1]]) && grepl(",[ \t]*$", text[[k - 1]])) {
        text[[k - 1]] <- sub("[ \t]*,[ \t]*$", "", text[[k - 1]])
      }
      text[[k]] <- ""
      next
    }
    before <- paste(pieces$text[seq_len(k - 1)], collapse = "")
    text[[k]] <- reindent(
      value$text, line_indent(bytes, value$start), paste0(indent, template_line_indent(before)), language
    )
  }
  out <- paste(text, collapse = "")
  Encoding(out) <- "UTF-8"
  out
}

# --- applying edits -----------------------------------------------------------------

# Rows and columns (0-based, in bytes) of 0-based byte offsets.
byte_points <- function(newlines, byte) {
  row <- findInterval(byte, newlines + 1)
  line_start <- ifelse(row == 0, 0, newlines[pmax(row, 1)] + 1)
  list(row = row, col = byte - line_start)
}

# `edits` (start_byte, end_byte, replacement; in order, apart) applied to
# `text`: the new text, and the table of edits from the last to the first.
apply_edits <- function(text, edits) {
  n <- nrow(edits)
  bytes <- charToRaw(text)
  new_text <- if (n == 0) text else {
    splice_text(text, lapply(seq_len(n), function(i) {
      list(edits$start_byte[[i]], edits$end_byte[[i]], edits$replacement[[i]])
    }))
  }
  newlines <- which(bytes == as.raw(10L)) - 1
  order <- rev(seq_len(n))
  start <- edits$start_byte[order]
  old_end <- edits$end_byte[order]
  replacement <- edits$replacement[order]
  lengths <- nchar(replacement, "bytes")
  from <- byte_points(newlines, start)
  to <- byte_points(newlines, old_end)
  added_rows <- vapply(replacement, function(r) sum(charToRaw(r) == as.raw(10L)), numeric(1), USE.NAMES = FALSE)
  tail_cols <- vapply(replacement, function(r) nchar(sub("^.*\n", "", r), "bytes"), numeric(1), USE.NAMES = FALSE)
  table <- new_data_frame(list(
    start_byte = start, old_end_byte = old_end, new_end_byte = start + lengths,
    start_row = from$row, start_col = from$col, old_end_row = to$row, old_end_col = to$col,
    new_end_row = from$row + added_rows,
    new_end_col = ifelse(added_rows == 0, from$col + lengths, tail_cols),
    old_text = if (is.null(edits$old_text)) character(n) else edits$old_text[order],
    new_text = replacement
  ), n)
  list(text = new_text, table = table)
}

#' @export
format.quillmoss_rewrite <- function(x, ...) {
  c(
    sprintf(
      "<quillmoss_rewrite> %d edit%s, %d match%s skipped", nrow(x$edits), if (nrow(x$edits) == 1) "" else "s",
      nrow(x$skipped), if (nrow(x$skipped) == 1) "" else "es"
    ),
    paste0("  ", console_safe(strsplit(x$text, "\n", fixed = TRUE)[[1]]))
  )
}

#' @export
print.quillmoss_rewrite <- function(x, ...) {
  cat(format(x, ...), sep = "\n")
  invisible(x)
}

# --- edits of files -----------------------------------------------------------------

# Per language, a query for the nodes that count as syntax errors.
error_queries <- new.env(parent = emptyenv())

syntax_error_count <- function(tree) {
  language <- .subset2(tree, "language")
  key <- language$name
  query <- error_queries[[key]]
  if (is.null(query) || !identical(query$language$handle, language$handle) || is_cleared(query$handle)) {
    query <- query_new(language, "[(ERROR) (MISSING)] @error")
    error_queries[[key]] <- query
  }
  root <- new_node(.Call(c_ts_tree_root_node, tree$handle), tree)
  found <- run_query(query, root, query_bounds(NULL, NULL, NULL, NULL, 0, NULL), FALSE, NULL)
  length(found$start_byte)
}

# The edits of one file's text (`edits`: start_byte, end_byte,
# replacement, optionally old_text) applied and checked: edits that overlap
# an earlier one are left out; a text whose edits no longer see the text
# they expect, or whose new tree has more syntax errors, is refused. The
# result is the file's row of results: status, message, counts, the hunks
# of its diff and, with `keep_text`, the old and new texts.
edit_text <- function(text, edits, language, old_errors = NULL, context = 3L, keep_text = FALSE) {
  bytes <- charToRaw(text)
  size <- length(bytes)
  result <- function(status, message = "", applied = 0, skipped = 0, hunks = "", new_text = NA_character_) {
    list(
      status = status, message = message, edits = applied, skipped = skipped, hunks = hunks,
      old_text = if (keep_text) text else NA_character_, new_text = if (keep_text) new_text else NA_character_
    )
  }
  starts <- as.numeric(edits$start_byte)
  ends <- as.numeric(edits$end_byte)
  # A UTF-8 continuation byte (10xxxxxx) is no place to cut.
  is_boundary <- function(b) {
    inside <- !is.na(b) & b > 0 & b < size
    ok <- !is.na(b)
    ok[inside] <- as.integer(bytes[b[inside] + 1]) %/% 64L != 2L
    ok
  }
  bad <- is.na(starts) | is.na(ends) | starts < 0 | ends > size | starts > ends |
    !is_boundary(starts) | !is_boundary(ends)
  if (any(bad)) {
    i <- which(bad)[[1]]
    return(result("refused", sprintf(
      "edit %d (bytes %s to %s) does not fit the text of %.0f bytes, or cuts a character.",
      i, format(starts[[i]]), format(ends[[i]]), size
    )))
  }
  if (!is.null(edits$old_text)) {
    seen <- vapply(seq_along(starts), function(i) raw_text(bytes, starts[[i]], ends[[i]]), character(1))
    if (!identical(seen, enc2utf8(as.character(edits$old_text)))) {
      return(result("refused", "the file changed since its edits were made."))
    }
  }
  order <- order(starts, ends, method = "radix")
  keep <- logical(length(order))
  last_end <- -1
  last_start <- -1
  for (k in seq_along(order)) {
    i <- order[[k]]
    # Two insertions at one place would be applied in an arbitrary order.
    if (starts[[i]] >= last_end && !(starts[[i]] == ends[[i]] && starts[[i]] == last_start)) {
      keep[[k]] <- TRUE
      last_end <- ends[[i]]
      last_start <- starts[[i]]
    }
  }
  chosen <- order[keep]
  applied_edits <- new_data_frame(list(
    start_byte = starts[chosen], end_byte = ends[chosen],
    replacement = enc2utf8(as.character(edits$replacement[chosen]))
  ), length(chosen))
  new_text <- apply_edits(text, applied_edits)$text
  skipped <- sum(!keep)
  if (identical(new_text, text)) {
    return(result("unchanged", skipped = skipped))
  }
  hunks <- diff_hunks(bytes, applied_edits, context)
  if (!is.null(language)) {
    if (is.null(old_errors)) old_errors <- syntax_error_count(parse_text(text, language))
    new_errors <- syntax_error_count(parse_text(new_text, language))
    if (new_errors > old_errors) {
      return(result("refused", sprintf(
        "the new text has more syntax errors (%d ERROR or missing nodes, %d before); not written.",
        new_errors, old_errors
      ), length(chosen), skipped, hunks, new_text))
    }
  }
  result("changed", "", length(chosen), skipped, hunks, new_text)
}

# The hunks of a unified diff (without the file header) of the text
# `bytes` changed by `edits` (start_byte, end_byte, replacement; in order,
# apart), each line as it is, a CR at its end included.
diff_hunks <- function(bytes, edits, context) {
  newlines <- which(bytes == as.raw(10L)) - 1
  size <- length(bytes)
  line_count <- length(newlines) + (size > 0 && (length(newlines) == 0 || newlines[[length(newlines)]] < size - 1))
  line_starts <- c(0, newlines + 1)
  line_end <- function(row) if (row + 1 <= length(newlines)) newlines[[row + 1]] + 1 else size
  row_of <- function(b) findInterval(b, newlines + 1)
  first_rows <- row_of(edits$start_byte)
  last_rows <- row_of(pmax(edits$end_byte - 1, edits$start_byte))
  # Edits whose lines, with context, touch, share a hunk.
  group <- cumsum(c(TRUE, first_rows[-1] > last_rows[-length(last_rows)] + 2 * context + 1))
  out <- character()
  shift <- 0
  for (g in unique(group)) {
    members <- which(group == g)
    from_row <- max(0, first_rows[[members[[1]]]] - context)
    to_row <- min(max(line_count - 1, 0), last_rows[[members[[length(members)]]]] + context)
    region_start <- line_starts[[from_row + 1]]
    region_end <- line_end(to_row)
    old_region <- raw_text(bytes, region_start, region_end)
    new_region <- splice_text(old_region, lapply(members, function(i) {
      list(edits$start_byte[[i]] - region_start, edits$end_byte[[i]] - region_start, edits$replacement[[i]])
    }))
    old_lines <- split_lines(old_region)
    new_lines <- split_lines(new_region)
    at_end <- region_end == size
    old_count <- length(old_lines)
    new_count <- length(new_lines)
    old_start <- if (old_count == 0) from_row else from_row + 1
    new_start <- if (new_count == 0) from_row + shift else from_row + 1 + shift
    shift <- shift + new_count - old_count
    body <- hunk_body(old_lines, new_lines, at_end && !endsWith(old_region, "\n"), at_end && !endsWith(new_region, "\n"))
    out <- c(out, sprintf("@@ -%d,%d +%d,%d @@", old_start, old_count, new_start, new_count), body)
  }
  paste(out, collapse = "\n")
}

split_lines <- function(text) {
  if (!nzchar(text)) {
    return(character())
  }
  lines <- strsplit(text, "\n", fixed = TRUE)[[1]]
  if (length(lines) == 0) "" else lines
}

# The lines of a hunk: the lines both sides share at the start and at the
# end as context, the rest removed and added. The "no newline" marks follow
# a last line that has no line end.
hunk_body <- function(old, new, old_open, new_open) {
  no_newline <- "\\ No newline at end of file"
  n <- min(length(old), length(new))
  same_start <- 0
  while (same_start < n && identical(old[[same_start + 1]], new[[same_start + 1]])) same_start <- same_start + 1
  same_end <- 0
  while (same_end < n - same_start && identical(old[[length(old) - same_end]], new[[length(new) - same_end]])) {
    same_end <- same_end + 1
  }
  # A shared last line that ends the file on one side only differs.
  if (same_end > 0 && old_open != new_open) same_end <- 0
  lines <- character()
  mark <- function(prefix, text, open_last, index, total) {
    c(paste0(prefix, text), if (open_last && index == total) no_newline)
  }
  for (i in seq_len(same_start)) lines <- c(lines, mark(" ", old[[i]], old_open && new_open, i, length(old)))
  for (i in seq(same_start + 1, length.out = length(old) - same_start - same_end)) {
    lines <- c(lines, mark("-", old[[i]], old_open, i, length(old)))
  }
  for (i in seq(same_start + 1, length.out = length(new) - same_start - same_end)) {
    lines <- c(lines, mark("+", new[[i]], new_open, i, length(new)))
  }
  for (i in seq(length(old) - same_end + 1, length.out = same_end)) {
    lines <- c(lines, mark(" ", old[[i]], old_open && new_open, i, length(old)))
  }
  lines
}

# What a worker of the files engine makes of one file's tree: its row of
# results (see edit_text()), or no row when nothing matched.
rewrite_file_table <- function(tree, query, extra, call) {
  root <- new_node(.Call(c_ts_tree_root_node, tree$handle), tree)
  matches <- node_matches(query, root, extra$metavariables, call)
  empty <- list(
    status = character(), message = character(), edits = numeric(), skipped = numeric(),
    hunks = character(), old_text = character(), new_text = character()
  )
  if (length(matches$text) == 0) {
    return(empty)
  }
  planned <- plan_rewrites(matches, tree$text, extra$replacement, extra$nested, .subset2(tree, "language"))
  row <- edit_text(
    tree$text, planned$edits, .subset2(tree, "language"), syntax_error_count(tree),
    extra$context, extra$keep_text
  )
  row$skipped <- row$skipped + nrow(planned$skipped)
  lapply(row, function(value) if (is.numeric(value)) as.numeric(value) else as.character(value))
}

file_results_from_table <- function(table) {
  new_data_frame(list(
    file = as.character(table$file), status = as.character(table$status),
    message = as.character(table$message), edits = as.numeric(table$edits),
    skipped = as.numeric(table$skipped), hunks = as.character(table$hunks),
    old_text = as.character(table$old_text), new_text = as.character(table$new_text)
  ), length(table$file))
}

#' @noRd
# Edits of files applied, checked and, with `write`, written: the engine
# of rewrite_files() for callers that have their edits already (fixes,
# renames). `edits`: a data frame with `file`, `start_byte`, `end_byte`
# (0-based offsets into the file's text as the files engine decodes it:
# UTF-8, without a byte-order mark), `replacement`, and optionally
# `old_text`. Gives a quillmoss_diff.
edit_files <- function(edits, write = FALSE, language = NULL, encoding = "UTF-8", context = 3L,
                       call = sys.call(-1)) {
  needed <- c("file", "start_byte", "end_byte", "replacement")
  if (!is.data.frame(edits) || !all(needed %in% names(edits))) {
    abort(sprintf(
      "`edits` must be a data frame with the columns %s, not %s.",
      paste0("`", needed, "`", collapse = ", "), describe(edits)
    ), call)
  }
  if (!is.null(language)) language <- as_language(language, call = call)
  check_encoding(encoding, call)
  check_context(context, call)
  files <- unique(as.character(edits$file))
  rows <- lapply(files, function(path) {
    mine <- edits[as.character(edits$file) == path, , drop = FALSE]
    text <- tryCatch(read_source(path, encoding, call), error = function(e) e)
    if (inherits(text, "error")) {
      row <- list(
        status = "refused", message = conditionMessage(text), edits = 0, skipped = nrow(mine),
        hunks = "", old_text = NA_character_, new_text = NA_character_
      )
    } else {
      row <- edit_text(text, mine, language, NULL, context, write)
    }
    c(list(file = path), row)
  })
  results <- new_data_frame(lapply(stats::setNames(nm = c(
    "file", "status", "message", "edits", "skipped", "hunks", "old_text", "new_text"
  )), function(name) {
    values <- lapply(rows, `[[`, name)
    if (name %in% c("edits", "skipped")) as.numeric(unlist(values)) else as.character(unlist(values))
  }), length(rows))
  if (write) {
    results <- write_results(results, encoding, call)
  }
  new_diff(results, NULL)
}

# `encoding`: one for all files, or one per row of `results`.
write_results <- function(results, encoding, call) {
  encoding <- rep_len(encoding, nrow(results))
  for (i in which(results$status == "changed")) {
    outcome <- write_source(results$file[[i]], results$old_text[[i]], results$new_text[[i]], encoding[[i]])
    results$status[[i]] <- if (is.null(outcome)) "written" else "refused"
    if (!is.null(outcome)) results$message[[i]] <- outcome
  }
  results
}

# --- the file writer ----------------------------------------------------------------

# The one writer of users' files: `new_text` (UTF-8) written over `path` if
# the file still holds `old_text`, in the file's encoding and with its
# byte-order mark, atomically: a temporary file in the same directory,
# with the file's permissions, renamed over it. NULL when written, else why
# not.
write_source <- function(path, old_text, new_text, encoding) {
  target <- path
  if (nzchar(Sys.readlink(path))) {
    # Renaming over a link would replace the link by a file.
    target <- normalizePath(path, mustWork = FALSE)
  }
  before <- file.info(target, extra_cols = FALSE)
  if (is.na(before$size) || before$isdir) {
    return("the file is gone.")
  }
  bytes <- tryCatch(readBin(target, "raw", n = before$size + 1), error = function(e) NULL)
  current <- if (!is.null(bytes)) {
    tryCatch(decode_source(bytes, encoding, file_subject(path), NULL), error = function(e) NULL)
  }
  if (is.null(current) || !identical(current, old_text) || length(bytes) != before$size) {
    return("the file changed since it was read; not written.")
  }
  out <- encode_source(new_text, encoding, has_byte_order_mark(bytes, encoding))
  if (is.null(out)) {
    return(sprintf("the new text holds characters that %s cannot hold; not written.", encoding))
  }
  temp <- tempfile(pattern = paste0(".", basename(target), "."), tmpdir = dirname(target))
  on.exit(if (file.exists(temp)) unlink(temp), add = TRUE)
  written <- tryCatch({
    writeBin(out, temp)
    TRUE
  }, error = function(e) conditionMessage(e))
  if (!isTRUE(written) || !identical(file.size(temp), as.numeric(length(out)))) {
    return(sprintf("the temporary file could not be written (%s); not written.", written))
  }
  Sys.chmod(temp, before$mode, use_umask = FALSE)
  now <- file.info(target, extra_cols = FALSE)
  if (!identical(now$size, before$size) || !identical(now$mtime, before$mtime)) {
    return("the file changed since it was read; not written.")
  }
  if (!file.rename(temp, target)) {
    return("the file could not be replaced; not written.")
  }
  NULL
}

has_byte_order_mark <- function(bytes, encoding) {
  if (is_utf8(encoding)) {
    return(length(bytes) >= 3 && identical(bytes[1:3], as.raw(c(0xef, 0xbb, 0xbf))))
  }
  text <- tryCatch(iconv(list(bytes), encoding, "UTF-8"), error = function(e) NA_character_)
  !is.na(text) && startsWith(enc2native(text), "\ufeff")
}

encode_source <- function(text, encoding, mark) {
  if (is_utf8(encoding)) {
    return(c(if (mark) as.raw(c(0xef, 0xbb, 0xbf)), charToRaw(enc2utf8(text))))
  }
  out <- iconv(paste0(if (mark) "\ufeff", enc2utf8(text)), "UTF-8", encoding, toRaw = TRUE)[[1]]
  if (is.null(out)) NULL else out
}

# --- diffs --------------------------------------------------------------------------

# The path a patch names: relative to the working directory when the file
# is below it, since `git apply` takes only relative paths.
patch_path <- function(path) {
  full <- normalizePath(path, winslash = "/", mustWork = FALSE)
  here <- paste0(normalizePath(getwd(), winslash = "/"), "/")
  if (startsWith(full, here)) substring(full, nchar(here) + 1L) else sub("^/+", "", path)
}

new_diff <- function(results, errors) {
  shown <- results$status %in% c("changed", "written")
  patches <- vapply(which(shown), function(i) {
    path <- patch_path(results$file[[i]])
    paste0("--- a/", path, "\n+++ b/", path, "\n", results$hunks[[i]])
  }, character(1))
  files <- results[c("file", "status", "message", "edits", "skipped")]
  structure(
    patches,
    files = files,
    refused = results[results$status == "refused", c("file", "hunks"), drop = FALSE],
    errors = if (is.null(errors)) new_data_frame(list(path = character(), message = character()), 0) else errors,
    class = "quillmoss_diff"
  )
}

#' @export
format.quillmoss_diff <- function(x, ..., colour = FALSE) {
  files <- attr(x, "files")
  count <- function(status) sum(files$status == status)
  header <- sprintf(
    "<quillmoss_diff> %d file%s changed%s, %d refused, %d edit%s", length(x),
    if (length(x) == 1) "" else "s", if (count("written") > 0) sprintf(" (%d written)", count("written")) else "",
    count("refused"), sum(files$edits[files$status %in% c("changed", "written")]),
    if (sum(files$edits) == 1) "" else "s"
  )
  paint <- function(lines) {
    lines <- console_safe(lines)
    if (!colour) {
      return(lines)
    }
    code <- ifelse(startsWith(lines, "+++ ") | startsWith(lines, "--- "), "\033[1m",
      ifelse(startsWith(lines, "@@"), "\033[36m",
        ifelse(startsWith(lines, "+"), "\033[32m", ifelse(startsWith(lines, "-"), "\033[31m", ""))
      )
    )
    ifelse(nzchar(code), paste0(code, lines, "\033[39m\033[22m"), lines)
  }
  body <- unlist(lapply(unclass(x), function(patch) paint(strsplit(patch, "\n", fixed = TRUE)[[1]])))
  refused <- files[files$status == "refused", , drop = FALSE]
  notes <- if (nrow(refused) > 0) {
    c("Refused:", sprintf("  %s: %s", console_safe(refused$file), refused$message))
  }
  skipped <- files[files$skipped > 0, , drop = FALSE]
  if (nrow(skipped) > 0) {
    notes <- c(notes, sprintf("Skipped (overlapping): %s", paste0(
      console_safe(skipped$file), " (", skipped$skipped, ")", collapse = ", "
    )))
  }
  c(header, body, notes)
}

#' @export
print.quillmoss_diff <- function(x, ...) {
  cat(format(x, colour = ansi_colours()), sep = "\n")
  invisible(x)
}
