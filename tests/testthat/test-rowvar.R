# Exact grouped variances and standard deviations.

# The exact variance of x (n S2 - S1^2) / (n (n - 1)) from gmp's exact
# sums, rounded once from a precision that holds any such numerator; x
# finite, at least two values.
ROWVAR_PREC <- 6000L
oracle_group_var <- function(x, sd = FALSE) {
  q <- oracle_q(x)
  n <- length(x)
  v <- Rmpfr::mpfr((n * sum(q * q) - sum(q)^2) / (n * (n - 1)), ROWVAR_PREC)
  Rmpfr::asNumeric(if (sd) sqrt(v) else v)
}

test_that("every cell is the correctly rounded exact variance and sd", {
  skip_without_oracle()
  set.seed(20270103)
  n <- 300
  g <- sample(c("b", "a", "c", "d"), n, TRUE)
  x <- cbind(
    normal = rnorm(n),
    large_mean = 1e12 + rnorm(n),
    wide = rnorm(n) * 2^sample(-1070:1000, n, TRUE),
    huge = 1e300 * rnorm(n),
    subnormal = sample(-2^20:2^20, n, TRUE) * 2^-1074,
    repeats = sample(c(0.5, 1, 1.5), n, TRUE)
  )
  for (sd in c(FALSE, TRUE)) {
    got <- if (sd) exact_rowsd(x, g) else exact_rowvar(x, g)
    expect_identical(dimnames(got), list(c("a", "b", "c", "d"), colnames(x)))
    for (j in colnames(x)) for (k in rownames(got)) {
      expect_bits(got[k, j], oracle_group_var(x[g == k, j], sd))
    }
  }
  # reorder = FALSE keeps the groups in order of appearance.
  expect_identical(rownames(exact_rowvar(x, g, reorder = FALSE)), unique(g))
  expect_identical(exact_rowvar(x, g, reorder = FALSE)[unique(g), ], exact_rowvar(x, g)[unique(g), ])
})

test_that("a cancelling spike leaves its group exact", {
  skip_without_oracle()
  x <- c(1e300, 1, -1e300, 2, 3, 2^-1074, 5)
  g <- c(1, 1, 1, 1, 2, 2, 2)
  expect_bits(exact_rowvar(x, g)[, 1], c(oracle_group_var(x[1:4]), oracle_group_var(x[5:7])))
  expect_identical(exact_rowvar(c(.Machine$double.xmax, -.Machine$double.xmax), c(1, 1))[, 1], c(`1` = Inf))
})

test_that("columns the certificate refuses, and the ones after them, stay exact", {
  skip_without_oracle()
  # Large means over small spreads send the next columns to the exact sums
  # alone until the pairs are tried again.
  set.seed(20270104)
  n <- 60
  g <- sample(1:3, n, TRUE)
  x <- cbind(matrix(1e8 + rnorm(n * 3) * 2^-20, n), matrix(rnorm(n * 9), n))
  for (sd in c(FALSE, TRUE)) {
    got <- if (sd) exact_rowsd(x, g) else exact_rowvar(x, g)
    for (j in seq_len(ncol(x))) for (k in 1:3) {
      expect_bits(got[k, j], oracle_group_var(x[g == k, j], sd))
    }
  }
})

test_that("NA, NaN, infinities and small groups follow var() of the cell", {
  x <- c(1, 2, NA, 4, 5, NaN, 7, Inf, 9, 10, 11)
  g <- c(1, 1, 2, 2, 3, 3, 4, 4, 5, 6, 6)
  want <- vapply(split(x, g), var, 0)
  expect_identical(exact_rowvar(x, g)[, 1], want)
  expect_identical(exact_rowvar(x, g)[, 1], c(`1` = 0.5, `2` = NA, `3` = NA, `4` = NaN, `5` = NA, `6` = 0.5))
  kept <- vapply(split(x, g), function(v) var(v[!is.na(v)]), 0)
  expect_identical(exact_rowvar(x, g, na.rm = TRUE)[, 1], kept)
  expect_identical(exact_rowsd(x, g, na.rm = TRUE)[, 1], sqrt(kept))
})

test_that("vectors, matrices, data frames and groups are those of exact_rowmean()", {
  m <- matrix(c(1L, 2L, 4L, 8L, 0L, 0L, 3L, 3L), 4, dimnames = list(NULL, c("p", "q")))
  g <- c(2, 1, 2, 1)
  expect_identical(exact_rowvar(m, g), matrix(c(18, 4.5, 4.5, 4.5), 2, dimnames = list(c("1", "2"), c("p", "q"))))
  expect_identical(dimnames(exact_rowvar(m, g)), dimnames(exact_rowmean(m, g)))
  df <- as.data.frame(m)
  expect_identical(exact_rowvar(df, g), structure(list(p = c(18, 4.5), q = c(4.5, 4.5)),
    names = c("p", "q"), row.names = c("1", "2"), class = "data.frame"))
  expect_identical(exact_rowvar(c(TRUE, FALSE, TRUE, TRUE), c(1, 1, 2, 2)), matrix(c(0.5, 0), 2, dimnames = list(c("1", "2"), NULL)))
  expect_identical(exact_rowvar(c(1, 3, 5), factor(c("x", "x", "y")))[, 1], c(x = 2, y = NA))
  expect_identical(exact_rowsd(numeric(0), integer(0)), matrix(numeric(0), 0, 1, dimnames = list(character(0), NULL)))
})

test_that("wrong arguments are refused with classed errors naming them", {
  errors <- list(
    list(quote(exact_rowvar(letters, 1:26)), "'x' must be a double, integer or logical vector", "x"),
    list(quote(exact_rowvar(1:3, 1:2)), "'group' must have one value per row", "group"),
    list(quote(exact_rowsd(1:3, list(1, 2, 3))), "'group' must be an atomic vector", "group"),
    list(quote(exact_rowvar(1:3, 1:3, na.rm = "yes")), "'na.rm' must be TRUE or FALSE", "na.rm"),
    list(quote(exact_rowvar(structure(1, class = "integer64"), 1)), "not integer64", "x")
  )
  for (e in errors) {
    err <- expect_error(eval(e[[1]]), e[[2]], class = "morvane_error")
    expect_identical(err$arg, e[[3]])
    expect_identical(err$call[[1]], e[[1]][[1]])
  }
})
