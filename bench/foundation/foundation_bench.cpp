// Frame conversion, serialisation and a still-picture refresh, each beside the memcpy it is
// compared with, measured in the same run (the table at the end).
//
// Limits: createYUVSPixelBuffer <= 1.5 x CopyConversionBytes (3.6 MB read, 1.8 MB written),
// cache-warm and with the canvas out of every cache as in the live path (where the canvas was
// drawn long before, or not at all); CVPixelBufferSerialize_YUVS <= 1.2 x CopyOneFrame (1.8 MB);
// SingleFrameRefresh < 30 ms. The conversions count page faults per frame.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "../support/frame_benchmark.h"
#include "../support/same_run_report.h"
#include "LVFrameRenderer/SingleFrameRenderer.h"
#include "LVRemoteFrame/CVPixelBufferSerialization.h"

namespace {

using lv::bench::countPageFaults;
using lv::bench::evictUntimed;
using lv::bench::pageFaults;

constexpr unsigned W = 1280;
constexpr unsigned H = 720;
constexpr size_t kBGRASize = size_t(W) * H * 4;
constexpr size_t kYUY2Size = size_t(W) * H * 2;

std::vector<uint8_t> gradientBGRA() {
  std::vector<uint8_t> pixels(kBGRASize);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t((i * 7) ^ (i >> 11));
  for (size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 255;
  return pixels;
}

// Baseline for the conversion: read the BGRA picture and write a YUY2-sized block, into a
// block newly allocated for each frame as the conversion does.
void copyConversionBytes(const std::vector<uint8_t>& source) {
  std::unique_ptr<uint8_t[]> destination(new uint8_t[kYUY2Size]);
  std::memcpy(destination.get(), source.data(), kYUY2Size);
  // The conversion reads the whole picture: touch every cache line of its second half too.
  uint64_t sum = 0;
  for (size_t i = kYUY2Size; i < kBGRASize; i += 64) sum += source[i];
  benchmark::DoNotOptimize(sum);
  benchmark::DoNotOptimize(destination.get());
}

void CopyConversionBytes(benchmark::State& state) {
  const auto source = gradientBGRA();
  for (auto _ : state) copyConversionBytes(source);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBGRASize + kYUY2Size));
}
BENCHMARK(CopyConversionBytes)->Unit(benchmark::kMicrosecond);

void CreateYUVSPixelBuffer(benchmark::State& state) {
  const auto source = gradientBGRA();
  const long faults = pageFaults();
  for (auto _ : state) {
    auto buffer = createYUVSPixelBuffer<W, H>(source.data());
    benchmark::DoNotOptimize(buffer.get());
  }
  countPageFaults(state, faults);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBGRASize + kYUY2Size));
}
BENCHMARK(CreateYUVSPixelBuffer)->Unit(benchmark::kMicrosecond);

// The same pair with the canvas out of every cache before each frame.
void CopyConversionBytesCold(benchmark::State& state) {
  const auto source = gradientBGRA();
  for (auto _ : state) {
    evictUntimed(state, source);
    copyConversionBytes(source);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBGRASize + kYUY2Size));
}
BENCHMARK(CopyConversionBytesCold)->Unit(benchmark::kMicrosecond);

void CreateYUVSPixelBufferCold(benchmark::State& state) {
  const auto source = gradientBGRA();
  const long faults = pageFaults();
  for (auto _ : state) {
    evictUntimed(state, source);
    auto buffer = createYUVSPixelBuffer<W, H>(source.data());
    benchmark::DoNotOptimize(buffer.get());
  }
  countPageFaults(state, faults);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBGRASize + kYUY2Size));
}
BENCHMARK(CreateYUVSPixelBufferCold)->Unit(benchmark::kMicrosecond);

// Baseline for serialisation: one frame copied into a newly allocated block.
void CopyOneFrame(benchmark::State& state) {
  const std::vector<uint8_t> source(kYUY2Size, 0x5a);
  for (auto _ : state) {
    std::unique_ptr<uint8_t[]> destination(new uint8_t[kYUY2Size]);
    std::memcpy(destination.get(), source.data(), kYUY2Size);
    benchmark::DoNotOptimize(destination.get());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kYUY2Size));
}
BENCHMARK(CopyOneFrame)->Unit(benchmark::kMicrosecond);

void SerializeFrame(benchmark::State& state) {
  const auto source = gradientBGRA();
  auto buffer = createYUVSPixelBuffer<W, H>(source.data());
  for (auto _ : state) {
    FrameData frame = CVPixelBufferSerialize_YUVS(buffer.get());
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kYUY2Size));
}
BENCHMARK(SerializeFrame)->Unit(benchmark::kMicrosecond);

// A refresh of a still picture: the whole canvas painted, then snapshot, render and
// conversion. What a subclass draws on top (the idle picture's screenshot) is measured with it.
class PaintedRenderer : public SingleFrameRenderer<W, H> {
 protected:
  void drawRect(lv::platform::Canvas& canvas) override {
    canvas.fillRect(lv::platform::makeRect(0, 0, W, H), 0.1, 0.2, 0.3);
    for (int i = 0; i < 16; ++i) {
      canvas.fillRect(lv::platform::makeRect(i * 80, i * 45, 80, 45), 0.9, 0.5, 0.1);
    }
  }
};

void SingleFrameRefresh(benchmark::State& state) {
  PaintedRenderer renderer;
  for (auto _ : state) {
    renderer.setNeedsRefresh();
    renderer.accessLatestPixelBuffer(
        [](lv::platform::PixelBuffer* buffer) { benchmark::DoNotOptimize(buffer); });
  }
}
BENCHMARK(SingleFrameRefresh)->Unit(benchmark::kMillisecond);

void SingleFrameCachedAccess(benchmark::State& state) {
  PaintedRenderer renderer;
  for (auto _ : state) {
    renderer.accessLatestPixelBuffer(
        [](lv::platform::PixelBuffer* buffer) { benchmark::DoNotOptimize(buffer); });
  }
}
BENCHMARK(SingleFrameCachedAccess)->Unit(benchmark::kNanosecond);

}  // namespace

int main(int argc, char** argv) {
  return lv::bench::runComparing(
      argc, argv,
      {{"CreateYUVSPixelBuffer", "CopyConversionBytes", 1.5, "canvas in cache"},
       {"CreateYUVSPixelBufferCold", "CopyConversionBytesCold", 1.5, "canvas out of cache"},
       {"SerializeFrame", "CopyOneFrame", 1.2, ""}});
}
