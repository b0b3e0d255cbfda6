# A real socket cluster of two workers on this machine. The workers must load
# the very build under test: they get this session's library paths, and the
# test is skipped when they find no morvane there or another one.
start_cluster <- function() {
  skip_on_cran()
  skip_if_not_installed("parallel")
  cl <- parallel::makePSOCKcluster(2)
  ok <- tryCatch(
    {
      parallel::clusterCall(cl, function(paths) invisible(.libPaths(paths)), .libPaths())
      here <- normalizePath(getNamespaceInfo("morvane", "path"))
      there <- parallel::clusterCall(cl, function() {
        path <- find.package("morvane", quiet = TRUE)
        if (length(path) == 0) "" else normalizePath(path)
      })
      all(vapply(there, identical, TRUE, here))
    },
    error = function(e) FALSE
  )
  if (!ok) {
    parallel::stopCluster(cl)
    skip("the workers cannot load the morvane under test")
  }
  cl
}

test_that("sums over a cluster are exact for every partitioning", {
  skip_without_oracle()
  cl <- start_cluster()
  on.exit(parallel::stopCluster(cl), add = TRUE)

  set.seed(20260503)
  n <- 5000
  x <- rnorm(n) * 10^runif(n, -30, 30)
  x <- c(x, -x[1:2000], 1e300, 1, -1e300)[sample(n + 2003)]
  want <- oracle_sum(x)
  want_mean <- oracle_mean(x)
  partitions <- list(
    halves = 2,
    one = 1,
    three = 3,
    many = 7,
    uneven = list(x[1:10], x[11:4000], x[4001:length(x)]),
    with_empty = list(numeric(0), x[1:100], x[101:length(x)], numeric(0))
  )
  for (name in names(partitions)) {
    p <- partitions[[name]]
    acc <- if (is.list(p)) cluster_accumulator(cl, p) else cluster_accumulator(cl, x, chunks = p)
    expect_true(is_accumulator(acc))
    expect_bits(as.double(acc), want)
    expect_bits(as.double(acc), exact_sum(x))
    expect_bits(mean(acc), want_mean)
    expect_bits(mean(acc), exact_mean(x))
    expect_identical(attr(acc, "count"), as.double(length(x)), label = name)
  }
})

test_that("missing values, integers and accumulators made on the workers", {
  skip_without_oracle()
  cl <- start_cluster()
  on.exit(parallel::stopCluster(cl), add = TRUE)

  y <- c(1:3000, NA, -5L, NA)
  acc <- cluster_accumulator(cl, y, chunks = 4, na.rm = TRUE)
  expect_bits(as.double(acc), oracle_sum(as.double(y[!is.na(y)])))
  expect_identical(attr(acc, "count"), 3001)
  expect_bits(as.double(cluster_accumulator(cl, y, chunks = 4)), NA_real_)

  # Accumulators sent to the workers, extended there and sent back.
  base <- accumulator(c(1e20, 0.5))
  back <- parallel::clusterCall(cl, function(a, v) morvane::acc_add(a, v), base, -1e20)
  for (b in back) {
    expect_identical(b, acc_add(base, -1e20))
    expect_bits(as.double(b), 0.5)
  }
})

test_that("the helper checks its arguments", {
  expect_error(cluster_accumulator(NULL, "a"), "'x' must be a double, integer or logical vector")
  expect_error(cluster_accumulator(NULL, list(1, "a")), "'x[[2]]' must be", fixed = TRUE)
  expect_error(cluster_accumulator(NULL, 1:3, chunks = 0), "'chunks' must be a positive whole number")
  expect_error(cluster_accumulator(NULL, 1:3, chunks = 1.5), "'chunks' must be a positive whole number")
  expect_error(cluster_accumulator(NULL, 1:3, na.rm = 1), "'na.rm' must be TRUE or FALSE")
})
