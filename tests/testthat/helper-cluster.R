# A real socket cluster of two workers on this machine. The workers must load
# the very build under test: they get this session's library paths, and the
# test is skipped when they find no morvane there or another one.
start_cluster <- function() {
  skip_on_cran()
  skip_if_not_installed("parallel")
  cl <- parallel::makePSOCKcluster(2)
  ok <- tryCatch(
    {
      parallel::clusterCall(cl, function(paths) invisible(.libPaths(paths)), .libPaths())
      here <- normalizePath(getNamespaceInfo("morvane", "path"))
      there <- parallel::clusterCall(cl, function() {
        path <- find.package("morvane", quiet = TRUE)
        if (length(path) == 0) "" else normalizePath(path)
      })
      all(vapply(there, identical, TRUE, here))
    },
    error = function(e) FALSE
  )
  if (!ok) {
    parallel::stopCluster(cl)
    skip("the workers cannot load the morvane under test")
  }
  cl
}

# The progress steps that `expr` signals through progressr, counted by a
# handler of its own (progressr leaves handlers off outside an interactive
# session unless told otherwise).
count_progress <- function(expr) {
  steps <- 0
  counter <- function(...) {
    progressr::make_progression_handler("count", reporter = list(
      update = function(config, state, progression, ...) steps <<- steps + progression$amount
    ), ...)
  }
  withr::local_options(progressr.enable = TRUE)
  progressr::with_progress(expr, handlers = counter)
  steps
}
