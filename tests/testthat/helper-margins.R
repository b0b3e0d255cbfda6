# Shared by the margin and grouped-sum tests.

# Every expectation costs milliseconds here, so tables of cases are compared
# in one go, as exact text: hex floats keep the sign of zero, and NA and NaN
# (and any other NaN payload) show their bits.
exact_text <- function(x) {
  x <- as.double(x)
  out <- sprintf("%a", x)
  nan <- is.na(x)
  out[nan] <- vapply(x[nan], function(v) paste(rev(double_bits(v)), collapse = ""), "")
  out
}

expect_all_bits <- function(got, want) {
  expect_identical(lapply(got, exact_text), lapply(want, exact_text))
}

# Runs each call of a named list; every one must fail with a message that
# matches its pattern. Mismatches are reported with the message received.
expect_errors <- function(calls, patterns) {
  messages <- vapply(calls, function(f) tryCatch({
    f()
    "(no error)"
  }, error = conditionMessage), "")
  wrong <- !mapply(grepl, patterns, messages)
  if (any(wrong)) {
    fail(paste0(names(messages)[wrong], ": ", messages[wrong], collapse = "\n"))
  } else {
    succeed()
  }
}

# Finite doubles over a wide range of exponents, half of them cancelling.
draw_values <- function(n) {
  scale <- 2^sample(c(-1074, -1000, -40, 0, 40, 900, 1000), n, replace = TRUE)
  x <- round(rnorm(n) * 2^20) * scale
  flip <- sample(n, n %/% 2)
  x[flip] <- -x[sample(n, length(flip))]
  x
}

# Puts k non-finite values at random places.
sprinkle <- function(x, k, values = c(NA, NaN, Inf, -Inf)) {
  x[sample(length(x), k)] <- sample(values, k, replace = TRUE)
  x
}

# Every margin function of `fns` on every bad case (x, dims, na.rm, the
# message's pattern): call(f, case) makes the call of one function on one
# case; each must fail with its case's message.
expect_margin_errors <- function(fns, bad, call) {
  calls <- list()
  patterns <- character(0)
  for (name in names(fns)) {
    for (i in seq_along(bad)) {
      key <- paste(name, i)
      calls[[key]] <- local({
        f <- fns[[name]]
        case <- bad[[i]]
        call(f, case)
      })
      patterns[[key]] <- bad[[i]][[4]]
    }
  }
  expect_errors(calls, patterns)
}
