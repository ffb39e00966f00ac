# code_index() checked against R itself, and timed against the query it
# stands beside.
#
#   Rscript bench/index.R [--sample=200] [--seed=1]
#
# 1. For each of ten CRAN packages installed here, the source of the very
#    version installed is downloaded from CRAN (once, into the cache of
#    QUILLMOSS_CORPUS, as bench/corpus.R does) and indexed. Its top-level
#    functions are compared with the functions of the loaded namespace
#    whose environment is the namespace itself (what the R/ files define at
#    their top level; functions made by other functions have an environment
#    of their own): recall and precision.
# 2. For a sample of those functions, the names that codetools::findGlobals()
#    finds and that the package's imports or the default packages provide
#    are compared with the references code_index() resolves to "import" or
#    "base" in the same function.
# 3. code_index() of every package of the corpus of bench/corpus.R against
#    query_files() of the R grammar's tags.scm over the same files, CPU time.

args <- commandArgs(TRUE)
option <- function(name, default) {
  given <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(given) == 0) default else sub("^.*=", "", given[length(given)])
}
sample_size <- as.integer(option("sample", 200L))
set.seed(as.integer(option("seed", 1L)))
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
bench_dir <- dirname(normalizePath(script))
cache <- Sys.getenv("QUILLMOSS_CORPUS", file.path(bench_dir, "out", "corpus"))
say <- function(...) message(sprintf(...))
# CRAN as the session is set up to reach it.
cran <- sub("/+$", "", unname(getOption("repos")[["CRAN"]]))

suppressPackageStartupMessages(library(quillmoss))
if (!requireNamespace("quillmoss.r", quietly = TRUE) || !requireNamespace("codetools", quietly = TRUE)) {
  say("index bench skipped: quillmoss.r or codetools is not installed")
  quit(status = 0)
}

packages <- c("dplyr", "data.table", "ggplot2", "shiny", "rlang", "vctrs", "testthat", "knitr", "purrr", "Matrix")
installed <- packages[vapply(packages, function(p) nzchar(system.file(package = p)), logical(1))]
if (length(installed) < length(packages)) {
  say("not installed here, left out: %s", paste(setdiff(packages, installed), collapse = ", "))
}

# The source of the installed version: the current tarball when CRAN's is
# that version, its archive otherwise.
source_of <- function(package) {
  if (!grepl("^https?://", cran)) {
    return(NA_character_)
  }
  # The version as CRAN spells it (1.5-3, where packageVersion() says 1.5.3).
  version <- utils::packageDescription(package)$Version
  name <- sprintf("%s_%s", package, version)
  dir <- file.path(cache, "installed", name)
  if (dir.exists(file.path(dir, package))) {
    return(file.path(dir, package))
  }
  dir.create(dir, recursive = TRUE, showWarnings = FALSE)
  tarball <- file.path(dir, paste0(name, ".tar.gz"))
  urls <- c(
    sprintf("%s/src/contrib/%s.tar.gz", cran, name),
    sprintf("%s/src/contrib/Archive/%s/%s.tar.gz", cran, package, name)
  )
  for (url in urls) {
    ok <- tryCatch(utils::download.file(url, tarball, quiet = TRUE, mode = "wb") == 0, error = function(e) FALSE,
      warning = function(w) FALSE)
    if (ok) break
  }
  if (!ok) {
    return(NA_character_)
  }
  utils::untar(tarball, exdir = dir)
  file.path(dir, package)
}

rows <- list()
differences <- list()
global_rows <- list()
for (package in installed) {
  path <- source_of(package)
  if (is.na(path)) {
    say("%s: no source of version %s could be downloaded; left out", package, utils::packageVersion(package))
    next
  }
  index <- code_index(path)
  ns <- asNamespace(package)
  names <- ls(ns, all.names = TRUE)
  own <- names[vapply(names, function(name) {
    f <- get(name, envir = ns)
    is.function(f) && !is.primitive(f) && identical(environment(f), ns)
  }, logical(1))]
  defs <- index$definitions
  found <- unique(defs$name)
  functions <- defs$name[defs$syntax_type %in% c("function", "generic") |
    (defs$syntax_type == "method" & !is.na(defs$generic) & defs$name == paste(defs$generic, defs$class, sep = "."))]
  recall <- mean(own %in% found)
  precision <- mean(unique(functions) %in% names)
  rows[[package]] <- data.frame(
    package = package, version = as.character(utils::packageVersion(package)),
    namespace_functions = length(own), recall = recall, indexed_functions = length(unique(functions)),
    precision = precision
  )
  differences[[package]] <- list(missed = setdiff(own, found), extra = setdiff(unique(functions), names))

  # Globals of a sample of the package's functions.
  candidates <- intersect(own, defs$name[defs$syntax_type %in% c("function", "generic", "method")])
  global_rows[[package]] <- list(index = index, ns = ns, candidates = candidates)
}
table <- do.call(rbind, rows)
cat("\n== Top-level functions: code_index() against the loaded namespace\n")
print(table, row.names = FALSE, digits = 4)
total_recall <- sum(table$recall * table$namespace_functions) / sum(table$namespace_functions)
total_precision <- sum(table$precision * table$indexed_functions) / sum(table$indexed_functions)
cat(sprintf("all: recall %.4f, precision %.4f (target at least 0.99 each: %s)\n",
  total_recall, total_precision, if (min(total_recall, total_precision) >= 0.99) "met" else "not met"))
for (package in names(differences)) {
  d <- differences[[package]]
  if (length(d$missed) + length(d$extra) > 0) {
    cat(sprintf("  %s: not indexed: %s; indexed but not in the namespace: %s\n", package,
      paste(utils::head(d$missed, 8), collapse = ", "), paste(utils::head(d$extra, 8), collapse = ", ")))
  }
}

# --- globals ----------------------------------------------------------------------
syntax <- c("if", "for", "while", "repeat", "function", "break", "next")
sampled <- do.call(rbind, lapply(names(global_rows), function(package) {
  data.frame(package = package, name = global_rows[[package]]$candidates, stringsAsFactors = FALSE)
}))
sampled <- sampled[sample(nrow(sampled), min(sample_size, nrow(sampled))), ]
agree <- total <- 0
listed <- character()
for (i in seq_len(nrow(sampled))) {
  entry <- global_rows[[sampled$package[[i]]]]
  name <- sampled$name[[i]]
  index <- entry$index
  f <- get(name, envir = entry$ns)
  globals <- codetools::findGlobals(f)
  imports <- quillmoss:::namespace_imports(index$namespace)$name
  base <- names(quillmoss:::base_names())
  defined <- index$definitions$name
  # Operators and syntax are functions to R but not names in code: only
  # names, `%op%` operators and replacement functions are compared.
  comparable <- (make.names(globals) == globals | grepl("^%.*%$", globals) | grepl("<-$", globals)) &
    !globals %in% c(syntax, "<-", "<<-", "=")
  globals <- globals[comparable]
  expected <- globals[globals %in% c(imports, base) & !globals %in% defined]
  refs <- index$references
  ours <- unique(refs$name[refs$caller %in% name & refs$resolution %in% c("import", "base")])
  ours <- ours[(make.names(ours) == ours | grepl("^%.*%$", ours) | grepl("<-$", ours)) & !ours %in% syntax]
  # A function defined twice (in a branch per platform, say) is compared
  # once, with every place it is defined.
  both <- union(expected, ours)
  same <- intersect(expected, ours)
  agree <- agree + length(same)
  total <- total + length(both)
  if (length(both) > length(same) && length(listed) < 20) {
    listed <- c(listed, sprintf("  %s::%s: findGlobals only: %s; quillmoss only: %s", sampled$package[[i]], name,
      paste(setdiff(expected, ours), collapse = ", "), paste(setdiff(ours, expected), collapse = ", ")))
  }
}
cat(sprintf("\n== Free names resolved to \"import\" or \"base\" in %d sampled functions, against codetools::findGlobals()\n",
  nrow(sampled)))
cat(sprintf("names in either: %d, in both: %d, agreement %.4f (target at least 0.95: %s)\n", total, agree,
  agree / total, if (agree / total >= 0.95) "met" else "not met"))
if (length(listed) > 0) cat("differences (first 20 functions):", listed, sep = "\n")

# --- renames ----------------------------------------------------------------------
# On a copy of dplyr from the corpus: five internal functions renamed, and a
# parameter in each of five functions. Checks: every changed file parses,
# codetools::checkUsage() finds nothing new (on closures made by evaluating
# only the files' top-level function expressions: none of the package's
# code runs), and the new text with the new names put back is the old text.
dplyr_src <- Sys.glob(file.path(cache, "src", "dplyr_*", "dplyr"))
if (length(dplyr_src) > 0 && requireNamespace("withr", quietly = TRUE)) {
  copy <- tempfile("dplyr-")
  dir.create(copy)
  file.copy(dplyr_src[[1]], copy, recursive = TRUE)
  root <- file.path(copy, "dplyr")
  closures <- function(files) {
    env <- new.env(parent = baseenv())
    for (file in files) {
      for (e in parse(file, keep.source = FALSE)) {
        if (is.call(e) && as.character(e[[1]]) %in% c("<-", "=") && is.name(e[[2]]) &&
          is.call(e[[3]]) && identical(e[[3]][[1]], as.name("function"))) {
          assign(as.character(e[[2]]), eval(e[[3]], env), envir = env)
        }
      }
    }
    env
  }
  usage <- function(env) {
    out <- character()
    for (name in ls(env)) {
      out <- c(out, utils::capture.output(codetools::checkUsage(get(name, env), name = name, all = TRUE)))
    }
    sort(gsub("\\s+", " ", out))
  }
  index <- code_index(root)
  defs <- index$definitions
  refs <- index$references
  used <- table(refs$name[refs$resolution == "package"])
  internal <- defs$name[defs$syntax_type == "function" & !defs$exported & defs$name %in% names(used)[used >= 3]]
  targets <- utils::head(internal[order(-used[internal])], 5)
  with_params <- unique(refs$caller[refs$resolution == "local" & refs$caller %in% defs$name[defs$syntax_type == "function"]])
  param_cases <- list()
  for (fun in with_params) {
    local_refs <- refs[refs$caller %in% fun & refs$resolution == "local", ]
    name <- names(sort(table(local_refs$name), decreasing = TRUE))[1]
    if (!is.na(name) && make.names(name) == name) param_cases[[length(param_cases) + 1]] <- c(fun, name)
    if (length(param_cases) == 5) break
  }
  results <- character()
  ok_all <- TRUE
  files_before <- list.files(file.path(root, "R"), full.names = TRUE)
  cases <- c(lapply(targets, function(t) c(NA, t)), param_cases)
  for (i in seq_along(cases)) {
    within <- if (is.na(cases[[i]][[1]])) NULL else cases[[i]][[1]]
    from <- cases[[i]][[2]]
    to <- sprintf("qm_renamed_%d_%s", i, gsub("[^A-Za-z0-9]", "_", from))
    old <- lapply(stats::setNames(nm = c(files_before, file.path(root, "NAMESPACE"))), readLines, warn = FALSE)
    usage_before <- usage(closures(files_before))
    index <- code_index(root)
    diff <- tryCatch(rename_symbol(index, from, to, within = within, write = TRUE), error = function(e) e)
    if (inherits(diff, "error")) {
      results <- c(results, sprintf("  %s%s -> refused: %s", if (is.null(within)) "" else paste0(within, ": "), from,
        conditionMessage(diff)))
      next
    }
    changed <- attr(diff, "files")$file[attr(diff, "files")$status == "written"]
    parses <- all(vapply(changed, function(f) !inherits(try(parse(f), silent = TRUE), "try-error"), logical(1)))
    new <- lapply(stats::setNames(nm = names(old)), readLines, warn = FALSE)
    restored <- identical(lapply(new, function(lines) gsub(to, from, lines, fixed = TRUE)), old)
    usage_after <- sort(gsub(to, from, usage(closures(files_before)), fixed = TRUE))
    same_usage <- identical(usage_after, usage_before)
    ok <- parses && restored && same_usage
    ok_all <- ok_all && ok
    results <- c(results, sprintf("  %s%s: %d files changed, parse %s, checkUsage %s, only the binding changed %s",
      if (is.null(within)) "" else paste0(within, ": "), from, length(changed),
      if (parses) "yes" else "NO", if (same_usage) "unchanged" else "CHANGED", if (restored) "yes" else "NO"))
  }
  cat("\n== rename_symbol() on a copy of dplyr\n")
  cat(results, sep = "\n")
  cat(sprintf("all renames sound: %s\n", if (ok_all) "yes" else "no"))
  unlink(copy, recursive = TRUE)
}

# --- time -------------------------------------------------------------------------
corpus <- Sys.glob(file.path(cache, "src", "*", "*", "DESCRIPTION"))
if (length(corpus) > 0) {
  folders <- dirname(corpus)
  folders <- folders[dir.exists(file.path(folders, "R"))]
  r <- language_load("r")
  tags_query <- query_new(r, language_queries(r)[["tags"]])
  cpu <- function(expr) {
    gc()
    t <- proc.time()
    force(expr)
    t <- proc.time() - t
    t[["user.self"]] + t[["sys.self"]]
  }
  old <- if (requireNamespace("future", quietly = TRUE)) future::plan(future::sequential)
  query_time <- index_time <- numeric()
  for (run in 1:3) {
    query_time[run] <- cpu(for (folder in folders) query_files(tags_query, file.path(folder, "R")))
    index_time[run] <- cpu(for (folder in folders) code_index(folder))
  }
  cat(sprintf("\n== %d packages of the corpus, CPU seconds (median of 3)\n", length(folders)))
  cat(sprintf("code_index() %.2f, query_files() of tags.scm %.2f, ratio %.2f (target at most 3: %s)\n",
    stats::median(index_time), stats::median(query_time), stats::median(index_time) / stats::median(query_time),
    if (stats::median(index_time) / stats::median(query_time) <= 3) "met" else "not met"))
} else {
  cat("\n(no corpus under ", cache, "/src: run bench/corpus.R once to fetch it)\n", sep = "")
}
