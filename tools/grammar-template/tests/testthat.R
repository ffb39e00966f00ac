# Written by tools/new-grammar.R: edit tools/grammar-template/ instead.
library(testthat)
library({{package}})

test_check("{{package}}")
