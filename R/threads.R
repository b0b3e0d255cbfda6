#' Threads of the exact reductions
#'
#' `exact_sum()`, `exact_mean()`, `exact_dot()`, `exact_colSums()` and
#' `exact_colMeans()` can share the work of a long input among threads.
#' Their `nthreads` argument sets how many; its default is
#' `exact_threads()`. The result never depends on it: each thread adds a
#' contiguous part of the input into an exact accumulator of its own and the
#' exact partial sums are merged, so every thread count gives the same
#' bits. (A rounded parallel sum, such as the threaded sums of other
#' packages, generally gives a different result for each thread count.)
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
#' Inputs shorter than a few tens of thousands of values are summed on one
#' thread, whatever `nthreads` says: starting threads would cost more than
#' they save. So are sums of several arguments, complex and integer64
#' input, vectors read through ALTREP (such as compact sequences: only R's
#' main thread may read them), and the rare sums that meet an infinity or
#' a `NaN`, which are formed again on one thread by the rules of the
#' function.
#'
#' @return `exact_threads()`: the number of threads the reductions use by
#'   default, an integer from 1 on, after the limits above.
#' @seealso [exact_sum()], [exact_dot()], [exact_colSums()].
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
  if (!is.null(n)) {
    if (!is_thread_count(n)) {
      stop_arg("morvane.threads", "option 'morvane.threads' must be a positive whole number")
    }
  } else {
    n <- env_thread_count("MORVANE_THREADS")
    if (is.na(n)) n <- env_thread_count("OMP_NUM_THREADS")
    if (is.na(n)) n <- max(1, processors() %/% 2)
  }
  as.integer(min(n, thread_limit()))
}

# The thread count of a reduction: nthreads checked, within the limits.
thread_count <- function(nthreads) {
  if (!is_thread_count(nthreads)) {
    stop_arg("nthreads", "'nthreads' must be a positive whole number")
  }
  as.integer(min(nthreads, thread_limit()))
}

is_thread_count <- function(n) {
  is.numeric(n) && length(n) == 1L && is.finite(n) && n >= 1 && n == trunc(n)
}

# A positive whole number from an environment variable (the first of a
# comma-separated list, as OMP_NUM_THREADS may hold), else NA.
env_thread_count <- function(name) {
  value <- strsplit(Sys.getenv(name), ",", fixed = TRUE)[[1L]]
  n <- suppressWarnings(as.numeric(trimws(value[1L])))
  if (length(n) == 1L && is_thread_count(n)) n else NA_real_
}

# The most threads any reduction uses.
thread_limit <- function() {
  limit <- processors()
  omp_limit <- env_thread_count("OMP_THREAD_LIMIT")
  if (!is.na(omp_limit)) limit <- min(limit, omp_limit)
  check <- Sys.getenv("_R_CHECK_LIMIT_CORES_")
  if (nzchar(check) && check != "false") limit <- min(limit, 2)
  limit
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
