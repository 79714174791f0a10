#pragma once

// What the frame benchmarks share to start from memory as the live path finds it, and to count
// what touching new memory costs.

#include <sys/resource.h>

#include <cstdint>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace lv::bench {

// Takes pixels out of every cache, as a picture another core (or an earlier frame) wrote.
inline void evict(const std::vector<uint8_t>& pixels) {
#if defined(__x86_64__)
  for (size_t i = 0; i < pixels.size(); i += 64) _mm_clflush(pixels.data() + i);
  _mm_mfence();
#endif
}

// Page faults of this process so far, minor and major.
inline long pageFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

}  // namespace lv::bench
