library(testthat)
library(quillmoss.json)

test_check("quillmoss.json")
