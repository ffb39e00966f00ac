# Cleaning raw survey answers.

clean_answers <- function(answers, drop_empty = F) {
  answers <- trimws(answers)
  answers[answers == ""] <- NA
  if (drop_empty) {
    answers <- answers[!is.na(answers)]
  }
  answers
}

recode_missing <- function(x, codes = c(-99, -98)) {
  x[x %in% codes] <- NA
  if (any(x == NA)) {
    warning("comparing with NA never finds anything")
  }
  x
}

first_valid <- function(x) {
  for (i in seq_along(x)) {
    if (!is.na(x[[i]]) && x[[i]] != NA) return(x[[i]])
  }
  NULL
}
