#' Threads of the exact reductions
#'
#' The reductions can share the work of a long input among threads: sums
#' and means ([exact_sum()], [exact_mean()]), dot and matrix products
#' ([exact_dot()], [exact_crossprod()], [exact_tcrossprod()],
#' [exact_matmul()]), margins ([exact_colSums()], [exact_rowSums()],
#' [exact_colMeans()], [exact_rowMeans()]), grouped sums and means
#' ([exact_rowsum()], [exact_rowmean()]), running and rolling sums
#' ([exact_cumsum()], [exact_colCumsums()], [exact_rowCumsums()],
#' [exact_rollsum()], [exact_rollmean()]) and the moments ([exact_var()],
#' [exact_sd()], [exact_cor()], [exact_weighted_mean()], [exact_colVars()],
#' [exact_rowVars()], [exact_colSds()], [exact_rowSds()]). Their `nthreads`
#' argument sets how many; its default is `exact_threads()`. The result
#' never depends on it: each thread adds a contiguous part of the input (or
#' whole columns, rows or entries of the result) into exact accumulators of
#' its own and the exact partial sums are merged, so every thread count
#' gives the same bits. (A rounded parallel sum, such as the threaded sums
#' of other packages, generally gives a different result for each thread
#' count.) A running sum is formed in blocks: the exact total of every
#' block first, then each block's prefixes from the exact sum of the blocks
#' before it.
#'
#' `exact_threads()` reads, in this order:
#' * the option `morvane.threads`, a positive whole number;
#' * the environment variable `MORVANE_THREADS`;
#' * the environment variable `OMP_NUM_THREADS` (its first number);
#' * else half the processors, at least one, as data.table chooses.
#'
#' Environment variables that are not a positive whole number are ignored;
#' an option that is not one is an error. Whatever is asked for, a
#' reduction never uses more threads than the processors available
#' ([parallel::detectCores()], and those that OpenMP may use), nor more than
#' `OMP_THREAD_LIMIT`, nor more than 2 when the environment variable
#' `_R_CHECK_LIMIT_CORES_` is set (as `R CMD check --as-cran` sets it) and
#' not `"false"`. A build without OpenMP runs on one thread.
#'
#' Inputs shorter than a few tens of thousands of values are reduced on one
#' thread, whatever `nthreads` says: starting threads would cost more than
#' they save. So are sums of several arguments, complex input, integer64
#' sums and running sums, vectors read through ALTREP (such as compact
#' sequences: only R's main thread may read them), sparse matrices of the
#' Matrix package for the margins and products, and the rare sums that meet
#' an infinity or a `NaN`, which are formed again on one thread by the rules
#' of the function.
#'
#' @return `exact_threads()`: the number of threads the reductions use by
#'   default, an integer from 1 on, after the limits above.
#' @seealso [exact_sum()], [exact_dot()], [exact_colSums()], [exact_cumsum()], [exact_var()].
#' @export
#' @examples
#' exact_threads()
#' x <- c(1e20, rnorm(1e5), -1e20)
#' identical(exact_sum(x, nthreads = 1), exact_sum(x, nthreads = 2)) # TRUE
#'
#' old <- options(morvane.threads = 1)
#' exact_threads() # 1
#' options(old)
exact_threads <- function() {
  n <- getOption("morvane.threads")
  limits <- thread_settings()
  if (is.null(n)) return(limits$default)
  if (!is_thread_count(n)) {
    stop_arg("morvane.threads", "option 'morvane.threads' must be a positive whole number")
  }
  as.integer(min(n, limits$limit))
}

# The thread count of a reduction: nthreads checked, within the limits.
thread_count <- function(nthreads) {
  # One thread is within every limit.
  if (identical(nthreads, 1) || identical(nthreads, 1L)) return(1L)
  if (!is_thread_count(nthreads)) {
    stop_arg("nthreads", "'nthreads' must be a positive whole number")
  }
  as.integer(min(nthreads, thread_settings()$limit))
}

is_thread_count <- function(n) {
  is.numeric(n) && length(n) == 1L && is.finite(n) && n >= 1 && n == trunc(n)
}

# A positive whole number from an environment variable's value (the first
# of a comma-separated list, as OMP_NUM_THREADS may hold), else NA.
env_thread_count <- function(value) {
  value <- strsplit(value, ",", fixed = TRUE)[[1L]]
  n <- suppressWarnings(as.numeric(trimws(value[1L])))
  if (length(n) == 1L && is_thread_count(n)) n else NA_real_
}

# The most threads any reduction uses.
thread_limit <- function() thread_settings()$limit

thread_variables <- c("MORVANE_THREADS", "OMP_NUM_THREADS", "OMP_THREAD_LIMIT", "_R_CHECK_LIMIT_CORES_")

# The most threads any reduction uses (`limit`) and the default count when
# no option is set (`default`), from the environment variables: read on
# every call, as they may change, but parsed again only when they did.
thread_settings <- function() {
  env <- Sys.getenv(thread_variables, unset = "", names = FALSE)
  settings <- thread_state$settings
  if (!is.null(settings) && identical(env, settings$env)) return(settings)
  limit <- processors()
  omp_limit <- env_thread_count(env[3L])
  if (!is.na(omp_limit)) limit <- min(limit, omp_limit)
  if (nzchar(env[4L]) && env[4L] != "false") limit <- min(limit, 2)
  n <- env_thread_count(env[1L])
  if (is.na(n)) n <- env_thread_count(env[2L])
  if (is.na(n)) n <- max(1, processors() %/% 2)
  settings <- list(env = env, limit = limit, default = as.integer(min(n, limit)))
  thread_state$settings <- settings
  settings
}

thread_state <- new.env(parent = emptyenv())

# The processors this process may use: 1 without OpenMP, else the fewer of
# parallel::detectCores() and OpenMP's count (which respects the CPU
# affinity). Found once per session.
processors <- function() {
  n <- thread_state$processors
  if (is.null(n)) {
    info <- .Call(C_mrv_threads_info)
    n <- if (info[[1L]] == 0L) 1L else info[[2L]]
    cores <- parallel::detectCores()
    if (!is.na(cores)) n <- min(n, cores)
    n <- max(1L, as.integer(n))
    thread_state$processors <- n
  }
  n
}

# The memory floor of a reduction, for the benchmarks: one streaming read
# of a double vector on nthreads threads.
read_floor <- function(x, nthreads = 1L) {
  .Call(C_mrv_read_floor, x, thread_count(nthreads))
}
