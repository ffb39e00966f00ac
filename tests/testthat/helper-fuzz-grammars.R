# A fuzzer of the grammars' texts, shared by the bounded test
# (test-fuzz-grammars.R) and the long run (bench/fuzz-grammars.R).
#
# Texts are drawn per grammar from a seed alone: text i of grammar g with
# seed s is grammar_fuzz_text(g, s, i, samples), so a crash is named by the
# three numbers and replayed with them. Four kinds of text:
# - "nest": one of the grammar's bracket, quote, list or block constructs
#   nested 1 to 100,000 levels deep, closed, left open, closes alone, or
#   around a sample, with or without line breaks;
# - "long": one line of up to 10 MB (a token repeated, or one long string,
#   comment or word);
# - "bytes": random characters, mostly the grammar's own punctuation, some
#   of any code point;
# - "mutant": a sample of the grammar with random cuts, copies, swaps and
#   insertions, parsed afresh and reparsed from the sample's tree (so the
#   scanner's saved states are read back).
# The first texts of every seed nest each construct in turn 1,100 levels
# deep (past the 255 levels a byte can count and the 1,024 bytes of a
# scanner's saved state), so that a short run covers every construct.
# Each text is parsed with a deadline (a parse that runs out of time is
# counted, not a crash: some constructs make error recovery slow) and its
# tree walked (error flag, descendant table, s-expression, the deepest node
# at the first byte, a cursor's first steps down) in a child R process;
# the child records the index of each text before it starts on it, so when
# it dies the parent reports that text as a crash and starts a new child
# after it. An R error is an outcome like any other: only a dead child is
# a crash.

# What each grammar nests: pairs of an opening and a closing text.
grammar_fuzz_constructs <- list(
  json = list(c("[", "]"), c("{\"a\": ", "}"), c("[{\"k\": [", "]}]"), c("\"", "\""),
              c("[1, ", ", 2]"), c("{\"", "\": 1}")),
  r = list(c("(", ")"), c("{", "}"), c("{\n", "\n}"), c("x[", "]"), c("x[[", "]]"),
           c("f(", ")"), c("function(x) ", ""), c("if (a) ", " else b"),
           c("if (a) {\n", "\n}\nelse 2"), c("-", ""), c("!", ""), c("~", ""),
           c("r\"(", ")\""), c("r\"-[", "]-\""), c("\"", "\""), c("x[[1] ", "\n]"),
           c("'", "'"), c("`", "`"), c("a %in% ", "")),
  python = list(c("(", ")"), c("[", "]"), c("{", "}"), c("f\"{", "}\""),
                c("f'{x!r:{", "}}'"), c("lambda: ", ""), c("not ", ""),
                c("if a:\n", "\n"), c("\"\"\"", "\"\"\""), c("[x for x in ", "]"),
                c("def f():\n", "\n")),
  javascript = list(c("(", ")"), c("[", "]"), c("{", "}"), c("`${", "}`"),
                    c("function f() {", "}"), c("() => ", ""), c("/*", "*/"),
                    c("<div>", "</div>"), c("a ? ", " : b"), c("'", "'"), c("!", "")),
  c = list(c("(", ")"), c("{", "}"), c("a[", "]"), c("#if 1\n", "\n#endif\n"),
           c("/*", "*/"), c("*", ""), c("f(", ")"), c("\"", "\""), c("int f() {", "}")),
  cpp = list(c("(", ")"), c("{", "}"), c("a<", ">"), c("R\"x(", ")x\""),
             c("R\"abcdefghijklmnop(", ")abcdefghijklmnop\""), c("namespace a {", "}"),
             c("[]() {", "}"), c("#if 1\n", "\n#endif\n"), c("template <class T> ", "")),
  bash = list(c("$(", ")"), c("\"$(", ")\""), c("${", "}"), c("(", ")"),
              c("{ ", "; }"), c("`", "`"), c("if true; then ", "; fi"),
              c("cat <<EOF\n", "\nEOF\n"), c("cat <<-'E'\n", "\nE\n"), c("$((", "))"),
              c("[[ ", " ]]"), c("case x in a) ", ";; esac")),
  html = list(c("<div>", "</div>"), c("<x-tag>", "</x-tag>"),
              c("<custom-element-with-a-long-name>", "</custom-element-with-a-long-name>"),
              c("<p>", ""), c("<li>", ""), c("<!--", "-->"), c("<script>", "</script>"),
              c("<a href=\"", "\">"), c("<table><tr><td>", "</td></tr></table>")),
  css = list(c("a{", "}"), c("@media x{", "}"), c("(", ")"), c("[", "]"),
             c("a { b: calc(", "); }"), c("/*", "*/"), c(":not(", ")"), c("\"", "\"")),
  sql = list(c("(", ")"), c("SELECT (", ")"), c("$a$", "$a$"), c("$$", "$$"),
             c("/*", "*/"), c("'", "'"), c("SELECT * FROM (", ") t"),
             c("CASE WHEN a THEN ", " END")),
  yaml = list(c("- ", ""), c("[", "]"), c("{", "}"), c("a:\n  ", ""), c("- a:\n  ", ""),
              c("? ", ""), c("\"", "\""), c("- [", "]"), c("&a ", ""), c("!!str ", "")),
  markdown = list(c("> ", ""), c("- ", ""), c("1. ", ""), c("  - ", ""), c("* ", ""),
                  c("```\n", "\n```\n"), c("<div>\n", "\n</div>\n"), c("    ", ""),
                  c("> - ", ""), c("# ", ""), c("| a |\n|---|\n| ", " |\n")),
  markdowninline = list(c("*", "*"), c("**", "**"), c("_", "_"), c("[", "](u)"),
                        c("![", "](x)"), c("`", "`"), c("<", ">"), c("$", "$"),
                        c("~~", "~~"), c("[a", "]"))
)

# A short text of each grammar, used when its module's test samples are not
# at hand (a check of the built tarball has no repository around it).
grammar_fuzz_snippets <- list(
  json = '{"a": [1, "x", {"b": null}], "c": true}\n',
  r = 'f <- function(x, ...) {\n  if (x) y[[1]] else r"(raw)"\n}\n',
  python = 'def f(a, *b):\n    return f"{a!r:>{b}}"\n\nclass C:\n    x = [i for i in b]\n',
  javascript = 'const f = (a) => `t${a}`;\nclass A { m() { return /re/g; } }\n',
  c = '#include <x.h>\nstruct s { int a[3]; };\nint f(int x) { return x ? 1 : 0; }\n',
  cpp = 'template <class T> T f(T a) { return R"x(raw)x"; }\nnamespace n { int v{1}; }\n',
  bash = 'f() { echo "$(ls ${a:-b})"; }\ncat <<EOF\nhi $x\nEOF\n',
  html = '<!DOCTYPE html><html><body><p>a<b>c</b><script>x<1</script></body></html>\n',
  css = '@media (x) { a > b:hover::after { content: "x"; width: calc(1px + 2%); } }\n',
  sql = "SELECT a, count(*) FROM t WHERE b = 'x' GROUP BY a; CREATE FUNCTION f() AS $$ x $$;\n",
  yaml = 'a:\n  - b: [1, 2]\n    c: "x"\n  - &d {e: f}\n? g\n: |\n  text\n',
  markdown = '# T\n\n> q\n> - a\n\n```r\nx\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n',
  markdowninline = 'a *b* **c** `d` [e](f) ![g](h) <i> $j$ ~~k~~\n'
)

# Depths of nesting: both sides of the scanners' 255-byte and 1024-byte
# limits, and far past them.
grammar_fuzz_depths <- c(1, 2, 3, 10, 100, 253, 254, 255, 256, 300, 511, 512, 1000, 1025,
                         5000, 20000, 100000)

# The samples of grammar `name`: its module's test samples when the
# repository is around (tests run from tests/testthat, benches from the
# root), and always its snippet.
grammar_fuzz_samples <- function(name) {
  texts <- grammar_fuzz_snippets[[name]]
  for (up in c(".", "..", "../..", "../../..")) {
    dir <- file.path(up, "grammars", name, "tests", "testthat", "fixtures")
    if (dir.exists(dir)) {
      for (path in sort(list.files(dir, full.names = TRUE))) {
        text <- readChar(path, file.size(path), useBytes = TRUE)
        Encoding(text) <- "UTF-8"
        if (validUTF8(text)) texts <- c(texts, text)
      }
      break
    }
  }
  texts
}

# Text i of grammar `name` for `seed`: a list of the text, its kind, a
# description, and (for mutants) the sample it came from. `long` is the
# size of the long lines; `max_depth` the deepest nesting.
grammar_fuzz_text <- function(name, seed, i, samples, long = 1e7, max_depth = 1e5) {
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (is.null(old)) rm(".Random.seed", envir = globalenv())
          else assign(".Random.seed", old, globalenv()))
  set.seed((seed * 1000003 + i) %% .Machine$integer.max)
  constructs <- grammar_fuzz_constructs[[name]]
  # One text in 200 is a long line, the rest are shared out.
  kind <- if (i %% 200 == 7) "long" else sample(c("nest", "nest", "bytes", "mutant", "mutant"), 1)
  if (i <= length(constructs)) kind <- "nest"
  switch(kind,
    nest = {
      pair <- constructs[[sample(length(constructs), 1)]]
      depths <- grammar_fuzz_depths[grammar_fuzz_depths <= max_depth]
      depth <- sample(depths, 1)
      form <- sample(c("closed", "open", "closes", "around", "lines", "ragged"), 1)
      if (i <= length(constructs)) {
        pair <- constructs[[i]]
        depth <- min(1100, max_depth)
        form <- "around"
      }
      core <- sample(c("x", "1", "", sample(samples, 1)), 1)
      text <- switch(form,
        closed = paste0(strrep(pair[1], depth), core, strrep(pair[2], depth)),
        open = paste0(strrep(pair[1], depth), core),
        closes = paste0(core, strrep(pair[2], depth)),
        around = paste0(sample(samples, 1), strrep(pair[1], depth), core, strrep(pair[2], depth)),
        lines = paste0(strrep(paste0(pair[1], "\n"), depth), core, strrep(paste0("\n", pair[2]), depth)),
        # Each level on a line of its own, indented as deep as it is.
        ragged = paste0(
          paste0(strrep(" ", seq_len(min(depth, 2000)) %% 80), pair[1], "\n", collapse = ""),
          core, "\n", strrep(pair[2], min(depth, 2000))
        )
      )
      list(text = text, kind = kind,
           what = sprintf("%s x%d %s", encodeString(paste(pair, collapse = " ... ")), depth, form))
    },
    long = {
      pair <- constructs[[sample(length(constructs), 1)]]
      form <- sample(c("token", "inside", "word"), 1)
      unit <- switch(form,
        token = sample(c("a ", "1,", "x + ", "; ", pair[1], paste0(pair[1], pair[2])), 1),
        inside = "a",
        word = "w"
      )
      n <- max(1, floor(long / nchar(unit, "bytes")))
      text <- switch(form,
        token = strrep(unit, n),
        inside = paste0(pair[1], strrep(unit, n), pair[2]),
        word = strrep(unit, n)
      )
      list(text = text, kind = kind,
           what = sprintf("one line of %.0f bytes: %s", nchar(text, "bytes"),
                          encodeString(substr(text, 1, 20))))
    },
    bytes = {
      punctuation <- unique(strsplit(paste(unlist(constructs), collapse = ""), "")[[1]])
      alphabet <- c(punctuation, " ", "\n", "\t", "\r", "a", "1", "-", "\\", "#", "\u00e9",
                    "\u200b", "\ufeff", "\U0001F600")
      n <- sample(c(1:20, 100, 1000, 5000), 1)
      chars <- sample(alphabet, n, replace = TRUE)
      anywhere <- stats::runif(n) < 0.05
      points <- sample.int(0x10FFFF, sum(anywhere), replace = TRUE)
      points[points >= 0xD800 & points <= 0xDFFF] <- 0xFFFD
      chars[anywhere] <- intToUtf8(points, multiple = TRUE)
      text <- paste(chars, collapse = "")
      list(text = text, kind = kind, what = sprintf("%d random characters", n))
    },
    mutant = {
      from <- sample(length(samples), 1)
      text <- grammar_fuzz_mutate(samples[[from]], constructs, sample(1:8, 1))
      list(text = text, kind = kind, from = from,
           what = sprintf("sample %d mutated, %d bytes", from, nchar(text, "bytes")))
    }
  )
}

# `text` with `times` random edits, each on characters (never splitting
# one): a cut, a copy of a slice elsewhere, two slices swapped, or an
# opening or closing text of a construct inserted (many times, sometimes).
grammar_fuzz_mutate <- function(text, constructs, times) {
  chars <- strsplit(text, "")[[1]]
  for (k in seq_len(times)) {
    n <- length(chars)
    at <- sample(n + 1, 1) - 1
    len <- min(n - at, sample(c(1:5, 20, 200), 1))
    slice <- if (len > 0) chars[at + seq_len(len)] else character()
    op <- sample(c("cut", "copy", "swap", "insert", "insert_many"), 1)
    chars <- switch(op,
      cut = if (len > 0) chars[-(at + seq_len(len))] else chars,
      copy = append(chars, slice, sample(n + 1, 1) - 1),
      swap = {
        other <- sample(n + 1, 1) - 1
        if (len > 0 && other > at + len) {
          c(chars[seq_len(at)], chars[(at + len + 1):other], slice,
            if (other < n) chars[(other + 1):n])
        } else {
          chars
        }
      },
      insert = append(chars, strsplit(sample(unlist(constructs), 1), "")[[1]], at),
      insert_many = append(chars, strsplit(strrep(sample(unlist(constructs), 1),
                                                  sample(c(10, 300, 3000), 1)), "")[[1]], at)
    )
  }
  paste(chars, collapse = "")
}

# Parses one text (within `deadline` seconds) and walks its tree; an R
# error is returned as a string, a parse out of time as "timeout".
grammar_fuzz_one <- function(case, language, sample_trees, deadline) {
  tryCatch({
    # A fresh parser each time: a parse stopped by its deadline stays in
    # its parser.
    tree <- parser_parse(parser_new(language), case$text, timeout = deadline)
    root <- tree_root(tree)
    node_has_error(root)
    if (nchar(case$text, "bytes") < 2e6) {
      nrow(node_descendants(root))
      # Too deep a tree is refused with an error, which is an answer too.
      tryCatch(node_sexpr(root), error = function(e) NULL)
    }
    # The deepest node at the first byte, found natively, and a cursor's
    # first steps down (a step from R for each of a million levels would
    # take longer than any parse).
    node_text(node_descendant_for_byte_range(root, 0, 0))
    cursor <- cursor_new(root)
    for (step in 1:1000) if (!cursor_goto_first_child(cursor)) break
    node_text(cursor_node(cursor))
    if (!is.null(case$from)) {
      again <- parser_reparse(parser_new(language), sample_trees[[case$from]], case$text,
                              timeout = deadline)
      node_has_error(tree_root(again))
    }
    "ok"
  }, quillmoss_timeout = function(e) "timeout",
  error = function(e) paste("error:", conditionMessage(e)))
}

# Runs texts first..last of grammar `name` in one child process, stopping
# at the first that kills it, or after `budget` seconds. A text that keeps
# the child busy for `options$hang` seconds (past the parse's own deadline:
# the runtime checks it only between steps) gets the child killed, and is
# reported as hung. Returns the outcome counts and, when the child died or
# hung, the index of the text.
grammar_fuzz_child <- function(name, seed, first, last, helper, options) {
  progress <- tempfile("fuzz-progress-")
  on.exit(unlink(progress))
  file.create(progress)
  child <- callr::r_bg(function(helper, name, seed, first, last, progress, options) {
    source(helper, local = TRUE)
    suppressPackageStartupMessages(library(quillmoss))
    language <- language_load(name)
    samples <- grammar_fuzz_samples(name)
    sample_trees <- lapply(samples, parse_text, language = language)
    con <- file(progress, "w")
    on.exit(close(con))
    outcomes <- character()
    started <- Sys.time()
    for (i in first:last) {
      if (i > options$min_texts && as.numeric(difftime(Sys.time(), started, units = "secs")) > options$budget) break
      writeLines(as.character(i), con)
      flush(con)
      case <- grammar_fuzz_text(name, seed, i, samples, options$long, options$max_depth)
      outcomes[[length(outcomes) + 1L]] <- grammar_fuzz_one(case, language, sample_trees,
                                                            options$deadline)
    }
    c(texts = length(outcomes), errors = sum(startsWith(outcomes, "error:")),
      timeouts = sum(outcomes == "timeout"))
  }, args = list(helper = helper, name = name, seed = seed, first = first, last = last,
                 progress = progress, options = options), supervise = TRUE)
  on.exit(child$kill(), add = TRUE)
  at_of <- function() {
    at <- suppressWarnings(as.integer(utils::tail(readLines(progress, warn = FALSE), 1)))
    if (length(at) == 1) at else NA_integer_
  }
  at <- NA_integer_
  since <- Sys.time()
  hung <- caught <- FALSE
  stderr <- ""
  while (child$is_alive()) {
    child$wait(250)
    # R's handler of a fatal signal may linger after its report: the
    # report is enough.
    stderr <- paste0(stderr, child$read_error())
    if (grepl("*** caught", stderr, fixed = TRUE)) {
      child$kill()
      caught <- TRUE
      break
    }
    now <- at_of()
    if (!identical(now, at)) {
      at <- now
      since <- Sys.time()
    } else if (!is.na(at) && as.numeric(difftime(Sys.time(), since, units = "secs")) > options$hang) {
      child$kill()
      hung <- TRUE
    }
  }
  result <- if (hung || caught) NULL else tryCatch(child$get_result(), error = function(e) e)
  if (!hung && !caught && !inherits(result, "error")) {
    return(list(texts = result[["texts"]], errors = result[["errors"]],
                timeouts = result[["timeouts"]], died_at = NA_integer_, why = NA_character_))
  }
  at <- at_of()
  if (is.na(at)) {
    stop("the fuzz child of ", name, " died before its first text: ",
         if (inherits(result, "error")) conditionMessage(result) else stderr)
  }
  list(texts = at - first + 1L, errors = 0, timeouts = 0, died_at = at,
       why = if (hung) "hung" else "died")
}

# Texts 1..n of grammar `name`: children in turn, each going on after the
# text that killed the one before, for at most `budget` seconds of texts in
# all. A data frame of one row per crash (grammar, seed, index, what
# happened, the text's description) with the counts of texts, R errors and
# parses out of time as attributes (a dead child's own errors and timeouts
# are not counted). `long`: the size of the long lines; `max_depth`: the
# deepest nesting; `deadline`: seconds for each parse; `hang`: seconds
# after which a text that has not ended counts as hung; `min_texts`: texts
# run whatever the budget.
grammar_fuzz <- function(name, seed, n, helper, long = 1e7, max_depth = 1e5, deadline = 10,
                         budget = Inf, hang = 6 * deadline + 30, min_texts = 0) {
  # The first `min_texts` texts run whatever the budget: a slow or loaded
  # machine takes longer over them, and still runs them all.
  options <- list(long = long, max_depth = max_depth, deadline = deadline, budget = budget,
                  hang = hang, min_texts = min_texts)
  started <- Sys.time()
  first <- 1L
  texts <- errors <- timeouts <- 0
  crashes <- data.frame(grammar = character(), seed = numeric(), index = integer(),
                        why = character(), what = character())
  samples <- NULL
  while (first <= n) {
    run <- grammar_fuzz_child(name, seed, first, n, helper, options)
    texts <- texts + run$texts
    errors <- errors + run$errors
    timeouts <- timeouts + run$timeouts
    if (is.na(run$died_at)) break
    if (is.null(samples)) samples <- grammar_fuzz_samples(name)
    case <- grammar_fuzz_text(name, seed, run$died_at, samples, long, max_depth)
    crashes[nrow(crashes) + 1L, ] <- list(name, seed, run$died_at, run$why,
                                          paste(case$kind, case$what, sep = ": "))
    first <- run$died_at + 1L
    options$budget <- budget - as.numeric(difftime(Sys.time(), started, units = "secs"))
    if (options$budget <= 0 && first > min_texts) break
  }
  attr(crashes, "texts") <- texts
  attr(crashes, "errors") <- errors
  attr(crashes, "timeouts") <- timeouts
  crashes
}

# The grammar modules installed beside quillmoss.
grammar_fuzz_modules <- function() {
  names <- names(grammar_fuzz_constructs)
  names[vapply(names, function(name) {
    requireNamespace(paste0("quillmoss.", name), quietly = TRUE)
  }, logical(1))]
}
