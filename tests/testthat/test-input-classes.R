# The classes R users pass, through every function they apply to: values
# against gmp and Rmpfr, classes and shapes against bit64 and base R.

skip_without_int64_oracle <- function() {
  skip_if_not_installed("bit64")
  skip_if_not_installed("gmp")
  skip_without_oracle()
}

i64 <- function(...) bit64::as.integer64(c(...))

# The integers an integer64 vector holds, exactly, NA as NA.
bigz_of <- function(x) gmp::as.bigz(as.character(x))

INT64_MAX <- gmp::as.bigz("9223372036854775807")

# An exact integer as integer64: NA when it does not fit in 64 bits (the
# minimum value is NA).
as_int64 <- function(z) {
  if (is.na(z) || abs(z) > INT64_MAX) bit64::NA_integer64_ else bit64::as.integer64(as.character(z))
}

# The oracle's sum of the values kept: NA when an NA is kept.
oracle_int_sum <- function(x, na.rm) {
  z <- bigz_of(x)
  if (!na.rm && any(is.na(z))) return(NA)
  z <- z[!is.na(z)]
  if (length(z) == 0L) gmp::as.bigz(0) else sum(z)
}

oracle_int_mean <- function(x, na.rm) {
  s <- oracle_int_sum(x, na.rm)
  if (is.na(s)) return(NA_real_)
  n <- sum(!is.na(bigz_of(x)))
  if (n == 0L) return(NaN)
  Rmpfr::asNumeric(Rmpfr::mpfr(s, ORACLE_PREC) / n)
}

int64_fixtures <- function() {
  set.seed(20261218)
  random <- bit64::as.integer64(sprintf("%.0f", round(runif(40, -2^62, 2^62))))
  list(
    small = i64(1, 2, 3, -7),
    "beyond doubles" = i64("9007199254740993", "-36028797018963971", "9223372036854775807", "3"),
    "sum overflows" = i64("9223372036854775807", "1", "5"),
    "back into range" = i64("9223372036854775807", "9223372036854775807", "-9223372036854775807", "-1"),
    "negative overflow" = i64("-9223372036854775807", "-2"),
    "with NA" = i64(5, NA, "-4611686018427387904", 2),
    "only NA" = bit64::as.integer64(c(NA, NA)),
    empty = bit64::integer64(0),
    random = random
  )
}

test_that("integer64 sums, means and running sums are the exact integers", {
  skip_without_int64_oracle()
  for (name in names(fx <- int64_fixtures())) {
    x <- fx[[name]]
    for (na.rm in c(FALSE, TRUE)) {
      label <- paste(name, na.rm)
      s <- oracle_int_sum(x, na.rm)
      want <- as_int64(s)
      overflow <- !is.na(s) && abs(s) > INT64_MAX
      if (overflow) {
        expect_warning(got <- exact_sum(x, na.rm = na.rm), class = "morvane_int64_overflow")
      } else {
        expect_silent(got <- exact_sum(x, na.rm = na.rm))
      }
      expect_identical(got, want, label = label)
      expect_identical(class(got), class(suppressWarnings(sum(x))), label = label)
      expect_bits(exact_mean(x, na.rm = na.rm), oracle_int_mean(x, na.rm))
      # Split over arguments and mixed with integers: the same sum.
      half <- seq_len(length(x) %/% 2)
      expect_identical(suppressWarnings(exact_sum(x[half], 0L, x[-half], na.rm = na.rm)), want, label = label)
      # Accumulators hold the values exactly.
      acc <- accumulator(x, na.rm = na.rm)
      expect_bits(as.double(acc), if (is.na(s)) NA_real_ else Rmpfr::asNumeric(Rmpfr::mpfr(s, ORACLE_PREC)))
      expect_bits(mean(acc), oracle_int_mean(x, na.rm))
    }
    # Every prefix, NA from the first NA or overflow on, as bit64 gives it.
    prefix <- list()
    z <- bigz_of(x)
    running <- gmp::as.bigz(0)
    dead <- FALSE
    for (i in seq_along(z)) {
      if (!dead && is.na(z[i])) dead <- TRUE
      if (!dead) running <- running + z[i]
      if (!dead && abs(running) > INT64_MAX) dead <- TRUE
      prefix[[i]] <- if (dead) bit64::NA_integer64_ else as_int64(running)
    }
    want <- if (length(z)) do.call(c, prefix) else bit64::integer64(0)
    got <- suppressWarnings(exact_cumsum(x))
    expect_identical(got, want, label = name)
    expect_identical(got, suppressWarnings(cumsum(x)), label = name)
  }
})

test_that("integer64 rolling sums and means are exact in every window", {
  skip_without_int64_oracle()
  # A window's values: an overflowing sum is NA (and warns), as bit64's.
  window_sum <- function(x, lo, hi, na.rm) as_int64(oracle_int_sum(x[lo:hi], na.rm))
  window_overflows <- function(x, lo, hi, na.rm) {
    s <- oracle_int_sum(x[lo:hi], na.rm)
    !is.na(s) && abs(s) > INT64_MAX
  }
  fx <- int64_fixtures()
  fx$random <- fx$random[1:12]
  fx$"spikes and NA" <- i64(1, "9223372036854775807", "9223372036854775806", NA, -3,
                            "-9223372036854775807", "-9223372036854775807", 7, 8)
  for (name in setdiff(names(fx), "empty")) {
    x <- fx[[name]]
    len <- length(x)
    for (n in valgrind_sample(seq_len(len), 3)) {
      for (align in c("right", "left", "center")) {
        for (na.rm in c(FALSE, TRUE)) {
          label <- sprintf("%s, n = %d, %s, na.rm = %s", name, n, align, na.rm)
          # Output i covers [i - n + 1 + shift, i + shift].
          shift <- switch(align, right = 0L, left = n - 1L, center = n %/% 2L)
          his <- seq_len(len) + shift
          los <- his - n + 1L
          inside <- los >= 1L & his <= len
          sums <- lapply(seq_len(len), function(i) {
            if (inside[i]) window_sum(x, los[i], his[i], na.rm) else bit64::as.integer64(-1)
          })
          means <- vapply(seq_len(len), function(i) {
            if (inside[i]) oracle_int_mean(x[los[i]:his[i]], na.rm) else 0.5
          }, 1)
          overflow <- any(vapply(which(inside), function(i) window_overflows(x, los[i], his[i], na.rm), TRUE))
          if (overflow) {
            expect_warning(got <- exact_rollsum(x, n, fill = -1, align = align, na.rm = na.rm),
                           class = "morvane_int64_overflow")
          } else {
            expect_silent(got <- exact_rollsum(x, n, fill = -1, align = align, na.rm = na.rm))
          }
          expect_identical(got, do.call(c, sums), label = label)
          expect_bits(exact_rollmean(x, n, fill = 0.5, align = align, na.rm = na.rm), means)
        }
      }
    }
    # Adaptive widths that grow, shrink and reach 0.
    set.seed(len)
    w <- sample(0:len, len, replace = TRUE)
    for (na.rm in c(FALSE, TRUE)) {
      want <- lapply(seq_len(len), function(i) {
        if (w[i] > i) bit64::NA_integer64_
        else if (w[i] == 0L) bit64::as.integer64(0)
        else window_sum(x, i - w[i] + 1L, i, na.rm)
      })
      got <- suppressWarnings(exact_rollsum(x, w, adaptive = TRUE, na.rm = na.rm))
      expect_identical(got, do.call(c, want), label = paste(name, "adaptive", na.rm))
      want_mean <- vapply(seq_len(len), function(i) {
        if (w[i] > i) NA_real_ else if (w[i] == 0L) NaN else oracle_int_mean(x[(i - w[i] + 1L):i], na.rm)
      }, 1)
      expect_bits(exact_rollmean(x, w, adaptive = TRUE, na.rm = na.rm), want_mean)
    }
  }
})

test_that("integer64 rolling sums keep frollsum's shapes, names and fills", {
  skip_if_not_installed("bit64")
  x <- stats::setNames(i64(1, 2, 3, 4), letters[1:4])
  expect_identical(exact_rollsum(x, 2), stats::setNames(i64(NA, 3, 5, 7), letters[1:4]))
  expect_identical(exact_rollsum(x, 5), stats::setNames(i64(NA, NA, NA, NA), letters[1:4]))
  expect_identical(exact_rollsum(x, 2, fill = 2),
                   stats::setNames(i64(2, 3, 5, 7), letters[1:4]))
  expect_identical(exact_rollsum(bit64::integer64(0), 3), bit64::integer64(0))
  # A list of an integer64 column and a double one: one result per column and width.
  got <- exact_rollsum(list(unname(x), c(0.5, 1, 1.5, 2)), c(1, 3), align = "left", fill = 0)
  expect_identical(got, list(i64(1, 2, 3, 4), i64(6, 9, 0, 0), c(0.5, 1, 1.5, 2), c(3, 4.5, 0, 0)))
  expect_identical(exact_rollmean(x, 3, align = "center"), stats::setNames(c(NA, 2, 3, NA), letters[1:4]))
})

test_that("trimmed means of integer64 sort the integers, not their bits", {
  skip_without_int64_oracle()
  x <- i64("-9223372036854775807", "5", "-3", "9223372036854775807", "7", NA, "-4611686018427387904")
  # Sorted: -max, -2^62, -3, 5, 7, max; 0.2 drops one at each end.
  kept <- i64("-4611686018427387904", "-3", "5", "7")
  expect_bits(exact_mean(x, 0.2, na.rm = TRUE), oracle_int_mean(kept, FALSE))
  expect_bits(exact_mean(x, 0.4, na.rm = TRUE), 1)
  expect_bits(exact_mean(x, 0.5, na.rm = TRUE), 1)
  expect_bits(exact_mean(x[-6], 0.5), 1)
  expect_bits(exact_mean(x[-(6:7)], 0.5), 5)
  expect_identical(exact_mean(x, 0.2), NA_real_)
})

test_that("integer64 sums mixed with doubles are exact doubles", {
  skip_without_int64_oracle()
  x <- i64("9007199254740993", "-3")
  want <- Rmpfr::asNumeric(Rmpfr::mpfr(gmp::as.bigz("9007199254740990"), ORACLE_PREC) + 0.5)
  expect_bits(exact_sum(x, 0.5), want)
  expect_type(exact_sum(x, 0.5), "double")
})

test_that("integer64 column, row and grouped sums and means match the oracle and bit64's shape", {
  skip_without_int64_oracle()
  x <- c(int64_fixtures()$random[1:12], i64("9223372036854775807", "9223372036854775807", NA, 4))
  m <- x
  dim(m) <- c(4, 4)
  dimnames(m) <- list(letters[1:4], LETTERS[1:4])
  cols <- lapply(1:4, function(j) m[, j])
  rows <- lapply(1:4, function(i) m[i, ])
  for (na.rm in c(FALSE, TRUE)) {
    sums <- function(parts) do.call(c, lapply(parts, function(p) as_int64(oracle_int_sum(p, na.rm))))
    means <- function(parts) vapply(parts, oracle_int_mean, 0, na.rm = na.rm)
    want <- setNames(sums(cols), LETTERS[1:4])
    expect_identical(suppressWarnings(exact_colSums(m, na.rm = na.rm)), want)
    expect_identical(suppressWarnings(exact_rowSums(m, na.rm = na.rm)), setNames(sums(rows), letters[1:4]))
    expect_bits(exact_colMeans(m, na.rm = na.rm), means(cols))
    expect_bits(exact_rowMeans(m, na.rm = na.rm), means(rows))
    expect_identical(names(exact_colMeans(m, na.rm = na.rm)), LETTERS[1:4])
    # A data frame of integer64 columns reads as the matrix.
    frame <- as.data.frame(lapply(cols, identity), col.names = LETTERS[1:4])
    expect_identical(suppressWarnings(exact_colSums(frame, na.rm = na.rm)), want)

    g <- c(2, 1, 2, 1)
    got <- suppressWarnings(exact_rowsum(m, g, na.rm = na.rm))
    expect_s3_class(got, "integer64")
    expect_identical(dimnames(got), list(c("1", "2"), LETTERS[1:4]))
    for (j in 1:4) {
      for (k in 1:2) {
        cell <- as_int64(oracle_int_sum(m[g == k, j], na.rm))
        expect_identical(got[k, j], cell)
      }
    }
  }
  expect_warning(exact_colSums(m, na.rm = TRUE), class = "morvane_int64_overflow")
})

test_that("integer64 products are exact dot products, rounded once", {
  skip_without_int64_oracle()
  oracle_int_dot <- function(x, y) {
    zx <- if (bit64::is.integer64(x)) Rmpfr::mpfr(bigz_of(x), ORACLE_PREC) else Rmpfr::mpfr(x, ORACLE_PREC)
    zy <- if (bit64::is.integer64(y)) Rmpfr::mpfr(bigz_of(y), ORACLE_PREC) else Rmpfr::mpfr(y, ORACLE_PREC)
    if (anyNA(zx) || anyNA(zy)) return(NA_real_)
    Rmpfr::asNumeric(sum(c(Rmpfr::mpfr(0, ORACLE_PREC), zx * zy)))
  }
  x <- int64_fixtures()$random[1:6]
  y <- c(1e-10, -3.5, 1e20, 7, -0.1, 2^-60)
  w <- i64("9223372036854775807", "-9223372036854775807", "3", "1", "-1", "12345678901234567")
  expect_bits(exact_dot(x, y), oracle_int_dot(x, y))
  expect_bits(exact_dot(y, x), oracle_int_dot(x, y))
  expect_bits(exact_dot(x, w), oracle_int_dot(x, w))
  expect_bits(exact_dot(x, 1:6), oracle_int_dot(x, 1:6))
  expect_bits(exact_dot(i64(1, NA), c(2, 3)), NA_real_)

  mx <- x
  dim(mx) <- c(3, 2)
  dimnames(mx) <- list(NULL, c("p", "q"))
  my <- matrix(y, 3, 2)
  cp <- exact_crossprod(mx, my)
  expect_identical(dimnames(cp), list(c("p", "q"), NULL))
  for (i in 1:2) for (j in 1:2) expect_bits(cp[i, j], oracle_int_dot(x[(3 * i - 2):(3 * i)], my[, j]))
  self <- exact_crossprod(mx)
  expect_bits(self[1, 2], oracle_int_dot(x[1:3], x[4:6]))
  tp <- exact_tcrossprod(mx, my)
  expect_bits(tp[1, 3], oracle_int_dot(x[c(1, 4)], my[3, ]))
  mm <- exact_matmul(t(my), mx)
  expect_bits(mm[2, 1], oracle_int_dot(my[, 2], x[1:3]))
})

test_that("dates and times: means as mean() gives them, sums of durations keep units", {
  skip_without_oracle()
  d <- as.Date(c("2020-01-01", "2020-01-02", "2024-02-29"))
  ct <- as.POSIXct(c(1.5e9, 1.5e9 + 0.1, 1.7e9 + 0.2), origin = "1970-01-01", tz = "America/New_York")
  dt <- as.difftime(c(1e20, 1, -1e20), units = "hours")
  for (x in list(d, ct, dt, d[0], c(d, NA))) {
    got <- exact_mean(x)
    want <- mean(x)
    expect_identical(attributes(got), attributes(want))
    kept <- unclass(x)[!is.na(x)]
    oracle <- if (length(kept) == 0L) NaN else oracle_mean(kept)
    expect_bits(got, if (anyNA(x)) NA_real_ else oracle)
    expect_bits(unclass(exact_mean(x, na.rm = TRUE)), oracle)
  }
  lt <- as.POSIXlt(ct)
  expect_identical(exact_mean(lt), mean(lt))
  expect_identical(exact_mean(d, trim = 0.4), d[2])
  expect_identical(exact_sum(dt), as.difftime(1, units = "hours"))
  # Mixed units: every value in seconds, each product exact within the sum.
  mixed <- exact_sum(as.difftime(c(0.1, 1e20), units = "hours"), as.difftime(c(-6e21, 1), units = "mins"))
  expect_identical(attr(mixed, "units"), "secs")
  expect_bits(unclass(mixed), oracle_dot(c(0.1, 1e20, -6e21, 1), c(3600, 3600, 60, 60)))
  expect_identical(exact_sum(as.difftime(c(1, NA), units = "days"), na.rm = TRUE), as.difftime(1, units = "days"))

  # What base refuses, refused with base's message.
  base_message <- function(expr) tryCatch(expr, error = conditionMessage)
  refused <- list(
    quote(sum(d)), quote(cumsum(d)), quote(sum(ct)), quote(cumsum(ct)), quote(cumsum(dt))
  )
  for (call in refused) {
    ours <- call
    ours[[1]] <- as.name(paste0("exact_", as.character(call[[1]])))
    expect_error(eval(ours), base_message(eval(call)), fixed = TRUE, class = "morvane_error")
  }
})

test_that("dates and times: weighted means as weighted.mean() gives them", {
  skip_without_oracle()
  d <- as.Date(c("2020-01-01", "2020-01-02", "2024-02-29"))
  ct <- as.POSIXct(c(1.5e9, 1.5e9 + 0.1, 1.7e9 + 0.2), origin = "1970-01-01", tz = "America/New_York")
  dt <- as.difftime(c(1e20, 1, -1e20), units = "hours")
  w <- c(1 / 3, 2, 1 / 3)
  cases <- list(date = d, posixct = ct, difftime = dt, date_with_na = c(d[1:2], NA),
                no_zone = as.POSIXct(c(0, 1, 7), origin = "1970-01-01"))
  for (name in names(cases)) {
    x <- cases[[name]]
    got <- exact_weighted_mean(x, w)
    want <- weighted.mean(x, w)
    expect_identical(attributes(got), attributes(want), info = name)
    v <- as.vector(unclass(x))
    oracle <- Rmpfr::asNumeric(oracle_mpfr(sum(oracle_q(v[!is.na(v)]) * oracle_q(w[!is.na(v)]))) /
                                 oracle_mpfr(sum(oracle_q(w[!is.na(v)]))))
    expect_bits(unclass(got), if (anyNA(v)) NA_real_ else oracle)
    kept <- exact_weighted_mean(x, w, na.rm = TRUE, nthreads = 1)
    expect_identical(attributes(kept), attributes(weighted.mean(x, w, na.rm = TRUE)), info = name)
    expect_bits(unclass(kept), oracle)
  }
  lt <- as.POSIXlt(ct)
  expect_identical(exact_weighted_mean(lt, c(1, 1, 2)), weighted.mean(lt, c(1, 1, 2)))
  # Without weights, the mean as exact_mean() gives it.
  expect_identical(exact_weighted_mean(d), exact_mean(d))
  expect_error(exact_weighted_mean(d, 1:2), "'x' and 'w' must have the same length", class = "morvane_error_argument")
})

test_that("integer64 needs no bit64: the class is read and made by name", {
  skip_if_not_installed("callr")
  got <- callr::r(function(lib) {
    library(morvane, lib.loc = lib)
    # 3 and 2^32 + 1 as int64 bits (little-endian words), then NA.
    bits <- function(words) readBin(writeBin(as.integer(words), raw()), "double", length(words) / 2)
    x <- structure(bits(c(3, 0, 1, 1, 0, -2^31)), class = "integer64")
    list(
      sum = exact_sum(x, na.rm = TRUE), mean = exact_mean(x, na.rm = TRUE),
      cumsum = exact_cumsum(x), loaded = "bit64" %in% loadedNamespaces(),
      want_sum = bits(c(4, 1)), want_cumsum = bits(c(3, 0, 4, 1, 0, -2^31))
    )
  }, args = list(lib = dirname(find.package("morvane"))))
  expect_false(got$loaded)
  expect_identical(got$sum, structure(got$want_sum, class = "integer64"))
  expect_identical(got$mean, (2^32 + 4) / 2)
  expect_identical(got$cumsum, structure(got$want_cumsum, class = "integer64"))
})
