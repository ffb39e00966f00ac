# Query predicates. The runtime hands back the predicate steps of each
# pattern and applies none of them; these are the ones quillmoss applies
# (natively, during the query's pass: src/query.cpp keeps the same list).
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
  "not-any-of?" = list("any-of", TRUE, FALSE),
  "has-ancestor?" = list("ancestor", FALSE, FALSE),
  "not-has-ancestor?" = list("ancestor", TRUE, FALSE),
  "has-parent?" = list("ancestor", FALSE, FALSE),
  "not-has-parent?" = list("ancestor", TRUE, FALSE)
)

# Predicates that tree-sitter's own tools leave to the caller (properties
# of a match, as #set! is a directive): kept in `directives` without a
# warning.
predicates_left_to_caller <- c("is?", "is-not?")

# Malformed predicates are refused when the query is compiled, as the
# runtime refuses malformed patterns, rather than failing on the first match.
# A predicate that quillmoss does not know is most likely a misspelling or
# one of another tool's: it would silently filter nothing, so it is named
# in a warning.
check_predicates <- function(per_pattern, call) {
  for (pattern in seq_along(per_pattern)) {
    for (steps in per_pattern[[pattern]]) {
      name <- steps[[1]]
      kind <- predicate_kinds[[name]]
      if (is.null(kind)) {
        if (endsWith(name, "?") && !name %in% predicates_left_to_caller) {
          meant <- misspelt_predicate(name)
          if (!is.null(meant)) {
            abort(sprintf(
              "`source` pattern %d: #%s is no predicate that quillmoss knows; did you mean #%s?",
              pattern, name, meant
            ), call, class = "quillmoss_query_error")
          }
          warning(warningCondition(sprintf(paste(
            "`source` pattern %d: quillmoss does not apply the predicate #%s; it is kept in",
            "the `directives` column of query_matches()."
          ), pattern, name), class = "quillmoss_unknown_predicate", call = call))
        }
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
        },
        ancestor = if (length(kinds) < 2 || kinds[[1]] != "capture" || any(kinds[-1] != "string")) {
          fail("a capture and then one or more node types")
        }
      )
    }
  }
}

# The predicate that a name at most two edits away most likely misspells,
# or NULL. A misspelt predicate filters nothing, so the query would quietly
# find more than was asked; names further away are more likely another
# tool's predicates, which are only warned about.
misspelt_predicate <- function(name) {
  known <- c(names(predicate_kinds), predicates_left_to_caller)
  distance <- utils::adist(name, known)[1, ]
  if (min(distance) > 2) {
    return(NULL)
  }
  known[[which.min(distance)]]
}

unapplied_predicates <- function(predicates) {
  Filter(function(steps) is.null(predicate_kinds[[steps[[1]]]]), predicates)
}
