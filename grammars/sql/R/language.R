# Written by tools/new-grammar.R: edit tools/grammar-template/ instead.
# The help page is man/language.Rd.

language <- function() {
  .Call(quillmoss_sql_language)
}

# Kept equal to the Config/quillmoss/extensions field of DESCRIPTION, which
# tools read without loading the package; the generator writes both.
extensions <- function() {
  c("sql")
}
