# Runs `code` and returns the most vector memory R held meanwhile, beyond
# what it held before, in MB.
peak_mb <- function(code) {
  invisible(gc(reset = TRUE))
  before <- gc()[2, 2]
  force(code)
  gc()[2, 6] - before
}

# Each function of the named list `cases` gives under gctorture() what it
# gives without: every object it allocates is protected.
expect_same_under_gctorture <- function(cases) {
  on.exit(gctorture(FALSE), add = TRUE)
  for (name in names(cases)) {
    f <- cases[[name]]
    want <- suppressWarnings(f())
    gctorture(TRUE)
    got <- suppressWarnings(f())
    gctorture(FALSE)
    expect_identical(got, want, label = name)
  }
}
