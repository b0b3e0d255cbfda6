# Runs `code` and returns the most vector memory R held meanwhile, beyond
# what it held before, in MB.
peak_mb <- function(code) {
  invisible(gc(reset = TRUE))
  before <- gc()[2, 2]
  force(code)
  gc()[2, 6] - before
}
