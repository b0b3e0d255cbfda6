# Every error of an exported function: its class, the argument it names and
# the user's call, whichever helper found the fault.

# The objects the calls below refer to.
condition_fixture <- function() {
  fixture <- new.env()
  local(envir = fixture, {
    x <- c(1, 2, 3)
    m <- matrix(1:6, 3)
    acc <- accumulator(1:3)
    bad <- acc
    bad[1] <- as.raw(0)
    mo <- moments(1:3)
    one_node <- structure(list(list()), class = c("SOCKcluster", "cluster"))
  })
  fixture
}

# The error (or warning) that evaluating `call` in `env` signals, or NULL.
condition_of <- function(call, env, class = "error") {
  if (class == "warning") {
    return(tryCatch({
      eval(call, env)
      NULL
    }, warning = identity))
  }
  tryCatch({
    eval(call, env)
    NULL
  }, error = identity)
}

test_that("every exported function's argument errors are classed, name the argument and carry the call", {
  env <- condition_fixture()
  flattened <- paste(
    "'..1' is a raw matrix, not accumulators: sapply() and vapply() flatten accumulators",
    "and drop their counts; collect them with lapply() or sapply(simplify = FALSE)"
  )
  arg <- "morvane_error_argument"
  unsupported <- "morvane_error_unsupported"
  invalid_acc <- "morvane_invalid_accumulator"
  invalid_mo <- "morvane_invalid_moments"
  # call, class, arg, message
  cases <- list(
    list(quote(exact_sum(x, na.rm = "yes")), arg, "na.rm", "'na.rm' must be TRUE or FALSE"),
    list(quote(exact_sum(x, "a")), arg, "..2",
      "invalid 'type' (character) of argument ..2: expected logical, integer, double or complex values"),
    list(quote(exact_sum(x, nthreads = 0)), arg, "nthreads", "'nthreads' must be a positive whole number"),
    list(quote(exact_sum(as.Date("2024-01-01"))), unsupported, "..1", "sum not defined for \"Date\" objects"),
    list(quote(exact_mean(x, trim = NA)), arg, "trim", "'trim' must be numeric of length one"),
    list(quote(exact_mean(x, na.rm = 1)), arg, "na.rm", "'na.rm' must be TRUE or FALSE"),
    list(quote(exact_mean(x + 1i, trim = 0.1)), arg, "x", "trimmed means are not defined for complex data"),
    list(quote(exact_cumsum(letters)), arg, "x",
      "'x' must be a double, integer or logical vector, not of type 'character'"),
    list(quote(exact_cumsum(as.difftime(1, units = "secs"))), unsupported, "x",
      "'cumsum' not defined for \"difftime\" objects"),
    list(quote(exact_dot(1:3, 1:2)), arg, "y", "'x' and 'y' must have the same length, not 3 and 2"),
    list(quote(exact_crossprod(1:3, 1:2)), arg, "y", "non-conformable arguments"),
    list(quote(exact_tcrossprod(m, letters)), arg, "y",
      "'y' must be a double, integer or logical vector, not of type 'character'"),
    list(quote(exact_matmul(m, m)), arg, "y", "non-conformable arguments"),
    list(quote(exact_colSums(1:3)), arg, "x", "'x' must be an array of at least two dimensions"),
    list(quote(exact_rowSums(m, na.rm = NA)), arg, "na.rm", "'na.rm' must be TRUE or FALSE"),
    list(quote(exact_colMeans(m, dims = 2)), arg, "dims", "'dims' must be a whole number from 1 to 1"),
    list(quote(exact_rowMeans(m, nthreads = 1.5)), arg, "nthreads", "'nthreads' must be a positive whole number"),
    list(quote(exact_rowsum(m, 1:2)), arg, "group", "'group' must have one value per row of 'x' (3), not 2"),
    list(quote(exact_rowsum(m, 1:3, reorder = NA)), arg, "reorder", "'reorder' must be TRUE or FALSE"),
    list(quote(exact_rowmean(m, list(1, 2, 3))), arg, "group", "'group' must be an atomic vector"),
    list(quote(exact_rollsum(x, 0)), arg, "n", "'n' must be whole numbers of at least 1"),
    list(quote(exact_rollmean(1:10, 3, align = "middle")), arg, "align",
      "'align' must be one of \"right\", \"left\", \"center\""),
    list(quote(exact_rollmean(x, 2, fill = "a")), arg, "fill", "'fill' must be a single number or NA"),
    list(quote(exact_colCumsums(m, rows = 5)), arg, "rows", "'rows' is not a valid index: subscript out of bounds"),
    list(quote(exact_rowCumsums(m, cols = "z")), arg, "cols", "'cols' is not a valid index: no 'dimnames' attribute for array"),
    list(quote(exact_colCumsums(1:6, dim. = c(1.5, 4))), arg, "dim.",
      "'dim.' must be two whole numbers whose product is the length of 'x'"),
    list(quote(exact_rowCumsums(numeric(0), dim. = c(Inf, 0))), arg, "dim.",
      "'dim.' must be two whole numbers whose product is the length of 'x'"),
    list(quote(exact_var(1:3, use = NULL)), arg, "use", "invalid 'use' argument"),
    list(quote(exact_var(1:3, use = "foo")), arg, "use", "invalid 'use' argument"),
    list(quote(exact_var(1:3, 1:2)), arg, "y", "incompatible dimensions"),
    list(quote(exact_var(factor("a"))), arg, "x", "'x' must be a double, integer or logical vector, not a factor"),
    list(quote(exact_var(array(1:8, c(2, 2, 2)))), arg, "x", "'x' must be a vector, a matrix or a data frame"),
    list(quote(exact_sd(letters)), arg, "x",
      "'x' must be a double, integer or logical vector, not of type 'character'"),
    list(quote(exact_cor(1:3)), arg, "y", "supply both 'x' and 'y' or a matrix-like 'x'"),
    list(quote(exact_cor(cbind(c(1, NA), 1:2), use = "all.obs")), arg, "x", "missing observations in cov/cor"),
    list(quote(exact_cor(m, cbind(c(1, NA, 3)), use = "all.obs")), arg, "y", "missing observations in cov/cor"),
    list(quote(exact_cor(cbind(c(1, NA), c(NA, 1)), use = "complete.obs")), arg, "x", "no complete element pairs"),
    list(quote(exact_colVars(1:3)), arg, "x", "'x' must be a matrix or a data frame"),
    list(quote(exact_rowVars(m, useNames = "a")), arg, "useNames", "'useNames' must be TRUE or FALSE"),
    list(quote(exact_colSds(m, na.rm = c(TRUE, FALSE))), arg, "na.rm", "'na.rm' must be TRUE or FALSE"),
    list(quote(exact_rowSds(array(1:8, c(2, 2, 2)))), arg, "x", "'x' must be a matrix or a data frame"),
    list(quote(exact_weighted_mean(1:3, 1:2)), arg, "w", "'x' and 'w' must have the same length"),
    list(quote(exact_weighted_mean(x, letters[1:3])), arg, "w",
      "'w' must be a double, integer or logical vector, not of type 'character'"),
    list(quote(exact_selftest(1:3)), arg, "x", "'x' must be a double vector, not of type 'integer'"),
    list(quote(accumulator(x, na.rm = "a")), arg, "na.rm", "'na.rm' must be TRUE or FALSE"),
    list(quote(acc_add(acc, letters)), arg, "x",
      "'x' must be a double, integer or logical vector, not of type 'character'"),
    list(quote(acc_add(bad, 1)), invalid_acc, "acc", "bad magic"),
    list(quote(acc_merge(acc, bad)), invalid_acc, "..2", "bad magic"),
    list(quote(acc_merge(list(acc, bad))), invalid_acc, "..1[[2]]", "bad magic"),
    list(quote(acc_merge(sapply(1:2, accumulator))), arg, "..1", flattened),
    list(quote(acc_merge(mo, acc)), invalid_mo, "..2", "not a moments record of this build's size"),
    list(quote(c(acc, 3)), arg, "..2", "'..2' must be an accumulator or a list of accumulators"),
    list(quote(acc * 2), unsupported, "e1",
      "'*' is not defined for accumulators: '+' merges or adds, '-' negates or subtracts"),
    list(quote(2 / acc), unsupported, "e2",
      "'/' is not defined for accumulators: '+' merges or adds, '-' negates or subtracts"),
    list(quote(acc - bad), invalid_acc, "e2", "bad magic"),
    list(quote(-bad), invalid_acc, "e1", "bad magic"),
    list(quote(as.double(bad)), invalid_acc, "x", "bad magic"),
    list(quote(mean(bad)), invalid_acc, "x", "bad magic"),
    list(quote(print(bad)), invalid_acc, "x", "bad magic"),
    list(quote(moments(x, na.rm = 2)), arg, "na.rm", "'na.rm' must be TRUE or FALSE"),
    list(quote(moments_add(mo, letters)), arg, "x",
      "'x' must be a double, integer or logical vector, not of type 'character'"),
    list(quote(moments_count(bad)), invalid_mo, "m", "not a moments record of this build's size"),
    list(quote(moments_merge(mo, 1)), invalid_mo, "..2", "not a moments record of this build's size"),
    list(quote(mo - 1), unsupported, "e1", "'-' is not defined for moments: '+' merges or adds values"),
    list(quote(acc_add(mo, 1:2, na.rm = NULL)), arg, "na.rm", "'na.rm' must be TRUE or FALSE"),
    list(quote(exact_reduce(1:3, 1)), arg, "f", "'f' must be a function, not an object of class 'numeric'"),
    list(quote(exact_reduce(globalenv(), identity)), arg, "shards",
      "'shards' must be a list or a vector, not an object of class 'environment'"),
    list(quote(exact_reduce(1:3, identity, backend = "cluster")), arg, "backend",
      "'backend' must be \"sequential\", \"future\" or a cluster from parallel::makeCluster()"),
    list(quote(exact_reduce(1:3, identity, na.rm = "a")), arg, "na.rm", "'na.rm' must be TRUE or FALSE"),
    list(quote(cluster_accumulator(NULL, x)), arg, "cl",
      "'cl' must be a cluster from parallel::makeCluster(), not NULL"),
    list(quote(cluster_accumulator(one_node, x, chunks = 0)), arg, "chunks",
      "'chunks' must be a positive whole number"),
    list(quote(cluster_accumulator(one_node, list(1, "a"))), arg, "x[[2]]",
      "'x[[2]]' must be a double, integer or logical vector, not of type 'character'")
  )
  for (case in cases) {
    call <- case[[1]]
    label <- deparse1(call)
    err <- condition_of(call, env)
    expect_identical(class(err), c(case[[2]], "morvane_error", "error", "condition"), label = label)
    expect_identical(err$arg, case[[3]], label = label)
    expect_identical(conditionMessage(err), case[[4]], label = label)
    expect_identical(conditionCall(err), call, label = label)
  }
})

test_that("the call names the exported function through do.call(), apply functions and methods", {
  env <- condition_fixture()
  head_and_arg <- function(call, head) {
    err <- condition_of(call, env)
    expect_s3_class(err, "morvane_error")
    expect_identical(conditionCall(err)[[1]], head)
    err
  }
  err <- head_and_arg(quote(do.call(exact_sum, list(x, na.rm = "yes"))), quote(exact_sum))
  expect_identical(conditionCall(err)$na.rm, "yes")
  head_and_arg(quote(do.call("exact_sum", list(x, na.rm = "yes"))), quote(exact_sum))
  err <- head_and_arg(quote(lapply(list(x), exact_sum, na.rm = "yes")), quote(exact_sum))
  expect_identical(conditionCall(err), quote(exact_sum(X[[i]], ...)))
  head_and_arg(quote(vapply(1:2, function(i) exact_dot(i, 1:2), 0)), quote(exact_dot))
  head_and_arg(quote(Map(exact_rollsum, list(x), 0)), quote(exact_rollsum))
  # Under another name, or with its namespace.
  err <- head_and_arg(quote(local({
    f <- exact_var
    f(1:3, use = NULL)
  })), quote(exact_var))
  err <- condition_of(quote(morvane::exact_var(1:3, use = NULL)), env)
  expect_identical(conditionCall(err), quote(morvane::exact_var(1:3, use = NULL)))
  # Methods: the call of the generic or of the operator.
  err <- head_and_arg(quote((function(a) a * 2)(acc)), quote(`*`))
  expect_identical(conditionCall(err), quote(a * 2))
  err <- head_and_arg(quote(sum(acc)), quote(sum))
  expect_identical(conditionCall(err), quote(sum()))
  err <- head_and_arg(quote(format(bad)), quote(format))
  expect_identical(conditionCall(err), quote(format(bad)))
  # A call of the package from inside another is the one reported: the
  # inner call when the user wrote it, the outer one when the package made it.
  err <- condition_of(quote(exact_sum(exact_mean(x, na.rm = "no"))), env)
  expect_identical(conditionCall(err), quote(exact_mean(x, na.rm = "no")))
  err <- condition_of(quote(exact_weighted_mean(x, na.rm = "no")), env) # calls exact_mean()
  expect_identical(conditionCall(err), quote(exact_weighted_mean(x, na.rm = "no")))
  # A helper called outside any call of the package gives no call.
  expect_null(conditionCall(tryCatch(morvane:::check_flag("a", "z"), error = identity)))
})

test_that("the printed error names the call, as base R prints it", {
  x <- c(1, 2, 3)
  out <- try(exact_sum(x, na.rm = "yes"), silent = TRUE)
  expect_identical(as.character(out), "Error in exact_sum(x, na.rm = \"yes\") : 'na.rm' must be TRUE or FALSE\n")
})

test_that("errors inside data.table and dplyr carry the user's call", {
  skip_if_not_installed("data.table")
  dt <- data.table::data.table(a = 1:3, g = c(1, 1, 2))
  for (call in list(
    quote(dt[, exact_sum(a, na.rm = "no")]),
    quote(dt[, exact_sum(a, na.rm = "no"), by = g])
  )) {
    err <- condition_of(call, environment())
    expect_s3_class(err, "morvane_error_argument")
    expect_identical(conditionCall(err), quote(exact_sum(a, na.rm = "no")))
  }
  skip_if_not_installed("dplyr")
  err <- tryCatch(
    dplyr::summarise(data.frame(a = 1:3), s = exact_sum(a, na.rm = "no")),
    error = identity
  )
  cause <- if (inherits(err, "morvane_error")) err else err$parent
  expect_s3_class(cause, "morvane_error_argument")
  expect_identical(conditionCall(cause), quote(exact_sum(a, na.rm = "no")))
})

test_that("a worker's failure keeps its class and carries the call of exact_reduce()", {
  f <- function(i) exact_sum(i, na.rm = "x")
  err <- condition_of(quote(exact_reduce(1:2, f)), environment())
  expect_identical(class(err), c("morvane_cluster_error", "morvane_error", "error", "condition"))
  expect_identical(conditionCall(err), quote(exact_reduce(1:2, f)))
  expect_identical(conditionMessage(err), "shard 1: the worker's call failed: 'na.rm' must be TRUE or FALSE")
})

test_that("an option that is not a thread count is refused by the call that reads it", {
  old <- options(morvane.threads = 0)
  on.exit(options(old))
  for (call in list(quote(exact_threads()), quote(exact_cumsum(1:3)))) {
    err <- condition_of(call, environment())
    expect_identical(class(err), c("morvane_error_argument", "morvane_error", "error", "condition"))
    expect_identical(err$arg, "morvane.threads")
    expect_identical(conditionMessage(err), "option 'morvane.threads' must be a positive whole number")
    expect_identical(conditionCall(err), call)
  }
})

test_that("warnings carry the user's call", {
  big <- accumulator(.Machine$double.xmax)
  for (i in 1:46) big <- big + big
  cases <- list(
    list(quote(exact_mean(letters)), "simpleWarning", "argument is not numeric or logical: returning NA"),
    list(quote(exact_rowsum(1:2, c(1, NA))), "simpleWarning", "missing values for 'group'"),
    list(quote(exact_cor(cbind(1:3, 1))), "simpleWarning", "the standard deviation is zero"),
    list(quote(as.double(big)), "morvane_overflow",
      "an exact sum exceeded the accumulator's range (about 2^1069); the result is NaN"),
    list(quote(exact_cumsum(c(.Machine$integer.max, 1L))), "morvane_integer_overflow",
      "integer overflow in 'cumsum': NA; use exact_cumsum(as.double(.)) or bit64's integer64 for the exact value"),
    list(quote(exact_sum(.Machine$integer.max, 1L)), "morvane_integer_overflow",
      "integer overflow in 'sum': NA; use exact_sum(as.double(.)) or bit64's integer64 for the exact value"),
    list(quote(exact_rowsum(c(.Machine$integer.max, 1L), c(1, 1))), "morvane_integer_overflow",
      "integer overflow in 'rowsum': NA; use exact_rowsum(as.double(.)) or bit64's integer64 for the exact value")
  )
  for (case in cases) {
    w <- condition_of(case[[1]], environment(), class = "warning")
    expect_s3_class(w, case[[2]])
    expect_identical(conditionMessage(w), case[[3]])
    expect_identical(conditionCall(w), case[[1]])
  }
})
