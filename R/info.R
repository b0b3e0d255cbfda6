#' Describe the build of the exact core
#'
#' @return A named list: `core` (the summation method), `core_revision` (the
#'   revision of the core's results and record layout), `large_threshold`
#'   (the number of terms from which the large accumulator is used), `simd`
#'   and `fma_hardware` (always `FALSE`: exact products are formed by
#'   splitting, never by fused multiply-add).
#' @export
#' @examples
#' str(exact_info())
exact_info <- function() {
  .Call(C_mrv_info)
}
