# Written by tools/new-grammar.R: edit tools/grammar-template/ instead.
library(testthat)
library(quillmoss.json)

test_check("quillmoss.json")
