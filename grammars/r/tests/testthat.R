# Written by tools/new-grammar.R: edit tools/grammar-template/ instead.
library(testthat)
library(quillmoss.r)

test_check("quillmoss.r")
