# Written by tools/new-grammar.R: edit tools/grammar-template/ instead.
library(testthat)
library(quillmoss.javascript)

test_check("quillmoss.javascript")
