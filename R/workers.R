# Workers left in a bad state by a call that did not finish.
#
# A many-files call stopped by Ctrl-C leaves its futures running on the
# plan's workers, and a connection may be cut in the middle of a result; a
# worker that died leaves a connection to nothing. Either way every later
# future on those workers fails ("failed to receive results", "unknown
# input format"). So a call that does not finish leaves a mark, and the next
# call first starts the workers of a multisession plan again (future's own
# workers, the ones it can start again with the same settings). A cluster of
# the user's own is not the package's to restart: a failure there says how
# to recover.

with_workers_recovery <- function(run, call) {
  if (isTRUE(the$workers_unsettled)) {
    restart_workers()
  }
  the$workers_unsettled <- TRUE
  result <- tryCatch(run(), FutureError = function(e) e)
  # A worker lost during this call (or one that the restart could not yet
  # replace, on a loaded machine): where the workers are future's own, the
  # call runs once more on new ones. It only reads files.
  if (inherits(result, "FutureError") && restartable_plan()) {
    restart_workers()
    the$workers_unsettled <- TRUE
    result <- tryCatch(run(), FutureError = function(e) e)
  }
  if (inherits(result, "FutureError")) {
    abort(sprintf(paste(
      "A worker of the future plan failed while the files were read: %s",
      "%s"
    ), sentence(conditionMessage(result)), if (restartable_plan()) {
      "The workers are started again at the next call."
    } else {
      "Set the plan again with future::plan() to start new workers, then run the call again."
    }), call, class = "quillmoss_worker_error")
  }
  the$workers_unsettled <- FALSE
  result
}

sentence <- function(message) {
  message <- sub("[[:space:]]+$", "", message)
  if (grepl("[.!?]$", message)) message else paste0(message, ".")
}

restartable_plan <- function() inherits(future::plan("next"), "multisession")

# Setting the same plan again stops its workers and starts new ones. (A
# call in plan()'s argument would be taken for a strategy to tweak.)
restart_workers <- function() {
  the$workers_unsettled <- FALSE
  if (restartable_plan()) {
    stack <- future::plan("list")
    future::plan(stack, .skip = FALSE)
  }
  invisible()
}
