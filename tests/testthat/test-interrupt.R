# Ctrl-C during a long call: a child R process gets SIGINT while it works on
# an input that would keep it busy for seconds. The call must stop within a
# second, the process must live on, and the same call run again in it must
# give the exact answer. Inputs are compact sequences where they can be
# (no memory) and otherwise at most about a GB; the cases run four at a
# time, each batch in a few seconds.
#
# MORVANE_INTERRUPT_REPORT=1 prints the latency of each case.

skip_interrupt_tests <- function() {
  skip_on_cran()
  skip_on_os("windows") # SIGINT
  skip_if_not_installed("callr")
  skip_without_oracle()
}

m <- function(x) Rmpfr::mpfr(x, ORACLE_PREC)
rounded <- function(x) Rmpfr::asNumeric(x)

# Each case: `setup` builds x (and what the check needs) in the child,
# `call` is the long call, `check` is TRUE when its value is right. Values
# from the oracle reach the child as `expected`.
interrupt_cases <- function() {
  # Long enough that the certified dot product, a third of a second for
  # 2.5e8 terms, is still running when the signal comes.
  n_dot <- 1e9 # sum of k^2 for k in 1..n
  squares <- rounded(m(n_dot) * (n_dot + 1) * (2 * n_dot + 1) / 6)
  # m is 5 x K, m[i, k] = i + 5 (k - 1): entry (i, j) of m %*% t(m) is
  # sum over t < K of (i + 5t)(j + 5t).
  K <- 1e7
  s1 <- m(K) * (K - 1) / 2
  s2 <- m(K - 1) * K * (2 * K - 1) / 6
  tcross <- outer(1:5, 1:5, function(i, j) {
    vapply(seq_along(i), function(k) rounded(K * i[k] * j[k] + 5 * (i[k] + j[k]) * s1 + 25 * s2), 0)
  })
  # y's column c is all c
  row_totals <- outer(1:5, 1:3, Vectorize(function(i, c) rounded(c * (K * i + 5 * s1))))
  n_var <- 2.5e8 # the variance of 1..n is n (n + 1) / 12
  list(
    # (A double zero beside the integers: their exact sum, as a double.)
    list(name = "exact_sum", setup = "x <- 1:6e8", call = "exact_sum(x, 0)",
         expected = rounded(m(6e8) * (6e8 + 1) / 2), check = "identical(value, expected)"),
    list(name = "exact_cumsum", setup = "x <- as.double(1:7e7)",
         call = "exact_cumsum(x)", expected = NULL,
         # k (k + 1) / 2 with the even factor halved: exact in doubles
         check = paste("even <- seq(2, 7e7, 2); odd <- even - 1;",
                       "identical(value[even], (even / 2) * (even + 1)) &&",
                       "identical(value[odd], odd * ((odd + 1) / 2))")),
    list(name = "exact_dot", setup = "x <- 1:1e9", call = "exact_dot(x, x)",
         expected = squares, check = "identical(value, expected)"),
    list(name = "exact_mean", setup = "x <- 1:6e8", call = "exact_mean(x)",
         expected = 300000000.5, check = "identical(value, expected)"),
    list(name = "accumulator", setup = "x <- 1:6e8", call = "accumulator(x)",
         expected = rounded(m(6e8) * (6e8 + 1) / 2),
         check = "identical(as.double(value), expected) && attr(value, 'count') == 6e8"),
    list(name = "exact_crossprod", setup = "x <- 1:1e9", call = "exact_crossprod(x)",
         expected = squares, check = "identical(value, matrix(expected))"),
    list(name = "exact_tcrossprod", setup = "x <- matrix(as.double(1:5e7), 5)",
         call = "exact_tcrossprod(x)", expected = tcross, check = "identical(value, expected)"),
    list(name = "exact_matmul",
         setup = "x <- matrix(as.double(1:5e7), 5); y <- matrix(rep(c(1, 2, 3), each = 1e7), ncol = 3)",
         call = "exact_matmul(x, y)", expected = row_totals,
         check = "identical(value, expected)"),
    # Short columns and rows are settled by the cascades, quickly: one
    # thread, and more of them, keep these busy past the signal.
    list(name = "exact_colMeans", setup = "x <- matrix(1:1e8, 4)", call = "exact_colMeans(x, nthreads = 1)",
         expected = NULL, check = "identical(value, 4 * (1:2.5e7) - 1.5)"),
    list(name = "exact_colMeans 2 threads", setup = "x <- matrix(1:1.6e8, 4)",
         call = "exact_colMeans(x, nthreads = 2)", expected = NULL,
         check = "identical(value, 4 * (1:4e7) - 1.5)"),
    list(name = "exact_rowMeans", setup = "x <- matrix(1:1.5e8, ncol = 2)",
         call = "exact_rowMeans(x, nthreads = 1)", expected = NULL,
         check = "identical(value, (1:7.5e7) + 3.75e7)"),
    # cell (g, j): rows g + 2e6 t, t < 6, of column j (so many groups that
    # each value's pair is a cache miss: fewer take well under a second)
    list(name = "exact_rowsum", setup = "x <- matrix(as.double(1:1.2e8), ncol = 10); g <- rep_len(1:2e6, 1.2e7)",
         call = "exact_rowsum(x, g)", expected = NULL,
         check = paste("identical(unname(value), outer(1:2e6, 1:10,",
                       "function(g, j) 6 * g + 3e7 + 7.2e7 * (j - 1)))")),
    list(name = "exact_rollsum", setup = "x <- as.double(1:1e8)", call = "exact_rollsum(x, 1000)",
         expected = NULL,
         check = "all(is.na(value[1:999])) && identical(value[-(1:999)], 1000 * (1000:1e8) - 499500)"),
    list(name = "exact_var", setup = "x <- as.double(1:2.5e8)", call = "exact_var(x)",
         expected = rounded(m(n_var) * (n_var + 1) / 12), check = "identical(value, expected)")
  )
}

start_case <- function(case) {
  session <- callr::r_session$new(
    callr::r_session_options(libpath = .libPaths()),
    wait = TRUE
  )
  session$run(function(setup, expected) {
    suppressPackageStartupMessages(library(morvane))
    # One thread unless a case asks for more: the loops on the main thread.
    options(morvane.threads = 1)
    assign("expected", expected, globalenv())
    eval(parse(text = setup), globalenv())
    invisible(gc())
  }, list(case$setup, case$expected))
  session
}

run_call <- function(session, case) {
  session$call(function(call, check) {
    value <- eval(parse(text = call), globalenv())
    assign("value", value, globalenv())
    isTRUE(eval(parse(text = check), globalenv()))
  }, list(case$call, case$check))
}

# SIGINT to every session at once; each one's latency is the time from its
# signal to the end of its call, found by polling every 10 ms.
interrupt_all <- function(sessions) {
  busy <- vapply(sessions, function(s) s$poll_process(0) == "timeout", TRUE)
  sent <- lapply(sessions, function(s) {
    s$interrupt()
    Sys.time()
  })
  latency <- rep(NA_real_, length(sessions))
  deadline <- Sys.time() + 5
  while (anyNA(latency) && Sys.time() < deadline) {
    for (k in which(is.na(latency))) {
      if (sessions[[k]]$poll_process(0) == "ready") {
        latency[k] <- as.numeric(difftime(Sys.time(), sent[[k]], units = "secs"))
      }
    }
    Sys.sleep(0.01)
  }
  lapply(seq_along(sessions), function(k) {
    stopped <- !is.na(latency[k])
    list(
      busy = busy[k], stopped = stopped, latency = latency[k],
      reply = if (stopped) sessions[[k]]$read()
    )
  })
}

run_batch <- function(cases) {
  sessions <- lapply(cases, start_case)
  on.exit(lapply(sessions, function(s) s$kill()), add = TRUE)
  for (k in seq_along(cases)) run_call(sessions[[k]], cases[[k]])
  Sys.sleep(0.6)
  stopped <- interrupt_all(sessions)
  # The same calls again, to the end, where the first one stopped.
  for (k in seq_along(cases)) if (stopped[[k]]$stopped) run_call(sessions[[k]], cases[[k]])
  again <- lapply(seq_along(sessions), function(k) {
    if (!stopped[[k]]$stopped) return(NULL)
    sessions[[k]]$poll_process(60000)
    sessions[[k]]$read()
  })
  for (k in seq_along(cases)) {
    name <- cases[[k]]$name
    s <- stopped[[k]]
    expect_true(s$busy, label = paste(name, "still running when interrupted"))
    expect_true(s$stopped, label = paste(name, "stopped within 5 s"))
    if (!s$stopped) next
    expect_lt(s$latency, 1, label = paste(name, "latency"))
    expect_s3_class(s$reply$error$parent, "interrupt")
    expect_null(again[[k]]$error, label = paste(name, "second call error"))
    expect_true(isTRUE(again[[k]]$result), label = paste(name, "second call right"))
    if (Sys.getenv("MORVANE_INTERRUPT_REPORT") == "1") {
      message(sprintf("%-26s stopped %.3f s after SIGINT", name, s$latency))
    }
  }
}

test_that("every long call stops within a second of SIGINT and leaves R working", {
  skip_interrupt_tests()
  cases <- interrupt_cases()
  batches <- split(cases, ceiling(seq_along(cases) / 4))
  for (batch in batches) run_batch(batch)
})
