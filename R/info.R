#' Describe the build of the exact core
#'
#' `exact_info()` describes the exact core that this installation of morvane
#' was built with. Its `core_revision` changes whenever the core's results or
#' the layout of accumulator records change, so it can be recorded beside
#' saved accumulators or results.
#'
#' @return A named list of six elements:
#'   * `core`: the summation method, `"superaccumulator"`.
#'   * `core_revision`: the revision of the core's results and accumulator
#'     record layout, a string (`"1"`).
#'   * `large_threshold`: an integer, the number of terms from which a sum
#'     uses the large accumulator instead of the small one (128). Both give
#'     identical results; see [exact_selftest()].
#'   * `simd`: the instruction set the core is written for, `"sse2"`.
#'   * `fma_hardware`: `TRUE` when this processor has a fused multiply-add
#'     that the core can use (on x86-64 with AVX2; always on aarch64).
#'   * `product_path`: how exact products are formed: `"fma"`, the rounding
#'     error of each product by one fused multiply-add, where the hardware
#'     has it, else `"split"`, by splitting both factors (products below
#'     `2^-960` take the split of factors scaled by a power of two on either
#'     path). Both give the same bits.
#' @seealso [exact_selftest()].
#' @export
#' @examples
#' str(exact_info())
#' exact_info()$core_revision
exact_info <- function() {
  # The build's five facts, then the path in use.
  c(.Call(C_mrv_info), list(product_path = .Call(C_mrv_product_path, NULL)))
}

# Sets the path of the exact products ("split" or "fma"; "fma" without the
# hardware stays "split") and returns the one in use before, invisibly.
# Results do not depend on it: the tests and benchmarks run each.
product_path <- function(path = NULL) {
  invisible(.Call(C_mrv_product_path, path))
}
