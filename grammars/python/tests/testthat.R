library(testthat)
library(quillmoss.python)

test_check("quillmoss.python")
