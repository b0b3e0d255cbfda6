# Hostile arguments: every registered routine and every exported function is
# called with generated bad arguments in a child R process, which must never
# die: each call returns a value or raises an R error. The child logs every
# call before making it, so a crash names the call; the run then goes on
# after it, so one run finds every crash.
#
# Environment:
#   MORVANE_HOSTILE_SEED     seed of the run (default 20240611); a call is
#                            rebuilt from the seed and its index alone
#   MORVANE_HOSTILE_CALLS    random calls after the fixed ones (default 3000)
#   MORVANE_HOSTILE_LONG     0 leaves out the calls with the long sequence
#                            1:3e9 (some read all of it: ~10 s each)
#   MORVANE_HOSTILE_VMEM_KB  address-space limit of the child (default
#                            8000000), so a huge allocation fails at once
#   MORVANE_HOSTILE_TIMEOUT  seconds the whole run may take (default 900)
#   MORVANE_HOSTILE_KEEP     a directory to keep the log and the arguments
#                            of the last call in
#
# Replaying call I of seed S by hand, in R with morvane installed:
#   hostile <- readRDS(file.path(KEEP, "child.rds")); hostile(S, CALLS, I, I, "", "")
# or the arguments saved before it: a <- readRDS(file.path(KEEP, "last-call.rds"));
# do.call(a$fun, a$args) (a$fun is the routine or the function).

# Runs in the child. Everything it needs is inside, so that it can be saved
# and loaded as one function.
hostile_child <- function(seed, random_calls, from, to, log_path, last_path, long = TRUE) {
  suppressPackageStartupMessages(library(morvane))
  routines <- getDLLRegisteredRoutines("morvane")$.Call
  set.seed(seed)

  # ---- Values ---------------------------------------------------------------
  lengths <- c(0, 1, 2, 3, 5, 127, 128, 129, 300, 4095, 4096, 4097, 5000)
  pick <- function(x) x[[sample.int(length(x), 1L)]]
  specials <- c(NA, NaN, Inf, -Inf, 0, -0, 1e308, -1e308, 5e-324, .Machine$double.xmax, 2^1023)
  dbl <- function(n) {
    x <- rnorm(n) * 10^sample(-300:300, n, TRUE)
    if (n > 0 && runif(1) < 0.5) {
      k <- sample.int(n, max(1, n %/% 10))
      x[k] <- sample(specials, length(k), TRUE)
    }
    x
  }
  int <- function(n) {
    x <- sample(c(-.Machine$integer.max, -1L, 0L, 1L, 7L, .Machine$integer.max), n, TRUE)
    if (n > 0 && runif(1) < 0.3) x[sample.int(n, 1)] <- NA_integer_
    x
  }
  lgl <- function(n) sample(c(TRUE, FALSE, NA), n, TRUE, prob = c(0.45, 0.45, 0.1))
  cpl <- function(n) complex(real = dbl(n), imaginary = dbl(n))
  # Accumulator records: valid ones, then damaged copies of them.
  # The bytes with the count their checksum covers.
  record_of <- function(acc) {
    b <- unclass(acc)
    attributes(b) <- list(count = attr(acc, "count"))
    b
  }
  valid_accs <- list(
    accumulator(), accumulator(c(0.1, 0.2)), accumulator(c(1e308, 1e308)),
    accumulator(c(Inf, -Inf)), accumulator(c(NA, 1)), accumulator(NaN),
    accumulator(dbl(300)), accumulator(-.Machine$double.xmax), accumulator(1:5000)
  )
  damaged <- function() {
    r <- record_of(pick(valid_accs))
    k <- sample.int(6, 1)
    # Mostly the body, so that the header checks do not hide the deeper ones.
    at <- if (runif(1) < 0.2) sample.int(8, k, TRUE) else sample(9:568, k, TRUE)
    r[at] <- as.raw(sample(c(0:255, 0, 255, 127, 128), k, TRUE))
    r
  }
  random_record <- function() as.raw(sample.int(256, 568, TRUE) - 1L)
  classed <- function(r, count = 1) structure(r, count = count, class = "morvane_accumulator")
  bad_counts <- list(-1, NA, NaN, "3", c(1, 2), 2^32, 1e300, NULL, list(1), Inf)
  bad_accs <- function() {
    switch(sample.int(9, 1),
      damaged(), random_record(), classed(damaged()), classed(random_record(), pick(bad_counts)),
      raw(567), raw(569), raw(0), classed(record_of(pick(valid_accs)), pick(bad_counts)),
      structure(pick(valid_accs), class = "other")
    )
  }
  long_seq <- if (long) 1:3e9 else 1:5
  # One of every R type, and the shapes that trouble routines.
  odd_values <- list(
    NULL, logical(0), integer(0), double(0), complex(0), character(0), raw(0), list(),
    NA, NA_integer_, NA_real_, NaN, NA_character_, NA_complex_, TRUE, 0L, -1L, 1.5,
    "1", c("a", "b"), as.raw(1:3), 1i, factor(c("a", "b")), list(1, 2), list(list(1)),
    list(NULL), list(globalenv()), list("a", 1), list(1:3, letters), data.frame(a = 1:3),
    data.frame(a = letters[1:2], stringsAsFactors = TRUE), matrix(letters[1:4], 2),
    matrix(1:6, 2), array(1:24, c(2, 3, 4)), structure(1:4, class = "foo"),
    structure(list(), class = "cluster"), globalenv(), new.env(), function() 1, sum, quote(x),
    quote(f(x)), y ~ x, expression(1), pairlist(1, 2), as.name("a"), Sys.Date(),
    1:5000, 5000:1, seq_len(4096), as.character(1:10), bad_accs(), random_record()
  )
  any_value <- function() {
    switch(sample.int(8, 1),
      pick(odd_values), pick(odd_values), dbl(pick(lengths)), int(pick(lengths)),
      lgl(pick(lengths)), cpl(pick(lengths)), bad_accs(), pick(list(pick(odd_values), 1:5000))
    )
  }
  numeric_vector <- function(n = pick(lengths)) {
    switch(sample.int(5, 1), dbl(n), dbl(n), int(n), lgl(n), if (n > 0) seq_len(n) else integer(0))
  }
  bad_dims <- list(
    -1, -1L, -0.5, 0.5, 1.5, NA, NA_integer_, NaN, Inf, -Inf, 2^31, 2^31 - 1, .Machine$integer.max,
    3e9, 2^52, 2^53, 2^62, 2^63, 1e300, "3", list(3), c(1, 2), numeric(0), NULL, TRUE, 1i,
    -.Machine$integer.max, 2^32, 4294967295
  )
  dim_tweak <- function(v) {
    if (!is.numeric(v) || length(v) != 1) {
      return(pick(bad_dims))
    }
    switch(sample.int(7, 1), v + 1, v - 1, v * 2, v + 0.5, -v, pick(bad_dims), pick(bad_dims))
  }
  flag <- function() pick(list(TRUE, FALSE, NA))
  bad_flags <- list(NA, NULL, 1, 2L, "TRUE", c(TRUE, FALSE), logical(0), NaN, list(TRUE), 1i)

  # ---- Registered routines --------------------------------------------------
  # Each makes a call that is valid, with its argument kinds; mutations then
  # replace arguments by kind.
  matrix_call <- function() {
    nr <- pick(c(0, 1, 2, 3, 50, 129))
    nc <- pick(c(0, 1, 2, 7, 40))
    list(x = numeric_vector(nr * nc), nrow = nr, ncol = nc, na_rm = flag())
  }
  routine_calls <- list(
    mrv_selftest = function() list(x = dbl(pick(lengths))),
    mrv_sum = function() list(x = lapply(seq_len(sample(0:3, 1)), function(i) numeric_vector()), na_rm = flag()),
    mrv_info = function() list(),
    mrv_mean = function() list(x = lapply(seq_len(sample(0:3, 1)), function(i) numeric_vector()), na_rm = flag()),
    mrv_dot = function() {
      n <- pick(lengths)
      list(x = numeric_vector(n), y = numeric_vector(n))
    },
    mrv_cumsum = function() list(x = numeric_vector(), nthreads = pick(list(1, 2, 7))),
    mrv_crossprod = function() {
      n <- pick(c(0, 1, 2, 5, 64, 200))
      p <- pick(c(0, 1, 2, 3, 6))
      q <- pick(c(0, 1, 2, 4))
      if (runif(1) < 0.4) list(x = numeric_vector(n * p), y = NULL, n = n, p = p, q = p)
      else list(x = numeric_vector(n * p), y = numeric_vector(n * q), n = n, p = p, q = q)
    },
    mrv_acc_new = function() list(),
    mrv_acc_add = function() list(acc = record_of(pick(valid_accs)), x = numeric_vector(), na_rm = flag()),
    mrv_acc_merge = function() list(a = record_of(pick(valid_accs)), b = record_of(pick(valid_accs))),
    mrv_acc_add_halves = function() list(acc = record_of(pick(valid_accs)), x = numeric_vector(), na_rm = flag()),
    mrv_acc_negate = function() list(acc = record_of(pick(valid_accs))),
    mrv_acc_value = function() list(acc = record_of(pick(valid_accs)), n = pick(list(-1, 0, 1, 3, 300))),
    mrv_colsums = matrix_call, mrv_rowsums = matrix_call,
    mrv_colmeans = matrix_call, mrv_rowmeans = matrix_call,
    mrv_by = function() {
      nr <- pick(c(0, 1, 2, 5, 300, 5000))
      nc <- pick(c(0, 1, 3))
      g <- pick(c(1, 2, 7, 200, 20000))
      list(
        x = numeric_vector(nr * nc), nrow = nr, ncol = nc,
        groups = sample.int(g, nr, TRUE), ngroups = g, na_rm = flag()
      )
    }
  )
  kinds <- c(
    x = "vector", y = "vector", na_rm = "flag", n = "dim", p = "dim", q = "dim",
    nrow = "dim", ncol = "dim", ngroups = "dim", groups = "groups", acc = "acc", a = "acc", b = "acc",
    count = "dim", nthreads = "dim"
  )
  bad_groups <- function(g, nr) {
    if (!is.integer(g) || length(g) == 0) {
      return(pick(list(integer(0), NULL, 1.5, "a", NA_integer_, 0L, long_seq)))
    }
    switch(sample.int(8, 1),
      { g[sample.int(length(g), 1)] <- pick(list(0L, -1L, NA_integer_, .Machine$integer.max, -.Machine$integer.max)); g },
      { g[sample.int(length(g), 1)] <- max(g) + 1L; g },
      g[-1],
      as.double(g),
      as.logical(g),
      seq_len(length(g)),
      rev(g) + 0.5,
      any_value()
    )
  }
  bad_list <- function(x) {
    if (!is.list(x)) x <- list(x)
    x[length(x) + 1] <- list(switch(sample.int(6, 1),
      any_value(), pick(odd_values), list(1, 2), globalenv(), NULL, "a"
    ))
    if (runif(1) < 0.3) pick(list(x[[1]], unlist(x), NULL, 1:3, "a", globalenv(), list(x))) else x
  }
  mutate <- function(args, routine) {
    if (length(args) == 0) {
      return(args)
    }
    for (k in sample.int(length(args), sample.int(min(2, length(args)), 1))) {
      name <- names(args)[k]
      kind <- kinds[[name]]
      if (routine %in% c("mrv_sum", "mrv_mean") && name == "x") kind <- "list"
      v <- args[[k]]
      new <- switch(kind,
        vector = switch(sample.int(4, 1), any_value(), if (length(v) > 0) v[-1] else v, c(v, 1), any_value()),
        list = bad_list(v),
        flag = pick(bad_flags),
        dim = dim_tweak(v),
        groups = bad_groups(v, args$nrow),
        acc = if (runif(1) < 0.8) bad_accs() else any_value()
      )
      if (is.null(new)) args[k] <- list(NULL) else args[[k]] <- new
    }
    args
  }

  # ---- Exported functions ---------------------------------------------------
  any_acc <- function() if (runif(1) < 0.5) pick(valid_accs) else bad_accs()
  export_calls <- list(
    exact_sum = function() c(lapply(seq_len(sample(0:3, 1)), function(i) any_value()), list(na.rm = pick(c(list(TRUE), bad_flags)))),
    exact_mean = function() list(any_value(), na.rm = flag(), trim = pick(list(0, 0.1, NULL, "a"))),
    exact_cumsum = function() list(any_value()),
    exact_dot = function() list(any_value(), any_value()),
    exact_crossprod = function() list(any_value(), pick(list(NULL, any_value()))),
    exact_tcrossprod = function() list(any_value(), pick(list(NULL, any_value()))),
    exact_matmul = function() list(any_value(), any_value()),
    exact_colSums = function() list(pick(list(any_value(), matrix(dbl(12), 3), array(dbl(24), 2:4))), na.rm = flag(), dims = pick(c(list(1L, 2), bad_dims))),
    exact_rowSums = function() list(pick(list(any_value(), matrix(int(12), 3), array(dbl(24), 2:4))), na.rm = flag(), dims = pick(c(list(1L, 2), bad_dims))),
    exact_colMeans = function() list(pick(list(any_value(), matrix(lgl(12), 3), data.frame(a = 1:3, b = letters[1:3]))), dims = pick(c(list(1L), bad_dims))),
    exact_rowMeans = function() list(pick(list(any_value(), matrix(dbl(0), 0, 3))), na.rm = pick(bad_flags)),
    exact_rowsum = function() {
      x <- pick(list(any_value(), matrix(dbl(12), 4), dbl(5)))
      list(x, pick(list(any_value(), sample(c(1, NA, NaN, 2), 4, TRUE), letters[1:4], 1:5)),
        reorder = pick(c(list(TRUE, FALSE), bad_flags)), na.rm = flag())
    },
    exact_selftest = function() list(any_value()),
    exact_info = function() pick(list(list(), list(1))),
    accumulator = function() list(any_value(), na.rm = pick(c(list(FALSE), bad_flags))),
    acc_add = function() list(any_acc(), any_value(), na.rm = flag()),
    acc_merge = function() lapply(seq_len(sample(0:3, 1)), function(i) pick(list(any_acc(), any_value()))),
    is_accumulator = function() list(any_value()),
    cluster_accumulator = function() list(pick(list(NULL, 1, "a", structure(list(), class = "cluster"), structure(list(1), class = "cluster"))), any_value(), chunks = pick(c(list(2), bad_dims))),
    # The methods, through their generics.
    as.double = function() list(classed(pick(list(damaged(), random_record(), record_of(pick(valid_accs)))), pick(c(list(3), bad_counts)))),
    mean = function() list(classed(pick(list(damaged(), record_of(pick(valid_accs)))), pick(c(list(3, 2^33), bad_counts)))),
    format = function() list(classed(pick(list(damaged(), random_record(), record_of(pick(valid_accs)))), pick(c(list(3), bad_counts)))),
    print = function() list(classed(pick(list(damaged(), record_of(pick(valid_accs)))))),
    `+` = function() list(pick(list(any_acc(), any_value())), pick(list(any_acc(), any_value()))),
    `-` = function() pick(list(list(any_acc()), list(any_acc(), any_value()), list(any_value(), any_acc()))),
    `*` = function() list(any_acc(), 2)
  )

  # ---- The calls ------------------------------------------------------------
  # The fixed calls come first: each routine with no argument of each kind
  # (a zero-length vector of each type, NULL) and with the long sequence in
  # each position, the others valid; then the exported functions with it.
  fixed <- list()
  add_fixed <- function(name, change, param) fixed[[length(fixed) + 1]] <<- list(name, change, param)
  set_all <- function(args, empty, name) {
    for (k in seq_along(args)) if (is.null(empty)) args[k] <- list(NULL) else args[[k]] <- empty
    args
  }
  set_long <- function(args, k, name) {
    # A list routine gets the sequence as its one vector.
    args[[k]] <- if (name %in% c("mrv_sum", "mrv_mean") && k == 1) list(long_seq) else long_seq
    args
  }
  for (r in names(routine_calls)) {
    for (empty in list(NULL, logical(0), character(0), list(), raw(0))) add_fixed(r, set_all, empty)
    if (long) for (k in seq_along(routine_calls[[r]]())) add_fixed(r, set_long, k)
  }
  if (long) {
    # More terms than a mean can divide by, counted before anything is read.
    add_fixed("mrv_mean", function(args, k, name) list(list(long_seq, long_seq), FALSE), 0)
    export_long <- function(args, k, name) {
      # A fresh sequence, given dimensions by structure(): `dim<-` in
      # byte code would expand it.
      n <- if (long) 3e9 else 6
      x <- if (name == "exact_colSums") structure(seq_len(n), dim = c(3, n / 3)) else long_seq
      if (name %in% c("exact_dot", "exact_rowsum")) list(x, long_seq) else list(x)
    }
    for (f in c("exact_cumsum", "exact_dot", "exact_crossprod", "exact_selftest", "exact_rowsum", "exact_colSums")) {
      add_fixed(f, export_long, 0)
    }
  }
  total <- length(fixed) + random_calls

  describe <- function(x) {
    if (is.null(x)) {
      return("NULL")
    }
    cls <- if (!is.null(attr(x, "class"))) paste0("<", paste(class(x), collapse = "/"), ">") else ""
    len <- tryCatch(length(x), error = function(e) NA)
    s <- paste0(typeof(x), cls, "[", format(len, scientific = FALSE), "]")
    if (is.atomic(x) && len <= 4 && len > 0) s <- paste0(s, "=", paste(format(x, digits = 4), collapse = ","))
    s
  }

  make_call <- function(i) {
    set.seed((seed * 7919 + i) %% .Machine$integer.max)
    if (i <= length(fixed)) {
      f <- fixed[[i]]
      name <- f[[1]]
      if (name %in% names(routine_calls)) {
        args <- f[[2]](routine_calls[[name]](), f[[3]], name)
        return(list(name = name, fun = routines[[name]], args = args, routine = TRUE))
      }
      return(list(name = name, fun = get(name, asNamespace("morvane")), args = f[[2]](NULL, 0, name), routine = FALSE))
    }
    if (runif(1) < 0.6) {
      name <- names(routine_calls)[sample.int(length(routine_calls), 1)]
      args <- routine_calls[[name]]()
      u <- runif(1)
      if (u < 0.85) args <- mutate(args, name)
      if (u > 0.97) args <- if (length(args) > 0 && runif(1) < 0.5) args[-1] else c(args, list(1))
      list(name = name, fun = routines[[name]], args = unname(args), routine = TRUE)
    } else {
      name <- names(export_calls)[sample.int(length(export_calls), 1)]
      fun <- if (exists(name, asNamespace("morvane"), inherits = FALSE)) get(name, asNamespace("morvane")) else get(name)
      list(name = name, fun = fun, args = export_calls[[name]](), routine = FALSE)
    }
  }

  log <- if (nzchar(log_path)) file(log_path, open = "a") else stdout()
  for (i in seq.int(from, min(to, total))) {
    call <- tryCatch(make_call(i), error = function(e) e)
    if (inherits(call, "error")) {
      cat("GENERATOR", i, conditionMessage(call), "\n", sep = "\t", file = log)
      next
    }
    label <- paste0(call$name, "(", paste(vapply(call$args, describe, ""), collapse = ", "), ")")
    label <- gsub("[\t\n]", " ", label)
    if (nzchar(last_path)) saveRDS(list(seed = seed, index = i, fun = call$fun, args = call$args), last_path, compress = FALSE)
    cat("CALL", i, label, "\n", sep = "\t", file = log)
    flush(log)
    started <- proc.time()[["elapsed"]]
    outcome <- tryCatch(
      {
        withCallingHandlers(
          {
            if (call$routine) do.call(.Call, c(list(call$fun), call$args)) else do.call(call$fun, call$args)
            "value"
          },
          warning = function(w) invokeRestart("muffleWarning")
        )
      },
      error = function(e) paste("error", gsub("[\t\n]", " ", substr(conditionMessage(e), 1, 120)))
    )
    cat("RET", i, sprintf("%.3f", proc.time()[["elapsed"]] - started), outcome, "\n", sep = "\t", file = log)
    flush(log)
  }
  cat("DONE", total, "\n", sep = "\t", file = log)
  flush(log)
  invisible(total)
}

env_number <- function(name, default) {
  v <- Sys.getenv(name, "")
  if (nzchar(v)) as.numeric(v) else default
}

# Runs calls from..to of the child in a fresh R process; returns its exit
# status (124 when it ran out of time).
run_hostile_child <- function(dir, seed, calls, from, long, vmem_kb, timeout) {
  rscript <- file.path(R.home("bin"), "Rscript")
  script <- file.path(dir, "child.R")
  writeLines(c(
    "a <- commandArgs(TRUE)",
    "hostile <- readRDS(a[1])",
    "hostile(as.numeric(a[2]), as.numeric(a[3]), as.numeric(a[4]), Inf, a[5], a[6], a[7] == '1')"
  ), script)
  # Under AddressSanitizer the shadow memory needs the whole address space;
  # its allocator is capped instead (see tools/check-sanitizers.sh).
  asan <- grepl("asan", Sys.getenv("LD_PRELOAD"))
  limit <- if (asan) "" else sprintf("ulimit -v %.0f; ", vmem_kb)
  cmd <- sprintf(
    "%sexec %s --vanilla %s %s %.0f %.0f %.0f %s %s %s",
    limit, shQuote(rscript), shQuote(script), shQuote(file.path(dir, "child.rds")), seed, calls, from,
    shQuote(file.path(dir, "log.txt")), shQuote(file.path(dir, "last-call.rds")), if (long) "1" else "0"
  )
  env <- paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = ":")))
  if (asan) {
    opts <- Sys.getenv("ASAN_OPTIONS")
    env <- c(env, paste0("ASAN_OPTIONS=", shQuote(paste0(
      opts, if (nzchar(opts)) ":", "allocator_may_return_null=1:max_allocation_size_mb=4000"
    ))))
  }
  status <- suppressWarnings(system2("bash", c("-c", shQuote(cmd)),
    stdout = file.path(dir, "stdout.txt"), stderr = file.path(dir, "stderr.txt"),
    env = env, timeout = timeout
  ))
  if (is.null(status)) 0L else status
}

read_hostile_log <- function(path) {
  lines <- if (file.exists(path)) readLines(path, warn = FALSE) else character(0)
  fields <- strsplit(lines, "\t", fixed = TRUE)
  kind <- vapply(fields, `[`, "", 1)
  index <- as.numeric(vapply(fields, function(f) if (length(f) > 1) f[2] else NA_character_, ""))
  list(fields = fields, kind = kind, index = index)
}

test_that("no argument makes a routine or an exported function kill R", {
  skip_on_cran()
  skip_on_os(c("windows", "mac", "solaris"))
  skip_if(Sys.which("bash") == "", "needs bash")
  seed <- env_number("MORVANE_HOSTILE_SEED", 20240611)
  calls <- env_number("MORVANE_HOSTILE_CALLS", 3000)
  long <- Sys.getenv("MORVANE_HOSTILE_LONG", "1") != "0"
  vmem_kb <- env_number("MORVANE_HOSTILE_VMEM_KB", 8000000)
  budget <- env_number("MORVANE_HOSTILE_TIMEOUT", 900)
  keep <- Sys.getenv("MORVANE_HOSTILE_KEEP", "")
  dir <- if (nzchar(keep)) keep else tempfile("hostile-")
  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  if (!nzchar(keep)) on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  child <- hostile_child
  environment(child) <- globalenv()
  saveRDS(child, file.path(dir, "child.rds"))
  unlink(file.path(dir, "log.txt"))
  message(sprintf(
    "hostile: seed %.0f, %.0f random calls%s (MORVANE_HOSTILE_SEED, MORVANE_HOSTILE_CALLS)",
    seed, calls, if (long) ", with 1:3e9" else ""
  ))

  started <- proc.time()[["elapsed"]]
  crashes <- character(0)
  from <- 1
  finished <- FALSE
  while (!finished && length(crashes) < 20) {
    left <- budget - (proc.time()[["elapsed"]] - started)
    status <- run_hostile_child(dir, seed, calls, from, long, vmem_kb, max(1, left))
    log <- read_hostile_log(file.path(dir, "log.txt"))
    finished <- any(log$kind == "DONE")
    if (finished && status == 0) break
    called <- log$index[log$kind == "CALL"]
    returned <- log$index[log$kind == "RET"]
    last <- if (length(called)) max(called) else NA
    if (is.na(last) || last %in% returned) {
      fail(paste0(
        "the hostile child failed outside any call (status ", status, "):\n",
        paste(tail(readLines(file.path(dir, "stderr.txt"), warn = FALSE), 20), collapse = "\n")
      ))
      return(invisible())
    }
    label <- log$fields[[max(which(log$kind == "CALL"))]][3]
    err <- readLines(file.path(dir, "stderr.txt"), warn = FALSE)
    report <- grep("caught segfault|caught illegal|caught bus|ERROR: AddressSanitizer|runtime error|Killed", err)
    err <- if (length(report)) err[report[1]:min(length(err), report[1] + 9)] else tail(err, 10)
    err <- substr(err, 1, 160)
    what <- if (status == 124) "ran out of time in" else sprintf("died (status %s) in", status)
    crashes <- c(crashes, sprintf(
      "seed %.0f call %.0f: the child %s %s\n    %s", seed, last, what, label,
      paste(err, collapse = "\n    ")
    ))
    if (status == 124) break
    from <- last + 1
  }

  log <- read_hostile_log(file.path(dir, "log.txt"))
  rets <- log$fields[log$kind == "RET"]
  outcomes <- vapply(rets, function(f) if (startsWith(f[4], "error")) "error" else "value", "")
  generator <- sum(log$kind == "GENERATOR")
  message(sprintf(
    "hostile: %d calls in %.0f s: %d returned a value, %d raised an R error, %d killed the child",
    length(rets) + length(crashes), proc.time()[["elapsed"]] - started,
    sum(outcomes == "value"), sum(outcomes == "error"), length(crashes)
  ))
  expect(length(crashes) == 0, paste(c("calls that killed R:", crashes), collapse = "\n"))
  expect(generator == 0, sprintf("%d calls could not be generated (see the log)", generator))
  # Both outcomes occur: the bad arguments are refused, and the calls that
  # mutate only a little still reach the routines' work.
  expect_gt(sum(outcomes == "value"), length(rets) / 10)
  expect_gt(sum(outcomes == "error"), length(rets) / 10)
})
