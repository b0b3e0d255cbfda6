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

test_that("exact_cumsum of a data frame works column by column, as base's Math method", {
  skip_without_oracle()
  frame <- data.frame(a = 1:3, b = c(1e20, 1, -1e20), c = c(TRUE, NA, TRUE), z = complex(real = 1:3, imaginary = c(1e20, 1, -1e20)),
                      row.names = c("x", "y", "w"))
  cases <- list(
    mixed = frame,
    no_rows = frame[0, ],
    no_columns = frame[, 0],
    one_column = frame["b"]
  )
  for (name in names(cases)) {
    f <- cases[[name]]
    got <- exact_cumsum(f)
    want <- cumsum(f)
    expect_identical(attributes(got), attributes(want), info = name)
    expect_identical(vapply(got, typeof, ""), vapply(want, typeof, ""), info = name)
  }
  got <- exact_cumsum(frame)
  expect_identical(got$a, cumsum(1:3))
  expect_identical(got$c, c(1L, NA, NA))
  expect_bits(got$b, oracle_prefixes(frame$b))
  expect_bits(Im(got$z), oracle_prefixes(Im(frame$z)))
  expect_identical(exact_cumsum(frame, nthreads = 2), got)
  # Base's refusal of a column that is not numeric-like, with its message.
  bad <- data.frame(a = 1, s = "u", d = Sys.Date())
  expect_error(exact_cumsum(bad), tryCatch(cumsum(bad), error = conditionMessage), fixed = TRUE,
               class = "morvane_error_argument")
})

test_that("complex running sums, margins, dot and matrix products are exact in each part", {
  skip_without_oracle()
  cplx <- function(re, im) complex(real = re, imaginary = im)
  # Exact complex products: each part of every entry from its gmp value.
  oracle_cmatmul <- function(a, b) {
    out <- matrix(0i, nrow(a), ncol(b))
    for (i in seq_len(nrow(a))) {
      for (j in seq_len(ncol(b))) {
        ar <- oracle_q(Re(a[i, ]))
        ai <- oracle_q(Im(a[i, ]))
        br <- oracle_q(Re(b[, j]))
        bi <- oracle_q(Im(b[, j]))
        out[i, j] <- cplx(Rmpfr::asNumeric(oracle_mpfr(sum(ar * br) - sum(ai * bi))),
                          Rmpfr::asNumeric(oracle_mpfr(sum(ar * bi) + sum(ai * br))))
      }
    }
    as.vector(out)
  }
  expect_cbits <- function(got, want, info) {
    expect_identical(double_bits(c(Re(got), Im(got))), double_bits(c(Re(want), Im(want))), info = info)
  }
  # The real part of x * y cancels across the two sums of products: rounded
  # apart, sum(ar * br) - sum(ai * bi) would be 0, not 1.
  x <- c(p = cplx(1e20, 1e20), q = cplx(1, 0), r = cplx(-3, 0.1), s = cplx(2^-60, -1e-300))
  y <- cplx(c(1, 1, 1 / 3, 1e10), c(1, 0, -7, 2))
  m <- matrix(x, 2, dimnames = list(c("r1", "r2"), c("c1", "c2")))
  n <- matrix(y, 2, dimnames = list(NULL, c("k1", "k2")))
  col <- function(v) matrix(v, ncol = 1)
  cases <- list(
    dot = list(exact_dot(x, y), sum(x * y), oracle_cmatmul(t(col(x)), col(y))),
    dot_real_y = list(exact_dot(x, 1:4), sum(x * 1:4), oracle_cmatmul(t(col(x)), col(1:4 + 0i))),
    crossprod = list(exact_crossprod(m), crossprod(m), oracle_cmatmul(t(m), m)),
    crossprod_two = list(exact_crossprod(m, n), crossprod(m, n), oracle_cmatmul(t(m), n)),
    tcrossprod = list(exact_tcrossprod(m, n), tcrossprod(m, n), oracle_cmatmul(m, t(n))),
    matmul = list(exact_matmul(m, n), m %*% n, oracle_cmatmul(m, n)),
    matmul_real_x = list(exact_matmul(matrix(1:4, 2), n), matrix(1:4, 2) %*% n, oracle_cmatmul(matrix(1:4 + 0i, 2), n)),
    matmul_vector = list(exact_matmul(m, c(1, 3)), m %*% c(1, 3), oracle_cmatmul(m, col(c(1, 3) + 0i))),
    crossprod_vector = list(exact_crossprod(x), crossprod(x), oracle_cmatmul(t(col(x)), col(x))),
    tcrossprod_vector = list(exact_tcrossprod(x), tcrossprod(x), oracle_cmatmul(col(x), t(col(x)))),
    cumsum = list(exact_cumsum(x), cumsum(x), cplx(oracle_prefixes(Re(x)), oracle_prefixes(Im(x)))),
    cumsum_matrix = list(exact_cumsum(m), cumsum(m), cplx(oracle_prefixes(Re(x)), oracle_prefixes(Im(x)))),
    colSums = list(exact_colSums(m), colSums(m), cplx(c(oracle_sum(Re(x[1:2])), oracle_sum(Re(x[3:4]))),
                                                   c(oracle_sum(Im(x[1:2])), oracle_sum(Im(x[3:4]))))),
    rowSums = list(exact_rowSums(m), rowSums(m), cplx(c(oracle_sum(Re(x[c(1, 3)])), oracle_sum(Re(x[c(2, 4)]))),
                                                   c(oracle_sum(Im(x[c(1, 3)])), oracle_sum(Im(x[c(2, 4)]))))),
    colMeans = list(exact_colMeans(m), colMeans(m), cplx(c(oracle_mean(Re(x[1:2])), oracle_mean(Re(x[3:4]))),
                                                     c(oracle_mean(Im(x[1:2])), oracle_mean(Im(x[3:4]))))),
    rowMeans_frame = list(exact_rowMeans(data.frame(a = y[1:2], b = 1:2)), rowMeans(data.frame(a = y[1:2], b = 1:2)),
                          cplx(c(oracle_mean(c(1, 1)), oracle_mean(c(1, 2))), c(0.5, 0)))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_identical(typeof(case[[1]]), "complex", info = name)
    expect_identical(attributes(case[[1]]), attributes(case[[2]]), info = name)
    expect_cbits(case[[1]], case[[3]], info = name)
  }
  expect_identical(Re(exact_dot(x[1:2], y[1:2])), 1)
  expect_identical(exact_dot(x, y, nthreads = 3), exact_dot(x, y))
  expect_identical(exact_matmul(m, n, nthreads = 2), exact_matmul(m, n))

  # Missing values, part by part for the running sums and margins (as base's
  # margins drop them), and an NA in either operand of a product makes both
  # parts NA.
  holes <- cplx(c(1, NA, 3, NaN), c(NaN, 2, 1e20, 1))
  expect_identical(is.na(Re(exact_cumsum(holes))), c(FALSE, TRUE, TRUE, TRUE))
  expect_identical(is.nan(Im(exact_cumsum(holes))), rep(TRUE, 4))
  got <- exact_colSums(matrix(holes, 2), na.rm = TRUE)
  expect_identical(got, cplx(c(1, 3), c(2, 1e20 + 1)))
  expect_identical(exact_colMeans(matrix(holes, 2), na.rm = TRUE), colMeans(matrix(holes, 2), na.rm = TRUE))
  na_dot <- exact_dot(c(1i, 2), c(1, NA))
  expect_identical(c(Re(na_dot), Im(na_dot)), c(NA_real_, NA_real_))
  expect_error(exact_dot(1i, "a"), "'y' must be a double, integer or logical vector", class = "morvane_error_argument")
  expect_error(exact_matmul(m, matrix(1i, 3, 3)), "non-conformable arguments", class = "morvane_error_argument")
  expect_identical(exact_crossprod(matrix(0i, 0, 2)), crossprod(matrix(0i, 0, 2)))
})
