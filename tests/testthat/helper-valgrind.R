# Under memcheck (tools/check-valgrind.sh sets MORVANE_UNDER_VALGRIND) R runs
# some 50 times slower and the threads take turns: there the widest sweeps
# take an even sample of their cases and the thread comparisons one and two
# threads, so that every path still runs under memcheck within its budget.
# R CMD check and the sanitizers run every case and every thread count.
under_valgrind <- function() nzchar(Sys.getenv("MORVANE_UNDER_VALGRIND"))

test_thread_counts <- function() if (under_valgrind()) c(1, 2) else c(1, 2, 3, 7)

# x itself, or every `every`-th element of it (the first included) under
# memcheck.
valgrind_sample <- function(x, every) {
  if (!under_valgrind()) return(x)
  x[seq(1L, length(x), by = every)]
}
