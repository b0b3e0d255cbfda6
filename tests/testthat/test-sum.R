sum_call <- function(x, na_rm = FALSE) .Call(morvane:::C_mrv_sum, x, na_rm)
mean_call <- function(x, na_rm = FALSE) .Call(morvane:::C_mrv_mean, x, na_rm)

# Type, absence of any attribute (no status) and the bits of every part.
expect_value <- function(got, want, info = NULL) {
  describe <- function(z) {
    parts <- if (is.complex(z)) c(Re(z), Im(z)) else as.double(z)
    list(type = typeof(z), attributes = attributes(z), bits = double_bits(parts))
  }
  expect_identical(describe(got), describe(want), info = info)
}

cplx <- function(re, im) complex(real = re, imaginary = im)
neg_nan <- readBin(as.raw(c(0, 0, 0, 0, 0, 0, 0xf8, 0xff)), "double")

# Each case also runs with 200 extra terms that cannot change its result, so
# that the large accumulator and its second pass see it too: character
# elements count towards the length but are never read; zeros are added but
# cannot change a non-finite result.
routine_cases <- list(
  list("empty sum", "sum", list(), FALSE, 0),
  list("empty mean", "mean", list(), FALSE, NaN),
  list("cancellation", "sum", list(c(1e100, 1, -1e100)), FALSE, 1),
  list("mean rounded once", "mean", list(c(0.1, 0.2, 0.3)), FALSE, 0.2),
  list("sum beyond double range", "sum", list(c(1e308, 1e308)), FALSE, Inf),
  list("negative beyond range", "sum", list(c(-1e308, -1e308)), FALSE, -Inf),
  list("mean divides before rounding", "mean", list(c(1e308, 1e308, 1e308)), FALSE, 1e308),
  list("back from beyond the range", "sum", list(1e308, 1e308, -1e308), FALSE, 1e308),
  list("tie to even, down", "sum", list(c(1, 2^-53)), FALSE, 1),
  list("tie to even, up", "sum", list(c(1 + 2^-52, 2^-53)), FALSE, 1 + 2^-51),
  list("sticky bit breaks the tie", "sum", list(1, 2^-53, 2^-1074), FALSE, 1 + 2^-52),
  list("subnormal left over", "sum", list(c(.Machine$double.xmax, 2^-1074), -.Machine$double.xmax), FALSE, 2^-1074),
  list("exact zero is positive", "sum", list(c(-0, -0), -0), FALSE, 0),
  list("integer NA", "sum", list(1:3, c(TRUE, NA)), FALSE, NA_real_),
  list("integer NA removed", "sum", list(1:3, c(TRUE, NA)), TRUE, 7),
  list("integers beyond int range", "sum", list(.Machine$integer.max, 1L), FALSE, 2^31),
  list("mean of an integer NA", "mean", list(NA_integer_), FALSE, NA_real_),
  list("mean with nothing left", "mean", list(NA_integer_), TRUE, NaN),
  list("NA removal keeps the count right", "mean", list(c(1, NA, 3), c(NA, 5L)), TRUE, 3),
  list("NA and NaN", "sum", list(c(1, NaN, NA)), FALSE, NA_real_),
  list("NaN alone", "sum", list(c(1, NaN)), FALSE, NaN),
  list("NA and NaN removed", "sum", list(c(1, NaN, NA)), TRUE, 1),
  list("NaN removed", "sum", list(c(1, NaN)), TRUE, 1),
  list("opposite infinities", "sum", list(c(Inf, -Inf)), FALSE, NaN),
  list("one infinity", "sum", list(c(Inf, 1)), FALSE, Inf),
  list("infinities survive NA removal", "sum", list(c(NaN, -Inf, NA, 2)), TRUE, -Inf),
  list("complex sum", "sum", list(1, 2i), FALSE, cplx(1, 2)),
  list("complex value counts once", "mean", list(c(1, 3), 2i), FALSE, cplx(4 / 3, 2 / 3)),
  list("empty complex mean", "mean", list(complex(0)), FALSE, cplx(NaN, NaN)),
  list("empty complex decides the type", "sum", list(1, complex(0)), FALSE, cplx(1, 0)),
  list("complex value dropped whole", "sum", list(cplx(1, NaN), 2), TRUE, cplx(2, 0)),
  list("dropped complex value not rescanned", "sum", list(cplx(-Inf, 1), cplx(Inf, NaN)), TRUE, cplx(-Inf, 1)),
  list("complex parts resolved apart", "sum", list(cplx(1, NA), cplx(Inf, 2)), FALSE, cplx(Inf, NA)),
  list("integer NA in a complex sum", "sum", list(1i, NA_integer_), FALSE, cplx(NA, NA)),
  list("other types passed over", "sum", list("a", 1:2), FALSE, 3),
  list("NULL elements passed over", "sum", list(NULL, 2.5, NULL), FALSE, 2.5),
  list("na_rm NA leaves removal off", "sum", list(c(1, NA)), NA, NA_real_),
  list("na_rm NULL leaves removal off", "mean", list(c(1, NaN)), NULL, NaN)
)

test_that("sums and means follow the edge cases, with either accumulator", {
  for (case in routine_cases) {
    name <- case[[1]]
    fun <- if (case[[2]] == "sum") sum_call else mean_call
    x <- case[[3]]
    expect_value(fun(x, case[[4]]), case[[5]], info = name)
    expect_value(fun(c(x, list(character(200))), case[[4]]), case[[5]], info = paste(name, "(large)"))
  }
})

test_that("NA wins over NaN in either order, and NaN over infinities", {
  cases <- list(
    list(c(NA, NaN), NA_real_),
    list(c(NaN, NA), NA_real_),
    list(list(NaN, NA_integer_), NA_real_),
    list(list(NA_integer_, NaN), NA_real_),
    list(list(NA, Inf), NA_real_),
    list(list(-Inf, NaN, Inf), NaN),
    list(list(Inf, c(1, -Inf)), NaN),
    list(list(neg_nan, Inf), NaN),
    list(list(cplx(NaN, NA), cplx(NA, NaN)), cplx(NA, NA)),
    list(list(cplx(NaN, Inf), NA_real_), cplx(NA, Inf))
  )
  for (case in cases) {
    for (pad in list(NULL, numeric(200))) {
      x <- c(case[[1]], list(pad))
      info <- paste(deparse(x), collapse = "")
      expect_value(sum_call(x), case[[2]], info = info)
      expect_value(mean_call(x), case[[2]], info = info)
    }
  }
})

test_that("a NaN of any pattern comes back as R's NaN", {
  nan_bits <- double_bits(NaN)
  expect_identical(double_bits(sum_call(list(neg_nan, 1))), nan_bits)
  expect_identical(double_bits(mean_call(list(c(1, 0 / 0)))), nan_bits)
})

test_that("the routines give a result or an R error for any argument", {
  routines <- list(mrv_sum = sum_call, mrv_mean = mean_call)
  for (name in names(routines)) {
    for (x in list(1:3, NULL, "a", quote(x), new.env())) {
      expect_error(routines[[name]](x), sprintf("%s() needs a list of vectors", name), fixed = TRUE)
    }
    odd <- list(sum, new.env(), quote(x), list(1, 2), NULL, 4)
    expect_value(routines[[name]](odd, "yes"), 4, info = name)
  }
})

test_that("the result is the same however many terms pick the accumulator", {
  skip_without_oracle()
  set.seed(1127)
  for (n in 125:130) {
    x <- rnorm(n) * 2^sample(-1074:1000, n, replace = TRUE)
    want <- oracle_sum(x)
    cuts <- list(n, c(1, n - 1), c(n - 1, 1), c(64, n - 64), c(40, 1, 40, 1, n - 82))
    for (sizes in cuts) {
      pieces <- unname(split(x, rep(seq_along(sizes), sizes)))
      info <- sprintf("n = %d, pieces of %s", n, paste(sizes, collapse = "+"))
      expect_value(sum_call(pieces), want, info = info)
      expect_value(sum_call(pieces, TRUE), want, info = info)
    }
    # Character padding across the threshold changes nothing either.
    expect_bits(sum_call(list(x, character(128 - min(n, 127)))), want)
    expect_identical(unname(exact_selftest(x)), c(want, want))
  }
})

test_that("long vectors are read in blocks, ALTREP ones included", {
  skip_without_oracle()
  set.seed(4096)
  x <- rnorm(8500) * 2^sample(-40:40, 8500, replace = TRUE)
  holes <- c(1, 4095, 4096, 4097, 8192, 8300:8305, 8500)
  x[holes] <- rep(c(NA, NaN), length.out = length(holes))
  expect_bits(sum_call(list(x), TRUE), oracle_sum(x[-holes]))
  expect_bits(mean_call(list(x), TRUE), oracle_mean(x[-holes]))
  expect_identical(sum_call(list(x)), NA_real_)

  i <- sample(c(-1L, 1L), 8500, TRUE) * sample.int(.Machine$integer.max, 8500, TRUE)
  i[holes] <- NA
  expect_bits(sum_call(list(i), TRUE), oracle_sum(i[-holes]))
  expect_identical(sum_call(list(i)), NA_real_)

  z <- complex(real = x, imaginary = rev(x))
  keep <- !is.na(Re(z)) & !is.na(Im(z))
  got <- sum_call(list(z), TRUE)
  expect_bits(c(Re(got), Im(got)), c(oracle_sum(Re(z)[keep]), oracle_sum(Im(z)[keep])))

  # Compact sequences are ALTREP: doubles beyond the integer range, integers.
  d <- (2^40):(2^40 + 8499)
  expect_bits(sum_call(list(d)), oracle_sum(d))
  expect_bits(sum_call(list(d), TRUE), oracle_sum(d))
  expect_bits(mean_call(list(1:8501, d)), oracle_mean(c(1:8501, d)))
  expect_bits(sum_call(list(d, -Inf)), -Inf)
  expect_bits(sum_call(list(1:10000, NA_integer_), TRUE), 50005000)
})

test_that("NA removal drops NaNs wherever they fall in a block", {
  skip_without_oracle()
  set.seed(2718)
  n <- 9000
  # Positions chosen around the block edges (4096, 8192) and around the
  # four-value steps that follow a block's first NaN.
  holes <- list(
    "none" = integer(0),
    "first value only" = 1L,
    "last value only" = n,
    "first of every block" = c(1L, 4097L, 8193L),
    "last of every block" = c(4096L, 8192L, n),
    "a run" = 10:30,
    "every step offset" = c(5L, 11L, 14L, 16L, 17L, 4101L, 4106L, 4111L, 4116L),
    "every 100th" = seq(7L, n, by = 100L),
    "whole first block" = 1:4096,
    "all but one" = setdiff(seq_len(n), 4500L)
  )
  base <- rnorm(n) * 2^sample(-300:300, n, replace = TRUE)
  for (name in names(holes)) {
    x <- base
    x[holes[[name]]] <- rep(c(NA, NaN, -NaN), length.out = length(holes[[name]]))
    keep <- if (length(holes[[name]])) x[-holes[[name]]] else x
    expect_bits(sum_call(list(x), TRUE), oracle_sum(keep))
    expect_bits(mean_call(list(x), TRUE), oracle_mean(keep))
    expect_bits(exact_sum(x, na.rm = TRUE), oracle_sum(keep))
  }
  # An ALTREP wrapper is read through a copy, which is compacted in place:
  # sorting puts the NaNs first, so every later value moves down.
  y <- c(base[1:8000], NA, NaN, NA)
  wrapped <- sort(y, na.last = FALSE)
  expect_bits(sum_call(list(wrapped), TRUE), oracle_sum(base[1:8000]))
  expect_bits(mean_call(list(wrapped), TRUE), oracle_mean(base[1:8000]))
  expect_identical(sum_call(list(wrapped)), NA_real_)
})

test_that("complex sums and means match the oracle part by part", {
  skip_without_oracle()
  set.seed(77)
  for (n in c(10, 300)) {
    re <- rnorm(n) * 2^sample(-1000:1000, n, replace = TRUE)
    im <- c(re[-1], 1) * -1
    z <- complex(real = re, imaginary = im)
    pieces <- list(z[1:5], re[6:9], z[-(1:9)])
    # The double elements add to the real part only.
    real <- c(Re(z[1:5]), re[6:9], Re(z[-(1:9)]))
    imag <- Im(z[-(6:9)])
    expect_value(sum_call(pieces), cplx(oracle_sum(real), oracle_sum(imag)))
    expect_value(mean_call(pieces), cplx(oracle_mean(real, n), oracle_mean(imag, n)))
  }
})

# Adversarial draws: each one names the hard case it is built to reach.
draws <- list(
  cancel = function(n) {
    y <- rnorm(n %/% 2) * 2^sample(-60:60, n %/% 2, replace = TRUE)
    sample(c(y, -y, 2^-30, 3 * 2^-80))
  },
  wide = function(n) rnorm(n) * 2^sample(-1074:1000, n, replace = TRUE),
  subnormal = function(n) {
    tiny <- sample(c(-1, 1), n, TRUE) * 2^-1074 * sample.int(2^50, n, TRUE)
    c(tiny, 2^-1022, -2^-1022)[sample(n + 2)]
  },
  # Positive terms first: partial sums in doubles leave the range and the
  # negative ones bring the exact sum back.
  beyond = function(n) {
    p <- .Machine$double.xmax * runif(n %/% 2, 0.5, 1)
    c(p, -p, rnorm(n - 2 * (n %/% 2)), 1)
  },
  # The exact sum lies halfway between two doubles: a + ulp(a) / 2, hidden
  # among cancelling pairs.
  ties = function(n) {
    e <- sample(-900:900, 1)
    a <- (1.25 + floor(runif(1) * 2^50) * 2^-52) * 2^e
    b <- rnorm((n - 3) %/% 2) * 2^sample(-300:300, (n - 3) %/% 2, replace = TRUE)
    c(a, sample(c(b, -b, rep(2^(e - 54), 2))))
  },
  integers = function(n) sample(c(-1L, 1L), n, TRUE) * sample.int(.Machine$integer.max, n, TRUE)
)

# Ways of spreading one vector over list elements.
splittings <- list(
  whole = function(x) list(x),
  singles = function(x) as.list(x),
  random = function(x) unname(split(x, sort(sample(7, length(x), replace = TRUE)))),
  with_empties = function(x) list(numeric(0), x[seq_len(length(x) %/% 3)], NULL, x[-seq_len(length(x) %/% 3)], integer(0))
)

test_that("sums and means are the exact value rounded once (seeded oracle comparison)", {
  skip_without_oracle()
  set.seed(20261218)
  for (name in names(draws)) {
    for (n in c(100, 4500)) {
      x <- draws[[name]](n)
      exact <- oracle_exact_sum(x)
      want_sum <- Rmpfr::asNumeric(exact)
      want_mean <- Rmpfr::asNumeric(exact / Rmpfr::mpfr(length(x), ORACLE_PREC))
      # Every way of getting the sum, gathered for one bitwise comparison.
      got <- list()
      for (way in names(splittings)) {
        pieces <- splittings[[way]](x)
        got[[paste("sum", way)]] <- sum_call(pieces)
        got[[paste("mean", way)]] <- mean_call(pieces)
      }
      got[["sum reversed"]] <- sum_call(list(rev(x)))
      # (A double zero among integers asks for the exact sum as a double.)
      got[["exact_sum"]] <- as.double(do.call(exact_sum, c(unname(split(x, seq_along(x) %% 3)), 0)))
      got[c("selftest small", "selftest large")] <- as.list(unname(exact_selftest(as.double(x))))
      want <- lapply(names(got), function(g) if (startsWith(g, "mean")) want_mean else want_sum)
      names(want) <- names(got)
      describe <- function(v) list(attributes(v), double_bits(v))
      expect_identical(lapply(got, describe), lapply(want, describe), info = sprintf("%s, n = %d", name, n))

      # The corpus must reach the case it was built for.
      if (name == "beyond") {
        expect_true(any(is.infinite(Reduce(`+`, x, accumulate = TRUE))))
        expect_true(is.finite(want_sum))
      }
      if (name == "ties") {
        half_ulp <- 2^(floor(log2(abs(x[1]))) - 53)
        expect_true(abs(exact - Rmpfr::mpfr(want_sum, ORACLE_PREC)) == half_ulp)
      }
    }
  }
})

test_that("exact_sum gives an integer for integer and logical input, and the sum fits", {
  big <- .Machine$integer.max
  cases <- list(
    list(list(1:3), 6L),
    list(list(TRUE, FALSE, TRUE), 2L),
    list(list(), 0L),
    list(list(NULL), 0L),
    list(list(matrix(1:4, 2), array(1L, c(2, 2, 2))), 18L),
    list(list(c(big, 1L, -1L)), big),
    list(list(-big, 0L), -big),
    list(list(1:3, NA), NA_integer_),
    list(list(2L, 0.5), 2.5),
    list(list(1L, 1i), cplx(1, 1)),
    list(list(data.frame(a = 1:2, b = c(TRUE, FALSE))), 4L),
    list(list(data.frame(a = 1:2, b = c(0.5, 2))), 5.5)
  )
  for (case in cases) {
    expect_value(do.call(exact_sum, case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
  expect_identical(exact_sum(c(NA, 5L), TRUE, na.rm = TRUE), 6L)
  # na.rm = NA drops the missing values, as in sum().
  expect_identical(exact_sum(NA_integer_, na.rm = NA), sum(NA_integer_, na.rm = NA))
  expect_identical(exact_sum(c(1, NA, 2), na.rm = NA), 3)
  expect_identical(exact_sum(c(a = 1.5, b = 2)), 3.5)
})

test_that("exact_sum refuses what base sum refuses, naming the argument", {
  bad <- list(
    list(list("a"), "invalid 'type' (character) of argument ..1"),
    list(list(1, factor("a")), "invalid 'type' (factor) of argument ..2"),
    list(list(1, x = list(1)), "invalid 'type' (list) of argument x"),
    list(list(data.frame(a = 1, b = "x")), "invalid 'type' (character) of argument ..1 (column 2)"),
    list(list(data.frame(a = factor("u"))), "invalid 'type' (factor) of argument ..1 (column 1)"),
    list(list(sum), "invalid 'type' (builtin) of argument ..1"),
    list(list(1, na.rm = "yes"), "'na.rm' must be TRUE or FALSE"),
    list(list(1, na.rm = c(TRUE, TRUE)), "'na.rm' must be TRUE or FALSE")
  )
  for (case in bad) {
    expect_error(do.call(exact_sum, case[[1]]), case[[2]], fixed = TRUE)
  }
})

test_that("a single vector without a class gives what the general way gives", {
  # The short way for one plain vector must agree in value, type and
  # attributes with the general one, which the NULL forces here.
  big <- .Machine$integer.max
  cases <- list(
    list(c(0.1, 0.2, 0.3), FALSE, 0.6),
    list(c(a = 1.5, b = 2), FALSE, 3.5),
    list(matrix(c(1e20, 1, -1e20, 2), 2), FALSE, 3),
    list(c(1, NA, 3), FALSE, NA_real_),
    list(c(1, NA, 3), TRUE, 4),
    list(c(1, NA, 3), NA, 4), # na.rm = NA drops them, as in sum()
    list(c(1, NaN), c(x = TRUE), 1),
    list(numeric(0), FALSE, 0),
    list(1:3, FALSE, 6L),
    list(c(NA, 5L), FALSE, NA_integer_),
    list(c(NA, 5L), TRUE, 5L),
    list(c(TRUE, NA, TRUE), TRUE, 2L),
    list(logical(0), FALSE, 0L),
    list(1:5e4 + 0, FALSE, 1250025000),
    list(structure(1:2, class = "units"), FALSE, 3L)
  )
  for (case in cases) {
    info <- deparse(case[1:2])
    expect_value(exact_sum(case[[1]], na.rm = case[[2]]), case[[3]], info = info)
    expect_value(exact_sum(case[[1]], NULL, na.rm = case[[2]]), case[[3]], info = info)
    expect_value(exact_sum(v = case[[1]], na.rm = case[[2]]), case[[3]], info = info)
  }
  # Errors as before: na.rm is checked before the values are looked at, and
  # a class can make a double unsummable.
  expect_error(exact_sum(stop("values looked at"), na.rm = "yes"), "'na.rm' must be TRUE or FALSE", fixed = TRUE)
  expect_error(exact_sum(1, na.rm = logical(0)), "'na.rm' must be TRUE or FALSE", fixed = TRUE)
  expect_error(exact_sum(structure(1.5, class = "factor")), "invalid 'type' (factor) of argument ..1", fixed = TRUE)
  expect_error(exact_sum(data.frame(a = 1)[0, , drop = FALSE], list()), "invalid 'type' (list) of argument ..2", fixed = TRUE)
  expect_error(exact_sum(x = "a"), "invalid 'type' (character) of argument x", fixed = TRUE)
  expect_error(exact_sum(, na.rm = TRUE), "argument is missing, with no default", fixed = TRUE)
})

test_that("exact_mean mirrors base mean", {
  cases <- list(
    list(list(c(0.1, 0.2, 0.3)), 0.2),
    list(list(1:4), 2.5),
    list(list(c(TRUE, FALSE, FALSE, FALSE)), 0.25),
    list(list(integer(0)), NaN),
    list(list(NA), NA_real_),
    list(list(c(1, NA, 4), na.rm = TRUE), 2.5),
    list(list(c(1, NA, 4), na.rm = NA), NA_real_),
    list(list(matrix(c(1e308, 1e308, -1e308, 1e308), 2)), 1e308 / 2),
    list(list(c(1 + 1i, 2 - 3i)), cplx(1.5, -1)),
    list(list(c(1 + 1i, NA), na.rm = TRUE), cplx(1, 1)),
    list(list(c(2, 4), trim = 0), 3),
    list(list(c(2, 4), other = "ignored"), 3),
    list(list(structure(c(1, 2), class = "measure")), 1.5),
    list(list(c(x = 2, y = 4), na.rm = c(a = TRUE)), 3)
  )
  for (case in cases) {
    expect_value(do.call(exact_mean, case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
})

test_that("exact_mean warns and gives NA for input that is not numeric", {
  for (x in list("a", factor("a"), list(1), data.frame(a = 1), NULL)) {
    expect_warning(got <- exact_mean(x), "argument is not numeric or logical: returning NA", fixed = TRUE)
    expect_identical(got, NA_real_)
  }
  expect_error(exact_mean(1, na.rm = "no"), "'na.rm' must be TRUE or FALSE")
})

test_that("a mean over too many values is NA with a count warning", {
  # A compact sequence has the length without the memory.
  x <- 1:5e9
  got <- mean_call(list(x))
  expect_identical(attr(got, "mrv_status"), "count")
  expect_identical(as.vector(got), NA_real_)
  expect_identical(attr(mean_call(list(1:3, x, 1i)), "mrv_status"), "count")
  expect_warning(got <- exact_mean(x), class = "morvane_count")
  expect_identical(got, NA_real_)
})

test_that("the self-test sums with both accumulators", {
  expect_identical(.Call(morvane:::C_mrv_selftest, c(1, 2, 3)), c(6, 6))
  expect_identical(exact_selftest(numeric(0)), c(small = 0, large = 0))
  expect_identical(exact_selftest(c(1e100, 1, -1e100)), c(small = 1, large = 1))
  expect_error(.Call(morvane:::C_mrv_selftest, 1:3), "mrv_selftest() needs a double vector", fixed = TRUE)
  expect_error(exact_selftest(1:3), "'x' must be a double vector, not of type 'integer'", fixed = TRUE)

  # A compact sequence (80 MB when expanded) is read in blocks.
  skip_without_oracle()
  a <- 1e10
  x <- a:(a + 1e7)
  want <- Rmpfr::asNumeric(Rmpfr::mpfr(a, ORACLE_PREC) * (1e7 + 1) + 1e7 * (1e7 + 1) / 2)
  peak <- peak_mb(got <- exact_selftest(x))
  expect_bits(unname(got), c(want, want))
  expect_lt(peak, 16)
})

test_that("short sums and means are the oracle's, whichever way they are settled", {
  skip_without_oracle()
  # The certified cascade settles most of these; ties, sums at the overflow
  # edge and non-finite values go on to the accumulators. Lengths reach the
  # one-call path, the threads' entry (which tries the cascade first) and
  # beyond it.
  set.seed(8)
  big <- .Machine$double.xmax
  cases <- list(
    wide = rnorm(1000) * 10^runif(1000, -300, 300),
    wide_long = rnorm(1e5) * 10^runif(1e5, -300, 300),
    rnorm_longer = rnorm(3e5),
    tie = c(1, 2^-53),
    tie_up = c(1 + 2^-52, 2^-53),
    above_tie = c(1, 2^-53, 2^-1074),
    below_tie = c(1, 2^-53, -2^-1074),
    tie_of_many = c(rep(0.5, 999), 2^-54),
    cancellation = c(1e300, 1, -1e300, 2^-60),
    exact_zero = c(0.1, 0.2, -0.1, -0.2),
    negative_zeros = c(-0, -0),
    subnormal = c(3 * 2^-1074, -2^-1074),
    tiny = c(2^-1000, 2^-1070, -2^-1000),
    at_the_edge = c(big, big, -big),
    beyond = c(big, big * 2^-53)
  )
  for (name in names(cases)) {
    x <- cases[[name]]
    # One exact sum per case: the oracle of the long cases is the slow part.
    exact <- oracle_exact_sum(x)
    want_sum <- Rmpfr::asNumeric(exact)
    want_mean <- Rmpfr::asNumeric(exact / Rmpfr::mpfr(length(x), ORACLE_PREC))
    expect_bits(exact_sum(x), want_sum)
    expect_bits(exact_mean(x), want_mean)
    expect_bits(exact_sum(x, nthreads = 2), want_sum)
    expect_bits(exact_mean(x, nthreads = 2), want_mean)
  }
  expect_identical(exact_sum(c(1, NA, Inf)), NA_real_)
  expect_identical(exact_sum(c(1, NaN, Inf)), NaN)
  expect_identical(exact_sum(c(Inf, 1)), Inf)
  expect_identical(exact_sum(c(Inf, -Inf)), NaN)
  expect_identical(exact_sum(c(1, NA, 2), na.rm = TRUE), 3)
  expect_identical(exact_mean(c(1, NA, 2), na.rm = TRUE), 1.5)
  # Integers and logicals: an integer sum where it fits, as before.
  expect_identical(exact_sum(c(5L, NA)), NA_integer_)
  expect_identical(exact_sum(c(5L, NA), na.rm = TRUE), 5L)
  expect_identical(exact_sum(c(TRUE, FALSE, TRUE)), 2L)
  expect_identical(exact_mean(c(1L, 2L)), 1.5)
  expect_identical(exact_mean(c(1L, NA)), NA_real_)
})

test_that("an integer sum beyond the integer range is NA with a warning, on every path", {
  skip_without_oracle()
  big <- .Machine$integer.max
  long <- rep(big, 70000L) # past the short way, and long enough for threads
  cases <- list(
    "one short vector" = list(list(c(big, 1L)), FALSE, 2^31),
    "negative" = list(list(c(-big, -1L)), FALSE, -2^31),
    "several arguments" = list(list(big, 1L), FALSE, 2^31),
    "logical and integer" = list(list(big, TRUE), FALSE, 2^31),
    "a data frame" = list(list(data.frame(a = c(big, 2L), b = TRUE)), FALSE, big + 3),
    "with na.rm" = list(list(c(big, NA, 1L)), TRUE, 2^31),
    "long" = list(list(long), FALSE, 70000 * big)
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    args <- c(case[[1]], na.rm = case[[2]])
    expect_warning(got <- do.call(exact_sum, args), class = "morvane_integer_overflow", info = name)
    expect_identical(got, NA_integer_, info = name)
    # The exact value is there for the asking, as the warning says.
    doubles <- lapply(case[[1]], function(a) if (is.data.frame(a)) as.data.frame(lapply(a, as.double)) else as.double(a))
    want <- oracle_sum(as.double(na.omit(unlist(case[[1]]))))
    expect_bits(do.call(exact_sum, c(doubles, na.rm = case[[2]])), want)
    expect_equal(case[[3]], want, info = name)
  }
  expect_warning(exact_sum(c(big, 1L)), "use exact_sum(as.double(.)) or bit64's integer64", fixed = TRUE)
  w <- tryCatch(exact_sum(c(big, 1L)), warning = identity)
  expect_identical(conditionCall(w), quote(exact_sum(c(big, 1L))))
  # Back within the range by the end: no overflow, whatever the partial sums.
  expect_identical(exact_sum(c(big, big, -big, -big, 3L)), 3L)
  expect_identical(exact_sum(rep(c(big, -big), 40000L)), 0L)
})

test_that("grouped integer sums keep one type across groups in data.table and dplyr", {
  skip_if_not_installed("data.table")
  skip_if_not_installed("dplyr")
  big <- .Machine$integer.max
  frame <- data.frame(g = c(1, 1, 2, 2, 3), v = c(big, 1L, 2L, 3L, -big))
  want <- c(NA_integer_, 5L, -big)
  # data.table's syntax works where the code's environment is not a
  # package's namespace that does not import data.table: as at top level.
  env <- new.env(parent = globalenv())
  env$dt <- data.table::as.data.table(frame)
  expect_warning(got <- evalq(dt[, list(s = morvane::exact_sum(v)), by = "g"], env),
                 class = "morvane_integer_overflow")
  expect_identical(got$s, want)
  expect_warning(got <- dplyr::summarise(dplyr::group_by(frame, g), s = exact_sum(v)),
                 class = "morvane_integer_overflow")
  expect_identical(got$s, want)
})
