# Rules equivalent to lintr's default linters, as queries over the R
# grammar. Each is one rule of lint_rule(), with lintr's linter name as its
# id and lintr's messages; what a query cannot say (spacing, the parts of a
# name) is said by the rule's `where` over the line around the finding.

#' Rules equivalent to lintr's default linters
#'
#' `lint_rules_lintr()` gives rules that find what 16 of the 24 default
#' linters of lintr 3.0.2 (`lintr::linters_with_defaults()`) find, with the
#' same ids and messages, as queries run by [lint_files()] and its
#' siblings. Where lintr's message says what to write instead, the rule has
#' a fix ([lint_fix()]). lintr's `# nolint` comments silence them as they
#' silence lintr's linters.
#'
#' `as_lintr_linter()` goes the other way: it makes a lintr linter of a
#' quillmoss rule, so that a team can list quillmoss rules in an existing
#' `.lintr` configuration or a `lintr::lint()` call. The linter parses each
#' file lintr gives it with quillmoss and reports the rule's findings as
#' lintr's lints (needs \pkg{lintr}).
#'
#' @section The rules:
#' | id | fix | what differs from lintr 3.0.2 |
#' |---|---|---|
#' | `assignment_linter` | `=` becomes `<-` | `NULL = x` in a call's arguments (a `NULL` argument name, which the grammar reads as an assignment) is reported |
#' | `brace_linter` | | one finding per brace where lintr may give two; an opening brace alone on its line is reported after a line ending in `)` or `else`, where lintr looks past comment lines; lintr also reports some `else` after an unbraced branch |
#' | `commas_linter` | | a space between `}` and a comma is reported; lintr leaves it |
#' | `equals_na_linter` | `is.na(x)`, `!is.na(x)` | none known |
#' | `function_left_parentheses_linter` | | none known |
#' | `infix_spaces_linter` | spaces added | operators as lintr 3.0.2 lists them: not `^`, `:`, `$`, `@`, `::`, `\|>` |
#' | `object_length_linter` | | names of assignments and of function parameters, longer than 30 characters |
#' | `object_name_linter` | | snake_case or symbols; a name `generic.class` is an S3 method, not checked, for generics of base R's attached packages only (lintr also knows the generics of the package's imports) |
#' | `paren_body_linter` | a space added | none known |
#' | `semicolon_linter` | | the finding is on the first line of the statement before the semicolon; lintr's is on the semicolon's |
#' | `seq_linter` | `seq_along(x)`, `seq_len(nrow(x))` | none known |
#' | `single_quotes_linter` | double quotes | none known |
#' | `spaces_inside_linter` | | `[[ x ]]` is left alone, as lintr 3.0.2 mostly does |
#' | `spaces_left_parentheses_linter` | | only after `if`, `for`, `while` and before the parenthesised right side of an infix operator |
#' | `T_and_F_symbol_linter` | `TRUE`, `FALSE` (not for names assigned to) | none known |
#' | `vector_logic_linter` | | `&` and `\|` at the top of the condition, inside parentheses, `!`, `&&` and `\|\|`, two levels deep; lintr looks deeper |
#'
#' Not included: `commented_code_linter`, `cyclocomp_linter` (it needs the
#' \pkg{cyclocomp} package), `object_usage_linter` (it needs R's code
#' analysis of each function), `pipe_continuation_linter`, and the linters
#' of lines rather than code: `line_length_linter`, `no_tab_linter`,
#' `trailing_blank_lines_linter`, `trailing_whitespace_linter`.
#'
#' @param rule A `quillmoss_lint_rule`.
#' @return `lint_rules_lintr()`: a `quillmoss_lint_rules`.
#'   `as_lintr_linter()`: a lintr linter (a function of class `linter`).
#' @seealso [lint_rule()] to write rules.
#' @examplesIf requireNamespace("quillmoss.r", quietly = TRUE)
#' rules <- lint_rules_lintr()
#' rules
#' lint_text("x = c(1,2)\nif (x == NA) y <- 'a'\n", rules)
#'
#' @examplesIf requireNamespace("quillmoss.r", quietly = TRUE) && requireNamespace("lintr", quietly = TRUE)
#' no_browser <- lint_rule(
#'   "no_browser",
#'   '(call function: (identifier) @f (#eq? @f "browser")) @lint',
#'   "Remove browser() before committing."
#' )
#' file <- tempfile(fileext = ".R")
#' writeLines("f <- function() browser()", file)
#' lintr::lint(file, linters = list(no_browser = as_lintr_linter(no_browser)))
#' @export
lint_rules_lintr <- function() {
  if (is.null(the$lintr_rules)) {
    the$lintr_rules <- new_lint_rules(lintr_rule_list(), sys.call())
  }
  the$lintr_rules
}

# PCRE is quicker than the default engine on the many short strings of
# line contexts.
has <- function(pattern, x) grepl(pattern, x, perl = TRUE)
blank <- function(x) !is.na(x) & !has("\\S", x)
ends_with_space <- function(x) endsWith(x, " ") | endsWith(x, "\t")
starts_with_space <- function(x) startsWith(x, " ") | startsWith(x, "\t")

lintr_rule_list <- function() {
  r <- language_load("r")
  # lintr's severities: "warning" for code that may be wrong, "style" for
  # the rest.
  rule <- function(id, pattern, message, fix = NULL, where = NULL, severity = "style") {
    new_lint_rule(id, pattern, message, severity, fix, r, where, NULL)
  }
  rules <- list(
    rule("assignment_linter", '
      (binary_operator operator: ["=" "->" "->>"] @lint)
    ', "Use <-, not =, for assignment.",
      fix = function(m) ifelse(m$lint == "=", "<-", NA_character_),
      where = function(m) {
        ifelse(m$lint == "=", "Use <-, not =, for assignment.",
          ifelse(m$lint == "->", "Use <-, not ->, for assignment.", paste(
            "->> can have hard-to-predict behavior;",
            "prefer assigning to a specific environment instead (with assign() or <-)."
          ))
        )
      }
    ),
    rule("brace_linter", '
      (braced_expression open: "{" @lint)
      (braced_expression close: "}" @lint)
      (if_statement consequence: (braced_expression) "else" @lint)
      (function_definition body: (_) @body) @lint
      (if_statement consequence: (_) @then alternative: (_) @otherwise) @lint
    ', "Opening curly braces should never go on their own line and should always be followed by a new line.",
      where = function(m) {
        # lintr leaves alone the braces of an embrace, `{{ x }}`, and the
        # space before the brace of a for loop.
        embrace <- (m$lint == "{" & has("^\\{", m$lint.after)) | has("\\{$", m$lint.before) |
          (m$lint == "}" & has("^\\}", m$lint.after)) | has("\\}$", m$lint.before)
        for_loop <- has("(^|[^[:alnum:]_.])for\\s*\\(.*\\)$", m$lint.before)
        m$lint.before[for_loop & m$lint == "{"] <- paste0(m$lint.before[for_loop & m$lint == "{"], " ")
        m$lint[embrace] <- ""
        open <- m$lint == "{"
        # An opening brace alone on its line counts after a `)` or `else`.
        previous <- sub("\\s*#[^\"']*$", "", m$lint.previous)
        alone <- blank(m$lint.before) & has("(\\)|\\belse)\\s*$", previous)
        braced <- function(x) !is.na(x) & startsWith(x, "{")
        function_message <- ifelse(m$lint.type == "function_definition" & !braced(m$body) &
          m$lint.start_row != m$lint.end_row, "Any function spanning multiple lines should use curly braces.", NA)
        if_message <- ifelse(m$lint.type == "if_statement" & !is.na(m$otherwise) &
          !startsWith(m$otherwise, "if") & xor(braced(m$then), braced(m$otherwise)),
          "Either both or neither branch in `if`/`else` should use curly braces.", NA)
        ifelse(m$lint.type == "function_definition", function_message,
        ifelse(m$lint.type == "if_statement", if_message,
        ifelse(m$lint == "else",
          ifelse(blank(m$lint.before), "`else` should come on the same line as the previous `}`.", NA),
          ifelse(open,
            ifelse(alone | (!blank(m$lint.before) & !(blank(m$lint.after) | has("^\\s*#", m$lint.after))),
              "Opening curly braces should never go on their own line and should always be followed by a new line.",
              ifelse(has("[[:alnum:]_.)]$", m$lint.before), "There should be a space before an opening curly brace.", NA)
            ),
            ifelse(m$lint == "}" & !blank(m$lint.before),
              "Closing curly-braces should always be on their own line, unless they are followed by an else.", NA)
          )
        )))
      }
    ),
    rule("commas_linter", "(comma) @lint", "Commas should always have a space after.",
      where = function(m) {
        before <- ends_with_space(m$lint.before) & !blank(m$lint.before) & !has("[,=]\\s*$", m$lint.before)
        after <- nzchar(m$lint.after) & !starts_with_space(m$lint.after)
        ifelse(before, "Commas should never have a space before.",
          ifelse(after, "Commas should always have a space after.", NA))
      }
    ),
    rule("equals_na_linter", '
      (binary_operator lhs: (_) @X operator: ["==" "!="] @op rhs: (na)) @lint
      (binary_operator lhs: (na) operator: ["==" "!="] @op rhs: (_) @X) @lint
    ', "Use is.na for comparisons to NA (not == or !=)",
      fix = function(m) paste0(ifelse(m$op == "!=", "!", ""), "is.na(", m$X, ")"), severity = "warning"
    ),
    rule("function_left_parentheses_linter", '
      (function_definition parameters: (parameters) @lint)
      (call function: [(identifier) (namespace_operator)] arguments: (arguments) @lint)
    ', "Remove spaces before the left parenthesis in a function call.",
      where = function(m) ends_with_space(m$lint.before) & !blank(m$lint.before)
    ),
    rule("infix_spaces_linter", '
      (binary_operator operator: _ @lint)
      (argument "=" @lint)
      (parameter "=" @lint)
    ', "Put spaces around all infix operators.",
      fix = function(m) {
        paste0(ifelse(ends_with_space(m$lint.before) | blank(m$lint.before), "", " "), m$lint,
          ifelse(starts_with_space(m$lint.after) | !nzchar(m$lint.after), "", " "))
      },
      where = function(m) {
        spaced <- c("+", "-", "*", "/", "=", "==", "!=", "<", ">", "<=", ">=", "<-", "<<-", "->", "->>",
          "&", "&&", "|", "||", "~")
        infix <- m$lint %in% spaced | has("^%.*%$", m$lint)
        tight_before <- !blank(m$lint.before) & !ends_with_space(m$lint.before)
        tight_after <- nzchar(m$lint.after) & !starts_with_space(m$lint.after)
        infix & (tight_before | tight_after)
      }
    ),
    rule("object_length_linter", '
      (binary_operator lhs: [(identifier) (string)] @lint operator: ["<-" "<<-" "="])
      (binary_operator operator: ["->" "->>"] rhs: [(identifier) (string)] @lint)
      (parameter name: (identifier) @lint)
    ', "Variable and function names should not be longer than 30 characters.",
      where = function(m) nchar(sub_s3_generic(bare_name(m$lint))) > 30
    ),
    rule("object_name_linter", '
      (binary_operator lhs: [(identifier) (string)] @lint operator: ["<-" "<<-" "="])
      (binary_operator lhs: [(extract_operator) (call) (subset) (subset2)] @lint operator: ["<-" "<<-" "="])
      (binary_operator operator: ["->" "->>"] rhs: [(identifier) (string)] @lint)
      (parameter name: (identifier) @lint)
    ', "Variable and function name style should be snake_case or symbols.",
      where = function(m) {
        # Assigning with `=` to `f(x)`, `x$a` or `x[[i]]`, lintr checks the
        # first symbol of the target.
        name <- m$lint
        target <- !m$lint.type %in% c("identifier", "string")
        name[target] <- first_symbol(m$lint[target])
        !is.na(name) & !is_snake_or_symbols(name) & !is_registered_method(bare_name(name), m$file)
      }
    ),
    rule("paren_body_linter", '
      (function_definition parameters: (parameters) body: (_) @lint)
      (if_statement consequence: (_) @lint)
      (for_statement body: (_) @lint (#not-match? @lint "^[{]"))
      (while_statement body: (_) @lint)
    ', "There should be a space between a right parenthesis and a body expression.",
      fix = function(m) paste0(" ", m$lint),
      where = function(m) has("[)]$", m$lint.before)
    ),
    rule("semicolon_linter", '
      (program (_) @lint)
      (braced_expression (_) @lint)
    ', "Compound semicolons are discouraged. Replace them by a newline.",
      where = function(m) {
        after <- m$lint.after
        ifelse(!has("^\\s*;", after), NA,
          ifelse(has("^\\s*;\\s*$", after), "Trailing semicolons are not needed.",
            "Compound semicolons are discouraged. Replace them by a newline."))
      }
    ),
    rule("seq_linter", '
      (binary_operator
        lhs: [(float) (integer)] @one (#any-of? @one "1" "1L")
        operator: ":"
        rhs: (call
          function: (identifier) @f (#any-of? @f "length" "nrow" "ncol" "NROW" "NCOL" "dim")
          arguments: (arguments) @args) @rhs) @lint
      (binary_operator
        lhs: (call
          function: (identifier) @f (#any-of? @f "length" "nrow" "ncol" "NROW" "NCOL" "dim")
          arguments: (arguments) @args) @rhs
        operator: ":"
        rhs: [(float) (integer)] @one (#any-of? @one "1" "1L")) @lint
      (call
        function: (identifier) @seq (#eq? @seq "seq")
        arguments: (arguments . (argument value: (call
          function: (identifier) @f (#any-of? @f "length" "nrow" "ncol" "NROW" "NCOL" "dim")
          arguments: (arguments) @args) @rhs) .)) @lint
    ', "1:{f}(...) is likely to be wrong in the empty edge case.",
      fix = function(m) {
        forward <- ifelse(m$f == "length", paste0("seq_along", m$args), paste0("seq_len(", m$rhs, ")"))
        ifelse(!is.na(m$seq) | startsWith(m$lint, m$one), forward, NA_character_)
      },
      where = function(m) {
        paste0(ifelse(is.na(m$seq), "1:", "seq("), m$f, "(...)", ifelse(is.na(m$seq), "", ")"), " is likely to be wrong in the empty edge case. Use ",
          ifelse(m$f == "length", "seq_along(...)", paste0("seq_len(", m$f, "(...))")), " instead.")
      },
      severity = "warning"
    ),
    rule("single_quotes_linter", "(string) @lint", "Only use double-quotes.",
      fix = function(m) single_to_double(m$lint),
      where = function(m) has("^[rR]?'", m$lint) & !grepl("\"", m$lint, fixed = TRUE)
    ),
    rule("spaces_inside_linter", '
      ["(" "["] @lint
      [")" "]"] @lint
    ', "Do not place spaces after parentheses.",
      where = function(m) {
        what <- ifelse(m$lint %in% c("(", ")"), "parentheses", "square brackets")
        opening <- m$lint %in% c("(", "[")
        after <- opening & starts_with_space(m$lint.after) & !blank(m$lint.after) &
          !has("^\\s*#", m$lint.after)
        before <- !opening & ends_with_space(m$lint.before) & !blank(m$lint.before) &
          !has(",\\s*$", m$lint.before)
        ifelse(after, paste0("Do not place spaces after ", what, "."),
          ifelse(before, paste0("Do not place spaces before ", what, "."), NA))
      }
    ),
    rule("spaces_left_parentheses_linter", '
      (if_statement "(" @lint)
      (for_statement "(" @lint)
      (while_statement "(" @lint)
      (parenthesized_expression . "(" @lint)
    ', "Place a space before left parenthesis, except in a function call.",
      where = function(m) {
        before <- m$lint.before
        keyword <- has("(^|[^[:alnum:]_.])(if|for|while)$", before)
        # After an infix operator; a `-` or `+` only where it is one, after
        # an operand.
        infix <- has("([*/=<>&|~]|%[^%]*%)$", before) |
          has("[]_.)\"'`[:alnum:]]\\s*[-+]$", before)
        keyword | infix
      }
    ),
    rule("T_and_F_symbol_linter", paste0(c(
      "(argument value: %s)", "(parameter default: %s)", "(binary_operator lhs: %s)",
      "(binary_operator rhs: %s)", "(unary_operator rhs: %s)", "(if_statement condition: %s)",
      "(if_statement consequence: %s)", "(if_statement alternative: %s)",
      "(while_statement condition: %s)", "(for_statement sequence: %s)",
      "(function_definition body: %s)", "(braced_expression %s)", "(parenthesized_expression %s)",
      "(program %s)"
    ) |> sprintf('((identifier) @lint (#any-of? @lint "T" "F"))'), collapse = "\n"),
    "Use TRUE instead of the symbol T.",
      fix = function(m) {
        ifelse(assigned_to(m), NA_character_, ifelse(m$lint == "T", "TRUE", "FALSE"))
      },
      where = function(m) {
        value <- ifelse(m$lint == "T", "TRUE", "FALSE")
        ifelse(assigned_to(m),
          sprintf("Don't use %s as a variable name, as it can break code relying on %s being %s.",
            m$lint, m$lint, value),
          sprintf("Use %s instead of the symbol %s.", value, m$lint))
      }
    ),
    rule("vector_logic_linter", '
      (if_statement condition: (binary_operator operator: ["&" "|"] @lint))
      (while_statement condition: (binary_operator operator: ["&" "|"] @lint))
      (if_statement condition: (_ [(binary_operator operator: ["&" "|"] @lint)
        (_ (binary_operator operator: ["&" "|"] @lint))]))
      (while_statement condition: (_ [(binary_operator operator: ["&" "|"] @lint)
        (_ (binary_operator operator: ["&" "|"] @lint))]))
    ', "Conditional expressions require scalar logical operators (&& and ||)", severity = "warning")
  )
  rules
}

# A method's name without its generic's (the class's part of it).
sub_s3_generic <- function(names) {
  dotted <- which(grepl(".", names, fixed = TRUE) & nchar(names) > 30)
  for (k in dotted) {
    parts <- strsplit(names[[k]], ".", fixed = TRUE)[[1]]
    for (j in seq_len(length(parts) - 1L)) {
      if (is_s3_generic(paste(parts[seq_len(j)], collapse = "."))) {
        names[[k]] <- paste(parts[-seq_len(j)], collapse = ".")
        break
      }
    }
  }
  names
}

# Whether names are those of S3 methods that the NAMESPACE file of their
# file's package registers, as lintr reads them.
is_registered_method <- function(names, files) {
  out <- logical(length(names))
  for (rows in split(seq_along(names), files)) {
    out[rows] <- names[rows] %in% registered_methods(files[[rows[[1]]]])
  }
  out
}

registered_methods <- function(file) {
  if (is.null(the$namespace_methods)) the$namespace_methods <- new.env(parent = emptyenv())
  dir <- dirname(normalizePath(file, mustWork = FALSE))
  for (up in 1:3) {
    if (file.exists(file.path(dir, "DESCRIPTION"))) break
    dir <- dirname(dir)
  }
  known <- the$namespace_methods[[dir]]
  if (!is.null(known)) return(known)
  methods <- character()
  namespace <- file.path(dir, "NAMESPACE")
  if (file.exists(file.path(dir, "DESCRIPTION")) && file.exists(namespace)) {
    text <- paste(readLines(namespace, warn = FALSE), collapse = "\n")
    found <- regmatches(text, gregexpr("S3method\\(\\s*[^,)]+\\s*,\\s*[^,)]+", text))[[1]]
    parts <- strsplit(sub("^S3method\\(", "", found), ",")
    methods <- vapply(parts, function(p) paste(sub("^.*::", "", bare_name(trimws(p[1:2]))), collapse = "."), "")
  }
  assign(dir, methods, envir = the$namespace_methods)
  methods
}

# The first name in code that is not a function called.
first_symbol <- function(code) {
  at <- regexpr("`[^`]+`|(?<![[:alnum:]._])[[:alpha:].][[:alnum:]._]*+(?!\\s*\\()", code, perl = TRUE)
  out <- rep(NA_character_, length(code))
  out[at > 0] <- regmatches(code, at)
  out
}

# A name as it was written: without backticks or quotes.
bare_name <- function(x) gsub("^[`'\"]|[`'\"]$", "", x)

# Whether an identifier in T_and_F_symbol_linter's matches is a name
# assigned to.
assigned_to <- function(m) {
  has("^\\s*(<<?-|=[^=]|=$)", m$lint.after) | has("->>?\\s*$", m$lint.before)
}

is_snake_or_symbols <- function(names) {
  distinct <- unique(names)
  if (length(distinct) < length(names)) {
    return(is_snake_or_symbols(distinct)[match(names, distinct)])
  }
  names <- bare_name(names)
  names <- sub("^[.]+", "", names)
  names <- sub("<-$", "", names)
  snake <- has("^[[:lower:][:digit:]_]*$", names) & !has("^_", names)
  symbols <- !has("[[:alpha:]]", names)
  ok <- snake | symbols | !nzchar(names) | has("^%.*%$", names) |
    names %in% c("onLoad", "onAttach", "onUnload", "onDetach", "Last.lib", "First.lib")
  # A method of an S3 generic is named for the generic and the class.
  dotted <- which(!ok & grepl(".", names, fixed = TRUE))
  ok[dotted] <- vapply(names[dotted], is_s3_method_name, TRUE, USE.NAMES = FALSE)
  ok
}

is_s3_method_name <- function(name) {
  parts <- strsplit(name, ".", fixed = TRUE)[[1]]
  for (k in seq_len(length(parts) - 1L)) {
    if (is_s3_generic(paste(parts[seq_len(k)], collapse = "."))) return(TRUE)
  }
  FALSE
}

# Whether a name is an S3 generic of base R's attached packages; each name
# is looked up once a session.
is_s3_generic <- function(name) {
  if (!nzchar(name)) return(FALSE)
  if (is.null(the$s3_generics)) the$s3_generics <- new.env(parent = emptyenv())
  known <- the$s3_generics[[name]]
  if (!is.null(known)) return(known)
  found <- name %in% c(.S3PrimitiveGenerics, "Ops", "Math", "Summary", "Complex", "[", "[[", "$",
    "[<-", "[[<-", "$<-", "levels<-", "length<-", "names<-", "dimnames<-", "dim<-", "cbind", "rbind")
  for (package in c("base", "stats", "utils", "graphics", "grDevices", "methods")) {
    if (found) break
    f <- get0(name, envir = asNamespace(package), inherits = FALSE)
    found <- is.function(f) && tryCatch(utils::isS3stdGeneric(f), error = function(e) FALSE)
  }
  assign(name, found, envir = the$s3_generics)
  found
}

# A single-quoted string written with double quotes: its escaped single
# quotes need no escape.
single_to_double <- function(x) {
  raw <- has("^[rR]", x)
  out <- x
  inner <- substr(x, 2, nchar(x) - 1)
  out[!raw] <- paste0("\"", gsub("\\\\'", "'", inner[!raw]), "\"")
  out[raw] <- sub("'$", "\"", sub("^([rR])'", "\\1\"", x[raw]))
  out
}

#' @rdname lint_rules_lintr
#' @export
as_lintr_linter <- function(rule) {
  call <- sys.call()
  if (!inherits(rule, "quillmoss_lint_rule")) {
    abort(sprintf("`rule` must be a quillmoss_lint_rule (lint_rule()), not %s.", describe(rule)), call)
  }
  if (!requireNamespace("lintr", quietly = TRUE)) {
    abort("as_lintr_linter() needs the lintr package: install.packages(\"lintr\").", call)
  }
  rules <- new_lint_rules(list(rule), call)
  lintr::Linter(function(source_expression) {
    # lintr calls a linter once per expression and once for the whole
    # file; the rule reads the whole file, once.
    if (!lintr::is_lint_level(source_expression, "file")) {
      return(list())
    }
    text <- paste(source_expression$file_lines, collapse = "\n")
    found <- lint_text(paste0(text, "\n"), rules)
    lapply(seq_len(nrow(found)), function(k) {
      end <- if (found$end_line[[k]] == found$line[[k]]) found$end_column[[k]] else nchar(found$line_text[[k]])
      lintr::Lint(
        filename = source_expression$filename,
        line_number = found$line[[k]],
        column_number = found$column[[k]],
        type = if (found$severity[[k]] %in% c("error", "warning")) found$severity[[k]] else "style",
        message = found$message[[k]],
        line = found$line_text[[k]],
        ranges = list(c(found$column[[k]], max(end, found$column[[k]])))
      )
    })
  }, name = rule$id)
}
