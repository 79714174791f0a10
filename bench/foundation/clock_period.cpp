// Measures the clock driver's real period and lateness at 15 ticks per second.
// Usage: clock_period [--seconds N]
// Targets on an idle machine: mean period within 1 % of 66.67 ms, 99th-percentile lateness
// under 2 ms. Lateness is how much later than one nominal period after the previous tick a tick
// ran on its queue.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "platform/system/realtime.h"
#include "utils/LVClockDriver.h"
#include "utils/safe_dispatch_queue.h"

int main(int argc, char** argv) {
  double seconds = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--seconds N]\n", argv[0]);
      return 2;
    }
  }
  if (seconds <= 0) {
    std::fprintf(stderr, "clock_period: --seconds must be positive\n");
    return 2;
  }

  constexpr unsigned kRate = 15;
  std::mutex mutex;
  std::vector<uint64_t> ticks;
  auto queue = std::make_unique<safe_dispatch_queue_t>("org.lumivane.bench.clockqueue");
  auto driver = std::make_unique<LVClockDriver>(kRate, queue->queue(), [&] {
    std::lock_guard lock(mutex);
    ticks.push_back(lv::platform::monotonicNow());
  });
  driver->mPaused = false;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  driver->mPaused = true;
  driver.reset();
  queue.reset();

  if (ticks.size() < 3) {
    std::fprintf(stderr, "clock_period: too few ticks (%zu)\n", ticks.size());
    return 1;
  }
  const double nominal = 1e9 / kRate;
  std::vector<double> lateness;
  for (size_t i = 1; i < ticks.size(); ++i) {
    lateness.push_back(double(ticks[i] - ticks[i - 1]) - nominal);
  }
  const double meanPeriod = double(ticks.back() - ticks.front()) / double(ticks.size() - 1);
  std::vector<double> sorted = lateness;
  std::sort(sorted.begin(), sorted.end());
  const auto percentile = [&](double p) {
    return sorted[std::min(sorted.size() - 1, size_t(std::ceil(p * double(sorted.size()))) - 1)];
  };
  std::printf("ticks: %zu over %.1f s\n", ticks.size(), seconds);
  std::printf("mean period: %.3f ms (nominal %.3f ms, off by %.3f %%; limit 1 %%)\n",
              meanPeriod / 1e6, nominal / 1e6, 100.0 * (meanPeriod - nominal) / nominal);
  std::printf("lateness p50: %.3f ms, p99: %.3f ms (limit 2 ms), max: %.3f ms\n",
              percentile(0.50) / 1e6, percentile(0.99) / 1e6, sorted.back() / 1e6);
  return 0;
}
