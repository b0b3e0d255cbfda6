# The arguments that the peers (matrixStats, base R's cor()) take and that
# morvane's column and row functions give the same meaning.

# x read as the matrix of `dim.` (when given), then x[rows, cols]: what
# matrixStats computes on. `full` keeps the dimensions and dimnames before
# the pick, which a `center` is indexed by.
spread_view <- function(x, rows, cols, dim., dim_missing) {
  if (!dim_missing) {
    check_dims(x, dim.)
    if (!identical(as.numeric(dim(x)), as.numeric(dim.))) x <- array(x, dim.)
  }
  full <- list(dim = dim(x), dimnames = dimnames(x))
  if (!is.null(rows) || !is.null(cols)) {
    if (length(dim(x)) != 2L) stop_arg("x", "'x' must be a matrix or a data frame")
    x <- tryCatch(x[if (is.null(rows)) TRUE else rows, if (is.null(cols)) TRUE else cols, drop = FALSE],
      error = function(e) stop_index(x, rows, cols, e))
  }
  list(x = x, full = full)
}

check_dims <- function(x, dim.) {
  if (!is.numeric(dim.) || length(dim.) != 2L || anyNA(dim.) || any(dim. < 0) ||
    any(dim. != trunc(dim.)) || any(dim. > .Machine$integer.max) || prod(dim.) != length(x)) {
    stop_arg("dim.", "'dim.' must be two whole numbers whose product is the length of 'x'")
  }
}

# The spreads about the known centers (matrixStats' `center`): one center
# per column (row) of x before the pick, or one for all when nothing is
# picked along that margin.
centered_spread <- function(view, rows, cols, na.rm, center, useNames, by_rows, sd) {
  na.rm <- check_flag(na.rm, "na.rm")
  useNames <- check_flag(useNames, "useNames", na = TRUE)
  x <- view$x
  if (is_matrix_object(x)) x <- as.matrix(x)
  if (is.data.frame(x)) x <- frame_matrix(x)
  if (is_int64(x)) {
    d <- dim(x)
    dn <- dimnames(x)
    x <- int64_as_double(x)
    dim(x) <- d
    dimnames(x) <- dn
  }
  check_numeric_arg(x, "x")
  if (!is.matrix(x)) stop_arg("x", "'x' must be a matrix or a data frame")
  margin <- if (by_rows) 1L else 2L
  what <- if (by_rows) "row" else "column"
  pick <- if (by_rows) rows else cols
  if (!(is.numeric(center) || (is.logical(center) && all(is.na(center)))) || is.object(center)) {
    stop_arg("center", "'center' must be a numeric vector")
  }
  m <- view$full$dim[[margin]]
  if (length(center) != m) {
    if (length(center) != 1L || !is.null(pick)) {
      stop_arg("center", sprintf("'center' must have one value per %s of 'x' (%d), not %d",
        what, m, length(center)))
    }
    center <- rep(center, m)
  }
  if (!is.null(pick)) {
    at <- seq_len(m)
    names(at) <- view$full$dimnames[[margin]]
    center <- center[at[pick]]
  }
  storage.mode(x) <- "double"
  z <- .Call(C_mrv_centered_spreads, x, nrow(x), ncol(x), as.double(center), by_rows, na.rm, sd)
  if (useNames) names(z) <- dimnames(x)[[margin]]
  z
}

# cor() and cov() by ranks, as base R forms them: Spearman's is Pearson's
# of the ranks (ties averaged), here the exact one; Kendall's from the
# exact counts of concordant, discordant and tied pairs. The rows kept for
# `use` are chosen before ranking, as cor() chooses them.
rank_covariances <- function(x, y, use, method, cor, threads) {
  use <- check_use(use)
  x <- rank_operand(x, "x")
  if (is.null(y)) {
    if (cor && !is.matrix(x)) stop_arg("y", "supply both 'x' and 'y' or a matrix-like 'x'")
  } else {
    y <- rank_operand(y, "y")
    if (NROW(y) != NROW(x)) stop_arg("y", "incompatible dimensions")
  }
  scalar <- !is.matrix(x) && (is.null(y) || !is.matrix(y))
  rows <- colnames(x)
  cols <- if (is.null(y)) rows else colnames(y)
  xm <- as.matrix(x)
  ym <- if (is.null(y)) NULL else as.matrix(y)
  missing <- anyNA(xm) || (!is.null(ym) && anyNA(ym))
  if (use == "all.obs" && missing) {
    stop_arg(if (!is.null(ym) && !anyNA(xm)) "y" else "x", "missing observations in cov/cor")
  }
  if (missing && use %in% c("complete.obs", "na.or.complete")) {
    keep <- if (is.null(ym)) stats::complete.cases(xm) else stats::complete.cases(xm, ym)
    if (use == "complete.obs" && !any(keep)) stop_arg("x", "no complete element pairs")
    xm <- xm[keep, , drop = FALSE]
    if (!is.null(ym)) ym <- ym[keep, , drop = FALSE]
  }
  if (!cor && use == "pairwise.complete.obs") {
    stop_arg("use", "cannot handle 'pairwise.complete.obs'")
  }
  z <- if (use == "pairwise.complete.obs") {
    pairwise_by_ranks(xm, ym, method, cor, threads)
  } else if (method == "spearman") {
    rx <- column_ranks(xm)
    r <- covariances(rx, if (is.null(ym)) NULL else column_ranks(ym), "everything", cor, threads)
    # As cor() has it: a column's correlation with itself is 1, NA or not.
    if (cor && is.null(ym)) diag(r) <- 1
    r
  } else {
    kendall_matrix(xm, ym, cor)
  }
  if (scalar) return(z[1L])
  dimnames(z) <- if (!is.null(rows) || !is.null(cols)) list(rows, cols)
  z
}

rank_operand <- function(x, arg) {
  x <- moment_operand(x, arg)
  if (is_int64(x)) {
    d <- dim(x)
    dn <- dimnames(x)
    x <- int64_as_double(x)
    dim(x) <- d
    dimnames(x) <- dn
  }
  x
}

# Ranks as rank() gives them, ties averaged, NA (and NaN) kept as NA.
column_ranks <- function(m) {
  r <- matrix(NA_real_, nrow(m), ncol(m))
  for (j in seq_len(ncol(m))) r[, j] <- rank(m[, j], na.last = "keep")
  r
}

# tau_b (or, for cov(), the sum of sign products over ordered pairs,
# 2 (C - D)) of every pair of columns; NA where a column holds NA or NaN.
kendall_entry <- function(u, v, cor, state) {
  if (anyNA(u) || anyNA(v) || length(u) < 2L) return(NA_real_)
  k <- .Call(C_mrv_kendall, as.double(u), as.double(v))
  if (!cor) return(2 * k[[2L]])
  if (is.nan(k[[1L]])) {
    state$sd_zero <- TRUE
    return(NA_real_)
  }
  k[[1L]]
}

kendall_matrix <- function(xm, ym, cor) {
  state <- new.env()
  state$sd_zero <- FALSE
  other <- if (is.null(ym)) xm else ym
  z <- matrix(NA_real_, ncol(xm), ncol(other))
  for (i in seq_len(ncol(xm))) {
    for (j in seq_len(ncol(other))) {
      if (is.null(ym) && j < i) {
        z[i, j] <- z[j, i]
        next
      }
      # cor() sets a column's correlation with itself to 1, NA or constant.
      z[i, j] <- if (cor && is.null(ym) && i == j) 1 else kendall_entry(xm[, i], other[, j], cor, state)
    }
  }
  if (state$sd_zero) warn_plain("the standard deviation is zero")
  z
}

# Each entry from the rows where both of its columns are present, ranked
# there (as cor() does for "pairwise.complete.obs").
pairwise_by_ranks <- function(xm, ym, method, cor, threads) {
  state <- new.env()
  state$sd_zero <- FALSE
  other <- if (is.null(ym)) xm else ym
  z <- matrix(NA_real_, ncol(xm), ncol(other))
  for (i in seq_len(ncol(xm))) {
    for (j in seq_len(ncol(other))) {
      ok <- stats::complete.cases(xm[, i], other[, j])
      u <- xm[ok, i]
      v <- other[ok, j]
      z[i, j] <- if (!any(ok)) {
        NA_real_
      } else if (method == "kendall") {
        kendall_entry(u, v, cor, state)
      } else {
        withCallingHandlers(
          covariances(rank(u), rank(v), "everything", cor, threads),
          warning = function(w) {
            state$sd_zero <- TRUE
            invokeRestart("muffleWarning")
          }
        )
      }
    }
  }
  if (state$sd_zero) warn_plain("the standard deviation is zero")
  z
}
