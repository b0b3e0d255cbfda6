# The routines themselves, for what the R functions do not show; each works
# out the count of its result.
rt_new <- function() .Call(morvane:::C_mrv_acc_new)
rt_add <- function(acc, x, na_rm = FALSE) .Call(morvane:::C_mrv_acc_add, acc, x, na_rm)
rt_merge <- function(a, b) .Call(morvane:::C_mrv_acc_merge, a, b)
rt_negate <- function(acc) .Call(morvane:::C_mrv_acc_negate, acc)
rt_value <- function(acc, n = -1) .Call(morvane:::C_mrv_acc_value, acc, n)
status_of <- function(x) attr(x, "mrv_status", exact = TRUE)

# The bytes of a record, without class or count.
record_bytes <- function(acc) {
  bytes <- unclass(acc)
  attributes(bytes) <- NULL
  bytes
}

# CRC-32C bit by bit (reflected polynomial 0x82F63B78, initial value and
# final mask all ones), as 4 little-endian bytes.
crc32c <- function(bytes) {
  poly <- as.logical(c(intToBits(0x3B78L)[1:16], intToBits(0x82F6L)[1:16]))
  crc <- rep(TRUE, 32)
  for (bit in as.logical(rawToBits(bytes))) {
    feedback <- xor(crc[1], bit)
    crc <- c(crc[-1], FALSE)
    if (feedback) crc <- xor(crc, poly)
  }
  packBits(!crc, "raw")
}

# The 8 little-endian bytes of a whole count below 2^53.
count_bytes <- function(n) as.raw((n %/% 256^(0:7)) %% 256)

# The record signed as version 2 for this count, as a forger who knows the
# checksum would sign it.
sign_record <- function(bytes, count) {
  bytes <- record_bytes(bytes)
  bytes[5] <- as.raw(2)
  bytes[565:568] <- crc32c(c(bytes[1:564], count_bytes(count)))
  structure(bytes, count = count)
}

# Little-endian bytes of a field given as hexadecimal digits, most
# significant first (2, 8 or 16 digits for a byte, a 32-bit or a 64-bit field).
le_bytes <- function(hex) {
  at <- seq(1L, nchar(hex), by = 2L)
  as.raw(strtoi(rev(substring(hex, at, at + 1L)), 16L))
}

# A version 1 copy of a record (no checksum, so that edits reach every
# check behind it) with edits "OFFSET=HEX OFFSET=HEX ..." applied, offsets
# from 0, carrying `count`.
edit_record <- function(record, edits, count = 1) {
  bytes <- record_bytes(record)
  bytes[5] <- as.raw(1)
  bytes[565:568] <- as.raw(0)
  for (edit in strsplit(edits, " ", fixed = TRUE)[[1]]) {
    parts <- strsplit(edit, "=", fixed = TRUE)[[1]]
    value <- le_bytes(parts[2])
    bytes[as.integer(parts[1]) + seq_along(value)] <- value
  }
  structure(bytes, count = count)
}

# The message of the R error for a record, NA when it is accepted (forged
# chunks may well overflow then).
reader_message <- function(record) {
  tryCatch(
    {
      suppressWarnings(as.double(structure(record, class = "morvane_accumulator")),
        classes = "morvane_overflow"
      )
      NA_character_
    },
    morvane_invalid_accumulator = function(e) conditionMessage(e)
  )
}

flags_of <- function(acc) as.integer(record_bytes(acc)[7])
field_of <- function(acc, offset) record_bytes(acc)[offset + 1:8]

# The oracle's sum and mean of x, from one exact sum.
oracle_sum_mean <- function(x) {
  exact <- oracle_exact_sum(x)
  n <- length(x)
  list(sum = Rmpfr::asNumeric(exact), mean = Rmpfr::asNumeric(exact / Rmpfr::mpfr(n, ORACLE_PREC)))
}

MSG <- list(
  magic = "bad magic",
  version = "unknown layout version",
  order = "made on a machine of the other byte order",
  flags = "unknown flag bits",
  reserved = "reserved header byte is not zero",
  padding = "padding is not zero",
  count = "the count is not a whole number from 0 to 2^53",
  checksum = "the checksum does not match: the record or its count was changed",
  carry = "the carry counter is out of range",
  chunk = "a chunk is out of range",
  chunk_bit = "the lowest bit of the lowest chunk is set",
  inf_field = "the Inf field holds neither 0, an infinity nor the NaN of both",
  nan_field = "the NaN field holds neither 0 nor a positive NaN",
  inf_flag = "an infinity flag without an infinity",
  flag_fields = "the flags do not match the Inf and NaN fields",
  empty = "a count of 0 with a nonzero sum or non-finite values",
  size = "not an accumulator of this build's size"
)

test_that("a new accumulator has the documented record", {
  expect_identical(crc32c(charToRaw("123456789")), le_bytes("E3069283"))
  want <- c(
    charToRaw("MRVA"), as.raw(c(2, 1, 0, 0)), raw(536), raw(8), raw(8),
    le_bytes("000007FF")
  )
  want <- c(want, crc32c(c(want, count_bytes(0))))
  expect_identical(rt_new(), structure(want, count = 0))
  acc <- accumulator()
  expect_identical(record_bytes(acc), want)
  # The checksum covers the count.
  for (x in list(c(1, -1), 1:1000, c(NA, Inf, 2^-1074))) {
    bytes <- record_bytes(accumulator(x))
    expect_identical(bytes[565:568], crc32c(c(bytes[1:564], count_bytes(length(x)))))
  }
  expect_s3_class(acc, "morvane_accumulator")
  expect_identical(attr(acc, "count"), 0)
  expect_bits(rt_value(rt_new(), -1), 0)
  zero_by_zero <- rt_value(rt_new(), 0)
  expect_bits(zero_by_zero, NaN)
  expect_null(status_of(zero_by_zero))
})

test_that("the reader reports the first failing check, in the order of its checks", {
  m <- MSG
  # A new record (carry counter 2047) as version 1 with a count of 1,
  # edited; NA expects acceptance.
  cases <- data.frame(edits = c(
    "0=00", "3=61", "0=4D525641", "1=00 4=02 5=00 564=01",
    "4=02", "4=00", "4=02 7=01",
    "5=00", "5=02", "5=00 6=10",
    "6=10", "6=FF", "6=10 7=01", "6=0F 544=7FF0000000000000",
    "7=01", "7=01 564=01",
    "564=01", "567=80", "565=01 560=FFFFFFFF",
    "560=00000800", "560=FFFFFFFF", "560=80000000", "560=00000000",
    "8=0000000200000000", "536=FFFFFFFE00000000", "8=0000000200000001",
    "536=FFFFFFFDFFFFFFFF", "560=00000000 8=7FF0080100000000",
    "560=00000000 536=800FF7FF00000000", "560=00000000 8=7FF0080100000001",
    "560=00000001 8=7FF0080100000000", "8=0000000200000001 544=3FF0000000000000",
    "544=3FF0000000000000", "552=3FF0000000000000", "544=7FEFFFFFFFFFFFFF",
    "552=0000000000000001", "544=8000000000000000", "544=3FF0000000000000 6=04",
    "544=7FF0000000000000", "544=FFF8000000000000", "544=FFF0000000000001",
    "552=7FFFFFFFFFFFFFFF",
    "6=04", "6=08", "6=0C", "6=04 552=7FFFFFFFFFFFFFFF", "6=08 544=7FF0000000000000",
    "6=01", "6=03"
  ), want = c(
    m$magic, m$magic, m$magic, m$magic,
    m$checksum, m$version, m$reserved,
    m$order, m$order, m$order,
    m$flags, m$flags, m$flags, m$flag_fields,
    m$reserved, m$reserved,
    m$padding, m$padding, m$padding,
    m$carry, m$carry, m$carry, NA,
    NA, NA, m$chunk,
    m$chunk, NA,
    NA, m$chunk,
    m$chunk, m$chunk,
    m$inf_field, m$nan_field, m$inf_field,
    m$nan_field, m$inf_field, m$inf_field,
    m$flag_fields, m$flag_fields, m$inf_field,
    NA,
    m$inf_flag, m$inf_flag, m$inf_flag, m$flag_fields, m$flag_fields,
    NA, m$flag_fields
  ))
  new <- rt_new()
  for (i in seq_len(nrow(cases))) {
    record <- edit_record(new, cases$edits[i])
    expect_identical(reader_message(record), cases$want[i], label = cases$edits[i])
    got <- rt_value(record)
    if (is.na(cases$want[i])) {
      expect_type(got, "double")
    } else {
      expect_identical(got, structure(raw(0), mrv_status = cases$want[i]), label = cases$edits[i])
    }
  }
  expect_identical(reader_message(raw(568)), m$magic)
  # The checks behind the header, on version 2 records signed again after
  # the edit, and the count's own checks.
  signed <- list(
    list("8=0000000000000001", 1, m$chunk_bit),
    list("6=02", 1, m$flag_fields),
    list("6=04 544=FFF0000000000000", 1, m$flag_fields),
    list("6=01", 0, m$empty),
    list("300=0000000000000002", 0, m$empty),
    list("552=7FFFFFFFFFFFFFFF", 0, m$empty),
    list("", 0, NA_character_),
    list("6=01", 2^53, NA_character_)
  )
  for (case in signed) {
    record <- sign_record(edit_record(new, case[[1]]), case[[2]])
    expect_identical(reader_message(record), case[[3]], label = case[[1]])
  }
  for (count in list(-1, 2.5, NA_real_, NaN, Inf, 2^53 + 2, NULL, c(1, 1), "1", NA_integer_)) {
    record <- edit_record(new, "")
    attr(record, "count") <- count
    expect_identical(reader_message(record), m$count, label = deparse(count))
  }
  record <- edit_record(new, "")
  attr(record, "count") <- 7L
  expect_identical(reader_message(record), NA_character_)
})

test_that("every routine refuses what the reader refuses, with the same message", {
  new <- rt_new()
  miscounted <- new
  attr(miscounted, "count") <- 1
  bad <- list(
    raw(568), edit_record(new, "4=03"), edit_record(new, "5=00"), edit_record(new, "6=10"),
    edit_record(new, "7=01"), edit_record(new, "566=01"), edit_record(new, "", count = 2.5),
    miscounted, edit_record(new, "560=00000800"), edit_record(new, "304=0000000200000001"),
    edit_record(new, "8=0000000000000001"), edit_record(new, "544=3FF0000000000000"),
    edit_record(new, "552=4000000000000000"), edit_record(new, "6=08"),
    edit_record(new, "544=7FF0000000000000"), edit_record(new, "6=01", count = 0),
    1:3, raw(0), raw(567), raw(569), NULL, "MRVA", list()
  )
  want <- c(unlist(MSG[1:16], use.names = FALSE), rep(MSG$size, 7))
  for (i in seq_along(bad)) {
    error <- structure(raw(0), mrv_status = want[i])
    expect_identical(rt_add(bad[[i]], 1), error)
    expect_identical(rt_negate(bad[[i]]), error)
    expect_identical(rt_value(bad[[i]], 2), error)
    expect_identical(rt_merge(bad[[i]], new), error)
    expect_identical(rt_merge(new, bad[[i]]), error)
  }
  # Both bad: the first argument's fault is the one reported.
  expect_identical(status_of(rt_merge(raw(568), raw(3))), MSG$magic)
  expect_identical(status_of(rt_merge(raw(3), raw(568))), MSG$size)
})

test_that("the routines with their documented arguments: a table of calls and results", {
  new <- rt_new()
  add <- function(x, na_rm = FALSE) rt_add(new, x, na_rm)
  tenths <- add(c(0.1, 0.2, 0.3))
  inf_one <- add(c(Inf, 1))
  # call, want (a double, or the status of a refused object), want_status
  cases <- list(
    list("value(new, -1)", rt_value(new, -1), 0),
    list("value(new, 0): 0/0", rt_value(new, 0), NaN),
    list("0.1 + 0.2 + 0.3, n = -1", rt_value(tenths, -1), 0.6),
    list("n = 3", rt_value(tenths, 3), 0.2),
    list("n = -5: any negative n is the sum", rt_value(tenths, -5), 0.6),
    list("n = 3.9: truncated", rt_value(tenths, 3.9), 0.2),
    list("1e16 + 1 - 1e16", rt_value(add(c(1e16, 1, -1e16))), 1),
    list("1e308 + 1e308", rt_value(add(c(1e308, 1e308))), Inf),
    list("(1e308 + 1e308) / 2: divided before rounding", rt_value(add(c(1e308, 1e308)), 2), 1e308),
    list("3 / 0", rt_value(add(c(1, 2)), 0), Inf),
    list("-1 / 0", rt_value(add(-1), 0), -Inf),
    list("1, NA, 2 with na_rm", rt_value(add(c(1, NA, 2), TRUE)), 3),
    list("1, NA, 2", rt_value(add(c(1, NA, 2), FALSE)), NA_real_),
    list("1, NA, 2 with na_rm NA", rt_value(add(c(1, NA, 2), NA)), NA_real_),
    list("1, NaN", rt_value(add(c(1, NaN))), NaN),
    list("NaN, NA", rt_value(add(c(NaN, NA))), NA_real_),
    list("Inf, 1", rt_value(inf_one), Inf),
    list("Inf, 1 with na_rm", rt_value(add(c(Inf, 1), TRUE)), Inf),
    list("Inf, -Inf", rt_value(add(c(Inf, -Inf))), NaN),
    list("-(Inf, 1)", rt_value(rt_negate(inf_one)), -Inf),
    list("1L, NA, 3L", rt_value(add(c(1L, NA, 3L))), NA_real_),
    list("1L, NA, 3L with na_rm", rt_value(add(c(1L, NA, 3L), TRUE)), 4),
    list("TRUE, TRUE, FALSE", rt_value(add(c(TRUE, TRUE, FALSE))), 2),
    list("nothing added", rt_value(rt_add(tenths, numeric(0))), 0.6),
    list("halves merged", rt_value(rt_merge(add(c(0.1, 0.2)), add(0.3)), 3), 0.2),
    list("added in two calls", rt_value(rt_add(add(c(0.1, 0.2)), 0.3)), 0.6),
    list("add to 1:3", rt_add(1:3, 1), MSG$size),
    list("add to 568 zero bytes", rt_add(raw(568), 1), MSG$magic),
    list("merge with an empty raw vector", rt_merge(tenths, raw(0)), MSG$size),
    list("merge 568 zero bytes and raw(3): the first's fault", rt_merge(raw(568), raw(3)), MSG$magic)
  )
  for (case in cases) {
    if (is.character(case[[3]])) {
      expect_identical(case[[2]], structure(raw(0), mrv_status = case[[3]]), label = case[[1]])
    } else {
      expect_identical(double_bits(case[[2]]), double_bits(case[[3]]), label = case[[1]])
      expect_null(status_of(case[[2]]))
    }
  }
  expect_identical(field_of(add(c(1L, NA, 3L)), 552), raw(8))
  expect_identical(flags_of(add(c(1, NA, 2))), 1L)
  expect_identical(rt_negate(rt_negate(tenths)), tenths)
})

test_that("the routines count what a result holds: values added less the missing ones removed", {
  new <- rt_new()
  two <- rt_add(new, c(1, 2))
  # routine result, count it carries
  cases <- list(
    list(new, 0),
    list(two, 2),
    list(rt_add(two, c(1, NA, NaN, 4)), 6),
    list(rt_add(two, c(1, NA, NaN, 4), TRUE), 4),
    list(rt_add(two, c(1, NA, NaN, 4), NA), 6),
    list(rt_add(two, c(1L, NA, 3L), TRUE), 4),
    list(rt_add(two, c(1L, NA, 3L)), 5),
    list(rt_add(two, c(NA, TRUE), TRUE), 3),
    list(rt_add(two, character(0)), 2),
    list(rt_add(two, c(seq_len(5000), NA), TRUE), 5002),
    list(rt_add(two, sort(c(rnorm(5000), NA, NaN), na.last = TRUE), TRUE), 5002),
    list(rt_merge(two, two), 4),
    list(rt_merge(new, two), 2),
    list(rt_negate(two), 2),
    # integer64's halves: each pair is one value (NA in both halves).
    list(.Call(morvane:::C_mrv_acc_add_halves, two, c(1, NA, 3, 0, NA, 0), TRUE), 4),
    list(.Call(morvane:::C_mrv_acc_add_halves, two, c(1, NA, 3, 0, NA, 0), FALSE), 5)
  )
  for (i in seq_along(cases)) {
    expect_identical(attr(cases[[i]][[1]], "count"), cases[[i]][[2]], label = paste("case", i))
  }
  # A count of 2^53 holds no more values; merging two of them neither.
  full <- Reduce(function(a, i) rt_merge(a, a), 1:53, rt_add(new, 0))
  expect_identical(attr(full, "count"), 2^53)
  expect_identical(status_of(rt_add(full, 1)), MSG$count)
  expect_identical(status_of(rt_add(full, c(NA, NaN), TRUE)), NULL)
  expect_identical(status_of(rt_merge(full, two)), MSG$count)
  expect_identical(status_of(rt_merge(full, new)), NULL)
})

test_that("R functions turn a refused object into a classed error naming the argument", {
  foreign <- structure(raw(568), class = "morvane_accumulator")
  good <- accumulator(1)
  calls <- list(
    list(function() acc_add(raw(568), 1), MSG$magic, "acc"),
    list(function() acc_add(1:3, 1), MSG$size, "acc"),
    list(function() acc_merge(good, foreign), MSG$magic, "..2"),
    list(function() acc_merge(good, good, raw(0)), MSG$size, "..3"),
    list(function() good + foreign, MSG$magic, "e2"),
    list(function() foreign + good, MSG$magic, "e1"),
    list(function() good - foreign, MSG$magic, "e2"),
    list(function() -foreign, MSG$magic, "e1"),
    list(function() foreign + 1, MSG$magic, "e1"),
    list(function() 1 - foreign, MSG$magic, "e2"),
    list(function() 1 + foreign, MSG$magic, "e2"),
    list(function() as.double(foreign), MSG$magic, "x"),
    list(function() mean(structure(raw(3), class = "morvane_accumulator")), MSG$size, "x"),
    list(function() format(foreign), MSG$magic, "x")
  )
  for (call in calls) {
    e <- expect_error(call[[1]](), class = "morvane_invalid_accumulator")
    expect_identical(conditionMessage(e), call[[2]])
    expect_identical(e$arg, call[[3]])
  }
})

test_that("sums and means are those of the oracle and of exact_sum() and exact_mean()", {
  skip_without_oracle()
  cases <- list(
    c(0.1, 0.2, 0.3),
    c(1e16, 1, -1e16),
    c(1e20, 1, -1e20),
    c(1e308, 1e308),
    c(-1e308, -1e308, -1e308),
    c(2^-1074, 2^-1074, 2^-1074),
    c(-2^-1074, 2^-1073),
    c(1, 2^-53),
    c(1, 2^-53, 2^-105),
    c(-0, -0),
    1:10,
    c(.Machine$integer.max, .Machine$integer.max, -5L),
    c(TRUE, TRUE, FALSE)
  )
  for (x in cases) {
    acc <- accumulator(x)
    label <- deparse(x)
    expect_bits(as.double(acc), oracle_sum(x))
    expect_bits(as.numeric(acc), oracle_sum(x))
    expect_bits(mean(acc), oracle_mean(x))
    expect_bits(as.double(acc), exact_sum(as.double(x)))
    expect_bits(mean(acc), exact_mean(x))
    expect_identical(attr(acc, "count"), as.double(length(x)), label = label)
  }
})

test_that("the count argument of the value routine: sign, truncation, zero and what a divisor cannot take", {
  skip_without_oracle()
  x <- c(0.1, 0.2, 0.3)
  big <- c(1e308, 1e308)
  cases <- list(
    list(x = x, n = -1, want = oracle_sum(x)),
    list(x = x, n = -5, want = oracle_sum(x)),
    list(x = x, n = -Inf, want = oracle_sum(x)),
    list(x = x, n = 3, want = 0.2),
    list(x = x, n = 3.9, want = 0.2),
    list(x = x, n = 4294967295, want = oracle_mean(x, 4294967295)),
    list(x = big, n = -1, want = Inf),
    list(x = big, n = 2, want = 1e308),
    list(x = c(1, 2), n = 0, want = Inf),
    list(x = c(1, 2), n = 0.5, want = Inf),
    list(x = -1, n = 0, want = -Inf),
    list(x = x, n = 4294967296, want = NA_real_, status = "count"),
    list(x = x, n = Inf, want = NA_real_, status = "count"),
    list(x = x, n = NA, want = NA_real_, status = "count"),
    list(x = x, n = NaN, want = NA_real_, status = "count"),
    list(x = c(NA, 1), n = 1e10, want = NA_real_, status = "count")
  )
  for (case in cases) {
    got <- rt_value(rt_add(rt_new(), case$x), case$n)
    expect_identical(status_of(got), case$status, label = format(case$n))
    attributes(got) <- NULL
    expect_bits(got, case$want)
  }
})

test_that("missing values, NaN and infinities: values, flags and fields", {
  na_rm_na <- NA
  cases <- list(
    list(x = c(1, NA, 2), na.rm = TRUE, want = 3, flags = 0L),
    list(x = c(1, NA, 2), na.rm = FALSE, want = NA_real_, flags = 1L),
    list(x = c(1, NA, 2), na.rm = na_rm_na, want = NA_real_, flags = 1L),
    list(x = c(1, NaN), na.rm = FALSE, want = NaN, flags = 2L),
    list(x = c(NaN, NA), na.rm = FALSE, want = NA_real_, flags = 3L),
    list(x = c(NA, NaN), na.rm = FALSE, want = NA_real_, flags = 3L),
    list(x = c(NaN, NA, 5), na.rm = TRUE, want = 5, flags = 0L),
    list(x = c(Inf, 1), na.rm = FALSE, want = Inf, flags = 4L),
    list(x = c(Inf, 1), na.rm = TRUE, want = Inf, flags = 4L),
    list(x = c(Inf, NaN), na.rm = TRUE, want = Inf, flags = 4L),
    list(x = c(-Inf, 2), na.rm = FALSE, want = -Inf, flags = 8L),
    list(x = c(Inf, -Inf), na.rm = FALSE, want = NaN, flags = 12L),
    list(x = c(NA, Inf, -Inf), na.rm = FALSE, want = NA_real_, flags = 13L),
    list(x = c(1L, NA, 3L), na.rm = FALSE, want = NA_real_, flags = 1L),
    list(x = c(1L, NA, 3L), na.rm = TRUE, want = 4, flags = 0L),
    list(x = c(NA, TRUE, TRUE), na.rm = FALSE, want = NA_real_, flags = 1L),
    list(x = c(NA, TRUE, TRUE), na.rm = TRUE, want = 2, flags = 0L)
  )
  for (case in cases) {
    label <- paste(deparse(case$x), case$na.rm)
    acc <- rt_add(rt_new(), case$x, case$na.rm)
    expect_identical(flags_of(acc), case$flags, label = label)
    expect_bits(rt_value(acc), case$want)
    r_acc <- accumulator(case$x, na.rm = case$na.rm)
    expect_bits(as.double(r_acc), case$want)
    # exact_sum() reads na.rm = NA as sum() does, as TRUE.
    expect_bits(as.double(r_acc), as.double(exact_sum(case$x, na.rm = isTRUE(case$na.rm))))
    expect_bits(mean(r_acc), exact_mean(case$x, na.rm = case$na.rm))
  }
  # Both infinities in one call: the NaN standing for them is in `nan`.
  both <- rt_add(rt_new(), c(Inf, -Inf))
  expect_identical(field_of(both, 544), raw(8))
  expect_identical(field_of(both, 552), le_bytes("7FF8000000000000"))
  # An integer NA never reaches the accumulator.
  expect_identical(field_of(rt_add(rt_new(), c(1L, NA, 3L)), 552), raw(8))
})

test_that("flags are kept by later calls, and only the values of a call are re-read", {
  with_inf <- accumulator(Inf)
  # The NaN is removed, nothing non-finite reaches the new values' accumulator.
  expect_identical(flags_of(acc_add(with_inf, c(NaN, 1), na.rm = TRUE)), 4L)
  expect_identical(flags_of(acc_add(with_inf, -Inf)), 12L)
  expect_identical(flags_of(acc_add(accumulator(NaN), 1:3)), 2L)
  expect_identical(flags_of(accumulator(NA) + accumulator(1)), 1L)
  expect_identical(flags_of(accumulator(c(NA, 1)) + accumulator(-Inf)), 9L)
  expect_bits(as.double(acc_add(accumulator(Inf), 1e308)), Inf)
  # Both infinities merged in from another object land in `nan`: still valid.
  merged <- accumulator() + accumulator(c(Inf, -Inf))
  expect_identical(flags_of(merged), 12L)
  expect_bits(as.double(merged), NaN)
})

test_that("negation: values, swapped infinity flags, and twice is byte for byte the original", {
  cases <- list(
    list(x = c(0.1, 0.2), want = -0.30000000000000004, flags = 0L),
    list(x = numeric(0), want = 0, flags = 0L),
    list(x = c(Inf, 1), want = -Inf, flags = 8L),
    list(x = c(-Inf, 1), want = Inf, flags = 4L),
    list(x = c(NA, -Inf), want = NA_real_, flags = 5L),
    list(x = c(NaN, Inf, -Inf), want = NaN, flags = 14L),
    list(x = c(5e-324, 1L), want = -1, flags = 0L)
  )
  for (case in cases) {
    acc <- accumulator(case$x)
    negated <- -acc
    expect_bits(as.double(negated), case$want)
    expect_identical(flags_of(negated), case$flags, label = deparse(case$x))
    expect_identical(-negated, acc)
    expect_identical(rt_negate(rt_negate(unclass(acc))), unclass(acc))
  }
  # The record of both infinities merged in: its NaN is unchanged.
  merged <- rt_merge(rt_new(), rt_add(rt_new(), c(Inf, -Inf)))
  expect_identical(rt_negate(rt_negate(merged)), merged)
})

test_that("adding in one call, in many calls, or merging pieces in any order gives the same value", {
  skip_without_oracle()
  set.seed(20260501)
  n <- 6000
  x <- rnorm(n) * 2^sample(-80:80, n, replace = TRUE)
  x[sample(n, 6)] <- c(1e300, -1e300, 2^-1074, -2^-1073, 1e-310, .Machine$double.xmax)
  # Pieces of all sizes: short (small accumulator), long (large one) and
  # longer than a block, so that every path meets every other.
  cuts <- sort(c(0, sample(n - 1, 24), n, 4200, 4201))
  cuts <- unique(cuts)
  pieces <- lapply(seq_len(length(cuts) - 1), function(i) x[(cuts[i] + 1):cuts[i + 1]])
  expect_true(any(lengths(pieces) < 128) && any(lengths(pieces) > 127))

  want <- oracle_sum_mean(x)
  want_sum <- want$sum
  want_mean <- want$mean
  accs <- lapply(pieces, accumulator)
  ways <- list(
    whole = accumulator(x),
    calls = Reduce(acc_add, pieces, accumulator()),
    halves = accumulator(x[1:(n / 2)]) + accumulator(x[(n / 2 + 1):n]),
    merged = do.call(acc_merge, accs),
    reversed = do.call(acc_merge, rev(accs)),
    shuffled = Reduce(`+`, accs[sample(length(accs))]),
    minus = accumulator(x) - accumulator(-x[1:100]) - x[1:100] - x[1:100]
  )
  for (name in names(ways)) {
    expect_bits(as.double(ways[[name]]), want_sum)
    if (name != "minus") {
      expect_bits(mean(ways[[name]]), want_mean)
      expect_identical(attr(ways[[name]], "count"), as.double(n), label = name)
    }
  }
  expect_bits(as.double(ways$whole), exact_sum(x))
  expect_bits(mean(ways$whole), exact_mean(x))
  expect_identical(attr(ways$minus, "count"), as.double(n + 300))
})

test_that("long integer, logical and ALTREP inputs, with and without NA removal", {
  skip_without_oracle()
  set.seed(20260502)
  # Longer than a block (4096 values) each.
  ints <- sample(c(-.Machine$integer.max, .Machine$integer.max, -3:3), 4500, replace = TRUE)
  ints[c(5, 4097, 4499)] <- NA
  lgl <- sample(c(TRUE, FALSE, NA), 4200, replace = TRUE)
  dbl <- as.double(seq_len(4500)) # ALTREP, in compact form
  wrapped <- sort(c(rnorm(4200) * 1e10, NA, NaN, 1e300, -1e300), na.last = TRUE) # ALTREP wrapper
  cases <- list(ints, lgl, dbl, 1:5000, wrapped)
  for (x in cases) {
    kept <- x[!is.na(x)]
    want <- oracle_sum_mean(as.double(kept))
    removed <- accumulator(x, na.rm = TRUE)
    expect_bits(as.double(removed), want$sum)
    expect_bits(mean(removed), want$mean)
    expect_identical(attr(removed, "count"), as.double(length(kept)))
    expect_bits(as.double(removed), exact_sum(as.double(x), na.rm = TRUE))
    expect_bits(mean(removed), exact_mean(x, na.rm = TRUE))
    kept_all <- accumulator(x)
    if (anyNA(x)) {
      expect_bits(as.double(kept_all), NA_real_)
      expect_identical(attr(kept_all, "count"), as.double(length(x)))
    } else {
      expect_bits(as.double(kept_all), want$sum)
    }
  }
})

test_that("empty input leaves the value unchanged, and arguments are never changed", {
  acc <- accumulator(c(0.1, 0.2, 0.3))
  copy <- unclass(acc)
  for (empty in list(numeric(0), integer(0), logical(0), NULL)) {
    more <- acc_add(acc, empty)
    expect_bits(as.double(more), as.double(acc))
    expect_identical(attr(more, "count"), 3)
  }
  # The routine itself takes an empty vector of any type.
  expect_bits(rt_value(rt_add(copy, character(0))), as.double(acc))
  expect_error(rt_add(copy, c("a", "b")))
  invisible(rt_merge(copy, copy))
  invisible(rt_negate(copy))
  invisible(rt_add(copy, c(1, NA, Inf)))
  expect_identical(unclass(acc), copy)
})

test_that("counts add up, and a count the divisor cannot take gives NA with a count warning", {
  skip_without_oracle()
  a <- accumulator(1:3)
  b <- accumulator(c(1, NA, NaN, 4), na.rm = TRUE)
  expect_identical(attr(b, "count"), 2)
  expect_identical(attr(a + b, "count"), 5)
  expect_identical(attr(a - b, "count"), 5)
  expect_identical(attr(-a, "count"), 3)
  expect_identical(attr(a + c(1, 2), "count"), 5)
  expect_identical(attr(acc_merge(a, b, a), "count"), 8)
  expect_identical(attr(acc_merge(), "count"), 0)
  expect_bits(mean(a + b), 11 / 5)
  expect_bits(mean(accumulator(c(NA, NaN), na.rm = TRUE)), NaN)

  # Counts the divisor can and cannot take, made by doubling.
  power <- accumulator(1)
  below <- accumulator()
  for (i in 1:32) {
    below <- below + power
    power <- power + power
  }
  expect_identical(attr(below, "count"), 2^32 - 1)
  expect_bits(mean(below), 1)
  huge <- below + 1
  expect_identical(attr(huge, "count"), 2^32)
  expect_warning(got <- mean(huge), class = "morvane_count")
  expect_bits(got, NA_real_)
  expect_null(attributes(got))
  expect_bits(as.double(huge), 2^32)

  # A count set by hand is refused: the checksum covers it.
  for (count in list(2^32, 2.5, NULL, 0)) {
    edited <- a
    attr(edited, "count") <- count
    e <- expect_error(mean(edited), class = "morvane_invalid_accumulator")
    expect_identical(e$arg, "x")
  }
  # Counts beyond 2^53 would not be exact, and are refused.
  big <- accumulator(1)
  for (i in 1:53) big <- big + big
  expect_identical(attr(big, "count"), 2^53)
  expect_error(big + 1, MSG$count, fixed = TRUE, class = "morvane_invalid_accumulator")
  expect_error(big + big, MSG$count, fixed = TRUE, class = "morvane_invalid_accumulator")
})

test_that("an overflowing sum is NaN with an overflow warning, and the object stays usable", {
  skip_without_oracle()
  acc <- accumulator(.Machine$double.xmax)
  for (i in 1:45) acc <- acc + acc
  expect_silent(held <- as.double(acc)) # 2^45 times the largest double: held exactly
  expect_bits(held, Inf)
  expect_warning(mean(acc), class = "morvane_count") # counts 2^45 values
  over <- acc + acc
  expect_warning(got <- as.double(over), class = "morvane_overflow")
  expect_bits(got, NaN)
  expect_null(attributes(got))
  expect_warning(mean(over - accumulator(1:2)), class = "morvane_count") # 2^46 + 2 values
  expect_identical(status_of(rt_value(over)), "overflow")
  expect_identical(status_of(rt_value(rt_negate(over))), "overflow")
  expect_warning(as.double(acc_add(over, -1)), class = "morvane_overflow")
  # A NaN that is not the overflow mark carries no status.
  expect_null(status_of(rt_value(rt_add(rt_new(), NaN))))
})

test_that("accumulators survive saveRDS, serialize and transport unchanged", {
  acc <- accumulator(c(1e20, 1, -1e20, NA, Inf), na.rm = TRUE)
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file))
  saveRDS(acc, file)
  expect_identical(readRDS(file), acc)
  for (args in list(list(), list(xdr = FALSE), list(ascii = TRUE))) {
    back <- unserialize(do.call(serialize, c(list(acc, NULL), args)))
    expect_identical(back, acc)
  }
  back <- unserialize(serialize(acc, NULL))
  expect_bits(as.double(back), Inf)
  expect_bits(as.double(acc_add(back, -Inf)), NaN)
  expect_identical(attr(back, "count"), 4)
})

test_that("format() and print() show the sum, the count and the non-finite values met", {
  over <- accumulator(.Machine$double.xmax)
  for (i in 1:46) over <- over + over
  cases <- list(
    list(accumulator(c(0.1, 0.2, 0.3)), "<exact accumulator: sum 0.6 over 3 values>"),
    list(accumulator(c(0.1, 0.2)), "<exact accumulator: sum 0.30000000000000004 over 2 values>"),
    list(accumulator(1), "<exact accumulator: sum 1 over 1 value>"),
    list(accumulator(), "<exact accumulator: sum 0 over 0 values>"),
    list(accumulator(c(1, NA, Inf)), "<exact accumulator: sum NA over 3 values; met NA, Inf>"),
    list(-accumulator(c(NaN, Inf)), "<exact accumulator: sum NaN over 2 values; met NaN, -Inf>"),
    list(accumulator(1:1e5), "<exact accumulator: sum 5000050000 over 100,000 values>"),
    list(over, paste0(
      "<exact accumulator: sum NaN over 70,368,744,177,664 values; the sum overflowed>"
    ))
  )
  for (case in cases) {
    expect_silent(text <- format(case[[1]]))
    expect_identical(text, case[[2]])
  }
  acc <- accumulator(c(0.1, 0.2, 0.3))
  expect_output(got <- withVisible(print(acc)), "<exact accumulator: sum 0.6 over 3 values>",
    fixed = TRUE
  )
  expect_false(got$visible)
  expect_identical(got$value, acc)
})

test_that("arguments are checked and named; only + and - are defined", {
  acc <- accumulator(1)
  expect_error(acc_add(acc, "a"), "'x' must be a double, integer or logical vector", fixed = TRUE)
  expect_error(accumulator(factor("a")), "'x' must be a double, integer or logical vector")
  expect_error(accumulator(1, na.rm = "yes"), "'na.rm' must be TRUE or FALSE", fixed = TRUE)
  expect_error(acc + "a", "'e2' must be a double, integer or logical vector", fixed = TRUE)
  expect_error("a" - acc, "'e1' must be a double, integer or logical vector", fixed = TRUE)
  for (op in c("*", "/", "==", "<", "^")) {
    expect_error(get(op)(acc, acc), sprintf("'%s' is not defined for accumulators", op),
      fixed = TRUE
    )
  }
  for (f in c("sum", "max", "range", "any")) {
    expect_error(get(f)(acc, acc), sprintf("'%s' is not defined for accumulators: as.double()", f),
      fixed = TRUE
    )
  }
  expect_identical(+acc, acc)
  expect_bits(as.double(1 - acc_add(acc, 0.5)), -0.5)
  expect_bits(as.double(acc - 0.25), 0.75)
  expect_bits(as.double(2L + acc), 3)
  expect_true(is_accumulator(acc))
  expect_false(is_accumulator(record_bytes(acc)))
  expect_false(is_accumulator(1))
})

test_that("acc_merge() takes accumulators, lists of them, or both; c() gives a list", {
  skip_without_oracle()
  set.seed(20261218)
  x <- c(rnorm(300) * 10^runif(300, -20, 20), 1e300, -1e300)
  parts <- split(x, rep(1:5, length.out = length(x)))
  accs <- lapply(parts, accumulator)
  want <- oracle_sum_mean(x)
  ways <- list(
    separate = do.call(acc_merge, unname(accs)),
    one_list = acc_merge(accs),
    mixed = acc_merge(accs[[1]], accs[2:3], list(), accs[4:5]),
    c_list = acc_merge(c(accs[[1]], accs[[2]], accs[3:5])),
    sapply_list = acc_merge(sapply(parts, accumulator, simplify = FALSE)),
    vapply_list = acc_merge(vapply(parts, function(p) list(accumulator(p)), list(NULL))),
    reduce = Reduce(`+`, accs)
  )
  for (name in names(ways)) {
    expect_bits(as.double(ways[[name]]), want$sum)
    expect_bits(mean(ways[[name]]), want$mean)
    expect_identical(attr(ways[[name]], "count"), as.double(length(x)), label = name)
  }
  expect_identical(acc_merge(list()), accumulator())

  both <- c(a = accs[[1]], accs[[2]], NULL)
  expect_identical(class(both), "list")
  expect_identical(names(both), c("a", ""))
  expect_identical(both[[1]], accs[[1]])
  expect_true(all(vapply(c(accs[[1]], accs[2:5]), is_accumulator, NA)))
  expect_length(c(accs[[1]], accs[2:5]), 5)
})

test_that("what cannot be merged is named: a flattened matrix, a bad element, a non-accumulator", {
  accs <- lapply(1:3, accumulator)
  flat <- sapply(1:3, accumulator)
  expect_error(acc_merge(flat), "'..1' is a raw matrix, not accumulators: sapply() and vapply() flatten",
    fixed = TRUE
  )
  err <- expect_error(acc_merge(accs[[1]], list(accs[[2]], raw(5))),
    class = "morvane_invalid_accumulator"
  )
  expect_identical(err$arg, "..2[[2]]")
  err <- expect_error(acc_merge(list(accs[[1]], 1)), class = "morvane_invalid_accumulator")
  expect_identical(err$arg, "..1[[2]]")
  expect_error(c(accs[[1]], 1), "'..2' must be an accumulator or a list of accumulators", fixed = TRUE)
})

test_that("missing values are counted in place: every type, blocks and ALTREP", {
  count_na <- function(x) .Call(morvane:::C_mrv_count_na, x)
  set.seed(3)
  dbl <- rnorm(9000)
  dbl[c(1, 4096, 4097, 9000)] <- c(NA, NaN, NA, -NaN)
  cases <- list(
    list(dbl, 4), list(c(NA, 1:10000), 1), list(c(TRUE, NA, FALSE, NA), 2),
    list(numeric(0), 0), list(1:5e6, 0), list(as.double(1:5e6), 0),
    list(sort(c(dbl, NA)), 0) # a wrapper whose NAs sort() drops
  )
  for (case in cases) {
    expect_identical(count_na(case[[1]]), as.double(case[[2]]))
    expect_identical(count_na(case[[1]]), as.double(sum(is.na(case[[1]]))))
  }
  expect_error(count_na("a"))
})

test_that("accumulator(na.rm = TRUE) allocates nothing of the input's length", {
  skip_on_cran()
  x <- rnorm(1e7)
  x[c(3, 5e6)] <- NA
  mb <- peak_mb(acc <- accumulator(x, na.rm = TRUE))
  expect_identical(attr(acc, "count"), 1e7 - 2)
  # is.na(x) alone would take 40 MB.
  expect_lt(mb, 5)
  # A 2^31-element compact sequence is read in blocks, never expanded.
  mb <- peak_mb(n <- .Call(morvane:::C_mrv_count_na, seq(1, 2^31)))
  expect_identical(n, 0)
  expect_lt(mb, 5)
})

# What a damaged record gives: "refused", "same" (accepted with the same sum,
# mean, count and flags) or "different".
# What reading a damaged record gives, against `expected`, the reading of
# the original (read_record(original), read once per record).
read_record <- function(acc) {
  suppressWarnings(list(
    sum = as.double(acc), mean = mean(acc), count = attr(acc, "count", exact = TRUE),
    flags = as.integer(record_bytes(acc)[7]), format = format(acc)
  ))
}

damage_outcome <- function(damaged, expected) {
  got <- tryCatch(read_record(damaged), morvane_invalid_accumulator = function(e) NULL)
  if (is.null(got)) "refused" else if (identical(got, expected)) "same" else "different"
}

damage_records <- function() {
  over <- accumulator(.Machine$double.xmax)
  for (i in 1:46) over <- over + over
  big <- accumulator(1)
  for (i in 1:40) big <- big + big
  list(
    finite = accumulator(c(0.1, 1e300, -2^-1074)),
    empty = accumulator(),
    inf = accumulator(c(Inf, 1)),
    both_inf = accumulator(c(Inf, 2)) + accumulator(-Inf),
    nan = accumulator(c(NaN, 3)),
    na = accumulator(c(NA, 1L)),
    overflow = over,
    large_count = big + 0.5
  )
}

test_that("no single bit flip of a record, or of its count, gives another value", {
  outcomes <- unlist(lapply(damage_records(), function(acc) {
    expected <- read_record(acc)
    bytes <- unclass(acc)
    flips <- vapply(valgrind_sample(0:(8 * 568 - 1), 8), function(bit) {
      flipped <- bytes
      at <- bit %/% 8 + 1
      flipped[at] <- xor(flipped[at], as.raw(bitwShiftL(1L, bit %% 8)))
      damage_outcome(structure(flipped, class = class(acc)), expected)
    }, "")
    n <- attr(acc, "count")
    # Other counts (n + 2^-10 is n itself from 2^43 on, 2n is n for 0).
    counts <- vapply(setdiff(c(n + 1, n - 1, n * 2, n + 2^-10), n), function(count) {
      edited <- acc
      attr(edited, "count") <- count
      damage_outcome(edited, expected)
    }, "")
    c(flips, counts)
  }))
  figures <- table(factor(outcomes, c("refused", "same", "different")))
  message("bit flips: ", paste(names(figures), figures, sep = " ", collapse = ", "))
  expect_identical(figures[["different"]], 0L)
  expect_identical(figures[["refused"]], length(outcomes))
})

test_that("random byte edits inside records saved with saveRDS() never give another value", {
  set.seed(20261218)
  records <- damage_records()
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file))
  outcomes <- character(0)
  for (name in names(records)) {
    acc <- records[[name]]
    expected <- read_record(acc)
    saveRDS(acc, file, compress = FALSE)
    saved <- readBin(file, "raw", file.size(file))
    # The record's bytes lie in the file as they are in memory.
    start <- which(vapply(seq_len(length(saved) - 567), function(i) {
      identical(saved[i:(i + 3)], charToRaw("MRVA")) && identical(saved[i:(i + 567)], record_bytes(acc))
    }, logical(1)))
    expect_length(start, 1)
    for (i in 1:400) {
      edited <- saved
      at <- start + sample(0:567, sample(1:4, 1))
      edited[at] <- as.raw(sample(0:255, length(at), replace = TRUE))
      writeBin(edited, file)
      back <- tryCatch(readRDS(file), error = function(e) NULL)
      outcomes <- c(outcomes, if (is.null(back)) "refused" else damage_outcome(back, expected))
    }
  }
  figures <- table(factor(outcomes, c("refused", "same", "different")))
  message("saved-file edits: ", paste(names(figures), figures, sep = " ", collapse = ", "))
  expect_identical(figures[["different"]], 0L)
})
