# Query sources made safe for the runtime's compiler, which loops forever
# on a repetition of something that may match nothing: stacked quantifiers
# (`(comment)?+`) and `+` after a group or alternation whose every node is
# optional (`((comment)?)+`). Such a source is rewritten to the quantifier
# it means before it is compiled.

# One token of the query language: a string, a comment, blank space, a
# capture, an identifier (node, field or predicate name), a quantifier, or
# any other single character.
query_token_pattern <- paste0(
  "(?s)\"(?:[^\"\\\\]|\\\\.)*\"?", "|;[^\\n]*", "|\\s+",
  "|@[\\p{L}\\p{N}_.?!-]*", "|[\\p{L}\\p{N}_-][\\p{L}\\p{N}_.?!-]*", "|."
)

query_tokens <- function(source) {
  starts <- gregexpr(query_token_pattern, source, perl = TRUE)[[1]]
  if (starts[[1]] == -1) {
    return(list(text = character(), at = integer()))
  }
  text <- regmatches(source, list(starts))[[1]]
  at <- as.integer(starts)
  # At the place of a pattern, `_` alone is the wildcard and the `?` that
  # follows is its quantifier, though `?` may continue a name elsewhere.
  split <- grep("^_[?]+$", text)
  if (length(split) > 0) {
    significant <- !grepl("^(\\s|;)", text)
    keep <- vapply(split, function(k) {
      before <- which(significant[seq_len(k - 1)])
      length(before) > 0 && text[[before[[length(before)]]]] == "("
    }, logical(1))
    split <- split[!keep]
  }
  for (k in rev(split)) {
    n <- nchar(text[[k]])
    text <- append(text[-k], c("_", rep("?", n - 1)), k - 1)
    at <- append(at[-k], at[[k]] + seq_len(n) - 1L, k - 1)
  }
  list(text = text, at = at)
}

# The quantifier that stacked quantifiers mean: `+` only if all are `+`,
# `?` only if all are `?`, else `*`.
fold_quantifiers <- function(quantifiers) {
  if (all(quantifiers == "+")) "+" else if (all(quantifiers == "?")) "?" else "*"
}

# `source` with every suffix of stacked quantifiers reduced to one, and `+`
# of what may match nothing made `*`. Byte offsets stay those of `source`:
# a quantifier is replaced by another and the rest by spaces.
safe_query_source <- function(source) {
  tokens <- query_tokens(source)
  significant <- which(!grepl("^(\\s|;)", tokens$text))
  tok <- tokens$text[significant]
  at <- tokens$at[significant]
  n <- length(tok)
  edits <- list()
  i <- 1L
  peek <- function() if (i <= n) tok[[i]] else ""
  fail <- function() stop(structure(class = c("quillmoss_query_shape", "error", "condition"),
    list(message = "unreadable", call = NULL)))
  is_name <- function(x) grepl("^[\\p{L}\\p{N}_-]", x, perl = TRUE)
  is_string <- function(x) startsWith(x, "\"")

  # Parses one pattern with its suffixes; TRUE when it may match no node,
  # NA for a predicate (which adds no step).
  pattern <- function() {
    t <- peek()
    if (t == "[") {
      i <<- i + 1L
      branches <- logical()
      while (peek() != "]") {
        if (i > n) fail()
        branches <- c(branches, pattern())
      }
      if (length(branches) == 0) fail()
      i <<- i + 1L
      empty <- any(branches, na.rm = TRUE)
    } else if (t == "(") {
      i <<- i + 1L
      t <- peek()
      if (t %in% c("(", "[") || is_string(t)) {
        children <- logical()
        while (peek() != ")") {
          if (i > n) fail()
          if (peek() == ".") {
            i <<- i + 1L
            next
          }
          children <- c(children, pattern())
        }
        i <<- i + 1L
        empty <- all(children, na.rm = TRUE)
      } else if (t %in% c(".", "#")) {
        depth <- 1L
        while (depth > 0) {
          i <<- i + 1L
          if (i > n) fail()
          depth <- depth + (tok[[i]] == "(") - (tok[[i]] == ")")
        }
        i <<- i + 1L
        return(NA)
      } else {
        if (!is_name(t)) fail()
        i <<- i + 1L
        while (peek() != ")") {
          if (i > n) fail()
          if (peek() %in% c(".", "/", "!") || peek() != "_" && is_name(peek()) && i < n && tok[[i + 1L]] != ":" ||
            is_string(peek()) && tok[[i - 1L]] == "MISSING") {
            i <<- i + 1L
            next
          }
          pattern()
        }
        i <<- i + 1L
        empty <- FALSE
      }
    } else if (t == "_" || is_string(t)) {
      i <<- i + 1L
      empty <- FALSE
    } else if (is_name(t) && i < n && tok[[i + 1L]] == ":") {
      i <<- i + 2L
      empty <- isTRUE(pattern())
    } else {
      fail()
    }
    quantifiers <- integer()
    while (i <= n && (tok[[i]] %in% c("?", "*", "+") || startsWith(tok[[i]], "@"))) {
      if (!startsWith(tok[[i]], "@")) quantifiers <- c(quantifiers, i)
      i <<- i + 1L
    }
    if (length(quantifiers) == 0) {
      return(empty)
    }
    folded <- fold_quantifiers(tok[quantifiers])
    if (empty && folded == "+") folded <- "*"
    if (length(quantifiers) > 1 || folded != tok[[quantifiers[[1]]]]) {
      edits[[length(edits) + 1L]] <<- list(at = at[quantifiers], to = c(folded, rep(" ", length(quantifiers) - 1)))
    }
    empty || folded != "+"
  }

  # Without `+` only stacked quantifiers need folding, which the runs below
  # do; reading the patterns is for `+` after what may match nothing.
  read <- any(tok == "+") && tryCatch({
    while (i <= n) pattern()
    TRUE
  }, quillmoss_query_shape = function(e) FALSE)
  if (!read) {
    # Fold runs of quantifiers only: enough where no `+` is, and for a
    # source the runtime will refuse, so that it reaches the place of its
    # error without looping.
    edits <- list()
    runs <- which(tok %in% c("?", "*", "+"))
    k <- 1L
    while (k <= length(runs)) {
      run <- runs[[k]]
      j <- runs[[k]] + 1L
      while (j <= n && (tok[[j]] %in% c("?", "*", "+") || startsWith(tok[[j]], "@"))) {
        if (!startsWith(tok[[j]], "@")) run <- c(run, j)
        j <- j + 1L
      }
      if (length(run) > 1) {
        edits[[length(edits) + 1L]] <- list(at = at[run], to = c(fold_quantifiers(tok[run]), rep(" ", length(run) - 1)))
      }
      k <- k + sum(runs < j & runs >= runs[[k]])
    }
  }
  if (length(edits) == 0) {
    return(source)
  }
  chars <- strsplit(source, "")[[1]]
  for (edit in edits) chars[edit$at] <- edit$to
  paste(chars, collapse = "")
}

# The runtime's compile time grows with the cube of the number of optional
# or repeated patterns side by side in one node or group: 100 take about
# 0.1 s of CPU time here, 160 up to 0.8 s, 240 over a second (see
# bench/query-compile.R). Sources past the bound are refused before they
# reach it: the count is cheap, the compile is not.
query_optional_limit <- 100L

# NULL, or (as `at`) the position in characters, from 1, of the first node
# or group holding more than `limit` optional or repeated children.
crowded_query_node <- function(source, limit = query_optional_limit) {
  tokens <- query_tokens(source)
  structural <- which(tokens$text %in% c("(", ")", "[", "]", "?", "*"))
  if (sum(tokens$text[structural] %in% c("?", "*")) <= limit) {
    return(NULL)
  }
  counts <- integer()
  opened <- integer()
  alternation <- logical()
  for (k in structural) {
    t <- tokens$text[[k]]
    if (t == "(" || t == "[") {
      counts <- c(counts, 0L)
      opened <- c(opened, tokens$at[[k]])
      alternation <- c(alternation, t == "[")
    } else if (t == ")" || t == "]") {
      top <- length(counts)
      if (top == 0) next
      counts <- counts[-top]
      opened <- opened[-top]
      alternation <- alternation[-top]
    } else {
      top <- length(counts)
      if (top == 0 || alternation[[top]]) next
      counts[[top]] <- counts[[top]] + 1L
      if (counts[[top]] > limit) {
        return(list(at = opened[[top]]))
      }
    }
  }
  NULL
}
