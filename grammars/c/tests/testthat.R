# Written by tools/new-grammar.R: edit tools/grammar-template/ instead.
library(testthat)
library(quillmoss.c)

test_check("quillmoss.c")
