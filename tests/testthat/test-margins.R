# The exact sums of the rows of a finite double matrix, as multiple-precision
# numbers. Calls cost far more than their arithmetic, so many short rows are
# added one column at a time across all rows, and long rows one by one.
oracle_exact_rows <- function(m) {
  if (nrow(m) == 0L || ncol(m) <= nrow(m)) {
    acc <- oracle_q(numeric(nrow(m)))
    for (j in seq_len(ncol(m))) acc <- acc + oracle_q(m[, j])
    return(oracle_mpfr(acc))
  }
  do.call(c, lapply(seq_len(nrow(m)), function(i) oracle_exact_sum(m[i, ])))
}

# What the rows of m must give under R's conventions, from one exact pass:
# NA before NaN before opposite infinities before the oracle's value; na.rm
# drops NA and NaN, never infinities; a mean of nothing is NaN.
row_truth <- function(m) {
  m <- matrix(as.double(m), nrow(m))
  any_row <- function(test) rowSums(test) > 0
  list(
    exact = oracle_exact_rows(ifelse(is.finite(m), m, 0)),
    na = any_row(is.na(m) & !is.nan(m)),
    nan = any_row(is.nan(m)),
    pos = any_row(!is.na(m) & m == Inf),
    neg = any_row(!is.na(m) & m == -Inf),
    all = rep(ncol(m), nrow(m)),
    kept = rowSums(!is.na(m))
  )
}

expected_rows <- function(truth, na.rm = FALSE, mean = FALSE) {
  count <- if (na.rm) truth$kept else truth$all
  exact <- if (mean) truth$exact / Rmpfr::mpfr(count, ORACLE_PREC) else truth$exact
  want <- Rmpfr::asNumeric(exact)
  if (mean) want[count == 0] <- NaN
  want[truth$pos] <- Inf
  want[truth$neg] <- -Inf
  want[truth$pos & truth$neg] <- NaN
  if (!na.rm) {
    want[truth$nan] <- NaN
    want[truth$na] <- NA
  }
  want
}

margin_fns <- list(
  colSums = list(fn = exact_colSums, routine = morvane:::C_mrv_colsums, columns = TRUE, mean = FALSE),
  rowSums = list(fn = exact_rowSums, routine = morvane:::C_mrv_rowsums, columns = FALSE, mean = FALSE),
  colMeans = list(fn = exact_colMeans, routine = morvane:::C_mrv_colmeans, columns = TRUE, mean = TRUE),
  rowMeans = list(fn = exact_rowMeans, routine = morvane:::C_mrv_rowmeans, columns = FALSE, mean = TRUE)
)

# All four functions with both na.rm on one matrix, against the oracle.
expect_margins_exact <- function(m) {
  truth <- list(columns = row_truth(t(m)), rows = row_truth(m))
  got <- list()
  want <- list()
  for (name in names(margin_fns)) {
    f <- margin_fns[[name]]
    for (na.rm in c(FALSE, TRUE)) {
      key <- paste0(name, if (na.rm) "(na.rm)")
      got[[key]] <- f$fn(m, na.rm = na.rm)
      want[[key]] <- expected_rows(truth[[if (f$columns) "columns" else "rows"]], na.rm, f$mean)
    }
  }
  expect_all_bits(got, want)
}

# Wide exponents, exact cancellation partners and subnormals: base R's
# extended precision gets such sums wrong, and halfway cases occur.
test_that("the routines follow the documented edge cases", {
  cs <- morvane:::C_mrv_colsums
  rs <- morvane:::C_mrv_rowsums
  cm <- morvane:::C_mrv_colmeans
  rmean <- morvane:::C_mrv_rowmeans
  m32 <- c(0.1, 0.2, 0.3, 1e16, 1, -1e16)
  big <- .Machine$double.xmax
  cases <- list(
    "no columns" = list(cs, numeric(0), 2, 0, FALSE, numeric(0)),
    "no rows: zero sums" = list(cs, numeric(0), 0, 3, FALSE, c(0, 0, 0)),
    "no rows" = list(rs, numeric(0), 0, 2, FALSE, numeric(0)),
    "no columns: zero sums" = list(rs, numeric(0), 3, 0, FALSE, c(0, 0, 0)),
    "no rows: NaN means" = list(cm, numeric(0), 0, 2, FALSE, c(NaN, NaN)),
    "no columns: NaN means" = list(rmean, numeric(0), 2, 0, TRUE, c(NaN, NaN)),
    "3 by 2" = list(cs, m32, 3, 2, FALSE, c(0.6, 1)),
    "its transpose" = list(rs, c(0.1, 1e16, 0.2, 1, 0.3, -1e16), 2, 3, FALSE, c(0.6, 1)),
    "3 by 2 means" = list(cm, m32, 3, 2, FALSE, c(0.2, 1 / 3)),
    "NA in one column" = list(cs, c(1, NA, 2, 4, 5, 6), 3, 2, FALSE, c(NA, 15)),
    "na_rm NA is FALSE" = list(cs, c(1, NA, 2, 4, 5, 6), 3, 2, NA, c(NA, 15)),
    "NA removed" = list(cs, c(1, NA, 2, 4, 5, 6), 3, 2, TRUE, c(3, 15)),
    "NA removed from the count" = list(cm, c(1, NA, 2, 4, 5, 6), 3, 2, TRUE, c(1.5, 5)),
    "NA beats NaN" = list(cs, c(NaN, NA, NA, NaN, 1, NaN, 7, 8), 2, 4, FALSE, c(NA, NA, NaN, 15)),
    "NA and NaN removed" = list(cs, c(NaN, NA, NA, NaN, 1, NaN, 7, 8), 2, 4, TRUE, c(0, 0, 1, 15)),
    "nothing kept: NaN mean" = list(cm, c(NaN, NA, NA, NaN, 1, NaN, 7, 8), 2, 4, TRUE, c(NaN, NaN, 1, 7.5)),
    "rows keep their own flags" = list(rs, c(1, NaN, NA, 2), 2, 2, FALSE, c(NA, NaN)),
    "infinities" = list(cs, c(Inf, 1, Inf, -Inf, -Inf, NaN), 2, 3, FALSE, c(Inf, NaN, NaN)),
    "infinities are never removed" = list(cs, c(Inf, 1, Inf, -Inf, -Inf, NaN), 2, 3, TRUE, c(Inf, NaN, -Inf)),
    "infinite means" = list(rmean, c(Inf, 1, Inf, -Inf, 2, NA), 2, 3, TRUE, c(Inf, -Inf)),
    "opposite infinities under removal" = list(rs, c(Inf, -Inf, -Inf, NA), 2, 2, TRUE, c(NaN, -Inf)),
    "beyond the double range and back" = list(cs, c(big, big, -big, big, big, big), 3, 2, FALSE, c(big, Inf)),
    "divided before rounding" = list(cm, rep(big, 3), 3, 1, FALSE, big),
    "mean rounded once" = list(rmean, c(big, big, big, 1), 2, 2, FALSE, c(big, big / 2)),
    "integer NA" = list(cs, c(1L, NA, 3L, 4L), 2, 2, FALSE, c(NA, 7)),
    "integer NA by rows" = list(rs, c(1L, NA, 3L, 4L), 2, 2, FALSE, c(4, NA)),
    "integer NA removed" = list(rs, c(1L, NA, 3L, 4L), 2, 2, TRUE, c(4, 4)),
    "integer mean" = list(rmean, c(1L, NA, 3L, 4L), 2, 2, TRUE, c(2, 4)),
    "logical" = list(cs, c(TRUE, TRUE, FALSE, NA), 2, 2, FALSE, c(2, NA)),
    "logical mean" = list(cm, c(TRUE, TRUE, FALSE, NA), 2, 2, TRUE, c(1, 0)),
    "beyond the integer range" = list(cs, rep(.Machine$integer.max, 2), 2, 1, FALSE, 2 * .Machine$integer.max),
    "ALTREP, two blocks" = list(cs, 1:10000, 5000, 2, FALSE, c(12502500, 37502500)),
    "nrow truncated" = list(cs, c(1, 2, 3, 4, 5, 6, 7), 2.9, 3, FALSE, c(3, 7, 11)),
    "extra elements unread" = list(rs, c(1, 2, 3, 4, 5, 6, 7), 3, 2, FALSE, c(5, 7, 9)),
    "zero sums are +0" = list(cs, c(-0, -0, 1, -1), 2, 2, FALSE, c(0, 0))
  )
  got <- lapply(cases, function(case) .Call(case[[1]], case[[2]], case[[3]], case[[4]], case[[5]]))
  expect_all_bits(got, lapply(cases, `[[`, 6))
  # No attribute at all, and so no status: nothing overflowed.
  expect_null(unlist(lapply(got, attributes)))
})

test_that("the routines refuse arguments that would reach outside x", {
  bad <- list(
    list(1:4, -1, 2, "'nrow' must not be negative"),
    list(1:4, 2, NA, "'ncol' must not be NA or NaN"),
    list(1:4, NaN, 2, "'nrow' must not be NA or NaN"),
    list(1:4, c(2, 2), 2, "'nrow' must be a single number"),
    list(1:4, numeric(0), 2, "'nrow' must be a single number"),
    list(1:4, 2^60, 1, "'nrow' is too large"),
    list(1:4, 3, 2, "'x' has 4 elements, fewer than nrow \\* ncol = 3 \\* 2"),
    list(1:4, 2^40, 2^40, "'x' has 4 elements, fewer than nrow \\* ncol"),
    list(numeric(0), 1, 1, "'x' has 0 elements"),
    list(letters, 2, 2, "'x' must be a double, integer or logical vector, not of type 'character'"),
    list(list(1, 2), 1, 2, "not of type 'list'"),
    list(1i, 1, 1, "not of type 'complex'"),
    list(NULL, 0, 0, "not of type 'NULL'")
  )
  expect_margin_errors(margin_fns, bad, function(f, case) {
    function() .Call(f$routine, case[[1]], case[[2]], case[[3]], FALSE)
  })
})

test_that("columns of 127, 128 and 5000 rows and blocks of 1025 rows are exact", {
  skip_without_oracle()
  set.seed(20260107)
  for (shape in list(c(127, 3), c(128, 3), c(5000, 2), c(1025, 3))) {
    m <- matrix(draw_values(prod(shape)), shape[1])
    m[, 1] <- sprinkle(m[, 1], 2, c(NA, NaN))
    # Row 1 starts the first block of rows: its flag must not reach row 1025.
    m[1, 2] <- NaN
    expect_margins_exact(m)
  }
})

test_that("each row sum in a block of rows equals that row summed alone", {
  set.seed(20260108)
  m <- matrix(draw_values(1025 * 4), 1025)
  alone <- vapply(seq_len(nrow(m)), function(i) exact_rowSums(m[i, , drop = FALSE]), 0)
  expect_bits(exact_rowSums(m), alone)
})

test_that("seeded random matrices match the oracle for all four margins", {
  skip_without_oracle()
  set.seed(20260109)
  make <- list(
    double = function(n) sprinkle(draw_values(n), max(1, n %/% 10)),
    integer = function(n) {
      x <- sample.int(.Machine$integer.max, n, TRUE) * sample(c(1L, -1L), n, TRUE)
      sprinkle(x, n %/% 10, NA)
    },
    logical = function(n) sample(c(TRUE, FALSE, NA), n, TRUE, prob = c(4, 4, 1))
  )
  for (type in names(make)) {
    for (shape in list(c(1, 1), c(7, 5), c(1, 40), c(40, 1), c(130, 4), c(3, 300))) {
      expect_margins_exact(matrix(make[[type]](prod(shape)), shape[1]))
    }
  }
})

test_that("names, dimensions and dimnames are those of base R", {
  base_fns <- list(colSums = colSums, rowSums = rowSums, colMeans = colMeans, rowMeans = rowMeans)
  named <- matrix(1:6, 2, dimnames = list(c("a", "b"), c("x", "y", "z")))
  half <- matrix(1:6, 2, dimnames = list(NULL, c("x", "y", "z")))
  a3 <- array(1:24, 2:4, dimnames = list(c("a", "b"), NULL, LETTERS[1:4]))
  a4 <- array(as.double(1:120), 2:5, dimnames = list(NULL, letters[1:3], NULL, LETTERS[1:5]))
  frame <- data.frame(p = c(1.5, 2, 3), q = 1:3, r = c(TRUE, NA, FALSE))
  cases <- list(
    list(matrix(1:6, 2), 1), list(named, 1), list(half, 1), list(t(half), 1),
    list(a3, 1), list(a3, 2), list(unname(a3), 2), list(a4, 1), list(a4, 2), list(a4, 3),
    list(frame, 1), list(frame[c(3, 1), ], 1), list(frame[, 0], 1),
    list(matrix(TRUE, 2, 2), 1), list(named[0, ], 1), list(named[, 0], 1),
    list(matrix(numeric(0), 0, 0), 1), list(array(1:8, c(2, 2, 2)), 2L)
  )
  got <- list()
  want <- list()
  for (i in seq_along(cases)) {
    for (name in names(base_fns)) {
      key <- paste(name, i)
      x <- cases[[i]][[1]]
      dims <- cases[[i]][[2]]
      value <- margin_fns[[name]]$fn(x, dims = dims)
      got[[key]] <- list(typeof(value), attributes(value))
      want[[key]] <- list("double", attributes(base_fns[[name]](x, dims = dims)))
    }
  }
  expect_identical(got, want)
})

test_that("arrays, dims and data frames reduce the right values exactly", {
  skip_without_oracle()
  set.seed(20260110)
  a <- array(sprinkle(draw_values(2 * 3 * 4), 3), 2:4)
  by_two <- row_truth(matrix(a, 6))
  got <- list(
    exact_colSums(a, dims = 2),
    exact_rowMeans(a, dims = 2, na.rm = TRUE),
    exact_rowSums(a),
    exact_colSums(data.frame(p = c(1e20, 1, -1e20), q = c(0.1, 0.2, 0.3), r = 1:3))
  )
  want <- list(
    expected_rows(row_truth(t(matrix(a, 6)))),
    expected_rows(by_two, na.rm = TRUE, mean = TRUE),
    expected_rows(row_truth(matrix(a, 2))),
    c(1, 0.6, 6)
  )
  expect_all_bits(got, want)
})

test_that("R-level arguments are checked with clear errors", {
  square <- matrix(1:4, 2)
  bad <- list(
    list(1:3, 1, FALSE, "'x' must be an array of at least two dimensions"),
    list(array(1:3), 1, FALSE, "'x' must be an array of at least two dimensions"),
    list(matrix(letters[1:4], 2), 1, FALSE, "'x' must be a double, integer or logical vector"),
    list(data.frame(a = 1:2, b = c("u", "v")), 1, FALSE, "not of type 'character'"),
    list(square, 0, FALSE, "'dims' must be a whole number from 1 to 1"),
    list(square, 2, FALSE, "'dims' must be a whole number from 1 to 1"),
    list(array(1:8, c(2, 2, 2)), 1.5, FALSE, "'dims' must be a whole number from 1 to 2"),
    list(square, NA, FALSE, "'dims' must be a whole number"),
    list(square, "1", FALSE, "'dims' must be a whole number"),
    list(square, 1:2, FALSE, "'dims' must be a whole number"),
    list(square, 1, "yes", "'na.rm' must be TRUE or FALSE"),
    list(square, 1, c(TRUE, FALSE), "'na.rm' must be TRUE or FALSE")
  )
  expect_margin_errors(margin_fns, bad, function(f, case) {
    function() f$fn(case[[1]], dims = case[[2]], na.rm = case[[3]])
  })
})

# Rows of ordinary doubles are summed without an accumulator when the bounds
# allow it; the rows they cannot settle (NA, NaN, infinities, large
# cancellation, magnitudes near the ends of the double range) still are.
test_that("rows of ordinary doubles match the oracle, settled or not", {
  skip_without_oracle()
  set.seed(20261218)
  n <- 301  # odd: the last row is summed alone
  kinds <- list(
    normal = function(k) rnorm(k),
    uniform = function(k) runif(k),
    wide = function(k) rnorm(k) * 10^runif(k, -20, 20),
    # Short binary fractions: exact sums, and means exactly halfway between
    # two doubles.
    dyadic = function(k) round(rnorm(k) * 2^20) / 2^12,
    cancelling = function(k) {
      x <- rnorm(k) * 2^sample(-30:30, k, TRUE)
      i <- sample(k, k %/% 2)
      x[i] <- -x[sample(k, length(i))]
      x
    }
  )
  for (kind in names(kinds)) {
    for (ncol in c(1, 2, 3, 10, 17)) {
      m <- matrix(kinds[[kind]](n * ncol), n)
      m[cbind(sample(n, 4), sample(ncol, 4, TRUE))] <- c(NA, NaN, Inf, -Inf)
      expect_margins_exact(m)
    }
  }
  # Means exactly halfway between two doubles (1 + 2^-53, 1 + 3 * 2^-53),
  # and rows that no bound settles: zeros of both signs, sums far below the
  # largest value, subnormals, magnitudes beyond 2^800.
  ten <- function(...) c(..., rep(0, 10 - length(c(...))))
  special <- rbind(
    ten(10, 5 * 2^-52), ten(10, 15 * 2^-52), -ten(10, 5 * 2^-52), ten(5, 5, 5 * 2^-52),
    ten(0), ten(-0, -0), ten(1e16, 1, -1e16), ten(2^-1074, 3 * 2^-1074, -2^-1074),
    ten(1e300, -1e300, 1e-300), ten(1e250, 3, -1e250), ten(.Machine$double.xmax, 1)
  )
  expect_margins_exact(special)
})

test_that("rows of more than 2^20 doubles are summed through accumulators", {
  # Every partial sum is exact here, so the values are known.
  long <- c(1e16, 1, -1e16, rep(0.5, 2^20 - 2))
  m <- rbind(long, -long, deparse.level = 0)
  expect_bits(exact_rowSums(m), c(2^19, -2^19))
  expect_bits(exact_rowMeans(m), c(2^19, -2^19) / (2^20 + 1))
})

test_that("rows wider than a stretch between interrupt checks are summed over all their columns", {
  ncol <- 2^20 + 3
  x <- matrix(1, 4, ncol)
  x[, 1] <- 1e20
  x[, ncol] <- -1e20 # the exact rows: ncol - 2 ones
  x[2, 5] <- NA
  x[3, 2^20 + 1] <- Inf
  x[4, 7] <- 0.5
  sums <- c(ncol - 2, NA, Inf, ncol - 2.5)
  expect_identical(exact_rowSums(x), sums)
  expect_identical(exact_rowSums(x, na.rm = TRUE)[2], ncol - 3)
  expect_identical(exact_rowMeans(x)[c(1, 4)], sums[c(1, 4)] / ncol)
})

test_that("wide-range rows and columns are the oracle's", {
  skip_without_oracle()
  # Values over the whole exponent range, and rows and columns at ties,
  # settled by the cascades or left to the accumulators.
  set.seed(30)
  m <- matrix(rnorm(600) * 10^runif(600, -300, 300), 40, 15)
  m[1, ] <- c(1, 2^-53, rep(0, 13))
  m[2, ] <- c(1, 2^-53, 2^-1074, rep(0, 12))
  m[3, ] <- c(.Machine$double.xmax, .Machine$double.xmax, -.Machine$double.xmax, rep(0, 12))
  m[, 4] <- c(1, 2^-53, rep(0, 38))
  m[, 5] <- c(3 * 2^-1074, -2^-1074, rep(0, 38))
  rows <- lapply(seq_len(nrow(m)), function(i) m[i, ])
  cols <- lapply(seq_len(ncol(m)), function(j) m[, j])
  expect_bits(exact_rowSums(m), vapply(rows, oracle_sum, 0))
  expect_bits(exact_rowMeans(m), vapply(rows, oracle_mean, 0))
  expect_bits(exact_colSums(m), vapply(cols, oracle_sum, 0))
  expect_bits(exact_colMeans(m), vapply(cols, oracle_mean, 0))
})
