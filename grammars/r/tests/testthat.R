library(testthat)
library(quillmoss.r)

test_check("quillmoss.r")
