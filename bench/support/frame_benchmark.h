#pragma once

// What the Google Benchmark frame benchmarks share on top of cold_memory.h.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "cold_memory.h"

namespace lv::bench {

// Untimed, before a frame: pixels out of every cache, as the live path finds them.
inline void evictUntimed(benchmark::State& state, const std::vector<uint8_t>& pixels) {
  state.PauseTiming();
  evict(pixels);
  state.ResumeTiming();
}

// The page faults since `before` (from pageFaults()), per iteration, as "faults/frame".
inline void countPageFaults(benchmark::State& state, long before) {
  state.counters["faults/frame"] =
      benchmark::Counter(double(pageFaults() - before), benchmark::Counter::kAvgIterations);
}

}  // namespace lv::bench
