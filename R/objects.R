# The S3 layer that accumulators and moments objects share. An object of
# either kind is a raw vector holding a record that only its routines read
# and write; a kind is a list that says what differs (`accumulator_kind` in
# R/accumulator.R, `moments_kind` in R/moments_object.R):
#   class, invalid           its class and its error's class
#   merge(a, b)              the routine that merges two
#   read(x)                  a routine that reads x alone (an empty raw
#                            vector back says that x is refused)
#   add(object, x, na.rm)    the function that adds values (acc_add(), ...)
#   operators, negate        the operators it has; negate(object, arg), or
#                            NULL when it has no `-`
#   add_operand(object, values, minus, object_arg, values_arg, values_first)
#                            `object + values` (or `values + object`)
#   operator_error           the message for any other operator, with %s

# The record a routine returns, or the reader's message as the kind's error
# naming `arg`.
checked_object <- function(result, kind, arg) {
  if (is.raw(result) && length(result) == 0L) {
    stop_morvane(attr(result, "mrv_status", exact = TRUE), class = kind$invalid, arg = arg)
  }
  result
}

# The object a routine made of the argument `arg`, or the error it refuses.
object_of <- function(result, kind, arg) {
  if (is.raw(result) && length(result) == 0L) checked_object(result, kind, arg)
  class(result) <- kind$class
  result
}

# accumulator() and moments(): the new routine's `object`, holding the
# values of x, if any.
make_object <- function(object, kind, x, na.rm) {
  class(object) <- kind$class
  if (is.null(x)) {
    check_flag(na.rm, "na.rm")
    return(object)
  }
  kind$add(object, x, na.rm = na.rm)
}

# Two objects merged. The routine reads `a` first: a fault it reports is
# a's when a is refused alone.
merge_objects <- function(a, b, kind, arg_a, arg_b) {
  record <- kind$merge(a, b)
  if (is.raw(record) && length(record) == 0L) {
    a_bad <- is.raw(kind$read(a))
    checked_object(record, kind, if (a_bad) arg_a else arg_b)
  }
  class(record) <- kind$class
  record
}

# The Ops methods: `+` merges two objects or adds values to one; `-`
# negates or subtracts, for a kind that negates.
object_ops <- function(kind, generic, e1, e2) {
  unary <- missing(e2)
  if (!any(generic == kind$operators) || (unary && is.null(kind$negate))) {
    stop_unsupported(sprintf(kind$operator_error, generic),
      arg = if (inherits(e1, kind$class)) "e1" else "e2"
    )
  }
  if (unary) {
    return(if (generic == "-") kind$negate(e1, "e1") else e1)
  }
  minus <- generic == "-"
  first <- inherits(e1, kind$class)
  if (first && inherits(e2, kind$class)) {
    if (minus) e2 <- kind$negate(e2, "e2")
    return(merge_objects(e1, e2, kind, "e1", "e2"))
  }
  if (first) {
    return(kind$add_operand(e1, e2, minus, "e1", "e2", values_first = FALSE))
  }
  kind$add_operand(e2, e1, minus, "e2", "e1", values_first = TRUE)
}

# "1 value", "12,345 values": how format() gives a count.
count_text <- function(n) {
  paste(format(n, scientific = FALSE, big.mark = ","), if (n == 1) "value" else "values")
}

print_object <- function(x, ...) {
  cat(format(x, ...), "\n", sep = "")
  invisible(x)
}

# The fewest significant digits (15 to 17) that read back as the same double.
shortest_double <- function(v) {
  v <- as.vector(v)
  if (!is.finite(v)) {
    return(format(v))
  }
  for (digits in 15:17) {
    s <- sprintf("%.*g", digits, v)
    if (as.numeric(s) == v) break
  }
  s
}
