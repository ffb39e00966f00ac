# Small helpers used across the package.

`%||%` <- function(x, y) if (is.null(x)) y else x

lengths_of <- function(x) {
  out <- integer(length(x))
  for (i in seq_along(x)) {
    out[i] <- length(x[[i]])
  }
  out
}

pad_to <- function(x, n, fill = NA) {
  if (length(x) >= n) return(x)
  c(x, rep(fill, n - length(x)))
}

is_flag <- function(x) is.logical(x) && length(x) == 1 && !is.na(x)
