# Shards of very different sizes, whose values a worker makes itself from the
# shard's description, as it would read a file or a range of rows.
SHARDS <- lapply(
  list(c(1, 5e4), c(2, 0), c(3, 1), c(4, 7), c(5, 2e4), c(6, 3), c(7, 1e3)),
  function(s) list(seed = s[1], n = s[2])
)
make_shard <- function(s) {
  set.seed(s$seed)
  x <- stats::rnorm(s$n) * 10^stats::runif(s$n, -25, 25)
  c(x, -x[seq_len(s$n %/% 3)])
}
environment(make_shard) <- baseenv()
ALL_VALUES <- unlist(lapply(SHARDS, make_shard))

# The merged accumulator holds the values of every shard, bit for bit.
expect_all_values <- function(acc) {
  expect_true(is_accumulator(acc))
  expect_bits(as.double(acc), oracle_sum(ALL_VALUES))
  expect_bits(as.double(acc), exact_sum(ALL_VALUES))
  expect_bits(mean(acc), oracle_mean(ALL_VALUES))
  expect_identical(attr(acc, "count"), as.double(length(ALL_VALUES)))
}

# Two accumulators that hold the same sum over as many values (their records
# may carry it differently).
expect_same_sum <- function(a, b) {
  expect_bits(as.double(a), as.double(b))
  expect_bits(mean(a), mean(b))
  expect_identical(attr(a, "count"), attr(b, "count"))
}

# Workers see the library under test, or the test is skipped.
use_this_build <- function(cl) {
  ok <- tryCatch(
    {
      parallel::clusterCall(cl, function(paths) invisible(.libPaths(paths)), .libPaths())
      here <- normalizePath(getNamespaceInfo("morvane", "path"))
      there <- parallel::clusterCall(cl, function() normalizePath(find.package("morvane")))
      all(vapply(there, identical, NA, here))
    },
    error = function(e) FALSE
  )
  if (!ok) {
    stop_nodes(cl)
    skip("the workers cannot load the morvane under test")
  }
  cl
}

# Stops every node on its own, so that a dead one does not keep the others
# running.
stop_nodes <- function(cl) {
  for (node in cl) {
    try(parallel::stopCluster(structure(list(node), class = class(cl))), silent = TRUE)
    try(close(node$con), silent = TRUE)
  }
}

# Two workers started as a remote host's would be: through a remote shell
# command (here one that runs the command on this machine), connecting back
# to the master by name.
start_remote_style_cluster <- function() {
  skip_on_cran()
  skip_on_os("windows")
  rsh <- tempfile("rsh")
  writeLines(c(
    "#!/bin/sh",
    "# rsh [-l user] host command: runs the command here.",
    "while [ \"$1\" = -l ]; do shift 2; done",
    "shift",
    "exec /bin/sh -c \"$1\" 2>/dev/null"
  ), rsh)
  Sys.chmod(rsh, "0755")
  cl <- parallel::makePSOCKcluster(c("node-a", "node-b"), rshcmd = rsh, master = "localhost")
  use_this_build(cl)
}

test_that("sequential: every kind of shard and of result, merged exactly", {
  skip_without_oracle()
  expect_all_values(exact_reduce(SHARDS, make_shard))
  # The shards given in another order and split again give the same bits.
  expect_all_values(exact_reduce(rev(SHARDS), function(s) {
    x <- make_shard(s)
    half <- length(x) %/% 2
    accumulator(x[seq_len(half)]) + accumulator(x[seq.int(half + 1, length.out = length(x) - half)])
  }))

  x <- c(1e20, 1:10, NA, -1e20, NaN, 0.5)
  ranges <- list(1:3, 4:4, integer(0), 5:length(x))
  slice <- function(r, data) data[r]
  kept <- x[!is.na(x)]
  got <- exact_reduce(ranges, slice, data = x, na.rm = TRUE)
  expect_bits(as.double(got), oracle_sum(kept))
  expect_identical(attr(got, "count"), as.double(length(kept)))
  expect_bits(as.double(exact_reduce(ranges, slice, data = x)), NA_real_)
  expect_identical(exact_reduce(1:4, function(i) if (i %% 2 == 0) NULL else i), accumulator(c(1, 3)))
  expect_identical(exact_reduce(c(TRUE, FALSE, NA), identity, na.rm = TRUE), accumulator(c(TRUE, FALSE)))
  expect_identical(exact_reduce(list(), stop), accumulator())
  expect_identical(exact_reduce(NULL, stop), accumulator())
})

test_that("arguments are checked, and a failing shard is a classed error naming it", {
  expect_error(exact_reduce(1:3, "sum"), "'f' must be a function, not an object of class 'character'",
    fixed = TRUE
  )
  expect_error(exact_reduce(quote(x), identity), "'shards' must be a list or a vector, not an object of class 'name'",
    fixed = TRUE
  )
  expect_error(exact_reduce(1:3, identity, na.rm = "yes"), "'na.rm' must be TRUE or FALSE", fixed = TRUE)
  for (backend in list(NULL, "cluster", NA_character_, 2, c("future", "sequential"))) {
    expect_error(exact_reduce(1:3, identity, backend = backend),
      "'backend' must be \"sequential\", \"future\" or a cluster from parallel::makeCluster()",
      fixed = TRUE
    )
  }
  cases <- list(
    list(function(i) if (i == 2) stop("no such file") else i, "shard 2: the worker's call failed: no such file"),
    list(function(i) letters, "'f' returned an object of type 'character': it must return"),
    list(function(i) factor(i), "'f' returned a factor"),
    list(function(i) structure(raw(568), class = "morvane_accumulator", count = 0),
      "the accumulator is not valid: bad magic"),
    list(function(i) structure(accumulator(i), count = -1),
      "shard 1: the accumulator's count is not a whole number of values")
  )
  for (case in cases) {
    err <- expect_error(exact_reduce(1:3, case[[1]]), class = "morvane_cluster_error")
    expect_match(conditionMessage(err), case[[2]], fixed = TRUE)
    expect_true(err$shard %in% 1:3)
    expect_identical(err$node, NA_integer_)
    expect_identical(err$call[[1]], quote(exact_reduce))
  }
})

test_that("clusters: remote-style socket workers and forked ones give the same bits", {
  skip_without_oracle()
  cl <- start_remote_style_cluster()
  on.exit(stop_nodes(cl), add = TRUE)
  expect_identical(vapply(cl, `[[`, "", "host"), c("node-a", "node-b"))
  pids <- unlist(parallel::clusterCall(cl, Sys.getpid))
  expect_false(Sys.getpid() %in% pids)

  a <- exact_reduce(SHARDS, make_shard, backend = cl)
  expect_all_values(a)
  expect_same_sum(exact_reduce(rev(SHARDS), make_shard, backend = cl[2:1]), a)
  # Data held by the workers in advance: shard i runs on node (i - 1) %% 2 + 1.
  parallel::clusterApply(cl, SHARDS[1:2], function(s) assign(".held", s, globalenv()))
  held <- function(i) make_shard(get(".held", globalenv()))
  environment(held) <- list2env(list(make_shard = make_shard), parent = baseenv())
  expect_same_sum(exact_reduce(1:2, held, backend = cl), exact_reduce(SHARDS[1:2], make_shard))

  as_acc <- function(s) morvane::accumulator(c(make_shard(s), NA), na.rm = TRUE)
  environment(as_acc) <- environment(held)
  expect_same_sum(exact_reduce(SHARDS, as_acc, backend = cl), a)
  with_na <- function(s) c(NA, make_shard(s), NaN)
  environment(with_na) <- environment(held)
  expect_same_sum(exact_reduce(SHARDS, with_na, backend = cl, na.rm = TRUE), a)

  forked <- parallel::makeForkCluster(2)
  on.exit(stop_nodes(forked), add = TRUE)
  expect_same_sum(exact_reduce(SHARDS, make_shard, backend = forked), a)
  expect_same_sum(cluster_accumulator(forked, ALL_VALUES, chunks = 5), a)
})

test_that("a worker killed mid-run is a clear error, and nothing is returned", {
  cl <- start_remote_style_cluster()
  on.exit(stop_nodes(cl), add = TRUE)
  pids <- unlist(parallel::clusterCall(cl, Sys.getpid))
  dies <- function(s) {
    if (s$seed == 5) tools::pskill(Sys.getpid(), tools::SIGKILL)
    make_shard(s)
  }
  environment(dies) <- list2env(list(make_shard = make_shard), parent = baseenv())
  got <- NULL
  err <- expect_error(got <- exact_reduce(SHARDS, dies, backend = cl), class = "morvane_cluster_error")
  expect_null(got)
  expect_match(conditionMessage(err),
    "^shard 5 \\(node 1\\): the connection to the worker broke \\(.*\\); the cluster cannot be used further$"
  )
  expect_identical(c(err$shard, err$node), c(5L, 1L))
  expect_s3_class(err$parent, "error")
  # The other worker was read to the end of its shard and is still usable.
  expect_identical(parallel::clusterCall(cl[2], function() 42), list(42))
  expect_false(tools::pskill(pids[1], 0))
})

test_that("future plans: a cluster plan, multisession, and the collecting idioms", {
  skip_on_cran()
  skip_without_oracle()
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  old_plan <- future::plan()
  on.exit(future::plan(old_plan), add = TRUE)
  # The shards seed themselves: their values do not depend on the worker.
  old_options <- options(future.rng.onMisuse = "ignore")
  on.exit(options(old_options), add = TRUE)

  cl <- start_remote_style_cluster()
  on.exit(stop_nodes(cl), add = TRUE)
  future::plan(future::cluster, workers = cl)
  a <- exact_reduce(SHARDS, make_shard, backend = "future")
  expect_all_values(a)
  # f's own globals travel with it.
  scale <- 2
  doubled <- function(s) scale * make_shard(s)
  expect_bits(as.double(exact_reduce(SHARDS, doubled, backend = "future")), 2 * as.double(a))

  future::plan(future::multisession, workers = 2)
  expect_same_sum(exact_reduce(SHARDS, make_shard, backend = "future"), a)
  expect_same_sum(acc_merge(future.apply::future_lapply(SHARDS, function(s) {
    morvane::accumulator(make_shard(s))
  })), a)
  expect_same_sum(acc_merge(future.apply::future_sapply(SHARDS, function(s) {
    morvane::accumulator(make_shard(s))
  }, simplify = FALSE)), a)
  if (requireNamespace("furrr", quietly = TRUE)) {
    expect_same_sum(acc_merge(furrr::future_map(SHARDS, ~ morvane::accumulator(make_shard(.x)))), a)
  }

  err <- expect_error(exact_reduce(1:3, function(i) if (i == 2) stop("no such file") else i,
    backend = "future"
  ), class = "morvane_cluster_error")
  expect_identical(conditionMessage(err), "shard 2: the worker's call failed: no such file")
  dies <- function(i) {
    if (i == 2) tools::pskill(Sys.getpid(), tools::SIGKILL)
    i
  }
  got <- NULL
  err <- expect_error(got <- exact_reduce(1:2, dies, backend = "future"), class = "morvane_cluster_error")
  expect_null(got)
  expect_match(conditionMessage(err), "^a future failed: ")
  expect_s3_class(err$parent, "error")
})

test_that("progress: one step per shard on every backend, silent without handlers", {
  skip_if_not_installed("progressr")
  skip_if_not_installed("withr")
  f <- function(s) s * 1e20
  want <- exact_sum(1:5 * 1e20)
  expect_identical(count_progress(a <- exact_reduce(1:5, f)), 5)
  expect_identical(as.double(a), want)
  # Without handlers nothing is signalled to the user.
  expect_silent(exact_reduce(1:5, f))

  cl <- start_cluster()
  on.exit(parallel::stopCluster(cl), add = TRUE)
  expect_identical(count_progress(a <- exact_reduce(1:5, f, backend = cl)), 5)
  expect_identical(as.double(a), want)
  # A cluster without sockets reports its steps once clusterMap() returns.
  job <- list(id = "this call", f = NULL, args = list(), na.rm = FALSE, expected = NULL)
  expect_identical(count_progress({
    job$progress <- morvane:::shard_progress(3)
    morvane:::run_cluster_map(cl, list(1, 2, 3), job)
  }), 3)

  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  old_plan <- future::plan()
  on.exit(future::plan(old_plan), add = TRUE)
  future::plan(future::multisession, workers = 2)
  expect_identical(count_progress(a <- exact_reduce(1:5, f, backend = "future")), 5)
  expect_identical(as.double(a), want)
})

test_that("timeout: a node too slow is a classed error naming its shard; the cluster recovers or says it must restart", {
  cl <- start_cluster()
  on.exit(parallel::stopCluster(cl), add = TRUE)
  naps <- function(s) {
    Sys.sleep(s)
    s
  }
  err <- expect_error(exact_reduce(c(0, 2, 0), naps, backend = cl, timeout = 0.5),
    "shard 2 (node 2): no reply within the timeout of 0.5 seconds", fixed = TRUE,
    class = "morvane_error_timeout"
  )
  expect_s3_class(err, "morvane_cluster_error")
  expect_identical(c(err$shard, err$node), c(2L, 2L))
  expect_identical(err$call[[1]], quote(exact_reduce))
  # The late reply has not come: the next call refuses at once.
  err <- expect_error(exact_reduce(1:2, naps, backend = cl),
    "node 2 has still not replied for shard 2 of an earlier call that timed out; the cluster must be stopped and started again",
    fixed = TRUE, class = "morvane_error_cluster_busy"
  )
  expect_identical(err$node, 2L)
  # Given time, a call drops the late reply and goes on as usual.
  expect_identical(as.double(exact_reduce(c(0.25, 0), naps, backend = cl, timeout = 5)), 0.25)
  expect_identical(as.double(exact_reduce(1:4, naps, backend = cl)), 10)

  for (bad in list(0, -1, NA_real_, "1", c(1, 2))) {
    expect_error(exact_reduce(1:2, naps, backend = cl, timeout = bad),
      "'timeout' must be NULL or a positive number of seconds", fixed = TRUE,
      class = "morvane_error_argument"
    )
  }
  expect_error(exact_reduce(1:2, naps, timeout = 1),
    "'timeout' needs a socket or fork cluster as the backend", fixed = TRUE,
    class = "morvane_error_argument"
  )
})
