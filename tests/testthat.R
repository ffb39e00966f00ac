library(testthat)
library(quillmoss)

test_check("quillmoss")
