# The peers' own tests, run with morvane's functions in place of theirs:
#   (a) data.table's rolling sums and means (froll.Rraw of its installed tests),
#   (b) matrixStats' tests of rowVars, rowSds, rowCumsums, rowSums2 and their
#       column twins (its CRAN source package, cached under .build/),
#   (c) the help examples of R's var, sd, cor, weighted.mean, rowsum and
#       cumsum, and R's regression tests when R.home("tests") is installed.
# Every call of a substituted function runs the peer and morvane on the same
# arguments. A case agrees when the two give identical results (or both
# refuse); a case that differs is "morvane right" when morvane's values are
# the oracle's bits (tools/peer-suites/oracle.R, gmp and Rmpfr) and the
# peer's are not, a refusal when morvane raises an error, and "other"
# otherwise. The suite goes on with morvane's result, or the peer's when
# morvane refused. The peers' own assertions are counted as well.
#
#   Rscript tools/peer-suites.R      (make peer-suites)
# writes .build/peer-suites.md and prints it, and keeps the calls, results
# and oracle of each case in "other" in .build/peer-suites-other.rds.
# Runs against whatever morvane
# R finds; needs the network only to fill the matrixStats cache.
suppressPackageStartupMessages({
  library(morvane)
  library(gmp)
  library(Rmpfr)
})
options(warn = 1, morvane.threads = 1)
root <- normalizePath(".")
build <- file.path(root, ".build")
cache <- file.path(build, "peer-suites", "cache")
dir.create(cache, recursive = TRUE, showWarnings = FALSE)
source(file.path(root, "tools", "peer-suites", "oracle.R"))

cases <- new.env()
cases$rows <- list()
cases$asserts <- list()
cases$kept <- list()

record <- function(suite, fun, class, detail = "") {
  cases$rows[[length(cases$rows) + 1]] <- data.frame(suite = suite, fun = fun, class = class,
    detail = detail)
}
record_assert <- function(suite, ok, id = "") {
  cases$asserts[[length(cases$asserts) + 1]] <- data.frame(suite = suite, ok = ok, id = id)
}

attempt <- function(f, args, quiet) {
  run <- function() do.call(f, args)
  tryCatch(list(ok = TRUE, value = if (quiet) suppressWarnings(suppressMessages(run())) else run()),
    error = function(e) list(ok = FALSE, message = conditionMessage(e)))
}

# A refusal's reason without the argument values: "unused arguments (rows, cols)".
refusal_reason <- function(message) {
  m <- sub("\n.*", "", message)
  if (grepl("^unused argument", m)) {
    args <- regmatches(m, gregexpr("(^|[(]|, )[A-Za-z._][A-Za-z0-9._]* =", m))[[1]]
    args <- gsub("^[(, ]+| =$", "", args)
    m <- sprintf("unused argument%s (%s)", if (length(args) > 1) "s" else "", paste(args, collapse = ", "))
  }
  m
}

bits <- function(v) writeBin(as.double(unlist(v, use.names = FALSE)), raw())

# What tells two results with the same values apart.
shape_difference <- function(p, o) {
  if (!identical(typeof(p), typeof(o))) return(sprintf("type %s (peer) vs %s", typeof(p), typeof(o)))
  if (!identical(class(p), class(o))) return("class differs")
  if (!identical(dim(p), dim(o))) return("dim differs")
  if (!identical(dimnames(p), dimnames(o))) return("dimnames differ")
  if (!identical(names(p), names(o))) return("names differ")
  if (!identical(attributes(p), attributes(o))) return("attributes differ")
  "NA and NaN or zeros' signs differ"
}

# morvane's function standing in for the peer's.
substitute_fun <- function(suite, name, peer, ours, oracle) {
  force(suite); force(name); force(peer); force(ours); force(oracle)
  function(...) {
    args <- list(...)
    p <- attempt(peer, args, quiet = TRUE)
    o <- attempt(ours, args, quiet = FALSE)
    if (!o$ok && !p$ok) {
      record(suite, name, "agree")
      stop(o$message, call. = FALSE)
    }
    if (!o$ok) {
      record(suite, name, "refusal", refusal_reason(o$message))
      return(p$value)
    }
    if (!p$ok) {
      record(suite, name, "other", paste("the peer refuses:", sub("\n.*", "", p$message)))
      return(o$value)
    }
    if (identical(p$value, o$value)) {
      record(suite, name, "agree")
      return(o$value)
    }
    want <- tryCatch(oracle(matched_args(peer, args)), error = function(e) NULL)
    same_values <- identical(bits(p$value), bits(o$value))
    class <- if (same_values) {
      c("other", paste("same values;", shape_difference(p$value, o$value)))
    } else if (is.null(want)) {
      c("other", "values differ; no oracle for these arguments")
    } else if (identical(bits(o$value), bits(want))) {
      c("morvane right", "")
    } else if (identical(bits(p$value), bits(want))) {
      c("other", "the peer has the oracle's bits, morvane not")
    } else {
      c("other", "neither has the oracle's bits")
    }
    record(suite, name, class[[1]], class[[2]])
    # Each case that is neither agreement nor morvane right, kept for a look.
    if (class[[1]] == "other") {
      cases$kept[[length(cases$kept) + 1]] <- list(suite = suite, fun = name, detail = class[[2]],
        args = args, peer = p$value, morvane = o$value, oracle = want)
    }
    o$value
  }
}

# stopifnot() that counts each assertion and goes on.
counting_stopifnot <- function(suite, id) {
  function(..., exprs, local = TRUE) {
    vals <- tryCatch(list(...), error = function(e) list(FALSE))
    for (v in vals) record_assert(suite, isTRUE(all(v)) && !anyNA(v), id)
    invisible()
  }
}

# Top-level expressions one by one, so that one error stops only its own.
run_exprs <- function(exprs, env, after = function() NULL) {
  errors <- character(0)
  for (e in exprs) {
    r <- tryCatch({ eval(e, env); NULL }, error = function(err) conditionMessage(err))
    if (!is.null(r)) errors <- c(errors, sub("\n.*", "", r))
    after()
  }
  errors
}

script_errors <- list()

# (a) data.table: froll.Rraw.
suite_a <- "data.table froll"
run_datatable <- function() {
  file <- file.path(system.file("tests", package = "data.table"), "froll.Rraw")
  if (!nzchar(file) || !file.exists(file)) return(invisible())
  suppressPackageStartupMessages(library(data.table))
  env <- new.env(parent = globalenv())
  shims <- function() {
    env$frollsum <- substitute_fun(suite_a, "frollsum", data.table::frollsum, morvane::exact_rollsum,
      function(a) oracle_roll(a, mean = FALSE))
    env$frollmean <- substitute_fun(suite_a, "frollmean", data.table::frollmean,
      morvane::exact_rollmean, function(a) oracle_roll(a, mean = TRUE))
    # data.table's test(): the expectation of each numbered case, with
    # morvane's results in it; counted when it covered a substituted call.
    env$test <- function(num, x, y = TRUE, error = NULL, warning = NULL, message = NULL,
                         output = NULL, notOutput = NULL, ignore.warning = NULL, options = NULL,
                         env = NULL) {
      before <- length(cases$rows)
      if (!is.null(options)) { old <- base::options(options); on.exit(base::options(old)) }
      warns <- character(0)
      tc <- textConnection(NULL, "w")
      sink(tc)
      val <- tryCatch(withCallingHandlers(x, warning = function(w) {
        warns <<- c(warns, conditionMessage(w))
        invokeRestart("muffleWarning")
      }, message = function(m) invokeRestart("muffleMessage")), error = function(e) e)
      sink()
      out <- textConnectionValue(tc)
      close(tc)
      covered <- length(cases$rows) > before || cases$pending
      cases$pending <- FALSE
      cases$seen <- length(cases$rows)
      if (!covered) return(invisible())
      # Every pattern found in the text, as a regular expression or as it is.
      matches <- function(pattern, text) {
        text <- paste(text, collapse = "\n")
        length(text) && all(vapply(pattern, function(p) {
          isTRUE(tryCatch(grepl(p, text), error = function(e) FALSE)) || grepl(p, text, fixed = TRUE)
        }, NA))
      }
      ok <- if (!is.null(error)) {
        inherits(val, "error") && matches(error, conditionMessage(val))
      } else if (inherits(val, "error")) {
        FALSE
      } else {
        w_ok <- if (!is.null(warning)) all(vapply(warning, matches, NA, text = warns)) else
          (!length(warns) || !is.null(ignore.warning))
        o_ok <- if (!is.null(output)) matches(output, c(out, utils::capture.output(print(val)))) else TRUE
        y_ok <- if (is.null(output) || !missing(y)) isTRUE(all.equal(val, y)) || identical(val, y) else TRUE
        w_ok && o_ok && y_ok
      }
      record_assert(suite_a, ok, as.character(num))
      invisible()
    }
  }
  # A substituted call made outside a test() (ans = frollmean(...), then
  # test(n, ans, expected)) belongs to the next test().
  cases$pending <- FALSE
  cases$seen <- length(cases$rows)
  after <- function() {
    if (length(cases$rows) > cases$seen) cases$pending <- TRUE
    cases$seen <- length(cases$rows)
    shims()
  }
  shims()
  exprs <- parse(file, keep.source = FALSE)
  old <- options(datatable.verbose = FALSE)
  on.exit(options(old))
  errs <- run_exprs(exprs, env, after)
  if (length(errs)) script_errors[[suite_a]] <<- errs
}

# (b) matrixStats: its CRAN source package's tests.
suite_b <- "matrixStats"
matrixstats_tests <- function() {
  dir <- file.path(cache, "matrixStats", "tests")
  if (!dir.exists(dir)) {
    tarball <- Sys.glob(file.path(cache, "matrixStats_*.tar.gz"))
    if (!length(tarball)) {
      message("downloading matrixStats' source package into ", cache)
      utils::download.packages("matrixStats", destdir = cache, type = "source",
        repos = c(CRAN = "https://cloud.r-project.org"))
      tarball <- Sys.glob(file.path(cache, "matrixStats_*.tar.gz"))
    }
    utils::untar(tarball[[length(tarball)]], exdir = cache)
  }
  dir
}

run_matrixstats <- function() {
  dir <- matrixstats_tests()
  subs <- list(
    rowVars = list(exact_rowVars, TRUE, "var"), colVars = list(exact_colVars, FALSE, "var"),
    rowSds = list(exact_rowSds, TRUE, "sd"), colSds = list(exact_colSds, FALSE, "sd"),
    rowCumsums = list(exact_rowCumsums, TRUE, "cumsum"),
    colCumsums = list(exact_colCumsums, FALSE, "cumsum"),
    rowSums2 = list(exact_rowSums2, TRUE, "sum"), colSums2 = list(exact_colSums2, FALSE, "sum"))
  files <- c("rowVars.R", "rowVars_subset.R", "rowSds.R", "rowSds_subset.R", "rowCumsums.R",
    "rowCumsums_subset.R", "rowSums2.R", "rowSums2_subset.R")
  old <- setwd(dir)
  on.exit(setwd(old))
  for (f in files[file.exists(file.path(dir, files))]) {
    env <- new.env(parent = globalenv())
    for (nm in names(subs)) {
      s <- subs[[nm]]
      env[[nm]] <- local({
        by_row <- s[[2]]; fun <- s[[3]]
        substitute_fun(suite_b, nm, getExportedValue("matrixStats", nm), s[[1]],
          function(a) oracle_margin(a, by_row, fun))
      })
    }
    env$stopifnot <- counting_stopifnot(suite_b, f)
    env$source <- function(file, ...) base::source(file, local = env)
    set.seed(0xBEEF)
    errs <- run_exprs(parse(f, keep.source = FALSE), env)
    if (length(errs)) script_errors[[paste(suite_b, f)]] <<- errs
  }
}

# (c) R's help examples, and its regression tests when installed.
suite_c <- "R var, sd, cor, weighted.mean, rowsum, cumsum"
run_base <- function() {
  subs <- list(
    var = list(stats::var, exact_var, function(a) oracle_var(a)),
    sd = list(stats::sd, exact_sd, function(a) oracle_var(a, sd = TRUE)),
    cor = list(stats::cor, exact_cor, function(a) oracle_var(a, cor = TRUE)),
    weighted.mean = list(stats::weighted.mean, exact_weighted_mean, oracle_weighted_mean),
    rowsum = list(base::rowsum, exact_rowsum, oracle_rowsum),
    cumsum = list(base::cumsum, exact_cumsum, oracle_cumsum))
  make_env <- function(id) {
    env <- new.env(parent = globalenv())
    for (nm in names(subs)) env[[nm]] <- substitute_fun(suite_c, nm, subs[[nm]][[1]],
      subs[[nm]][[2]], subs[[nm]][[3]])
    env$stopifnot <- counting_stopifnot(suite_c, id)
    env
  }
  rd <- c(tools::Rd_db("stats")[c("cor.Rd", "sd.Rd", "weighted.mean.Rd")],
    tools::Rd_db("base")[c("rowsum.Rd", "cumsum.Rd")])
  for (name in names(rd)) {
    if (is.null(rd[[name]])) next
    f <- tempfile(fileext = ".R")
    tools::Rd2ex(rd[[name]], f)
    if (!file.exists(f)) next
    set.seed(1)
    errs <- run_exprs(parse(f, keep.source = FALSE), make_env(name))
    if (length(errs)) script_errors[[paste(suite_c, name)]] <<- errs
    pdf(NULL); dev.off()
  }
  tests <- R.home("tests")
  files <- if (dir.exists(tests)) list.files(tests, "^reg-.*\\.R$", full.names = TRUE) else character(0)
  for (f in files) {
    errs <- run_exprs(parse(f, keep.source = FALSE), make_env(basename(f)))
    if (length(errs)) script_errors[[paste(suite_c, basename(f))]] <<- errs
  }
  cases$base_tests <- if (length(files)) paste(length(files), "files of R.home(\"tests\")") else
    "R.home(\"tests\") is not installed here: help examples only"
}

pdf(NULL)
run_datatable()
run_matrixstats()
run_base()
invisible(dev.off())

rows <- do.call(rbind, cases$rows)
asserts <- do.call(rbind, cases$asserts)
suites <- c(suite_a, suite_b, suite_c)
count <- function(s, cl) sum(rows$suite == s & rows$class %in% cl)
table_md <- c(
  "| suite | cases | agree | differ | morvane right | refusal | other | peer's assertions passed / run |",
  "|---|---:|---:|---:|---:|---:|---:|---:|",
  vapply(suites, function(s) {
    a <- asserts[asserts$suite == s, ]
    sprintf("| %s | %d | %d | %d | %d | %d | %d | %d / %d |", s, count(s, unique(rows$class)),
      count(s, "agree"), count(s, c("morvane right", "refusal", "other")),
      count(s, "morvane right"), count(s, "refusal"), count(s, "other"), sum(a$ok), nrow(a))
  }, character(1)))
per_fun <- aggregate(list(n = rows$class), rows[c("suite", "fun", "class")], length)
per_fun <- per_fun[order(per_fun$suite, per_fun$fun, per_fun$class), ]
details <- rows[rows$class %in% c("refusal", "other"), ]
detail_tab <- if (nrow(details)) {
  d <- aggregate(list(n = details$class), details[c("suite", "fun", "class", "detail")], length)
  d <- d[order(d$suite, d$fun, -d$n), ]
  c("| suite | function | class | reason | cases |", "|---|---|---|---|---:|",
    sprintf("| %s | %s | %s | %s | %d |", d$suite, d$fun, d$class,
      gsub("|", "\\|", gsub("\n", " ", d$detail), fixed = TRUE), d$n))
} else "None."
err_md <- if (length(script_errors)) unlist(lapply(names(script_errors), function(s) {
  e <- table(script_errors[[s]])
  sprintf("- %s: %s (%d)", s, gsub("\n", " ", names(e)), as.integer(e))
})) else "None."

failed <- asserts[!asserts$ok, ]
failed_md <- if (nrow(failed)) unlist(lapply(split(failed$id, failed$suite), function(ids) {
  t <- table(ids)
  sprintf("- %s: %s", failed$suite[match(ids[1], failed$id)],
    paste(sprintf("%s%s", names(t), ifelse(t > 1, sprintf(" (%d)", t), "")), collapse = ", "))
})) else "None."

report <- c(
  "# Peer suites", "",
  sprintf("Run on %s with morvane %s, data.table %s, matrixStats %s (tests of the source package %s), %s.",
    format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), packageVersion("morvane"),
    packageVersion("data.table"), packageVersion("matrixStats"),
    sub("^matrixStats_(.*)\\.tar\\.gz$", "\\1", basename(Sys.glob(file.path(cache, "matrixStats_*.tar.gz"))[1])),
    R.version.string),
  "", "A case is one call of a substituted function, run by the peer and by morvane on the same",
  "arguments; it agrees when both give identical results or both refuse. \"morvane right\":",
  "morvane has the correctly rounded bits (gmp, Rmpfr) and the peer has not. The last column",
  "counts the peers' own assertions run with morvane's results (with the peer's where morvane",
  "refused, so that the suite goes on); one that expects the peer's error message fails on",
  "morvane's wording even where both refuse.",
  sprintf("Suite (c): %s.", cases$base_tests),
  "", table_md, "", "## Cases by function", "",
  "| suite | function | class | cases |", "|---|---|---|---:|",
  sprintf("| %s | %s | %s | %d |", per_fun$suite, per_fun$fun, per_fun$class, per_fun$n),
  "", "## Refusals and other differences", "", detail_tab,
  "", "## The peers' assertions that fail with morvane's results", "",
  "data.table's by test number, the others by file.", "", failed_md,
  "", "## Errors of the suites' top-level expressions", "", err_md)
out <- file.path(build, "peer-suites.md")
writeLines(report, out)
writeLines(report)
saveRDS(cases$kept, file.path(build, "peer-suites-other.rds"))
cat("\nwrote", out, "and, for the cases in \"other\", peer-suites-other.rds\n")
