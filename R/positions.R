# Positions for people: 1-based lines and columns, and the package a file
# belongs to.

#' Lines, columns and packages for people
#'
#' Every table of quillmoss gives positions as the runtime counts them:
#' rows and columns from 0 (`start_row`, `start_col`, `end_row`,
#' `end_col`). `with_lines()` adds the positions an editor or a report
#' shows, counted from 1, and, for tables with a `file` column, the R
#' package each file belongs to.
#'
#' Columns count bytes, as the runtime does: `column` is the 1-based byte
#' offset of the start within its line, so a line that starts with `"é"`
#' (two bytes in UTF-8) has its next character in column 3. `end_column`
#' is one past the last byte, as `end_col` is: a node that ends at the end
#' of the line `x <- 1` has `end_column` 7.
#'
#' The package of a file is the `Package:` field of the `DESCRIPTION` file
#' in the nearest folder that holds one, starting at the file's own folder
#' and going up: `pkg/R/utils.R` belongs to the package of `pkg/DESCRIPTION`.
#' It is `NA` when no folder above the file holds a `DESCRIPTION`, or when
#' the nearest one has no `Package:` field. Each `DESCRIPTION` is read once
#' a session while it is unchanged.
#'
#' @param x A data frame with the columns `start_row`, `start_col`,
#'   `end_row` and `end_col`, such as the result of [query_captures()],
#'   [query_files()], [node_descendants()] or [descendants_files()]; with
#'   an optional column `file` of paths.
#' @return `x` with the integer columns `line`, `column`, `end_line` and
#'   `end_column` added at its end (replaced, if `x` has them), and, when
#'   `x` has a `file` column, a character column `package`. Rows, other
#'   columns and attributes are left as they are.
#' @examplesIf requireNamespace("quillmoss.r", quietly = TRUE)
#' tree <- parse_text("f <- function(x) {\n  x + 1\n}", "r")
#' query <- query_new("r", "(identifier) @id")
#' with_lines(query_captures(query, tree_root(tree)))[c("text", "line", "column")]
#'
#' # Files under a package folder carry the package's name.
#' package <- system.file("examples", "lintme", package = "quillmoss")
#' found <- with_lines(query_files(query, package))
#' head(found[c("file", "package", "text", "line", "column")])
#' @export
with_lines <- function(x) {
  call <- sys.call()
  positions <- c("start_row", "start_col", "end_row", "end_col")
  if (!is.data.frame(x)) {
    abort(sprintf(
      "`x` must be a data frame with the columns %s, not %s.",
      paste0("`", positions, "`", collapse = ", "), describe(x)
    ), call)
  }
  missing <- setdiff(positions, names(x))
  if (length(missing) > 0) {
    abort(sprintf(
      "`x` must have the columns %s; it has no %s.",
      paste0("`", positions, "`", collapse = ", "), paste0("`", missing, "`", collapse = ", ")
    ), call)
  }
  for (column in positions) {
    values <- x[[column]]
    if (!is.numeric(values) || is.object(values)) {
      abort(sprintf("`x$%s` must be numeric, not %s.", column, describe(values)), call)
    }
    # Positions past R's integers cannot be made 1-based integers.
    if (!is_whole(values[!is.na(values)], 0, .Machine$integer.max - 1)) {
      abort(sprintf(
        "`x$%s` must hold whole numbers from 0 to %d (or `NA`), as 0-based positions do.",
        column, .Machine$integer.max - 1L
      ), call)
    }
  }
  one_based <- function(values) as.integer(values) + 1L
  x[["line"]] <- one_based(x[["start_row"]])
  x[["column"]] <- one_based(x[["start_col"]])
  x[["end_line"]] <- one_based(x[["end_row"]])
  x[["end_column"]] <- one_based(x[["end_col"]])
  if ("file" %in% names(x)) {
    x[["package"]] <- file_package(as.character(x[["file"]]))
  }
  x
}

# Per DESCRIPTION file: its modification time and size when read, and the
# package it names.
descriptions <- new.env(parent = emptyenv())

# The package each path belongs to: the `Package:` of the DESCRIPTION in
# the nearest enclosing folder, NA where there is none. Tables hold the same
# file on many rows and the files of few folders, so each folder is walked
# up once per call.
file_package <- function(paths) {
  paths <- as.character(paths)
  result <- rep(NA_character_, length(paths))
  known <- !is.na(paths) & nzchar(paths)
  if (!any(known)) {
    return(result)
  }
  absolute <- normalizePath(paths[known], winslash = "/", mustWork = FALSE)
  folders <- ifelse(dir.exists(absolute), absolute, dirname(absolute))
  unique_folders <- unique(folders)
  packages <- vapply(unique_folders, folder_package, character(1), USE.NAMES = FALSE)
  result[known] <- packages[match(folders, unique_folders)]
  result
}

folder_package <- function(folder) {
  repeat {
    description <- file.path(folder, "DESCRIPTION")
    if (file.exists(description) && !dir.exists(description)) {
      return(description_package(description))
    }
    parent <- dirname(folder)
    if (identical(parent, folder)) {
      return(NA_character_)
    }
    folder <- parent
  }
}

description_package <- function(path) {
  info <- file.info(path, extra_cols = FALSE)
  cached <- descriptions[[path]]
  if (!is.null(cached) && identical(cached$mtime, info$mtime) && identical(cached$size, info$size)) {
    return(cached$package)
  }
  fields <- tryCatch(read.dcf(path, fields = "Package"), error = function(e) NULL)
  package <- if (is.null(fields) || nrow(fields) == 0) NA_character_ else unname(fields[1, "Package"])
  if (!is.na(package)) package <- trimws(package)
  descriptions[[path]] <- list(mtime = info$mtime, size = info$size, package = package)
  package
}
