# One of several R processes that share a queue of testthat files: each
# takes the next file no other process has claimed (a directory made for it,
# which only one process can make), so R and testthat start once per
# process and none idles while another has files left. Each file gets a
# status file, "ok" or "failed"; a file without one was not reached (R
# crashed). Run from the folder holding the test files:
#   R -f test-queue.R --args QUEUE_FILE LOG_DIR
args <- commandArgs(trailingOnly = TRUE)
queue <- args[[1]]
logs <- args[[2]]
claims <- file.path(logs, "claims")
dir.create(claims, showWarnings = FALSE)
for (file in readLines(queue)) {
  if (!dir.create(file.path(claims, file), showWarnings = FALSE)) next
  began <- Sys.time()
  res <- tryCatch(
    as.data.frame(testthat::test_file(file, package = "morvane", load_package = "installed",
                                      reporter = "summary")),
    error = function(e) { print(e); NULL })
  ok <- !is.null(res) && !any(res$failed > 0 | res$error)
  writeLines(if (ok) "ok" else "failed", file.path(logs, sub("[.]R$", ".status", file)))
  cat(sprintf("test-queue: %s %s in %.0f s\n", file, if (ok) "ok" else "failed",
              as.numeric(difftime(Sys.time(), began, units = "secs"))), file = stderr())
}
