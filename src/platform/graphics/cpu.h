#pragma once

namespace lv::platform {

// The instruction sets the graphics kernels (resampler, blur and libyuv's conversion) may use.
// Each level includes the ones before it.
enum class CpuLevel {
  plain,  // portable code only
  sse2,   // hand-written SSE2 kernels
  avx2,   // AVX2 kernels where there are any, SSE2 elsewhere
};

// The level this processor supports.
CpuLevel supportedCpuLevel();

// The level the kernels use now: the supported one unless limited with limitCpuLevel.
CpuLevel cpuLevel();

// Limits the kernels to `level` (at most what the processor supports) from the next call on,
// process-wide; for tests and benchmarks that compare the paths. Not meant to change while
// kernels run on other threads.
void limitCpuLevel(CpuLevel level);

// Limits the level for the life of a scope.
class ScopedCpuLevel {
 public:
  explicit ScopedCpuLevel(CpuLevel level) : mPrevious(cpuLevel()) { limitCpuLevel(level); }
  ~ScopedCpuLevel() { limitCpuLevel(mPrevious); }
  ScopedCpuLevel(const ScopedCpuLevel&) = delete;
  ScopedCpuLevel& operator=(const ScopedCpuLevel&) = delete;

 private:
  const CpuLevel mPrevious;
};

const char* nameOf(CpuLevel level);

}  // namespace lv::platform
