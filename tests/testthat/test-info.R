test_that("the build description lists the core's facts", {
  info <- exact_info()
  expect_named(info, c(
    "core", "core_revision", "large_threshold", "simd", "fma_hardware", "product_path"
  ))
  expect_identical(info[1:4], list(
    core = "superaccumulator", core_revision = "1", large_threshold = 128L, simd = "sse2"
  ))
  expect_type(info$fma_hardware, "logical")
  expect_false(is.na(info$fma_hardware))
  # FMA is the path wherever the hardware has it, unless the split is asked for.
  expect_identical(info$product_path, if (info$fma_hardware) "fma" else "split")
})

test_that("the product path can be forced and reports the one before", {
  before <- product_path("split")
  on.exit(product_path(before))
  expect_identical(exact_info()$product_path, "split")
  expect_identical(product_path("fma"), "split")
  expect_identical(exact_info()$product_path, if (exact_info()$fma_hardware) "fma" else "split")
  expect_error(product_path("avx"), "'path' must be")
  expect_error(product_path(NA_character_), "'path' must be")
})
