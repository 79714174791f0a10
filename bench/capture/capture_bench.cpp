// The per-frame work of live capture and the idle picture on this side of the X server, each
// beside what it is compared with, measured in the same run (the table at the end):
// - the high-quality downscale of a whole display (area averaging) at zoom 95 beside libyuv's
//   ARGBScale with kFilterBox, which for ARGB at these sizes filters bilinearly, hence its
//   name here (limit: <= 3 x);
// - a fully changed frame made as the capture makes it (resampled straight into the YUY2 frame),
//   from a display image that is not in any cache, as after the X server wrote it, beside the
//   memory floor of that frame: one read of the image and one write of the frame from and to
//   the same memory (limit: <= 2.5 x at 1920 x 1080, <= 4 x at the larger displays); and beside
//   the two-pass path it replaces (no limit);
// - a slightly changed (50 x 20) frame beside one copy of a frame, what a new frame that copies
//   the previous one costs at least (limit: <= 1 x: pooled blocks are patched instead), and
//   beside the two-pass path it replaces (no limit);
// - the idle picture's filter chain, part of its 40 ms budget;
// - reading a whole 1920 x 1080 image of 10 bits a channel (depth 30) as 8-bit BGRA, beside the
//   memory floor of a 1920 x 1080 frame (no limit: a depth-24 image needs no such pass).
// Frame benchmarks count page faults per frame; the capture's frames count their heap allocations
// too (C and C++ alike). capture_cost measures both sides of the X
// connection against ffmpeg.
//
//   capture_bench [Google Benchmark options]

#include <benchmark/benchmark.h>
#include <libyuv/scale_argb.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "../support/allocation_count.h"
#include "../support/frame_benchmark.h"
#include "../support/same_run_report.h"
#include "LVFrameRenderer/LVScreenCapture.h"
#include "LVFrameRenderer/LVScreenCaptureComposer.h"
#include "LVFrameRenderer/SingleFrameRenderer.h"
#include "platform/graphics/canvas.h"
#include "platform/graphics/filters.h"
#include "platform/graphics/image.h"
#include "platform/graphics/resample.h"
#include "platform/x11/pixel_format.h"

namespace {

using lv::bench::countPageFaults;
using lv::bench::evictUntimed;
using lv::bench::pageFaults;

constexpr int W = 1280;
constexpr int H = 720;

struct Size {
  int width, height, pictureWidth, pictureHeight;
};
// Displays and their pictures at zoom 100 (1280 x 720 frame), as capture_cost runs them.
constexpr Size kSizes[] = {
    {1920, 1080, 1280, 720}, {2880, 1800, 1152, 720}, {3840, 2160, 1280, 720}};
// The same displays at zoom 95, for the comparison of scalers: at exactly a third (3840 to
// 1280) libyuv samples single points, which would compare with no filter at all.
constexpr Size kScalerSizes[] = {
    {1920, 1080, 1216, 684}, {2880, 1800, 1088, 680}, {3840, 2160, 1216, 684}};

std::string labelOf(const Size& size) {
  return std::to_string(size.width) + "x" + std::to_string(size.height);
}

// A display image: noise-like colours and, as X leaves it, an undefined fourth byte.
std::vector<uint8_t> screenPixels(int width, int height) {
  std::vector<uint8_t> pixels(size_t(width) * height * 4);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t((i * 7) ^ (i >> 13));
  return pixels;
}

lv::platform::Image imageOf(const std::vector<uint8_t>& pixels, int width, int height) {
  std::shared_ptr<const uint8_t[]> shared(pixels.data(), [](const uint8_t*) {});
  return lv::platform::Image(width, height, width * 4, std::move(shared)).markedOpaque();
}

void Resample(benchmark::State& state) {
  const Size size = kScalerSizes[state.range(0)];
  const auto source = screenPixels(size.width, size.height);
  std::vector<uint8_t> canvas(size_t(W) * H * 4);
  for (auto _ : state) {
    lv::platform::resamplePixels(
        {source.data(), size.width * 4, size.width, size.height}, size.pictureWidth,
        size.pictureHeight, {canvas.data(), W * 4, W, H}, 0, 0, lv::platform::SourceAlpha::ignored);
    benchmark::DoNotOptimize(canvas.data());
  }
  state.SetLabel(labelOf(size));
}
BENCHMARK(Resample)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// libyuv's kFilterBox only averages boxes below half size; between half and full size, as
// here, it is a bilinear filter.
void LibyuvBilinearScale(benchmark::State& state) {
  const Size size = kScalerSizes[state.range(0)];
  const auto source = screenPixels(size.width, size.height);
  std::vector<uint8_t> canvas(size_t(W) * H * 4);
  for (auto _ : state) {
    libyuv::ARGBScale(source.data(), size.width * 4, size.width, size.height, canvas.data(), W * 4,
                      size.pictureWidth, size.pictureHeight, libyuv::kFilterBox);
    benchmark::DoNotOptimize(canvas.data());
  }
  state.SetLabel(labelOf(size));
}
BENCHMARK(LibyuvBilinearScale)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// The floor of a full frame: the image read once, a frame's bytes written once (into a block
// used before, as the pooled frames are).
__attribute__((noinline)) uint64_t readAll(const uint8_t* bytes, size_t size) {
  uint64_t sums[4] = {};
  const size_t words = size / 8;
  const auto* word = reinterpret_cast<const uint64_t*>(bytes);
  for (size_t i = 0; i + 4 <= words; i += 4) {
    sums[0] += word[i];
    sums[1] += word[i + 1];
    sums[2] += word[i + 2];
    sums[3] += word[i + 3];
  }
  return sums[0] + sums[1] + sums[2] + sums[3];
}

void MemoryFloor(benchmark::State& state) {
  const Size size = kSizes[state.range(0)];
  const auto source = screenPixels(size.width, size.height);
  std::vector<uint8_t> frame(size_t(W) * H * 2, 1);
  for (auto _ : state) {
    evictUntimed(state, source);
    benchmark::DoNotOptimize(readAll(source.data(), source.size()));
    std::memset(frame.data(), int(state.iterations() & 0x7F), frame.size());
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetLabel(labelOf(size));
}
BENCHMARK(MemoryFloor)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// Places of the whole picture and of a 50 x 20 change, as the capture works them out.
struct Placement {
  lv::platform::Rect source;
  lv::platform::Rect placed;
  lv::platform::Rect picture;  // the whole picture, placed
};
Placement placementOf(const Size& size, const lv::platform::Rect& change) {
  const LVPictureSize picture = LVScreenCapturePictureSize(100, size.width, size.height, H);
  const auto columns = LVScreenCaptureAlignedPositions(unsigned(size.width), picture.width);
  const auto rows = LVScreenCaptureAlignedPositions(unsigned(size.height), picture.height);
  const LVGridSpan x =
      LVScreenCaptureSnapToGrid(change.minX(), change.size.width, columns, unsigned(size.width));
  const LVGridSpan y =
      LVScreenCaptureSnapToGrid(change.minY(), change.size.height, rows, unsigned(size.height));
  const auto source = lv::platform::makeRect(x.begin, y.begin, x.end - x.begin, y.end - y.begin);
  const auto destination = LVScreenCaptureDestinationRect(source, size.width, size.height, picture);
  return {source, LVScreenCapturePlacedRect(destination, picture, W, H),
          LVScreenCapturePlacedRect(lv::platform::makeRect(0, 0, picture.width, picture.height),
                                    picture, W, H)};
}

lv::platform::Image partOf(const lv::platform::Image& image, const lv::platform::Rect& r) {
  return image.subImage(int(r.minX()), int(r.minY()), int(r.size.width), int(r.size.height));
}

// The two changes the frame benchmarks draw: the whole display, and 50 x 20 pixels in it.
Placement wholeDisplay(const Size& size) {
  return placementOf(size, lv::platform::makeRect(0, 0, size.width, size.height));
}
Placement smallChange(const Size& size) {
  return placementOf(size, lv::platform::makeRect(size.width / 3, size.height / 3, 50, 20));
}

// A frame as the capture makes it; the source evicted from the caches before each full frame.
void CaptureFrame(benchmark::State& state, bool fullChange) {
  const Size size = kSizes[state.range(0)];
  const auto screen = screenPixels(size.width, size.height);
  const lv::platform::Image image = imageOf(screen, size.width, size.height);
  const Placement whole = wholeDisplay(size);
  const Placement small = smallChange(size);
  LVCaptureComposer composer(W, H);
  lv::platform::PixelBufferRef published;  // the latest frame, held as the renderer holds it
  auto frame = [&](bool clear, const Placement& placement) {
    composer.beginFrame(image);
    if (clear) composer.clear();
    composer.drawPicture(placement.picture, placement.placed);
    published = composer.pixelBuffer();
    composer.endFrame();
  };
  frame(true, whole);
  frame(false, small);
  const long faults = pageFaults();
  uint64_t allocations = 0;  // by the frames alone, not by the benchmark's timing
  for (auto _ : state) {
    if (fullChange) evictUntimed(state, screen);
    const uint64_t before = lv::bench::allocations();
    frame(false, fullChange ? whole : small);
    allocations += lv::bench::allocations() - before;
    benchmark::DoNotOptimize(published.get());
  }
  countPageFaults(state, faults);
  state.counters["allocs/frame"] =
      benchmark::Counter(double(allocations), benchmark::Counter::kAvgIterations);
  state.SetLabel(labelOf(size));
}
void FullChangeFrame(benchmark::State& state) { CaptureFrame(state, true); }
void SmallChangeFrame(benchmark::State& state) { CaptureFrame(state, false); }
BENCHMARK(FullChangeFrame)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(SmallChangeFrame)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// The path the capture replaced: the canvas drawn, then converted whole into a new block.
void TwoPassFrame(benchmark::State& state, bool fullChange) {
  const Size size = kSizes[state.range(0)];
  const auto screen = screenPixels(size.width, size.height);
  const lv::platform::Image image = imageOf(screen, size.width, size.height);
  const Placement placement = fullChange ? wholeDisplay(size) : smallChange(size);
  lv::platform::Canvas canvas(W, H);
  canvas.setInterpolationQuality(lv::platform::InterpolationQuality::high);
  const long faults = pageFaults();
  for (auto _ : state) {
    if (fullChange) evictUntimed(state, screen);
    canvas.beginDrawing();
    canvas.drawImage(partOf(image, placement.source), placement.placed);
    canvas.endDrawing();
    auto buffer = createYUVSPixelBuffer<W, H>(canvas.pixels());
    benchmark::DoNotOptimize(buffer.get());
  }
  countPageFaults(state, faults);
  state.SetLabel(labelOf(size));
}
void TwoPassFullChangeFrame(benchmark::State& state) { TwoPassFrame(state, true); }
void TwoPassSmallChangeFrame(benchmark::State& state) { TwoPassFrame(state, false); }
BENCHMARK(TwoPassFullChangeFrame)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(TwoPassSmallChangeFrame)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// One frame's bytes copied into a block used before.
void CopyOneFrame(benchmark::State& state) {
  const std::vector<uint8_t> source(size_t(W) * H * 2, 0x5a);
  std::vector<uint8_t> frame(source.size(), 0);
  for (auto _ : state) {
    std::memcpy(frame.data(), source.data(), source.size());
    benchmark::DoNotOptimize(frame.data());
  }
}
BENCHMARK(CopyOneFrame)->Unit(benchmark::kMillisecond);

// The idle picture from a screenshot on: scale into the canvas, blur, mirror, darken, render,
// convert.
void IdlePictureFromScreenshot(benchmark::State& state) {
  auto screen = screenPixels(1920, 1080);
  for (size_t i = 3; i < screen.size(); i += 4) screen[i] = 255;
  const lv::platform::Image screenshot =
      lv::platform::Image::copyOf(screen.data(), 1920, 1080, 1920 * 4).markedOpaque();
  lv::platform::Canvas canvas(W, H);
  std::vector<uint8_t> bgra(size_t(W) * H * 4);
  for (auto _ : state) {
    canvas.beginDrawing();
    canvas.fillRect(lv::platform::makeRect(0, 0, W, H), 0, 0, 0);
    canvas.setInterpolationQuality(lv::platform::InterpolationQuality::high);
    canvas.drawImage(screenshot, lv::platform::makeRect(0, 0, W, H));
    canvas.endDrawing();
    const lv::platform::Image blurred = lv::platform::gaussianBlur(canvas.snapshot(), 5);
    const lv::platform::Image mirrored = lv::platform::transformed(
        blurred, lv::platform::AffineTransform::scale(-1, 1).translatedBy(-W, 0));
    const lv::platform::Image picture = lv::platform::sourceOver(
        lv::platform::linearGradient({0, 0}, lv::platform::Color::grey(0, 0), {0, 200},
                                     lv::platform::Color::grey(0, 0.9), mirrored.extent()),
        mirrored);
    lv::platform::renderImage(picture, bgra.data(), W * 4, W, H);
    auto buffer = createYUVSPixelBuffer<W, H>(bgra.data());
    benchmark::DoNotOptimize(buffer.get());
  }
  state.counters["limit_ms"] = 40;
}
BENCHMARK(IdlePictureFromScreenshot)->Unit(benchmark::kMillisecond);

void GaussianBlur(benchmark::State& state) {
  const auto pixels = screenPixels(W, H);
  const lv::platform::Image image = lv::platform::Image::copyOf(pixels.data(), W, H, W * 4);
  for (auto _ : state) {
    lv::platform::Image blurred = lv::platform::gaussianBlur(image, 5);
    benchmark::DoNotOptimize(blurred.pixels());
  }
}
BENCHMARK(GaussianBlur)->Unit(benchmark::kMillisecond);

// A whole captured image of a depth-30 server, converted to 8-bit BGRA.
void Depth30ToBGRA(benchmark::State& state) {
  auto pixels = screenPixels(1920, 1080);
  const lv::platform::x11::PixelFormat format{30, 0x3FF00000, 0xFFC00, 0x3FF};
  for (auto _ : state) {
    lv::platform::x11::convertToBGRA(format, pixels.data(), 1920 * 4, 1920, 1080);
    benchmark::DoNotOptimize(pixels.data());
  }
}
BENCHMARK(Depth30ToBGRA)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<lv::bench::Comparison> comparisons;
  for (int i = 0; i < 3; ++i) {
    const std::string n = "/" + std::to_string(i);
    comparisons.push_back(
        {"Resample" + n, "LibyuvBilinearScale" + n, 3, labelOf(kScalerSizes[i]) + " at zoom 95"});
  }
  for (int i = 0; i < 3; ++i) {
    const std::string n = "/" + std::to_string(i);
    comparisons.push_back({"FullChangeFrame" + n, "MemoryFloor" + n, i == 0 ? 2.5 : 4,
                           labelOf(kSizes[i]) + ", source out of cache"});
    comparisons.push_back({"FullChangeFrame" + n, "TwoPassFullChangeFrame" + n, 0,
                           labelOf(kSizes[i]) + ", what the fused path saves"});
  }
  for (int i = 0; i < 3; ++i) {
    const std::string n = "/" + std::to_string(i);
    comparisons.push_back(
        {"SmallChangeFrame" + n, "CopyOneFrame", 1, labelOf(kSizes[i]) + ", 50 x 20 change"});
    comparisons.push_back({"SmallChangeFrame" + n, "TwoPassSmallChangeFrame" + n, 0,
                           labelOf(kSizes[i]) + ", what partial conversion saves"});
  }
  comparisons.push_back({"Depth30ToBGRA", "MemoryFloor/0", 0,
                         "1920 x 1080 at depth 30, beside one frame's memory floor"});
  return lv::bench::runComparing(argc, argv, comparisons);
}
