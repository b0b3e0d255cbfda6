#' morvane: exact and reproducible floating-point reductions
#'
#' Every reduction in morvane (sums, means, running sums, dot products,
#' cross-products, column, row and grouped sums) returns the exact value of
#' the reduction over the given doubles, rounded once to the nearest double
#' with ties to even. The answer therefore does not depend on the order of
#' the terms, on how they are split into blocks or parallel workers, or on
#' the machine.
#'
#' @section Statuses and conditions:
#' Numerical trouble is never an error. Missing values follow R's rules (an
#' `NA` wins over a `NaN`; `Inf` and `-Inf` together give `NaN`). An exact sum
#' too large even for the internal accumulator (beyond about `2^1069`)
#' becomes `NaN` with a warning of class `morvane_overflow`; a mean over more
#' than 4294967295 values becomes `NA` with a warning of class
#' `morvane_count`.
#'
#' @keywords internal
#' @useDynLib morvane, .registration = TRUE, .fixes = "C_"
"_PACKAGE"
