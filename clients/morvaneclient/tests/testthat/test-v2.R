# The v2 table: native sums become morvane accumulators and back, merge with
# ones made in R, and the entries run from several threads at once.

test_that("the v2 table has the layout the client was built for", {
  expect_table_layout(morvaneclient:::api_v2_sizes(), c(120, 560, 568), morvaneclient:::check_table_v2, list(
    list(c(120, 568), NA),
    list(c(80, 568), paste(
      "table 'morvane_api_v2' has table_size 80, accumulator_size 560 and record_size 568,",
      "but this package was built for 120, 560 and 568"
    )),
    list(c(120, 576), "record_size 576")
  ))
})

test_that("a native partial sum merges in R with one made in R", {
  skip_without_oracle()
  accumulator <- morvane_fn("accumulator")
  cases <- sum_cases()
  for (name in names(cases)) {
    x <- cases[[name]]
    i <- seq_along(x)
    first <- x[i <= length(x) %/% 2L]
    rest <- x[i > length(x) %/% 2L]
    native <- native_accumulator(first)
    expect_s3_class(native, "morvane_accumulator")
    expect_identical(attr(native, "count"), as.double(length(first)), info = name)
    for (a in list(native + accumulator(rest), accumulator(rest) + native,
                   native_add(accumulator(first), rest), native_add(native, rest))) {
      expect_bits(as.double(a), oracle_sum(x), info = name)
      expect_identical(attr(a, "count"), as.double(length(x)), info = name)
      if (length(x) > 0) expect_bits(mean(a), oracle_mean(x), info = name)
    }
    # Saved and read back, or through the client's own record.
    back <- unserialize(serialize(native, NULL))
    expect_bits(as.double(back), oracle_sum(first), info = name)
    expect_bits(as.double(morvaneclient:::record_round_trip(native)), oracle_sum(first),
                info = name)
  }
})

test_that("missing values and infinities keep their meaning both ways", {
  accumulator <- morvane_fn("accumulator")
  cases <- list(
    list(native = c(1, NA), r = 2, want = NA_real_),
    list(native = 1, r = c(2L, NA), want = NA_real_),   # an integer NA: a flag alone
    list(native = NaN, r = 1, want = NaN),
    list(native = Inf, r = -Inf, want = NaN),
    list(native = c(1, Inf), r = 2, want = Inf),
    list(native = -Inf, r = 1e308, want = -Inf)
  )
  for (case in cases) {
    r <- accumulator(case$r)
    for (a in list(native_accumulator(case$native) + r, native_add(r, case$native))) {
      expect_identical(as.double(a), case$want, info = deparse(case))
    }
    # An R accumulator taken into C and back reads as it did.
    expect_identical(as.double(native_add(r, double())), as.double(r), info = deparse(case))
  }
})

test_that("an object that is not a valid accumulator is refused with morvane's error", {
  accumulator <- morvane_fn("accumulator")
  damaged <- accumulator(1)
  damaged[1] <- as.raw(0)
  no_count <- accumulator(1)
  attr(no_count, "count") <- NULL
  half_count <- accumulator(1)
  attr(half_count, "count") <- 2.5
  cases <- list(
    list(object = raw(3), message = "not an accumulator of this build's size"),
    list(object = 1, message = "not an accumulator of this build's size"),
    list(object = damaged, message = "bad magic"),
    list(object = no_count, message = "the count is not a whole number from 0 to 2^53"),
    list(object = half_count, message = "the count is not a whole number from 0 to 2^53")
  )
  for (case in cases) {
    err <- tryCatch(native_add(case$object, 1), error = identity)
    expect_s3_class(err, "morvane_invalid_accumulator")
    expect_identical(conditionMessage(err), case$message)
    expect_identical(err$arg, "object")
  }
})

test_that("the entries run on several threads at once, each with its accumulators", {
  skip_without_oracle()
  set.seed(21)
  wide <- function(n) (runif(n) - 0.5) * 2^sample(-400:400, n, replace = TRUE)
  for (n in c(0, 7, 1000, 20000)) {
    x <- wide(n)
    w <- wide(n)
    for (threads in c(1, 2, 4, 8)) {
      got <- morvaneclient:::threaded_sums(x, w, threads)
      info <- sprintf("%d values on %d threads", n, threads)
      expect_true(got$records, info = info)
      expect_bits(as.double(got$sum), oracle_sum(x), info = info)
      expect_identical(attr(got$sum, "count"), as.double(n), info = info)
      expect_bits(got$dot, oracle_dot(x, w), info = info)
    }
  }
})
