library(testthat)
library(quillmoss.c)

test_check("quillmoss.c")
