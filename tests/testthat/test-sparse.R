# Matrix-package objects: every class through every function it applies to.
# Values are compared bit for bit with the Rmpfr oracle on the same matrix
# made dense (implicit zeros add exact zeros, and with finite values a
# product with one adds an exact zero too); shapes, names and classes with
# what Matrix's own methods give.

skip_if_not_installed("Matrix")
suppressPackageStartupMessages(library(Matrix))

# Columns that cancel beyond any ordinary sum, implicit zeros among them.
base_fixture <- function() {
  m <- cbind(
    p = c(1e20, 0, 1, 0, -1e20, 0, 3),
    q = c(0.1, 0.2, 0, 0.3, 0, 0, 0),
    r = c(0, 0, 0, 0, 0, 0, 0),
    s = c(2^-60, 1, -1, 0, 2^60, -2^60, 0)
  )
  rownames(m) <- letters[1:7]
  m
}

square_fixture <- function() {
  m <- base_fixture()[1:4, ]
  m[4, 4] <- 1e-20
  m
}

classes <- function() {
  m <- base_fixture()
  sq <- square_fixture()
  dgc <- as(m, "CsparseMatrix")
  list(
    dgCMatrix = dgc,
    dgTMatrix = as(dgc, "TsparseMatrix"),
    dgRMatrix = as(dgc, "RsparseMatrix"),
    dgeMatrix = Matrix(m, sparse = FALSE),
    lgCMatrix = dgc != 0,
    ngCMatrix = as(dgc, "nMatrix"),
    ddiMatrix = Diagonal(x = c(1e20, 0.1, -3, 2^-40)),
    ddiMatrix_unit = Diagonal(3),
    dsCMatrix = forceSymmetric(as(sq + t(sq), "CsparseMatrix")),
    dtCMatrix = triu(as(sq, "CsparseMatrix")),
    dsyMatrix = Matrix(sq + t(sq), sparse = FALSE),
    lsCMatrix = forceSymmetric(as(sq + t(sq), "CsparseMatrix")) != 0
  )
}

# The matrix as doubles, for the oracle.
dense_of <- function(x) {
  d <- as.matrix(x)
  storage.mode(d) <- "double"
  d
}

oracle_margin <- function(d, columns, mean) {
  v <- if (columns) lapply(seq_len(ncol(d)), function(j) d[, j]) else
    lapply(seq_len(nrow(d)), function(i) d[i, ])
  n <- if (columns) nrow(d) else ncol(d)
  vapply(v, function(u) if (mean) oracle_mean(u, n) else oracle_sum(u), 0)
}

oracle_product <- function(a, b) {
  out <- matrix(0, ncol(a), ncol(b))
  for (i in seq_len(ncol(a))) for (j in seq_len(ncol(b))) out[i, j] <- oracle_dot(a[, i], b[, j])
  out
}

oracle_rowsum <- function(d, g) {
  groups <- sort(unique(g))
  t(vapply(groups, function(k) {
    vapply(seq_len(ncol(d)), function(j) oracle_sum(d[g == k, j]), 0)
  }, numeric(ncol(d))))
}

# What a result of Matrix's should be compared with: the class we give (a
# dense Matrix result is a base matrix; a logical or pattern product has
# numbers, as a count of the pairs is exact), and its dimnames.
expected_class <- function(r) {
  if (!isS4(r)) return(class(r)[1L])
  if (is(r, "denseMatrix")) return("matrix")
  sub("^[nl]", "d", as.vector(class(r)))
}

# Dimnames without their names, and NULL as Matrix's list(NULL, NULL).
both_dimnames <- function(z) {
  dn <- dimnames(z)
  if (is.null(dn)) list(NULL, NULL) else unname(dn)
}

test_that("every class goes through every function exactly, shaped as Matrix shapes it", {
  skip_without_oracle()
  for (name in valgrind_sample(names(classes()), 2)) {
    x <- classes()[[name]]
    d <- dense_of(x)
    g <- rep_len(c(2, 1, 2), nrow(d))
    v <- seq_len(nrow(d)) - 4
    w <- seq_len(ncol(d)) * 1e10
    # function, ours, Matrix's (or base's on the dense matrix), the oracle
    cases <- list(
      sum = list(exact_sum(x), sum(x), oracle_sum(d)),
      mean = list(exact_mean(x), Matrix::mean(x), oracle_mean(d)),
      colSums = list(exact_colSums(x), Matrix::colSums(x), oracle_margin(d, TRUE, FALSE)),
      rowSums = list(exact_rowSums(x), Matrix::rowSums(x), oracle_margin(d, FALSE, FALSE)),
      colMeans = list(exact_colMeans(x), Matrix::colMeans(x), oracle_margin(d, TRUE, TRUE)),
      rowMeans = list(exact_rowMeans(x), Matrix::rowMeans(x), oracle_margin(d, FALSE, TRUE)),
      rowsum = list(exact_rowsum(x, g), rowsum(d, g), oracle_rowsum(d, g)),
      crossprod = list(exact_crossprod(x), Matrix::crossprod(x), oracle_product(d, d)),
      crossprod_xx = list(exact_crossprod(x, x), Matrix::crossprod(x, x), oracle_product(d, d)),
      crossprod_dense = list(exact_crossprod(x, d), Matrix::crossprod(x, d), oracle_product(d, d)),
      crossprod_vector = list(exact_crossprod(x, v), Matrix::crossprod(x, v),
        oracle_product(d, cbind(v))),
      tcrossprod = list(exact_tcrossprod(x), Matrix::tcrossprod(x),
        oracle_product(t(d), t(d))),
      tcrossprod_dense = list(exact_tcrossprod(d, x), Matrix::tcrossprod(d, x),
        oracle_product(t(d), t(d))),
      matmul = list(exact_matmul(x, Matrix::t(x)), x %*% Matrix::t(x), oracle_product(t(d), t(d))),
      matmul_vector = list(exact_matmul(x, w), x %*% w, oracle_product(t(d), cbind(w)))
    )
    for (fun in names(cases)) {
      info <- paste(name, fun)
      got <- cases[[fun]][[1L]]
      theirs <- cases[[fun]][[2L]]
      want <- cases[[fun]][[3L]]
      expect_identical(exact_text(as.matrix(got)), exact_text(want), info = info)
      if (fun == "rowsum") {
        expect_identical(dimnames(got), dimnames(theirs), info = info)
        next
      }
      if (is.null(dim(theirs))) {
        expect_identical(names(got), names(theirs), info = info)
        expect_identical(typeof(got), typeof(theirs), info = info)
        expect_null(dim(got), info = info)
      } else {
        want_class <- expected_class(theirs)
        # With a dense operand the result is a base matrix, and x's own
        # cross-product is stored as symmetric, whatever Matrix does for a
        # triplet or row-compressed x.
        dense_operand <- c("crossprod_dense", "crossprod_vector", "tcrossprod_dense",
          "matmul_vector")
        if (fun %in% dense_operand) {
          want_class <- "matrix"
        } else if (fun %in% c("crossprod", "tcrossprod") && want_class == "dgCMatrix") {
          want_class <- "dsCMatrix"
        }
        expect_identical(as.vector(class(got))[1L], want_class, info = info)
        expect_identical(dim(got), dim(theirs), info = info)
        expect_identical(both_dimnames(got), both_dimnames(theirs), info = info)
      }
    }
  }
})

test_that("stored NA, NaN and infinities follow the package's rules; implicit zeros add zero", {
  x <- sparseMatrix(
    i = c(1, 3, 1, 2, 1, 2, 4, 1), j = c(1, 1, 2, 2, 3, 3, 3, 4),
    x = c(NA, NaN, Inf, 1, Inf, -Inf, 2, 5), dims = c(4, 4),
    dimnames = list(NULL, c("a", "b", "c", "d"))
  )
  expect_identical(exact_colSums(x), c(a = NA, b = Inf, c = NaN, d = 5))
  expect_identical(exact_colSums(x, na.rm = TRUE), c(a = 0, b = Inf, c = NaN, d = 5))
  # the mean divides by the whole column less the values dropped
  expect_identical(exact_colMeans(x, na.rm = TRUE), c(a = 0, b = Inf, c = NaN, d = 1.25))
  expect_identical(exact_rowSums(x), c(NA, -Inf, NaN, 2))
  expect_identical(exact_sum(x), NA_real_)
  expect_identical(exact_sum(x, na.rm = TRUE), NaN)
  expect_identical(exact_rowsum(x, c(1, 1, 2, 2), na.rm = TRUE)[, "d"], c(`1` = 5, `2` = 0))
  # Inf against a stored 1 gives Inf; against an implicit zero it adds nothing
  p <- exact_crossprod(x[, c("b", "d")])
  expect_identical(as.matrix(p),
    matrix(c(Inf, Inf, Inf, 25), 2, dimnames = list(c("b", "d"), c("b", "d"))))
  expect_identical(as.matrix(exact_crossprod(x[, c("a", "d")], x[, "d", drop = FALSE]))[, 1],
    c(a = NA, d = 25))
  # a stored zero against an infinity is a NaN
  z <- sparseMatrix(i = 1, j = 1, x = 0, dims = c(1, 1))
  inf <- sparseMatrix(i = 1, j = 1, x = Inf, dims = c(1, 1))
  expect_identical(as.matrix(exact_crossprod(z, inf)),
    matrix(NaN))
})

test_that("row sums and means of a tall matrix are exact in every block of rows", {
  skip_without_oracle()
  # Enough rows and entries for several blocks of rows; the rows checked
  # are those below, spread over the blocks, their neighbours and
  # a sample.
  set.seed(17)
  n <- 70000
  k <- 16
  picked <- lapply(seq_len(k), function(j) sort(sample.int(n, n * 0.5)))
  i <- unlist(picked)
  j <- rep(seq_len(k), lengths(picked))
  x <- rnorm(length(i)) * 2^sample(-40:40, length(i), TRUE)
  # Rows that cancel beyond the pairs' bits or hold a value out of their
  # range, rows of one entry or none, of a NaN, NA or infinity.
  edge <- data.frame(
    i = c(1, 1, 1, 2, 2, 2, 3, 3, 3, 32767, 32768, 32768, 32769, 35000, 35001, 35001, 65536,
      65537, n - 1),
    j = c(1, 2, 3, 1, 2, 3, 1, 2, 3, 4, 1, 2, 5, 1, 2, 3, 6, 7, 8),
    x = c(1e20, 1, -1e20, 2^-60, 1e20, -1e20, 1e300, -1e300, 1e-300, 5e-324, NA, 3, NaN, Inf,
      0.1, 0.2, -0.0, -Inf, 7)
  )
  rows <- c(unique(edge$i), n, 32770, 34999, 35002, 65535)
  keep <- !(i %in% rows)
  s <- sparseMatrix(i = c(i[keep], edge$i), j = c(j[keep], edge$j),
    x = c(x[keep], edge$x), dims = c(n, k))
  odd <- c(32768, 32769, 35000, 65537)
  expect_identical(exact_rowSums(s)[odd], c(NA, NaN, Inf, -Inf))
  expect_identical(exact_rowSums(s, na.rm = TRUE)[odd], c(3, 0, Inf, -Inf))
  expect_identical(exact_rowMeans(s, na.rm = TRUE)[odd], c(3 / 15, 0, Inf, -Inf))
  expect_identical(exact_rowMeans(s)[odd], c(NA, NaN, Inf, -Inf))
  sums <- exact_rowSums(s)
  means <- exact_rowMeans(s)
  for (r in c(setdiff(rows, odd), sample.int(n, 60))) {
    u <- s[r, ]
    expect_identical(sums[r], oracle_sum(u), info = r)
    expect_identical(means[r], oracle_mean(u, k), info = r)
  }
  expect_identical(sums[c(35001, 65536, n)], c(0.1 + 0.2, 0, 0))
})

test_that("grouped sums label and order the groups as rowsum() does", {
  set.seed(3)
  x <- rsparsematrix(30, 5, 0.3)
  colnames(x) <- letters[1:5]
  d <- as.matrix(x)
  groups <- list(
    character = sample(c("x", "y", NA), 30, TRUE),
    factor = factor(sample(c("b", "a", "c"), 30, TRUE), levels = c("c", "b", "a", "z")),
    double = sample(c(1, NaN, NA, 2), 30, TRUE)
  )
  for (name in names(groups)) {
    for (reorder in c(TRUE, FALSE)) {
      info <- paste(name, reorder)
      g <- groups[[name]]
      if (anyNA(g)) {
        expect_warning(got <- exact_rowsum(x, g, reorder = reorder), "missing values for 'group'")
      } else {
        expect_silent(got <- exact_rowsum(x, g, reorder = reorder))
      }
      base <- suppressWarnings(rowsum(d, g, reorder = reorder))
      expect_identical(dimnames(got), dimnames(base), info = info)
      # the cells as the dense matrix gives them (its values are checked
      # against the oracle in test-rowsum.R)
      expect_identical(got, suppressWarnings(exact_rowsum(d, g, reorder = reorder)), info = info)
    }
  }
})

test_that("a triplet matrix's duplicated entries count as their exact sum", {
  skip_without_oracle()
  x <- new("dgTMatrix", i = c(0L, 0L, 1L, 0L), j = c(0L, 0L, 0L, 1L), x = c(1e20, 1, -1e20, 3),
    Dim = c(2L, 2L), Dimnames = list(NULL, NULL))
  expect_identical(exact_colSums(x), c(1, 3))
  expect_identical(exact_rowSums(x), c(1e20 + 4, -1e20))
  expect_identical(exact_sum(x), 4)
  # (1e20 + 1) * 3: each duplicate's product exact
  expect_identical(as.matrix(exact_crossprod(x, x[, 2, drop = FALSE]))[1, 1],
    oracle_dot(c(1e20, 1), c(3, 3)))
})

test_that("a logical or pattern triplet's duplicated entries are one entry", {
  # Each case against the dense matrix Matrix makes of it (where duplicates
  # are their |), through every function that reads the entries.
  cases <- list(
    list(name = "TRUE twice", cls = "lgTMatrix", i = c(0L, 0L), j = c(0L, 0L), x = c(TRUE, TRUE)),
    list(name = "TRUE and FALSE, NA and FALSE, NA and TRUE", cls = "lgTMatrix",
      i = c(0L, 1L, 0L, 1L, 1L, 0L, 2L), j = c(0L, 0L, 0L, 0L, 1L, 1L, 1L),
      x = c(TRUE, NA, FALSE, FALSE, TRUE, TRUE, NA)),
    list(name = "FALSE three times beside a lone TRUE", cls = "lgTMatrix",
      i = c(2L, 2L, 2L, 0L), j = c(1L, 1L, 1L, 0L), x = c(FALSE, FALSE, FALSE, TRUE)),
    list(name = "a pattern entry three times", cls = "ngTMatrix",
      i = c(1L, 1L, 1L, 0L), j = c(1L, 1L, 1L, 1L)),
    list(name = "pattern duplicates unsorted", cls = "ngTMatrix",
      i = c(2L, 0L, 2L, 0L, 1L), j = c(0L, 1L, 0L, 1L, 0L))
  )
  # Values compared; the types are each input class's own (a Matrix
  # object's logical sums are integers).
  same <- function(got, want, info) {
    storage.mode(got) <- "double"
    storage.mode(want) <- "double"
    expect_identical(got, want, info = info)
  }
  for (case in cases) {
    info <- case$name
    args <- list(case$cls, i = case$i, j = case$j, Dim = c(3L, 2L))
    if (!is.null(case$x)) args$x <- case$x
    m <- do.call(new, args)
    d <- as.matrix(m)
    same(exact_sum(m), exact_sum(d), info)
    same(exact_sum(m, na.rm = TRUE), exact_sum(d, na.rm = TRUE), info)
    same(exact_mean(m), exact_mean(d), info)
    same(exact_colSums(m), exact_colSums(d), info)
    same(exact_rowSums(m), exact_rowSums(d), info)
    same(exact_colMeans(m), exact_colMeans(d), info)
    same(exact_rowMeans(m, na.rm = TRUE), exact_rowMeans(d, na.rm = TRUE), info)
    same(exact_rowsum(m, c(1, 2, 1)), exact_rowsum(d, c(1, 2, 1)), info)
    same(unname(as.matrix(exact_crossprod(m))), unname(exact_crossprod(d)), info)
    same(unname(as.matrix(exact_tcrossprod(m))), unname(exact_tcrossprod(d)), info)
    same(exact_sum(m), sum(m), info)
  }
  # The example as stated: Matrix and the dense matrix give 1.
  x <- new("lgTMatrix", i = c(0L, 0L), j = c(0L, 0L), x = c(TRUE, TRUE), Dim = c(2L, 2L))
  expect_identical(exact_sum(x), 1L)
})

test_that("empty shapes", {
  for (dims in list(c(0, 0), c(0, 3), c(3, 0))) {
    x <- sparseMatrix(i = integer(0), j = integer(0), x = numeric(0), dims = dims)
    info <- paste(dims, collapse = " x ")
    expect_identical(exact_colSums(x), Matrix::colSums(x), info = info)
    expect_identical(exact_rowMeans(x), Matrix::rowMeans(x), info = info)
    expect_identical(exact_sum(x), 0, info = info)
    expect_identical(exact_mean(x), NaN, info = info)
    expect_identical(dim(exact_crossprod(x)), dim(Matrix::crossprod(x)), info = info)
    expect_identical(dim(exact_tcrossprod(x)), dim(Matrix::tcrossprod(x)), info = info)
  }
})

test_that("exact_sum() takes Matrix objects among other arguments", {
  x <- sparseMatrix(i = c(1, 2), j = c(1, 2), x = c(1e20, 1))
  expect_identical(exact_sum(x, -1e20, 2L), 3)
  expect_identical(exact_sum(1L, x != 0), 3L)
  expect_identical(exact_sum(as(x, "nMatrix"), TRUE), 3L)
  v <- sparseVector(x = c(1e20, 1, -1e20), i = c(1, 5, 9), length = 10)
  expect_identical(exact_sum(v), 1)
  expect_identical(exact_mean(v), 0.1)
})

test_that("only the stored entries are read: no dense copy is made", {
  # 2^40 cells: a dense copy could not be made at all
  n <- 2^20
  x <- sparseMatrix(i = c(1, 2, n, 7), j = c(1, 1, n, 3), x = c(1e20, 1, -1e20, 2), dims = c(n, n))
  expect_identical(exact_sum(x), 3)
  expect_identical(exact_colSums(x)[c(1, 3, n)], c(1e20 + 1, 2, -1e20))
  expect_identical(exact_rowSums(x)[c(1, 2, 7, n)], c(1e20, 1, 2, -1e20))
  expect_identical(exact_colMeans(x)[3], 2 / n)
  p <- exact_crossprod(x)
  expect_s4_class(p, "dsCMatrix")
  expect_identical(p[1, 1], oracle_dot(c(1e20, 1), c(1e20, 1)))
  expect_identical(exact_rowsum(x, rep(1:2, n / 2))[, 1], c(`1` = 1e20, `2` = 1))
  # two billion rows, two entries: nothing grows with the rows
  tall <- new("dgCMatrix", i = c(0L, 1999999999L), p = c(0L, 1L, 2L), x = c(3, 4),
    Dim = c(2000000000L, 2L), Dimnames = list(NULL, NULL))
  expect_lt(peak_mb(p <- exact_crossprod(tall)), 50)
  expect_identical(as.matrix(p), diag(c(9, 16)))
  expect_lt(peak_mb(s <- exact_colMeans(tall)), 50)
  expect_identical(s, c(3, 4) / 2e9)
  # the mean of more values than an exact division takes
  expect_warning(expect_identical(exact_mean(x), NA_real_), class = "morvane_count")
})

test_that("objects read without Matrix loaded", {
  skip_if_not_installed("callr")
  path <- tempfile(fileext = ".rds")
  saveRDS(sparseMatrix(i = c(1, 2, 3), j = c(1, 1, 2), x = c(1e20, 1, -1e20),
    dimnames = list(NULL, c("u", "v"))), path)
  r <- callr::r(function(path) {
    x <- readRDS(path)
    list(
      loaded = "Matrix" %in% loadedNamespaces(),
      sum = morvane::exact_sum(x), mean = morvane::exact_mean(x),
      cols = morvane::exact_colSums(x), rows = morvane::exact_rowMeans(x),
      groups = morvane::exact_rowsum(x, c(1, 1, 2)),
      still = "Matrix" %in% loadedNamespaces()
    )
  }, args = list(path = path), libpath = .libPaths())
  expect_false(r$loaded)
  expect_false(r$still)
  expect_identical(r$sum, 1)
  expect_identical(r$mean, 1 / 6)
  expect_identical(r$cols, c(u = 1e20 + 1, v = -1e20))
  expect_identical(r$rows, c(5e19, 0.5, -5e19))
  expect_identical(r$groups,
    matrix(c(1e20 + 1, 0, 0, -1e20), 2, dimnames = list(c("1", "2"), c("u", "v"))))
})

test_that("bad arguments are refused with messages that name them", {
  x <- sparseMatrix(i = 1:2, j = 1:2, x = c(1, 2))
  # slots damaged after validation are caught before they are used
  bad_rows <- x
  bad_rows@i <- c(0L, 7L)
  bad_pointers <- x
  bad_pointers@p <- c(0L, 5L, 2L)
  expect_error(exact_crossprod(bad_rows), "row index outside 0 to 1")
  expect_error(exact_crossprod(bad_pointers), "decreasing column pointers")
  expect_error(exact_colSums(bad_pointers), "'x' has a damaged 'p' slot")
  expect_error(exact_rowSums(bad_pointers), "'x' has a damaged 'p' slot")
  expect_error(exact_rowSums(bad_rows), "'x' has a damaged 'i' slot: row index 7 of entry 2")
  negative <- x
  negative@i <- c(-1L, 1L)
  expect_error(exact_rowMeans(negative), "'x' has a damaged 'i' slot: row index -1 of entry 1")
  expect_errors(
    list(
      dims = function() exact_colSums(x, dims = 2),
      na.rm = function() exact_rowSums(x, na.rm = "yes"),
      group = function() exact_rowsum(x, 1:3),
      conform = function() exact_crossprod(x, sparseMatrix(i = 1, j = 1, x = 1, dims = c(3, 1))),
      matmul = function() exact_matmul(x, 1:3),
      vector = function() exact_colSums(sparseVector(1, 1, 3)),
      type = function() exact_crossprod(x, letters[1:2])
    ),
    c(
      "'dims' must be a whole number from 1 to 1", "'na.rm' must be TRUE or FALSE",
      "'group' must have one value per row of 'x' \\(2\\), not 3", "non-conformable arguments",
      "non-conformable arguments", "'x' must be a matrix, not a sparse vector",
      "'y' must be a double, integer or logical vector, not of type 'character'"
    )
  )
})

test_that("the sparse routines protect what they allocate", {
  skip_on_cran()
  skip_if(Sys.getenv("MORVANE_GCTORTURE") != "1", "set MORVANE_GCTORTURE=1 (slow)")
  rt <- getDLLRegisteredRoutines("morvane")$.Call
  x <- sparseMatrix(i = c(1, 3, 2, 3, 1), j = c(1, 1, 2, 2, 3), x = c(1e20, -1e20, NA, 2, 3),
    dimnames = list(NULL, c("a", "b", "c")))
  cases <- list(
    sums = function() .Call(rt$mrv_sparse_sums, c(1, NA, 3, Inf), 4:1, c(0, 2, 4), NULL, TRUE),
    means = function() .Call(rt$mrv_sparse_sums, c(TRUE, NA, TRUE), NULL, c(0, 1, 3), 5, FALSE),
    count = function() .Call(rt$mrv_sparse_sums, 1, NULL, c(0, 1), 2^33, FALSE),
    crossprod = function() .Call(rt$mrv_sparse_crossprod, x@i, x@p, x@x, NULL, NULL, NULL, 3, TRUE),
    crossprod_xy = function() {
      .Call(rt$mrv_sparse_crossprod, x@i, x@p, x@x, x@i, x@p, x@x, 3, FALSE)
    },
    exact_rowSums = function() exact_rowSums(x),
    exact_rowMeans = function() exact_rowMeans(x, na.rm = TRUE),
    exact_rowsum = function() exact_rowsum(x, c(2, 1, 2)),
    exact_matmul = function() exact_matmul(x, Matrix::t(x))
  )
  expect_same_under_gctorture(cases)
})
