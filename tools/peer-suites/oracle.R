# The correctly rounded answers of the calls that the peer suites make,
# independent of morvane: finite doubles as exact rationals (gmp), rounded
# once through Rmpfr at PEER_ORACLE_PREC bits (doubles span 2^-1074 to
# 2^1024, about 2100 bits, so sums of them are exact there, and a quotient
# or a square root is never near enough to a midpoint for that rounding to
# matter). Non-finite values follow R's rule (NA over NaN; Inf and -Inf give
# NaN), which no rounding touches. An oracle returns the values as one
# double vector, in the order unlist() gives the result, or NULL when it
# does not cover the arguments.
PEER_ORACLE_PREC <- 2400L

q_of <- function(x) gmp::as.bigq(as.double(x))
round_q <- function(q) Rmpfr::asNumeric(Rmpfr::mpfr(q, PEER_ORACLE_PREC))

# R's rule for a reduction that meets a non-finite value.
nonfinite_rule <- function(x) {
  if (any(is.na(x) & !is.nan(x))) return(NA_real_)
  if (any(is.nan(x))) return(NaN)
  if (any(x == Inf) && any(x == -Inf)) return(NaN)
  if (any(x == Inf)) Inf else -Inf
}

exact_sum_of <- function(x) {
  x <- as.double(x)
  if (!all(is.finite(x))) return(nonfinite_rule(x))
  round_q(sum(q_of(c(0, x))))
}

exact_mean_of <- function(x) {
  x <- as.double(x)
  if (!length(x)) return(NaN)
  if (!all(is.finite(x))) return(nonfinite_rule(x))
  round_q(sum(q_of(x)) / length(x))
}

# Exact variance as a rational: (n S2 - S1^2) / (n (n - 1)).
var_q <- function(x) {
  q <- q_of(x)
  n <- length(x)
  (n * sum(q * q) - sum(q)^2) / (n * (n - 1))
}

exact_var_of <- function(x, sd = FALSE) {
  x <- as.double(x)
  if (length(x) < 2) return(NA_real_)
  if (anyNA(x)) return(nonfinite_rule(x[is.na(x)]))
  if (!all(is.finite(x))) return(NaN)
  v <- Rmpfr::mpfr(var_q(x), PEER_ORACLE_PREC)
  Rmpfr::asNumeric(if (sd) sqrt(v) else v)
}

# sum((x - center)^2) / (n - 1), exactly, rounded once (its root for sd).
exact_centered_var_of <- function(x, center, sd = FALSE) {
  x <- as.double(x)
  if (length(x) < 2) return(NA_real_)
  # A missing value gives NA, as var() gives it (morvane's rule, which
  # matrixStats' centered form does not share: it gives NaN for a NaN).
  if (anyNA(c(x, center))) return(NA_real_)
  if (!all(is.finite(c(x, center)))) return(NaN)
  d <- q_of(x) - q_of(center)
  v <- Rmpfr::mpfr(sum(d * d) / (length(x) - 1), PEER_ORACLE_PREC)
  Rmpfr::asNumeric(if (sd) sqrt(v) else v)
}

exact_prefixes_of <- function(x) {
  x <- as.double(x)
  if (!length(x)) return(numeric(0))
  if (!all(is.finite(x))) return(Rmpfr::asNumeric(cumsum(Rmpfr::mpfr(x, PEER_ORACLE_PREC))))
  round_q(cumsum(q_of(x)))
}

# Arguments of a call matched to the peer's formals, defaults filled in.
matched_args <- function(peer, args) {
  call <- as.call(c(list(as.name("f")), lapply(args, function(a) if (is.null(a)) list(NULL) else a)))
  m <- as.list(match.call(peer, call, expand.dots = FALSE))[-1]
  m <- lapply(m, function(a) if (is.list(a) && length(a) == 1 && is.null(a[[1]])) NULL else a)
  f <- formals(peer)
  for (nm in setdiff(names(f), c(names(m), "..."))) {
    if (!identical(f[[nm]], quote(expr = ))) m[nm] <- list(eval(f[[nm]], m, baseenv()))
  }
  m
}

# frollsum() and frollmean(): windows ending at e hold x[(e - k + 1):e], put
# at e (right), e - k + 1 (left) or e - floor(k / 2) (center).
oracle_roll <- function(a, mean) {
  if (isTRUE(a$adaptive)) {
    if (!identical(a$align[[1]], "right")) return(NULL)
  }
  xs <- if (is.list(a$x)) as.list(a$x) else list(a$x)
  ns <- if (isTRUE(a$adaptive)) (if (is.list(a$n)) a$n else list(a$n)) else as.list(a$n)
  fill <- as.double(if (is.null(a$fill)) NA else a$fill)
  align <- a$align[[1]]
  out <- list()
  for (x in xs) for (k in ns) {
    x <- as.double(x)
    L <- length(x)
    res <- rep(fill, L)
    if (isTRUE(a$adaptive)) {
      ends <- which(k <= seq_len(L))
      starts <- ends - k[ends] + 1
      at <- ends
    } else {
      ends <- if (k <= L) k:L else integer(0)
      starts <- ends - k + 1
      at <- switch(align, right = ends, left = starts, center = ends - floor(k / 2))
    }
    for (j in seq_along(ends)) {
      w <- x[starts[j]:ends[j]]
      if (isTRUE(a$na.rm)) w <- w[!is.na(w)]
      res[at[j]] <- if (mean) exact_mean_of(w) else exact_sum_of(w)
    }
    out[[length(out) + 1]] <- res
  }
  unlist(out)
}

# matrixStats' row and column functions over x[rows, cols].
oracle_margin <- function(a, by_row, fun) {
  x <- a$x
  if (!is.null(a$dim.) && !identical(a$dim., dim(x))) dim(x) <- a$dim.
  if (!is.matrix(x)) return(NULL)
  center <- a$center
  if (!is.null(center)) {
    if (!fun %in% c("var", "sd") || !is.numeric(center)) return(NULL)
    # One center per line of the whole x, picked with its lines; or one per
    # line picked already; or one for all.
    picked <- if (by_row) a$rows else a$cols
    lines <- if (by_row) nrow(x) else ncol(x)
    if (length(center) == lines && !is.null(picked)) center <- center[picked]
  }
  if (!is.null(a$rows)) x <- x[a$rows, , drop = FALSE]
  if (!is.null(a$cols)) x <- x[, a$cols, drop = FALSE]
  m <- if (by_row) x else t(x)
  if (!is.null(center)) center <- rep_len(as.double(center), nrow(m))
  na_rm <- isTRUE(a$na.rm)
  per <- lapply(seq_len(nrow(m)), function(i) {
    v <- m[i, ]
    if (na_rm && fun != "cumsum") v <- v[!is.na(v)]
    if (!is.null(center)) return(exact_centered_var_of(v, center[i], sd = fun == "sd"))
    switch(fun, var = exact_var_of(v), sd = exact_var_of(v, sd = TRUE),
      sum = exact_sum_of(v), cumsum = exact_prefixes_of(v))
  })
  if (fun == "cumsum") {
    r <- do.call(rbind, per)
    if (is.null(r)) return(numeric(0))
    return(as.vector(if (by_row) r else t(r)))
  }
  unlist(per)
}

# Base R's var(), sd(), cor(), weighted.mean(), rowsum() and cumsum().
plain_columns <- function(x) {
  if (is.data.frame(x)) x <- as.matrix(x)
  if (!is.numeric(x) && !is.logical(x)) return(NULL)
  if (is.null(dim(x))) matrix(as.double(x)) else matrix(as.double(x), nrow(x))
}

oracle_var <- function(a, cor = FALSE, sd = FALSE) {
  if (sd) {
    x <- as.double(a$x)
    if (isTRUE(a$na.rm)) x <- x[!is.na(x)]
    return(exact_var_of(x, sd = TRUE))
  }
  method <- if (is.null(a$method)) "pearson" else a$method[[1]]
  if (!method %in% c("pearson", "spearman", "kendall") || (!cor && method != "pearson")) return(NULL)
  uses <- c("all.obs", "complete.obs", "pairwise.complete.obs", "everything", "na.or.complete")
  use <- uses[pmatch(if (is.null(a$use)) "everything" else a$use, uses)]
  if (is.na(use)) return(NULL)
  if (isTRUE(a$na.rm)) return(NULL)
  x <- plain_columns(a$x)
  y <- if (is.null(a$y)) x else plain_columns(a$y)
  if (is.null(x) || is.null(y) || nrow(x) != nrow(y)) return(NULL)
  if (use %in% c("complete.obs", "na.or.complete")) {
    keep <- stats::complete.cases(x, y)
    x <- x[keep, , drop = FALSE]
    y <- y[keep, , drop = FALSE]
  }
  if (use == "pairwise.complete.obs" && method != "pearson") {
    # Each pair of columns on its own complete rows, ranked there.
    out <- numeric(0)
    for (j in seq_len(ncol(y))) for (i in seq_len(ncol(x))) {
      keep <- !is.na(x[, i]) & !is.na(y[, j])
      u <- x[keep, i]
      v <- y[keep, j]
      if (length(u) < 2 || !all(is.finite(c(u, v)))) return(NULL)
      out <- c(out, if (method == "kendall") kendall_tau_of(u, v) else pearson_of(rank(u), rank(v)))
    }
    return(out)
  }
  if (!all(is.finite(x)) || !all(is.finite(y))) return(NULL)
  n <- nrow(x)
  if (n < 2) return(NULL)
  if (method == "spearman") {
    x <- apply(x, 2, rank)
    y <- apply(y, 2, rank)
  }
  if (method == "kendall") {
    out <- numeric(0)
    for (j in seq_len(ncol(y))) for (i in seq_len(ncol(x))) out <- c(out, kendall_tau_of(x[, i], y[, j]))
    return(out)
  }
  cross <- function(u, v) {
    qu <- q_of(u); qv <- q_of(v)
    n * sum(qu * qv) - sum(qu) * sum(qv)
  }
  out <- numeric(0)
  for (j in seq_len(ncol(y))) for (i in seq_len(ncol(x))) {
    c_ij <- cross(x[, i], y[, j])
    out <- c(out, if (cor) {
      den <- cross(x[, i], x[, i]) * cross(y[, j], y[, j])
      if (den == 0) NA_real_ else
        Rmpfr::asNumeric(Rmpfr::mpfr(c_ij, PEER_ORACLE_PREC) / sqrt(Rmpfr::mpfr(den, PEER_ORACLE_PREC)))
    } else round_q(c_ij / (n * (n - 1))))
  }
  out
}

# Pearson's correlation of two complete vectors, rounded once.
pearson_of <- function(u, v) {
  n <- length(u)
  qu <- q_of(u); qv <- q_of(v)
  c_uv <- n * sum(qu * qv) - sum(qu) * sum(qv)
  den <- (n * sum(qu * qu) - sum(qu)^2) * (n * sum(qv * qv) - sum(qv)^2)
  if (den == 0) return(NA_real_)
  Rmpfr::asNumeric(Rmpfr::mpfr(c_uv, PEER_ORACLE_PREC) / sqrt(Rmpfr::mpfr(den, PEER_ORACLE_PREC)))
}

# Kendall's tau-b from every pair: (C - D) / sqrt((n0 - n1) (n0 - n2)), with
# n1 and n2 the pairs tied in u and in v, rounded once.
kendall_tau_of <- function(u, v) {
  n <- length(u)
  pairs <- utils::combn(n, 2)
  su <- sign(u[pairs[1, ]] - u[pairs[2, ]])
  sv <- sign(v[pairs[1, ]] - v[pairs[2, ]])
  s <- sum(su * sv)
  n0 <- ncol(pairs)
  den <- gmp::as.bigz(n0 - sum(su == 0)) * gmp::as.bigz(n0 - sum(sv == 0))
  if (den == 0) return(NA_real_)
  Rmpfr::asNumeric(Rmpfr::mpfr(s, PEER_ORACLE_PREC) / sqrt(Rmpfr::mpfr(den, PEER_ORACLE_PREC)))
}

oracle_weighted_mean <- function(a) {
  x <- as.double(a$x)
  w <- if (is.null(a$w)) rep(1, length(x)) else as.double(a$w)
  if (length(w) != length(x)) return(NULL)
  if (isTRUE(a$na.rm)) { keep <- !is.na(x); x <- x[keep]; w <- w[keep] }
  if (!all(is.finite(c(x, w)))) return(NULL)
  sw <- sum(q_of(c(0, w)))
  if (sw == 0) return(NULL)
  round_q(sum(q_of(c(0, x)) * q_of(c(0, w))) / sw)
}

oracle_rowsum <- function(a) {
  x <- plain_columns(a$x)
  if (is.null(x)) return(NULL)
  g <- a$group
  keys <- unique(g)
  if (isTRUE(a$reorder)) keys <- sort(keys, na.last = TRUE)
  out <- numeric(0)
  for (j in seq_len(ncol(x))) for (k in keys) {
    v <- x[if (is.na(k)) is.na(g) else (!is.na(g) & g == k), j]
    if (isTRUE(a$na.rm)) v <- v[!is.na(v)]
    out <- c(out, exact_sum_of(v))
  }
  out
}

oracle_cumsum <- function(a) {
  if (!is.numeric(a$x) && !is.logical(a$x)) return(NULL)
  exact_prefixes_of(a$x)
}
