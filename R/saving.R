# Objects restored from a saved workspace or a worker, brought back to life
# on first use. The runtime objects behind handles are not saved: a language
# is loaded again by name, a tree parsed again from its text, a query
# compiled again from its source, and the restored handle takes the fresh
# object in place (src/revive.cpp), so that every object sharing the handle
# is live again at once. Nodes are found again in their tree's new parse.

#' Saving objects and sending them to workers
#'
#' Languages, trees, nodes, node lists, queries and the tables that hold
#' nodes (such as the result of [query_captures()]) can be saved with
#' [saveRDS()] or [save()] and read back in another session, and they can
#' travel to and from workers of a cluster (as with
#' `parallel::makePSOCKcluster()`), which serialize them the same way.
#'
#' What R saves of them is their R data: a tree's text and language, a
#' query's source, a node's place in its tree. The runtime objects behind
#' them are not saved; each is made again the first time a restored object is
#' used:
#'
#' * A language is loaded again by its name, from the grammar package
#'   `quillmoss.<name>`, as [language_load()] does. A language named
#'   otherwise (with [language_new()], or after a variable holding a bare
#'   handle) can't be loaded again: the error says so. Languages given as
#'   bare handles from a grammar package are not restored either.
#' * A tree is parsed again from its text with its language, and with the
#'   included ranges it was parsed with.
#' * A node is found again in the new parse: it is the node at the same
#'   place of the same tree, and a root taken with an offset keeps its
#'   offset. The restored value is checked whole: its start byte, row and
#'   column must be the node's own, moved by no offset or by one that a root
#'   of its tree was taken with (a saved tree records those offsets, up to
#'   64 distinct ones; trees saved by older versions of the package record
#'   none, and their nodes' rows and columns are taken as they come). A tree saved with a node records where its nodes are, so this
#'   holds for every node, even among nodes with the same type and byte
#'   range. If the text no longer parses into the tree that was saved (the
#'   grammar package was updated since), the tree is still usable, and its
#'   nodes are refused with an error that says so.
#' * A query is compiled again from its source with its language.
#'
#' Objects saved together share their tree: the first use of any of them
#' parses it once for all. Objects saved in separate calls restore separate
#' copies of the tree, and their nodes don't compare equal with `==`.
#'
#' A parser and a cursor hold state that their R data does not describe (an
#' interrupted parse, a position), so a restored one is refused with an
#' error: make a new one with [parser_new()] or [cursor_new()].
#'
#' Saving records, for every tree, where each of its nodes is: 8 bytes a
#' node, besides the text. Saving with `version = 2` records nothing of it,
#' and the nodes of such a tree can't be found again.
#'
#' @examplesIf requireNamespace("quillmoss.json", quietly = TRUE)
#' json <- language_load("json")
#' tree <- parse_text('{"a": [1, 2], "b": null}', json)
#' pair <- node_named_child(node_child(tree_root(tree), 1), 1)
#' query <- query_new(json, "(number) @n")
#'
#' file <- tempfile(fileext = ".rds")
#' saveRDS(list(tree = tree, pair = pair, query = query), file)
#' saved <- readRDS(file)
#' node_text(saved$pair)
#' query_captures(saved$query, tree_root(saved$tree))
#' saved$pair == node_named_child(node_child(tree_root(saved$tree), 1), 1)
#' unlink(file)
#' @name saving
NULL

# The loaded grammar package whose language() gives `handle`, or NULL. The
# handles of the loaded packages are kept, and looked up again when another
# grammar package has been loaded since.
grammar_package_of <- function(handle) {
  if (typeof(handle) != "externalptr" || is_cleared(handle)) {
    return(NULL)
  }
  loaded <- grep("^quillmoss[.][A-Za-z0-9]+$", loadedNamespaces(), value = TRUE)
  known <- the$grammar_handles
  if (!all(loaded %in% names(known))) {
    known <- lapply(stats::setNames(nm = loaded), function(package) {
      tryCatch(getExportedValue(package, "language")(), error = function(e) NULL)
    })
    the$grammar_handles <- known
  }
  for (package in names(known)) {
    if (identical(known[[package]], handle)) {
      return(package)
    }
  }
  NULL
}

# Why a restored language can't be used, or NULL once its handle is live
# (or was all along). The grammar package is the one recorded when the
# language was made, or else the one named after the language.
language_revival_problem <- function(x) {
  handle <- .subset2(x, "handle")
  if (!is_cleared(handle)) {
    return(NULL)
  }
  package <- attr(x, "package", exact = TRUE)
  if (!is.character(package) || length(package) != 1 || is.na(package) ||
    !grepl("^quillmoss[.][A-Za-z0-9]+$", package)) {
    name <- .subset2(x, "name")
    if (!is.character(name) || length(name) != 1 || is.na(name) ||
      !grepl("^[A-Za-z][A-Za-z0-9]*$", name)) {
      shown <- if (is.character(name) && length(name) == 1 && !is.na(name)) {
        encodeString(name, quote = "\"")
      } else {
        paste0("(", describe(name), ")")
      }
      return(sprintf("no grammar package is named after its language %s", shown))
    }
    package <- paste0("quillmoss.", name)
  }
  if (!requireNamespace(package, quietly = TRUE)) {
    return(sprintf("its grammar package %s is not installed", package))
  }
  fresh <- tryCatch(getExportedValue(package, "language")(), error = function(e) NULL)
  if (typeof(fresh) != "externalptr" || is_cleared(fresh) ||
    .Call(c_qm_handle_kind, fresh) %in% c("parser", "tree", "cursor", "query")) {
    return(sprintf("%s::language() does not give a language handle", package))
  }
  .Call(c_qm_revive_handle, handle, fresh)
  NULL
}

tree_revival_problem <- function(x) {
  revive_with_language(x, "tree", "its text can't be parsed again (%s)", function(language) {
    ranges <- .Call(c_qm_saved_ranges, .subset2(x, "handle"))
    parser <- parser_new(language)
    if (!is.null(ranges)) {
      columns <- lapply(seq_along(range_columns), function(j) ranges[, j])
      names(columns) <- range_columns
      parser_set_included_ranges(parser, new_data_frame(columns, nrow(ranges)))
    }
    parser_parse(parser, .subset2(x, "text"))
  })
}

query_revival_problem <- function(x) {
  revive_with_language(x, "query", "its source no longer compiles (%s)", function(language) {
    query_new(language, .subset2(x, "source"))
  })
}

# Trees and queries come back the same way: their language first, then a
# fresh object made from what they stored, whose runtime object moves into
# the restored handle. NULL when revived, or what stood in the way.
revive_with_language <- function(x, kind, failure, make) {
  handle <- .subset2(x, "handle")
  if (!is_cleared(handle)) {
    return(NULL)
  }
  if (!identical(.Call(c_qm_handle_kind, handle), kind)) {
    return(sprintf("its handle is not a %s handle", kind))
  }
  language <- .subset2(x, "language")
  if (!inherits(language, "quillmoss_language")) {
    return("its language is missing")
  }
  problem <- language_revival_problem(language)
  if (!is.null(problem)) {
    return(problem)
  }
  fresh <- tryCatch(make(language), error = function(e) e)
  if (inherits(fresh, "error")) {
    return(sprintf(failure, sub("[.]$", "", conditionMessage(fresh))))
  }
  .Call(c_qm_revive_handle, handle, fresh$handle)
  NULL
}

revival_message <- function(arg, problem, node = FALSE) {
  sprintf(
    "`%s` %s restored from a saved workspace and can't be used again: %s.", arg,
    if (node) "belongs to a tree that was" else "was", problem
  )
}

# A restored node or node list, found again in its tree once the tree is
# live again: a node object sealed anew. The native routines call this too,
# from inside the user's function, which `call` then names.
node_revived <- function(x, arg, lists = TRUE, call = if (sys.nframe() > 1L) sys.call(-1L)) {
  problem <- tree_revival_problem(.subset2(x, "tree"))
  if (!is.null(problem)) {
    abort(revival_message(arg, problem, node = TRUE), call)
  }
  found <- .Call(c_qm_node_revive, x, lists)
  if (is.integer(found)) {
    node_refused(x, arg, found, lists, call)
  }
  found
}

# What format() shows for a node or node list: the node to show (`x`, or
# a restored one found again), or why a restored one can't be used, a
# string. NULL for an object that is no intact node at all.
node_for_display <- function(x, lists) {
  problem <- .Call(c_qm_node_problem, x, lists)
  if (problem == 0L) {
    return(x)
  }
  if (problem != 3L) {
    return(NULL)
  }
  tree_problem <- tree_revival_problem(.subset2(x, "tree"))
  if (!is.null(tree_problem)) {
    return(tree_problem)
  }
  found <- .Call(c_qm_node_revive, x, lists)
  if (is.integer(found)) {
    return(c(
      "its tree was saved without the record of its nodes",
      "its tree's text no longer parses into the tree that was saved",
      "its tree as saved has no such node"
    )[[found - 4L]])
  }
  found
}
