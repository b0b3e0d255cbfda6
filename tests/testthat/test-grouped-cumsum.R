# Running sums by group: exact_cumsum(x, group) and exact_colCumsums(x,
# group = ), against the oracle's running sums of each group's values.

# Each group's oracle prefixes in the positions of its values, NA from the
# group's first NA on and else NaN from its first NaN on; an element whose
# group is NA (not NaN) keeps its value, as in ave().
oracle_grouped <- function(x, group) {
  out <- as.double(x)
  key <- if (is.factor(group)) as.integer(group) else match(group, unique(group))
  key[is.na(group) & !(is.double(group) & is.nan(group))] <- NA
  for (k in unique(key[!is.na(key)])) {
    at <- which(key == k)
    v <- x[at]
    sums <- oracle_prefixes(replace(v, is.na(v), 0))
    # R's NaN, whatever sign the oracle gives Inf - Inf.
    sums[is.nan(sums) | cumsum(is.nan(v)) > 0] <- NaN
    sums[cumsum(is.na(v) & !is.nan(v)) > 0] <- NA
    out[at] <- sums
  }
  out
}

test_that("every output is the exact running sum of its group, rounded once", {
  skip_without_oracle()
  set.seed(20270103)
  big <- .Machine$double.xmax
  n <- 600
  cases <- list(
    cancelling = list(
      x = c(1e20, 1, -1e20, 2, 1e300, 3, -1e300, 0.1, 0.2, -0.3),
      g = c(1, 1, 1, 2, 2, 1, 2, 3, 3, 3)
    ),
    # Half-units of each group's last place, and a little below them.
    ties = list(
      x = c(1, 3, rep(c(2^-53, 2^-52 + 2^-60, 2^-90), 100)),
      g = c(1, 2, sample(1:2, 300, TRUE))
    ),
    scales = list(x = rnorm(n) * 10^runif(n, -300, 300), g = sample(letters[1:7], n, TRUE)),
    tiny = list(x = rnorm(n) * 1e-300, g = sample(5, n, TRUE)),
    subnormal = list(x = sample(c(-1, 1), n, TRUE) * 2^-1074 * sample(1:64, n, TRUE), g = sample(3, n, TRUE)),
    overflowing = list(x = c(big, big, 1, -big, big, -big, -big), g = c(1, 1, 2, 1, 2, 1, 2)),
    nonfinite = list(
      x = c(1, NA, 2, NaN, 3, Inf, 4, -Inf, 5, NaN, NA, 6, Inf),
      g = c(1, 1, 2, 2, 3, 3, 4, 3, 4, 5, 5, 6, 6)
    ),
    many_groups = list(x = rnorm(3000) * 10^runif(3000, -5, 5), g = sample(1500, 3000, TRUE)),
    na_groups = list(x = c(1e20, 7, 1, -1e20, 5), g = c(1, NA, 1, 1, NA))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    expect_bits(exact_cumsum(case$x, case$g), oracle_grouped(case$x, case$g))
  }
})

test_that("one group is the plain running sum, and singletons keep their values", {
  skip_without_oracle()
  set.seed(5)
  x <- c(1e20, rnorm(500), -1e20, 2^-1074)
  expect_bits(exact_cumsum(x, rep(1L, length(x))), oracle_prefixes(x))
  expect_bits(exact_cumsum(x, rep(1L, length(x))), exact_cumsum(x))
  expect_bits(exact_cumsum(x, seq_along(x)), x)
})

test_that("every form of group gives the groups ave() gives", {
  x <- c(3, 1e20, 5, 1, -1e20, 2, 7, 11)
  ref <- c(1, 2, 1, 2, 2, 3, 3, 1)
  forms <- list(
    integer = as.integer(ref),
    # Values far apart: coded by hashing, not by their range.
    wide_integer = c(1L, 2e9L, 1L, 2e9L, 2e9L, -2e9L, -2e9L, 1L),
    double = ref + 0.5,
    character = c("b", "a", "b", "a", "a", "c", "c", "b"),
    factor = factor(ref, levels = c(4, 3, 2, 1, 0)),
    logical_na = c(TRUE, FALSE, TRUE, FALSE, FALSE, NA, NA, TRUE),
    matrix = matrix(as.integer(ref), 2)
  )
  want <- ave(x, ref, FUN = function(v) exact_cumsum(v))
  expect_identical(want[c(2, 4, 5)], c(1e20, 1e20, 1))
  for (name in names(forms)) {
    g <- forms[[name]]
    expected <- if (name == "logical_na") replace(want, 6:7, x[6:7]) else want
    expect_identical(exact_cumsum(x, g), expected, info = name)
  }
  # NA is in no group; NaN is a group, and so is a factor's NA level.
  expect_identical(exact_cumsum(c(1, 2, 3, 4), c(1, NA, 1, NA)), ave(c(1, 2, 3, 4), c(1, NA, 1, NA), FUN = cumsum))
  expect_identical(exact_cumsum(c(1, 2, 3, 4), c(1, NaN, 1, NaN)), c(1, 2, 4, 6))
  expect_identical(exact_cumsum(c(1, 2, 3, 4), factor(c(1, NA, 1, NA))), c(1, 2, 4, 4))
  expect_identical(exact_cumsum(c(1, 2, 3, 4), addNA(factor(c(1, NA, 1, NA)))), c(1, 2, 4, 6))
  expect_identical(exact_cumsum(c(1, 2), c(NA_integer_, NA_integer_)), c(1, 2))
  expect_identical(exact_cumsum(numeric(0), integer(0)), numeric(0))
  expect_identical(exact_cumsum(NULL, integer(0)), numeric(0))
  expect_named(exact_cumsum(c(a = 1, b = 2, c = 3), c(1, 2, 1)), c("a", "b", "c"))
  expect_identical(exact_cumsum(c(1, 2, 3), c(1, 2, 1), nthreads = 2), c(1, 2, 4))
})

test_that("integer and logical x give integer sums, NA per group", {
  big <- .Machine$integer.max
  w <- expect_warning(
    got <- exact_cumsum(c(big, 1L, 5L, 2L, 1L), c(1, 1, 2, 2, 1)),
    "integer overflow in 'cumsum': NA; use exact_cumsum(as.double(.)) or bit64's integer64 for the exact value", fixed = TRUE,
    class = "morvane_integer_overflow"
  )
  expect_identical(got, c(big, NA, 5L, 7L, NA))
  expect_identical(conditionCall(w), quote(exact_cumsum(c(big, 1L, 5L, 2L, 1L), c(1, 1, 2, 2, 1))))
  expect_identical(suppressWarnings(exact_cumsum(c(-big, -1L, 3L), c(1, 1, 2))), c(-big, NA, 3L))
  expect_identical(exact_cumsum(c(1L, NA, 2L, 3L, 4L), c(1, 1, 2, 1, NA)), c(1L, NA, 2L, NA, 4L))
  expect_identical(exact_cumsum(c(TRUE, FALSE, TRUE, TRUE), c("a", "a", "b", "a")), c(1L, 1L, 1L, 2L))
  expect_no_warning(exact_cumsum(c(big, -5L, 5L), c(1, 1, 1)))
})

test_that("exact_colCumsums() with group sums each column by group", {
  skip_without_oracle()
  set.seed(9)
  m <- matrix(rnorm(60) * 10^runif(60, -200, 200), 20, dimnames = list(NULL, c("a", "b", "c")))
  m[3, 2] <- NA
  m[5, 3] <- Inf
  g <- sample(c("u", "v", "w"), 20, TRUE)
  got <- exact_colCumsums(m, group = g)
  expect_identical(dimnames(got), dimnames(m))
  for (j in 1:3) expect_bits(got[, j], oracle_grouped(m[, j], g))
  # Integers give integers, as exact_colCumsums() gives them.
  mi <- matrix(1:12, 4)
  expect_identical(exact_colCumsums(mi, group = c(1, 2, 1, 2)), apply(mi, 2, function(v) ave(v, c(1, 2, 1, 2), FUN = cumsum)))
  # The group is taken with the rows.
  sub <- exact_colCumsums(m, rows = 5:12, cols = c("a", "c"), group = g)
  for (j in 1:2) expect_bits(sub[, j], oracle_grouped(m[5:12, c(1, 3)[j]], g[5:12]))
  rn <- m
  rownames(rn) <- paste0("r", 1:20)
  expect_identical(
    unname(exact_colCumsums(rn, rows = c("r2", "r9", "r4"), group = g)),
    unname(exact_colCumsums(m[c(2, 9, 4), ], group = g[c(2, 9, 4)]))
  )
  expect_identical(exact_colCumsums(m[, 1], dim. = c(4, 5), group = rep(1, 4)), exact_colCumsums(matrix(m[, 1], 4)))
})

test_that("bad groups and unsupported x are classed errors with the user's call", {
  cases <- list(
    list(call = quote(exact_cumsum(1:3, 1:2)), class = "morvane_error_argument", arg = "group",
      message = "'group' must have one value per element of 'x' (3), not 2"),
    list(call = quote(exact_cumsum(1:3, list(1, 2, 3))), class = "morvane_error_argument", arg = "group",
      message = "'group' must be an atomic vector or a factor"),
    list(call = quote(exact_colCumsums(matrix(1, 2, 2), group = 1)), class = "morvane_error_argument",
      arg = "group", message = "'group' must have one value per row of 'x' (2), not 1"),
    list(call = quote(exact_cumsum(c("a", "b"), 1:2)), class = "morvane_error_argument", arg = "x",
      message = "'x' must be a double, integer or logical vector, not of type 'character'"),
    list(call = quote(exact_cumsum(Sys.Date() + 0:1, 1:2)), class = "morvane_error_unsupported", arg = "x",
      message = "running sums by group are not defined for \"Date\" objects")
  )
  for (case in cases) {
    e <- expect_error(eval(case$call), case$message, fixed = TRUE, class = case$class)
    expect_s3_class(e, "morvane_error")
    expect_identical(e$arg, case$arg)
    expect_identical(conditionCall(e), case$call)
  }
})

test_that("integer64 x gives integer64 sums, NA per group from an NA or an overflow", {
  skip_if_not_installed("bit64")
  i64 <- bit64::as.integer64
  big <- i64("9223372036854775807")
  x <- c(i64(5), big, i64(-1), NA, i64(2), i64(1), i64(7))
  g <- c(1, 2, 1, 3, 3, 2, NA)
  w <- expect_warning(got <- exact_cumsum(x, g), "NAs produced by integer64 overflow",
    fixed = TRUE, class = "morvane_int64_overflow")
  expect_identical(got, c(i64(5), big, i64(4), NA, NA, NA, i64(7)))
  expect_s3_class(got, "integer64")
  # Sums beyond 2^53 stay exact, and -2^63 (the NA) is out of range.
  y <- c(i64("4611686018427387904"), i64(1), i64("4611686018427387902"), i64(-3))
  expect_identical(exact_cumsum(y, c(1, 1, 1, 2)),
    c(i64("4611686018427387904"), i64("4611686018427387905"), i64("9223372036854775807"), i64(-3)))
  lowest <- -big
  expect_identical(suppressWarnings(exact_cumsum(c(lowest, i64(-1)), c(1, 1))), c(lowest, NA))
  expect_named(exact_cumsum(structure(i64(1:2), names = c("a", "b")), c(1, 1)), c("a", "b"))
})
