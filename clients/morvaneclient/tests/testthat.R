library(testthat)
library(morvaneclient)

test_check("morvaneclient")
