# A matrix as its dimensions, its attribute names and its exact values.
matrix_text <- function(m) list(dim = dim(m), attributes = names(attributes(m)), values = exact_text(m))

# The oracle's sum of each column of m (finite doubles), vectorised across
# columns when they outnumber the rows, else one long column at a time.
oracle_exact_columns <- function(m) {
  if (ncol(m) == 0L) {
    return(Rmpfr::mpfr(numeric(0), ORACLE_PREC))
  }
  if (nrow(m) <= ncol(m)) {
    acc <- oracle_q(numeric(ncol(m)))
    for (i in seq_len(nrow(m))) acc <- acc + oracle_q(m[i, ])
    return(oracle_mpfr(acc))
  }
  do.call(c, lapply(seq_len(ncol(m)), function(j) oracle_exact_sum(m[, j])))
}

# What the columns of m must sum to under R's conventions, for either na.rm:
# NA before NaN before opposite infinities before the oracle's value; na.rm
# drops NA and NaN, never infinities.
column_sums <- function(m) {
  m <- matrix(as.double(m), nrow(m))
  any_col <- function(test) colSums(test) > 0
  exact <- Rmpfr::asNumeric(oracle_exact_columns(ifelse(is.finite(m), m, 0)))
  exact[any_col(!is.na(m) & m == Inf)] <- Inf
  exact[any_col(!is.na(m) & m == -Inf)] <- -Inf
  exact[any_col(!is.na(m) & m == Inf) & any_col(!is.na(m) & m == -Inf)] <- NaN
  kept <- exact
  kept[any_col(is.nan(m))] <- NaN
  kept[any_col(is.na(m) & !is.nan(m))] <- NA
  list(removed = exact, kept = kept)
}

# Expected grouped sums for both na.rm: rows_of(g) gives the rows of group g.
expected_groups <- function(m, rows_of, groups) {
  m <- as.matrix(m)
  out <- list(kept = matrix(0, groups, ncol(m)), removed = matrix(0, groups, ncol(m)))
  for (g in seq_len(groups)) {
    rows <- rows_of(g)
    if (length(rows) == 0L) next
    sums <- column_sums(m[rows, , drop = FALSE])
    out$kept[g, ] <- sums$kept
    out$removed[g, ] <- sums$removed
  }
  out
}

group_sums <- function(x, nrow, ncol, groups, ngroups, na_rm = FALSE) {
  .Call(morvane:::C_mrv_by, x, nrow, ncol, groups, ngroups, na_rm)
}

test_that("grouped sums follow the documented edge cases", {
  x42 <- c(1, 2, 3, 4, 10, 20, 30, 40)
  cases <- list(
    "4 by 2" = list(group_sums(x42, 4, 2, c(1L, 2L, 1L, 2L), 2), matrix(c(4, 6, 40, 60), 2)),
    "an empty group" = list(group_sums(x42, 4, 2, c(1L, 3L, 1L, 3L), 3), matrix(c(4, 0, 6, 40, 0, 60), 3)),
    "exact" = list(group_sums(c(1e16, 1, -1e16), 3, 1, c(1L, 1L, 1L), 1), matrix(1)),
    "NA in one cell" = list(group_sums(c(1, NA, 2, 5, 1:4), 4, 2, c(1L, 1L, 1L, 2L), 2),
      matrix(c(NA, 5, 6, 4), 2)),
    "NA removed" = list(group_sums(c(1, NA, 2, 5, 1:4), 4, 2, c(1L, 1L, 1L, 2L), 2, TRUE),
      matrix(c(3, 5, 6, 4), 2)),
    "opposite infinities" = list(group_sums(c(Inf, -Inf, 1), 3, 1, c(1L, 1L, 2L), 2, TRUE), matrix(c(NaN, 1))),
    "one infinity" = list(group_sums(c(Inf, 2, 1), 3, 1, c(1L, 1L, 2L), 2), matrix(c(Inf, 1))),
    "NA beats NaN" = list(group_sums(c(NaN, NA, NaN, 1), 4, 1, c(1L, 1L, 2L, 2L), 2), matrix(c(NA, NaN))),
    "NA and NaN removed" = list(group_sums(c(NaN, NA, NaN, 1), 4, 1, c(1L, 1L, 2L, 2L), 2, TRUE), matrix(c(0, 1))),
    "integer NA" = list(group_sums(c(1L, NA, 3L), 3, 1, c(1L, 2L, 2L), 2), matrix(c(1, NA))),
    "logical" = list(group_sums(c(TRUE, TRUE, NA, FALSE), 4, 1, c(1L, 1L, 2L, 2L), 2, TRUE), matrix(c(2, 0))),
    "ALTREP data" = list(group_sums(1:6, 3, 2, c(2L, 1L, 2L), 2), matrix(c(2, 4, 5, 10), 2)),
    "no rows" = list(group_sums(numeric(0), 0, 2, integer(0), 3), matrix(0, 3, 2)),
    "no groups" = list(group_sums(numeric(0), 0, 2, integer(0), 0), matrix(0, 0, 2)),
    "no columns" = list(group_sums(numeric(0), 3, 0, c(1L, 2L, 1L), 2), matrix(0, 2, 0)),
    "nrow truncated, extra codes unread" = list(group_sums(c(1, 2, 3), 2.9, 1, c(1L, 1L, 99L), 1), matrix(3)),
    "zero sums are +0" = list(group_sums(c(-0, -0), 2, 1, c(1L, 1L), 1), matrix(0))
  )
  expect_identical(lapply(cases, function(case) matrix_text(case[[1]])),
    lapply(cases, function(case) matrix_text(case[[2]])))
})

test_that("both strategies give the oracle's cells on either side of 16384 cells", {
  skip_without_oracle()
  set.seed(20260111)
  # 128 groups of two rows in 128 columns: 16384 cells, one accumulator per
  # cell; an empty first group makes 16512 cells, summed group by group.
  m <- matrix(sprinkle(draw_values(256 * 128), 300), 256)
  codes <- sample(rep(1:128, 2))
  want <- expected_groups(m, function(g) which(codes == g), 128)
  # Groups of 127, 128 and 4100 rows: a small, a large accumulator, and a
  # group read in two blocks; spread over 8193 groups (the last one used),
  # they are summed group by group.
  long <- matrix(draw_values(4355 * 2), 4355)
  long[sample(4355, 3), 1] <- c(NA, NaN, Inf)
  long_codes <- sample(rep(1:3, c(127, 128, 4100)))
  long_want <- expected_groups(long, function(g) which(long_codes == g), 3)
  got <- list()
  expected <- list()
  for (na_rm in c(FALSE, TRUE)) {
    w <- if (na_rm) want$removed else want$kept
    lw <- if (na_rm) long_want$removed else long_want$kept
    got[[paste("cells", na_rm)]] <- group_sums(m, 256, 128, codes, 128, na_rm)
    expected[[paste("cells", na_rm)]] <- w
    got[[paste("sorted", na_rm)]] <- group_sums(m, 256, 128, codes + 1L, 129, na_rm)
    expected[[paste("sorted", na_rm)]] <- rbind(0, w, deparse.level = 0)
    got[[paste("long cells", na_rm)]] <- group_sums(long, 4355, 2, long_codes, 3, na_rm)
    expected[[paste("long cells", na_rm)]] <- lw
    spread <- matrix(0, 8193, 2)
    spread[c(1, 4000, 8193), ] <- lw
    got[[paste("long sorted", na_rm)]] <-
      group_sums(long, 4355, 2, c(1L, 4000L, 8193L)[long_codes], 8193, na_rm)
    expected[[paste("long sorted", na_rm)]] <- spread
  }
  expect_identical(lapply(got, matrix_text), lapply(expected, matrix_text))
})

test_that("the grouped routine refuses arguments that would reach outside its arrays", {
  calls <- list(
    "NA code" = function() group_sums(1:3, 3, 1, c(1L, NA, 1L), 2),
    "code 0" = function() group_sums(1:3, 3, 1, c(1L, 0L, 1L), 2),
    "code above ngroups" = function() group_sums(1:3, 3, 1, c(1L, 2L, 3L), 2),
    "negative code" = function() group_sums(1:3, 3, 1, c(-1L, 1L, 1L), 2),
    "no groups for a row" = function() group_sums(1, 1, 1, 1L, 0),
    "double codes" = function() group_sums(1:3, 3, 1, c(1, 1, 1), 1),
    "list codes" = function() group_sums(1:3, 3, 1, list(1L, 1L, 1L), 1),
    "short codes" = function() group_sums(1:3, 3, 1, c(1L, 1L), 1),
    "negative ngroups" = function() group_sums(1:3, 3, 1, c(1L, 1L, 1L), -1),
    "NA ngroups" = function() group_sums(1:3, 3, 1, c(1L, 1L, 1L), NA),
    "ngroups beyond R's integers" = function() group_sums(numeric(0), 0, 1, integer(0), 2^31),
    "ncol beyond R's integers" = function() group_sums(numeric(0), 0, 2^31, integer(0), 1),
    "too many cells" = function() group_sums(numeric(0), 0, 2^31 - 1, integer(0), 2^31 - 1),
    "negative nrow" = function() group_sums(1:3, -3, 1, c(1L, 1L, 1L), 1),
    "short x" = function() group_sums(1:3, 3, 2, c(1L, 1L, 1L), 1),
    "character x" = function() group_sums(letters[1:3], 3, 1, c(1L, 1L, 1L), 1)
  )
  patterns <- c(
    "'groups' is NA at row 2",
    "'groups' has code 0 at row 2, outside 1 to ngroups = 2",
    "'groups' has code 3 at row 3, outside 1 to ngroups = 2",
    "'groups' has code -1 at row 1",
    "'groups' has code 1 at row 1, outside 1 to ngroups = 0",
    "'groups' must be an integer vector, not of type 'double'",
    "'groups' must be an integer vector, not of type 'list'",
    "'groups' has 2 codes, fewer than nrow = 3",
    "'ngroups' must not be negative",
    "'ngroups' must not be NA or NaN",
    "'ngroups' is too large",
    "'ncol' is too large",
    "ngroups \\* ncol = 2147483647 \\* 2147483647 cells is too many",
    "'nrow' must not be negative",
    "'x' has 3 elements, fewer than nrow \\* ncol = 3 \\* 2",
    "'x' must be a double, integer or logical vector, not of type 'character'"
  )
  expect_errors(calls, patterns)
})

# The base-R cases for exact_rowsum(): shape, names and warnings must match.
rowsum_cases <- function() {
  m <- matrix(c(1e20, 1, -1e20, 2, 0.1, 0.2, 0.3, 0.4), 4, dimnames = list(letters[1:4], c("A", "B")))
  frame <- data.frame(p = c(1.5, 1e20, 3, -1e20), q = 1:4)
  date <- as.Date("2024-03-01") + c(2, 0, 2, 1)
  list(
    "named vector" = list(c(a = 3, b = 1e20, c = -1e20), c(2, 1, 1), TRUE),
    "matrix, character groups" = list(m, c("v", "u", "v", "u"), TRUE),
    "first-seen order" = list(m, c("v", "u", "v", "u"), FALSE),
    "NA group" = list(m, c(NA, "u", NA, "u"), TRUE),
    "NA group first-seen" = list(m, c(NA, "u", NA, "w"), FALSE),
    "NA and NaN groups" = list(c(1, 2, 3, 4, 5), c(NA, NaN, 1, NA, 2), TRUE),
    "factor with an unused level" = list(m, factor(c("x", "y", "x", "x"), levels = c("z", "y", "x")), TRUE),
    "factor first-seen" = list(m, factor(c("x", "y", "x", "x"), levels = c("z", "y", "x")), FALSE),
    "logical groups" = list(m, c(TRUE, FALSE, TRUE, NA), TRUE),
    "integer matrix" = list(matrix(1:6, 3, dimnames = list(NULL, c("x", "y"))), c(3L, 1L, 3L), TRUE),
    "Date groups" = list(m, date, TRUE),
    "data frame" = list(frame, c(2, 1, 2, 1), TRUE),
    "data frame, NA group" = list(frame, c(2, NA, 2, NA), FALSE),
    "data frame with row names" = list(frame[c(4, 1, 2), ], c("b", "a", "b"), TRUE),
    "data frame without rows" = list(frame[0, ], integer(0), TRUE),
    "data frame without columns" = list(frame[, 0], c(1, 2, 1, 2), TRUE),
    "matrix without rows" = list(m[0, ], character(0), TRUE),
    "matrix without columns" = list(m[, 0], c(1, 1, 2, 2), TRUE),
    # Integer groups are coded by counting unless they span too wide a range.
    "integer groups with gaps" = list(m, c(7L, -3L, 7L, 12L), TRUE),
    "integer groups, all present" = list(m, c(2L, 1L, 3L, 1L), TRUE),
    "integer groups near the ends of the range" = list(m, c(.Machine$integer.max, -.Machine$integer.max, 5L, .Machine$integer.max), TRUE),
    "integer groups, first-seen order" = list(m, c(7L, -3L, 7L, 12L), FALSE),
    "named integer groups" = list(m, c(a = 2L, b = 1L, c = 2L, d = 1L), TRUE)
  )
}

with_warnings <- function(expr) {
  warnings <- character(0)
  value <- withCallingHandlers(expr, warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = warnings)
}

test_that("exact_rowsum() gives base rowsum()'s shape, names and warnings", {
  cases <- rowsum_cases()
  shape <- function(case, fn) {
    out <- with_warnings(fn(case[[1]], case[[2]], reorder = case[[3]]))
    types <- if (is.data.frame(out$value)) lapply(out$value, typeof) else typeof(out$value)
    list(attributes = attributes(out$value), warnings = out$warnings, types = types)
  }
  # Types too: integer and logical input gives integer sums, and a result
  # without rows has base's character(0) row names.
  got <- lapply(cases, shape, exact_rowsum)
  want <- lapply(cases, shape, rowsum)
  expect_identical(got, want)
})

# Expected exact_rowsum() values: the rows of each result row are found from
# its label alone, so the check does not share the grouping code under test.
expected_rowsum <- function(x, group, labels) {
  key <- as.character(group)
  rows_of <- function(g) {
    if (is.na(labels[g])) which(is.na(key)) else which(key == labels[g] & !is.na(key))
  }
  expected_groups(as.matrix(x), rows_of, length(labels))
}

test_that("exact_rowsum() values match the oracle, with and without NA removal", {
  skip_without_oracle()
  set.seed(20260112)
  cases <- rowsum_cases()
  m <- matrix(sprinkle(draw_values(300), 30), 100)
  colnames(m) <- c("a", "b", "c")
  cases[["random matrix"]] <- list(m, sample(c(letters[1:7], NA), 100, TRUE), TRUE)
  cases[["random first-seen"]] <- list(m, sample(c(2.5, 1, 7), 100, TRUE), FALSE)
  cases[["random frame"]] <- list(as.data.frame(m), sample(1:5, 100, TRUE), TRUE)
  cases[["random integers"]] <- list(
    matrix(sample(c(.Machine$integer.max, -.Machine$integer.max, NA, 1:3), 200, TRUE), 50),
    sample(3, 50, TRUE), TRUE
  )
  got <- list()
  want <- list()
  for (name in names(cases)) {
    case <- cases[[name]]
    for (na.rm in c(FALSE, TRUE)) {
      key <- paste(name, na.rm)
      value <- suppressWarnings(exact_rowsum(case[[1]], case[[2]], case[[3]], na.rm = na.rm))
      frame <- is.data.frame(value)
      labels <- if (frame) attr(value, "row.names") else rownames(value)
      expected <- expected_rowsum(case[[1]], case[[2]], labels)
      want_value <- if (na.rm) expected$removed else expected$kept
      if (is.integer(case[[1]])) {
        # Integer sums: NA beyond the integer range, as base gives them.
        want_value[!is.na(want_value) & abs(want_value) > .Machine$integer.max] <- NA
        expect_type(value, "integer")
      }
      got[[key]] <- exact_text(if (frame) unlist(value, use.names = FALSE) else value)
      want[[key]] <- exact_text(want_value)
    }
  }
  expect_identical(got, want)
})

test_that("exact_rowsum() checks its arguments with clear errors", {
  calls <- list(
    "group too short" = function() exact_rowsum(1:3, c(1, 2)),
    "group too long for a matrix" = function() exact_rowsum(matrix(1:4, 2), 1:4),
    "list group" = function() exact_rowsum(1:2, list(1, 2)),
    "NULL group" = function() exact_rowsum(numeric(0), NULL),
    "character x" = function() exact_rowsum(letters[1:2], 1:2),
    "factor x" = function() exact_rowsum(factor(1:2), 1:2),
    "character column" = function() exact_rowsum(data.frame(a = 1:2, b = c("u", "v")), 1:2),
    "array x" = function() exact_rowsum(array(1:8, c(2, 2, 2)), 1:2),
    "reorder" = function() exact_rowsum(1:2, 1:2, reorder = "yes"),
    "na.rm" = function() exact_rowsum(1:2, 1:2, na.rm = 1)
  )
  patterns <- c(
    "'group' must have one value per row of 'x' \\(3\\), not 2",
    "'group' must have one value per row of 'x' \\(2\\), not 4",
    "'group' must be an atomic vector",
    "'group' must be an atomic vector",
    "'x' must be a double, integer or logical vector, not of type 'character'",
    "'x' must be a double, integer or logical vector, not a factor",
    "not of type 'character'",
    "'x' must be a vector, a matrix or a data frame",
    "'reorder' must be TRUE or FALSE",
    "'na.rm' must be TRUE or FALSE"
  )
  expect_errors(calls, patterns)
})

# The oracle's grouped sums of a finite double matrix. Groups of 64 rows or
# more are summed one by one; for the smaller ones, the k-th rows of all
# groups are added to the groups' sums in one vector operation, for k up to
# their largest size.
oracle_grouped <- function(m, codes, groups) {
  m <- as.matrix(m)
  size <- tabulate(codes, groups)
  small <- size[codes] < 64
  # Each row's rank within its group, in row order.
  by_group <- order(codes, method = "radix")
  rank <- integer(length(codes))
  rank[by_group] <- seq_along(by_group) - c(0L, cumsum(size))[codes[by_group]]
  out <- matrix(0, groups, ncol(m))
  for (j in seq_len(ncol(m))) {
    acc <- oracle_q(numeric(groups))
    for (k in seq_len(max(rank[small], 0))) {
      rows <- which(small & rank == k)
      terms <- numeric(groups)
      terms[codes[rows]] <- m[rows, j]
      acc <- acc + oracle_q(terms)
    }
    out[, j] <- Rmpfr::asNumeric(oracle_mpfr(acc))
    for (g in which(size >= 64)) out[g, j] <- Rmpfr::asNumeric(oracle_exact_sum(m[codes == g, j]))
  }
  out
}

# Every way the grouped sums are formed: one split of each column shared by
# all its cells (with and without banks of pairs: more than 4096 groups
# go without), chunks of 4096 rows for a few large groups, and cells by
# their rows when a large group comes with many others; each with data whose
# cells are settled by the split, data that leaves remainders (values over
# 40 decades), and cells that only an accumulator can sum.
test_that("grouped sums of ordinary doubles match the oracle in every strategy", {
  skip_without_oracle()
  set.seed(20261219)
  kinds <- list(
    normal = function(k) rnorm(k),
    wide = function(k) rnorm(k) * 10^runif(k, -20, 20),
    cancelling = function(k) {
      x <- rnorm(k) * 2^sample(-30:30, k, TRUE)
      i <- sample(k, k %/% 2)
      x[i] <- -x[sample(k, length(i))]
      x
    }
  )
  skewed <- function(n, groups) {
    codes <- sample.int(groups, n, TRUE)
    codes[sample(n, 4200)] <- 1L  # one group above 4096 rows
    codes
  }
  shapes <- list(
    "cells, banked" = list(n = 997, codes = function(n) sample.int(40, n, TRUE), groups = 40),
    "cells, 4500 groups" = list(n = 9000, codes = function(n) sample(rep(1:4500, 2)), groups = 4500),
    "chunks" = list(n = 9001, codes = function(n) sample.int(2, n, TRUE), groups = 2),
    "by rows" = list(n = 5001, codes = function(n) skewed(n, 300), groups = 300)
  )
  got <- list()
  want <- list()
  for (kind in names(kinds)) {
    for (shape in names(shapes)) {
      # Its oracle is slow, and its arithmetic that of the banked cells.
      if (shape == "cells, 4500 groups" && kind != "wide") next
      s <- shapes[[shape]]
      m <- matrix(kinds[[kind]](2 * s$n), s$n)
      codes <- s$codes(s$n)
      key <- paste(kind, shape)
      got[[key]] <- exact_text(group_sums(m, s$n, 2, codes, s$groups))
      want[[key]] <- exact_text(oracle_grouped(m, codes, s$groups))
    }
  }
  # Cells and chunks that go value by value: NA, NaN and infinities, a
  # column of zeros and a chunk of zeros, magnitudes beyond 2^800.
  m <- matrix(rnorm(2 * 9001), 9001)
  m[5000:9001, 1] <- 0
  m[sample(9001, 3), 2] <- c(NA, Inf, NaN)
  m[17, 2] <- 1e300
  codes <- sample.int(3, 9001, TRUE)
  small <- m[c(1:450, 8552:9001), ]
  small[sample(900, 2), 1] <- c(NA, -Inf)
  few <- codes[1:900]
  chunked <- expected_groups(m, function(g) which(codes == g), 3)
  celled <- expected_groups(small, function(g) which(few == g), 3)
  for (na_rm in c(FALSE, TRUE)) {
    got[[paste("special chunks", na_rm)]] <- exact_text(group_sums(m, 9001, 2, codes, 3, na_rm))
    want[[paste("special chunks", na_rm)]] <- exact_text(chunked[[if (na_rm) "removed" else "kept"]])
    got[[paste("special cells", na_rm)]] <- exact_text(group_sums(small, 900, 2, few, 3, na_rm))
    want[[paste("special cells", na_rm)]] <- exact_text(celled[[if (na_rm) "removed" else "kept"]])
  }
  expect_identical(got, want)
})

test_that("a column longer than a stretch between interrupt checks is summed whole", {
  skip_without_oracle()
  n <- 2^20 + 4099 # a stretch and a partial chunk
  x <- cbind(rep_len(c(2^60, 1, -2^60, 3), n), rep_len(c(0.5, -2^-30), n))
  g <- rep_len(c(1L, 2L, 3L, 2L, 1L), n)
  x[n - 1, 2] <- NA
  # A cell's exact sum from how often each of its few values occurs.
  cell <- function(v, groups, k) {
    v <- v[groups == k]
    values <- unique(v)
    counts <- tabulate(match(v, values), length(values))
    Rmpfr::asNumeric(oracle_mpfr(sum(oracle_q(values) * counts)))
  }
  kept <- -(n - 1)
  want <- cbind(vapply(1:3, function(k) cell(x[, 1], g, k), 0),
                vapply(1:3, function(k) cell(x[kept, 2], g[kept], k), 0))
  want[g[n - 1], 2] <- NA
  got <- exact_rowsum(x, g)
  expect_identical(unname(got), want)
})

test_that("integer groups coded by counting give what hashing gives", {
  cases <- list(
    dense = c(3L, 1L, 2L, 3L),
    from_one = c(2L, 1L, 1L, 2L),
    gaps = c(10L, -5L, 10L, 7L, 1000L),
    one = c(5L, 5L),
    negative = c(-3L, -1L, -3L),
    wide = c(1L, .Machine$integer.max, 1L, -.Machine$integer.max) # too wide to count
  )
  for (name in names(cases)) {
    g <- cases[[name]]
    x <- cbind(a = seq_along(g) * 1.5, b = -seq_along(g))
    expect_identical(exact_rowsum(x, g), rowsum(x, g), info = name)
    expect_identical(exact_rowsum(x, g, reorder = FALSE), rowsum(x, g, reorder = FALSE), info = name)
    expect_identical(exact_rowmean(x, g), exact_rowmean(x, as.double(g)), info = name)
  }
  expect_warning(z <- exact_rowsum(c(1, 2, 4), c(1L, NA, 1L)), "missing values for 'group'")
  expect_identical(z, suppressWarnings(rowsum(c(1, 2, 4), c(1L, NA, 1L))))
})
