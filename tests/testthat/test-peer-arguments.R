# The peers' arguments with the peers' meanings: data.table's rolling
# tuning arguments, matrixStats' rows, cols, center, dim. and useNames, and
# base R's cor()/cov() method. Values against the gmp/Rmpfr oracle, shapes
# and argument handling against the peers.
PEER_PREC <- 6000L

round_q <- function(q) Rmpfr::asNumeric(Rmpfr::mpfr(q, PEER_PREC))
sqrt_q <- function(q) Rmpfr::asNumeric(sqrt(Rmpfr::mpfr(q, PEER_PREC)))

# sum((x - center)^2) / (n - 1) as an exact rational.
centered_q <- function(x, center) {
  d <- gmp::as.bigq(as.double(x)) - gmp::as.bigq(as.double(center))
  sum(d * d) / (length(x) - 1)
}

# Kendall's tau-b from every pair: the sign and the square of the quotient
# are exact rationals; the root is taken once.
oracle_kendall <- function(x, y) {
  # By comparisons, so that equal infinities tie.
  sx <- outer(x, x, function(a, b) (a > b) - (a < b))
  sy <- outer(y, y, function(a, b) (a > b) - (a < b))
  up <- upper.tri(sx)
  s <- sum(sx[up] * sy[up])
  if (s == 0) return(0)
  q <- gmp::as.bigq(s)^2 / (gmp::as.bigq(sum(sx[up]^2)) * gmp::as.bigq(sum(sy[up]^2)))
  sign(s) * sqrt_q(q)
}

oracle_pearson <- function(x, y) {
  n <- length(x)
  qx <- gmp::as.bigq(as.double(x))
  qy <- gmp::as.bigq(as.double(y))
  cxy <- n * sum(qx * qy) - sum(qx) * sum(qy)
  v <- (n * sum(qx * qx) - sum(qx)^2) * (n * sum(qy * qy) - sum(qy)^2)
  if (cxy == 0) return(0)
  sign(as.numeric(cxy)) * sqrt_q(cxy^2 / v)
}

test_that("the rolling functions take frollsum()'s algo and hasNA and stay exact", {
  skip_if_not_installed("data.table")
  x <- c(1e20, 1, -1e20, NA, 2, 3, 4)
  want <- exact_rollsum(x, 3)
  cases <- list(
    list(algo = "exact"), list(algo = "fast"), list(algo = "e"), list(hasNA = TRUE),
    list(hasNA = FALSE), list(hasNA = NA), list(algo = "exact", hasNA = TRUE, na.rm = TRUE)
  )
  for (a in cases) {
    rm <- isTRUE(a$na.rm)
    expect_identical(do.call(exact_rollsum, c(list(x, 3), a)), exact_rollsum(x, 3, na.rm = rm))
    expect_identical(do.call(exact_rollmean, c(list(x, 3), a)), exact_rollmean(x, 3, na.rm = rm))
  }
  expect_identical(want[[3]], 1)
  # The peer's full positional order: x, n, fill, algo, align, na.rm, hasNA, adaptive.
  y <- as.double(1:10)
  expect_identical(
    exact_rollmean(y, 3, 0, "exact", "left", FALSE, NA, FALSE),
    data.table::frollmean(y, 3, 0, "exact", "left", FALSE, NA, FALSE)
  )
  expect_identical(
    exact_rollsum(list(y, -y), c(2, 4), algo = "exact", hasNA = FALSE),
    data.table::frollsum(list(y, -y), c(2, 4), algo = "exact", hasNA = FALSE)
  )
  errors <- list(
    list(quote(exact_rollsum(x, 2, algo = "slow")), "algo", "'algo' must be one of"),
    list(quote(exact_rollmean(x, 2, hasNA = "yes")), "hasNA", "'hasNA' must be TRUE, FALSE or NA"),
    list(quote(exact_rollsum(x, 2, hasNA = c(TRUE, FALSE))), "hasNA", "'hasNA' must be"),
    list(quote(exact_rollsum(x, 2, hasNA = FALSE, na.rm = TRUE)), "hasNA", "does not make sense")
  )
  for (e in errors) {
    err <- expect_error(eval(e[[1]]), e[[3]], class = "morvane_error_argument")
    expect_identical(err$arg, e[[2]])
    expect_identical(conditionCall(err)[[1]], e[[1]][[1]])
    # The peer refuses the same calls.
    peer <- e[[1]]
    peer[[1]] <- if (identical(peer[[1]], quote(exact_rollsum))) quote(data.table::frollsum) else quote(data.table::frollmean)
    expect_error(eval(peer))
  }
})

test_that("rows, cols, dim., center and useNames of the spreads follow matrixStats", {
  skip_if_not_installed("matrixStats")
  m <- matrix(as.double(c(1, 2, 4, 8, 3, 5, 7, 7, 1, 0, 2, 9)), 4,
    dimnames = list(letters[1:4], LETTERS[1:3]))
  fns <- c("colVars", "rowVars", "colSds", "rowSds")
  cases <- list(
    list(), list(rows = c(4, 1, 2)), list(cols = c(TRUE, FALSE, TRUE)),
    list(rows = c(2, 4, 1), cols = c(3, 1)), list(rows = -1, cols = 2:3),
    list(na.rm = TRUE), list(useNames = FALSE)
  )
  for (f in fns) {
    ours <- get(paste0("exact_", f))
    theirs <- getExportedValue("matrixStats", f)
    by_rows <- startsWith(f, "row")
    for (a in cases) {
      un <- if (is.null(a$useNames)) list(useNames = TRUE) else list()
      expect_equal(do.call(ours, c(list(m), a)), do.call(theirs, c(list(m), a, un)), tolerance = 1e-15)
      # With the known means as center: one per row or column of m.
      center <- if (by_rows) rowMeans(m) + 0.5 else colMeans(m) - 0.25
      expect_equal(
        do.call(ours, c(list(m, center = center), a)),
        do.call(theirs, c(list(m, center = center), a, un)),
        tolerance = 1e-14
      )
    }
  }
  # dim. reads a vector (or another shape) as matrixStats does.
  expect_identical(exact_colVars(1:6, dim. = c(3L, 2L)), c(1, 1))
  expect_identical(exact_rowVars(as.double(1:6), dim. = c(2, 3)), c(4, 4))
  expect_identical(exact_colSds(m, dim. = c(6, 2), useNames = FALSE), exact_colSds(matrix(m, 6)))
  # useNames = NA keeps the names, as matrixStats' colVars() did by default.
  expect_identical(names(exact_colVars(m, useNames = NA)), colnames(m))
  expect_identical(names(exact_rowVars(m, cols = 1:2, useNames = NA)), rownames(m))
  # A single center stands for every column when none are picked.
  expect_identical(exact_colVars(m, center = 2), exact_colVars(m, center = c(2, 2, 2)))
})

test_that("spreads about a center are the exact sums of squared differences, rounded once", {
  skip_if_not_installed("gmp")
  skip_if_not_installed("Rmpfr")
  set.seed(20270103)
  offset <- 1e15 + round(rnorm(40) * 8) / 8
  cols <- list(
    offset = list(x = offset, center = 1e15 + 0.125),
    far = list(x = rnorm(30), center = 1e10),
    ties = list(x = rep(c(1, 3), 12) * 2^-30, center = 2^-29 + 2^-80),
    wide = list(x = rnorm(25) * 2^sample(-200:200, 25, TRUE), center = -3.5e40)
  )
  for (nm in names(cols)) {
    x <- cols[[nm]]$x
    c0 <- cols[[nm]]$center
    q <- centered_q(x, c0)
    expect_bits(exact_colVars(cbind(x), center = c0), round_q(q))
    expect_bits(exact_colSds(cbind(x), center = c0), sqrt_q(q))
    expect_bits(exact_rowVars(rbind(x, x), center = c(c0, c0), useNames = FALSE), rep(round_q(q), 2))
    # NA dropped: the oracle sees only the values left.
    y <- x
    y[c(2, 5)] <- NA
    expect_bits(exact_rowSds(rbind(y), center = c0, na.rm = TRUE, useNames = FALSE),
      sqrt_q(centered_q(y[!is.na(y)], c0)))
  }
  # The naive two-pass formula that matrixStats uses loses the offset column.
  skip_if_not_installed("matrixStats")
  ours <- exact_colVars(cbind(offset), center = 1e15, useNames = FALSE)
  expect_bits(ours, round_q(centered_q(offset, 1e15)))
  rules <- list(
    list(c(1, NA, 3), 2, FALSE, NA_real_),
    list(c(1, NaN, 3), 2, FALSE, NA_real_),
    list(c(1, NA, 3), 2, TRUE, 2),
    list(c(1, 3), NA, FALSE, NA_real_),
    list(c(1, 3), Inf, FALSE, NaN),
    list(c(1, Inf), 0, FALSE, NaN),
    list(5, 5, FALSE, NA_real_)
  )
  for (r in rules) {
    expect_identical(exact_colVars(cbind(r[[1]]), center = r[[2]], na.rm = r[[3]]), r[[4]])
  }
})

test_that("wrong rows, cols, dim. and center are refused naming the argument", {
  m <- matrix(1:6, 2)
  errors <- list(
    list(quote(exact_colVars(m, center = 1:2)), "center", "one value per column of 'x' \\(3\\), not 2"),
    list(quote(exact_rowSds(m, center = 1:3)), "center", "one value per row of 'x' \\(2\\), not 3"),
    list(quote(exact_colVars(m, cols = 2, center = 1)), "center", "one value per column"),
    list(quote(exact_colVars(m, center = "a")), "center", "'center' must be a numeric vector"),
    list(quote(exact_colVars(m, rows = 5)), "rows", "'rows' is not a valid index"),
    list(quote(exact_rowVars(m, cols = "z")), "cols", "'cols' is not a valid index"),
    list(quote(exact_colSds(1:6, dim. = c(4, 2))), "dim.", "'dim.' must be two whole numbers"),
    list(quote(exact_colVars(m, useNames = "yes")), "useNames", "'useNames' must be TRUE or FALSE"),
    list(quote(exact_colVars(m, center = 1:3, na.rm = NA_character_)), "na.rm", "'na.rm' must be TRUE or FALSE")
  )
  for (e in errors) {
    err <- expect_error(eval(e[[1]]), e[[3]], class = "morvane_error_argument")
    expect_identical(err$arg, e[[2]])
    expect_identical(conditionCall(err)[[1]], e[[1]][[1]])
  }
})

test_that("cor() and cov() by ranks: Spearman's and Kendall's, exact and shaped as base R's", {
  skip_if_not_installed("gmp")
  skip_if_not_installed("Rmpfr")
  set.seed(20270104)
  n <- 37
  x <- cbind(
    ties = sample(1:5, n, TRUE), offset = 1e15 + sample(0:40, n, TRUE),
    spread = rnorm(n) * 2^sample(-50:50, n, TRUE), inf = c(Inf, -Inf, Inf, rnorm(n - 3))
  )
  for (i in seq_len(ncol(x))) {
    for (j in seq_len(ncol(x))) {
      u <- x[, i]
      v <- x[, j]
      expect_bits(exact_cor(u, v, method = "kendall"), oracle_kendall(u, v))
      expect_bits(exact_cor(u, v, method = "spearman"), oracle_pearson(rank(u), rank(v)))
    }
  }
  # Many pairs: the merge sort's counts against every pair.
  u <- sample(1:300, 1500, TRUE)
  v <- u + sample(-400:400, 1500, TRUE)
  expect_bits(exact_cor(u, v, method = "kendall"), oracle_kendall(u, v))
  # Matrices, y, use and NA as base R has them (names and NA pattern).
  z <- x
  z[3, 2] <- NA
  z[7, 4] <- NaN
  for (method in c("kendall", "spearman")) {
    for (use in c("everything", "complete.obs", "na.or.complete", "pairwise.complete.obs")) {
      ours <- suppressWarnings(exact_cor(z, use = use, method = method))
      base <- suppressWarnings(stats::cor(z, use = use, method = method))
      expect_equal(ours, base, tolerance = 1e-14)
      expect_identical(dimnames(ours), dimnames(base))
      ours <- exact_cor(z[, 1:2], z[, 3, drop = FALSE], use = use, method = method)
      expect_equal(ours, stats::cor(z[, 1:2], z[, 3, drop = FALSE], use = use, method = method),
        tolerance = 1e-14)
      if (use != "pairwise.complete.obs") {
        expect_equal(exact_cov(z, use = use, method = method),
          stats::cov(z, use = use, method = method), tolerance = 1e-14)
      }
    }
  }
  expect_identical(exact_cov(x[, 1], x[, 2], method = "kendall"),
    stats::cov(x[, 1], x[, 2], method = "kendall"))
  expect_identical(exact_cor(x[, 1], x[, 1], method = "k"), 1)
  expect_warning(k <- exact_cor(cbind(1, 1:3), method = "kendall"), "the standard deviation is zero")
  expect_identical(k, suppressWarnings(stats::cor(cbind(1, 1:3), method = "kendall")))
  expect_identical(exact_cor(1:5, c(5, 4, 3, 2, 1), method = "spearman"), -1)
  errors <- list(
    list(quote(exact_cor(x, method = "tau")), "method", "'method' must be one of"),
    list(quote(exact_cov(x, use = "pairwise", method = "kendall")), "use", "cannot handle 'pairwise.complete.obs'"),
    list(quote(exact_cor(z, use = "all.obs", method = "spearman")), "x", "missing observations in cov/cor"),
    list(quote(exact_cor(1:3, method = "kendall")), "y", "supply both 'x' and 'y'")
  )
  for (e in errors) {
    err <- expect_error(eval(e[[1]]), e[[3]], class = "morvane_error_argument")
    expect_identical(err$arg, e[[2]])
  }
})

test_that("colSums() and friends take dims over arrays of more than two dimensions", {
  skip_if_not_installed("gmp")
  skip_if_not_installed("Rmpfr")
  a <- array(c(1e20, 1, -1e20, rnorm(57)), c(3, 4, 5), dimnames = list(NULL, letters[1:4], LETTERS[1:5]))
  for (dims in 1:2) {
    for (f in c("colSums", "rowSums", "colMeans", "rowMeans")) {
      ours <- get(paste0("exact_", f))(a, dims = dims)
      base <- get(f)(a, dims = dims)
      expect_identical(attributes(ours), attributes(base))
    }
  }
  expect_bits(exact_colSums(a, dims = 1)[, 1], apply(a[, , 1], 2, oracle_sum))
  expect_bits(exact_rowSums(a, dims = 2)[, 1], apply(a[, 1, , drop = FALSE], 1, oracle_sum))
})

test_that("the peers' arguments give the same bits for every thread count", {
  set.seed(7)
  m <- matrix(1e15 + rnorm(3000), 600)
  m[5, 2] <- NA
  center <- rep(1e15, 5)
  one <- list(
    exact_cor(m, method = "spearman", use = "complete.obs", nthreads = 1),
    exact_cor(m, method = "kendall", nthreads = 1),
    exact_colVars(m, rows = -(1:3), center = center, na.rm = TRUE, nthreads = 1),
    exact_rowSds(m, cols = c(5, 1), nthreads = 1)
  )
  for (t in c(2, 3)) {
    many <- list(
      exact_cor(m, method = "spearman", use = "complete.obs", nthreads = t),
      exact_cor(m, method = "kendall", nthreads = t),
      exact_colVars(m, rows = -(1:3), center = center, na.rm = TRUE, nthreads = t),
      exact_rowSds(m, cols = c(5, 1), nthreads = t)
    )
    expect_identical(many, one)
  }
})

test_that("integer and logical running sums are integers as matrixStats gives them, NA from an overflow on", {
  skip_if_not_installed("matrixStats")
  big <- .Machine$integer.max
  cases <- list(
    list(name = "overflow in one column", x = matrix(c(big, 1L, 1L, 1L, 2L, 3L), 3)),
    list(name = "below the range", x = matrix(c(-big, -1L, 1L, 5L), 2)),
    list(name = "back in range only after it", x = matrix(c(big, 1L, -5L), 1)),
    list(name = "at the edge", x = matrix(c(big - 1L, 1L, -big, 0L), 2)),
    list(name = "NA", x = matrix(c(1L, NA, 2L, 3L), 2, dimnames = list(c("a", "b"), c("p", "q")))),
    list(name = "logical", x = matrix(c(TRUE, NA, TRUE, FALSE, TRUE, TRUE), 2)),
    list(name = "empty", x = matrix(integer(0), 0, 3))
  )
  # The warning, where the peer gives one, is morvane's class.
  for (k in cases) {
    for (f in c("colCumsums", "rowCumsums")) {
      for (y in list(k$x, t(k$x))) {
        warned <- FALSE
        want <- withCallingHandlers(getExportedValue("matrixStats", f)(y, useNames = TRUE),
          warning = function(w) {
            warned <<- TRUE
            invokeRestart("muffleWarning")
          })
        run <- function() getExportedValue("morvane", paste0("exact_", f))(y)
        if (warned) {
          expect_warning(got <- run(), f, class = "morvane_integer_overflow")
        } else {
          expect_no_warning(got <- run())
        }
        expect_identical(got, want, info = paste(k$name, f))
      }
    }
  }
  # Exact against the oracle where no sum leaves the range.
  skip_without_oracle()
  set.seed(5)
  m <- matrix(sample(-2^28:2^28, 60, TRUE), 6)
  got <- exact_colCumsums(m, rows = 2:6, cols = 3:8)
  expect_type(got, "integer")
  for (j in 1:6) expect_identical(as.double(got[, j]), oracle_prefixes(m[2:6, j + 2L]))
  expect_identical(exact_rowCumsums(m), t(exact_colCumsums(t(m))))
})

test_that("rowSums2() and friends take matrixStats' arguments and give exact doubles", {
  skip_if_not_installed("matrixStats")
  skip_without_oracle()
  m <- matrix(c(1e20, 0.1, 1, NA, -1e20, 0.3, 3L, 4), 2, dimnames = list(c("a", "b"), c("p", "q", "r", "s")))
  mi <- matrix(c(1:5, NA, 7:8), 2, dimnames = dimnames(m))
  cases <- list(
    list(x = m), list(x = m, na.rm = TRUE), list(x = m, rows = 1, useNames = TRUE),
    list(x = m, cols = c(1, 3), useNames = TRUE), list(x = m, cols = c(TRUE, FALSE, TRUE, TRUE)),
    list(x = m, useNames = FALSE), list(x = as.vector(m), dim. = c(4, 2)),
    list(x = mi), list(x = mi, na.rm = TRUE, useNames = TRUE), list(x = mi > 3L),
    list(x = matrix(numeric(0), 0, 3)), list(x = m, rows = integer(0))
  )
  sums <- list(exact_rowSums2 = c("rowSums2", TRUE), exact_colSums2 = c("colSums2", FALSE),
    exact_rowMeans2 = c("rowMeans2", TRUE), exact_colMeans2 = c("colMeans2", FALSE))
  for (a in cases) {
    x <- if (is.null(a$dim.)) a$x else matrix(a$x, a$dim.[1])
    x <- x[if (is.null(a$rows)) seq_len(nrow(x)) else a$rows, if (is.null(a$cols)) seq_len(ncol(x)) else a$cols, drop = FALSE]
    for (f in names(sums)) {
      peer <- do.call(getExportedValue("matrixStats", sums[[f]][1]), a)
      got <- do.call(getExportedValue("morvane", f), a)
      info <- paste(f, deparse(a))
      # Shapes, types and names as the peer's.
      expect_identical(typeof(got), "double", info = info)
      expect_identical(names(got), names(peer), info = info)
      expect_identical(length(got), length(peer), info = info)
      by_row <- sums[[f]][2] == "TRUE"
      v <- if (by_row) split(x, row(x)) else split(x, col(x))
      if (!length(x)) v <- rep(list(numeric(0)), if (by_row) nrow(x) else ncol(x))
      want <- vapply(v, function(e) {
        if (isTRUE(a$na.rm)) e <- e[!is.na(e)]
        if (anyNA(e)) return(NA_real_)
        if (!grepl("Means", f)) return(oracle_sum(e))
        if (length(e)) oracle_mean(e) else NaN
      }, 1)
      expect_bits(unname(got), unname(want))
    }
  }
  # 1e20 + 1 - 1e20 + 3, where adding in order loses the 1.
  expect_identical(exact_rowSums2(m)[[1]], 4)
})

test_that("wrong arguments of the rolling and matrixStats functions are refused as the peers refuse them", {
  m <- matrix(1:6, 2)
  errors <- list(
    list(quote(exact_rollmean(1:5, 2, na.rm = "a")), "na.rm", "'na.rm' must be TRUE or FALSE"),
    list(quote(exact_rollmean(1:5, 2, na.rm = NA)), "na.rm", "'na.rm' must be TRUE or FALSE"),
    list(quote(exact_rollsum(1:5, 2, na.rm = c(TRUE, FALSE))), "na.rm", "'na.rm' must be TRUE or FALSE"),
    list(quote(exact_rollsum(1:5, 2, adaptive = "a")), "adaptive", "'adaptive' must be TRUE or FALSE"),
    list(quote(exact_rollmean(1:5, rep(2, 5), adaptive = NA)), "adaptive", "'adaptive' must be TRUE or FALSE"),
    list(quote(exact_rollvar(1:5, 2, na.rm = NA)), "na.rm", "'na.rm' must be TRUE or FALSE"),
    list(quote(exact_rowSums2(m, na.rm = NA)), "na.rm", "'na.rm' must be TRUE or FALSE"),
    list(quote(exact_colMeans2(m, na.rm = "a")), "na.rm", "'na.rm' must be TRUE or FALSE"),
    list(quote(exact_colSums2(m, rows = 3)), "rows", "'rows' is not a valid index"),
    list(quote(exact_rowMeans2(1:6, dim. = c(4, 2))), "dim.", "'dim.' must be two whole numbers"),
    list(quote(exact_rowSums2(m, useNames = "yes")), "useNames", "'useNames' must be TRUE or FALSE")
  )
  for (e in errors) {
    err <- expect_error(eval(e[[1]]), e[[3]], class = "morvane_error_argument")
    expect_identical(err$arg, e[[2]])
    expect_identical(conditionCall(err)[[1]], e[[1]][[1]])
  }
  # data.table refuses the same.
  skip_if_not_installed("data.table")
  for (e in errors[1:5]) {
    peer <- e[[1]]
    peer[[1]] <- call("::", quote(data.table), as.name(sub("^exact_roll", "froll", as.character(peer[[1]]))))
    expect_error(eval(peer), "must be TRUE or FALSE")
  }
})
