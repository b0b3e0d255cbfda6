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
#' an option that is not one is an error, on every call that leaves
#' `nthreads` at its default, whatever the length of the input (even where
#' the work is too small for threads). Whatever is asked for, a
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
  # The policy of every reduction (src/rapi/threads.cpp), for work enough
  # for all the threads.
  .Call(C_mrv_thread_count, NULL, Inf)
}

# An nthreads argument given, checked. The routines take NULL when it was
# left at its default (they look the default up only when the work can use
# it), else this count, which they keep within the limits.
thread_arg <- function(nthreads) {
  if (!is_thread_count(nthreads)) {
    stop_arg("nthreads", "'nthreads' must be a positive whole number")
  }
  nthreads
}

is_thread_count <- function(n) {
  is.numeric(n) && length(n) == 1L && is.finite(n) && n >= 1 && n == trunc(n)
}

# What a way that runs on one thread gives, once the option morvane.threads
# has been checked when nthreads was left at its default: a bad option is an
# error on every call, not only on the inputs long enough for threads.
# (`value` is only evaluated after the check.)
one_thread <- function(value, default) {
  if (default) .Call(C_mrv_thread_count, NULL, 0)
  value
}

# Raised by the routines, through R, so that it has the class of the other
# argument errors.
stop_thread_option <- function() {
  stop_arg("morvane.threads", "option 'morvane.threads' must be a positive whole number")
}

# The most threads any reduction uses.
thread_limit <- function() .Call(C_mrv_threads_info)[[3L]]

# The processors the reductions may use: 1 without OpenMP, else the fewer
# of those online and OpenMP's count (which respects the CPU affinity).
processors <- function() .Call(C_mrv_threads_info)[[2L]]

# The memory floor of a reduction, for the benchmarks: one streaming read
# of a double vector on nthreads threads.
read_floor <- function(x, nthreads = 1L) {
  .Call(C_mrv_read_floor, x, thread_arg(nthreads))
}
