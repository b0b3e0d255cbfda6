// Shared by the core fuzz drivers: decodes a byte stream into a program of
// core operations on two accumulator slots and checks every result against
// the exact GMP oracle and the small form against the large form. Any
// violation prints the program so far and aborts.
#ifndef MORVANE_FUZZ_CORE_HARNESS_H
#define MORVANE_FUZZ_CORE_HARNESS_H

#include <cstddef>
#include <cstdint>

// Facts about the values the checks compared, so that a run can show it
// reached the hard paths (counted over all inputs run so far).
enum core_fact {
  FACT_ROUND_CHECKED,       // a rounding compared with the oracle
  FACT_DIVISION_CHECKED,    // a division compared with the oracle
  FACT_RUNNING_CHECKED,     // a running sum compared with the oracle
  FACT_TIE,                 // a result exactly halfway between two doubles
  FACT_NEAR_TIE,            // within 2^-40 of a last place from a tie
  FACT_BINADE_CARRY,        // rounding up carried into the next binade
  FACT_SUBNORMAL,           // a subnormal result
  FACT_TO_INFINITY,         // a finite exact value that rounded to an infinity
  FACT_SHORT_WINDOW,        // the one-bit-short negative window
  FACT_NONFINITE_RECORDED,  // a recorded infinity or NaN came back
  FACT_MANY_TERMS,          // one vector add of more terms than a carry counter allows
  FACT_LEFT_RANGE,          // a slot's exact value left the accumulator's range
  FACT_WINDOW_CHECKED,      // a rolling window compared with the oracle
  FACT_SPLIT_SETTLED,       // a split sum or mean settled without an accumulator
  FACT_MARGINS_CHECKED,     // row sums and means of a vector add's terms compared
  FACT_RECIPROCAL_CHECKED,  // a reciprocal division compared with the oracle
  FACT_STRIDED_CHECKED,     // strided matrix products of a dot's operands compared
  FACT_GROUPED_CHECKED,     // grouped sums and means of a vector add's terms compared
  FACT_DOT_SETTLED,         // a certified dot product settled and compared
  FACT_RANK_MOMENTS_CHECKED,  // a centered spread and a Kendall tau of a dot's operands compared
  FACT_MOMENTS_CHECKED,     // moments of two vectors' finite pairs compared
  FACT_OUTER_BANDS,         // such moments took squares or products beyond the middle band
  FACT_TINY_PRODUCTS,       // a checked dot held a product below 2^-960
  FACT_GROUPED_RUNNING,     // running sums by group of a vector add's terms compared
  FACT_GROUPED_SETTLED,     // such a running sum decided at a midpoint by the bits its low part lost
  FACT_GROUPED_MOMENTS,     // grouped variances of a vector add's terms compared
  FACT_VARIANCE_CERTIFIED,  // such a variance settled from the pairs' certificate
  FACT_SHORT_SETTLED,       // a short line's variance or sd settled from its pairs
  FACT_COUNT
};

extern const char *const CORE_FACT_NAMES[FACT_COUNT];
extern uint64_t core_facts[FACT_COUNT];

// Runs one program. Returns the number of operations it decoded.
size_t exercise_core_program(const unsigned char *data, size_t size);

#endif  // MORVANE_FUZZ_CORE_HARNESS_H
