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
  expect_identical(exact_var(numeric(0)), var(numeric(0))) # NA, as var() gives it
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
    # The accumulator verbs take moments objects too.
    as_accumulators <- do.call(acc_merge, unname(lapply(parts, function(p) acc_add(moments(), p))))
    for (m in list(merged, stepwise, as_accumulators, moments(x[1:10]) + x[-(1:10)], x[1:10] + moments(x[-(1:10)]))) {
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
  expect_identical(length(unclass(good)), 2256L)
  # Edits of a version 1 copy (the 1136 bytes of the releases before, no
  # checksum), so that every check is reached.
  as_plain <- function(m) {
    bytes <- unclass(m)[1:1136]
    bytes[5] <- as.raw(1)
    bytes[1133:1136] <- as.raw(0)
    structure(bytes, class = "morvane_moments")
  }
  plain <- as_plain(good)
  expect_identical(mean(plain), mean(good))
  expect_identical(exact_var(plain), exact_var(good))
  flip <- function(offset, value, bad = plain) {
    bad[offset + 1] <- as.raw(value)
    bad
  }
  cases <- list(
    list(flip(0, 0), "bad magic"),
    list(flip(4, 9), "unknown layout version"),
    list(flip(4, 3), "not a moments record of this build's size"),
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
  empty_with_sum <- as_plain(moments())
  empty_with_sum[17:576] <- unclass(good)[17:576]
  expect_error(mean(empty_with_sum), "a count of no values with a nonzero sum")
  negated <- as_plain(good)
  negated[577:1132] <- unclass(moments(-1))[17:572]
  expect_error(exact_var(negated), "the sum of squares is negative")
  err <- expect_error(moments(1) + flip(0, 0), class = "morvane_error")
  expect_identical(err$arg, "e2")
  err <- expect_error(moments_merge(good, good, flip(0, 0)), class = "morvane_invalid_moments")
  expect_identical(err$arg, "..3")
  err <- expect_error(moments_add(flip(0, 0), 1), class = "morvane_invalid_moments")
  expect_identical(err$arg, "m")
})

# CRC-32C (the records' checksum), bit by bit, for records forged with a
# correct checksum.
crc32c <- function(bytes) {
  xor32 <- function(a, b) {
    bitwXor(a %/% 65536, b %/% 65536) * 65536 + bitwXor(a %% 65536, b %% 65536)
  }
  table <- vapply(0:255, function(n) {
    for (k in 1:8) n <- if (n %% 2 == 1) xor32(n %/% 2, 0x82F63B78) else n %/% 2
    n
  }, 0)
  crc <- 0xFFFFFFFF
  for (b in as.integer(bytes)) crc <- xor32(crc %/% 256, table[bitwXor(crc %% 256, b) + 1])
  xor32(crc, 0xFFFFFFFF)
}
with_checksum <- function(bytes) {
  crc <- crc32c(bytes[1:2252])
  bytes[2253:2256] <- as.raw((crc %/% 256^(0:3)) %% 256)
  structure(bytes, class = "morvane_moments")
}

test_that("forged moments records are refused even with a correct checksum", {
  good <- unclass(moments(c(1, 2, 3)))
  expect_identical(exact_var(with_checksum(good)), 1)
  count <- function(bytes) { good[9:16] <- as.raw(bytes); good }
  cases <- list(
    list("squares zeroed", replace(good, 577:(576 + 536), as.raw(0)),
         "the sums are not those of any values"),
    list("count 2^53 + 1", count(c(1, rep(0, 5), 0x20, 0)), "the count is above 2\\^53"),
    list("count 2^64 - 1", count(rep(0xFF, 8)), "the count is above 2\\^53"),
    list("count 1", count(c(1, rep(0, 7))), "the sums are not those of any values")
  )
  for (case in cases) {
    err <- expect_error(exact_var(with_checksum(case[[2]])), class = "morvane_invalid_moments",
                        info = case[[1]])
    expect_match(conditionMessage(err), case[[3]], info = case[[1]])
  }
  # 2^53 values is the most a moments object holds, as for an accumulator.
  most <- with_checksum(count(c(rep(0, 6), 0x20, 0)))
  expect_identical(moments_count(most), 2^53)
  expect_error(moments_merge(most, moments(1)), "the count is above 2\\^53",
               class = "morvane_invalid_moments")
})

test_that("every moment is exact at every scale, squares and products beyond the doubles or below them", {
  skip_without_moment_oracle()
  base_x <- c(1, 3.5, -2, 7.25, 0.1)
  base_y <- c(2, 1, 4.5, -3, 0.3)
  scales <- 10^seq(-300, 300, by = 25)
  for (i in seq_along(scales)) {
    x <- base_x * scales[i]
    y <- base_y * rev(scales)[i]
    w <- abs(y)
    info <- sprintf("x at %g, y at %g", scales[i], rev(scales)[i])
    expect_bits(exact_var(x), oracle_var(x))
    expect_bits(exact_sd(x), oracle_sd(x))
    expect_bits(exact_var(x, y), round_q(oracle_cov_q(x, y)))
    r <- exact_cor(x, y)
    expect_bits(r, oracle_cor(x, y))
    expect_true(abs(r) <= 1, info = info)
    expect_bits(exact_weighted_mean(x, w), oracle_wmean(x, w))
    m <- cbind(x, y)
    expect_bits(exact_colVars(m), c(x = oracle_var(x), y = oracle_var(y)))
    expect_bits(exact_colSds(m), c(x = oracle_sd(x), y = oracle_sd(y)))
    expect_bits(exact_rowVars(t(m)), c(x = oracle_var(x), y = oracle_var(y)))
    expect_bits(exact_rowSds(t(m)), c(x = oracle_sd(x), y = oracle_sd(y)))
    merged <- moments(x[1:2]) + moments(x[3:5])
    expect_bits(exact_var(merged), oracle_var(x))
    expect_bits(exact_sd(merged), oracle_sd(x))
  }
})

test_that("the moments once lost to underflow or overflow are the oracle's", {
  skip_without_moment_oracle()
  # (Under valgrind R reads a literal through doubles, not long doubles:
  # the oracle then has the value of the values as read.)
  expect_bits(exact_var(c(2e154, 1e154)), oracle_var(c(2e154, 1e154)))
  if (!under_valgrind()) expect_identical(exact_var(c(2e154, 1e154)), 5e307)
  expect_bits(exact_sd(c(1e-170, 3e-170)), oracle_sd(c(1e-170, 3e-170)))
  expect_bits(exact_var(c(2^-600, 0)), 0)  # 2^-1201: below the subnormals
  expect_bits(exact_sd(c(2^-600, 0)), oracle_sd(c(2^-600, 0)))
  expect_bits(exact_sd(c(1e-160, 0)), oracle_sd(c(1e-160, 0)))
  for (k in c(1e-200, 1e-162, 1e200)) {
    y <- c(1, 3, 2, 5) * k
    expect_bits(exact_cor(1:4, y), oracle_cor(1:4, y))
  }
  expect_identical(exact_cor(c(1e-160, 3.3e-161), c(1e-155, -2e-157)), 1)
  expect_bits(exact_weighted_mean(c(3e-200, 5e-200), c(1e-200, 3e-200)),
              oracle_wmean(c(3e-200, 5e-200), c(1e-200, 3e-200)))
  expect_identical(exact_weighted_mean(c(1e300, 1e300), c(1e300, 1e300)), 1e300)
  # Threads cut the bands' sums too: the same bits for every count.
  set.seed(3)
  x <- c(rnorm(4e4) * 1e200, rnorm(4e4) * 1e-200)
  want_var <- oracle_var(x)
  want_wmean <- oracle_wmean(x, abs(x) + 1e-300)
  for (t in test_thread_counts()) {
    expect_bits(exact_var(x, nthreads = t), want_var)
    expect_bits(exact_weighted_mean(x, abs(x) + 1e-300, nthreads = t), want_wmean)
  }
  # Once a value is not finite, weighted means follow base R's division of
  # its two sums, in which a product beyond the doubles is an infinity.
  expect_identical(exact_weighted_mean(c(1e300, -Inf), c(1e300, 1)), NaN)
})

test_that("moments built on cluster workers merge to the bits of the whole", {
  skip_without_moment_oracle()
  cl <- start_cluster()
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

# Threads. Long inputs are a block of values repeated among a few special
# ones and shuffled, so that the oracle works on the multiset (each distinct
# part once, times its count) while the threads cut the vector anywhere.
moment_thread_counts <- test_thread_counts()
# Enough values for 7 threads to take a part each.
THREADED_LENGTH <- 7 * 32768 + 1

repeated_case <- function(block, specials, y_block = block, y_specials = specials) {
  k <- ceiling((THREADED_LENGTH - length(specials)) / length(block))
  order <- sample.int(k * length(block) + length(specials))
  list(x = c(rep(block, k), specials)[order], y = c(rep(y_block, k), y_specials)[order],
       parts = list(block = list(block, y_block, k), specials = list(specials, y_specials, 1)))
}

# The exact (n sum(xy) - sum(x) sum(y)) / (n (n - 1)) of a repeated case.
oracle_cov_parts <- function(parts, same = FALSE) {
  n <- 0
  sx <- sy <- sxy <- gmp::as.bigq(0)
  for (p in parts) {
    qx <- gmp::as.bigq(as.double(p[[1]]))
    qy <- if (same) qx else gmp::as.bigq(as.double(p[[2]]))
    n <- n + p[[3]] * length(p[[1]])
    sx <- sx + p[[3]] * sum(qx)
    sy <- sy + p[[3]] * sum(qy)
    sxy <- sxy + p[[3]] * sum(qx * qy)
  }
  (n * sxy - sx * sy) / (n * (n - 1))
}

threaded_cases <- function() {
  set.seed(20261219)
  a <- 2^27 + 1
  list(
    offset = repeated_case(1e15 + rnorm(997), c(1e15, 1e15 + 0.5), 1e-3 * rnorm(997), c(0, 1)),
    cancelling = repeated_case(rnorm(1009), c(1e20, -1e20, 1e10, -1e10, 3), rnorm(1009),
                               c(-1e20, 1e20, 2, -2, 1e5)),
    wide = repeated_case(sample(c(-1, 1), 499, TRUE) * 10^runif(499, -140, 150), c(1e150, -1e-150),
                         10^runif(499, -100, 100), c(1, -1e140)),
    # x: the sum of squares 2 (a^2 + 1) is halfway between two doubles.
    tie = repeated_case(0, c(a, -a, 1, -1), 1, c(a, 1, -a, 3))
  )
}

test_that("variances, sds and correlations of long vectors are the oracle's for every thread count", {
  skip_without_moment_oracle()
  for (name in names(threaded_cases())) {
    case <- threaded_cases()[[name]]
    var_q <- oracle_cov_parts(case$parts, same = TRUE)
    var_y <- oracle_cov_parts(lapply(case$parts, function(p) list(p[[2]], p[[2]], p[[3]])), TRUE)
    cov_q <- oracle_cov_parts(case$parts)
    want_cor <- Rmpfr::asNumeric(Rmpfr::mpfr(cov_q, MOMENT_PREC) /
                                   sqrt(Rmpfr::mpfr(var_q * var_y, MOMENT_PREC)))
    for (t in moment_thread_counts) {
      info <- paste(name, t, "threads")
      expect_bits(exact_var(case$x, nthreads = t), round_q(var_q))
      expect_bits(exact_sd(case$x, nthreads = t), sqrt_q(var_q))
      expect_bits(exact_var(case$x, case$y, nthreads = t), round_q(cov_q))
      expect_bits(exact_cor(case$x, case$y, nthreads = t), want_cor)
      expect_bits(exact_colVars(cbind(case$x, case$x), nthreads = t), rep(round_q(var_q), 2))
    }
  }
  tie <- threaded_cases()$tie
  # The tie rounds to even: 2^54 + 2^28 over (n - 1) / 4, not the next double.
  expect_bits(exact_var(tie$x, nthreads = 7), (2^54 + 2^28) / ((length(tie$x) - 1) / 2))
})

test_that("missing values and infinities give one-thread results on threads", {
  case <- threaded_cases()$offset
  x <- case$x
  for (t in moment_thread_counts) {
    for (at in c(1, length(x) %/% 2, length(x))) {
      with_na <- replace(x, at, NA)
      expect_identical(exact_var(with_na, nthreads = t), NA_real_)
      expect_identical(exact_sd(replace(x, at, NaN), nthreads = t), NA_real_)
      expect_identical(exact_var(replace(x, at, Inf), nthreads = t), NaN)
      # A square beyond the doubles is exact: the variance is Inf.
      expect_identical(exact_var(replace(x, at, 1e300), nthreads = t), Inf)
      expect_identical(exact_var(with_na, na.rm = TRUE, nthreads = t),
                       exact_var(x[-at], nthreads = 1))
      expect_identical(exact_cor(with_na, case$y, use = "pairwise", nthreads = t),
                       exact_cor(x[-at], case$y[-at], nthreads = 1))
      expect_identical(exact_weighted_mean(with_na, case$y, na.rm = TRUE, nthreads = t),
                       exact_weighted_mean(x[-at], case$y[-at], nthreads = 1))
    }
    expect_identical(exact_weighted_mean(replace(x, 9, Inf), replace(x, 10, 0), nthreads = t),
                     Inf)
    expect_identical(exact_weighted_mean(c(x, Inf), c(x, 0), nthreads = t),
                     exact_weighted_mean(x, x, nthreads = 1))
    expect_identical(exact_var(as.integer(replace(seq_along(x), 5, NA)), nthreads = t), NA_real_)
  }
})

test_that("weighted means of long vectors are the oracle's for every thread count", {
  skip_without_moment_oracle()
  for (name in names(threaded_cases())) {
    case <- threaded_cases()[[name]]
    num <- gmp::as.bigq(0)
    den <- gmp::as.bigq(0)
    for (p in case$parts) {
      qw <- gmp::as.bigq(as.double(p[[2]]))
      num <- num + p[[3]] * sum(gmp::as.bigq(as.double(p[[1]])) * qw)
      den <- den + p[[3]] * sum(qw)
    }
    for (t in moment_thread_counts) {
      expect_bits(exact_weighted_mean(case$x, case$y, nthreads = t), round_q(num / den))
    }
  }
})

test_that("column and row spreads and covariance matrices are the same bits for every thread count", {
  skip_without_moment_oracle()
  set.seed(20261220)
  # Four distinct columns (offset, cancelling, wide, integers), repeated: the
  # oracle forms each once.
  n <- 1000
  distinct <- cbind(1e15 + rnorm(n), sample(c(1e20, -1e20, rnorm(n - 2))),
                    sample(c(-1, 1), n, TRUE) * 10^runif(n, -140, 150), sample(-1e6:1e6, n))
  distinct[17, 2] <- NA
  pick <- rep(1:4, 60)
  m <- distinct[, pick]
  dimnames(m) <- list(paste0("r", seq_len(n)), paste0("c", seq_along(pick)))
  want_all <- sapply(1:4, function(j) oracle_var(distinct[, j]))
  want_all[2] <- NA
  want_rm <- sapply(1:4, function(j) oracle_var(stats::na.omit(distinct[, j])))
  want_sd <- sapply(1:4, function(j) oracle_sd(stats::na.omit(distinct[, j])))
  # Rows: the transpose, and an integer matrix for the int loader.
  ints <- matrix(sample(-1e6:1e6, 2000 * 150, TRUE), 2000)
  int_rows <- exact_rowVars(ints, nthreads = 1)
  for (t in moment_thread_counts) {
    expect_bits(exact_colVars(m, nthreads = t), stats::setNames(want_all[pick], colnames(m)))
    expect_bits(exact_colSds(m, na.rm = TRUE, nthreads = t),
                stats::setNames(want_sd[pick], colnames(m)))
    expect_bits(exact_rowVars(t(m), na.rm = TRUE, nthreads = t),
                stats::setNames(want_rm[pick], colnames(m)))
    expect_bits(exact_rowVars(ints, nthreads = t), int_rows)
    cv <- exact_var(m[, 1:12], use = "pairwise", nthreads = t)
    expect_identical(dimnames(cv), list(colnames(m)[1:12], colnames(m)[1:12]))
    expect_bits(cv[1, 4], oracle_cov_q(distinct[, 1], distinct[, 4]) |> round_q())
    expect_bits(cv[3, 3], want_all[3])
    expect_bits(cv[2, 6], oracle_var(stats::na.omit(distinct[, 2])))
    expect_identical(exact_cor(m[, 1:12], nthreads = t), exact_cor(m[, 1:12], nthreads = 1))
  }
  # Long columns: each cut among the threads.
  offset <- threaded_cases()$offset
  long <- cbind(offset$x, offset$y)
  long[10, 2] <- NA
  for (t in moment_thread_counts) {
    expect_bits(exact_colVars(long, nthreads = t),
                c(round_q(oracle_cov_parts(offset$parts, TRUE)), NA))
    expect_identical(exact_rowSds(t(long), nthreads = t), exact_colSds(long, nthreads = 1))
    expect_identical(exact_cor(long, use = "complete", nthreads = t),
                     exact_cor(long[-10, ], nthreads = 1))
  }
})

test_that("nthreads is checked", {
  for (bad in list(0, -1, NA, 1.5, "2", c(1, 2))) {
    expect_error(exact_var(1:3, nthreads = bad), class = "morvane_error_argument")
    expect_error(exact_colVars(matrix(1:4, 2), nthreads = bad), class = "morvane_error_argument")
    expect_error(exact_weighted_mean(1:3, 1:3, nthreads = bad), class = "morvane_error_argument")
  }
})

# integer64 values from their decimal strings, so that the oracle reads
# them exactly (beyond 2^53 no double holds them).
oracle_int64_var <- function(digits, root = FALSE) {
  q <- gmp::as.bigq(gmp::as.bigz(digits))
  n <- length(q)
  v <- (n * sum(q * q) - sum(q)^2) / (n * (n - 1))
  if (root) sqrt_q(v) else round_q(v)
}

test_that("integer64 variances and sds are those of the exact integers", {
  skip_without_moment_oracle()
  skip_if_not_installed("bit64")
  cases <- list(
    beyond_2_53 = c("9007199254740993", "9007199254740995", "9007199254740998", "9007199254741004"),
    extremes = c("9223372036854775807", "-9223372036854775807", "1", "0", "-3"),
    offset = as.character(bit64::as.integer64("4611686018427387904") + bit64::as.integer64(1:50)),
    small = c("1", "2", "4")
  )
  for (name in names(cases)) {
    digits <- cases[[name]]
    x <- bit64::as.integer64(digits)
    expect_bits(exact_var(x), oracle_int64_var(digits))
    expect_bits(exact_sd(x), oracle_int64_var(digits, root = TRUE))
    expect_bits(exact_var(c(x, NA), na.rm = TRUE), oracle_int64_var(digits))
    expect_identical(exact_var(c(x, NA)), NA_real_)
  }
  expect_error(exact_var(bit64::as.integer64(c(1, NA)), use = "all.obs"), "missing observations")
  expect_identical(exact_var(bit64::as.integer64(1)), NA_real_)

  # Matrices (an integer64 vector with a dim) and data frames of integer64
  # columns: column and row spreads, named as for doubles.
  d <- cases$beyond_2_53
  m <- bit64::as.integer64(c(d, rev(d), NA, d[-1]))
  dim(m) <- c(4, 3)
  dimnames(m) <- list(paste0("r", 1:4), c("a", "b", "c"))
  want <- c(a = oracle_int64_var(d), b = oracle_int64_var(d), c = NA)
  expect_bits(exact_colVars(m), want)
  want["c"] <- oracle_int64_var(d[-1])
  expect_bits(exact_colVars(m, na.rm = TRUE), want)
  expect_bits(exact_colSds(data.frame(a = m[, 1], b = m[, 2])),
              c(a = oracle_int64_var(d, TRUE), b = oracle_int64_var(d, TRUE)))
  expect_bits(exact_rowVars(m, na.rm = TRUE)[["r4"]],
              oracle_int64_var(c(d[4], d[1], d[4])))
  # On threads: the bits of one thread, and of the oracle.
  long <- rep(bit64::as.integer64(d), 60000)
  for (t in moment_thread_counts) {
    expect_bits(exact_var(long, nthreads = t), round_q(oracle_cov_parts(list(list(
      as.double(gmp::as.bigz(d) - gmp::as.bigz(d[1])), NULL, 60000)), same = TRUE)))
  }
})

# The exact covariance of two columns of decimal strings or doubles.
oracle_int64_cov <- function(a, b) {
  qa <- if (is.character(a)) gmp::as.bigq(gmp::as.bigz(a)) else gmp::as.bigq(a)
  qb <- if (is.character(b)) gmp::as.bigq(gmp::as.bigz(b)) else gmp::as.bigq(b)
  n <- length(qa)
  (n * sum(qa * qb) - sum(qa) * sum(qb)) / (n * (n - 1))
}

test_that("integer64 covariances and correlations are those of the exact integers", {
  skip_without_moment_oracle()
  skip_if_not_installed("bit64")
  d <- c("9007199254740993", "9007199254740995", "1", "7", "-9223372036854775807")
  e <- c("3", "9007199254740999", "-5", "4611686018427387905", "2")
  x <- bit64::as.integer64(d)
  z <- bit64::as.integer64(e)
  y <- c(1, 2, 4, 8, 0.5)
  cor_q <- function(a, b) {
    Rmpfr::asNumeric(Rmpfr::mpfr(oracle_int64_cov(a, b), MOMENT_PREC) /
                       sqrt(Rmpfr::mpfr(oracle_int64_cov(a, a) * oracle_int64_cov(b, b), MOMENT_PREC)))
  }
  expect_bits(exact_var(x, y), round_q(oracle_int64_cov(d, y)))
  expect_bits(exact_var(y, x), round_q(oracle_int64_cov(y, d)))
  expect_bits(exact_cor(x, z), cor_q(d, e))
  m <- c(x, z)
  dim(m) <- c(5, 2)
  colnames(m) <- c("x", "z")
  cv <- exact_var(m)
  expect_identical(dimnames(cv), list(c("x", "z"), c("x", "z")))
  expect_bits(as.vector(cv), round_q(c(oracle_int64_cov(d, d), oracle_int64_cov(d, e),
                                       oracle_int64_cov(e, d), oracle_int64_cov(e, e))))
  expect_bits(exact_cor(data.frame(x = x, z = z))[1, 2], cor_q(d, e))
  # Missing values: NA, complete rows, pairwise rows.
  xn <- x
  xn[2] <- NA
  expect_identical(exact_var(xn, y), NA_real_)
  expect_bits(exact_var(xn, y, use = "complete"), round_q(oracle_int64_cov(d[-2], y[-2])))
  expect_bits(exact_cor(xn, z, use = "pairwise"), cor_q(d[-2], e[-2]))
  expect_error(exact_cor(xn, z, use = "all.obs"), "missing observations")
  # On threads, the bits of the oracle: k copies of the rows scale every
  # covariance by k (n - 1) / (n k - 1) and leave the correlation alone.
  k <- 50000
  long_x <- rep(x, k)
  long_z <- rep(z, k)
  scale <- gmp::as.bigq(k * 4, k * 5 - 1)
  for (t in moment_thread_counts) {
    expect_bits(exact_cor(long_x, long_z, nthreads = t), cor_q(d, e))
    expect_bits(exact_var(long_x, rep(y, k), nthreads = t), round_q(oracle_int64_cov(d, y) * scale))
    expect_bits(exact_var(cbind(a = long_x, b = long_z), nthreads = t)[1, 2],
                round_q(oracle_int64_cov(d, e) * scale))
  }
})

test_that("Matrix objects: spreads from the stored entries, the same bits as the dense matrix", {
  skip_if_not_installed("Matrix")
  set.seed(20261221)
  dense <- matrix(0, 40, 7, dimnames = list(NULL, letters[1:7]))
  dense[sample(length(dense), 90)] <- c(1e15 + rnorm(60), 1e20, -1e20, rnorm(28))
  dense[3, 2] <- NA
  dense[, 5] <- 0
  sparse <- methods::as(dense, "CsparseMatrix")
  triplet <- methods::as(sparse, "TsparseMatrix")
  general <- methods::as(Matrix::Matrix(dense, sparse = FALSE), "generalMatrix")
  for (obj in list(sparse, triplet, general)) {
    for (na.rm in c(FALSE, TRUE)) {
      expect_identical(exact_colVars(obj, na.rm = na.rm), exact_colVars(dense, na.rm = na.rm))
      expect_identical(exact_rowSds(obj, na.rm = na.rm), exact_rowSds(dense, na.rm = na.rm))
      expect_identical(exact_sd(obj, na.rm = na.rm), exact_sd(dense, na.rm = na.rm))
    }
    expect_identical(exact_cor(obj[, c(1, 3, 4)]), exact_cor(dense[, c(1, 3, 4)]))
  }
  # A pattern matrix: its entries are ones.
  pattern <- methods::as(sparse != 0, "nMatrix")
  expect_identical(exact_colVars(pattern), exact_colVars(as.matrix(pattern) + 0))
  # Duplicated triplet entries stand for their sum.
  dup <- Matrix::sparseMatrix(i = c(1, 1, 2), j = c(1, 1, 1), x = c(1, 2, 5), dims = c(3, 1),
                              repr = "T")
  expect_identical(exact_colVars(dup), exact_var(c(3, 5, 0)))
})

test_that("sparse spreads are the oracle's on threads, implicit zeros counted", {
  skip_without_moment_oracle()
  skip_if_not_installed("Matrix")
  set.seed(20261222)
  stored <- c(1e15 + rnorm(997), 1e20, -1e20, 3)
  n <- 40 * THREADED_LENGTH
  s <- Matrix::sparseMatrix(i = sample.int(n, 250000), j = rep(1, 250000),
                            x = rep(stored, 250), dims = c(n, 1))
  v <- rep(stored, 250)
  qx <- gmp::as.bigq(stored)
  want <- round_q((n * 250 * sum(qx * qx) - (250 * sum(qx))^2) / (gmp::as.bigq(n) * (n - 1)))
  for (t in moment_thread_counts) {
    expect_bits(exact_colVars(s, nthreads = t), want)
    expect_bits(exact_sd(s, nthreads = t), exact_colSds(s, nthreads = 1))
  }
  expect_bits(exact_colVars(s, nthreads = 1), want)
})

test_that("integer64 weighted means are those of the exact integers", {
  skip_without_moment_oracle()
  skip_if_not_installed("bit64")
  d <- c("9007199254740993", "3", "-9007199254740995", "0")
  x <- bit64::as.integer64(d)
  qx <- gmp::as.bigq(gmp::as.bigz(d))
  w <- c(1, 2, 3, 0.25)
  qw <- gmp::as.bigq(w)
  expect_bits(exact_weighted_mean(x, w), round_q(sum(qx * qw) / sum(qw)))
  # Integer weights, with a zero one left out.
  wi <- bit64::as.integer64(c("4611686018427387905", "0", "-3", "1"))
  qwi <- gmp::as.bigq(gmp::as.bigz(c("4611686018427387905", "0", "-3", "1")))
  expect_bits(exact_weighted_mean(x, wi), round_q(sum(qx * qwi) / sum(qwi)))
  expect_bits(exact_weighted_mean(c(0.5, 2, 4, 8), wi),
              round_q(sum(gmp::as.bigq(c(0.5, 2, 4, 8)) * qwi) / sum(qwi)))
  # Missing values: dropped with na.rm, else NA; an infinite weight as for doubles.
  xn <- x
  xn[2] <- NA
  expect_identical(exact_weighted_mean(xn, w), NA_real_)
  expect_bits(exact_weighted_mean(xn, w, na.rm = TRUE),
              round_q(sum(qx[-2] * qw[-2]) / sum(qw[-2])))
  rounded <- round_q(qx)
  expect_identical(exact_weighted_mean(x, c(Inf, 1, 1, 1)),
                   exact_weighted_mean(rounded, c(Inf, 1, 1, 1)))
  # On threads: k copies leave the quotient alone.
  for (t in moment_thread_counts) {
    expect_bits(exact_weighted_mean(rep(x, 60000), rep(w, 60000), nthreads = t),
                round_q(sum(qx * qw) / sum(qw)))
  }
})
