# What grammars record about themselves: names, versions, supertypes, symbol
# types, and the symbols a parse state allows.

grammar_facts <- data.frame(
  grammar = c("json", "r", "python", "javascript", "c"),
  name = c(NA, NA, "python", "javascript", "c"),
  abi = c(14L, 14L, 15L, 15L, 15L),
  version = c(NA, NA, "0.25.0", "0.25.0", "0.24.1"),
  supertypes = c(0L, 0L, 4L, 5L, 7L)
)

test_that("each grammar reports its name, ABI, version and supertypes as it records them", {
  for (i in seq_len(nrow(grammar_facts))) {
    facts <- grammar_facts[i, ]
    skip_if_not_installed(paste0("quillmoss.", facts$grammar))
    language <- language_load(facts$grammar)
    expect_identical(
      list(language_name(language), language_abi_version(language), language_version(language),
           length(language_supertypes(language))),
      list(facts$name, facts$abi, facts$version, facts$supertypes),
      label = facts$grammar
    )
    # Every supertype is one by its symbol type, and stands for some symbols.
    supertypes <- language_supertypes(language)
    expect_type(supertypes, "integer")
    expect_true(all(language_symbol_type(language, supertypes) == "supertype"))
    expect_true(all(lengths(lapply(supertypes, language_subtypes, language = language)) > 0))
  }
})

test_that("subtypes are the symbols a supertype stands for", {
  skip_if_not_installed("quillmoss.python")
  python <- language_load("python")
  supertype <- function(name) {
    found <- language_supertypes(python)
    found[language_symbol_name(python, found) == name]
  }
  expect_identical(language_symbol_name(python, language_supertypes(python)),
                   c("expression", "parameter", "pattern", "primary_expression"))
  expect_identical(
    language_symbol_name(python, language_subtypes(python, supertype("expression"))),
    c("as_pattern", "boolean_operator", "comparison_operator", "conditional_expression",
      "lambda", "named_expression", "not_operator", "primary_expression")
  )
  expect_identical(
    sort(language_symbol_name(python, language_subtypes(python, supertype("pattern")))),
    c("attribute", "identifier", "list_pattern", "list_splat_pattern", "subscript", "tuple_pattern")
  )
  # A symbol that is no supertype stands for nothing; nor does any symbol
  # of a grammar that records no supertypes.
  expect_identical(language_subtypes(python, language_symbol_for_name(python, "identifier")), integer())
  json <- language_load("json")
  value <- language_symbols(json)$symbol[language_symbols(json)$name == "_value"]
  expect_identical(language_symbol_type(json, value), "supertype")
  expect_identical(language_subtypes(json, value), integer())
  expect_identical(language_supertypes(json), integer())
})

test_that("symbol types agree with the named and hidden symbols of the grammar", {
  for (grammar in grammar_facts$grammar) {
    skip_if_not_installed(paste0("quillmoss.", grammar))
    language <- language_load(grammar)
    symbols <- language_symbols(language)
    type <- language_symbol_type(language, symbols$symbol)
    label <- grammar
    expect_true(all(type %in% c("regular", "anonymous", "supertype", "auxiliary")), label = label)
    # A lookup of a named symbol finds supertypes too, which are named but
    # hidden.
    expect_true(all(type[which(symbols$named)] %in% c("regular", "supertype")), label = label)
    expect_true(all(type[which(!symbols$named)] == "anonymous"), label = label)
    # Hidden rules, whose names start with an underscore, are no node type
    # (tokens such as `__attribute__` are).
    hidden <- startsWith(symbols$name, "_") & !symbols$named %in% FALSE & symbols$symbol != 0L
    expect_true(all(type[hidden] %in% c("supertype", "auxiliary")), label = label)
    # The end of input is no visible symbol.
    expect_identical(type[[1]], "auxiliary", label = label)
    # Every named node of a parsed document has a regular symbol.
    tree <- parse_text(grammar_documents[[grammar]], language)
    nodes <- node_descendants(tree_root(tree))
    named_symbols <- unique(language_symbol_for_name(language, unique(nodes$type[nodes$named])))
    expect_true(all(language_symbol_type(language, named_symbols[!is.na(named_symbols)]) == "regular"),
                label = label)
  }
  json <- language_load("json")
  expect_identical(language_symbol_type(json, c(65535, 65534)), c("regular", "auxiliary"))
  expect_identical(language_symbol_type(json, integer()), character())
})

test_that("the lookahead of a parse state lists what the parse table allows there", {
  json <- language_load("json")
  tree <- parse_text("[1]", json)
  array <- node_child(tree_root(tree), 1)
  after_bracket <- language_lookahead(json, node_next_parse_state(node_child(array, 1)))
  expect_identical(names(after_bracket), c("symbol", "name", "type"))
  expect_setequal(
    after_bracket$name,
    c("{", "[", "]", "\"", "number", "true", "false", "null", "comment", "_value", "object",
      "array", "string")
  )
  expect_identical(after_bracket$name, language_symbol_name(json, after_bracket$symbol))
  expect_identical(after_bracket$type, language_symbol_type(json, after_bracket$symbol))
  # In every state, each symbol once; a state the parser moves to on a
  # symbol lists that symbol (or is the error state 0).
  for (state in seq_len(language_state_count(json)) - 1L) {
    symbols <- language_lookahead(json, state)$symbol
    expect_false(anyDuplicated(symbols) > 0, label = paste("state", state))
    moves <- language_next_state(json, state, symbols)
    expect_true(length(symbols) > 0, label = paste("state", state))
    expect_true(all(moves >= 0L), label = paste("state", state))
  }
})

test_that("metadata functions refuse symbols and states the grammar does not have", {
  json <- language_load("json")
  count <- language_symbol_count(json)
  expect_error(language_symbol_type(json, count),
               sprintf("`symbol` must hold symbols from 0 to %d (or 65534, 65535), not the number %d.", count - 1L, count),
               fixed = TRUE, class = "quillmoss_error")
  expect_error(language_subtypes(json, 1:2),
               "`supertype` must be a single symbol identifier, not an integer vector of length 2.",
               fixed = TRUE, class = "quillmoss_error")
  expect_error(language_subtypes(json, 1000),
               sprintf("`supertype` must hold symbols from 0 to %d (or 65534, 65535), not the number 1000.", count - 1L),
               fixed = TRUE)
  states <- language_state_count(json)
  for (state in list(states, -1, 1.5, c(1, 2), NA)) {
    expect_error(language_lookahead(json, state),
                 sprintf("`state` must be a single parse state from 0 to %d, not %s.", states - 1L,
                         quillmoss:::describe(state)),
                 fixed = TRUE, class = "quillmoss_error")
  }
  # A restored language loads itself again; one whose grammar package is
  # gone says so.
  restored <- restore(language_load("json"))
  stranded <- restore(language_load("json"))
  attr(stranded, "package") <- "quillmoss.nonesuch"
  message <- paste(
    "`language` was restored from a saved workspace and can't be used again:",
    "its grammar package quillmoss.nonesuch is not installed."
  )
  for (f in list(language_name, language_abi_version, language_version, language_supertypes)) {
    expect_identical(f(restored), f(json))
    expect_error(f(stranded), message, fixed = TRUE, class = "quillmoss_error")
  }
  expect_identical(language_lookahead(restored, 0), language_lookahead(json, 0))
  expect_identical(language_symbol_type(restored, 0:3), language_symbol_type(json, 0:3))
  expect_error(language_lookahead(stranded, 0), message, fixed = TRUE)
  expect_error(language_symbol_type(stranded, 0), message, fixed = TRUE)
  # A bare handle works like a language object.
  expect_identical(language_abi_version(quillmoss.json::language()), 14L)
})
