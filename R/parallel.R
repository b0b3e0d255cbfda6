#' Exact sums over a parallel cluster
#'
#' `cluster_accumulator()` sums the pieces of a vector on the workers of a
#' cluster made by the `parallel` package and merges the workers'
#' accumulators into one. Accumulators are exact, so the result does not
#' depend on how the values are split, on which worker sums which piece or on
#' the order in which they come back: its sum and mean are bit for bit those
#' of [exact_sum()] and [exact_mean()] over the whole vector. (A sum of the
#' workers' rounded partial sums would depend on all three.)
#'
#' Each worker runs [accumulator()] on its pieces; only the 568-byte
#' accumulators travel back. It is [exact_reduce()] with the pieces as the
#' shards, with the same guarantees: every piece is tagged with the call,
#' replies left over from an earlier call that was interrupted are dropped,
#' and each accumulator's count must be that of its piece, or the call stops
#' with an error of class `morvane_cluster_error`. For data that already
#' lives on the workers, [exact_reduce()] sends only what names it. The workers need morvane installed in a library
#' they can see. For a cluster on this machine that uses a private library,
#' pass the paths along first, as in the example (call `.libPaths()` inside
#' a function: the function object itself would carry its own copy of the
#' paths). Socket clusters may span machines ([parallel::makePSOCKcluster()]
#' with host names), as long as they share the byte order; an accumulator
#' from a machine of the other byte order is refused with an error of class
#' `morvane_invalid_accumulator` (see [morvane-conditions]).
#'
#' @param cl A cluster from [parallel::makeCluster()] (a socket, fork or
#'   other cluster of the `parallel` package).
#' @param x A double, integer or logical vector (a matrix or array is read as
#'   a vector), split into `chunks` contiguous pieces of (nearly) equal
#'   length; or a list of such vectors, one piece each.
#' @param chunks The number of pieces to split a vector into, a positive
#'   whole number (ignored for a list). Pieces are handed to the workers in
#'   turn; more pieces than values gives some empty pieces.
#' @param na.rm `TRUE` to leave out missing values (`NA` and `NaN`), which
#'   then do not count either; `FALSE` or `NA` keeps them.
#' @return An accumulator (see [accumulator()]) holding all values of `x`,
#'   with their count.
#' @seealso [exact_reduce()], [accumulator()].
#' @export
#' @examples
#' \donttest{
#' cl <- parallel::makePSOCKcluster(2)
#' invisible(parallel::clusterCall(cl, function(p) .libPaths(p), .libPaths()))
#' x <- c(1e20, rnorm(1000), -1e20)
#' sum(x)         # the small values are lost against 1e20
#' acc <- cluster_accumulator(cl, x, chunks = 4)
#' as.double(acc) # the exact sum of the 1000 small values
#' identical(as.double(acc), exact_sum(x))
#' identical(mean(acc), exact_mean(x))
#' cluster_accumulator(cl, list(1:3, c(0.5, NA)), na.rm = TRUE)
#' parallel::stopCluster(cl)
#' }
cluster_accumulator <- function(cl, x, chunks = length(cl), na.rm = FALSE) {
  check_cluster(cl, "cl")
  na.rm <- check_flag(na.rm, "na.rm")
  if (is.list(x)) {
    pieces <- x
    for (i in seq_along(pieces)) check_numeric_arg(pieces[[i]], sprintf("x[[%d]]", i))
  } else {
    check_numeric_arg(x, "x")
    pieces <- split_pieces(x, chunks)
  }
  expected <- vapply(pieces, values_held, numeric(1), na.rm = na.rm)
  reduce_shards(pieces, NULL, list(), na.rm, cl, expected)
}

check_cluster <- function(cl, arg) {
  if (!inherits(cl, "cluster") || length(cl) == 0L) {
    what <- if (inherits(cl, "cluster")) "a cluster without nodes" else describe_type(cl)
    stop_arg(arg, sprintf("'%s' must be a cluster from parallel::makeCluster(), not %s", arg, what))
  }
}

split_pieces <- function(x, chunks) {
  if (!is.numeric(chunks) || length(chunks) != 1L || is.na(chunks) || chunks < 1 ||
    chunks != trunc(chunks)) {
    stop_arg("chunks", "'chunks' must be a positive whole number")
  }
  x <- as.vector(x)
  ends <- floor(seq(0, length(x), length.out = chunks + 1))
  lapply(seq_len(chunks), function(i) x[seq.int(ends[i] + 1, length.out = ends[i + 1] - ends[i])])
}

# Clusters run the shards in turn: shard i on node (i - 1) %% p + 1, one at a
# time per node. Nodes reached through a connection (socket and fork
# clusters) are driven message by message, which lets a call drop what an
# interrupted one left in the sockets; other clusters go through clusterMap().
run_cluster <- function(cl, shards, job) {
  check_cluster(cl, "backend")
  if (all(vapply(cl, has_connection, NA))) {
    run_socket_nodes(cl, shards, job)
  } else {
    run_cluster_map(cl, shards, job)
  }
}

has_connection <- function(node) is.list(node) && inherits(node[["con"]], "connection")

run_cluster_map <- function(cl, shards, job) {
  replies <- tryCatch(
    parallel::clusterMap(cl, worker_task, shards, seq_along(shards),
      MoreArgs = list(id = job$id, f = job$f, args = job$args, na.rm = job$na.rm),
      SIMPLIFY = FALSE, USE.NAMES = FALSE, .scheduling = "static"
    ),
    error = function(e) cluster_error(paste0("the cluster failed: ", conditionMessage(e)), parent = e)
  )
  p <- length(cl)
  # clusterMap() hands every reply back at once: the steps come together.
  lapply(seq_along(shards), function(i) {
    acc <- checked_reply(replies[[i]], i, job, node = (i - 1L) %% p + 1L)
    step_progress(job)
    acc
  })
}

run_socket_nodes <- function(cl, shards, job) {
  p <- length(cl)
  n <- length(shards)
  settle_late_nodes(cl, job$timeout)
  sync_nodes(cl, paste0(job$id, "-sync"))
  accs <- vector("list", n)
  busy <- integer(p) # the shard each node works on, 0 for none
  sent <- numeric(p) # when it was sent (elapsed seconds)
  start <- function(j, i) {
    send_job(cl, j, worker_task, list(shards[[i]], i, job$id, job$f, job$args, job$na.rm))
    busy[j] <<- i
    sent[j] <<- elapsed()
  }
  # On a failure, the replies still to come are read before the error is
  # raised, so that the cluster is left as parallel's own functions expect.
  drain <- function(e) {
    for (j in which(busy > 0L)) try(await_reply(cl, j, busy[j]), silent = TRUE)
  }
  for (j in seq_len(min(p, n))) start(j, j)
  while (any(busy > 0L)) {
    active <- which(busy > 0L)
    wait <- if (is.null(job$timeout)) NULL else max(0, min(sent[active]) + job$timeout - elapsed())
    ready <- active[socketSelect(lapply(cl[active], `[[`, "con"), timeout = wait)]
    if (length(ready) == 0L) {
      late <- active[which.min(sent[active])]
      # The busy nodes' replies are left for the next call to drop.
      for (j in active) mark_late(cl[[j]], busy[j])
      cluster_error(sprintf(
        "shard %d (node %d): no reply within the timeout of %g seconds", busy[late], late, job$timeout
      ), shard = busy[late], node = late, class = "morvane_error_timeout")
    }
    for (j in ready) {
      i <- busy[j]
      busy[j] <- 0L
      withCallingHandlers(
        {
          accs[[i]] <- checked_reply(reply_value(receive_reply(cl, j, i)), i, job, node = j)
          step_progress(job)
          if (i + p <= n) start(j, i + p)
        },
        morvane_cluster_error = drain
      )
    }
  }
  accs
}

elapsed <- function() proc.time()[["elapsed"]]

# Nodes that timed out, by their connection: the shard whose reply is
# still to come. The registry lives as long as the session; a node that is
# stopped simply never comes back to it.
late_nodes <- new.env(parent = emptyenv())
node_key <- function(node) format(attr(node$con, "conn_id"))
mark_late <- function(node, shard) assign(node_key(node), shard, envir = late_nodes)

# Reads and drops the late reply of every node that timed out in an
# earlier call, waiting at most `timeout` seconds (not at all without one);
# a reply that has still not come makes the cluster unusable.
settle_late_nodes <- function(cl, timeout) {
  for (j in seq_along(cl)) {
    key <- node_key(cl[[j]])
    shard <- late_nodes[[key]]
    if (is.null(shard)) next
    if (!socketSelect(list(cl[[j]]$con), timeout = if (is.null(timeout)) 0 else timeout)) {
      cluster_error(sprintf(paste(
        "node %d has still not replied for shard %d of an earlier call that timed out;",
        "the cluster must be stopped and started again"
      ), j, shard), node = j, class = "morvane_error_cluster_busy")
    }
    receive_reply(cl, j, NA_integer_)
    rm(list = key, envir = late_nodes)
  }
}

# Each node echoes a fresh tag; whatever arrives before it is left over from
# an interrupted call (perhaps still running) and is dropped.
sync_nodes <- function(cl, tag) {
  for (j in seq_along(cl)) send_job(cl, j, echo_tag, list(tag))
  for (j in seq_along(cl)) {
    repeat {
      if (identical(reply_value(await_reply(cl, j, NA_integer_)), tag)) break
    }
  }
}

echo_tag <- function(tag) tag
environment(echo_tag) <- baseenv()

# The messages of the parallel package's worker loop: a call goes out as an
# "EXEC" message, its value comes back in a "VALUE" message. A message is
# written and read whole: an interrupt in the middle would leave the stream
# out of step.
send_job <- function(cl, j, fun, args) {
  node <- cl[[j]]
  data <- list(fun = fun, args = args, return = TRUE, tag = NULL)
  message <- list(type = "EXEC", data = data, tag = NULL)
  tryCatch(
    suspendInterrupts(serialize(message, node$con, xdr = !inherits(node, "SOCK0node"))),
    error = function(e) broken_connection(e, j, NA_integer_)
  )
}

receive_reply <- function(cl, j, shard) {
  tryCatch(suspendInterrupts(unserialize(cl[[j]]$con)),
    error = function(e) broken_connection(e, j, shard)
  )
}

# Waits where an interrupt can stop the wait, then reads the whole reply.
await_reply <- function(cl, j, shard) {
  socketSelect(list(cl[[j]]$con))
  receive_reply(cl, j, shard)
}

broken_connection <- function(e, j, shard) {
  where <- if (is.na(shard)) sprintf("node %d", j) else sprintf("shard %d (node %d)", shard, j)
  cluster_error(sprintf(
    "%s: the connection to the worker broke (%s); the cluster cannot be used further",
    where, conditionMessage(e)
  ), shard = shard, node = j, parent = e)
}

# The value a worker sent; an error of the worker loop itself (one that
# reduce_task could not catch, such as a function it could not unserialize)
# comes back as the reply's error.
reply_value <- function(message) {
  if (!is.list(message) || !identical(message$type, "VALUE")) {
    return(NULL)
  }
  if (isFALSE(message$success)) {
    return(list(worker_error = paste(as.character(message$value), collapse = " ")))
  }
  message$value
}
