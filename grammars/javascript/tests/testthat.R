library(testthat)
library(quillmoss.javascript)

test_check("quillmoss.javascript")
