# Reports of lint findings in the formats CI systems and editors read. Each
# is a printer of the same finding rows.

#' Write lint findings for CI
#'
#' `lint_report()` writes the findings of [lint_files()] (or its siblings)
#' in a format that other tools read:
#'
#' * `"sarif"`: SARIF 2.1.0, what GitHub code scanning uploads
#'   (`github/codeql-action/upload-sarif`). The rules are listed in
#'   `tool.driver.rules` with their messages and levels; each result has
#'   its rule, level, message and region, and its fix where the rule has
#'   one. Columns count Unicode code points (`columnKind`), and a region's
#'   end column is the one after the finding, as SARIF counts it.
#' * `"checkstyle"`: checkstyle XML, what Jenkins' warnings plugin and
#'   reviewdog read.
#' * `"github"`: GitHub Actions workflow commands, one line per finding
#'   (`::warning file=R/a.R,line=3,col=5,endLine=3,endColumn=11,title=rule::message`),
#'   which the runner shows as annotations of the pull request.
#' * `"json"`: a JSON array with one object per finding and the columns of
#'   the findings as fields.
#'
#' Severities map to each format's levels: `"error"` and `"warning"` as
#' they are, `"style"` and `"info"` to SARIF's `"note"`, checkstyle's
#' `"info"` and GitHub's `notice`.
#'
#' The exit status is the caller's. A CI step that fails on findings of
#' severity `"error"`, with annotations:
#'
#' ```sh
#' Rscript -e 'l <- quillmoss::lint_package(".", quillmoss::lint_rules_lintr()); quillmoss::lint_report(l, "github"); quit(status = any(l$severity == "error"))'
#' ```
#'
#' @param lints A `quillmoss_lints`.
#' @param format `"sarif"`, `"checkstyle"`, `"github"` or `"json"`.
#' @param file `NULL` to write the report to the console, or the path of
#'   a file to write it to (replaced whole: written to a temporary file in
#'   the same folder, then renamed).
#' @param root Paths are written relative to this folder when they are in
#'   it (code scanning wants paths from the repository's root), with `/`.
#' @param rules The rule set that found `lints`, to list every rule in
#'   SARIF's `tool.driver.rules` (by default, only the rules of the
#'   findings, with the messages of their first findings).
#' @return The report, a single string, invisibly.
#' @seealso [lint_text()] and its siblings.
#' @examplesIf requireNamespace("quillmoss.r", quietly = TRUE)
#' lints <- lint_text("x = 1\nif (x == NA) y <- 'a'\n", lint_rules_lintr())
#' lint_report(lints, "github")
#' lint_report(lints, "checkstyle")
#' sarif <- tempfile(fileext = ".sarif")
#' lint_report(lints, "sarif", sarif, rules = lint_rules_lintr())
#' substr(readChar(sarif, 400), 1, 200)
#' @export
lint_report <- function(lints, format = c("sarif", "checkstyle", "github", "json"), file = NULL,
                        root = ".", rules = NULL) {
  call <- sys.call()
  if (!inherits(lints, "quillmoss_lints")) {
    abort(sprintf("`lints` must be a quillmoss_lints (from lint_files()), not %s.", describe(lints)), call)
  }
  if (!is.character(format) || length(format) < 1 || !format[[1]] %in% eval(formals()$format)) {
    abort(sprintf("`format` must be one of \"sarif\", \"checkstyle\", \"github\" or \"json\", not %s.",
      describe(format)), call)
  }
  format <- format[[1]]
  if (!is.null(file)) check_paths(file, "file", call, single = TRUE)
  check_paths(root, "root", call, single = TRUE)
  if (!is.null(rules)) rules <- as_rule_set(rules, call)
  paths <- report_paths(lints$file, root)
  text <- switch(format,
    sarif = sarif_report(lints, paths, rules),
    checkstyle = checkstyle_report(lints, paths),
    github = github_report(lints, paths),
    json = json_report(lints)
  )
  if (is.null(file)) {
    cat(text)
  } else {
    write_whole_file(text, file, call)
  }
  invisible(text)
}

# Paths relative to `root` where they are inside it, with forward slashes.
report_paths <- function(files, root) {
  root <- sub("/+$", "", normalizePath(root, winslash = "/", mustWork = FALSE))
  full <- normalizePath(files, winslash = "/", mustWork = FALSE)
  inside <- startsWith(full, paste0(root, "/"))
  out <- gsub("\\\\", "/", files)
  out[inside] <- substring(full[inside], nchar(root) + 2L)
  out
}

# A report file replaced whole: a reader never sees half of it.
write_whole_file <- function(text, file, call) {
  dir <- dirname(file)
  if (!dir.exists(dir)) {
    abort(sprintf("The folder of `file`, %s, does not exist.", encodeString(dir, quote = "\"")), call,
      class = "quillmoss_file_error")
  }
  if (dir.exists(file)) {
    abort(sprintf("`file`, %s, is a folder.", encodeString(file, quote = "\"")), call, class = "quillmoss_file_error")
  }
  temp <- tempfile(".quillmoss-report-", tmpdir = dir)
  on.exit(unlink(temp), add = TRUE)
  bytes <- charToRaw(enc2utf8(text))
  con <- file(temp, "wb")
  writeBin(bytes, con)
  close(con)
  renamed <- tryCatch(file.rename(temp, file), warning = function(w) FALSE)
  if (!renamed) {
    abort(sprintf("Could not write %s.", encodeString(file, quote = "\"")), call, class = "quillmoss_file_error")
  }
}

level_of <- function(severity, error = "error", warning = "warning", other) {
  ifelse(severity == "error", error, ifelse(severity == "warning", warning, other))
}

# --- SARIF -------------------------------------------------------------------------------

sarif_report <- function(lints, paths, rules) {
  ids <- unique(lints$rule)
  if (!is.null(rules)) ids <- unique(c(names(rules), ids))
  rule_entries <- lapply(ids, function(id) {
    rule <- if (!is.null(rules)) rules[[id]]
    first <- match(id, lints$rule)
    message <- if (!is.null(rule)) rule$message else lints$message[[first]]
    severity <- if (!is.null(rule)) rule$severity else lints$severity[[first]]
    list(
      id = id,
      shortDescription = list(text = message),
      defaultConfiguration = list(level = level_of(severity, other = "note"))
    )
  })
  results <- lapply(seq_len(nrow(lints)), function(k) {
    region <- list(startLine = lints$line[[k]], startColumn = lints$column[[k]],
      endLine = lints$end_line[[k]], endColumn = lints$end_column[[k]] + 1L)
    location <- list(physicalLocation = list(
      artifactLocation = list(uri = uri_of(paths[[k]])),
      region = region
    ))
    result <- list(
      ruleId = lints$rule[[k]],
      ruleIndex = match(lints$rule[[k]], ids) - 1L,
      level = level_of(lints$severity[[k]], other = "note"),
      message = list(text = lints$message[[k]]),
      locations = list(location)
    )
    if (!is.na(lints$replacement[[k]])) {
      result$fixes <- list(list(
        description = list(text = sprintf("Replace with %s", cut_text(lints$replacement[[k]], 60))),
        artifactChanges = list(list(
          artifactLocation = list(uri = uri_of(paths[[k]])),
          replacements = list(list(
            deletedRegion = region,
            insertedContent = list(text = lints$replacement[[k]])
          ))
        ))
      ))
    }
    result
  })
  log <- list(
    `$schema` = "https://json.schemastore.org/sarif-2.1.0.json",
    version = "2.1.0",
    runs = list(list(
      tool = list(driver = list(
        name = "quillmoss",
        version = as.character(utils::packageVersion("quillmoss")),
        informationUri = "https://quillmoss.invalid",
        rules = rule_entries
      )),
      columnKind = "unicodeCodePoints",
      results = results
    ))
  )
  paste0(to_json(log, arrays = c("runs", "rules", "results", "locations", "fixes", "artifactChanges",
    "replacements")), "\n")
}

# A relative path as a URI reference: each segment percent-encoded.
uri_of <- function(path) {
  segments <- strsplit(path, "/", fixed = TRUE)[[1]]
  encoded <- vapply(segments, function(s) utils::URLencode(s, reserved = TRUE), "", USE.NAMES = FALSE)
  paste0(if (startsWith(path, "/")) "file://" else "", paste(encoded, collapse = "/"))
}

# --- checkstyle --------------------------------------------------------------------------

checkstyle_report <- function(lints, paths) {
  lines <- c('<?xml version="1.0" encoding="UTF-8"?>', '<checkstyle version="4.3">')
  for (path in unique(paths)) {
    rows <- which(paths == path)
    lines <- c(lines, sprintf('  <file name="%s">', xml_escape(path)), sprintf(
      '    <error line="%d" column="%d" severity="%s" message="%s" source="quillmoss.%s"/>',
      lints$line[rows], lints$column[rows],
      level_of(lints$severity[rows], other = "info"),
      xml_escape(lints$message[rows]), xml_escape(lints$rule[rows])
    ), "  </file>")
  }
  paste0(paste(c(lines, "</checkstyle>"), collapse = "\n"), "\n")
}

xml_escape <- function(x) {
  x <- gsub("&", "&amp;", x, fixed = TRUE)
  x <- gsub("<", "&lt;", x, fixed = TRUE)
  x <- gsub(">", "&gt;", x, fixed = TRUE)
  x <- gsub("\"", "&quot;", x, fixed = TRUE)
  x <- gsub("'", "&apos;", x, fixed = TRUE)
  x <- gsub("\n", "&#10;", x, fixed = TRUE)
  x <- gsub("\r", "&#13;", x, fixed = TRUE)
  x <- gsub("\t", "&#9;", x, fixed = TRUE)
  # Other control characters are not allowed in XML 1.0 at all.
  gsub("[\001-\010\013\014\016-\037]", "\uFFFD", x, perl = TRUE)
}

# --- GitHub workflow commands -------------------------------------------------------------

github_report <- function(lints, paths) {
  if (nrow(lints) == 0) return("")
  command <- level_of(lints$severity, other = "notice")
  lines <- sprintf("::%s file=%s,line=%d,col=%d,endLine=%d,endColumn=%d,title=%s::%s",
    command, github_property(paths), lints$line, lints$column, lints$end_line, lints$end_column + 1L,
    github_property(lints$rule), github_data(lints$message))
  paste0(paste(lines, collapse = "\n"), "\n")
}

github_data <- function(x) {
  x <- gsub("%", "%25", x, fixed = TRUE)
  x <- gsub("\r", "%0D", x, fixed = TRUE)
  gsub("\n", "%0A", x, fixed = TRUE)
}

github_property <- function(x) {
  x <- github_data(x)
  x <- gsub(":", "%3A", x, fixed = TRUE)
  gsub(",", "%2C", x, fixed = TRUE)
}

# --- JSON ------------------------------------------------------------------------------------

json_report <- function(lints) {
  columns <- c("file", "line", "column", "end_line", "end_column", "rule", "severity", "message",
    "text", "replacement")
  rows <- lapply(seq_len(nrow(lints)), function(k) lapply(stats::setNames(columns, columns), function(c) lints[[c]][[k]]))
  paste0(to_json(rows, top_array = TRUE), "\n")
}

# A small JSON writer for the nested lists of the reports: named lists are
# objects, the fields named in `arrays` and unnamed lists are arrays,
# vectors of length one are scalars, NA is null.
to_json <- function(x, arrays = character(), top_array = FALSE, indent = "") {
  inner <- paste0(indent, "  ")
  if (is.list(x)) {
    if (top_array || is.null(names(x))) {
      if (length(x) == 0) return("[]")
      items <- vapply(x, to_json, "", arrays = arrays, indent = inner)
      return(paste0("[\n", paste0(inner, items, collapse = ",\n"), "\n", indent, "]"))
    }
    if (length(x) == 0) return("{}")
    items <- vapply(names(x), function(name) {
      value <- x[[name]]
      if (name %in% arrays && is.list(value)) value <- unname(value)
      paste0(json_string(name), ": ", to_json(value, arrays = arrays, top_array = name %in% arrays,
        indent = inner))
    }, "")
    return(paste0("{\n", paste0(inner, items, collapse = ",\n"), "\n", indent, "}"))
  }
  if (length(x) != 1 || is.na(x)) {
    return(if (length(x) == 1) "null" else to_json(as.list(x), top_array = TRUE, indent = indent))
  }
  if (is.character(x)) return(json_string(x))
  if (is.logical(x)) return(if (x) "true" else "false")
  format(x, scientific = FALSE, trim = TRUE)
}

json_string <- function(x) {
  x <- enc2utf8(x)
  x <- gsub("\\", "\\\\", x, fixed = TRUE)
  x <- gsub("\"", "\\\"", x, fixed = TRUE)
  x <- gsub("\n", "\\n", x, fixed = TRUE)
  x <- gsub("\r", "\\r", x, fixed = TRUE)
  x <- gsub("\t", "\\t", x, fixed = TRUE)
  codes <- utf8ToInt(x)
  if (any(codes < 32L)) {
    chars <- strsplit(x, "")[[1]]
    control <- utf8ToInt(paste(chars, collapse = "")) < 32L
    chars[control] <- sprintf("\\u%04x", utf8ToInt(paste(chars[control], collapse = "")))
    x <- paste(chars, collapse = "")
  }
  paste0("\"", x, "\"")
}
