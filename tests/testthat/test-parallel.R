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

test_that("the helper checks its arguments, the cluster first", {
  not_clusters <- list(
    list(NULL, "not NULL"),
    list(list(1, 2), "not an object of class 'list'"),
    list(structure(list(), class = "cluster"), "not a cluster without nodes")
  )
  for (case in not_clusters) {
    expect_error(cluster_accumulator(case[[1]], 1:3),
      paste("'cl' must be a cluster from parallel::makeCluster(),", case[[2]]),
      fixed = TRUE
    )
  }
  cl <- structure(list(list()), class = c("SOCKcluster", "cluster"))
  expect_error(cluster_accumulator(cl, "a"), "'x' must be a double, integer or logical vector")
  expect_error(cluster_accumulator(cl, list(1, "a")), "'x[[2]]' must be", fixed = TRUE)
  expect_error(cluster_accumulator(cl, 1:3, chunks = 0), "'chunks' must be a positive whole number")
  expect_error(cluster_accumulator(cl, 1:3, chunks = 1.5), "'chunks' must be a positive whole number")
  expect_error(cluster_accumulator(cl, 1:3, na.rm = 1), "'na.rm' must be TRUE or FALSE")
})

# Makes the workers' reduce_task() pass its reply through `edit`, as a worker
# with a damaged or foreign morvane might; NULL restores the real one.
forge_replies <- function(cl, edit) {
  parallel::clusterCall(cl, function(edit) {
    ns <- asNamespace("morvane")
    if (!exists(".real_task", globalenv())) assign(".real_task", get("reduce_task", ns), globalenv())
    real <- get(".real_task", globalenv())
    task <- if (is.null(edit)) real else function(...) edit(real(...))
    utils::assignInNamespace("reduce_task", task, "morvane")
    invisible()
  }, edit)
}

test_that("replies that are stale, forged or mis-counted are refused; the cluster stays usable", {
  cl <- start_cluster()
  on.exit(parallel::stopCluster(cl), add = TRUE)

  cases <- list(
    list(function(r) `[[<-`(r, "id", "an earlier call"), "the reply is not from this call"),
    list(function(r) `[[<-`(r, "index", r$index + 1L), "the reply is for another shard"),
    list(function(r) `[[<-`(r, "acc", NULL), "the reply holds no accumulator"),
    list(function(r) {
      r$acc[1] <- as.raw(0)
      r
    }, "the accumulator is not valid: bad magic"),
    list(function(r) {
      attr(r$acc, "count") <- r$count <- 2.5
      r
    }, "the accumulator's count is not a whole number of values"),
    list(function(r) `[[<-`(r, "count", r$count + 1), "the count sent does not match the accumulator's"),
    list(function(r) {
      r$acc <- morvane::accumulator(c(1, 2, 3))
      r$count <- 3
      r
    }, "the accumulator holds 3 values where the shard has 2"),
    list(function(r) list(id = r$id, index = r$index, error = "disk full"), "the worker's call failed: disk full"),
    list(function(r) stop("out of memory"), "the worker's call failed: out of memory")
  )
  for (case in cases) {
    edit <- case[[1]]
    environment(edit) <- baseenv()
    forge_replies(cl[1], edit)
    err <- expect_error(cluster_accumulator(cl, c(1, 2, 3, 4), 2), class = "morvane_cluster_error")
    expect_match(conditionMessage(err), case[[2]], fixed = TRUE)
    expect_match(conditionMessage(err), "^shard 1 \\(node 1\\): ")
    expect_identical(c(err$shard, err$node), c(1L, 1L))
    forge_replies(cl[1], NULL)
    acc <- cluster_accumulator(cl, c(1, 2, 3, 4), 2)
    expect_bits(as.double(acc), 10)
    expect_identical(attr(acc, "count"), 4)
  }
})

test_that("replies left in the sockets by an earlier call are dropped, finished or not", {
  cl <- start_cluster()
  on.exit(parallel::stopCluster(cl), add = TRUE)
  old <- list(id = "an earlier call", index = 1L, acc = accumulator(1:2e5), count = 2e5)
  late <- function(reply, wait) {
    Sys.sleep(wait)
    reply
  }
  environment(late) <- baseenv()
  # Two replies on node 1, one already there and one still being computed,
  # and one on node 2.
  morvane:::send_job(cl, 1, late, list(old, 0))
  morvane:::send_job(cl, 1, late, list(old, 0.5))
  morvane:::send_job(cl, 2, late, list(old, 0.2))
  Sys.sleep(0.1)
  acc <- cluster_accumulator(cl, c(1, 2, 3, 4), 2)
  expect_bits(as.double(acc), 10)
  expect_identical(attr(acc, "count"), 4)
  expect_identical(cluster_accumulator(cl, list(1:3, 4:5, 6)), accumulator(1:6))
})

test_that("a call interrupted for real, with the workers still busy, leaves nothing behind", {
  skip_on_cran()
  skip_if_not_installed("callr")
  session <- callr::r_session$new(callr::r_session_options(libpath = .libPaths()))
  on.exit(session$close(), add = TRUE)
  session$run(function() {
    library(morvane)
    cl <<- parallel::makePSOCKcluster(2)
    parallel::clusterCall(cl, function(paths) invisible(.libPaths(paths)), .libPaths())
    invisible()
  })
  # Each piece takes the workers about a second and a half.
  session$call(function() cluster_accumulator(cl, list(1:6e8, 1:6e8)))
  Sys.sleep(0.5)
  session$interrupt()
  expect_identical(session$poll_process(5000), "ready")
  interrupted <- session$read()
  expect_s3_class(interrupted$error$parent, "interrupt")
  expect_null(interrupted$result)

  sum_count <- function() {
    acc <- cluster_accumulator(cl, c(1, 2, 3, 4), 2)
    c(as.double(acc), attr(acc, "count"))
  }
  expect_identical(session$run(sum_count), c(10, 4))
  expect_identical(session$run(sum_count), c(10, 4))
  session$run(function() parallel::stopCluster(cl))
})

test_that("clusters without sockets go through clusterMap(), with the same checks", {
  cl <- start_cluster()
  on.exit(parallel::stopCluster(cl), add = TRUE)
  job <- list(id = "this call", f = NULL, args = list(), na.rm = TRUE, expected = c(2, 1, 0))
  accs <- morvane:::run_cluster_map(cl, list(c(1, 2), c(NA, 3), numeric(0)), job)
  expect_identical(acc_merge(accs), accumulator(c(1, 2, 3)))
  job$expected <- c(2, 2, 0)
  expect_error(morvane:::run_cluster_map(cl, list(c(1, 2), c(NA, 3), numeric(0)), job),
    "shard 2 (node 2): the accumulator holds 1 values where the shard has 2",
    fixed = TRUE, class = "morvane_cluster_error"
  )
})
