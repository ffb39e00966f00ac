# Written by tools/new-grammar.R: edit tools/grammar-template/ instead.
library(testthat)
library(quillmoss.markdowninline)

test_check("quillmoss.markdowninline")
