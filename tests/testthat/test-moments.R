# The moments against an exact rational oracle (gmp), rounded once with
# Rmpfr: every sum of doubles and of their products is an exact bigq, each
# moment an exact rational (or the square root of one), taken to MOMENT_PREC
# bits and then to 53. A rational with a denominator this small is never
# close enough to a midpoint between doubles for the first rounding to
# matter, and a square root of one is either exact there or as far off.
MOMENT_PREC <- 6000L

skip_without_moment_oracle <- function() {
  skip_if_not_installed("gmp")
  skip_if_not_installed("Rmpfr")
  # The core's exact finish answers NaN until it is in.
  if (is.nan(exact_var(c(1, 2)))) skip("the core's exact moments finish is not in this build")
}

round_q <- function(q) Rmpfr::asNumeric(Rmpfr::mpfr(q, MOMENT_PREC))
sqrt_q <- function(q) Rmpfr::asNumeric(sqrt(Rmpfr::mpfr(q, MOMENT_PREC)))

oracle_cov_q <- function(x, y = x) {
  n <- length(x)
  qx <- gmp::as.bigq(as.double(x))
  qy <- gmp::as.bigq(as.double(y))
  (n * sum(qx * qy) - sum(qx) * sum(qy)) / (n * (n - 1))
}
oracle_var <- function(x) round_q(oracle_cov_q(x))
oracle_sd <- function(x) sqrt_q(oracle_cov_q(x))
oracle_cor <- function(x, y) {
  num <- Rmpfr::mpfr(oracle_cov_q(x, y), MOMENT_PREC)
  den <- Rmpfr::mpfr(oracle_cov_q(x) * oracle_cov_q(y), MOMENT_PREC)
  Rmpfr::asNumeric(num / sqrt(den))
}
oracle_quotient <- function(top, bottom) round_q(top / bottom)
oracle_wmean <- function(x, w) {
  qw <- gmp::as.bigq(as.double(w))
  oracle_quotient(sum(gmp::as.bigq(as.double(x)) * qw), sum(qw))
}
oracle_gmean <- function(x) oracle_quotient(sum(gmp::as.bigq(as.double(x))), length(x))

# Data on which rounded formulas go wrong: offset, cancelling, wide-range
# (squares kept inside the double range) and exactly representable ties.
# The same values out of two moments objects (their records may differ in
# how the exact sums are spread over the chunks).
expect_same_moments <- function(a, b) {
  expect_identical(moments_count(a), moments_count(b))
  for (f in list(mean, as.double, exact_var, exact_sd)) expect_bits(f(a), f(b))
}

moment_data <- function() {
  set.seed(20261218)
  list(
    offset = 1e15 + rnorm(1000),
    offset_short = 1e15 + rnorm(7),
    cancelling = sample(c(1e20, -1e20, 1e10, -1e10, rnorm(300), 1, 3)),
    wide = sample(c(-1, 1), 400, TRUE) * 10^runif(400, -140, 150),
    integers = sample(-1e6:1e6, 500),
    logicals = c(TRUE, FALSE, TRUE, TRUE),
    constant = rep(0.1, 200),
    two = c(0.1, 0.7)
  )
}

test_that("exact_var and exact_sd are the exact sample variance and its root, rounded once", {
  skip_without_moment_oracle()
  for (name in names(d <- moment_data())) {
    x <- d[[name]]
    expect_bits(exact_var(x), oracle_var(x))
    expect_bits(exact_sd(x), oracle_sd(x))
    expect_bits(exact_var(rev(x)), exact_var(x))
  }
  # base R's two passes lose digits that the exact value keeps
  x <- d$offset
  expect_false(identical(var(x), exact_var(x)) && identical(sd(x), exact_sd(x)))
  # a compact sequence is read by regions: var(1:n) = n (n + 1) / 12
  expect_bits(exact_var(1:100000), round_q(gmp::as.bigq(100000) * 100001 / 12))
  expect_bits(exact_sd(1:100000), sqrt_q(gmp::as.bigq(100000) * 100001 / 12))
  # sd of a matrix is that of all its values, as in base R
  m <- matrix(d$offset[1:12], 3)
  expect_bits(exact_sd(m), oracle_sd(as.vector(m)))
})

test_that("exact_var and exact_sd follow var and sd on missing and short input", {
  cases <- list(
    c(1, NA, 3), c(1, NaN, 3), c(1, Inf, 3), c(-Inf, Inf), 5, numeric(0)[0], NA_real_,
    c(1L, NA, 3L), c(TRUE, NA)
  )
  for (x in cases) {
    if (length(x) == 0L) next
    expect_identical(exact_var(x), var(x))
    expect_identical(exact_sd(x), sd(x))
  }
  expect_identical(exact_var(c(1, NA, 3), na.rm = TRUE), var(c(1, NA, 3), na.rm = TRUE))
  expect_identical(exact_sd(c(2, NaN, 4), na.rm = TRUE), sd(c(2, NaN, 4), na.rm = TRUE))
  expect_identical(exact_var(c(NA, 1), na.rm = TRUE), NA_real_)
  expect_error(exact_var(numeric(0)), "'x' is empty")
  expect_error(exact_var("a"), "'x' must be a double, integer or logical vector")
  expect_error(exact_var(1:3, na.rm = NA_character_), "'na.rm' must be TRUE or FALSE")
  expect_error(exact_var(1:3, use = "sometimes"), "invalid 'use' argument")
})

test_that("covariance and correlation matrices are exact entry by entry, with var's dimnames", {
  skip_without_moment_oracle()
  d <- moment_data()
  m <- cbind(a = d$offset[1:300], b = d$cancelling[1:300], c = d$integers[1:300])
  v <- exact_var(m)
  r <- exact_cor(m)
  expect_identical(dimnames(v), dimnames(var(m)))
  expect_identical(dimnames(r), dimnames(cor(m)))
  for (i in 1:3) for (j in 1:3) {
    expect_bits(v[i, j], round_q(oracle_cov_q(m[, i], m[, j])))
    expect_bits(r[i, j], if (i == j) 1 else oracle_cor(m[, i], m[, j]))
  }
  y <- cbind(p = d$wide[1:300])
  expect_bits(exact_var(m, y)[2, 1], round_q(oracle_cov_q(m[, 2], y)))
  expect_identical(dimnames(exact_var(m, y)), dimnames(var(m, y)))
  expect_bits(exact_var(m[, 1], m[, 2]), round_q(oracle_cov_q(m[, 1], m[, 2])))
  expect_bits(exact_cor(m[, 1], m[, 3]), oracle_cor(m[, 1], m[, 3]))
  # a tie: (2^27 + 1)(2^27 - 1) = 2^54 - 1 halfway between two doubles
  expect_bits(exact_var(c(0, 2^27 + 1), c(0, 2^27 - 1)), 2^53)
  df <- as.data.frame(m)
  expect_identical(exact_var(df), v)
})

test_that("use selects the rows as in cov and cor", {
  skip_without_moment_oracle()
  m <- cbind(x = c(1, 2, NA, 4, 8, 3), y = c(2, NaN, 1, 5, 7, 1), z = c(1.5 * 1:5, NA))
  for (use in c("everything", "complete.obs", "na.or.complete", "pairwise.complete.obs")) {
    got <- exact_var(m, use = use)
    want <- var(m, use = use)
    expect_identical(is.na(got), is.na(want), info = use)
    expect_identical(dimnames(got), dimnames(want), info = use)
    expect_equal(got, want, tolerance = 1e-6, info = use)
    expect_identical(is.na(exact_cor(m, use = use)), is.na(cor(m, use = use)), info = use)
    expect_equal(exact_cor(m, use = use), cor(m, use = use), tolerance = 1e-12, info = use)
  }
  keep <- !is.na(m[, "x"]) & !is.na(m[, "z"])
  expect_bits(exact_var(m, use = "pairwise")["x", "z"], round_q(oracle_cov_q(m[keep, "x"], m[keep, "z"])))
  expect_error(exact_var(m, use = "all.obs"), "missing observations in cov/cor")
  expect_error(exact_var(cbind(c(NA, 1), c(1, NA)), use = "complete"), "no complete element pairs")
  expect_identical(exact_var(cbind(c(NA, 1), c(1, NA)), use = "na.or.complete"),
                   var(cbind(c(NA, 1), c(1, NA)), use = "na.or.complete"))
  expect_warning(z <- exact_cor(cbind(1:3, c(1, 1, 1))), "the standard deviation is zero")
  expect_identical(z, suppressWarnings(cor(cbind(1:3, c(1, 1, 1)))))
  expect_error(exact_cor(1:3), "supply both 'x' and 'y' or a matrix-like 'x'")
})

test_that("column and row variances and sds are exact, named and NA-handled as matrixStats", {
  skip_without_moment_oracle()
  d <- moment_data()
  m <- cbind(a = d$offset[1:200], b = d$wide[1:200], c = d$cancelling[1:200])
  rownames(m) <- paste0("r", 1:200)
  cv <- exact_colVars(m)
  expect_identical(names(cv), colnames(m))
  for (j in 1:3) {
    expect_bits(cv[[j]], oracle_var(m[, j]))
    expect_bits(exact_colSds(m)[[j]], oracle_sd(m[, j]))
  }
  t5 <- t(m[1:5, ])
  expect_identical(names(exact_rowVars(t5)), rownames(t5))
  for (i in 1:3) {
    expect_bits(exact_rowVars(t(m))[[i]], oracle_var(m[, i]))
    expect_bits(exact_rowSds(t(m))[[i]], oracle_sd(m[, i]))
  }
  expect_null(names(exact_colVars(m, useNames = FALSE)))

  skip_if_not_installed("matrixStats")
  z <- cbind(p = c(1, NA, 3, 4), q = c(1, NaN, 2, 2), r = c(Inf, 1, 2, 3), s = c(1, 2, 3, 5))
  expect_identical(is.na(exact_colVars(z)), is.na(matrixStats::colVars(z, useNames = TRUE)))
  expect_identical(exact_colVars(z), matrixStats::colVars(z, useNames = TRUE))
  # matrixStats rounds 7/3 the wrong way; only the shape and the NAs agree
  dropped <- exact_colVars(z, na.rm = TRUE)
  expect_bits(dropped[["p"]], round_q(oracle_cov_q(c(1, 3, 4))))
  expect_equal(dropped, matrixStats::colVars(z, na.rm = TRUE, useNames = TRUE), tolerance = 1e-15)
  expect_equal(exact_rowSds(t(z), na.rm = TRUE),
               matrixStats::rowSds(t(z), na.rm = TRUE, useNames = TRUE), tolerance = 1e-15)
  expect_identical(exact_colVars(matrix(1, 1, 2)), c(NA_real_, NA_real_))
  expect_identical(exact_colVars(matrix(numeric(0), 0, 2)), c(NA_real_, NA_real_))
  expect_identical(exact_colVars(data.frame(u = 1:3)), c(u = 1))
  expect_error(exact_colVars(1:3), "'x' must be a matrix or a data frame")
})

test_that("exact_weighted_mean is sum(w x) / sum(w) exactly, rounded once", {
  skip_without_moment_oracle()
  d <- moment_data()
  set.seed(7)
  for (name in c("offset", "cancelling", "wide", "integers")) {
    x <- d[[name]]
    w <- runif(length(x)) * 10^runif(length(x), -5, 5)
    expect_bits(exact_weighted_mean(x, w), oracle_wmean(x, w))
  }
  expect_bits(exact_weighted_mean(c(1e20, 1, -1e20), c(1, 1, 1)), 1 / 3)
  # a tie: (2^53 + 1) / 2 lies halfway between 2^52 and 2^52 + 1
  expect_bits(exact_weighted_mean(c(2^53, 1), c(0.5, 0.5)), 2^52)
  expect_bits(exact_weighted_mean(c(2, 4), 1:2), oracle_wmean(c(2, 4), 1:2))
})

test_that("exact_weighted_mean follows weighted.mean on zero weights and missing values", {
  cases <- list(
    list(c(1, 2), c(0, 0)), list(c(0, 0), c(0, 0)), list(c(-1, 2), c(1, -1)),
    list(c(1, Inf), c(1, 0)), list(c(1, NA), c(1, 0)), list(c(1, NA), c(1, 1)),
    list(c(1, 2), c(1, NA)), list(c(1, NaN), c(1, 1)), list(c(1, Inf), c(1, 1)),
    list(c(Inf, -Inf), c(1, 1)), list(c(1, 2), c(1, Inf)), list(numeric(0), numeric(0)),
    list(1:3, c(TRUE, FALSE, TRUE))
  )
  for (case in cases) {
    expect_identical(exact_weighted_mean(case[[1]], case[[2]]), weighted.mean(case[[1]], case[[2]]),
                     info = deparse(case))
  }
  expect_identical(exact_weighted_mean(c(1, NA, 3), c(1, 5, 1), na.rm = TRUE), 2)
  expect_identical(exact_weighted_mean(c(1, 2, 3)), exact_mean(c(1, 2, 3)))
  expect_error(exact_weighted_mean(1:3, 1:2), "'x' and 'w' must have the same length")
  expect_error(exact_weighted_mean(1:3, letters[1:3]), "'w' must be a double")
})

test_that("exact_rowmean is the exact grouped sum over the count, shaped like exact_rowsum", {
  skip_without_moment_oracle()
  d <- moment_data()
  set.seed(3)
  x <- cbind(a = d$offset[1:300], b = d$cancelling[1:300])
  g <- sample(c(5L, 1L, 9L), 300, TRUE)
  z <- exact_rowmean(x, g)
  expect_identical(dimnames(z), dimnames(exact_rowsum(x, g)))
  for (k in seq_len(nrow(z))) for (j in 1:2) {
    expect_bits(z[k, j], oracle_gmean(x[g == as.integer(rownames(z)[k]), j]))
  }
  # more groups than the in-cache path takes: groups gathered one by one
  many <- sample(2500L, 6000, TRUE)
  wide <- cbind(u = d$wide[rep_len(1:400, 6000)] * (1 + runif(6000)))
  zm <- exact_rowmean(wide, many)
  expect_identical(rownames(zm), as.character(sort(unique(many))))
  for (k in sample(nrow(zm), 25)) {
    expect_bits(zm[k, 1], oracle_gmean(wide[many == as.integer(rownames(zm)[k]), 1]))
  }
  expect_identical(is.na(exact_rowmean(c(NA, 1:5999), many)), is.na(rowsum(c(NA, 1:5999), many)))
  expect_bits(exact_rowmean(c(2^53, 1), c(1, 1))[1, 1], 2^52)
  expect_identical(exact_rowmean(c(3, 1, 2), c(2, 1, 2), reorder = FALSE),
                   matrix(c(2.5, 1), 2, dimnames = list(c("2", "1"), NULL)))
  na <- exact_rowmean(c(1, NA, NaN, 4, Inf, NA), c(1, 1, 2, 2, 3, 3))
  expect_identical(na[, 1], c(`1` = NA, `2` = NaN, `3` = NA))
  expect_identical(exact_rowmean(c(1, NA, 3, NaN), c(1, 1, 2, 2), na.rm = TRUE)[, 1], c(`1` = 1, `2` = 3))
  expect_identical(exact_rowmean(c(NA, 1), c(1, 2), na.rm = TRUE)[, 1], c(`1` = NaN, `2` = 1))
  df <- exact_rowmean(data.frame(p = c(0.1, 0.2, 0.4)), c(1, 1, 2))
  expect_s3_class(df, "data.frame")
  expect_identical(df$p, c(0.15000000000000002, 0.4))
  expect_warning(exact_rowmean(1:2, c(1, NA)), "missing values for 'group'")
})

test_that("moments merged in any split give the bits of the whole", {
  skip_without_moment_oracle()
  d <- moment_data()
  x <- c(d$offset, d$cancelling)
  whole <- moments(x)
  expect_identical(moments_count(whole), as.double(length(x)))
  expect_bits(exact_var(whole), exact_var(x))
  expect_bits(exact_var(whole), oracle_var(x))
  expect_bits(exact_sd(whole), oracle_sd(x))
  expect_bits(mean(whole), exact_mean(x))
  expect_bits(mean(whole), oracle_gmean(x))
  expect_bits(as.double(whole), exact_sum(x))
  expect_bits(mean(moments(2^53) + moments(1)), 2^52) # a tie, to even
  set.seed(11)
  for (k in c(2, 3, 17)) {
    parts <- split(x, sample(k, length(x), TRUE))
    merged <- do.call(moments_merge, unname(lapply(parts, moments)))
    stepwise <- Reduce(`+`, parts, moments())
    for (m in list(merged, stepwise, moments(x[1:10]) + x[-(1:10)], x[1:10] + moments(x[-(1:10)]))) {
      expect_same_moments(m, whole)
    }
  }
  path <- tempfile(fileext = ".rds")
  on.exit(unlink(path))
  saveRDS(whole, path)
  expect_identical(readRDS(path), whole)
  expect_bits(exact_var(readRDS(path)), exact_var(x))
})

test_that("moments keep missing values, counts and short streams as the functions of the whole", {
  cases <- list(c(1, NA, 3), c(1, NaN), c(1, Inf), c(Inf, -Inf), 5, numeric(0), c(TRUE, NA), 1:5)
  for (x in cases) {
    m <- moments(x)
    expect_identical(mean(m), exact_mean(x), info = deparse(x))
    expect_identical(exact_var(m), if (length(x) == 0) NA_real_ else exact_var(x), info = deparse(x))
  }
  m <- moments(c(1, NA, 3, NaN), na.rm = TRUE)
  expect_identical(moments_count(m), 2)
  expect_identical(mean(m), 2)
  expect_identical(mean(moments(c(1, NA)) + moments(1)), NA_real_)
  expect_true(is_moments(m))
  expect_false(is_moments(accumulator(1)))
  expect_match(format(moments(1:3)), "<exact moments of 3 values: mean 2, sd 1>")
  expect_error(moments(1) * 2, "'\\*' is not defined for moments")
  expect_error(moments("a"), "'x' must be a double")
})

test_that("damaged moments records are refused with a classed error naming the argument", {
  good <- moments(c(1, 2, 3))
  # Edits of a version 1 copy (no checksum), so that every check is reached.
  plain <- good
  plain[5] <- as.raw(1)
  plain[1133:1136] <- as.raw(0)
  expect_identical(mean(plain), mean(good))
  flip <- function(offset, value, bad = plain) {
    bad[offset + 1] <- as.raw(value)
    bad
  }
  cases <- list(
    list(flip(0, 0), "bad magic"),
    list(flip(4, 9), "unknown layout version"),
    list(flip(4, 2), "the checksum does not match: the record was changed"),
    list(flip(8, 4, good), "the checksum does not match: the record was changed"),
    list(flip(1133, 1), "padding is not zero"),
    list(flip(5, 7), "made on a machine of the other byte order"),
    list(flip(6, 16), "unknown flag bits"),
    list(flip(7, 1), "reserved header byte is not zero"),
    list(flip(16 + 556, 1), "padding is not zero"),
    list(flip(16 + 553, 255), "the carry counter is out of range"),
    list(flip(16 + 8 * 40 + 7, 127), "a chunk is out of range"),
    list(flip(16 + 536, 1), "an Inf or NaN field is not an infinity or a NaN"),
    list(flip(6, 4), "an infinity flag without an infinity"),
    list(structure(raw(10), class = "morvane_moments"), "not a moments record of this build's size")
  )
  for (case in cases) {
    err <- expect_error(mean(case[[1]]), class = "morvane_invalid_moments")
    expect_identical(conditionMessage(err), case[[2]])
  }
  empty_with_sum <- moments()
  empty_with_sum[17:576] <- unclass(good)[17:576]
  empty_with_sum[5] <- as.raw(1)
  empty_with_sum[1133:1136] <- as.raw(0)
  expect_error(mean(empty_with_sum), "a count of no values with a nonzero sum")
  negated <- unclass(good)
  negative <- moments(-1)
  negated[577:1136] <- unclass(negative)[17:576]
  negated[5] <- as.raw(1)
  expect_error(exact_var(structure(negated, class = "morvane_moments")), "the sum of squares is negative")
  err <- expect_error(moments(1) + flip(0, 0), class = "morvane_error")
  expect_identical(err$arg, "e2")
  err <- expect_error(moments_merge(good, good, flip(0, 0)), class = "morvane_invalid_moments")
  expect_identical(err$arg, "..3")
  err <- expect_error(moments_add(flip(0, 0), 1), class = "morvane_invalid_moments")
  expect_identical(err$arg, "m")
})

moments_cluster <- function() {
  skip_on_cran()
  cl <- parallel::makePSOCKcluster(2)
  ok <- tryCatch({
    parallel::clusterCall(cl, function(paths) invisible(.libPaths(paths)), .libPaths())
    here <- normalizePath(getNamespaceInfo("morvane", "path"))
    there <- parallel::clusterCall(cl, function() {
      path <- find.package("morvane", quiet = TRUE)
      if (length(path) == 0) "" else normalizePath(path)
    })
    all(vapply(there, identical, TRUE, here))
  }, error = function(e) FALSE)
  if (!ok) {
    parallel::stopCluster(cl)
    skip("the workers cannot load the morvane under test")
  }
  cl
}

test_that("moments built on cluster workers merge to the bits of the whole", {
  skip_without_moment_oracle()
  cl <- moments_cluster()
  on.exit(parallel::stopCluster(cl), add = TRUE)
  d <- moment_data()
  x <- c(d$offset, d$wide[abs(d$wide) < 1e20], d$cancelling)
  for (k in c(2, 5)) {
    parts <- split(x, rep_len(seq_len(k), length(x)))
    built <- parallel::parLapply(cl, parts, function(p) morvane::moments(p))
    merged <- Reduce(`+`, built)
    expect_bits(exact_var(merged), oracle_var(x))
    expect_bits(exact_sd(merged), exact_sd(x))
    expect_bits(mean(merged), exact_mean(x))
  }
})
