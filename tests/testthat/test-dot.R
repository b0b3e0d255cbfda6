# Dot products whose exact value is tiny beside their terms: each product
# x*y is cancelled by its own rounded value, so only the rounding errors are
# left, and two huge terms that cancel exactly swallow them in any ordinary
# sum. Shuffled, so the order of the terms decides nothing.
ill_conditioned <- function(n, spread = 200, big = 2^700) {
  k <- (n - 2) %/% 2
  x <- rnorm(k) * 2^sample(-spread:spread, k, TRUE)
  y <- rnorm(k) * 2^sample(-spread:spread, k, TRUE)
  odd <- (n - 2) %% 2 == 1
  xs <- c(x, x * y, big, -big, if (odd) 2^-600)
  ys <- c(y, rep(-1, k), 1, 1, if (odd) 3)
  o <- sample(n)
  list(x = xs[o], y = ys[o])
}

# Operands over the whole range, with products between 2^-880 and 2^1002,
# so that no product underflows or overflows; operands above 2^995 and
# products above 2^1000 take the scaled splits.
wide_pairs <- function(n) {
  mantissa <- function() sample(c(-1, 1), n, TRUE) * (1 + runif(n) + runif(n) * 2^-32)
  ea <- sample(-440:1000, n, TRUE)
  eb <- vapply(ea, function(e) sample(max(-440, -880 - e):min(1000, 1000 - e), 1), 0)
  list(x = mantissa() * 2^ea, y = mantissa() * 2^eb)
}

test_that("dot products follow the edge cases", {
  one <- 1 + 2^-52
  a <- one * 2^996
  p996 <- a * one
  b <- one * 2^500
  c <- one * 2^501
  p1001 <- b * c
  cases <- list(
    list(x = numeric(0), y = numeric(0), want = 0),
    list(x = c(3, 1), y = c(1 / 3, -1), want = -2^-54),
    list(x = c(1e100, 1, -1e100), y = c(1, 1, 1), want = 1),
    # the error term of a product found through each scaled split
    list(x = c(a, p996), y = c(one, -1), want = 2^892),
    list(x = c(one, -1), y = c(a, p996), want = 2^892),
    list(x = c(-a, p996), y = c(one, 1), want = -2^892),
    list(x = c(b, p1001), y = c(c, -1), want = 2^897),
    list(x = c(c, -1), y = c(b, p1001), want = 2^897),
    list(x = c(1e200, 1), y = c(1e200, 1), want = Inf),
    list(x = c(-1e200, 1), y = c(1e200, 1), want = -Inf),
    list(x = c(1e200, -1e200), y = c(1e200, 1e200), want = NaN),
    list(x = c(Inf, 1), y = c(0, 1), want = NaN),
    list(x = c(Inf, -Inf), y = c(-1, -1), want = NaN),
    list(x = c(Inf, -Inf), y = c(2, -1), want = Inf),
    list(x = c(Inf, 1e308), y = c(1, -1), want = Inf),
    list(x = c(Inf, 1e308), y = c(1, -1e308), want = NaN),
    list(x = c(1, NA), y = c(NaN, 1), want = NA_real_),
    list(x = c(NaN, 1), y = c(1, NA), want = NA_real_),
    # NaN * NA may keep the NaN's payload: the inputs decide, not the product
    list(x = c(1, NaN), y = c(1, NA), want = NA_real_),
    list(x = c(NA, 1), y = c(NaN, 1), want = NA_real_),
    list(x = c(NaN, Inf), y = c(1, -1), want = NaN),
    list(x = 1:3, y = c(TRUE, FALSE, TRUE), want = 4),
    list(x = c(1L, NA), y = c(Inf, 1), want = NA_real_),
    list(x = c(.Machine$integer.max, 1L), y = c(.Machine$integer.max, -1L), want = 2^62 - 2^32)
  )
  for (case in cases) {
    got <- exact_dot(case$x, case$y)
    expect_type(got, "double")
    expect_bits(got, case$want)
  }
})

test_that("dot products are exact across the accumulators and the product blocks", {
  skip_without_oracle()
  set.seed(20261219)
  # 63 pairs use the small accumulator, 64 the large; 2048 pairs fill one
  # product block exactly.
  for (n in c(1, 2, 3, 63, 64, 65, 2047, 2048, 2049)) {
    v <- if (n < 3) wide_pairs(n) else ill_conditioned(n)
    expect_bits(exact_dot(v$x, v$y), oracle_dot(v$x, v$y))
  }
})

test_that("a block with pairs that need scaling is as exact as one without", {
  skip_without_oracle()
  set.seed(20261222)
  one <- 1 + 2^-52
  # Each triple adds 0 exactly, but only through the error term of a scaled
  # split (without the scaling, a step of the split would overflow): an
  # operand above 2^995, then a product above 2^1000 (whose cancelling pair
  # needs scaling too).
  a <- one * 2^1010
  d <- one * 2^-20
  b <- (2 - 2^-52) * 2^511
  scaled <- list(
    list(x = c(a, a * d, 2^886), y = c(d, -1, -1)),
    list(x = c(b, b * b, 2^918), y = c(b, -1, -1))
  )
  # Lengths around whole blocks of 2048 pairs, with tails of every size; the
  # triples land anywhere, in the first block, the last one, or several.
  for (n in c(2048, 2051, 4097, 4098, 4099, 6000)) {
    for (k in list(1, 2, 1:2)) {
      v <- ill_conditioned(n - 3 * length(k), spread = 100, big = 2^300)
      x <- c(v$x, unlist(lapply(scaled[k], `[[`, "x")))
      y <- c(v$y, unlist(lapply(scaled[k], `[[`, "y")))
      o <- sample(n)
      expect_bits(exact_dot(x[o], y[o]), oracle_dot(x, y))
    }
  }
})

test_that("random dot products are the correctly rounded exact value", {
  skip_without_oracle()
  set.seed(20261220)
  wrong <- 0
  for (trial in 1:20) {
    n <- sample(c(5:70, 100:300), 1)
    v <- if (trial %% 2 == 0) ill_conditioned(n) else wide_pairs(n)
    want <- oracle_dot(v$x, v$y)
    expect_bits(exact_dot(v$x, v$y), want)
    expect_bits(exact_dot(rev(v$x), rev(v$y)), want)
    if (trial %% 2 == 0 && abs(sum(v$x * v$y) - want) > abs(want) / 2) wrong <- wrong + 1
  }
  # The ill-conditioned draws really are beyond ordinary arithmetic.
  expect_identical(wrong, 10)
})

test_that("the same vector as both operands is read once and squared", {
  skip_without_oracle()
  x <- 1:70
  expect_bits(exact_dot(x, x), 70 * 71 * 141 / 6)
  x <- c(0.1, 0.2, 0.3)
  expect_bits(exact_dot(x, x), oracle_dot(x, x))
})

test_that("every entry of a product is the exact dot product of its row and column", {
  skip_without_oracle()
  set.seed(20261221)
  # t(a) %*% b entry by entry through the oracle.
  oracle_cross <- function(a, b) {
    out <- matrix(0, ncol(a), ncol(b))
    for (i in seq_len(ncol(a))) for (j in seq_len(ncol(b))) out[i, j] <- oracle_dot(a[, i], b[, j])
    out
  }
  # 70 rows so that each entry takes a large accumulator of its own; the
  # pairs (u, v) make ill-conditioned entries, the other entries mix columns
  # freely with products between about 2^-450 and 2^600.
  pairs <- replicate(3, ill_conditioned(70, spread = 100, big = 2^300), simplify = FALSE)
  u <- function(k) pairs[[k]]$x
  v <- function(k) pairs[[k]]$y
  x <- cbind(u(1), v(1), u(2), v(2))
  y <- cbind(v(1), u(2), v(3))
  ones_with_nonfinite <- matrix(1, 10, 3)
  ones_with_nonfinite[9, 1] <- Inf
  ones_with_nonfinite[2, 3] <- NA
  nonfinite_want <- matrix(3, 10, 10)
  nonfinite_want[9, ] <- nonfinite_want[, 9] <- Inf
  nonfinite_want[2, ] <- nonfinite_want[, 2] <- NA
  cases <- list(
    crossprod_sym = list(got = exact_crossprod(x), want = oracle_cross(x, x)),
    crossprod = list(got = exact_crossprod(x, y), want = oracle_cross(x, y)),
    tcrossprod_sym = list(got = exact_tcrossprod(t(y)), want = oracle_cross(y, y)),
    tcrossprod = list(got = exact_tcrossprod(t(x), t(y)), want = oracle_cross(x, y)),
    matmul = list(got = exact_matmul(t(x), y), want = oracle_cross(x, y)),
    short = list(
      got = exact_crossprod(x[1:5, ], y[1:5, ]),
      want = oracle_cross(x[1:5, ], y[1:5, ])
    ),
    integer = list(
      got = exact_matmul(matrix(1:6, 2), matrix(c(TRUE, NA, FALSE, TRUE, TRUE, FALSE), 3)),
      want = matrix(c(NA, NA, 4, 6), 2)
    ),
    # more rows and columns than a tile of the strided products holds
    tcrossprod_wide = list(
      got = exact_tcrossprod(t(cbind(x, y, x)), t(cbind(y, x, y))),
      want = oracle_cross(cbind(x, y, x), cbind(y, x, y))
    ),
    tcrossprod_wide_sym = list(
      got = exact_tcrossprod(t(cbind(x, y, x))),
      want = oracle_cross(cbind(x, y, x), cbind(x, y, x))
    ),
    matmul_wide = list(
      got = exact_matmul(t(cbind(x, y, x)), cbind(y, x, y)),
      want = oracle_cross(cbind(x, y, x), cbind(y, x, y))
    ),
    # rows 2 and 9 of ones hold an NA and an Inf
    nonfinite_rows = list(
      got = exact_tcrossprod(ones_with_nonfinite),
      want = nonfinite_want
    ),
    nonfinite_matmul = list(
      got = exact_matmul(ones_with_nonfinite, t(ones_with_nonfinite)),
      want = nonfinite_want
    )
  )
  for (name in names(cases)) {
    got <- cases[[name]]$got
    want <- cases[[name]]$want
    expect_identical(dim(got), dim(want), label = name)
    expect_bits(got, want)
  }
  sym <- exact_crossprod(x)
  expect_identical(sym, t(sym))
})

test_that("dot products are the oracle's on both product paths", {
  skip_without_oracle()
  set.seed(20261220)
  w <- wide_pairs(3000)
  # Products on both sides of 2^-960, where the FMA path hands its pairs to
  # the split, all clear of underflow (above 2^-969).
  k <- 500
  near <- list(
    x = (1 + runif(k)) * 2^-480 * sample(c(-1, 1), k, TRUE),
    y = (1 + runif(k)) * 2^sample(-488:-470, k, TRUE)
  )
  x <- c(w$x, near$x)
  y <- c(w$y, near$y)
  want <- oracle_dot(x, y)
  # Tinier products, formed from scaled factors: exact on both paths too.
  tiny_x <- (1 + runif(k)) * 2^-530
  tiny_y <- (1 + runif(k)) * 2^sample(-540:-500, k, TRUE)
  want_tiny <- oracle_dot(tiny_x, tiny_y)
  before <- product_path()
  on.exit(product_path(before))
  for (path in c("split", "fma")) {
    product_path(path)
    expect_bits(exact_dot(x, y, nthreads = 1), want)
    expect_bits(exact_dot(tiny_x, tiny_y, nthreads = 1), want_tiny)
  }
})

test_that("tiny products are added exactly by every dot and matrix product", {
  skip_without_oracle()
  cases <- list(
    list(name = "1 + 2^-53 beside a product of 2^-1100",
         x = c(1, 2^-53, 2^-550), y = c(1, 1, 2^-550), want = 1 + 2^-52),
    list(name = "a thousand halves of the smallest subnormal",
         x = rep(2^-537, 1000), y = rep(2^-538, 1000), want = 500 * 2^-1074),
    list(name = "a tie at half the smallest subnormal",
         x = 2^-537, y = 2^-538, want = 0),
    list(name = "that tie broken by 2^-2148",
         x = c(2^-537, 2^-1074), y = c(2^-538, 2^-1074), want = 2^-1074),
    list(name = "a single product below 2^-1000",
         x = 1.75 * 2^-500, y = 1.375 * 2^-520, want = NULL),
    list(name = "a tie above 2^-1022 broken by a tiny product",
         x = c(1, 2^-537, 2^-1074), y = c(2^-1022, 2^-538, 2^-1074), want = NULL)
  )
  for (case in cases) {
    want <- oracle_dot(case$x, case$y)
    if (!is.null(case$want)) expect_bits(want, case$want)
    for (path in c("split", "fma")) {
      before <- product_path(path)
      expect_bits(exact_dot(case$x, case$y), want)
      expect_bits(exact_dot(rev(case$x), rev(case$y)), want)
      expect_bits(exact_crossprod(case$x, case$y)[1, 1], want)
      expect_bits(exact_tcrossprod(rbind(case$x), rbind(case$y))[1, 1], want)
      expect_bits(exact_matmul(rbind(case$x), case$y)[1, 1], want)
      product_path(before)
    }
  }

  # Random matrices of tiny and ordinary entries, on 1 and 3 threads, dense
  # and as Matrix objects (sparse ones take the sparse dots).
  set.seed(20270103)
  entries <- function(r, c) {
    e <- sample(c(-1074:-1000, -600:-400, -30:30), r * c, TRUE)
    m <- matrix(sample(c(-1, 1), r * c, TRUE) * (1 + runif(r * c)) * 2^pmax(e, -1074), r, c)
    m[sample(r * c, r * c %/% 4)] <- 0
    m
  }
  oracle_crossprod <- function(a, b) {
    out <- matrix(0, ncol(a), ncol(b))
    for (i in seq_len(ncol(a))) for (j in seq_len(ncol(b))) out[i, j] <- oracle_dot(a[, i], b[, j])
    out
  }
  a <- entries(300, 6)
  b <- entries(300, 5)
  want <- oracle_crossprod(a, b)
  want_sym <- oracle_crossprod(a, a)
  for (t in c(1, 3)) {
    expect_bits(exact_crossprod(a, b, nthreads = t), want)
    expect_bits(exact_crossprod(a, nthreads = t), want_sym)
    expect_bits(exact_tcrossprod(t(a), t(b), nthreads = t), want)
    expect_bits(exact_matmul(t(a), b, nthreads = t), want)
  }
  skip_if_not_installed("Matrix")
  expect_bits(as.matrix(exact_crossprod(Matrix::Matrix(a, sparse = TRUE),
                                        Matrix::Matrix(b, sparse = TRUE))), want)
  expect_bits(as.matrix(exact_crossprod(Matrix::Matrix(a, sparse = FALSE), b)), want)

  # A long dot of tiny products on threads: the same bits for every count.
  # (Under memcheck, where the oracle is the slow part, a shorter one.)
  n <- if (under_valgrind()) 70000 else 200000
  x <- (1 + runif(n)) * 2^sample(-1074:-500, n, TRUE) * sample(c(-1, 1), n, TRUE)
  y <- (1 + runif(n)) * 2^-530
  want_long <- oracle_dot(x, y)
  for (t in test_thread_counts()) expect_bits(exact_dot(x, y, nthreads = t), want_long)
})

test_that("matrix products are the oracle's on every thread count and product path", {
  skip_without_oracle()
  set.seed(20261219)
  wide <- function(r, c) matrix(rnorm(r * c) * 10^runif(r * c, -150, 150), r, c)
  # t(a) %*% b through the oracle, each column converted once (products
  # and sums of exact rationals are exact).
  oracle_cross <- function(a, b = NULL) {
    big <- function(m) lapply(seq_len(ncol(m)), function(j) oracle_q(m[, j]))
    ca <- big(a)
    cb <- if (is.null(b)) ca else big(b)
    out <- matrix(0, length(ca), length(cb))
    for (j in seq_along(cb)) {
      for (i in seq_len(if (is.null(b)) j else length(ca))) {
        out[i, j] <- Rmpfr::asNumeric(oracle_mpfr(sum(ca[[i]] * cb[[j]])))
        if (is.null(b)) out[j, i] <- out[i, j]
      }
    }
    out
  }
  # Products enough for 7 threads: entries of 2300 terms (accumulators set
  # up afresh for each tile) and of 4500 (chunk tables kept from tile to
  # tile), more tiles than threads, and an NA and an Inf resolved after the
  # threads are done.
  short <- wide(2300, 10)
  want_short <- oracle_cross(short)
  short[5, 3] <- NA
  short[7, 8] <- Inf
  want_short[8, ] <- want_short[, 8] <- Inf * sign(short[7, ])
  want_short[3, ] <- want_short[, 3] <- NA
  # (Under memcheck, whose oracle sums are the slow part, three by two.)
  x <- wide(4500, if (under_valgrind()) 3 else 8)
  y <- wide(4500, if (under_valgrind()) 2 else 7)
  want_long <- oracle_cross(x, y)
  before <- product_path()
  on.exit(product_path(before))
  for (path in c("split", "fma")) {
    product_path(path)
    for (t in test_thread_counts()) {
      label <- sprintf("%s, %d threads", path, t)
      expect_bits(exact_crossprod(short, nthreads = t), want_short)
      expect_bits(exact_crossprod(x, y, nthreads = t), want_long)
      expect_bits(exact_tcrossprod(t(x), t(y), nthreads = t), want_long)
      expect_bits(exact_matmul(t(x), y, nthreads = t), want_long)
      expect_bits(exact_tcrossprod(t(short), nthreads = t), want_short)
    }
  }
  expect_error(exact_crossprod(x, nthreads = 0), "'nthreads' must be a positive whole number")
  expect_error(exact_matmul(t(x), y, nthreads = 1.5), "'nthreads' must be a positive whole number")
})

test_that("non-finite values reach only the entries whose products meet them", {
  x <- cbind(
    a = c(1, 2, 3), na = c(1, NA, 1), nan = c(NaN, 1, 1), inf = c(Inf, 0, 1), neg = c(0, 1, -Inf)
  )
  want <- matrix(c(
    14, NA, NaN, Inf, -Inf,
    NA, NA, NA, NA, NA,
    NaN, NA, NaN, NaN, NaN,
    Inf, NA, NaN, Inf, NaN,
    -Inf, NA, NaN, NaN, Inf
  ), 5, 5, byrow = TRUE)
  got <- exact_crossprod(x)
  expect_bits(got, want)
  expect_identical(dimnames(got), list(colnames(x), colnames(x)))
  expect_bits(exact_crossprod(x, x), want)
})

test_that("the routines follow the edge cases of their own arguments", {
  cp <- function(...) .Call(morvane:::C_mrv_crossprod, ...)
  expect_identical(cp(c(1, 2, 3, 4), NULL, 2, 2, 2), matrix(c(5, 11, 11, 25), 2))
  expect_identical(cp(c(1, 2, 3, 4), c(1, 1), 2, 2, 1), matrix(c(3, 7), 2))
  expect_identical(cp(numeric(0), NULL, 0, 3, 3), matrix(0, 3, 3))
  expect_identical(cp(c(1, 2), c(1, 2), 1, 2, 0), matrix(0, 2, 0))
  # An empty result returns at once, however many empty columns it has.
  expect_identical(dim(cp(numeric(0), numeric(0), 0, 0, .Machine$integer.max)),
                   c(0L, .Machine$integer.max))
  expect_identical(cp(c(1, 2, 3, 4, 5), NULL, 2.9, 2.5, 2), matrix(c(5, 11, 11, 25), 2))
  expect_identical(cp(1:4, 1:4, 2L, 2L, 2L), matrix(c(5, 11, 11, 25), 2))
  expect_identical(.Call(morvane:::C_mrv_dot, c(1, 2), c(3, 4, 5)), 11)
  expect_identical(.Call(morvane:::C_mrv_dot, character(0), list()), 0)
})

test_that("the routines refuse arguments that would reach outside a vector", {
  cp <- function(...) .Call(morvane:::C_mrv_crossprod, ...)
  dot <- function(...) .Call(morvane:::C_mrv_dot, ...)
  big <- .Machine$integer.max + 1
  bad <- list(
    list(quote(dot(1:3, 1:2)), "'y' holds 2 values, fewer than the 3 of 'x'"),
    list(quote(dot(1:3, numeric(0))), "'y' holds 0 values, fewer than the 3 of 'x'"),
    list(quote(cp(1:4, NULL, -1, 2, 2)), "'n' must not be negative"),
    list(quote(cp(1:4, NULL, NA, 2, 2)), "'n' must not be NA or NaN"),
    list(quote(cp(1:4, NULL, NULL, 2, 2)), "'n' must be a single number"),
    list(quote(cp(1:4, NULL, 2, c(1, 2), 2)), "'p' must be a single number"),
    list(quote(cp(1:4, NULL, 2, 2, NaN)), "'q' must not be NA or NaN"),
    list(quote(cp(1:4, 1:4, 2, big, 1)), "'p' is too large"),
    list(quote(cp(1:4, 1:4, 0, 1, big)), "'q' is too large"),
    list(quote(cp(1:4, NULL, 2, 2, 1)), "'q' (1) must equal 'p' (2) when 'y' is NULL"),
    list(quote(cp(1:3, NULL, 2, 2, 2)), "'x' holds 3 values, fewer than the 2 x 2 needed"),
    list(quote(cp(1:4, 1:5, 2, 2, 3)), "'y' holds 5 values, fewer than the 2 x 3 needed"),
    list(quote(cp(1:4, NULL, 2^40, 2^30, 2^30)), "'x' holds 4 values, fewer than"),
    list(quote(cp(1:4, NULL, 2^60, 1, 1)), "'n' is too large")
  )
  for (case in bad) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
  }
  # Other types are refused by R's own accessors.
  expect_error(cp(letters, NULL, 1, 2, 2))
})

test_that("the R functions refuse what base R refuses, with clear messages", {
  bad <- list(
    list(quote(exact_dot(1:3, 1:2)), "'x' and 'y' must have the same length, not 3 and 2"),
    list(quote(exact_dot("a", 1)), "'x' must be a double, integer or logical vector"),
    list(quote(exact_dot(1i, "a")), "'y' must be a double, integer or logical vector"),
    list(quote(exact_crossprod(factor("a"))), "'x' must be a double, integer or logical vector"),
    list(quote(exact_crossprod(1, list(1))), "'y' must be a double, integer or logical vector"),
    list(quote(exact_matmul(data.frame(a = "u"), 1)), "'x' must be a double, integer or logical"),
    list(quote(exact_crossprod(1:3, 1:2)), "non-conformable arguments"),
    list(quote(exact_crossprod(matrix(1:6, 2), matrix(1:6, 3))), "non-conformable arguments"),
    list(quote(exact_tcrossprod(matrix(1:6, 2), matrix(1:6, 3))), "non-conformable arguments"),
    list(quote(exact_matmul(matrix(1:6, 2), matrix(1:6, 2))), "non-conformable arguments"),
    list(quote(exact_matmul(1:3, 1:2)), "non-conformable arguments")
  )
  for (case in bad) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
  }
})

test_that("shapes, dimnames and refusals are those of base R", {
  # Only the shape of each result is compared with base R here; the values
  # are checked against the oracle above.
  operands <- list(
    numeric(0), 2.5, c(a = 1, b = 2), 1:3, array(1:2, 2, list(k = c("u", "v"))),
    array(1:3, 3, list(c("u", "v", "w"))), array(1:8, c(2, 2, 2)),
    matrix(0, 0, 2), matrix(0, 2, 0), matrix(1:3, 1), matrix(1:3, 3, dimnames = list(NULL, "c")),
    matrix(1:4, 2, dimnames = list(R = c("a", "b"), C = c("c", "d"))),
    matrix(1:6, 2, dimnames = list(c("a", "b"), NULL)),
    matrix(c(TRUE, FALSE, NA, TRUE, TRUE, FALSE), 3, dimnames = list(R = c("a", "b", "c"), NULL))
  )
  shape <- function(f, ...) {
    tryCatch({
      r <- f(...)
      list(dim = dim(r), dimnames = dimnames(r))
    }, error = function(e) conditionMessage(e))
  }
  ops <- list(
    crossprod = list(base::crossprod, exact_crossprod, TRUE),
    tcrossprod = list(base::tcrossprod, exact_tcrossprod, TRUE),
    matmul = list(`%*%`, exact_matmul, FALSE)
  )
  k <- seq_along(operands)
  for (name in names(ops)) {
    op <- ops[[name]]
    calls <- c(
      if (op[[3]]) lapply(k, function(i) list(operands[[i]])),
      unlist(lapply(k, function(i) lapply(k, function(j) list(operands[[i]], operands[[j]]))),
        recursive = FALSE
      )
    )
    got <- lapply(calls, function(args) do.call(shape, c(list(op[[2]]), args)))
    want <- lapply(calls, function(args) do.call(shape, c(list(op[[1]]), args)))
    expect_identical(got, want, label = name)
  }
})

test_that("compact sequences are read by regions, never expanded", {
  skip_without_oracle()
  big <- function(v) Rmpfr::mpfr(v, ORACLE_PREC)
  n <- 1e7 + 1
  a <- 1e10
  x <- a:(a + 1e7) # a compact sequence of doubles (80 MB when expanded)
  y <- 1:n         # and one of integers
  z <- x
  dim(z) <- c(n, 1) # an ALTREP wrapper of the sequence
  squares <- function(m) big(m) * (m + 1) * (2 * m + 1) / 6
  xx <- Rmpfr::asNumeric(squares(a + n - 1) - squares(a - 1))
  # sum of (a + i)(1 + i) for i in 0..n-1
  xy <- Rmpfr::asNumeric(big(a) * n * (n + 1) / 2 + big(n - 1) * n * (2 * n - 1) / 6 +
                           big(n) * (n - 1) / 2)

  peak <- peak_mb({
    got <- list(
      dot = exact_dot(x, x), mixed = exact_dot(x, y), wrapped = exact_dot(z, x),
      cross = exact_crossprod(x)[1, 1], cross_wrapped = exact_crossprod(z, y)[1, 1]
    )
  })
  expect_bits(unlist(got), c(xx, xy, xx, xx, xy))
  expect_lt(peak, 16)

  # The running sums themselves take 80 MB; the input adds nothing.
  at <- c(1, 2, 4096, 4097, 5e6, n)
  prefix <- function(k) Rmpfr::asNumeric(big(k) * a + big(k) * (k - 1) / 2)
  peak <- peak_mb(r <- exact_cumsum(x))
  expect_bits(r[at], vapply(at, prefix, numeric(1)))
  expect_lt(peak, 80 + 16)
  # Integer running sums are integers, NA from the first beyond the range.
  within <- at * (at + 1) / 2 <= .Machine$integer.max
  expect_warning(ry <- exact_cumsum(y), "integer overflow in 'cumsum'", fixed = TRUE)
  expect_identical(ry[at], as.integer(ifelse(within, at * (at + 1) / 2, NA)))
})

test_that("products read their operands in place: no more memory than base R and a few MB", {
  skip_on_cran()
  wide <- matrix(as.double(1:2e7) %% 7 - 3, 10) # 160 MB, rows read by strides
  tall <- matrix(as.double(1:2e7) %% 5, ncol = 10)
  column <- rep(1, 2e6)
  cases <- list(
    tcrossprod = list(quote(exact_tcrossprod(wide)), quote(tcrossprod(wide))),
    tcrossprod_xy = list(quote(exact_tcrossprod(wide, wide)), quote(tcrossprod(wide, wide))),
    matmul = list(quote(exact_matmul(wide, tall)), quote(wide %*% tall)),
    matmul_vector = list(quote(exact_matmul(wide, column)), quote(wide %*% column)),
    crossprod = list(quote(exact_crossprod(tall)), quote(crossprod(tall))),
    dot = list(quote(exact_dot(column, column)), quote(sum(column * column)))
  )
  for (name in names(cases)) {
    ours <- peak_mb(eval(cases[[name]][[1]]))
    base <- peak_mb(eval(cases[[name]][[2]]))
    expect_lt(ours, base + 8, label = sprintf("%s: %.1f MB against base's %.1f MB", name, ours, base))
  }
})
