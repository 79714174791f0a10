// The per-frame work of live capture and the idle picture on this side of the X server, each
// beside what it is compared with, measured in the same run:
// - the high-quality downscale of a whole display (area averaging) beside libyuv's ARGBScale
//   with kFilterBox, which is what the frame budget was planned with (limit: <= 3 x);
// - drawing a fully changed and a slightly changed (50 x 20) frame into the canvas and
//   converting it, the client's part of a captured frame (limits: <= 0.5 x and <= 0.1 x the
//   19 ms of CPU that ffmpeg x11grab spends per 1920 x 1080 frame; capture_cost measures both
//   sides of the X connection);
// - the idle picture's filter chain, part of its 40 ms budget;
// - reading a whole 1920 x 1080 image of 10 bits a channel (depth 30) as 8-bit BGRA, beside the
//   fourth-byte pass that every depth-24 image gets (limit: <= 0.1 x the 19 ms above).

#include <benchmark/benchmark.h>
#include <libyuv/scale_argb.h>

#include <cmath>
#include <memory>
#include <vector>

#include "LVFrameRenderer/SingleFrameRenderer.h"
#include "platform/graphics/canvas.h"
#include "platform/graphics/filters.h"
#include "platform/graphics/image.h"
#include "platform/graphics/resample.h"
#include "platform/x11/pixel_format.h"

namespace {

constexpr int W = 1280;
constexpr int H = 720;

struct Size {
  int width, height, pictureWidth, pictureHeight;
};
// Displays and their pictures at zoom 95 (1280 x 720 frame).
constexpr Size kSizes[] = {
    {1920, 1080, 1216, 684}, {2880, 1800, 1088, 680}, {3840, 2160, 1216, 684}};

std::vector<uint8_t> screenPixels(int width, int height) {
  std::vector<uint8_t> pixels(size_t(width) * height * 4);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t((i * 7) ^ (i >> 13));
  for (size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 255;
  return pixels;
}

void Resample(benchmark::State& state) {
  const Size size = kSizes[state.range(0)];
  const auto source = screenPixels(size.width, size.height);
  std::vector<uint8_t> canvas(size_t(W) * H * 4);
  for (auto _ : state) {
    lv::platform::resamplePixels({source.data(), size.width * 4, size.width, size.height},
                                 size.pictureWidth, size.pictureHeight,
                                 {canvas.data(), W * 4, W, H});
    benchmark::DoNotOptimize(canvas.data());
  }
  state.SetLabel(std::to_string(size.width) + "x" + std::to_string(size.height));
}
BENCHMARK(Resample)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void LibyuvScaleBox(benchmark::State& state) {
  const Size size = kSizes[state.range(0)];
  const auto source = screenPixels(size.width, size.height);
  std::vector<uint8_t> canvas(size_t(W) * H * 4);
  for (auto _ : state) {
    libyuv::ARGBScale(source.data(), size.width * 4, size.width, size.height, canvas.data(), W * 4,
                      size.pictureWidth, size.pictureHeight, libyuv::kFilterBox);
    benchmark::DoNotOptimize(canvas.data());
  }
  state.SetLabel(std::to_string(size.width) + "x" + std::to_string(size.height));
}
BENCHMARK(LibyuvScaleBox)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// The capture's drawing of one frame: the changed part of the screen image into the canvas at
// its place, then the conversion of the whole canvas.
void DrawAndConvert(benchmark::State& state, bool fullChange) {
  const Size size = kSizes[state.range(0)];
  const auto screen = screenPixels(size.width, size.height);
  const lv::platform::Image frame =
      lv::platform::Image::copyOf(screen.data(), size.width, size.height, size.width * 4)
          .markedOpaque();
  lv::platform::Canvas canvas(W, H);
  canvas.setInterpolationQuality(lv::platform::InterpolationQuality::high);
  const double scale = double(size.pictureWidth) / size.width;
  for (auto _ : state) {
    canvas.beginDrawing();
    if (fullChange) {
      canvas.drawImage(
          frame, lv::platform::makeRect((W - size.pictureWidth) / 2, (H - size.pictureHeight) / 2,
                                        size.pictureWidth, size.pictureHeight));
    } else {
      // A 50 x 20 change, widened to the grid (at most one grid step each way).
      const int step = size.width / 64;
      const lv::platform::Image part = frame.subImage(600, 300, 50 + step, 20 + step);
      canvas.drawImage(part, lv::platform::makeRect(400, 300, std::round((50 + step) * scale),
                                                    std::round((20 + step) * scale)));
    }
    canvas.endDrawing();
    auto buffer = createYUVSPixelBuffer<W, H>(canvas.pixels());
    benchmark::DoNotOptimize(buffer.get());
  }
  state.counters["limit_ms"] = fullChange ? 0.5 * 19 : 0.1 * 19;
  state.SetLabel(std::to_string(size.width) + "x" + std::to_string(size.height));
}
void FullChangeFrame(benchmark::State& state) { DrawAndConvert(state, true); }
void SmallChangeFrame(benchmark::State& state) { DrawAndConvert(state, false); }
BENCHMARK(FullChangeFrame)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(SmallChangeFrame)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// The idle picture from a screenshot on: scale into the canvas, blur, mirror, darken, render,
// convert.
void IdlePictureFromScreenshot(benchmark::State& state) {
  const auto screen = screenPixels(1920, 1080);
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

// A whole captured image in the server's words: depth 30 converted, depth 24 made opaque.
void ReadScreenImage(benchmark::State& state, bool depth30) {
  auto pixels = screenPixels(1920, 1080);
  const lv::platform::x11::PixelFormat format{30, 0x3FF00000, 0xFFC00, 0x3FF};
  for (auto _ : state) {
    if (depth30) {
      lv::platform::x11::convertToBGRA(format, pixels.data(), 1920 * 4, 1920, 1080);
    } else {
      auto* words = reinterpret_cast<uint32_t*>(pixels.data());
      for (size_t i = 0; i < size_t(1920) * 1080; ++i) words[i] |= 0xFF000000u;
    }
    benchmark::DoNotOptimize(pixels.data());
  }
  state.counters["limit_ms"] = 0.1 * 19;
}
void Depth30ToBGRA(benchmark::State& state) { ReadScreenImage(state, true); }
void Depth24AlphaPass(benchmark::State& state) { ReadScreenImage(state, false); }
BENCHMARK(Depth30ToBGRA)->Unit(benchmark::kMillisecond);
BENCHMARK(Depth24AlphaPass)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
