#' Describe the build of the exact core
#'
#' `exact_info()` describes the exact core that this installation of morvane
#' was built with. Its `core_revision` changes whenever the core's results or
#' the layout of accumulator records change, so it can be recorded beside
#' saved accumulators or results.
#'
#' @return A named list of five elements:
#'   * `core`: the summation method, `"superaccumulator"`.
#'   * `core_revision`: the revision of the core's results and accumulator
#'     record layout, a string (`"1"`).
#'   * `large_threshold`: an integer, the number of terms from which a sum
#'     uses the large accumulator instead of the small one (128). Both give
#'     identical results; see [exact_selftest()].
#'   * `simd`: the instruction set the core is written for, `"sse2"`.
#'   * `fma_hardware`: always `FALSE`: exact products are formed by
#'     splitting, never with a fused multiply-add.
#' @seealso [exact_selftest()].
#' @export
#' @examples
#' str(exact_info())
#' exact_info()$core_revision
exact_info <- function() {
  .Call(C_mrv_info)
}
