#' Exact sums over shards, computed where the data lives
#'
#' `exact_reduce()` runs `f` on every shard (a file name, a range of rows, a
#' query, any R object) and merges what it returns exactly. `f` runs on the
#' backend's workers, so the data can stay where it lives: only the shards
#' travel out and only the 568-byte accumulators travel back. Accumulators
#' are exact, so the result is bit for bit the same on every backend, for
#' every split of the data into shards and in whatever order the workers
#' finish: its sum and mean are those of [exact_sum()] and [exact_mean()]
#' over all the values that `f` returned.
#'
#' The backends:
#'
#' * `"sequential"`: this R process, shard after shard.
#' * A cluster from [parallel::makeCluster()], [parallel::makePSOCKcluster()]
#'   (on this host or others) or [parallel::makeForkCluster()]. Shard `i`
#'   runs on node `(i - 1) %% length(cl) + 1`, so a node can hold its own
#'   data in advance; each node runs one shard at a time.
#' * `"future"`: the current [future::plan()] (multisession, cluster, an HPC
#'   scheduler through `future.batchtools`, or any other), through
#'   [future.apply::future_mapply()]; it needs the packages `future` and
#'   `future.apply`.
#'
#' A function `f` that draws random numbers should set the seed from its
#' shard (as `set.seed(shard)`), so that its values do not depend on the
#' backend; no backend sets up random number streams for it (`"future"`
#' runs with `future.seed = NULL`).
#'
#' The workers need morvane installed. `f` and `...` are sent to them as the
#' backend sends functions: a function made at the top level refers to the
#' worker's own global variables (with `"future"`, its globals are found and
#' sent along), while a function made inside another function carries that
#' function's variables with it.
#'
#' Every call tags its shards with a fresh identifier that comes back with
#' each accumulator, so a result is never taken from another call: replies
#' left over on a cluster by an earlier call that was interrupted are read
#' and dropped first. Every reply is checked (its tag, its shard, a valid
#' record, a count that is a whole number, and the count of the values sent
#' when it is known, as in [cluster_accumulator()]). A worker that fails, an
#' error in `f`, a value of the wrong type, or a reply that does not match
#' stops the call with an error of class `morvane_cluster_error` (see
#' [morvane-conditions]): it never returns a partial or stale sum. A cluster
#' whose worker died cannot be used further; stop it and start another.
#'
#' Progress is reported through the `progressr` package when it is
#' installed: one step per shard, signalled in this R process as each
#' shard's accumulator arrives (on a cluster as each node's reply is read,
#' with `"future"` from the workers as each shard is done, which `future`
#' relays). Nothing is shown unless progress handlers are enabled, as with
#' [progressr::handlers()]`(global = TRUE)` or inside
#' [progressr::with_progress()].
#'
#' With `timeout`, a node of a socket or fork cluster that has not replied
#' `timeout` seconds after its shard was sent stops the call with an error
#' of class `morvane_error_timeout` (see [morvane-conditions]) that names the
#' shard and the node. The nodes that have not replied are left busy; the
#' next call on the cluster first reads and drops their late replies, and
#' when one has still not come (within that call's `timeout`, or at once
#' without one) refuses with an error of class `morvane_error_cluster_busy`:
#' the cluster must then be stopped and started again.
#'
#' @param shards A list or a vector; `f` is called on each element.
#' @param f A function called as `f(shards[[i]], ...)` on a worker. It
#'   returns a double, integer or logical vector (a matrix or array is read as
#'   a vector), or an [accumulator()].
#' @param ... Further arguments to `f`.
#' @param backend `"sequential"`, `"future"`, or a cluster from the
#'   `parallel` package.
#' @param na.rm `TRUE` to leave out the missing values (`NA` and `NaN`) of
#'   the vectors that `f` returns, which then do not count either; `FALSE`
#'   or `NA` keeps them. Accumulators returned by `f` are taken as they are.
#' @param timeout `NULL` (the default) to wait as long as the workers take;
#'   otherwise the seconds a node of a socket or fork cluster may take over
#'   one shard (a positive number). Only for cluster backends.
#' @return An accumulator holding every value returned by `f`, with their
#'   count.
#' @seealso [cluster_accumulator()] to sum a vector held here on a cluster,
#'   [accumulator()], [morvane-conditions].
#' @export
#' @examples
#' # Each shard is a range of rows; f reads it where it runs.
#' rows <- list(1:3, 4:10, 11:1000)
#' f <- function(r) sin(r) * 1e15
#' a <- exact_reduce(rows, f)
#' identical(as.double(a), exact_sum(sin(1:1000) * 1e15))
#' \donttest{
#' cl <- parallel::makePSOCKcluster(2)
#' invisible(parallel::clusterCall(cl, function(p) .libPaths(p), .libPaths()))
#' b <- exact_reduce(rows, f, backend = cl)
#' identical(b, a)
#' parallel::stopCluster(cl)
#' }
exact_reduce <- function(shards, f, ..., backend = "sequential", na.rm = FALSE, timeout = NULL) {
  if (!is.function(f)) {
    stop_arg("f", sprintf("'f' must be a function, not %s", describe_type(f)))
  }
  if (!is.null(shards) && !is.vector(shards)) {
    stop_arg("shards", sprintf("'shards' must be a list or a vector, not %s", describe_type(shards)))
  }
  na.rm <- check_flag(na.rm, "na.rm")
  timeout <- check_timeout(timeout, backend)
  reduce_shards(as.list(shards), f, list(...), na.rm, backend, timeout = timeout)
}

check_timeout <- function(timeout, backend) {
  if (is.null(timeout)) return(NULL)
  if (!is.numeric(timeout) || length(timeout) != 1L || is.na(timeout) || timeout <= 0) {
    stop_arg("timeout", "'timeout' must be NULL or a positive number of seconds")
  }
  if (!inherits(backend, "cluster") || !all(vapply(backend, has_connection, NA))) {
    stop_arg("timeout", "'timeout' needs a socket or fork cluster as the backend")
  }
  as.double(timeout)
}

# The engine under exact_reduce() and cluster_accumulator(). `f` NULL takes
# each shard as the values; `expected`, when given, is each shard's count.
reduce_shards <- function(shards, f, args, na.rm, backend, expected = NULL, timeout = NULL) {
  run <- backend_runner(backend)
  if (length(shards) == 0L) {
    return(accumulator())
  }
  job <- list(id = new_call_id(), f = f, args = args, na.rm = na.rm, expected = expected,
    timeout = timeout, progress = shard_progress(length(shards)))
  accs <- run(shards, job)
  acc_merge(accs)
}

# One progressr step per shard, or nothing without progressr. The
# progressor lives as long as this call's frame; progressr shows nothing
# unless the user enabled handlers.
shard_progress <- function(n, envir = parent.frame()) {
  if (!requireNamespace("progressr", quietly = TRUE)) return(function() invisible())
  progressor <- getExportedValue("progressr", "progressor")
  progressor(steps = n, envir = envir)
}

# A job made by hand (the tests' runs of a backend) may have no progressor.
step_progress <- function(job) {
  if (!is.null(job$progress)) job$progress()
}

backend_runner <- function(backend) {
  if (inherits(backend, "cluster")) {
    return(function(shards, job) run_cluster(backend, shards, job))
  }
  if (is.character(backend) && length(backend) == 1L && !is.na(backend)) {
    if (backend == "sequential") return(run_sequential)
    if (backend == "future") {
      check_future_installed()
      return(run_future)
    }
  }
  stop_arg("backend", "'backend' must be \"sequential\", \"future\" or a cluster from parallel::makeCluster()")
}

run_sequential <- function(shards, job) {
  lapply(seq_along(shards), function(i) {
    reply <- reduce_task(shards[[i]], i, job$id, job$f, job$args, job$na.rm)
    acc <- checked_reply(reply, i, job, node = NA_integer_)
    step_progress(job)
    acc
  })
}

check_future_installed <- function() {
  for (pkg in c("future", "future.apply")) {
    if (!requireNamespace(pkg, quietly = TRUE)) {
      stop_package(pkg, "backend", sprintf("backend = \"future\" needs the package '%s'", pkg))
    }
  }
}

run_future <- function(shards, job) {
  fun <- future_task(worker_task, job$id, job$f, job$args, job$na.rm, job$progress)
  mapply_future <- getExportedValue("future.apply", "future_mapply")
  replies <- tryCatch(
    mapply_future(fun, shards, seq_along(shards),
      SIMPLIFY = FALSE, USE.NAMES = FALSE, future.packages = "morvane", future.seed = NULL
    ),
    error = function(e) {
      cluster_error(paste0("a future failed: ", conditionMessage(e)), parent = e)
    }
  )
  lapply(seq_along(shards), function(i) checked_reply(replies[[i]], i, job, node = NA_integer_))
}

# FUN's own environment holds what it needs, so that the future framework
# finds f (and f's globals) as globals of FUN.
# The progressor steps on the worker, once its shard is done; future
# relays the step to this process.
future_task <- function(task, id, f, args, na.rm, progress) {
  force(task)
  force(id)
  force(f)
  force(args)
  force(na.rm)
  force(progress)
  function(shard, index) {
    reply <- task(shard, index, id, f, args, na.rm)
    if (!is.null(progress)) progress()
    reply
  }
}

# What is sent to a worker: it takes nothing of this session along (its
# environment is base) and runs the worker's own reduce_task(), compiled
# once there, so a worker without morvane fails with R's own message.
worker_task <- function(...) get("reduce_task", envir = asNamespace("morvane"))(...)
environment(worker_task) <- baseenv()

# Runs on a worker; errors come back as part of the tagged reply.
reduce_task <- function(shard, index, id, f, args, na.rm) {
  reply <- list(id = id, index = index)
  tryCatch(
    {
      values <- if (is.null(f)) shard else do.call(f, c(list(shard), args))
      acc <- if (inherits(values, "morvane_accumulator")) {
        values
      } else {
        if (!(is.null(values) || is.double(values) || is.integer(values) ||
          is.logical(values)) || is.factor(values)) {
          stop_arg("f", sprintf(
            "'f' returned %s: it must return a double, integer or logical vector or an accumulator",
            if (is.factor(values)) "a factor" else paste0("an object of type '", typeof(values), "'")
          ))
        }
        accumulator(values, na.rm = na.rm)
      }
      reply$acc <- acc
      reply$count <- attr(acc, "count", exact = TRUE)
    },
    error = function(e) reply$error <<- conditionMessage(e)
  )
  reply
}

# The reply's accumulator, or an error saying what does not match.
checked_reply <- function(reply, i, job, node) {
  where <- if (is.na(node)) sprintf("shard %d", i) else sprintf("shard %d (node %d)", i, node)
  fail <- function(what) cluster_error(sprintf("%s: %s", where, what), shard = i, node = node)
  if (is.list(reply) && !is.null(reply$worker_error)) {
    fail(paste0("the worker's call failed: ", reply$worker_error))
  }
  if (!is.list(reply) || !identical(reply$id, job$id)) {
    fail("the reply is not from this call")
  }
  if (!identical(reply$index, i)) {
    fail(sprintf("the reply is for another shard (%s)", format(reply$index)))
  }
  if (!is.null(reply$error)) {
    fail(paste0("the worker's call failed: ", reply$error))
  }
  acc <- reply$acc
  if (!is_accumulator(acc)) {
    fail("the reply holds no accumulator")
  }
  # The count first, for its own message; the record's check covers it too.
  n <- attr(acc, "count", exact = TRUE)
  if (!is.numeric(n) || length(n) != 1L || !is.finite(n) || n < 0 || n != trunc(n)) {
    fail("the accumulator's count is not a whole number of values")
  }
  value <- .Call(C_mrv_acc_value, acc, -1)
  if (is.raw(value) && length(value) == 0L) {
    fail(paste0("the accumulator is not valid: ", attr(value, "mrv_status", exact = TRUE)))
  }
  if (!identical(reply$count, n)) {
    fail("the count sent does not match the accumulator's")
  }
  if (!is.null(job$expected) && n != job$expected[[i]]) {
    fail(sprintf("the accumulator holds %.0f values where the shard has %.0f", n, job$expected[[i]]))
  }
  acc
}

cluster_error <- function(message, shard = NA_integer_, node = NA_integer_, parent = NULL,
                          class = NULL) {
  cond <- structure(
    class = c(class, "morvane_cluster_error", "morvane_error", "error", "condition"),
    list(message = message, call = user_call(), shard = shard, node = node, parent = parent)
  )
  stop(cond)
}

# Unique to this call without touching the session's random number stream:
# tempfile() draws its name from the C library's generator.
call_counter <- new.env(parent = emptyenv())
new_call_id <- function() {
  n <- (if (is.null(call_counter$n)) 0 else call_counter$n) + 1
  call_counter$n <- n
  paste(Sys.getpid(), basename(tempfile("")), format(as.numeric(Sys.time()), digits = 17), n,
    sep = "-"
  )
}

describe_type <- function(x) {
  if (is.null(x)) "NULL" else paste0("an object of class '", class(x)[1L], "'")
}

#' @rdname morvane-conditions
#' @section Error class `morvane_cluster_error`:
#' [exact_reduce()] and [cluster_accumulator()] stop with an error of class
#' `c("morvane_cluster_error", "morvane_error", "error", "condition")` rather
#' than return a sum that might be partial or stale. Besides `message` and
#' `call` it has the fields `shard` and `node` (the shard and the cluster
#' node at fault, `NA` when not known) and `parent` (the backend's own error,
#' or `NULL`). The message starts with the shard (and node) and says:
#'
#' * "the worker's call failed: ...", with the message of the error raised
#'   by `f` or on the worker, for instance "'f' returned an object of type
#'   'character': it must return a double, integer or logical vector or an
#'   accumulator";
#' * "the connection to the worker broke (...); the cluster cannot be used
#'   further": the worker process died or the network failed;
#' * "the reply is not from this call", "the reply is for another shard",
#'   "the reply holds no accumulator", "the accumulator is not valid: ..."
#'   (a record message as for `morvane_invalid_accumulator`), "the
#'   accumulator's count is not a whole number of values", "the count sent
#'   does not match the accumulator's", "the accumulator holds 3 values where
#'   the shard has 4": a reply that does not match what was sent;
#' * "a future failed: ...", with the message of the future framework's
#'   error (a worker that died, a package that is missing).
#'
#' Replies left over from an earlier call that was interrupted are not
#' errors: a cluster whose nodes are reached through a socket (socket and
#' fork clusters) reads and drops them first.
#'
#' Two subclasses come from the `timeout` of [exact_reduce()]:
#' `c("morvane_error_timeout", "morvane_cluster_error", "morvane_error",
#' "error", "condition")`, "shard 3 (node 1): no reply within the timeout of
#' 1 seconds", when a node takes longer over its shard; and
#' `c("morvane_error_cluster_busy", "morvane_cluster_error", ...)`, "node 1
#' has still not replied for shard 3 of an earlier call that timed out; the
#' cluster must be stopped and started again", from the next call on that
#' cluster while the late reply has not come.
#' @name morvane_cluster_error
NULL
