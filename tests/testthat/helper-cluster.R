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
