# A deterministic JSON document of about `bytes` bytes: an array of records
# that mix what real JSON holds (objects, arrays, nesting, strings with
# escapes and multi-byte UTF-8, integers, decimals, exponents, true, false,
# null), laid out over lines and indented as a pretty-printer would.
#
# Used by run.R; `Rscript bench/gen-json.R FILE [BYTES]` writes one to FILE.

json_words <- c(
  "lorem", "ipsum", "dolor", "sit", "amet", "consectetur", "adipiscing",
  "elit", "sed", "do", "eiusmod", "tempor", "incididunt", "labore", "magna",
  "aliqua", "enim", "minim", "veniam", "quis", "nostrud", "exercitation",
  "ullamco", "laboris", "nisi", "aliquip", "commodo", "consequat", "duis",
  "aute", "irure", "reprehenderit", "voluptate", "velit", "esse", "cillum",
  # Multi-byte UTF-8, written as escapes so that this file stays ASCII:
  # two-byte Latin and Greek and Cyrillic, three-byte CJK and arrows, and a
  # four-byte emoji.
  "caf\u00e9", "na\u00efve", "Z\u00fcrich", "Krak\u00f3w", "S\u00e3o Paulo",
  "\u0395\u03bb\u03bb\u03ac\u03b4\u03b1", "\u041c\u043e\u0441\u043a\u0432\u0430",
  "\u6771\u4eac", "\u2192", "\u2713", "\U0001F600"
)

json_first <- c(
  "Ada", "Grace", "Alan", "Edsger", "Barbara", "Donald", "Frances", "John",
  "Zo\u00eb", "Bj\u00f6rn", "Ren\u00e9e", "Ji\u0159\u00ed", "\u00c5sa",
  "Se\u00e1n", "\u674e", "\u0410\u043d\u043d\u0430"
)
json_last <- c(
  "Lovelace", "Hopper", "Turing", "Dijkstra", "Liskov", "Knuth", "Allen",
  "McCarthy", "\u00c5str\u00f6m", "M\u00fcller", "Nu\u00f1ez",
  "Dvo\u0159\u00e1k", "O'Brien", "\u738b", "\u0418\u0432\u0430\u043d\u043e\u0432\u0430"
)

# Pastes the elements of `x` that belong to each of `n` groups (`group` is
# 1 to n, sorted), giving "" for an empty group.
json_collapse <- function(x, group, n, sep) {
  out <- character(n)
  if (length(x) > 0) {
    joined <- vapply(split(x, group), paste, "", collapse = sep)
    out[as.integer(names(joined))] <- joined
  }
  out
}

json_quote <- function(x) paste0("\"", x, "\"")

json_pick <- function(x, n) x[sample.int(length(x), n, replace = TRUE)]

json_sentence <- function(n, words) {
  lengths <- sample.int(words, n, replace = TRUE)
  group <- rep.int(seq_len(n), lengths)
  json_collapse(json_pick(json_words, sum(lengths)), group, n, " ")
}

json_number <- function(n) {
  kind <- sample.int(4, n, replace = TRUE)
  out <- character(n)
  k <- kind == 1
  out[k] <- as.character(sample.int(100000, sum(k), replace = TRUE) - 500)
  k <- kind == 2
  out[k] <- sprintf("%.2f", runif(sum(k), -1e4, 1e4))
  k <- kind == 3
  out[k] <- sprintf("%.4e", rnorm(sum(k), sd = 1e-3))
  k <- kind == 4
  out[k] <- sprintf("%.6f", runif(sum(k), -180, 180))
  out
}

json_records <- function(first_id, n) {
  id <- first_id + seq_len(n) - 1
  guid <- sprintf("%08x-%04x-4%03x-%04x-%012.0f",
                  sample.int(.Machine$integer.max, n, replace = TRUE),
                  sample.int(65535, n, replace = TRUE),
                  sample.int(4095, n, replace = TRUE),
                  sample.int(65535, n, replace = TRUE),
                  floor(runif(n, 0, 2^47)))
  name <- paste(json_pick(json_first, n), json_pick(json_last, n))
  logical_value <- json_pick(c("true", "false", "null"), n)

  tag_count <- sample.int(7, n, replace = TRUE) - 1
  tags <- json_collapse(json_quote(json_pick(json_words, sum(tag_count))),
                        rep.int(seq_len(n), tag_count), n, ", ")

  friend_count <- sample.int(4, n, replace = TRUE) - 1
  total <- sum(friend_count)
  friend <- sprintf(
    "{\"id\": %d, \"name\": \"%s\", \"since\": %d, \"close\": %s}",
    sample.int(1e6, total, replace = TRUE),
    paste(json_pick(json_first, total), json_pick(json_last, total)),
    sample(1990:2024, total, replace = TRUE),
    json_pick(c("true", "false"), total))
  friends <- json_collapse(friend, rep.int(seq_len(n), friend_count), n,
                           ",\n      ")
  friends <- ifelse(friend_count > 0,
                    paste0("[\n      ", friends, "\n    ]"), "[]")

  # Escapes: quotes, backslashes, a tab, a newline and \u forms.
  about <- paste0(json_sentence(n, 24), " \\\"",
                  json_pick(json_words, n), "\\\" \\\\ \\t ",
                  json_sentence(n, 8), ".\\n\\u00e9\\u2713")
  matrix <- sprintf("[[%s, %s], [%s, %s, %s]]", json_number(n),
                    json_number(n), json_number(n), json_number(n),
                    json_number(n))

  sprintf(paste0(
    "  {\n",
    "    \"id\": %.0f,\n",
    "    \"guid\": \"%s\",\n",
    "    \"name\": \"%s\",\n",
    "    \"active\": %s,\n",
    "    \"verified\": %s,\n",
    "    \"balance\": %s,\n",
    "    \"score\": %s,\n",
    "    \"tags\": [%s],\n",
    "    \"address\": {\"street\": \"%d %s Street\", \"city\": \"%s\", ",
    "\"zip\": \"%05d\", \"geo\": [%s, %s]},\n",
    "    \"friends\": %s,\n",
    "    \"about\": \"%s\",\n",
    "    \"matrix\": %s,\n",
    "    \"meta\": {\"created\": \"2024-%02d-%02dT%02d:%02d:00Z\", ",
    "\"flags\": {\"a\": %s, \"b\": null, \"c\": []}, \"empty\": {}}\n",
    "  }"),
    id, guid, name, json_pick(c("true", "false"), n), logical_value,
    json_number(n), json_number(n), tags,
    sample.int(999, n, replace = TRUE), json_pick(json_words, n),
    json_pick(json_words, n), sample.int(99999, n, replace = TRUE),
    json_number(n), json_number(n), friends, about, matrix,
    sample.int(12, n, replace = TRUE), sample.int(28, n, replace = TRUE),
    sample.int(24, n, replace = TRUE) - 1, sample.int(60, n, replace = TRUE) - 1,
    json_pick(c("true", "false", "null"), n))
}

# The document as one UTF-8 string; the same seed and size give the same
# bytes under the same R version.
make_json <- function(bytes = 20e6, seed = 20240611L) {
  set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion",
           sample.kind = "Rejection")
  chunks <- list()
  size <- 0
  first_id <- 1
  while (size < bytes) {
    records <- json_records(first_id, 2000)
    first_id <- first_id + length(records)
    # Stop at the record that reaches the size, so the size is "about".
    ends <- size + cumsum(nchar(records, "bytes") + 2)
    keep <- seq_len(min(length(records), which(ends >= bytes)[1], na.rm = TRUE))
    chunks[[length(chunks) + 1]] <- records[keep]
    size <- ends[length(keep)]
  }
  text <- paste0("[\n", paste(unlist(chunks), collapse = ",\n"), "\n]\n")
  enc2utf8(text)
}

if (sys.nframe() == 0) {
  args <- commandArgs(trailingOnly = TRUE)
  if (length(args) < 1) stop("usage: Rscript bench/gen-json.R FILE [BYTES]")
  bytes <- if (length(args) > 1) as.numeric(args[2]) else 20e6
  writeBin(charToRaw(make_json(bytes)), args[1])
}
