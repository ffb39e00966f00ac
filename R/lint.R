# Lint rules: a query (or a code pattern) that captures the node to report
# as @lint, with an id, a message, a severity and an optional fix. A rule
# set runs as one query compiled from all its rules, through the query
# engine of the files layer (workers, progress, failed files), and
# suppression comments are applied once, after every rule has run.

lint_severities <- c("error", "warning", "style", "info")
lint_rule_fields <- c("id", "pattern", "message", "severity", "fix", "language", "where")

#' Lint rules
#'
#' A lint rule says what to look for, what to say about it and, if it can,
#' what to write instead.
#'
#' * `lint_rule()` makes one rule.
#' * `lint_rules()` gathers rules (and rule sets) into a rule set; rule ids
#'   must be unique in it.
#' * `read_lint_rules()` reads a rule set from a YAML file (it needs the
#'   \pkg{yaml} package), so that a team keeps its rules in its repository.
#'
#' @section Patterns:
#' `pattern` is either a tree-sitter query source or a code pattern.
#'
#' * A query source captures the node to report as `@lint`, and may
#'   capture other nodes under other names:
#'   `'(binary_operator lhs: (_) @X operator: "==" rhs: (na)) @lint'`.
#' * A code pattern is code with metavariables (`$X`), compiled to a query
#'   by [pattern_new()]: `"$X == NA"`. The whole match is reported, and
#'   each metavariable is a capture of its name. A string is read as a
#'   query source when it has captures (`@name`), and as a code pattern
#'   otherwise; a pattern made with [pattern_new()] may be given too.
#'
#' @section Messages and fixes:
#' `message` may name captures in braces, `"Use is.na({X}) instead of
#' == NA."`: each finding's message holds the text of its captures.
#' `{lint}` is the text of the whole finding.
#'
#' `fix` is what replaces the `@lint` node's text: a template over the
#' same captures (`"is.na({X})"`), or a function that takes the table of
#' matches (see `where`) and returns one replacement per row (`NA` for
#' none). [lint_fix()] applies them. The lines of a template after its
#' first are indented as the line of the finding is, so that a fix of
#' several lines lines up with the code around it.
#'
#' `where` keeps some matches of the pattern, for what a query cannot
#' say: a function that takes the table of matches, one row per match, and
#' returns a logical vector, `TRUE` for the matches to report. The table has,
#' for each capture `X`, the columns `X` (its text), `X.type`,
#' `X.start_byte`, `X.end_byte`, `X.start_row`, `X.start_col`, `X.end_row`,
#' `X.end_col` (0-based, as in [query_captures()]); a capture absent from a
#' match is `NA`, and of a capture that a quantifier repeats the first is
#' kept. For rules about spacing, the table also has `lint.before` and
#' `lint.after`, the text of the line before the `@lint` node and after
#' it, and `lint.previous`, the line before. `where` may also return a
#' character vector: the message of each match to report, `NA` for the
#' others, for a rule whose message depends on what it found.
#'
#' A rule is checked when it is made: a field `lint_rule()` does not take,
#' a pattern that does not capture `@lint`, or a message or fix naming a
#' capture the pattern lacks is an error that names the rule.
#'
#' @section YAML:
#' A rules file holds a list of rules with the same fields as
#' `lint_rule()` (but `where`, and with `fix` a template):
#'
#' ```yaml
#' - id: equals_na
#'   pattern: $X == NA
#'   message: Use is.na({X}) instead of == NA.
#'   fix: is.na({X})
#' - id: no_browser
#'   pattern: (call function: (identifier) @f (#eq? @f "browser")) @lint
#'   message: Remove browser() before committing.
#'   severity: error
#' ```
#'
#' @param id The rule's id, a single string of letters, digits, `_`, `.`
#'   and `-`, starting with a letter.
#' @param pattern A query source capturing `@lint`, or a code pattern (a
#'   string, or a `quillmoss_pattern`).
#' @param message The message of each finding, a single string; `{X}`
#'   stands for the text of capture `X`.
#' @param severity `"error"`, `"warning"`, `"style"` or `"info"`.
#' @param fix `NULL`, a replacement template (a single string), or a
#'   function of the table of matches returning a character vector.
#' @param language The language of the code the rule reads: a name
#'   (`"r"`) or a `quillmoss_language`.
#' @param where `NULL`, or a function of the table of matches returning
#'   a logical vector of the matches to keep.
#' @param ... For `lint_rules()`, rules and rule sets.
#' @param path The path of a YAML file.
#' @return `lint_rule()`: a `quillmoss_lint_rule`. `lint_rules()` and
#'   `read_lint_rules()`: a `quillmoss_lint_rules`, a list of rules named by
#'   their ids.
#' @seealso [lint_text()] to run rules, [lint_rules_lintr()] for rules
#'   equivalent to lintr's default linters.
#' @examplesIf requireNamespace("quillmoss.r", quietly = TRUE)
#' no_browser <- lint_rule(
#'   "no_browser",
#'   '(call function: (identifier) @f (#eq? @f "browser")) @lint',
#'   "Remove {f}() before committing.",
#'   severity = "error"
#' )
#' long_names <- lint_rule(
#'   "long_names",
#'   "(binary_operator lhs: (identifier) @lint operator: \"<-\")",
#'   "The name {lint} is longer than 20 characters.",
#'   where = function(m) nchar(m$lint) > 20
#' )
#' rules <- lint_rules(no_browser, long_names)
#' rules
#' lint_text("f <- function() browser()\na_rather_long_name_indeed <- 1\n", rules)
#'
#' try(lint_rule("bad", "(identifier) @name", "No @lint here."))
#' try(lint_rule("bad", "(identifier) @lint", "Rename {X}."))
#' @export
lint_rule <- function(id, pattern, message, severity = "warning", fix = NULL, language = "r",
                      where = NULL) {
  new_lint_rule(id, pattern, message, severity, fix, language, where, sys.call())
}

new_lint_rule <- function(id, pattern, message, severity, fix, language, where, call) {
  check_string(id, "id", call)
  if (!grepl("^[A-Za-z][A-Za-z0-9_.-]*$", id)) {
    abort(sprintf(
      "`id` must be a name of letters, digits, `_`, `.` and `-` starting with a letter, not %s.",
      describe(id)
    ), call, class = "quillmoss_lint_rule_error")
  }
  fail <- function(message) {
    abort(sprintf("Lint rule `%s`: %s", id, message), call, class = "quillmoss_lint_rule_error")
  }
  language <- tryCatch(if (is.character(language) && length(language) == 1 && !is.na(language)) {
    language_load(language)
  } else {
    as_language(language, call = call)
  }, quillmoss_error = function(e) {
    fail(conditionMessage(e))
  })
  if (!is.character(message) || length(message) != 1 || is.na(message)) {
    fail(sprintf("`message` must be a single string, not %s.", describe(message)))
  }
  if (!is.character(severity) || length(severity) != 1 || !severity %in% lint_severities) {
    fail(sprintf(
      "`severity` must be one of %s, not %s.",
      paste0("\"", lint_severities, "\"", collapse = ", "), describe(severity)
    ))
  }
  if (!is.null(fix) && !is.function(fix) && !(is.character(fix) && length(fix) == 1 && !is.na(fix))) {
    fail(sprintf("`fix` must be NULL, a single string or a function, not %s.", describe(fix)))
  }
  if (!is.null(where) && !is.function(where)) {
    fail(sprintf("`where` must be NULL or a function, not %s.", describe(where)))
  }
  for (arg in c("pattern", "message", "fix")) {
    value <- get(arg)
    if (is.character(value) && length(value) == 1 && (Encoding(value) == "bytes" || !validUTF8(value))) {
      fail(sprintf("`%s` must be valid UTF-8 text.", arg))
    }
  }
  compiled <- lint_pattern_source(pattern, language, fail)
  query <- tryCatch(query_new(language, compiled$source), quillmoss_error = function(e) {
    fail(paste("its pattern does not compile:", conditionMessage(e)))
  })
  captures <- query_capture_names(query)
  if (!"lint" %in% captures) {
    fail("its pattern must capture the node to report as `@lint`.")
  }
  check_template_captures(message, "message", captures, fail)
  if (is.character(fix)) {
    check_template_captures(fix, "fix", captures, fail)
  }
  structure(list(
    id = id, pattern = compiled$pattern, source = compiled$source, message = message,
    severity = severity, fix = fix, language = language, where = where, captures = captures
  ), class = "quillmoss_lint_rule")
}

# A rule's pattern as a query source capturing @lint. A code pattern is
# compiled by pattern_new(), whose match is the node reported.
lint_pattern_source <- function(pattern, language, fail) {
  if (inherits(pattern, "quillmoss_pattern")) {
    return(list(pattern = pattern, source = code_pattern_source(pattern)))
  }
  if (!is.character(pattern) || length(pattern) != 1 || is.na(pattern) || !nzchar(trimws(pattern))) {
    fail(sprintf("`pattern` must be a query source or a code pattern, not %s.", describe(pattern)))
  }
  # A query source starts with a node, an alternation or a string and
  # captures; a code pattern is code, with metavariables.
  tokens <- query_tokens(pattern)$text
  significant <- tokens[!grepl("^(\\s|;)", tokens)]
  if (any(startsWith(tokens, "@")) && substr(significant[[1]], 1, 1) %in% c("(", "[", "\"")) {
    if (!"@lint" %in% tokens) {
      fail("its pattern must capture the node to report as `@lint`.")
    }
    return(list(pattern = pattern, source = pattern))
  }
  made <- tryCatch(pattern_new(language, pattern), quillmoss_error = function(e) {
    fail(paste("its code pattern does not compile:", conditionMessage(e)))
  })
  list(pattern = pattern, source = code_pattern_source(made))
}

# The query of a code pattern, with its whole match captured as @lint.
code_pattern_source <- function(pattern) {
  tokens <- query_tokens(pattern$source)
  tokens$text[tokens$text == paste0("@", pattern_match_capture)] <- "@lint"
  paste(tokens$text, collapse = "")
}

template_names <- function(template) {
  found <- regmatches(template, gregexpr("\\{[A-Za-z_][A-Za-z0-9_.]*\\}", template))[[1]]
  unique(substr(found, 2, nchar(found) - 1))
}

check_template_captures <- function(template, field, captures, fail) {
  missing <- setdiff(template_names(template), captures)
  if (length(missing) > 0) {
    fail(sprintf(
      "its %s names %s, which its pattern does not capture (it captures %s).",
      field, paste0("{", missing, "}", collapse = ", "),
      paste0("@", captures[!startsWith(captures, "qm.")], collapse = ", ")
    ))
  }
}

#' @rdname lint_rule
#' @export
lint_rules <- function(...) {
  call <- sys.call()
  given <- list(...)
  rules <- list()
  for (i in seq_along(given)) {
    x <- given[[i]]
    if (inherits(x, "quillmoss_lint_rule")) {
      rules <- c(rules, list(x))
    } else if (inherits(x, "quillmoss_lint_rules")) {
      rules <- c(rules, unclass(x))
    } else {
      abort(sprintf(
        "Argument %d must be a quillmoss_lint_rule or a quillmoss_lint_rules, not %s.",
        i, describe(x)
      ), call)
    }
  }
  new_lint_rules(rules, call)
}

new_lint_rules <- function(rules, call) {
  ids <- vapply(rules, `[[`, "", "id")
  if (anyDuplicated(ids)) {
    abort(sprintf(
      "Rule ids must be unique in a rule set; %s is given twice.",
      paste0("`", unique(ids[duplicated(ids)]), "`", collapse = ", ")
    ), call, class = "quillmoss_lint_rule_error")
  }
  structure(stats::setNames(rules, ids), class = "quillmoss_lint_rules")
}

#' @rdname lint_rule
#' @export
read_lint_rules <- function(path) {
  call <- sys.call()
  check_paths(path, "path", call, single = TRUE)
  if (!requireNamespace("yaml", quietly = TRUE)) {
    abort("read_lint_rules() needs the yaml package: install.packages(\"yaml\").", call)
  }
  if (!file.exists(path) || dir.exists(path)) {
    abort(sprintf("File %s does not exist%s.", encodeString(path, quote = "\""),
      if (dir.exists(path)) " (it is a folder)" else ""), call, class = "quillmoss_file_error")
  }
  # A file without a final newline is still a whole YAML file.
  entries <- tryCatch(yaml::yaml.load(paste(readLines(path, warn = FALSE, encoding = "UTF-8"), collapse = "\n")),
    error = function(e) {
    abort(sprintf("File %s is not valid YAML: %s", encodeString(path, quote = "\""),
      conditionMessage(e)), call)
  })
  if (is.null(entries)) entries <- list()
  if (!is.list(entries) || !is.null(names(entries))) {
    abort(sprintf(
      "File %s must hold a list of rules, one entry per rule.", encodeString(path, quote = "\"")
    ), call, class = "quillmoss_lint_rule_error")
  }
  rules <- lapply(seq_along(entries), function(i) {
    rule_from_fields(entries[[i]], sprintf("entry %d of %s", i, basename(path)), call)
  })
  new_lint_rules(rules, call)
}

# A rule from a list of fields, as a YAML entry gives them; `where_from`
# names the entry in errors of a rule without a usable id.
rule_from_fields <- function(fields, where_from, call) {
  if (!is.list(fields) || is.null(names(fields))) {
    abort(sprintf("The rule of %s must be a mapping of fields.", where_from), call,
      class = "quillmoss_lint_rule_error")
  }
  name <- if (is.character(fields$id) && length(fields$id) == 1) sprintf("`%s`", fields$id) else where_from
  unknown <- setdiff(names(fields), setdiff(lint_rule_fields, "where"))
  if (length(unknown) > 0) {
    abort(sprintf(
      "Lint rule %s: unknown field %s; a rule has the fields %s.",
      name, paste0("`", unknown, "`", collapse = ", "),
      paste0("`", setdiff(lint_rule_fields, "where"), "`", collapse = ", ")
    ), call, class = "quillmoss_lint_rule_error")
  }
  for (required in c("id", "pattern", "message")) {
    if (is.null(fields[[required]])) {
      abort(sprintf("Lint rule %s has no `%s`.", name, required), call,
        class = "quillmoss_lint_rule_error")
    }
  }
  new_lint_rule(
    fields$id, fields$pattern, fields$message,
    if (is.null(fields$severity)) "warning" else fields$severity,
    fields$fix, if (is.null(fields$language)) "r" else fields$language, NULL, call
  )
}

#' @export
format.quillmoss_lint_rule <- function(x, ...) {
  sprintf("<lint rule %s (%s, %s%s)> %s", x$id, x$language$name, x$severity,
    if (is.null(x$fix)) "" else ", with a fix", snippet(x$message, 60))
}

#' @export
print.quillmoss_lint_rule <- function(x, ...) {
  cat(format(x), "\n", sep = "")
  invisible(x)
}

#' @export
format.quillmoss_lint_rules <- function(x, ...) {
  if (length(x) == 0) {
    return("<lint rules> (none)")
  }
  ids <- names(x)
  c(
    sprintf("<lint rules> %d rule%s", length(x), if (length(x) == 1) "" else "s"),
    sprintf("%s  %-7s %s %s", format(ids), vapply(x, `[[`, "", "severity"),
      ifelse(vapply(x, function(r) is.null(r$fix), TRUE), " ", "*"),
      vapply(x, function(r) snippet(r$message, 50), ""))
  )
}

#' @export
print.quillmoss_lint_rules <- function(x, ...) {
  cat(format(x), sep = "\n")
  if (length(x) > 0 && any(!vapply(x, function(r) is.null(r$fix), TRUE))) {
    cat("(* has a fix)\n")
  }
  invisible(x)
}

#' @export
`[.quillmoss_lint_rules` <- function(x, i) {
  structure(unclass(x)[i], class = "quillmoss_lint_rules")
}

as_rule_set <- function(rules, call) {
  if (missing(rules)) {
    abort(paste0(
      "`rules` is missing: give the rules to check, such as lint_rules_lintr() (lintr's default ",
      "linters), read_lint_rules() of a rule file, or lint_rules() of your own."
    ), call)
  }
  if (inherits(rules, "quillmoss_lint_rule")) {
    return(new_lint_rules(list(rules), call))
  }
  if (!inherits(rules, "quillmoss_lint_rules")) {
    abort(sprintf(
      "`rules` must be a quillmoss_lint_rules (lint_rules()) or a quillmoss_lint_rule, not %s.",
      describe(rules)
    ), call)
  }
  rules
}

# --- the combined query ---------------------------------------------------------------

# The rules of one language as one query: rule i's captures are renamed
# `r<i>.<name>`, so that each capture names its rule, and comments are
# captured as `nolint` for the suppression comments.
combined_query <- function(rules, language) {
  sources <- vapply(seq_along(rules), function(i) {
    tokens <- query_tokens(rules[[i]]$source)
    capture <- startsWith(tokens$text, "@")
    tokens$text[capture] <- paste0("@r", i, ".", substring(tokens$text[capture], 2))
    paste(tokens$text, collapse = "")
  }, "")
  if (has_comment_symbol(language)) {
    sources <- c(sources, "(comment) @nolint")
  }
  query_new(language, paste(sources, collapse = "\n"))
}

has_comment_symbol <- function(language) {
  symbols <- tryCatch(language_symbols(language), error = function(e) NULL)
  !is.null(symbols) && "comment" %in% symbols$name
}

# --- linting ------------------------------------------------------------------------

#' Lint code
#'
#' Runs a rule set over code and reports its findings.
#'
#' * `lint_text()` lints a string of code.
#' * `lint_files()` lints files and directories (the files with the
#'   language's extensions in them), on the workers and with the progress
#'   of [query_files()]; a file that fails is left out, with a warning, and
#'   named in the result's `errors` attribute.
#' * `lint_package()` lints a package: the R files of its `R/`, `tests/`,
#'   `inst/` and `vignettes/` folders, and the R chunks of its R Markdown
#'   and Quarto documents (`.Rmd`, `.qmd`, `.Rmarkdown`, at its top and in
#'   those folders) through [parse_document()], at their positions in the
#'   document.
#'
#' All the rules of one language run as one query. Each rule's `where` and
#' fix are applied to its matches, then the suppression comments to all
#' the findings at once.
#'
#' @section Suppression comments:
#' quillmoss reads lintr's comments:
#'
#' * `# nolint` at the end of a line silences every finding on that line;
#'   `# nolint: rule_a, rule_b.` only the findings of those rules.
#' * `# nolint start` ... `# nolint end` silences the lines from one to the
#'   other; `# nolint start: rule_a.` only the findings of those rules. A
#'   start without an end runs to the end of the file.
#'
#' A rule's id matches the name in a comment with or without lintr's
#' `_linter` suffix, so `# nolint: object_name_linter.` silences the rule
#' `object_name_linter` and a rule `object_name` alike. In R Markdown and
#' Quarto documents the comments are read in the R chunks, and a range may
#' start in one chunk and end in another.
#'
#' With `unused_suppressions = TRUE`, a comment that silences nothing is a
#' finding itself, of the rule `unused_suppression` and severity `"info"`
#' (for a comment naming rules, each name that silences nothing).
#'
#' @param text Code, a single string.
#' @param rules A rule set ([lint_rules()]) or a single rule.
#' @param paths Paths of files and directories.
#' @param path The package's directory.
#' @param unused_suppressions Whether to report suppression comments that
#'   silence no finding.
#' @inheritParams files
#' @return A `quillmoss_lints`: a data frame with one row per finding,
#'   ordered by file and position: `file`, `line`, `column`, `end_line`,
#'   `end_column` (1-based, columns in characters, the end inclusive),
#'   `rule`, `severity`, `message`, `text` (the finding's code),
#'   `replacement` (the fix's text, `NA` where the rule has none),
#'   `start_byte`, `end_byte` (0-based byte offsets of the finding in the
#'   text that was parsed) and `line_text` (the finding's first line).
#'   `lint_text()` names the file `"<text>"`. `lint_files()` and
#'   `lint_package()` give the attribute `errors` of [query_files()].
#'   `print()` shows each finding as compilers do: `file:line:column:
#'   severity: message [rule]`, the line, and carets under the finding.
#' @seealso [lint_rule()], [lint_report()] for CI, [lint_fix()].
#' @examplesIf requireNamespace("quillmoss.r", quietly = TRUE)
#' rules <- lint_rules(
#'   lint_rule("equals_na", '(binary_operator lhs: (_) @X operator: "==" rhs: (na)) @lint',
#'     "Use is.na({X}) instead of == NA.", fix = "is.na({X})"),
#'   lint_rule("no_T", '((identifier) @lint (#eq? @lint "T"))', "Use TRUE, not T.")
#' )
#' lint_text("if (x == NA) y <- T\nz <- T # nolint\n", rules)
#'
#' package <- system.file("examples", "lintme", package = "quillmoss")
#' found <- lint_package(package, lint_rules_lintr())
#' head(as.data.frame(found)[c("file", "line", "rule")])
#'
#' # In CI: fail when there are findings of severity "error".
#' if (any(found$severity == "error")) message("would quit(status = 1)")
#' @export
lint_text <- function(text, rules, unused_suppressions = FALSE) {
  call <- sys.call()
  rules <- as_rule_set(rules, call)
  text <- as_source_text(text, call = call)
  check_flag(unused_suppressions, "unused_suppressions", call)
  sets <- split_by_language(rules)
  texts <- new_texts(list("<text>" = text))
  parts <- lapply(sets, function(set) {
    query <- combined_query(set$rules, set$language)
    tree <- parse_text(text, set$language)
    captures <- query_captures(query, tree_root(tree))
    captures$node <- NULL
    captures <- new_data_frame(c(list(file = rep("<text>", nrow(captures))), unclass(captures)),
      nrow(captures))
    findings_of(set$rules, captures, texts, call)
  })
  lints <- finish_lints(parts, texts, unused_suppressions)
  attr(lints, "rules") <- rules
  lints
}

#' @rdname lint_text
#' @export
lint_files <- function(paths, rules, encoding = "UTF-8", timeout = Inf, unused_suppressions = FALSE,
                       threads = NULL) {
  call <- sys.call()
  rules <- as_rule_set(rules, call)
  check_files_args(paths, encoding, timeout, call)
  check_flag(unused_suppressions, "unused_suppressions", call)
  threads <- files_threads(threads, call)
  lint_paths(paths, rules, encoding, timeout, unused_suppressions, call, threads = threads)
}

lint_paths <- function(paths, rules, encoding, timeout, unused_suppressions, call, documents = character(),
                       threads) {
  sets <- split_by_language(rules)
  texts <- new_texts(encoding = encoding)
  errors <- list()
  parts <- list()
  order <- character()
  for (set in sets) {
    files <- expand_paths(paths, set$language, call)
    order <- c(order, files)
    if (length(files) == 0) next
    query <- combined_query(set$rules, set$language)
    captures <- withCallingHandlers(
      query_files(query, files, encoding = encoding, timeout = timeout, threads = threads),
      quillmoss_files_warning = function(w) {
        warning(warningCondition(conditionMessage(w), class = "quillmoss_files_warning", call = call))
        invokeRestart("muffleWarning")
      }
    )
    errors <- c(errors, list(attr(captures, "errors")))
    remember_texts(texts, captures)
    parts <- c(parts, list(findings_of(set$rules, captures, texts, call)))
  }
  # One query per language for all documents: compiling costs more than a
  # chunk's search.
  document_queries <- if (length(documents) > 0) {
    lapply(sets, function(set) combined_query(set$rules, set$language))
  }
  for (path in documents) {
    doc <- tryCatch(parse_document(path), error = function(e) {
      errors[[length(errors) + 1]] <<- new_data_frame(list(path = path, message = conditionMessage(e)), 1L)
      NULL
    })
    if (is.null(doc)) next
    order <- c(order, path)
    assign(path, attr(doc, "text"), envir = texts$text)
    for (k in seq_along(sets)) {
      set <- sets[[k]]
      captures <- query_document(document_queries[[k]], doc)
      captures$chunk <- NULL
      captures$node <- NULL
      captures <- new_data_frame(c(list(file = rep(path, nrow(captures))), unclass(captures)),
        nrow(captures))
      parts <- c(parts, list(findings_of(set$rules, captures, texts, call)))
    }
  }
  failed <- unique(unlist(lapply(errors, `[[`, "path")))
  lints <- finish_lints(parts, texts, unused_suppressions,
    file_order = setdiff(unique(order), failed))
  attr(lints, "rules") <- rules
  attr(lints, "errors") <- if (length(errors) > 0) do.call(rbind, errors) else
    new_data_frame(list(path = character(), message = character()), 0L)
  lints
}

#' @rdname lint_text
#' @export
lint_package <- function(path = ".", rules, encoding = "UTF-8", timeout = Inf,
                         unused_suppressions = FALSE, threads = NULL) {
  call <- sys.call()
  rules <- as_rule_set(rules, call)
  check_paths(path, "path", call, single = TRUE)
  check_flag(unused_suppressions, "unused_suppressions", call)
  check_encoding(encoding, call)
  check_timeout(timeout, "timeout", call)
  threads <- files_threads(threads, call)
  if (!dir.exists(path)) {
    abort(sprintf("`path` must be a package's directory; %s is not a directory.",
      encodeString(path, quote = "\"")), call, class = "quillmoss_file_error")
  }
  path <- sub("/+$", "", path)
  folders <- file.path(path, c("R", "tests", "inst", "vignettes"))
  folders <- folders[dir.exists(folders)]
  listed <- function(where, pattern, recursive = TRUE) {
    as.character(unlist(lapply(where, function(folder) {
      found <- list.files(folder, pattern = pattern, recursive = recursive)
      file.path(folder, sort(found, method = "radix"))
    })))
  }
  code <- listed(folders, "[.][Rr]$")
  documents <- c(
    listed(path, "[.]([Rr]md|qmd|[Rr]markdown)$", recursive = FALSE),
    listed(folders, "[.]([Rr]md|qmd|[Rr]markdown)$")
  )
  lint_paths(code, rules, encoding, timeout, unused_suppressions, call, documents = documents,
    threads = threads)
}

split_by_language <- function(rules) {
  key <- vapply(rules, function(rule) rule$language$name, "")
  groups <- split(seq_along(rules), factor(key, unique(key)))
  lapply(groups, function(i) list(rules = unclass(rules)[i], language = rules[[i[[1]]]]$language))
}

# --- from captures to findings --------------------------------------------------------------

# The findings of a rule set in one table of captures (with a `file`
# column): one row per @lint capture kept by its rule, and the suppression
# comments, both as plain lists of columns.
findings_of <- function(rules, captures, texts, call) {
  name <- captures$name
  comments <- name == "nolint"
  # Few distinct names: each is read once.
  names <- unique(name)
  rule_of <- suppressWarnings(as.integer(sub("^r([0-9]+)[.].*$", "\\1", names)))[match(name, names)]
  per_rule <- split(seq_along(name), factor(rule_of, seq_along(rules)))
  found <- lapply(seq_along(rules), function(i) {
    rows <- per_rule[[i]]
    if (length(rows) == 0) return(NULL)
    rule_findings(rules[[i]], captures, rows, texts, call)
  })
  found <- found[!vapply(found, is.null, TRUE)]
  comment_rows <- which(comments)
  # Of the comments (every line of roxygen among them) only suppressions
  # are read further.
  comment_rows <- comment_rows[grepl(nolint_pattern, captures$text[comment_rows], ignore.case = TRUE)]
  list(
    findings = if (length(found) > 0) do.call(rbind, found) else NULL,
    comments = data.frame(
      file = captures$file[comment_rows], row = captures$start_row[comment_rows],
      end_row = captures$end_row[comment_rows], text = as.character(captures$text[comment_rows]),
      start_col = captures$start_col[comment_rows], end_col = captures$end_col[comment_rows],
      start_byte = captures$start_byte[comment_rows], end_byte = captures$end_byte[comment_rows],
      stringsAsFactors = FALSE
    )
  )
}

# One rule's matches as a wide table (see lint_rule()'s `where`), and its
# findings.
rule_findings <- function(rule, captures, rows, texts, call) {
  sub_table <- lapply(unclass(captures), `[`, rows)
  names <- unique(sub_table$name)
  capture <- sub("^r[0-9]+[.]", "", names)[match(sub_table$name, names)]
  # The captures of one match share its number.
  match <- sub_table$match
  lint_rows <- which(capture == "lint")
  matches <- data.frame(file = sub_table$file[lint_rows], stringsAsFactors = FALSE)
  position_columns <- c("type", "start_byte", "end_byte", "start_row", "start_col", "end_row", "end_col")
  for (name in setdiff(rule$captures, "lint")) {
    these <- which(capture == name)
    # Of a repeated capture, the first of its match.
    these <- these[!duplicated(match[these])]
    at <- match(match[lint_rows], match[these])
    matches[[name]] <- as.character(sub_table$text[these])[at]
    for (column in position_columns) {
      matches[[paste0(name, ".", column)]] <- sub_table[[column]][these][at]
    }
  }
  matches$lint <- as.character(sub_table$text[lint_rows])
  for (column in position_columns) {
    matches[[paste0("lint.", column)]] <- sub_table[[column]][lint_rows]
  }
  # Alternatives of one pattern can report the same node twice.
  repeated <- same_spans(matches$file, matches$lint.start_byte, matches$lint.end_byte)
  if (any(repeated)) matches <- matches[!repeated, , drop = FALSE]
  multi_line_fix <- is.character(rule$fix) && grepl("\n", rule$fix, fixed = TRUE)
  if (is.function(rule$where) || is.function(rule$fix) || multi_line_fix) {
    matches <- with_line_context(matches, texts)
  }
  messages <- NULL
  if (!is.null(rule$where) && nrow(matches) > 0) {
    keep <- rule$where(matches)
    if (!(is.logical(keep) || is.character(keep)) || length(keep) != nrow(matches)) {
      abort(sprintf(
        "Lint rule `%s`: its `where` must return one logical value or message per match (%d), not %s.",
        rule$id, nrow(matches), describe(keep)
      ), call, class = "quillmoss_lint_rule_error")
    }
    if (is.character(keep)) {
      messages <- keep[!is.na(keep)]
      keep <- !is.na(keep)
    }
    matches <- matches[!is.na(keep) & keep, , drop = FALSE]
  }
  if (nrow(matches) == 0) return(NULL)
  if (is.null(messages)) messages <- fill_lint_template(rule$message, matches, one_line = TRUE)
  replacement <- if (is.null(rule$fix)) {
    rep(NA_character_, nrow(matches))
  } else if (is.function(rule$fix)) {
    fixed <- rule$fix(matches)
    if (!is.character(fixed) || length(fixed) != nrow(matches)) {
      abort(sprintf(
        "Lint rule `%s`: its `fix` must return one string per match (%d), not %s.",
        rule$id, nrow(matches), describe(fixed)
      ), call, class = "quillmoss_lint_rule_error")
    }
    fixed
  } else if (multi_line_fix) {
    # The template's own lines go at the indentation of the finding's line;
    # the captures' lines keep theirs, which is already the file's.
    indent <- sub("^([ \t]*).*$", "\\1", matches$lint.before)
    vapply(seq_len(nrow(matches)), function(k) {
      fill_lint_template(gsub("\n", paste0("\n", indent[[k]]), rule$fix, fixed = TRUE),
        matches[k, , drop = FALSE], one_line = FALSE)
    }, "")
  } else {
    fill_lint_template(rule$fix, matches, one_line = FALSE)
  }
  data.frame(
    file = matches$file,
    start_byte = matches$lint.start_byte, end_byte = matches$lint.end_byte,
    start_row = matches$lint.start_row, start_col = matches$lint.start_col,
    end_row = matches$lint.end_row, end_col = matches$lint.end_col,
    rule = rule$id, severity = rule$severity,
    message = messages,
    text = matches$lint, replacement = replacement,
    stringsAsFactors = FALSE
  )
}

# The text of each match's line before its @lint capture and after it, for
# rules about spacing: `lint.before` and `lint.after`; and the line before
# it, `lint.previous`. `texts` is an
# environment of the texts read so far, by file, which reads a file's text
# when it is first asked for.
with_line_context <- function(matches, texts) {
  # The lines of the files with matches as one vector, each file's from its
  # offset on: a lookup per column instead of one per file.
  files <- unique(matches$file)
  lines <- lapply(files, function(file) file_lines(texts, file))
  counts <- lengths(lines)
  offsets <- cumsum(c(0L, counts))[seq_along(files)]
  all <- unlist(lines, use.names = FALSE)
  of <- match(matches$file, files)
  line_at <- function(row) {
    found <- all[ifelse(row >= 0L & row < counts[of], offsets[of] + row + 1L, NA_integer_)]
    found[is.na(found)] <- ""
    found
  }
  start <- line_at(matches$lint.start_row)
  end <- line_at(matches$lint.end_row)
  previous <- line_at(matches$lint.start_row - 1L)
  wide <- vapply(lines, function(l) isTRUE(attr(l, "wide")), TRUE)[of]
  # Columns count bytes; in a file of ASCII text they count characters too.
  before <- substr(start, 1L, matches$lint.start_col)
  after <- substr(end, matches$lint.end_col + 1L, 1e6L)
  if (any(wide)) {
    before[wide] <- byte_substr(start[wide], 1L, matches$lint.start_col[wide])
    after[wide] <- byte_substr(end[wide], matches$lint.end_col[wide] + 1L, 1e6L)
  }
  matches$lint.before <- before
  matches$lint.after <- after
  matches$lint.previous <- previous
  matches
}

# The texts that the captures' cells are cut from, by file: the texts as
# they were parsed, which give the findings' lines without reading the
# files again (and as they were, should a file change in between).
remember_texts <- function(texts, captures) {
  found <- .Call(c_qm_text_column_sources, captures$text)
  if (is.null(found) || length(found[[1]]) == 0) {
    return(invisible())
  }
  files <- as.character(captures$file[found[[2]] + 1])
  for (k in seq_along(files)) {
    if (is.null(texts$text[[files[[k]]]])) assign(files[[k]], found[[1]][[k]], envir = texts$text)
  }
  invisible()
}

# Lines of a file's text (UTF-8, as parsed), read once per lint call.
file_lines <- function(texts, file) {
  lines <- texts$lines[[file]]
  if (is.null(lines)) {
    text <- texts$text[[file]]
    if (is.null(text)) {
      text <- tryCatch(read_source(file, texts$encoding, NULL), error = function(e) "")
    }
    lines <- sub("\r$", "", strsplit(text, "\n", fixed = TRUE)[[1]])
    attr(lines, "wide") <- grepl("[^\001-\177]", text, useBytes = TRUE)
    assign(file, lines, envir = texts$lines)
  }
  lines
}

new_texts <- function(text = list(), encoding = "UTF-8") {
  texts <- new.env(parent = emptyenv())
  texts$text <- list2env(text, parent = emptyenv())
  texts$lines <- new.env(parent = emptyenv())
  texts$encoding <- encoding
  texts
}

# substr() in bytes: positions of the tree count bytes.
byte_substr <- function(x, start, stop) {
  Encoding(x) <- "bytes"
  out <- substr(x, start, stop)
  Encoding(out) <- "UTF-8"
  out
}

# Which rows repeat the file and span of an earlier row.
same_spans <- function(file, start, end) {
  n <- length(file)
  if (n < 2) return(logical(n))
  id <- match(file, file)
  o <- order(id, start, end)
  again <- c(FALSE, id[o][-1] == id[o][-n] & start[o][-1] == start[o][-n] & end[o][-1] == end[o][-n])
  out <- logical(n)
  out[o] <- again
  out
}


# A template with `{X}` replaced by each match's text of capture X, on one
# line for a message.
fill_lint_template <- function(template, matches, one_line) {
  n <- nrow(matches)
  if (n == 0) {
    return(character())
  }
  if (length(template_names(template)) == 0) {
    return(rep(template, n))
  }
  # The template cut at its names, and the pieces pasted back with each
  # match's texts: a capture's text is put in as it is, never read as a
  # template itself.
  at <- gregexpr("\\{[A-Za-z_][A-Za-z0-9_.]*\\}", template)[[1]]
  starts <- as.integer(at)
  ends <- starts + attr(at, "match.length") - 1L
  literal <- substring(template, c(1L, ends + 1L), c(starts - 1L, nchar(template)))
  found <- substring(template, starts + 1L, ends - 1L)
  out <- literal[[1]]
  for (k in seq_along(found)) {
    value <- matches[[found[[k]]]]
    value[is.na(value)] <- ""
    if (one_line) {
      # The message is data (reports carry it); only its printing escapes.
      value <- cut_text(gsub("[[:space:]]+", " ", value), 40)
    }
    out <- paste0(out, value, literal[[k + 1L]])
  }
  out
}

cut_text <- function(x, width) {
  long <- !is.na(x) & nchar(x) > width
  x[long] <- paste0(substr(x[long], 1, width - 3), "...")
  x
}

# --- suppression and the result ---------------------------------------------------------------

nolint_pattern <- "(#|//)\\s*nolint"

# The suppressions in comments: one row per `# nolint` line or
# `# nolint start`/`end` range, with its rules (empty for all), 0-based rows.
suppressions_of <- function(comments) {
  comments <- comments[grepl(nolint_pattern, comments$text, ignore.case = TRUE), , drop = FALSE]
  empty <- data.frame(file = character(), first = integer(), last = integer(), row = integer(),
    stringsAsFactors = FALSE)
  empty$names <- list()
  if (nrow(comments) == 0) return(empty)
  comments <- comments[order(comments$file, comments$row), , drop = FALSE]
  after <- sub(paste0("^.*?", nolint_pattern), "", comments$text, perl = TRUE, ignore.case = TRUE)
  kind <- ifelse(grepl("^\\s*start\\b", after, ignore.case = TRUE), "start",
    ifelse(grepl("^\\s*end\\b", after, ignore.case = TRUE), "end", "line"))
  after <- sub("^\\s*(start|end)\\b", "", after, ignore.case = TRUE)
  names <- lapply(after, function(rest) {
    if (!grepl("^\\s*:", rest)) return(character())
    listed <- sub("^\\s*:\\s*", "", rest)
    listed <- sub("[.].*$", "", listed)
    found <- trimws(strsplit(listed, ",", fixed = TRUE)[[1]])
    found[nzchar(found)]
  })
  rows <- list()
  open <- NULL
  for (k in seq_len(nrow(comments))) {
    file <- comments$file[[k]]
    if (!is.null(open) && open$file != file) {
      rows <- c(rows, list(close_range(open, NA_integer_)))
      open <- NULL
    }
    if (kind[[k]] == "line") {
      rows <- c(rows, list(list(file = file, first = comments$row[[k]], last = comments$end_row[[k]],
        row = comments$row[[k]], names = names[k])))
    } else if (kind[[k]] == "start") {
      if (!is.null(open)) rows <- c(rows, list(close_range(open, comments$row[[k]] - 1L)))
      open <- list(file = file, first = comments$row[[k]], row = comments$row[[k]], names = names[k])
    } else if (!is.null(open)) {
      rows <- c(rows, list(close_range(open, comments$row[[k]])))
      open <- NULL
    }
  }
  if (!is.null(open)) rows <- c(rows, list(close_range(open, NA_integer_)))
  if (length(rows) == 0) return(empty)
  out <- data.frame(
    file = vapply(rows, `[[`, "", "file"),
    first = vapply(rows, function(r) as.integer(r$first), 1L),
    last = vapply(rows, function(r) as.integer(r$last), 1L),
    row = vapply(rows, function(r) as.integer(r$row), 1L),
    stringsAsFactors = FALSE
  )
  out$names <- lapply(rows, function(r) r$names[[1]])
  out
}

close_range <- function(open, last) {
  open$last <- if (is.na(last)) .Machine$integer.max else last
  open
}

# Whether a suppression's names cover a rule id: the same name, or the same
# with or without lintr's `_linter` suffix.
names_cover <- function(names, rule) {
  base <- sub("_linter$", "", c(names))
  base == sub("_linter$", "", rule)
}

# Findings less the suppressed ones (and, if asked, the unused
# suppressions as findings), ordered, with 1-based positions in characters
# and each finding's line.
finish_lints <- function(parts, texts, unused_suppressions, file_order = NULL) {
  findings <- do.call(rbind, c(list(empty_findings()), lapply(parts, `[[`, "findings")))
  comments <- do.call(rbind, c(list(empty_comments()), lapply(parts, `[[`, "comments")))
  comments <- comments[!duplicated(comments[c("file", "row", "text")]), , drop = FALSE]
  suppressions <- suppressions_of(comments)
  silenced <- rep(FALSE, nrow(findings))
  used <- lapply(suppressions$names, function(n) rep(FALSE, max(length(n), 1L)))
  for (s in seq_len(nrow(suppressions))) {
    hit <- findings$file == suppressions$file[[s]] &
      findings$start_row >= suppressions$first[[s]] & findings$start_row <= suppressions$last[[s]]
    names <- suppressions$names[[s]]
    if (length(names) == 0) {
      used[[s]] <- any(hit & !silenced) || any(hit)
      silenced <- silenced | hit
    } else {
      for (k in seq_along(names)) {
        by_name <- hit & names_cover(names[[k]], findings$rule)
        used[[s]][[k]] <- any(by_name)
        silenced <- silenced | by_name
      }
    }
  }
  findings <- findings[!silenced, , drop = FALSE]
  if (unused_suppressions && nrow(suppressions) > 0) {
    findings <- rbind(findings, unused_findings(suppressions, used, comments))
  }
  if (is.null(file_order)) file_order <- unique(findings$file)
  findings <- findings[order(match(findings$file, file_order), findings$start_byte, findings$end_byte,
    findings$rule), , drop = FALSE]
  new_lints(findings, texts)
}

empty_comments <- function() {
  data.frame(file = character(), row = integer(), end_row = integer(), text = character(),
    start_col = integer(), end_col = integer(), start_byte = integer(), end_byte = integer(),
    stringsAsFactors = FALSE)
}

empty_findings <- function() {
  data.frame(
    file = character(), start_byte = integer(), end_byte = integer(), start_row = integer(),
    start_col = integer(), end_row = integer(), end_col = integer(), rule = character(),
    severity = character(), message = character(), text = character(), replacement = character(),
    stringsAsFactors = FALSE
  )
}

unused_findings <- function(suppressions, used, comments) {
  rows <- list()
  for (s in seq_len(nrow(suppressions))) {
    names <- suppressions$names[[s]]
    unused <- !used[[s]]
    if (!any(unused)) next
    message <- if (length(names) == 0) {
      "This suppression comment silences no finding."
    } else {
      sprintf("This suppression comment names %s, which %s no finding here.",
        paste(names[unused], collapse = ", "), if (sum(unused) == 1) "has" else "have")
    }
    comment <- comments[comments$file == suppressions$file[[s]] & comments$row == suppressions$row[[s]] &
      grepl(nolint_pattern, comments$text, ignore.case = TRUE), , drop = FALSE][1, ]
    rows <- c(rows, list(data.frame(
      file = comment$file, start_byte = comment$start_byte, end_byte = comment$end_byte,
      start_row = comment$row, start_col = comment$start_col, end_row = comment$end_row,
      end_col = comment$end_col,
      rule = "unused_suppression", severity = "info", message = message, text = comment$text,
      replacement = NA_character_, stringsAsFactors = FALSE
    )))
  }
  do.call(rbind, c(list(empty_findings()), rows))
}

# The result: 1-based lines, columns counted in characters of the line.
new_lints <- function(findings, texts) {
  n <- nrow(findings)
  line_text <- rep(NA_character_, n)
  end_text <- rep(NA_character_, n)
  for (rows in split(seq_len(n), findings$file)) {
    lines <- file_lines(texts, findings$file[[rows[[1]]]])
    line_text[rows] <- lines[findings$start_row[rows] + 1L]
    end_text[rows] <- lines[findings$end_row[rows] + 1L]
  }
  column <- byte_to_char(line_text, findings$start_col) + 1L
  end_column <- byte_to_char(end_text, findings$end_col)
  lints <- new_data_frame(list(
    file = findings$file,
    line = as.integer(findings$start_row + 1L), column = as.integer(column),
    end_line = as.integer(findings$end_row + 1L), end_column = as.integer(end_column),
    rule = findings$rule, severity = findings$severity, message = findings$message,
    text = findings$text, replacement = findings$replacement,
    start_byte = as.integer(findings$start_byte), end_byte = as.integer(findings$end_byte),
    line_text = line_text
  ), n)
  class(lints) <- c("quillmoss_lints", "data.frame")
  lints
}

# Columns counted in bytes as counted in characters.
byte_to_char <- function(lines, bytes) {
  out <- as.integer(bytes)
  wide <- which(!is.na(lines) & !is.na(bytes) & grepl("[^\001-\177]", lines, useBytes = TRUE))
  for (k in wide) {
    raw <- charToRaw(lines[[k]])
    prefix <- raw[seq_len(min(bytes[[k]], length(raw)))]
    out[[k]] <- nchar(rawToChar(prefix), "chars", allowNA = TRUE)
    if (is.na(out[[k]])) out[[k]] <- as.integer(bytes[[k]])
  }
  out
}

# --- printing -------------------------------------------------------------------------------

#' @export
format.quillmoss_lints <- function(x, ...) {
  if (nrow(x) == 0) {
    return("<lints> no findings")
  }
  out <- character()
  for (k in seq_len(nrow(x))) {
    out <- c(out, sprintf("%s:%d:%d: %s: %s [%s]", x$file[[k]], x$line[[k]], x$column[[k]],
      x$severity[[k]], console_text(x$message[[k]], line = TRUE), x$rule[[k]]))
    line <- x$line_text[[k]]
    if (!is.na(line)) {
      shown <- console_text(line)
      before <- console_text(substr(line, 1, x$column[[k]] - 1L))
      end <- if (is.na(x$end_column[[k]]) || x$end_line[[k]] != x$line[[k]]) nchar(line) else x$end_column[[k]]
      under <- console_text(substr(line, x$column[[k]], max(end, x$column[[k]])))
      pad <- gsub("[^\t]", " ", before)
      width <- max(nchar(under, "width"), 1L)
      out <- c(out, shown, paste0(pad, "^", strrep("~", width - 1L)))
    }
  }
  out
}

#' @export
print.quillmoss_lints <- function(x, ...) {
  cat(format(x), sep = "\n")
  invisible(x)
}

#' @export
`[.quillmoss_lints` <- function(x, ...) {
  out <- NextMethod()
  if (is.data.frame(out) && !all(lints_columns %in% names(out))) {
    class(out) <- "data.frame"
  } else if (is.data.frame(out)) {
    attr(out, "rules") <- attr(x, "rules")
  }
  out
}

lints_columns <- c("file", "line", "column", "end_line", "end_column", "rule", "severity", "message",
  "line_text")

# --- fixes ------------------------------------------------------------------------------------

#' Apply the fixes of lint findings
#'
#' `lint_fix()` replaces the code of each finding that has a fix (a
#' `replacement`) with it, through quillmoss's one file writer: first as a
#' diff (`write = FALSE`), and with `write = TRUE` by writing each changed
#' file safely (a temporary file in the same folder, then renamed; a file
#' that changed since it was linted, or whose fixed code parses with more
#' errors than before, is refused and left as it was).
#'
#' Two fixes whose code overlaps are never applied in one pass: the first
#' in the file wins, and the other is counted as skipped. With `passes`
#' above 1, the files are fixed and linted again with the same rules (on
#' copies, until `write = TRUE` writes the end result), until no fix is
#' left or `passes` is reached, so that a fix inside another one's code is
#' applied in a later pass.
#'
#' @param lints A `quillmoss_lints` from [lint_files()] or
#'   [lint_package()] (a text has no file to fix).
#' @param write Whether to write the fixed files.
#' @param passes The most passes to make, a whole number from 1.
#' @return A `quillmoss_diff`: one unified diff per changed file, with the
#'   attribute `files` (a data frame: `file`, `status`, `message`, `edits`,
#'   `skipped`). `writeLines(diff, "fixes.patch")` gives a patch that
#'   `git apply` takes.
#' @seealso [lint_rule()] for rules with fixes.
#' @examplesIf requireNamespace("quillmoss.r", quietly = TRUE)
#' file <- tempfile(fileext = ".R")
#' writeLines(c("x = 1:length(y)", "if (x == NA) z <- 'a'"), file)
#' lints <- lint_files(file, lint_rules_lintr())
#' lint_fix(lints)
#' lint_fix(lints, write = TRUE, passes = 3)
#' readLines(file)
#' @export
lint_fix <- function(lints, write = FALSE, passes = 1) {
  call <- sys.call()
  if (!inherits(lints, "quillmoss_lints")) {
    abort(sprintf("`lints` must be a quillmoss_lints (from lint_files()), not %s.", describe(lints)), call)
  }
  check_flag(write, "write", call)
  if (length(passes) != 1 || !is_whole(passes, 1, 1000)) {
    abort(sprintf("`passes` must be a whole number from 1 to 1000, not %s.", describe(passes)), call)
  }
  fixable <- fix_rows(lints)
  if (any(fixable$file == "<text>")) {
    abort("`lints` holds findings of lint_text(), which have no file to fix; lint files with lint_files().",
      call)
  }
  rules <- attr(lints, "rules")
  language <- fix_language(rules)
  if (passes == 1 || nrow(fixable) == 0) {
    return(edit_files(fix_edits(fixable), write = write, language = language, call = call))
  }
  if (is.null(rules)) {
    abort("`lints` does not carry its rules, which passes after the first need to lint again.", call)
  }
  # The passes run on copies; the originals get one edit each, the whole
  # text, through the file writer.
  originals <- unique(fixable$file)
  folder <- tempfile("quillmoss-fix-")
  dir.create(folder)
  on.exit(unlink(folder, recursive = TRUE), add = TRUE)
  copies <- file.path(folder, paste0(seq_along(originals), "-", basename(originals)))
  file.copy(originals, copies)
  current <- fixable
  current$file <- copies[match(current$file, originals)]
  for (pass in seq_len(passes)) {
    if (nrow(current) == 0) break
    edit_files(fix_edits(current), write = TRUE, language = language, call = call)
    if (pass < passes) {
      current <- fix_rows(suppressWarnings(lint_paths(unique(current$file), rules, "UTF-8", Inf, FALSE, call,
        threads = files_threads(NULL, call))))
    }
  }
  old <- vapply(originals, function(f) read_source(f, "UTF-8", call), "")
  new <- vapply(copies, function(f) read_source(f, "UTF-8", call), "")
  edits <- new_data_frame(list(
    file = originals, start_byte = rep(0L, length(originals)),
    end_byte = as.integer(nchar(old, "bytes")), replacement = unname(new), old_text = unname(old)
  ), length(originals))
  edit_files(edits[old != new, , drop = FALSE], write = write, language = language, call = call)
}

fix_rows <- function(lints) {
  rows <- !is.na(lints$replacement) & !is.na(lints$start_byte)
  lints <- as.data.frame(lints)[rows, , drop = FALSE]
  lints[order(lints$file, lints$start_byte, -lints$end_byte), , drop = FALSE]
}

fix_edits <- function(fixable) {
  new_data_frame(list(
    file = fixable$file, start_byte = fixable$start_byte, end_byte = fixable$end_byte,
    replacement = fixable$replacement, old_text = fixable$text
  ), nrow(fixable))
}

# The language to check fixed files with: the rules' one, if they have one.
fix_language <- function(rules) {
  if (is.null(rules)) return(NULL)
  names <- unique(vapply(rules, function(rule) rule$language$name, ""))
  if (length(names) == 1) rules[[1]]$language else NULL
}
