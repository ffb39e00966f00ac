#' The C grammar
#'
#' Returns a language handle for the 'tree-sitter' C grammar: an external
#' pointer to the grammar's static `TSLanguage` record, to be given to
#' 'quillmoss'. The record lives as long as the R process, so the handle
#' needs no finalizer.
#'
#' @return An external pointer.
#' @export
#' @examples
#' language()
language <- function() {
  .Call(quillmoss_c_language)
}
