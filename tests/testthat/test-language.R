# Grammar metadata of the JSON grammar, read through the eight language
# routines and checked against what a parse of real JSON reports.

# Every node of a subtree, in pre-order.
all_nodes <- function(node) {
  children <- native("c_ts_node_children", node, FALSE)
  c(list(node), unlist(lapply(children, all_nodes), recursive = FALSE))
}

# A document that holds every visible symbol of the grammar at least once.
every_symbol_json <- '{"a": [1, true, false, null, "x\\n"], "b": {}} // c\n'

test_that("symbol names and ids round-trip over every symbol", {
  lang <- json_language()
  count <- native("c_ts_language_symbol_count", lang)
  ids <- seq_len(count) - 1L
  names <- vapply(ids, function(id) {
    native("c_ts_language_symbol_name", lang, id)
  }, "")
  expect_false(anyNA(names))
  expect_identical(native("c_ts_language_symbol_name", lang, count),
                   NA_character_)

  # How the grammar declares its symbols: hidden ones (and the end symbol)
  # cannot be found by name, the supertype `_value` only as a named symbol.
  kinds <- c(
    "end" = "hidden", "{" = "anonymous", "," = "anonymous",
    "}" = "anonymous", ":" = "anonymous", "[" = "anonymous",
    "]" = "anonymous", "\"" = "anonymous", "string_content" = "named",
    "escape_sequence" = "named", "number" = "named", "true" = "named",
    "false" = "named", "null" = "named", "comment" = "named",
    "document" = "named", "_value" = "named", "object" = "named",
    "pair" = "named", "array" = "named", "string" = "named",
    "_string_content" = "hidden", "document_repeat1" = "hidden",
    "object_repeat1" = "hidden", "array_repeat1" = "hidden"
  )
  expect_setequal(names, names(kinds))

  for (i in seq_along(ids)) {
    kind <- kinds[[names[i]]]
    as_named <- native("c_ts_language_symbol_for_name", lang, names[i], TRUE)
    as_anonymous <- native("c_ts_language_symbol_for_name", lang, names[i],
                           FALSE)
    expect_type(as_named, "integer")
    # Two symbols may share a name, so the id found is compared by its name.
    found <- switch(kind, named = as_named, anonymous = as_anonymous,
                    hidden = NULL)
    other <- switch(kind, named = as_anonymous, anonymous = as_named,
                    hidden = c(as_named, as_anonymous))
    if (!is.null(found)) {
      expect_identical(native("c_ts_language_symbol_name", lang, found),
                       names[i], label = names[i])
    }
    expect_identical(other, rep(0L, length(other)), label = names[i])
  }
})

test_that("the symbol routines agree with the symbols of parsed nodes", {
  lang <- json_language()
  parsed <- json_parse(every_symbol_json)
  nodes <- all_nodes(parsed$root)
  seen <- character()
  for (node in nodes) {
    type <- native("c_ts_node_type", node)
    named <- native("c_ts_node_is_named", node)
    symbol <- native("c_ts_node_symbol", node)
    expect_identical(native("c_ts_language_symbol_name", lang, symbol), type)
    expect_identical(
      native("c_ts_language_symbol_for_name", lang, type, named), symbol,
      label = type
    )
    seen <- union(seen, type)
  }
  # The document really covers every visible symbol.
  expect_length(seen, 19)
})

test_that("the named flag NA asks for a named symbol", {
  lang <- json_language()
  for (name in c("number", "pair", "_value", "ERROR")) {
    expect_identical(
      native("c_ts_language_symbol_for_name", lang, name, NA),
      native("c_ts_language_symbol_for_name", lang, name, TRUE),
      label = name
    )
  }
  expect_identical(native("c_ts_language_symbol_for_name", lang, "{", NA), 0L)
})

test_that("symbol lookups by name read the first element only", {
  lang <- json_language()
  expect_identical(
    native("c_ts_language_symbol_for_name", lang, c("pair", "array"), TRUE),
    native("c_ts_language_symbol_for_name", lang, "pair", TRUE)
  )
  expect_identical(
    native("c_ts_language_symbol_for_name", lang, "no_such_symbol", TRUE), 0L
  )
  expect_identical(native("c_ts_language_field_id_for_name", lang,
                          c("value", "key")), 2L)
})

test_that("the two error symbols have their names, also as -1 and -2", {
  lang <- json_language()
  cases <- list(
    list(id = 65535L, name = "ERROR"),
    list(id = 65534L, name = "_ERROR"),
    list(id = -1L, name = "ERROR"),
    list(id = -2L, name = "_ERROR"),
    list(id = 65535, name = "ERROR")
  )
  for (case in cases) {
    expect_identical(native("c_ts_language_symbol_name", lang, case$id),
                     case$name, label = format(case$id))
  }
  # A positive id, never -1.
  expect_identical(native("c_ts_language_symbol_for_name", lang, "ERROR", TRUE),
                   65535L)
  expect_identical(
    native("c_ts_language_symbol_for_name", lang, "ERROR", FALSE), 0L
  )
})

test_that("identifiers are cut to 16 bits", {
  lang <- json_language()
  expect_identical(native("c_ts_language_symbol_name", lang, 65536L),
                   native("c_ts_language_symbol_name", lang, 0L))
  expect_identical(native("c_ts_language_symbol_name", lang, 65536L + 19L),
                   "array")
  expect_identical(native("c_ts_language_field_name_for_id", lang, 65537L),
                   "key")
  expect_identical(native("c_ts_language_next_state", lang, 65536L + 1L, 5L),
                   native("c_ts_language_next_state", lang, 1L, 5L))
})

test_that("field names and ids round-trip over every field", {
  lang <- json_language()
  count <- native("c_ts_language_field_count", lang)
  expect_identical(count, 2L)
  names <- vapply(seq_len(count), function(id) {
    native("c_ts_language_field_name_for_id", lang, id)
  }, "")
  expect_identical(names, c("key", "value"))
  for (id in seq_len(count)) {
    expect_identical(native("c_ts_language_field_id_for_name", lang, names[id]),
                     id)
  }
  expect_identical(native("c_ts_language_field_name_for_id", lang, 0L),
                   NA_character_)
  expect_identical(native("c_ts_language_field_name_for_id", lang, count + 1L),
                   NA_character_)
  expect_identical(native("c_ts_language_field_id_for_name", lang, "keys"), 0L)
  expect_identical(native("c_ts_language_field_id_for_name", lang, "ke"), 0L)

  # The ids are those that nodes answer to.
  parsed <- json_parse('{"k": 1}')
  pair <- json_child(parsed$root, 0, 0)
  key <- native("c_ts_node_child_by_field_id", pair,
                native("c_ts_language_field_id_for_name", lang, "key"))
  expect_identical(native("c_ts_node_text", key, parsed$text), '"k"')
})

test_that("next_state agrees with the next parse state of every node", {
  lang <- json_language()
  parsed <- json_parse(every_symbol_json)
  for (node in all_nodes(parsed$root)) {
    state <- native("c_ts_node_parse_state", node)
    symbol <- native("c_ts_node_grammar_symbol", node)
    expect_identical(native("c_ts_language_next_state", lang, state, symbol),
                     native("c_ts_node_next_parse_state", node))
  }
})

test_that("next_state gives 0 for the error symbols", {
  lang <- json_language()
  states <- native("c_ts_language_state_count", lang)
  for (symbol in c(65535L, 65534L, -1L, -2L)) {
    for (state in c(0L, 1L, states - 1L)) {
      expect_identical(native("c_ts_language_next_state", lang, state, symbol),
                       0L)
    }
  }
})

test_that("next_state refuses states and symbols the grammar does not have", {
  lang <- json_language()
  states <- native("c_ts_language_state_count", lang)
  symbols <- native("c_ts_language_symbol_count", lang)
  expect_error(
    native("c_ts_language_next_state", lang, states, 1L),
    sprintf("`state` must be a parse state below %d, not %d", states, states),
    fixed = TRUE
  )
  # Reported after the 16-bit cut.
  expect_error(
    native("c_ts_language_next_state", lang, -1L, 1L),
    sprintf("`state` must be a parse state below %d, not 65535", states),
    fixed = TRUE
  )
  expect_error(
    native("c_ts_language_next_state", lang, 1L, symbols),
    sprintf("`symbol` must be a symbol below %d (or 65534, 65535), not %d",
            symbols, symbols),
    fixed = TRUE
  )
  expect_error(
    native("c_ts_language_next_state", lang, 1L, 65533L),
    sprintf("`symbol` must be a symbol below %d (or 65534, 65535), not 65533",
            symbols),
    fixed = TRUE
  )
  expect_error(
    native("c_ts_language_next_state", lang, 1L, -3L),
    sprintf("`symbol` must be a symbol below %d (or 65534, 65535), not 65533",
            symbols),
    fixed = TRUE
  )
  expect_error(
    native("c_ts_language_next_state", lang, states, symbols),
    sprintf("`state` must be a parse state below %d, not %d", states, states),
    fixed = TRUE
  )
})

test_that("every language routine refuses a cleared or non-handle language", {
  lang <- restored(json_language())
  calls <- list(
    list("c_ts_language_symbol_count"),
    list("c_ts_language_symbol_name", 1L),
    list("c_ts_language_symbol_for_name", "pair", TRUE),
    list("c_ts_language_field_count"),
    list("c_ts_language_field_name_for_id", 1L),
    list("c_ts_language_field_id_for_name", "key"),
    list("c_ts_language_state_count"),
    list("c_ts_language_next_state", 1L, 1L)
  )
  for (call in calls) {
    expect_error(do.call(native, c(call[1], list(lang), call[-1])),
                 "language has been freed", fixed = TRUE)
    expect_error(do.call(native, c(call[1], list("json"), call[-1])),
                 "language handle must be an external pointer, not a character vector",
                 fixed = TRUE)
  }
  # The handle is checked before any other argument is read.
  expect_error(native("c_ts_language_symbol_for_name", lang, NULL, TRUE),
               "language has been freed", fixed = TRUE)
})

test_that("a name that is not a string is refused", {
  lang <- json_language()
  expect_error(native("c_ts_language_symbol_for_name", lang, character(), TRUE),
               "`name` must be a character vector with at least one element, not an empty character vector",
               fixed = TRUE)
  expect_error(native("c_ts_language_field_id_for_name", lang, 1),
               "`name` must be a character vector with at least one element, not a double vector",
               fixed = TRUE)
})
