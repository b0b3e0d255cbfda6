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
#' accumulators travel back. The workers need morvane installed in a library
#' they can see. For a cluster on this machine that uses a private library,
#' pass the paths along first, as in the example (call `.libPaths()` inside
#' a function: the function object itself would carry its own copy of the
#' paths). Socket clusters may span machines ([parallel::makePSOCKcluster()]
#' with host names), as long as they share the byte order; an accumulator
#' from a machine of the other byte order is refused with an error of class
#' `morvane_invalid_accumulator` (see [morvane-conditions]).
#'
#' @param cl A cluster from [parallel::makeCluster()].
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
#' @seealso [accumulator()].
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
  na.rm <- check_flag(na.rm, "na.rm")
  if (is.list(x)) {
    pieces <- x
    for (i in seq_along(pieces)) check_numeric_arg(pieces[[i]], sprintf("x[[%d]]", i))
  } else {
    check_numeric_arg(x, "x")
    pieces <- split_pieces(x, chunks)
  }
  accs <- parallel::clusterApply(cl, pieces, accumulate_piece, na.rm = na.rm)
  do.call(acc_merge, accs)
}

# Runs on a worker. Its environment is base, so sending it takes nothing of
# this session along; the worker loads morvane itself.
accumulate_piece <- function(piece, na.rm) {
  morvane::accumulator(piece, na.rm = na.rm)
}
environment(accumulate_piece) <- baseenv()

split_pieces <- function(x, chunks) {
  if (!is.numeric(chunks) || length(chunks) != 1L || is.na(chunks) || chunks < 1 ||
    chunks != trunc(chunks)) {
    stop("'chunks' must be a positive whole number", call. = FALSE)
  }
  x <- as.vector(x)
  ends <- floor(seq(0, length(x), length.out = chunks + 1))
  lapply(seq_len(chunks), function(i) x[seq.int(ends[i] + 1, length.out = ends[i + 1] - ends[i])])
}
