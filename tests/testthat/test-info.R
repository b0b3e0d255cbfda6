test_that("the build description lists the core's facts", {
  info <- exact_info()
  expect_identical(info, list(
    core = "superaccumulator", core_revision = "1", large_threshold = 128L,
    simd = "sse2", fma_hardware = FALSE
  ))
})
