# Ctrl-C from outside: a child Rscript runs long native work while the
# parent sends it SIGINT, and the child reports when R had control back.
# Shared by test-interrupt.R and bench/interrupt.R.

# The child. Arguments: the text size in bytes, the number of rounds, and
# the kinds of work (comma-separated), each done once per round. Round 0 is
# a warm-up after which the runtime's live bytes are read, and read again
# after the last round.
interrupt_child_script <- '
args <- commandArgs(TRUE)
bytes <- as.numeric(args[[1]])
rounds <- as.integer(args[[2]])
kinds <- strsplit(args[[3]], ",")[[1]]
suppressPackageStartupMessages(library(quillmoss))
say <- function(...) {
  cat(..., "\\n", sep = "")
  flush(stdout())
}
records <- function(n, key = "k") {
  paste0("[", paste0("{\\"", key, "\\": ", seq_len(n), ", \\"v\\": [true, null, \\"x\\"]}", collapse = ", "), "]")
}
live <- function() {
  invisible(gc())
  quillmoss_memory()[["live_bytes"]]
}
lang <- quillmoss.json::language()
parser <- parser_new(lang)
needs <- function(...) any(c(...) %in% kinds)
if (needs("parse", "logged", "descendants", "sexpr")) {
  text <- records(ceiling(bytes / 40))
  root <- tree_root(parser_parse(parser, text))
}
if (needs("query")) {
  few <- tree_root(parser_parse(parser, records(60)))
  slow <- query_new(lang, "(_ (_ (_) @a (_) @b) @c (_) @d)")
}
# A page of small scripts, each an injected region of its own.
if (needs("highlight")) {
  script <- "<p>Part</p>\n<script>\n  var total = 0;\n  function add(x, y) { return x + y * 2; }\n</script>\n"
  page <- strrep(script, ceiling(bytes / nchar(script)))
}
# Two trees that differ throughout: every key is renamed.
if (needs("changed")) {
  before <- parser_parse(parser_new(lang), records(ceiling(bytes / 40)))
  after <- parser_reparse(parser_new(lang), before, records(ceiling(bytes / 40), "kk"))
}
work <- list(
  parse = function() parser_parse(parser, text),
  logged = function() parser_parse(parser, text, log = TRUE),
  query = function() query_matches(slow, few),
  descendants = function() node_descendants(root),
  sexpr = function() node_sexpr(root),
  changed = function() tree_changed_ranges(before, after),
  highlight = function() highlight(page, "html", format = "html"),
  quick = function() parser_parse(parser, "[1]")
)
# No interrupt may end the child: one that arrives between two pieces of
# work (a late or repeated signal) is let go here, and each piece has its
# own handler from before it announces itself until the signal came.
withCallingHandlers({
  say("ready")
  for (round in 0:rounds) {
    for (kind in kinds) {
      returned <- FALSE
      outcome <- tryCatch({
        say("go ", kind)
        work[[kind]]()
        returned <- TRUE
        repeat Sys.sleep(0.01)
      }, interrupt = function(e) {
        if (returned) "finished" else sprintf("stopped %.6f", as.numeric(Sys.time()))
      })
      say(outcome)
    }
    if (round == 0) warm <- live()
  }
  say("kept ", !is.null(parser$interrupted))
  say("live ", format(warm, scientific = FALSE), " ", format(live(), scientific = FALSE))
  say("check ", node_sexpr(tree_root(parser_parse(parser, "{\\"a\\": [1, true]}"))))
}, interrupt = function(e) invokeRestart("resume"))
'

# Runs the child and interrupts each piece of work `delay` seconds after it
# starts; the child waits for the signal even when the work ended first, and
# a signal not answered within `resend` seconds is sent again (a loaded
# machine may be slow, but no signal may be lost). Gives the seconds from
# each first SIGINT to the child's handler (NA for work that finished
# first), whether the parser kept an interrupted parse for resuming, the
# live bytes after the warm-up round and at the end, and the child's last
# check.
interrupt_rounds <- function(bytes, rounds, kinds, delay = 0.25, resend = 10, timeout = 300) {
  script <- tempfile(fileext = ".R")
  writeLines(interrupt_child_script, script)
  on.exit(unlink(script), add = TRUE)
  child <- processx::process$new(
    file.path(R.home("bin"), "Rscript"),
    c("--vanilla", script, format(bytes, scientific = FALSE), rounds,
      paste(kinds, collapse = ",")),
    stdout = "|", stderr = "|"
  )
  on.exit(child$kill(), add = TRUE)
  buffered <- character()
  deadline <- Sys.time() + timeout
  next_line <- function(resend = NULL) {
    waited_since <- Sys.time()
    while (length(buffered) == 0) {
      if (Sys.time() > deadline) stop("the child did not answer in time")
      if (!is.null(resend) && as.numeric(difftime(Sys.time(), waited_since, units = "secs")) > resend) {
        child$interrupt()
        waited_since <- Sys.time()
      }
      if (!child$is_alive() && !child$is_incomplete_output()) {
        stop("the child ended early: ", paste(child$read_all_error_lines(), collapse = "\n"))
      }
      child$poll_io(200)
      buffered <<- c(buffered, child$read_output_lines())
    }
    line <- buffered[[1]]
    buffered <<- buffered[-1]
    line
  }
  stopifnot(next_line() == "ready")
  seconds <- list()
  for (round in 0:rounds) {
    for (kind in kinds) {
      stopifnot(next_line() == paste("go", kind))
      Sys.sleep(delay)
      sent <- as.numeric(Sys.time())
      child$interrupt()
      outcome <- next_line(resend)
      took <- if (startsWith(outcome, "stopped ")) {
        as.numeric(sub("stopped ", "", outcome, fixed = TRUE)) - sent
      } else {
        NA_real_
      }
      if (round > 0) seconds[[kind]] <- c(seconds[[kind]], took)
    }
  }
  kept <- next_line() == "kept TRUE"
  live <- as.numeric(strsplit(sub("^live ", "", next_line()), " ")[[1]])
  check <- sub("^check ", "", next_line())
  list(seconds = seconds, kept = kept, live_warm = live[[1]], live_end = live[[2]], check = check)
}
