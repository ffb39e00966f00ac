# Code navigation as data: tags from each grammar's tags.scm, and for R an
# index of definitions and references, each reference resolved the way R
# resolves a name: through the enclosing functions, the package's top level,
# its imports and the packages R attaches by default.
#
# The R rules work on descendant tables, not on queries: a node's scope, its
# caller and its statement follow from the `parent` column level by level, so
# a whole package is a handful of vector operations over one table instead of
# a query and an R loop per function.

#' Tags: definitions and references, for every grammar that ships them
#'
#' `tags()` runs a grammar's `tags.scm` query and gives one row per tag, as
#' editors use them to build "go to definition" and outlines. For R code it
#' uses quillmoss's own R rules (see [code_index()]): they give every tag
#' that the R grammar's `tags.scm` gives (functions assigned with `<-` or
#' `=`, and calls) and also the forms R programmers write that it misses:
#' `<<-`, `assign()`, `setGeneric()`, `setMethod()`, `setClass()`,
#' `R6::R6Class()` and its methods.
#'
#' @param x What to read: a `quillmoss_tree`; a single string of code (with
#'   `language`); or paths of files and folders (folders are searched for
#'   the language's files as in [query_files()]). A character vector is
#'   taken as paths when each element names an existing file or folder;
#'   wrap a text in [I()] to have it read as code in any case.
#' @param language The language of a text, or of the files; for paths it may
#'   be `NULL`, and each file's language is then the installed grammar
#'   module that claims its extension and ships `tags.scm`.
#' @param encoding The encoding of the files, as in [parse_file()].
#' @inheritParams files
#' @return A data frame with one row per tag, ordered by file and position:
#'   `file` (`NA` for a tree or text that has none), `name`, `kind`
#'   (`"definition"` or `"reference"`), `syntax_type` (`"function"`,
#'   `"class"`, `"method"`, `"call"`, ...: the second part of the capture
#'   name in `tags.scm`), the 1-based `line`, `column`, `end_line`,
#'   `end_column` of the whole tag and `name_line`, `name_column` of its
#'   name, the 0-based `start_byte`, `end_byte`, `name_start_byte`,
#'   `name_end_byte`, and `docs`: for a definition, the block of comments
#'   right above it without their comment markers (for R, the roxygen
#'   block), `NA` when there is none. Columns count bytes.
#' @seealso [code_index()] for R code with references resolved.
#' @examplesIf requireNamespace("quillmoss.r", quietly = TRUE)
#' code <- "#' Add one\n#' @export\nadd_one <- function(x) plus(x, 1)\nplus <- function(a, b) a + b\n"
#' tags(I(code), language_load("r"))[c("name", "kind", "syntax_type", "line", "docs")]
#'
#' if (requireNamespace("quillmoss.python", quietly = TRUE)) {
#'   py <- "# Greets.\ndef hello(name):\n    print(name)\n\nclass Greeter:\n    pass\n"
#'   tags(I(py), language_load("python"))[c("name", "kind", "syntax_type", "docs")]
#' }
#' @export
tags <- function(x, language = NULL, encoding = "UTF-8", threads = NULL) {
  call <- sys.call()
  check_encoding(encoding, call)
  threads <- files_threads(threads, call)
  if (inherits(x, "quillmoss_tree")) {
    check_tree(x, "x", call)
    return(tree_tags(x, NA_character_, call))
  }
  if (!is.character(x) || length(x) == 0 || anyNA(x)) {
    abort(sprintf(
      "`x` must be a quillmoss_tree, a string of code or paths of files and folders, not %s.",
      describe(x)
    ), call)
  }
  if (inherits(x, "AsIs") || any(Encoding(x) == "bytes") || !all(file.exists(x))) {
    check_string(unclass(x), "x", call)
    if (is.null(language)) {
      abort("`language` must be given for a text: tags() cannot tell the language of code.", call)
    }
    language <- as_language(language, call = call, expr = substitute(language))
    return(tree_tags(parse_text(unclass(x), language), NA_character_, call))
  }
  check_paths(x, "x", call)
  if (!is.null(language)) {
    language <- as_language(language, call = call, expr = substitute(language))
    return(files_tags(x, language, encoding, call, threads))
  }
  by_language <- tags_languages(x, call)
  found <- lapply(names(by_language), function(name) {
    files_tags(by_language[[name]], language_load(name), encoding, call, threads)
  })
  order_tags(do.call(rbind, c(list(empty_tags()), found)))
}

# The tags of one tree: the R rules for R, the grammar's tags.scm otherwise.
tree_tags <- function(tree, file, call) {
  if (is_r_language(tree$language)) {
    table <- node_descendants(tree_root(tree))
    table$file <- rep(file, nrow(table))
    return(order_tags(r_tags(r_syntax(table))))
  }
  query <- tags_query(tree$language, call)
  matches <- query_matches(query, tree_root(tree))
  rows <- lapply(seq_along(matches$captures), function(i) tag_row(matches$captures[[i]]))
  found <- do.call(rbind, c(list(empty_tags()), rows))
  found$file <- rep(file, nrow(found))
  found$docs <- docs_above(found, strsplit(tree_text(tree), "\n", fixed = TRUE)[[1]], tree$language$name)
  order_tags(found)
}

files_tags <- function(paths, language, encoding, call, threads) {
  if (is_r_language(language)) {
    table <- descendants_files(paths, language, encoding = encoding, threads = threads)
    return(order_tags(r_tags(r_syntax(table))))
  }
  query <- tags_query(language, call)
  found <- query_files(query, paths, encoding = encoding, threads = threads)
  tags <- tags_from_captures(found)
  tags$docs <- rep(NA_character_, nrow(tags))
  for (file in unique(tags$file[tags$kind == "definition"])) {
    lines <- strsplit(read_source(file, encoding, call), "\n", fixed = TRUE)[[1]]
    here <- tags$file == file
    tags$docs[here] <- docs_above(tags[here, ], lines, language$name)
  }
  order_tags(tags)
}

is_r_language <- function(language) {
  identical(tolower(language$name), "r") ||
    identical(attr(language, "package"), "quillmoss.r")
}

tags_query <- function(language, call) {
  queries <- language_queries(language)
  if (!"tags" %in% names(queries)) {
    abort(sprintf("The grammar of %s ships no tags.scm query.", language$name), call)
  }
  key <- paste0("tags:", language$name)
  cached <- the[[key]]
  if (is.null(cached) || is_cleared(cached$handle) || !identical(cached$language$handle, language$handle)) {
    cached <- query_new(language, queries[["tags"]])
    assign(key, cached, envir = the)
  }
  cached
}

# One tag from the captures of one match: the capture named
# `definition.*` or `reference.*` is the tag, `name` its name.
tag_row <- function(captures) {
  outer <- grep("^(definition|reference)[.]", captures$name)
  name <- which(captures$name == "name")
  if (length(outer) == 0 || length(name) == 0) {
    return(NULL)
  }
  outer <- outer[[1]]
  name <- name[[1]]
  kind <- strsplit(captures$name[[outer]], ".", fixed = TRUE)[[1]]
  tag_frame(
    file = NA_character_, name = captures$text[[name]], kind = kind[[1]], syntax_type = kind[[2]],
    start = captures[outer, ], name_at = captures[name, ]
  )
}

# query_files() gives the captures of one match next to each other, the
# tag's capture first when it encloses the name (as in every tags.scm); a
# match is told from the next by the `match` column where it exists, and by
# the tag capture that opens it otherwise.
tags_from_captures <- function(found) {
  is_tag <- grepl("^(definition|reference)[.]", found$name)
  group <- if (!is.null(found$match)) match(found$match, unique(found$match)) else cumsum(is_tag)
  tag_rows <- which(is_tag)
  tag_rows <- tag_rows[!duplicated(group[tag_rows])]
  name_rows <- which(found$name == "name")
  name_rows <- name_rows[!duplicated(group[name_rows])]
  name_rows <- name_rows[group[name_rows] %in% group[tag_rows]]
  tag_rows <- tag_rows[group[tag_rows] %in% group[name_rows]]
  name_rows <- name_rows[match(group[tag_rows], group[name_rows])]
  kind <- do.call(rbind, strsplit(found$name[tag_rows], ".", fixed = TRUE))
  if (length(tag_rows) == 0) {
    return(empty_tags())
  }
  tag_frame(
    file = found$file[tag_rows], name = found$text[name_rows], kind = kind[, 1], syntax_type = kind[, 2],
    start = found[tag_rows, ], name_at = found[name_rows, ]
  )
}

tag_frame <- function(file, name, kind, syntax_type, start, name_at, docs = NA_character_) {
  new_data_frame(list(
    file = rep_len(as.character(file), length(name)), name = as.character(name),
    kind = rep_len(as.character(kind), length(name)), syntax_type = rep_len(as.character(syntax_type), length(name)),
    line = start$start_row + 1L, column = start$start_col + 1L,
    end_line = start$end_row + 1L, end_column = start$end_col + 1L,
    name_line = name_at$start_row + 1L, name_column = name_at$start_col + 1L,
    start_byte = start$start_byte, end_byte = start$end_byte,
    name_start_byte = name_at$start_byte, name_end_byte = name_at$end_byte,
    docs = rep_len(as.character(docs), length(name))
  ), length(name))
}

empty_tags <- function() {
  none <- integer()
  tag_frame(character(), character(), character(), character(),
    list(start_row = none, start_col = none, end_row = none, end_col = none, start_byte = none, end_byte = none),
    list(start_row = none, start_col = none, start_byte = none, end_byte = none),
    docs = character()
  )
}

order_tags <- function(tags) {
  tags <- tags[order(tags$file, tags$start_byte, tags$kind, method = "radix"), , drop = FALSE]
  rownames(tags) <- NULL
  tags
}

# Paths grouped by the grammar module that claims their extension and ships
# tags.scm; files that no such module claims are left out.
tags_languages <- function(paths, call) {
  names <- installed_grammar_names()
  extensions <- lapply(names, grammar_extensions)
  with_tags <- vapply(names, function(name) {
    file.exists(system.file("queries", "tags.scm", package = paste0("quillmoss.", name)))
  }, logical(1))
  names <- names[with_tags]
  extensions <- extensions[with_tags]
  files <- unlist(lapply(paths, function(path) {
    if (dir.exists(path)) {
      file.path(sub("/+$", "", path), sort(list.files(path, recursive = TRUE), method = "radix"))
    } else {
      path
    }
  }))
  ext <- sub("^.*[.]", "", basename(files))
  owner <- vapply(ext, function(e) {
    hit <- which(vapply(extensions, function(x) e %in% x, logical(1)))
    if (length(hit) == 0) NA_character_ else names[[hit[[1]]]]
  }, character(1))
  if (all(is.na(owner))) {
    abort("`x` holds no file of a language whose grammar module ships tags.scm.", call)
  }
  split(files[!is.na(owner)], owner[!is.na(owner)])
}

installed_grammar_names <- function() {
  packages <- grep("^quillmoss[.][A-Za-z][A-Za-z0-9]*$", rownames(utils::installed.packages()), value = TRUE)
  sort(sub("^quillmoss[.]", "", packages), method = "radix")
}

# The comments right above each definition, on the lines just before it,
# without their markers. Line-based, so that it serves tags of files too,
# whose nodes are gone.
docs_above <- function(tags, lines, language) {
  marker <- if (language %in% c("python", "r", "bash", "yaml")) {
    "^\\s*#+'?\\s?"
  } else {
    "^\\s*(//+|/[*]+|[*]+/|[*]+)\\s?"
  }
  comment_line <- grepl(if (language %in% c("python", "r", "bash", "yaml")) "^\\s*#" else "^\\s*(//|/[*]|[*])", lines)
  vapply(seq_len(nrow(tags)), function(i) {
    if (tags$kind[[i]] != "definition") {
      return(NA_character_)
    }
    last <- tags$line[[i]] - 1L
    first <- last + 1L
    while (first > 1L && comment_line[[first - 1L]]) first <- first - 1L
    if (first > last) {
      return(NA_character_)
    }
    text <- sub("\\s*[*]+/\\s*$", "", sub(marker, "", lines[first:last]))
    paste(text, collapse = "\n")
  }, character(1))
}

# --- R syntax tables -------------------------------------------------------------

# What the R rules need from a descendant table (of one tree or of many
# files, with `file`): each node's parent as a row of the whole table, its
# enclosing function (`scope`, 0 at the top level), its statement at the top
# level (`stmt`), and whether it sits in a call's arguments or a formula
# outside any function.
r_syntax <- function(table) {
  n <- nrow(table)
  type <- table$type
  field <- table$field
  field[is.na(field)] <- ""
  depth <- table$depth
  root <- table$parent == 0L
  parent <- table$parent + (which(root)[cumsum(root)] - 1L)
  parent[root] <- 0L
  op <- character(n)
  at <- which(field == "operator")
  op[parent[at]] <- type[at]
  lhs <- rhs <- fun <- fun_any <- integer(n)
  at <- which(field == "lhs")
  lhs[parent[at]] <- at
  at <- which(field == "rhs")
  rhs[parent[at]] <- at
  parent_type <- c("", type)[parent + 1L]
  at <- which(field == "function")
  fun_any[parent[at]] <- at
  at <- at[parent_type[at] == "call"]
  fun[parent[at]] <- at
  grandparent <- c(0L, parent)[parent + 1L]

  text <- table$text
  call_name <- character(n)
  at <- which(fun > 0L)
  callee <- fun[at]
  named <- type[callee] == "identifier"
  call_name[at[named]] <- strip_backticks(text[callee[named]])

  # Arguments of calls: each argument's call, value, name, and its position
  # among the call's unnamed arguments.
  args <- which(type == "argument" & parent_type == "arguments")
  arg_value <- arg_name_row <- integer(n)
  at <- which(field == "value" & parent_type == "argument")
  arg_value[parent[at]] <- at
  at <- which(field == "name" & parent_type == "argument")
  arg_name_row[parent[at]] <- at
  arg_owner <- grandparent[args]
  arg_name <- rep(NA_character_, length(args))
  has_name <- arg_name_row[args] > 0L
  arg_name[has_name] <- strip_backticks(text[arg_name_row[args[has_name]]])
  unnamed <- which(!has_name)
  by_owner <- unnamed[order(arg_owner[unnamed], args[unnamed], method = "radix")]
  owners <- arg_owner[by_owner]
  position <- integer(length(args))
  position[by_owner] <- seq_along(by_owner) - match(owners, owners) + 1L

  is_function <- type == "function_definition"
  opens_args <- type == "arguments"
  opens_formula <- op == "~" & type %in% c("binary_operator", "unary_operator")
  opens_quote <- opens_args & c("", call_name)[parent + 1L] %in% c("quote", "bquote", "substitute", "expression")
  scope <- stmt <- integer(n)
  in_args <- quoted <- in_formula <- logical(n)
  for (level in split(seq_len(n), depth)[-1]) {
    p <- parent[level]
    inherit <- !is_function[p]
    value <- scope[p]
    value[!inherit] <- p[!inherit]
    scope[level] <- value
    stmt[level] <- if (depth[level[[1]]] == 1L) level else stmt[p]
    in_args[level] <- (in_args[p] & inherit) | opens_args[p]
    in_formula[level] <- (in_formula[p] & inherit) | opens_formula[p]
    quoted[level] <- quoted[p] | opens_quote[p]
  }
  list(
    n = n, file = table$file, type = type, field = field, text = text, depth = depth, parent = parent,
    type0 = c("", type), parent_type = parent_type, grandparent = grandparent,
    op = op, lhs = lhs, rhs = rhs, fun = fun, fun_any = fun_any, call_name = call_name,
    scope = scope, stmt = stmt, in_args = in_args, in_formula = in_formula, quoted = quoted,
    args = args, arg_owner = arg_owner, arg_name = arg_name, arg_position = position,
    arg_value = arg_value[args],
    start_byte = table$start_byte, end_byte = table$end_byte,
    start_row = table$start_row, start_col = table$start_col,
    end_row = table$end_row, end_col = table$end_col
  )
}

strip_backticks <- function(x) {
  quoted <- which(startsWith(x, "`"))
  x[quoted] <- sub("^`(.*)`$", "\\1", x[quoted])
  x
}

string_value <- function(x) {
  sub("^[rR]?[\"'](.*)[\"']$", "\\1", x)
}

# The name a node stands for when it is assigned to or named in a string:
# identifiers without backticks, strings without quotes, NA otherwise.
node_name <- function(s, rows) {
  out <- rep(NA_character_, length(rows))
  ok <- rows > 0L
  kind <- s$type[rows[ok]]
  value <- s$text[rows[ok]]
  out[ok] <- ifelse(kind == "identifier", strip_backticks(value),
    ifelse(kind == "string", string_value(value), NA_character_)
  )
  out
}

# The argument values of calls, by position: the row of the value of the
# `k`-th unnamed argument of each call in `calls` (0 when there is none),
# or of the argument named `name` when it is given.
call_argument <- function(s, calls, k = 1L, name = NULL) {
  out <- integer(length(calls))
  hit <- if (is.null(name)) s$arg_position == k else s$arg_name %in% name
  owners <- s$arg_owner[hit]
  values <- s$arg_value[hit]
  first <- !duplicated(owners)
  found <- match(calls, owners[first])
  out[!is.na(found)] <- values[first][found[!is.na(found)]]
  out
}

r_assignments <- function(s) {
  rows <- which(s$type == "binary_operator" & s$op %in% c("<-", "=", "<<-", "->", "->>"))
  right <- s$op[rows] %in% c("->", "->>")
  value <- ifelse(right, s$lhs[rows], s$rhs[rows])
  # `(function(x) x) -> f` binds the function in the parentheses.
  body <- integer(s$n)
  at <- which(s$field == "body" & s$parent_type == "parenthesized_expression")
  body[s$parent[at]] <- at
  repeat {
    wrapped <- s$type0[value + 1L] == "parenthesized_expression" & body[pmax(value, 1L)] > 0L
    if (!any(wrapped)) break
    value[wrapped] <- body[value[wrapped]]
  }
  list(
    row = rows,
    target = ifelse(right, s$rhs[rows], s$lhs[rows]),
    value = value,
    super = s$op[rows] %in% c("<<-", "->>")
  )
}

# Definitions that R code makes, at every level (tags) or at the package's
# top level (the index): `row` is the definition's node, `name_row` the node
# of its name, `fun` the function_definition it binds (0 for none).
r_definitions <- function(s, top_only) {
  a <- r_assignments(s)
  name <- node_name(s, a$target)
  value_type <- s$type0[a$value + 1L]
  top <- s$scope[a$row] == 0L & !s$in_args[a$row]
  keep <- !is.na(name) & (if (top_only) top else (value_type == "function_definition" | top))
  r6 <- value_type == "call" & c("", s$call_name)[a$value + 1L] %in% c("R6Class", "setRefClass") |
    value_type == "call" & r6_namespaced(s, a$value)
  defs <- data.frame(
    row = a$row[keep], name_row = a$target[keep], name = name[keep],
    syntax_type = ifelse(value_type[keep] == "function_definition", "function",
      ifelse(r6[keep], "class", "variable")
    ),
    fun = ifelse(value_type[keep] == "function_definition", a$value[keep], 0L),
    generic = rep(NA_character_, sum(keep)), class = rep(NA_character_, sum(keep)), stringsAsFactors = FALSE
  )
  calls <- which(s$type == "call" & s$call_name %in% c("assign", "setGeneric", "setMethod", "setClass", "setRefClass"))
  if (top_only) {
    calls <- calls[s$scope[calls] == 0L & !s$in_args[calls]]
  }
  if (length(calls) > 0) {
    first <- call_argument(s, calls, 1L)
    first_named <- call_argument(s, calls, name = c("x", "f", "Class", "name"))
    first[first == 0L] <- first_named[first == 0L]
    second <- call_argument(s, calls, 2L)
    second_named <- call_argument(s, calls, name = c("value", "signature", "def", "definition"))
    second[second == 0L] <- second_named[second == 0L]
    kind <- s$call_name[calls]
    made <- data.frame(
      row = calls, name_row = first, name = node_name(s, first),
      syntax_type = c(assign = "function", setGeneric = "generic", setMethod = "method",
        setClass = "class", setRefClass = "class")[kind],
      fun = 0L, generic = ifelse(kind == "setMethod", node_name(s, first), NA_character_),
      class = ifelse(kind == "setMethod", node_name(s, second), NA_character_),
      stringsAsFactors = FALSE
    )
    # A function given to assign() or setMethod(): the value argument.
    value <- ifelse(kind == "assign", second, call_argument(s, calls, 3L))
    named_value <- call_argument(s, calls, name = c("definition", "value"))
    value[value == 0L] <- named_value[value == 0L]
    made$fun <- ifelse(value > 0L & s$type[pmax(value, 1L)] == "function_definition", value, 0L)
    made$syntax_type[kind == "assign" & made$fun == 0L] <- "variable"
    # `Gen <- setRefClass("Gen")` is one definition, made by the assignment.
    made <- made[!is.na(made$name) & !made$row %in% a$value[keep], , drop = FALSE]
    defs <- rbind(defs, made)
  }
  rbind(defs, r6_methods(s, defs))
}

r6_namespaced <- function(s, calls) {
  callee <- s$fun[calls]
  ok <- callee > 0L
  out <- logical(length(calls))
  out[ok] <- s$type[callee[ok]] == "namespace_operator" &
    s$text[callee[ok]] %in% c("R6::R6Class", "methods::setRefClass")
  out
}

# The methods of R6 and reference classes: the functions in the lists given
# as `public`, `private`, `active` or `methods`, named Class$method.
r6_methods <- function(s, defs) {
  classes <- defs[defs$syntax_type == "class" & s$type[defs$row] == "binary_operator", , drop = FALSE]
  if (nrow(classes) == 0) {
    return(defs[0, , drop = FALSE])
  }
  value <- ifelse(s$op[classes$row] %in% c("->", "->>"), s$lhs[classes$row], s$rhs[classes$row])
  out <- list()
  for (section in c("public", "private", "active", "methods")) {
    lists <- call_argument(s, value, name = section)
    has <- lists > 0L & s$type[pmax(lists, 1L)] == "call"
    if (!any(has)) next
    members <- which(s$type == "argument" & s$grandparent %in% lists[has])
    owner <- match(s$parent[s$parent[members]], lists)
    name_row <- value_row <- integer(length(members))
    at <- which(s$field == "name" & s$parent %in% members)
    name_row[match(s$parent[at], members)] <- at
    at <- which(s$field == "value" & s$parent %in% members)
    value_row[match(s$parent[at], members)] <- at
    is_fun <- name_row > 0L & value_row > 0L & s$type[pmax(value_row, 1L)] == "function_definition"
    if (!any(is_fun)) next
    members <- members[is_fun]
    out[[section]] <- data.frame(
      row = members, name_row = name_row[is_fun],
      name = paste0(classes$name[owner[is_fun]], "$", strip_backticks(s$text[name_row[is_fun]])),
      syntax_type = "method", fun = value_row[is_fun], generic = NA_character_,
      class = classes$name[owner[is_fun]], stringsAsFactors = FALSE
    )
  }
  do.call(rbind, c(list(defs[0, , drop = FALSE]), unname(out)))
}

# The roxygen or comment block right above each top-level statement.
r_docs <- function(s, rows) {
  top <- which(s$depth == 1L)
  is_comment <- s$type[top] == "comment"
  k <- match(s$stmt[rows], top)
  prev <- k - 1L
  touching <- c(FALSE, s$end_row[top[-length(top)]] + 1L == s$start_row[top[-1]] &
    (is.na(s$file[top[-1]]) | s$file[top[-length(top)]] == s$file[top[-1]]))
  # A run of comments on consecutive lines: it breaks where a line is
  # skipped, a statement comes between, or a file ends.
  run <- cumsum(!(is_comment & c(FALSE, is_comment[-length(is_comment)]) & touching))
  has <- !is.na(k) & s$depth[rows] == 1L
  has[has] <- prev[has] >= 1L & touching[k[has]] & is_comment[pmax(prev[has], 1L)]
  docs <- rep(NA_character_, length(rows))
  if (!any(has)) {
    return(docs)
  }
  lines <- sub("^#+'?\\s?", "", s$text[top[is_comment]])
  blocks <- vapply(split(lines, run[is_comment]), paste, "", collapse = "\n")
  docs[has] <- blocks[as.character(run[prev[has]])]
  docs
}

r_tags <- function(s) {
  defs <- r_definitions(s, top_only = FALSE)
  calls <- which(s$type == "call" & s$fun > 0L)
  callee <- s$fun[calls]
  ns <- s$type[callee] == "namespace_operator"
  name_row <- ifelse(ns, s$rhs[callee], callee)
  keep <- name_row > 0L & s$type[pmax(name_row, 1L)] == "identifier"
  calls <- calls[keep]
  name_row <- name_row[keep]
  position <- function(rows) {
    list(
      start_row = s$start_row[rows], start_col = s$start_col[rows], end_row = s$end_row[rows],
      end_col = s$end_col[rows], start_byte = s$start_byte[rows], end_byte = s$end_byte[rows]
    )
  }
  rbind(
    tag_frame(s$file[defs$row], defs$name, "definition", defs$syntax_type,
      position(defs$row), position(defs$name_row),
      docs = r_docs(s, defs$row)
    ),
    tag_frame(s$file[calls], strip_backticks(s$text[name_row]), "reference", "call",
      position(calls), position(name_row),
      docs = NA_character_
    )
  )
}

# --- The index of an R package ---------------------------------------------------

#' An index of R code: definitions, and references resolved to their bindings
#'
#' `code_index()` reads the R files of a package folder (its `R/` folder)
#' or of any folder, and its `NAMESPACE` when there is one, and gives every
#' definition and every reference, each reference resolved as R resolves
#' the name where it stands.
#'
#' @section Definitions:
#' The top-level definitions of the code: `name <- function`,
#' `name = function`, `name <<- function`, `function -> name`,
#' `assign("name", function ...)` (syntax type `"function"`; other values
#' are `"variable"`), `setGeneric("name")` (`"generic"`),
#' `setMethod("name", "class")` (`"method"`), `setClass()` and
#' `setRefClass()`, `R6::R6Class()` (`"class"`), and the methods of R6 and
#' reference classes (`"method"`, named `Class$method`). A function whose
#' body calls `UseMethod("gen")` is the generic `gen` (syntax type
#' `"generic"`). A function named `gen.cls` is an S3 method of `gen` for
#' `cls` (syntax type `"method"`, with `generic` and `class`) when `gen` is
#' a generic in scope: defined by the package, one of the base and
#' recommended packages' S3 generics, or named in an `S3method()` directive
#' of `NAMESPACE`; a function named with a dot for which no such generic
#' exists is a plain function. `docs` is the comment block right above a
#' definition, without the comment markers: for roxygen, the block's text.
#'
#' @section Resolution:
#' Each reference (a name read, or called) is resolved as R resolves it:
#' * `"local"`: a parameter, or a variable assigned (`<-`, `=`, `->`, `for`)
#'   anywhere in an enclosing function: R's scope is the function, not the
#'   block. A parameter or local `x` of one function is not the `x` of
#'   another.
#' * `"package"`: a top-level definition of the same code.
#' * `"namespace"`: `pkg::name` and `pkg:::name`, with `package` the package.
#' * `"import"`: a name imported by `importFrom()`, or by `import()` when
#'   that package is installed and exports it, with `package` the package.
#' * `"base"`: a name of the packages R attaches by default (base, methods,
#'   datasets, utils, grDevices, graphics, stats), with `package` the one.
#' * `"unresolved"`: none of these (a column name in non-standard
#'   evaluation, a name from a package attached by `library()`, a typo).
#' Names inside `quote()`, `bquote()`, `substitute()`, `expression()` and
#' formulas are not references: they are not evaluated where they stand.
#' The right side of `$` and `@` and argument names are not references
#' either. `x <<- value` refers to the `x` of an enclosing function or the
#' top level.
#'
#' @param path A package folder (with `DESCRIPTION`, `R/` and, usually,
#'   `NAMESPACE`), or any folder of R files, or R files.
#' @param encoding The encoding of the files; by default the package's
#'   `Encoding:` field, or UTF-8.
#' @inheritParams files
#' @return `code_index()`: a `quillmoss_index`, a list of
#' * `definitions`: a data frame with `file`, `name`, `syntax_type`, the
#'   1-based `line`, `column`, `end_line`, `end_column` and
#'   `name_line`, `name_column`, the 0-based `start_byte`, `end_byte`,
#'   `name_start_byte`, `name_end_byte`, `docs`, and for methods `generic`
#'   and `class`; and `exported` (listed by `export()`, matched by
#'   `exportPattern()`, or registered by `S3method()`).
#' * `references`: a data frame with `file`, `name`, `call` (whether the
#'   name is called), the positions as above, `caller` (the name of the
#'   enclosing definition, `NA` outside any), `resolution` and `package`.
#' * `namespace`: what `NAMESPACE` says: `exports`, `export_patterns`,
#'   `imports` (a data frame of `package` and `name`, `NA` for a whole
#'   package), `s3methods` (`generic`, `class`, `function`).
#' * `package`, the package's name (`NA` for a plain folder), `path`, and
#'   `files`.
#' @seealso [index_callers()], [call_graph()], [rename_symbol()], [tags()].
#' @examplesIf requireNamespace("quillmoss.r", quietly = TRUE)
#' package <- system.file("examples", "lintme", package = "quillmoss")
#' index <- code_index(package)
#' index
#' head(index$definitions[c("name", "syntax_type", "line")])
#' table(index$references$resolution)
#' @export
code_index <- function(path, encoding = NULL, threads = NULL) {
  index_of(path, encoding, keep = FALSE, call = sys.call(), threads = threads)
}

index_of <- function(path, encoding, keep, call, threads = NULL) {
  check_paths(path, "path", call)
  threads <- files_threads(threads, call)
  if (length(path) == 0) {
    abort("`path` must name at least one folder or file, not an empty vector.", call)
  }
  missing <- path[!file.exists(path)]
  if (length(missing) > 0) {
    abort(sprintf("`path` names %s, which does not exist.", encodeString(missing[[1]], quote = "\"")),
      call,
      class = "quillmoss_file_error"
    )
  }
  root <- if (length(path) == 1 && dir.exists(path)) sub("/+$", "", path) else NA_character_
  description <- if (!is.na(root)) file.path(root, "DESCRIPTION") else ""
  is_package <- !is.na(root) && file.exists(description)
  fields <- if (is_package) read.dcf(description, c("Package", "Encoding"))[1, ] else c(NA, NA)
  if (is.null(encoding)) {
    encoding <- if (!is.na(fields[[2]])) fields[[2]] else "UTF-8"
  }
  check_encoding(encoding, call)
  paths <- if (is_package && dir.exists(file.path(root, "R"))) file.path(root, "R") else path
  r <- language_load("r")
  table <- suppressWarnings(descendants_files(paths, r, encoding = encoding, threads = threads))
  errors <- attr(table, "errors")
  namespace <- if (is_package) read_namespace(file.path(root, "NAMESPACE")) else empty_namespace()
  s <- r_syntax(table)
  index <- r_index(s, namespace, unname(fields[[1]]))
  internal <- index$internal
  index$internal <- NULL
  index$path <- path
  index$files <- unique(table$file)
  index$errors <- errors
  index$encoding <- encoding
  index <- structure(index, class = "quillmoss_index")
  if (keep) attr(index, "internal") <- internal
  index
}

r_index <- function(s, namespace, package) {
  defs <- r_definitions(s, top_only = TRUE)
  defs <- defs[!duplicated(defs$row), , drop = FALSE]
  generics <- r_generics(s, defs$fun)
  defs$syntax_type[defs$fun > 0L & !is.na(generics) & defs$syntax_type == "function"] <- "generic"
  known <- c(generics[!is.na(generics)], defs$name[defs$syntax_type == "generic"], namespace$s3methods$generic,
    base_s3_generics())
  s3 <- s3_split(defs$name, known)
  registered <- paste(namespace$s3methods$generic, namespace$s3methods$class, sep = ".")
  registered_fun <- ifelse(is.na(namespace$s3methods[["function"]]), registered, namespace$s3methods[["function"]])
  by_namespace <- match(defs$name, registered_fun)
  s3$generic[!is.na(by_namespace)] <- namespace$s3methods$generic[by_namespace[!is.na(by_namespace)]]
  s3$class[!is.na(by_namespace)] <- namespace$s3methods$class[by_namespace[!is.na(by_namespace)]]
  is_s3 <- !is.na(s3$generic) & defs$syntax_type %in% c("function", "generic") & is.na(defs$generic)
  defs$generic[is_s3] <- s3$generic[is_s3]
  defs$class[is_s3] <- s3$class[is_s3]
  defs$syntax_type[is_s3 & defs$syntax_type == "function"] <- "method"
  exported <- defs$name %in% namespace$exports | defs$name %in% registered_fun
  for (pattern in namespace$export_patterns) {
    exported <- exported | grepl(pattern, defs$name, perl = TRUE)
  }
  definitions <- index_rows(s, defs$row, defs$name_row, defs$name)
  definitions$syntax_type <- defs$syntax_type
  definitions$docs <- r_docs(s, defs$row)
  definitions$generic <- defs$generic
  definitions$class <- defs$class
  definitions$exported <- exported
  references <- r_references(s, defs, namespace, package)
  internal <- attributes(references)[c("rows", "bound", "bindings")]
  attr(references, "rows") <- attr(references, "bound") <- attr(references, "bindings") <- NULL
  list(
    definitions = definitions, references = references, namespace = namespace,
    package = package, internal = c(internal, list(syntax = s, defs = defs))
  )
}

index_rows <- function(s, rows, name_rows, names) {
  new_data_frame(list(
    file = s$file[rows], name = names,
    line = s$start_row[rows] + 1L, column = s$start_col[rows] + 1L,
    end_line = s$end_row[rows] + 1L, end_column = s$end_col[rows] + 1L,
    name_line = s$start_row[name_rows] + 1L, name_column = s$start_col[name_rows] + 1L,
    start_byte = s$start_byte[rows], end_byte = s$end_byte[rows],
    name_start_byte = s$start_byte[name_rows], name_end_byte = s$end_byte[name_rows]
  ), length(rows))
}

# For each function_definition in `funs` (0 for none), the generic it is:
# the first string given to a UseMethod() call in its body, NA if none.
r_generics <- function(s, funs) {
  calls <- which(s$type == "call" & s$call_name == "UseMethod")
  out <- rep(NA_character_, length(funs))
  if (length(calls) == 0) {
    return(out)
  }
  first <- call_argument(s, calls, 1L)
  named <- call_argument(s, calls, name = "generic")
  first[first == 0L] <- named[first == 0L]
  generic <- node_name(s, first)
  owner <- s$scope[calls]
  hit <- match(funs, owner)
  out[!is.na(hit) & funs > 0L] <- generic[hit[!is.na(hit) & funs > 0L]]
  out
}

# `gen.cls` split at the dot after the longest known generic it starts with.
s3_split <- function(names, generics) {
  generics <- unique(generics[!is.na(generics)])
  generic <- class <- rep(NA_character_, length(names))
  dots <- gregexpr(".", names, fixed = TRUE)
  for (i in which(grepl(".", names, fixed = TRUE))) {
    at <- rev(dots[[i]])
    for (k in at) {
      head <- substr(names[[i]], 1L, k - 1L)
      if (k > 1L && k < nchar(names[[i]]) && head %in% generics) {
        generic[[i]] <- head
        class[[i]] <- substr(names[[i]], k + 1L, nchar(names[[i]]))
        break
      }
    }
  }
  list(generic = generic, class = class)
}

default_packages <- c("base", "methods", "datasets", "utils", "grDevices", "graphics", "stats")

# The names of the packages R attaches by default, each with its package,
# base first as R searches them from a namespace: base, then the others in
# the search path's order.
base_names <- function() {
  if (is.null(the$base_names)) {
    names <- lapply(default_packages, function(package) {
      if (package == "base") {
        return(ls(baseenv(), all.names = TRUE))
      }
      if (package == "datasets") {
        return(utils::data(package = "datasets")$results[, "Item"])
      }
      getNamespaceExports(package)
    })
    package <- rep(default_packages, lengths(names))
    names <- sub(" .*$", "", unlist(names))
    keep <- !duplicated(names)
    the$base_names <- stats::setNames(package[keep], names[keep])
  }
  the$base_names
}

base_s3_generics <- function() {
  if (is.null(the$base_generics)) {
    found <- lapply(setdiff(default_packages, "datasets"), function(package) {
      ns <- asNamespace(package)
      names <- if (package == "base") ls(ns, all.names = TRUE) else getNamespaceExports(package)
      names[vapply(names, function(name) {
        f <- get0(name, envir = ns, inherits = FALSE)
        is.function(f) && !is.primitive(f) && calls_use_method(body(f))
      }, logical(1))]
    })
    internal <- c(
      .S3PrimitiveGenerics, "Ops", "Math", "Summary", "Complex", "matrixOps",
      "as.character", "as.vector", "dim", "dimnames", "is.array", "is.matrix", "length", "levels<-",
      "names", "rep", "seq.int", "unlist", "xtfrm", "print", "format", "summary"
    )
    the$base_generics <- unique(c(unlist(found), internal))
  }
  the$base_generics
}

calls_use_method <- function(expr) {
  if (is.call(expr)) {
    if (identical(expr[[1]], as.name("UseMethod")) || identical(expr[[1]], as.name("standardGeneric"))) {
      return(TRUE)
    }
    for (part in as.list(expr)[-1]) {
      if (!missing(part) && calls_use_method(part)) {
        return(TRUE)
      }
    }
  }
  FALSE
}

# --- References ----------------------------------------------------------------------

r_references <- function(s, defs, namespace, package) {
  a <- r_assignments(s)
  target_type <- s$type0[a$target + 1L]
  identifiers <- which(s$type == "identifier")
  parent_type <- s$type[pmax(s$parent[identifiers], 1L)]
  field <- s$field[identifiers]
  assigned <- identifiers %in% a$target[target_type == "identifier" & !a$super]
  super_target <- identifiers %in% a$target[target_type == "identifier" & a$super]
  in_namespace <- parent_type == "namespace_operator"
  skip <- (field == "name" & parent_type %in% c("parameter", "argument")) |
    (field == "rhs" & parent_type == "extract_operator") |
    (field == "variable" & parent_type == "for_statement") |
    assigned | s$in_formula[identifiers] | s$quoted[identifiers] |
    (in_namespace & field == "lhs")
  # An assignment to a part (`names(x)[2] <- v`) calls the replacement
  # functions of its steps (`[<-`, then `names<-`); the names of the steps
  # are not read as such.
  replacement <- replacement_steps(s, a$target[target_type %in% c("call", "subset", "subset2", "extract_operator")])
  refs <- identifiers[!skip & !identifiers %in% replacement$fun_row]
  names <- strip_backticks(s$text[refs])
  is_call <- s$field[refs] == "function" & s$type[s$parent[refs]] == "call"
  ns_rhs <- s$type[s$parent[refs]] == "namespace_operator"
  is_call[ns_rhs] <- s$field[s$parent[refs[ns_rhs]]] == "function"
  # `return()` is a keyword of the grammar and `%op%` an operator, but R
  # calls both like any function.
  keywords <- which((s$type == "return" & s$field == "function") | (s$type == "special" & s$field == "operator"))
  rows <- c(refs, replacement$row, keywords)
  names <- c(names, replacement$name, s$text[keywords])
  extra <- length(replacement$row) + length(keywords)
  is_call <- c(is_call, rep(TRUE, extra))
  namespaced <- c(ns_rhs, rep(FALSE, extra))
  super <- rows %in% identifiers[super_target]

  # Local bindings: parameters, assignments in a function, for variables,
  # and the variables that replacement assignments change.
  bind_rows <- c(
    identifiers[field == "name" & parent_type == "parameter"],
    identifiers[field == "variable" & parent_type == "for_statement"],
    a$target[target_type == "identifier" & !a$super],
    assigned_in_targets(s, a$target[target_type %in% c("call", "subset", "subset2", "extract_operator") & !a$super])
  )
  bind_rows <- bind_rows[s$scope[bind_rows] > 0L | s$type[s$parent[bind_rows]] == "parameter"]
  bind_key <- paste(s$scope[bind_rows], strip_backticks(s$text[bind_rows]), sep = "\r")
  # R6 binds self, private and super in the environment of each method.
  methods <- defs$fun[defs$syntax_type == "method" & !is.na(defs$class) & is.na(defs$generic) & defs$fun > 0L]
  bind_key <- c(bind_key, paste(rep(methods, each = 3), c("self", "private", "super"), sep = "\r"))

  scope <- s$scope[rows]
  scope[super] <- s$scope[pmax(scope[super], 1L)]
  scope[super & s$scope[rows] == 0L] <- 0L
  resolution <- rep(NA_character_, length(rows))
  from <- rep(NA_character_, length(rows))
  resolution[namespaced] <- "namespace"
  from[namespaced] <- strip_backticks(s$text[s$lhs[s$parent[rows[namespaced]]]])
  bound <- integer(length(rows))
  open <- is.na(resolution) & scope > 0L
  while (any(open)) {
    found <- open & paste(scope, names, sep = "\r") %in% bind_key
    resolution[found] <- "local"
    bound[found] <- scope[found]
    open <- open & !found
    scope[open] <- s$scope[scope[open]]
    open <- open & scope > 0L
  }
  todo <- is.na(resolution)
  own <- todo & names %in% defs$name
  resolution[own] <- "package"
  from[own] <- package
  imports <- namespace_imports(namespace)
  todo <- is.na(resolution)
  hit <- match(names[todo], imports$name)
  resolution[todo][!is.na(hit)] <- "import"
  from[todo][!is.na(hit)] <- imports$package[hit[!is.na(hit)]]
  todo <- is.na(resolution)
  base <- base_names()
  hit <- base[names[todo]]
  resolution[todo][!is.na(hit)] <- "base"
  from[todo][!is.na(hit)] <- unname(hit[!is.na(hit)])
  # The routines that useDynLib(pkg, .registration = TRUE) registers are
  # objects of the namespace, named only in the compiled code.
  native <- is.na(resolution) & namespace$dynlib & rows %in% native_symbols(s)
  resolution[native] <- "package"
  from[native] <- package
  resolution[is.na(resolution)] <- "unresolved"

  caller <- enclosing_definition(s, defs, rows)
  references <- index_rows(s, rows, rows, names)
  references$call <- is_call
  references$caller <- caller
  references$resolution <- resolution
  references$package <- from
  order <- order(references$file, references$start_byte, method = "radix")
  references <- references[order, , drop = FALSE]
  rownames(references) <- NULL
  # What renaming needs: the node of each reference and the scope of the
  # local binding it resolved to (0 for none), and the local bindings.
  attr(references, "rows") <- rows[order]
  attr(references, "bound") <- bound[order]
  attr(references, "bindings") <- list(row = bind_rows, scope = s$scope[bind_rows])
  references
}

# The steps of assignment targets: for each, the node that stands for the
# replacement call (`row`), its function's name (`names<-`, `[<-`, `$<-`)
# and, for calls, the row of the function's name (`fun_row`, else 0).
replacement_steps <- function(s, targets) {
  row <- fun_row <- integer()
  name <- character()
  current <- targets
  while (length(current) > 0) {
    kind <- s$type[current]
    callee <- first_child_value(s, current)
    is_call <- kind == "call" & s$type0[callee + 1L] == "identifier"
    step <- ifelse(is_call, sprintf("%s<-", strip_backticks(s$text[pmax(callee, 1L)])),
      ifelse(kind == "subset", "[<-", ifelse(kind == "subset2", "[[<-",
        ifelse(kind == "extract_operator", paste0(s$op[current], "<-"), NA_character_)
      ))
    )
    keep <- !is.na(step)
    row <- c(row, ifelse(is_call, callee, current)[keep])
    fun_row <- c(fun_row, ifelse(is_call, callee, 0L)[keep])
    name <- c(name, step[keep])
    inner <- ifelse(kind == "call", call_argument(s, current, 1L),
      ifelse(kind == "extract_operator", s$lhs[current], callee)
    )
    current <- inner[keep & inner > 0L & s$type0[inner + 1L] %in% c("call", "subset", "subset2", "extract_operator")]
  }
  list(row = row, fun_row = fun_row, name = name)
}

# The first arguments of .Call() and its kin, when they are names.
native_symbols <- function(s) {
  calls <- which(s$type == "call" & s$call_name %in% c(".Call", ".External", ".External2", ".C", ".Fortran"))
  first <- call_argument(s, calls, 1L)
  first[first > 0L & s$type[pmax(first, 1L)] == "identifier"]
}

# The variables that assignments to parts of them change: `x` in
# `names(x) <- v`, `x$a <- v`, `x[[i]] <- v`.
assigned_in_targets <- function(s, targets) {
  out <- integer()
  current <- targets
  while (length(current) > 0) {
    kind <- s$type[current]
    next_rows <- ifelse(kind == "call", call_argument(s, current, 1L),
      ifelse(kind %in% c("extract_operator"), s$lhs[current], first_child_value(s, current))
    )
    identifier <- next_rows > 0L & s$type[pmax(next_rows, 1L)] == "identifier"
    out <- c(out, next_rows[identifier])
    current <- next_rows[next_rows > 0L & !identifier & s$type[pmax(next_rows, 1L)] %in%
      c("call", "subset", "subset2", "extract_operator")]
  }
  out
}

first_child_value <- function(s, rows) s$fun_any[rows]

# The name of the definition each row sits in: the nearest enclosing
# function that a definition binds, else the definition whose statement it
# is part of.
enclosing_definition <- function(s, defs, rows) {
  fun_name <- rep(NA_character_, s$n)
  with_fun <- defs$fun > 0L
  fun_name[defs$fun[with_fun]] <- defs$name[with_fun]
  # Anonymous functions pass their enclosing definition through.
  owner <- rep(NA_character_, s$n)
  for (level in split(seq_len(s$n), s$depth)[-1]) {
    p <- s$parent[level]
    owner[level] <- ifelse(!is.na(fun_name[p]), fun_name[p], owner[p])
  }
  stmt_name <- rep(NA_character_, s$n)
  top <- defs$row[s$depth[defs$row] == 1L]
  stmt_name[top] <- defs$name[s$depth[defs$row] == 1L]
  out <- owner[rows]
  out[is.na(out)] <- stmt_name[s$stmt[rows[is.na(out)]]]
  out
}

# --- NAMESPACE ---------------------------------------------------------------------------

empty_namespace <- function() {
  list(
    exports = character(), export_patterns = character(), dynlib = FALSE,
    imports = new_data_frame(list(package = character(), name = character()), 0L),
    s3methods = new_data_frame(list(generic = character(), class = character(), "function" = character()), 0L)
  )
}

# NAMESPACE is R code of a few directives; it is read as data, never run.
read_namespace <- function(path) {
  out <- empty_namespace()
  if (!file.exists(path)) {
    return(out)
  }
  exprs <- tryCatch(parse(path, keep.source = FALSE), error = function(e) NULL)
  text_of <- function(x) vapply(x, function(e) if (is.character(e)) e else paste(deparse(e), collapse = ""), "")
  imports <- list(package = character(), name = character())
  s3 <- list(generic = character(), class = character(), "function" = character())
  walk <- function(e) {
    if (!is.call(e)) {
      return()
    }
    head <- as.character(e[[1]])[[1]]
    args <- as.list(e)[-1]
    named <- names(args)
    if (is.null(named)) named <- rep("", length(args))
    values <- text_of(args[named == ""])
    if (head == "if") {
      for (part in args[-1]) walk(part)
    } else if (head == "{") {
      for (part in args) walk(part)
    } else if (head == "export") {
      out$exports <<- c(out$exports, values)
    } else if (head == "exportPattern") {
      out$export_patterns <<- c(out$export_patterns, values)
    } else if (head == "import") {
      imports$package <<- c(imports$package, values)
      imports$name <<- c(imports$name, rep(NA_character_, length(values)))
    } else if (head == "importFrom" && length(values) >= 2) {
      imports$package <<- c(imports$package, rep(values[[1]], length(values) - 1L))
      imports$name <<- c(imports$name, values[-1])
    } else if (head == "useDynLib") {
      out$dynlib <<- TRUE
    } else if (head == "S3method" && length(values) >= 2) {
      s3$generic <<- c(s3$generic, sub("^.*::", "", values[[1]]))
      s3$class <<- c(s3$class, values[[2]])
      s3[["function"]] <<- c(s3[["function"]], if (length(values) >= 3) values[[3]] else NA_character_)
    }
  }
  for (e in exprs) walk(e)
  out$imports <- new_data_frame(imports, length(imports$name))
  out$s3methods <- new_data_frame(s3, length(s3$generic))
  out
}

# Every name the imports bring in, first import first: importFrom() names,
# and for import(), the exports of the package when it is installed.
namespace_imports <- function(namespace) {
  imports <- namespace$imports
  whole <- is.na(imports$name)
  expanded <- lapply(which(whole), function(i) {
    names <- package_exports(imports$package[[i]])
    data.frame(package = rep(imports$package[[i]], length(names)), name = names, stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, c(list(imports[!whole, , drop = FALSE]), expanded))
  out[!duplicated(out$name), , drop = FALSE]
}

package_exports <- function(package) {
  key <- paste0("exports:", package)
  if (is.null(the[[key]])) {
    names <- if (nzchar(system.file(package = package))) {
      tryCatch(getNamespaceExports(package), error = function(e) character())
    } else {
      character()
    }
    assign(key, names, envir = the)
  }
  the[[key]]
}

#' @export
format.quillmoss_index <- function(x, ...) {
  what <- if (is.na(x$package)) "R code" else sprintf("package %s", x$package)
  resolution <- table(factor(x$references$resolution,
    levels = c("local", "package", "namespace", "import", "base", "unresolved")
  ))
  c(
    sprintf("<quillmoss_index> %s: %d files, %d definitions, %d references",
      what, length(x$files), nrow(x$definitions), nrow(x$references)),
    sprintf("References: %s", paste(names(resolution), resolution, sep = " ", collapse = ", "))
  )
}

#' @export
print.quillmoss_index <- function(x, ...) {
  cat(format(x, ...), sep = "\n")
  invisible(x)
}

# --- Questions ---------------------------------------------------------------------------

#' Callers, callees, unused functions and the call graph of an index
#'
#' * `index_callers()`: the references to the package's own definition
#'   `name`, called or passed as a value, with where they stand and the
#'   definition they stand in (`caller`).
#' * `index_callees()`: what the definition `name` calls: one row per name,
#'   with its `resolution`, `package` and number of `calls`.
#' * `index_unused()`: the top-level functions of the package that nothing
#'   in it refers to (but themselves) and that the package does not export
#'   or register as S3 methods, and that are not S3 methods of a generic in
#'   scope (dispatch calls those).
#' * `call_graph()`: the calls between the package's own definitions, as an
#'   edge table `from`, `to`, `calls`, of class `quillmoss_call_graph`;
#'   `plot()` draws it, with \pkg{igraph} when it is installed and with base
#'   graphics otherwise.
#'
#' @param index A `quillmoss_index`, from [code_index()].
#' @param name The name of a definition, a single string.
#' @param x A `quillmoss_call_graph`.
#' @param ... Passed on to [graphics::plot()] (or `igraph`'s plot method).
#' @return Data frames; `plot()` returns `x` invisibly.
#' @examplesIf requireNamespace("quillmoss.r", quietly = TRUE)
#' code <- tempfile()
#' dir.create(code)
#' writeLines(c(
#'   "top <- function(x) helper(x) + other(x)",
#'   "helper <- function(x) other(x) * 2",
#'   "other <- function(x) x + 1",
#'   "lonely <- function() NULL"
#' ), file.path(code, "code.R"))
#' index <- code_index(code)
#' index_callers(index, "other")[c("name", "line", "caller")]
#' index_callees(index, "top")
#' index_unused(index)$name
#' graph <- call_graph(index)
#' graph
#' plot(graph)
#' @name index_questions
NULL

#' @rdname index_questions
#' @export
index_callers <- function(index, name) {
  call <- sys.call()
  check_index_object(index, call)
  check_string(name, "name", call)
  refs <- index$references
  found <- refs[refs$name == name & refs$resolution == "package", , drop = FALSE]
  rownames(found) <- NULL
  found
}

#' @rdname index_questions
#' @export
index_callees <- function(index, name) {
  call <- sys.call()
  check_index_object(index, call)
  check_string(name, "name", call)
  refs <- index$references
  refs <- refs[refs$call & refs$caller %in% name, , drop = FALSE]
  key <- paste(refs$name, refs$resolution, refs$package, sep = "\r")
  first <- !duplicated(key)
  new_data_frame(list(
    name = refs$name[first], resolution = refs$resolution[first], package = refs$package[first],
    calls = as.integer(tabulate(match(key, key[first]), sum(first)))
  ), sum(first))
}

#' @rdname index_questions
#' @export
index_unused <- function(index) {
  call <- sys.call()
  check_index_object(index, call)
  defs <- index$definitions
  refs <- index$references
  used <- refs$resolution == "package" & (is.na(refs$caller) | refs$caller != refs$name)
  unused <- defs$syntax_type %in% c("function", "generic") & !defs$exported &
    !defs$name %in% refs$name[used]
  found <- defs[unused, , drop = FALSE]
  rownames(found) <- NULL
  found
}

#' @rdname index_questions
#' @export
call_graph <- function(index) {
  call <- sys.call()
  check_index_object(index, call)
  refs <- index$references
  refs <- refs[refs$call & refs$resolution == "package" & !is.na(refs$caller), , drop = FALSE]
  key <- paste(refs$caller, refs$name, sep = "\r")
  first <- !duplicated(key)
  edges <- new_data_frame(list(
    from = refs$caller[first], to = refs$name[first],
    calls = as.integer(tabulate(match(key, key[first]), sum(first)))
  ), sum(first))
  edges <- edges[order(edges$from, edges$to, method = "radix"), , drop = FALSE]
  rownames(edges) <- NULL
  class(edges) <- c("quillmoss_call_graph", "data.frame")
  edges
}

#' @rdname index_questions
#' @export
plot.quillmoss_call_graph <- function(x, ...) {
  edges <- as.data.frame(unclass(x), stringsAsFactors = FALSE)
  if (requireNamespace("igraph", quietly = TRUE)) {
    graph <- igraph::graph_from_data_frame(edges[c("from", "to")], directed = TRUE)
    igraph::E(graph)$width <- 1 + log(edges$calls)
    plot(graph, edge.arrow.size = 0.4, vertex.size = 8, vertex.label.cex = 0.7, ...)
    return(invisible(x))
  }
  nodes <- unique(c(edges$from, edges$to))
  angle <- 2 * pi * (seq_along(nodes) - 1) / max(1, length(nodes))
  xy <- cbind(cos(angle), sin(angle))
  graphics::plot(xy, type = "n", axes = FALSE, xlab = "", ylab = "", asp = 1,
    xlim = c(-1.3, 1.3), ylim = c(-1.3, 1.3), ...)
  from <- match(edges$from, nodes)
  to <- match(edges$to, nodes)
  graphics::arrows(xy[from, 1], xy[from, 2], xy[to, 1], xy[to, 2], length = 0.08,
    lwd = 1 + log(edges$calls), col = "grey40")
  graphics::text(xy[, 1] * 1.12, xy[, 2] * 1.12, nodes, cex = 0.7)
  invisible(x)
}

check_index_object <- function(x, call) {
  if (!inherits(x, "quillmoss_index")) {
    abort(sprintf("`index` must be a quillmoss_index (from code_index()), not %s.", describe(x)), call)
  }
}

# --- Renaming -----------------------------------------------------------------------------

#' Rename a binding and every reference to it, across a package
#'
#' `rename_symbol()` renames one binding of R code and every reference that
#' resolves to it (see [code_index()] for how references resolve): a
#' top-level definition of the package with its uses in every file, its
#' `export()` and `S3method()` entries in `NAMESPACE` and the roxygen tags
#' that name it (`@export name`, `@rdname`, `@describeIn`); or, with
#' `within`, a parameter or local variable of one function with its uses
#' there and in the functions nested in it. Names in strings that are not
#' definitions (`do.call("f")`, `UseMethod("f")`) and code inside `quote()`
#' are left alone, as are the S3 methods of a renamed generic.
#'
#' The files are read again, the edits made and each file parsed again
#' before anything is written; the result is a diff (see [rewrite_files()]).
#' A rename is refused when it would change what another name means: when
#' `to` is already defined where the binding is, when a renamed reference
#' stands inside a function that binds `to` itself (the reference would be
#' captured), or when existing uses of `to` would be captured by the
#' renamed binding.
#'
#' @param index A `quillmoss_index`, from [code_index()].
#' @param from The name to rename, a single string.
#' @param to The new name, a single string; a name that is not syntactic is
#'   written in backticks where it stands as a name.
#' @param within `NULL` to rename a top-level definition, or the name of the
#'   function (a definition of the index) whose parameter or local variable
#'   `from` is.
#' @param write Whether to write the changed files (atomically, keeping
#'   their encoding and line ends) or only give the diff.
#' @return A `quillmoss_diff` (see [rewrite_files()]), invisibly when
#'   `write = TRUE`.
#' @examplesIf requireNamespace("quillmoss.r", quietly = TRUE)
#' package <- tempfile()
#' dir.create(file.path(package, "R"), recursive = TRUE)
#' writeLines(c("Package: demo", "Version: 0.1"), file.path(package, "DESCRIPTION"))
#' writeLines("export(area)", file.path(package, "NAMESPACE"))
#' writeLines(c(
#'   "#' @export",
#'   "area <- function(width, height) width * height",
#'   "room <- function(w) area(w, w)"
#' ), file.path(package, "R", "area.R"))
#' index <- code_index(package)
#' rename_symbol(index, "area", "surface")
#' rename_symbol(index, "width", "w", within = "area")
#' # Refused: `w` would then mean area()'s argument inside room().
#' try(rename_symbol(index, "area", "w"))
#' @export
rename_symbol <- function(index, from, to, within = NULL, write = FALSE) {
  call <- sys.call()
  check_index_object(index, call)
  from <- as_source_text(from, "from", call)
  to <- as_source_text(to, "to", call)
  if (!is.null(within)) within <- as_source_text(within, "within", call)
  check_flag(write, "write", call)
  if (!nzchar(to) || identical(to, from)) {
    abort("`to` must be a new, non-empty name.", call)
  }
  # The edits are made on what the files hold now, not when the index was made.
  fresh <- index_of(index$path, index$encoding, keep = TRUE, call = call)
  internal <- attr(fresh, "internal")
  s <- internal$syntax
  refs <- fresh$references
  if (is.null(within)) {
    sites <- rename_top_level(fresh, internal, from, to, call)
  } else {
    sites <- rename_local(fresh, internal, from, to, within, call)
  }
  edits <- new_data_frame(list(
    file = s$file[sites],
    start_byte = s$start_byte[sites],
    end_byte = s$end_byte[sites],
    replacement = renamed_text(s$text[sites], s$type[sites], to),
    old_text = s$text[sites]
  ), length(sites))
  if (is.null(within) && !is.na(fresh$package)) {
    edits <- rbind(edits, namespace_edits(fresh, from, to), roxygen_edits(fresh, from, to, call))
  }
  edits <- edits[!duplicated(paste(edits$file, edits$start_byte)), , drop = FALSE]
  diff <- edit_files(edits, write = write, language = language_load("r"), encoding = fresh$encoding, call = call)
  if (write) invisible(diff) else diff
}

is_syntactic <- function(x) make.names(x) == x && !x %in% c("if", "else", "repeat", "while", "function",
  "for", "next", "break", "TRUE", "FALSE", "NULL", "Inf", "NaN", "NA", "NA_integer_", "NA_real_",
  "NA_character_", "in")

renamed_text <- function(old, type, to) {
  name <- if (is_syntactic(to)) to else paste0("`", gsub("`", "\\\\`", to), "`")
  quote <- substr(old, 1L, 1L)
  ifelse(type == "string", paste0(quote, to, quote), name)
}

rename_refused <- function(call, from, to, why) {
  abort(sprintf("Renaming %s to %s is refused: %s", encodeString(from, quote = "`"),
    encodeString(to, quote = "`"), why), call, class = "quillmoss_rename_error")
}

where <- function(index, file, line) {
  root <- if (length(index$path) == 1 && dir.exists(index$path)) paste0(sub("/+$", "", index$path), "/") else ""
  sprintf("%s:%d", sub(root, "", file, fixed = TRUE), line)
}

# Whether a binding of `name` stands in any scope from `scopes` up to (not
# including) `stop`.
bound_on_the_way <- function(s, bindings, scopes, name, stop) {
  keys <- paste(bindings$scope, strip_backticks(s$text[bindings$row]), sep = "\r")
  hit <- logical(length(scopes))
  open <- scopes > 0L & scopes != stop
  while (any(open)) {
    hit[open] <- hit[open] | paste(scopes[open], name, sep = "\r") %in% keys
    scopes[open] <- s$scope[scopes[open]]
    open <- open & scopes > 0L & scopes != stop
  }
  hit
}

rename_top_level <- function(index, internal, from, to, call) {
  s <- internal$syntax
  defs <- internal$defs
  refs <- index$references
  here <- defs$name == from & !grepl("$", defs$name, fixed = TRUE)
  if (!any(here)) {
    abort(sprintf("`from` (%s) is not a top-level definition of the code.", encodeString(from, quote = "\"")),
      call, class = "quillmoss_rename_error")
  }
  if (to %in% defs$name) {
    other <- index$definitions[index$definitions$name == to, ][1, ]
    rename_refused(call, from, to, sprintf("%s is already defined at %s.", to, where(index, other$file, other$line)))
  }
  rows <- internal$rows
  renamed <- (refs$resolution == "package" & refs$name == from) |
    (refs$resolution == "namespace" & refs$name == from & refs$package %in% index$package)
  captured <- bound_on_the_way(s, internal$bindings, s$scope[rows[renamed]], to, 0L)
  if (any(captured)) {
    first <- refs[renamed, ][which(captured)[1], ]
    rename_refused(call, from, to, sprintf("at %s the new name is bound by the function around it.",
      where(index, first$file, first$line)))
  }
  taken <- refs$name == to & refs$resolution %in% c("import", "base", "unresolved")
  if (any(taken)) {
    first <- refs[taken, ][1, ]
    rename_refused(call, from, to, sprintf("%s already means something else at %s (%s), which the renamed definition would hide.",
      to, where(index, first$file, first$line), first$resolution))
  }
  # A namespaced reference (`pkg::from`) is renamed in its name only.
  c(defs$name_row[here], rows[renamed])
}

rename_local <- function(index, internal, from, to, within, call) {
  s <- internal$syntax
  defs <- internal$defs
  refs <- index$references
  fun <- defs$fun[defs$name == within & defs$fun > 0L]
  if (length(fun) == 0) {
    # A function defined inside another.
    a <- r_assignments(s)
    fun <- a$value[node_name(s, a$target) %in% within & s$type0[a$value + 1L] == "function_definition"]
  }
  if (length(fun) != 1) {
    abort(sprintf("`within` (%s) must name one function defined in the code.", encodeString(within, quote = "\"")),
      call, class = "quillmoss_rename_error")
  }
  bindings <- internal$bindings
  names <- strip_backticks(s$text[bindings$row])
  own <- bindings$row[bindings$scope == fun & names == from]
  if (length(own) == 0) {
    abort(sprintf("%s has no parameter or local variable %s.", within, encodeString(from, quote = "`")),
      call, class = "quillmoss_rename_error")
  }
  if (any(bindings$scope == fun & names == to)) {
    rename_refused(call, from, to, sprintf("%s already binds %s.", within, to))
  }
  rows <- internal$rows
  renamed <- internal$bound == fun & refs$name == from & refs$resolution == "local"
  captured <- bound_on_the_way(s, bindings, s$scope[rows[renamed]], to, fun)
  if (any(captured)) {
    first <- refs[renamed, ][which(captured)[1], ]
    rename_refused(call, from, to, sprintf("at %s the new name is bound by a function nested in %s.",
      where(index, first$file, first$line), within))
  }
  # A use of `to` in the function that means something outside it would be
  # captured by the renamed binding.
  within_fun <- function(scopes) {
    vapply(scopes, function(scope) {
      while (scope > 0L && scope != fun) scope <- s$scope[scope]
      scope == fun
    }, logical(1))
  }
  same <- which(refs$name == to)
  same <- same[within_fun(s$scope[rows[same]])]
  outer <- same[!(refs$resolution[same] == "local" & within_fun(internal$bound[same]))]
  if (length(outer) > 0) {
    first <- refs[outer[[1]], ]
    rename_refused(call, from, to, sprintf("%s already stands at %s for a name from outside %s.",
      to, where(index, first$file, first$line), within))
  }
  c(own, rows[renamed])
}

# NAMESPACE entries that name the definition: export() and S3method().
namespace_edits <- function(index, from, to) {
  path <- file.path(sub("/+$", "", index$path), "NAMESPACE")
  none <- namespace_edits_empty()
  if (!file.exists(path)) {
    return(none)
  }
  text <- read_source(path, "UTF-8", NULL)
  table <- node_descendants(tree_root(parse_text(text, language_load("r"))))
  table$file <- rep(path, nrow(table))
  s <- r_syntax(table)
  hits <- which(s$type %in% c("identifier", "string") & s$parent_type == "argument" & s$field == "value")
  hits <- hits[s$call_name[s$grandparent[s$parent[hits]]] %in% c("export", "S3method")]
  hits <- hits[node_name(s, hits) == from]
  if (length(hits) == 0) {
    return(none)
  }
  new_data_frame(list(
    file = rep(path, length(hits)), start_byte = s$start_byte[hits], end_byte = s$end_byte[hits],
    replacement = renamed_text(s$text[hits], s$type[hits], to), old_text = s$text[hits]
  ), length(hits))
}

# Roxygen tags that name the definition: @export name, @rdname, @describeIn.
roxygen_edits <- function(index, from, to, call) {
  out <- list()
  pattern <- sprintf("(?m)^\\s*#'\\s*@(export|rdname|describeIn)\\s+\\K%s(?=\\s|$)", paste0("\\Q", from, "\\E"))
  for (file in index$files) {
    text <- read_source(file, index$encoding, call)
    found <- gregexpr(pattern, text, perl = TRUE, useBytes = TRUE)[[1]]
    if (found[[1]] == -1) next
    start <- as.integer(found) - 1L
    out[[file]] <- new_data_frame(list(
      file = rep(file, length(start)), start_byte = start, end_byte = start + nchar(from, "bytes"),
      replacement = rep(if (is_syntactic(to)) to else paste0("`", to, "`"), length(start)),
      old_text = rep(from, length(start))
    ), length(start))
  }
  do.call(rbind, c(list(namespace_edits_empty()), unname(out)))
}

namespace_edits_empty <- function() {
  new_data_frame(list(file = character(), start_byte = integer(), end_byte = integer(),
    replacement = character(), old_text = character()), 0L)
}
