#include "platform/graphics/cpu.h"

#include <libyuv/cpu_id.h>

#include <algorithm>
#include <atomic>

namespace lv::platform {
namespace {

CpuLevel detect() {
#if defined(__x86_64__) && defined(__GNUC__)
  if (__builtin_cpu_supports("avx2")) return CpuLevel::avx2;
  return CpuLevel::sse2;
#else
  return CpuLevel::plain;
#endif
}

// Read by every kernel call: relaxed, since it only changes between runs of the kernels.
std::atomic<CpuLevel>& limit() {
  static std::atomic<CpuLevel> level{supportedCpuLevel()};
  return level;
}

}  // namespace

CpuLevel supportedCpuLevel() {
  static const CpuLevel supported = detect();
  return supported;
}

CpuLevel cpuLevel() { return limit().load(std::memory_order_relaxed); }

void limitCpuLevel(CpuLevel level) {
  level = std::min(level, supportedCpuLevel());
  limit().store(level, std::memory_order_relaxed);
  // libyuv keeps its own choice: C rows only on the plain path, nothing past SSE4 on the SSE2
  // path, its best rows otherwise.
  constexpr int kBeyondSse4 =
      ~(libyuv::kCpuHasSSE2 | libyuv::kCpuHasSSSE3 | libyuv::kCpuHasSSE41 | libyuv::kCpuHasSSE42 |
        libyuv::kCpuHasX86 | libyuv::kCpuHasERMS | libyuv::kCpuInitialized);
  switch (level) {
    case CpuLevel::plain:
      libyuv::MaskCpuFlags(libyuv::kCpuInitialized);
      break;
    case CpuLevel::sse2:
      libyuv::MaskCpuFlags(-1 & ~kBeyondSse4);
      break;
    case CpuLevel::avx2:
      libyuv::MaskCpuFlags(-1);
      break;
  }
}

const char* nameOf(CpuLevel level) {
  switch (level) {
    case CpuLevel::plain:
      return "plain";
    case CpuLevel::sse2:
      return "sse2";
    case CpuLevel::avx2:
      return "avx2";
  }
  return "?";
}

}  // namespace lv::platform
