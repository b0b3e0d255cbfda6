// A hint to fetch data ahead of a loop that streams through it: beyond the
// caches the hardware prefetcher alone leaves such loops waiting on memory.
// It changes nothing but timing.
#ifndef MORVANE_CORE_PREFETCH_H
#define MORVANE_CORE_PREFETCH_H

namespace mrv {

inline void prefetch(const double *p) {
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

}  // namespace mrv

#endif  // MORVANE_CORE_PREFETCH_H
