# Writes a grammar module package under grammars/<name>/ from the template in
# tools/grammar-template/, so that every module is the same package but for
# what tells grammars apart.
#
# Adding a language:
#   1. pin its npm package in package.json and run
#      `npm install --save-exact --ignore-scripts <package>@<version>`
#      (.npmrc keeps registry addresses out of package-lock.json);
#   2. Rscript tools/new-grammar.R <name> --npm=<package> --title=<Title> \
#        --extensions=<ext,ext> [--directory=<dir>] [--function=<symbol>] \
#        [--scanner=<kind>]
#   3. write grammars/<name>/tests/testthat/test-parse.R over a sample of
#      the language in tests/testthat/fixtures/.
#
# Regenerating every module after a change to the template (each module's
# DESCRIPTION records the arguments it was written from):
#   Rscript tools/new-grammar.R --all
#
# Arguments:
#   <name>        the module's name: the package is quillmoss.<name> and
#                 quillmoss's language_load("<name>") loads it; letters and
#                 digits only.
#   --npm         the npm package carrying the grammar's sources; its
#                 version is the one package.json pins.
#   --title       the language's name for display ("C++").
#   --extensions  file name extensions without the dot, comma-separated;
#                 empty for a grammar that no file is written in alone.
#   --directory   the grammar's folder within the npm package, for packages
#                 that carry several grammars (default: the package root).
#   --function    the grammar's C entry point (default: tree_sitter_<name>).
#   --scanner     "grammar" to compile the grammar's own external scanner,
#                 "wrapped" to compile it through the template's
#                 src/scanner.c (for scanners that call array_pop() as a
#                 statement, which -Wall flags), "none" when the grammar
#                 has no scanner (default: "grammar" when src/scanner.c
#                 exists, else "none").
#
# Files the generator does not write (tests other than the shared helper and
# test-module.R, their fixtures) are left as they are. A module's own query
# files, in grammars/<name>/queries/*.scm, are installed beside the
# grammar's, under names the grammar does not use. A module's patches to
# the grammar's scanner, grammars/<name>/patches/*.patch, are the module's
# own too: its configure applies them to the copied sources (see
# tools/apply-patches.sh for their form).

main <- function(args) {
  root <- normalizePath(file.path(dirname(script_path()), ".."))
  if (identical(args, "--all")) {
    for (dir in Sys.glob(file.path(root, "grammars", "*"))) {
      write_module(root, module_from_description(dir))
    }
    return(invisible())
  }
  write_module(root, module_from_args(args))
}

script_path <- function() {
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file) != 1) stop("run me with Rscript tools/new-grammar.R", call. = FALSE)
  file
}

module_from_args <- function(args) {
  flags <- grepl("^--", args)
  if (sum(!flags) != 1) stop("give exactly one module name", call. = FALSE)
  values <- sub("^--[a-z]+=?", "", args[flags])
  names(values) <- sub("^--([a-z]+).*$", "\\1", args[flags])
  known <- c("npm", "title", "extensions", "directory", "function", "scanner")
  unknown <- setdiff(names(values), known)
  if (length(unknown) > 0) stop("unknown option --", unknown[1], call. = FALSE)
  for (required in c("npm", "title", "extensions")) {
    if (is.na(values[required])) stop("--", required, " is required", call. = FALSE)
  }
  name <- args[!flags]
  list(
    name = name,
    npm = values[["npm"]],
    title = values[["title"]],
    extensions = split_list(values[["extensions"]], ","),
    directory = if (is.na(values["directory"])) "." else values[["directory"]],
    fun = if (is.na(values["function"])) paste0("tree_sitter_", name) else values[["function"]],
    scanner = if (is.na(values["scanner"])) NA_character_ else values[["scanner"]]
  )
}

module_from_description <- function(dir) {
  fields <- read.dcf(file.path(dir, "DESCRIPTION"))[1, ]
  config <- function(key) unname(fields[paste0("Config/quillmoss/", key)])
  list(
    name = sub("^quillmoss\\.", "", fields[["Package"]]),
    npm = config("npm"),
    title = config("title"),
    extensions = if (is.na(config("extensions"))) character() else split_list(config("extensions"), " "),
    directory = config("directory"),
    fun = config("function"),
    scanner = config("scanner")
  )
}

split_list <- function(x, sep) {
  x <- trimws(strsplit(x, sep, fixed = TRUE)[[1]])
  x[nzchar(x)]
}

write_module <- function(root, m) {
  if (!grepl("^[a-z][a-z0-9]*$", m$name)) {
    stop("the module name must be lower-case letters and digits: ", m$name, call. = FALSE)
  }
  bad <- m$extensions[!grepl("^[A-Za-z0-9+_-]+$", m$extensions)]
  if (length(bad) > 0) stop("not a file name extension: ", bad[1], call. = FALSE)

  upstream <- file.path(root, "node_modules", m$npm)
  grammar <- if (m$directory == ".") upstream else file.path(upstream, m$directory)
  if (!file.exists(file.path(grammar, "src", "parser.c"))) {
    stop(grammar, "/src/parser.c is missing: pin ", m$npm,
      " in package.json and run npm ci --ignore-scripts first", call. = FALSE)
  }
  version <- pinned_version(root, m$npm)
  installed <- read_json_string(file.path(upstream, "package.json"), "version")
  if (!identical(version, installed)) {
    stop("package.json pins ", m$npm, " ", version, " but node_modules has ", installed,
      ": run npm ci --ignore-scripts", call. = FALSE)
  }
  has_scanner <- file.exists(file.path(grammar, "src", "scanner.c"))
  if (is.na(m$scanner)) m$scanner <- if (has_scanner) "grammar" else "none"
  m$scanner <- match.arg(m$scanner, c("grammar", "wrapped", "none"))
  if (m$scanner != "none" && !has_scanner) {
    stop(m$npm, " has no src/scanner.c: use --scanner=none", call. = FALSE)
  }
  upstream_queries <- sub("\\.scm$", "", list.files(file.path(grammar, "queries"), "\\.scm$"))
  out <- file.path(root, "grammars", m$name)
  own_queries <- sub("\\.scm$", "", list.files(file.path(out, "queries"), "\\.scm$"))
  clash <- intersect(upstream_queries, own_queries)
  if (length(clash) > 0) {
    stop("grammars/", m$name, "/queries/", clash[1], ".scm would replace the grammar's own file",
      call. = FALSE)
  }
  queries <- sort(c(upstream_queries, own_queries), method = "radix")

  patches <- list.files(file.path(out, "patches"), "\\.patch$")

  package <- paste0("quillmoss.", m$name)
  values <- list(
    package = package,
    dll = gsub(".", "_", package, fixed = TRUE),
    routine = paste0("quillmoss_", m$name, "_language"),
    title = m$title,
    version = version,
    description = wrap_field(paste0(
      "Builds the 'tree-sitter' ", m$title, " grammar from its pinned upstream ",
      "sources",
      if (length(patches) > 0) {
        " with the module's mends to the grammar's scanner (listed in src/grammar/PATCHES)"
      },
      " and hands it to R as a language handle for 'quillmoss'."
    ), "Description: "),
    npm = m$npm,
    directory = m$directory,
    grammar_path = if (m$directory == ".") "" else paste0(m$directory, "/"),
    "function" = m$fun,
    extensions = paste(m$extensions, collapse = " "),
    extensions_r = r_strings(m$extensions),
    scanner = m$scanner,
    objects = paste(c(
      "init.o", "grammar/parser.o",
      switch(m$scanner, grammar = "grammar/scanner.o", wrapped = "scanner.o", none = NULL)
    ), collapse = " "),
    copy_queries = if (length(upstream_queries) > 0) {
      sprintf(
        'sh ../../tools/vendor.sh "$from/%squeries" inst/queries "$from/LICENSE"',
        if (m$directory == ".") "" else paste0(m$directory, "/")
      )
    } else {
      ""
    },
    queries_r = r_strings(queries),
    copyright = wrap_field(paste0(
      "The bundled grammar (src/grammar) and its query files (inst/queries) are ",
      paste(licence_holders(upstream), collapse = "; "),
      ", MIT licence (src/grammar/LICENSE)."
    ), "Copyright: ")
  )

  template <- file.path(root, "tools", "grammar-template")
  files <- list.files(template, recursive = TRUE)
  if (m$scanner != "wrapped") {
    files <- setdiff(files, "src/scanner.c")
    unlink(file.path(out, "src", "scanner.c"))
  }
  for (file in files) {
    text <- fill(readLines(file.path(template, file)), values, file)
    # A DESCRIPTION field left empty (no extensions) is left out.
    if (file == "DESCRIPTION") text <- text[!grepl("^Config/quillmoss/extensions: *$", text)]
    if (file == "configure") text <- text[nzchar(text)]
    target <- file.path(out, if (file == "Rbuildignore") ".Rbuildignore" else file)
    dir.create(dirname(target), recursive = TRUE, showWarnings = FALSE)
    writeLines(text, target)
  }
  Sys.chmod(file.path(out, "configure"), "0755")
  cat("wrote", out, "\n")
}

# {{key}} placeholders, each of which must have a value.
fill <- function(lines, values, file) {
  keys <- unique(unlist(regmatches(lines, gregexpr("\\{\\{[a-z_]+\\}\\}", lines))))
  for (key in keys) {
    name <- gsub("[{}]", "", key)
    if (is.null(values[[name]])) stop(file, ": no value for ", key, call. = FALSE)
    lines <- gsub(key, values[[name]], lines, fixed = TRUE)
  }
  lines
}

pinned_version <- function(root, npm) {
  pins <- jsonlite::read_json(file.path(root, "package.json"))$dependencies
  version <- pins[[npm]]
  if (is.null(version)) stop(npm, " is not pinned in package.json", call. = FALSE)
  if (!grepl("^[0-9]+\\.[0-9]+\\.[0-9]+$", version)) {
    stop("package.json must pin an exact version of ", npm, ", not ", version, call. = FALSE)
  }
  version
}

read_json_string <- function(path, key) {
  jsonlite::read_json(path)[[key]]
}

licence_holders <- function(upstream) {
  lines <- readLines(file.path(upstream, "LICENSE"), warn = FALSE)
  holders <- trimws(grep("^ *Copyright \\([cC]\\)", lines, value = TRUE))
  if (length(holders) == 0) stop(upstream, "/LICENSE names no copyright holder", call. = FALSE)
  holders
}

r_strings <- function(x) {
  if (length(x) == 0) return("character()")
  paste0("c(", paste0('"', x, '"', collapse = ", "), ")")
}

# A DESCRIPTION field's value wrapped to 76 columns, continuation lines
# indented by four spaces.
wrap_field <- function(text, tag) {
  lines <- strwrap(paste0(tag, text), width = 76, exdent = 4)
  lines[1] <- substring(lines[1], nchar(tag) + 1)
  paste(lines, collapse = "\n")
}

main(commandArgs(TRUE))
