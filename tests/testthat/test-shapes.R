# The shapes base R reads in its own way (1-d arrays, empty inputs, data
# frames, complex values): types, attributes and names against base R,
# values against gmp and Rmpfr.

# The exact covariance of two double vectors, and the correlation, rounded
# once (at ORACLE_PREC bits first: the square root is not exact).
oracle_cov <- function(x, y = x) {
  q <- oracle_q(x)
  r <- oracle_q(y)
  n <- length(q)
  s <- sum((q - sum(q) / n) * (r - sum(r) / n)) / (n - 1)
  Rmpfr::asNumeric(oracle_mpfr(s))
}
oracle_cor <- function(x, y) {
  q <- oracle_q(x)
  r <- oracle_q(y)
  n <- length(q)
  dq <- q - sum(q) / n
  dr <- r - sum(r) / n
  Rmpfr::asNumeric(oracle_mpfr(sum(dq * dr)) / sqrt(oracle_mpfr(sum(dq * dq)) * oracle_mpfr(sum(dr * dr))))
}

# Type and attributes as base's, values bit for bit as the oracle's.
expect_shaped <- function(got, base, want, info) {
  expect_identical(typeof(got), typeof(base), info = info)
  expect_identical(attributes(got), attributes(base), info = info)
  expect_identical(double_bits(got), double_bits(want), info = info)
}

test_that("1-d arrays, as table() and tapply() give them, are read as base reads them", {
  skip_without_oracle()
  counts <- table(c(3, 1, 2, 3, 3, 1, 5, 5)) # 2 1 3 2, named 1 2 3 5
  x <- tapply(c(1e20, 1, -1e20, 0.1), c("a", "b", "c", "d"), identity)
  plain_x <- as.vector(x)
  plain_counts <- as.vector(counts)
  m <- cbind(u = c(1, 2, 4, 8), v = c(0.5, -3, 2, 1e-3))
  cases <- list(
    sum = list(exact_sum(counts), sum(counts), oracle_sum(plain_counts)),
    mean = list(exact_mean(x), mean(x), oracle_mean(plain_x)),
    cumsum = list(exact_cumsum(x), cumsum(x), oracle_prefixes(plain_x)),
    cumsum_table = list(exact_cumsum(counts), cumsum(counts), oracle_prefixes(plain_counts)),
    var_table = list(exact_var(counts), var(counts), oracle_cov(plain_counts)),
    var_tapply = list(exact_var(x), var(x), oracle_cov(plain_x)),
    cov_two = list(exact_var(x, counts), var(x, counts), oracle_cov(plain_x, plain_counts)),
    sd = list(exact_sd(counts), sd(counts), sqrt(oracle_cov(plain_counts))),
    cor_two = list(exact_cor(counts, x), cor(counts, x), oracle_cor(plain_counts, plain_x)),
    cor_matrix_y = list(exact_cor(counts, m), cor(counts, m),
                        c(oracle_cor(plain_counts, m[, 1]), oracle_cor(plain_counts, m[, 2]))),
    cor_matrix_x = list(exact_cor(m, counts), cor(m, counts),
                        c(oracle_cor(m[, 1], plain_counts), oracle_cor(m[, 2], plain_counts))),
    cov_matrix_y = list(exact_var(x, m), var(x, m), c(oracle_cov(plain_x, m[, 1]), oracle_cov(plain_x, m[, 2]))),
    weighted_mean = list(exact_weighted_mean(x, counts), weighted.mean(plain_x, plain_counts),
                         oracle_dot(plain_x, plain_counts) / 8),
    dot = list(exact_dot(x, counts), sum(plain_x * plain_counts), oracle_dot(plain_x, plain_counts)),
    crossprod = list(exact_crossprod(x, counts), crossprod(x, counts), oracle_dot(plain_x, plain_counts)),
    rowsum = list(exact_rowsum(x, c(1, 1, 1, 2)), rowsum(x, c(1, 1, 1, 2)), c(1, 0.1))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_shaped(case[[1]], case[[2]], case[[3]], info = name)
  }
  # Rolling sums keep the names, as frollsum() keeps them on a vector.
  got <- exact_rollsum(x, 2)
  expect_identical(names(got), names(x))
  expect_bits(unname(got), c(NA, vapply(1:3, function(i) oracle_sum(plain_x[i + 0:1]), 0)))
  # The ways that take one short plain vector in one step see a 1-d array too.
  expect_identical(exact_var(counts, nthreads = 1), exact_var(counts))
  expect_identical(exact_rowmean(counts, c(1, 1, 2, 2)), rowsum(plain_counts, c(1, 1, 2, 2)) / 2)
})

test_that("empty inputs give what base R gives", {
  z <- numeric(0)
  m0 <- matrix(0, 0, 2, dimnames = list(NULL, c("a", "b")))
  m1 <- matrix(0, 2, 0)
  f0 <- data.frame(a = numeric(0), b = integer(0))
  a0 <- array(0, c(0, 2, 3))
  cases <- list(
    sum = list(exact_sum(z), sum(z)),
    sum_integer = list(exact_sum(integer(0)), sum(integer(0))),
    sum_frame = list(exact_sum(data.frame()), sum(data.frame())),
    mean = list(exact_mean(z), mean(z)),
    mean_logical = list(exact_mean(logical(0)), mean(logical(0))),
    mean_trimmed = list(exact_mean(z, trim = 0.2), mean(z, trim = 0.2)),
    cumsum = list(exact_cumsum(z), cumsum(z)),
    cumsum_integer = list(exact_cumsum(integer(0)), cumsum(integer(0))),
    cumsum_matrix = list(exact_cumsum(m0), cumsum(m0)),
    var = list(exact_var(z), var(z)),
    var_integer = list(exact_var(integer(0)), var(integer(0))),
    var_na_rm = list(exact_var(c(NA_real_, NA), na.rm = TRUE), var(c(NA_real_, NA), na.rm = TRUE)),
    var_two = list(exact_var(z, z), var(z, z)),
    var_one = list(exact_var(1), var(1)),
    sd = list(exact_sd(z), sd(z)),
    var_no_rows = list(exact_var(m0), var(m0)),
    var_no_columns = list(exact_var(m1), var(m1)),
    var_frame = list(exact_var(f0), var(f0)),
    cor_no_rows = list(exact_cor(m0), cor(m0)),
    cor_frame = list(exact_cor(f0), cor(f0)),
    weighted_mean = list(exact_weighted_mean(z, z), weighted.mean(z, z)),
    dot = list(exact_dot(z, integer(0)), sum(z * integer(0))),
    crossprod = list(exact_crossprod(m0), crossprod(m0)),
    tcrossprod = list(exact_tcrossprod(m0), tcrossprod(m0)),
    crossprod_no_columns = list(exact_crossprod(m1), crossprod(m1)),
    matmul = list(exact_matmul(m1, m0), m1 %*% m0),
    matmul_inner = list(exact_matmul(m0, t(m0)), m0 %*% t(m0)),
    colSums = list(exact_colSums(m0), colSums(m0)),
    rowSums = list(exact_rowSums(m0), rowSums(m0)),
    colMeans = list(exact_colMeans(m0), colMeans(m0)),
    rowMeans = list(exact_rowMeans(m1), rowMeans(m1)),
    colSums_array = list(exact_colSums(a0, dims = 2), colSums(a0, dims = 2)),
    colSums_frame = list(exact_colSums(f0), colSums(f0)),
    rowSums_frame = list(exact_rowSums(f0), rowSums(f0)),
    rowsum = list(exact_rowsum(z, z), rowsum(z, z)),
    rowsum_integer = list(exact_rowsum(integer(0), integer(0)), rowsum(integer(0), integer(0))),
    rowsum_no_columns = list(exact_rowsum(m1, 1:2), rowsum(m1, 1:2))
  )
  for (name in names(cases)) {
    expect_identical(cases[[name]][[1]], cases[[name]][[2]], info = name)
  }
  # What base refuses for want of values is refused.
  expect_error(exact_cor(z), class = "morvane_error_argument")
})
