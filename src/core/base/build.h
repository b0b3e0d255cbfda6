// Every build switch of the library, decided here and nowhere else. Each
// one selects code that only some compilers, processors or flags can build
// or make exact, so it stays a macro: the code it guards does not compile
// (GCC vectors, intrinsics) or is not exact (fast math) where it is off,
// and an `if constexpr` would still have to compile both sides. Every
// header that reads a switch includes this one. With GCC on x86-64 and no
// fast math every switch is on (R's build, both native builds, MinGW); on
// aarch64 all but MRV_HAVE_AVX2_LANES.
#ifndef MORVANE_CORE_BUILD_H
#define MORVANE_CORE_BUILD_H

#include <cfloat>  // FLT_EVAL_METHOD

// MRV_HAVE_LANES2: two doubles as one GCC vector (lanes2 in values.h), for
// the split sums' loads. On with any GNU compiler (GCC, Clang, MinGW).
#if defined(__GNUC__)
#define MRV_HAVE_LANES2 1
#endif

// MRV_HAVE_LANE_SPLIT: the exact product's split two pairs at a time
// (two_product.h). Needs GNU vectors and an inline-asm register class for
// them, so x86-64 (SSE2, its baseline) or aarch64 (NEON).
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__aarch64__))
#define MRV_HAVE_LANE_SPLIT 1
#endif

// MRV_HAVE_AVX2_LANES: the same split four pairs at a time, compiled for
// AVX2 and chosen at run time. On x86-64 with GCC; Clang checks the
// opaque-value constraint against the helper's own instruction set, so it
// gets four lanes only where AVX2 is the baseline (-mavx2, -march=native
// on an AVX2 machine).
#if defined(MRV_HAVE_LANE_SPLIT) && defined(__x86_64__) && \
    (!defined(__clang__) || defined(__AVX2__))
#define MRV_HAVE_AVX2_LANES 1
#endif

// MRV_HAVE_FMA_LANES: the exact product by fused multiply-add
// (two_product_fma.h), chosen at run time on x86-64 (AVX2 and FMA present)
// and always taken on aarch64, which has FMA. Needs GNU vectors and the
// intrinsics of those two targets.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__aarch64__))
#define MRV_HAVE_FMA_LANES 1
#endif

// MRV_FMA_TARGET: compiles a function for AVX2 and FMA on x86-64 (R's
// default flags do not enable them; the caller checks fma_hardware() first).
// aarch64 always has FMA.
#if defined(MRV_HAVE_FMA_LANES) && defined(__x86_64__)
#define MRV_FMA_TARGET [[gnu::target("avx2,fma")]]
#else
#define MRV_FMA_TARGET
#endif

// MRV_SPLIT_SUMS: exact sums of few values by splitting (split_sum.h) and
// everything built on them (split means, the grouped streams, rowsum's and
// rowmean's fast paths). They need the two lane switches above and every
// operation rounded on its own to double: no fast math (which reassociates)
// and no excess precision (FLT_EVAL_METHOD 0, so not x87).
#if defined(MRV_HAVE_LANES2) && defined(MRV_HAVE_LANE_SPLIT) && !defined(__FAST_MATH__) && \
    FLT_EVAL_METHOD == 0
#define MRV_SPLIT_SUMS 1
#endif

// MRV_CASCADE_SUMS: certified sums of few values by an error-free cascade
// (cascade_sum.h), for rows, short columns and short vectors. The same
// rounding conditions as splitting, whose means it shares: on exactly
// where MRV_SPLIT_SUMS is.
#if defined(MRV_SPLIT_SUMS)
#define MRV_CASCADE_SUMS 1
#endif

// MRV_CASCADE_DOTS: certified dot products, the cascade over exact
// products (cascade_dot.h): on exactly where MRV_CASCADE_SUMS is.
#if defined(MRV_CASCADE_SUMS)
#define MRV_CASCADE_DOTS 1
#endif

#endif  // MORVANE_CORE_BUILD_H
