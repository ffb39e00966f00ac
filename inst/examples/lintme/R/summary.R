# Column summaries for a data frame of measurements.

#' Summarise every numeric column
summarise_columns <- function(data, na.rm = T) {
  numeric <- sapply(data, is.numeric)
  result <- list()
  for (i in 1:length(numeric)) {
    if (numeric[i]) {
      column <- data[[i]]
      result[[names(data)[i]]] <- c(
        mean = mean(column, na.rm = na.rm),
        sd = stats::sd(column, na.rm = na.rm)
      )
    }
  }
  do.call(rbind, result)
}

#' Share of missing values per column
missing_share <- function(data) {
  vapply(data, function(column) mean(is.na(column)), numeric(1))
}
