# Query predicates. The runtime hands back the predicate steps of each
# pattern and applies none of them; these are the ones quillmoss applies.
# Each predicate is a character vector of steps, its name first, whose
# names say "capture" or "string".

# name = c(family, negated, any)
predicate_kinds <- list(
  "eq?" = list("eq", FALSE, FALSE),
  "not-eq?" = list("eq", TRUE, FALSE),
  "any-eq?" = list("eq", FALSE, TRUE),
  "any-not-eq?" = list("eq", TRUE, TRUE),
  "match?" = list("match", FALSE, FALSE),
  "not-match?" = list("match", TRUE, FALSE),
  "any-match?" = list("match", FALSE, TRUE),
  "any-not-match?" = list("match", TRUE, TRUE),
  "any-of?" = list("any-of", FALSE, FALSE),
  "not-any-of?" = list("any-of", TRUE, FALSE)
)

# Malformed predicates are refused when the query is compiled, as the
# runtime refuses malformed patterns, rather than failing on the first match.
check_predicates <- function(per_pattern, call) {
  for (pattern in seq_along(per_pattern)) {
    for (steps in per_pattern[[pattern]]) {
      name <- steps[[1]]
      kind <- predicate_kinds[[name]]
      if (is.null(kind)) {
        next
      }
      kinds <- names(steps)[-1]
      fail <- function(expected) {
        abort(sprintf(
          "`source` pattern %d: #%s takes %s, not %s.", pattern, name, expected,
          format_predicate(steps)
        ), call, class = "quillmoss_query_error")
      }
      switch(kind[[1]],
        eq = if (length(kinds) != 2 || kinds[[1]] != "capture") {
          fail("a capture and then a string or a capture")
        },
        match = {
          if (length(kinds) != 2 || kinds[[1]] != "capture" || kinds[[2]] != "string") {
            fail("a capture and then a regular expression")
          }
          valid <- tryCatch({
            grepl(steps[[3]], "", perl = TRUE)
            TRUE
          }, error = function(e) FALSE, warning = function(w) FALSE)
          if (!valid) {
            abort(sprintf(
              "`source` pattern %d: #%s has an invalid regular expression: %s.",
              pattern, name, encodeString(steps[[3]], quote = "\"")
            ), call, class = "quillmoss_query_error")
          }
        },
        "any-of" = if (length(kinds) < 2 || kinds[[1]] != "capture" || any(kinds[-1] != "string")) {
          fail("a capture and then one or more strings")
        }
      )
    }
  }
}

unapplied_predicates <- function(predicates) {
  Filter(function(steps) is.null(predicate_kinds[[steps[[1]]]]), predicates)
}

# Whether every applied predicate of the pattern holds for one match.
match_holds <- function(predicates, names, values, text_of) {
  texts <- NULL
  capture_texts <- function(capture) {
    if (is.null(texts)) {
      texts <<- vapply(values, text_of, character(1))
    }
    texts[names == capture]
  }
  for (steps in predicates) {
    kind <- predicate_kinds[[steps[[1]]]]
    if (is.null(kind)) {
      next
    }
    subject <- capture_texts(steps[[2]])
    tests <- switch(kind[[1]],
      eq = if (names(steps)[[3]] == "capture") {
        pairwise_equal(subject, capture_texts(steps[[3]]))
      } else {
        subject == steps[[3]]
      },
      match = grepl(steps[[3]], subject, perl = TRUE),
      "any-of" = subject %in% steps[-(1:2)]
    )
    if (kind[[2]]) {
      tests <- !tests
    }
    holds <- if (kind[[3]]) any(tests) else all(tests)
    if (!holds) {
      return(FALSE)
    }
  }
  TRUE
}

# Texts of two captures compared pair by pair; a node without a partner is
# unequal.
pairwise_equal <- function(a, b) {
  n <- min(length(a), length(b))
  c(a[seq_len(n)] == b[seq_len(n)], rep(FALSE, max(length(a), length(b)) - n))
}
