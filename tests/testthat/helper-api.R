# Fixtures for the tests of the R interface: real JSON text parsed with the
# real JSON grammar, through the exported functions only.

json_lang <- function() quillmoss.json::language()

# A document with a key equal to its value, repeated and distinct array
# items, and a non-ASCII value, for queries and predicates.
packages_json <- paste0(
  '{"name": "quillmoss", "same": "same", "size": "3", ',
  '"tags": ["r", "parsing", "r"], "more": ["x", "x"], "city": "Zürich"}'
)

# An R object as it comes back from a saved workspace.
restore <- function(x) unserialize(serialize(x, NULL))

# Capture texts of each match, one string per match ("a|b" for two nodes).
capture_texts <- function(matches, capture) {
  vapply(matches$captures, function(captures) {
    paste(captures$text[captures$name == capture], collapse = "|")
  }, character(1))
}

# A JSON array long enough that its parse takes a good many milliseconds.
long_json <- function(n) {
  paste0("[", paste(rep('{"a": [1, 2, "x"], "b": null}', n), collapse = ", "), "]")
}
