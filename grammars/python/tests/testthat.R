# Written by tools/new-grammar.R: edit tools/grammar-template/ instead.
library(testthat)
library(quillmoss.python)

test_check("quillmoss.python")
