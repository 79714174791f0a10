#include "LVFrameRenderer/SingleFrameRenderer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace {

using lv::platform::Canvas;
using lv::platform::Image;
using lv::platform::makeRect;
using lv::platform::PixelBuffer;
using lv::platform::PixelBufferRef;

constexpr unsigned W = 1280;
constexpr unsigned H = 720;

// A renderer whose picture and filter the test sets.
class ScriptedRenderer : public SingleFrameRenderer<W, H> {
 public:
  std::function<void(Canvas&)> draw = [](Canvas& canvas) {
    canvas.fillRect(makeRect(0, 0, W, H), 1, 1, 1);
  };
  std::function<Image(Image)> filter;
  int draws = 0;
  ~ScriptedRenderer() override { finishRefreshes(); }

  // Asks for a refresh and waits for it, as a tick a while later would find it done.
  void refreshNow() {
    setNeedsRefresh();
    waitUntilRefreshed();
  }

 protected:
  void drawRect(Canvas& canvas) override {
    ++draws;
    draw(canvas);
  }
  Image applyFilter(Image image) override { return filter ? filter(image) : image; }
};

PixelBufferRef latest(ScriptedRenderer& renderer) {
  PixelBufferRef kept;
  int calls = 0;
  renderer.accessLatestPixelBuffer([&](PixelBuffer* buffer) {
    ++calls;
    kept = PixelBufferRef::retaining(buffer);
  });
  EXPECT_EQ(calls, 1);
  return kept;
}

struct Yuv {
  int y, u, v;
};

// Luma of pixel (x, row) and chroma of its pair.
Yuv sample(const PixelBuffer& buffer, unsigned x, unsigned row) {
  const uint8_t* pair = buffer.baseAddress() + row * buffer.bytesPerRow() + (x / 2) * 4;
  return {pair[(x % 2) * 2], pair[1], pair[3]};
}

TEST(SingleFrameRenderer, FirstAccessDrawsAndLaterAccessesShareOneBuffer) {
  ScriptedRenderer renderer;
  PixelBufferRef first = latest(renderer);
  PixelBufferRef second = latest(renderer);
  EXPECT_EQ(renderer.draws, 1);
  EXPECT_EQ(first.get(), second.get());

  EXPECT_EQ(first->width(), W);
  EXPECT_EQ(first->height(), H);
  EXPECT_EQ(first->bytesPerRow(), W * 2);
  EXPECT_EQ(first->dataSize(), 1843200u);
  EXPECT_EQ(first->pixelFormat(), 0x79757673u);
}

TEST(SingleFrameRenderer, RefreshMakesANewBufferAndLeavesRetainedOnesUnchanged) {
  ScriptedRenderer renderer;
  PixelBufferRef white = latest(renderer);
  std::vector<uint8_t> before(white->baseAddress(), white->baseAddress() + white->dataSize());

  renderer.draw = [](Canvas& canvas) { canvas.fillRect(makeRect(0, 0, W, H), 0, 0, 0); };
  renderer.refreshNow();
  PixelBufferRef black = latest(renderer);
  EXPECT_NE(white.get(), black.get());
  EXPECT_EQ(renderer.draws, 2);
  EXPECT_EQ(std::memcmp(white->baseAddress(), before.data(), before.size()), 0);
  EXPECT_EQ(sample(*black, 0, 0).y, 16);

  PixelBufferRef again = latest(renderer);
  EXPECT_EQ(again.get(), black.get());
  EXPECT_EQ(renderer.draws, 2);
}

// A refresh is made off the thread that asks for frames: until it is done, every access gets
// the picture before it, at once.
TEST(SingleFrameRenderer, ARefreshRunsElsewhereAndAccessesMeanwhileGetThePreviousPicture) {
  ScriptedRenderer renderer;
  PixelBufferRef white = latest(renderer);
  std::promise<void> drawing;
  std::promise<void> release;
  std::thread::id drewOn;
  renderer.draw = [&, released = release.get_future().share()](Canvas& canvas) {
    drewOn = std::this_thread::get_id();
    drawing.set_value();
    released.wait_for(std::chrono::seconds(10));  // bounded, so that a fault fails, not hangs
    canvas.fillRect(makeRect(0, 0, W, H), 0, 0, 0);
  };
  renderer.setNeedsRefresh();
  drawing.get_future().wait();
  EXPECT_EQ(latest(renderer).get(), white.get());  // not held up by the drawing
  release.set_value();
  renderer.waitUntilRefreshed();
  EXPECT_NE(drewOn, std::this_thread::get_id());
  PixelBufferRef black = latest(renderer);
  EXPECT_NE(black.get(), white.get());
  EXPECT_EQ(sample(*black, 0, 0).y, 16);
}

TEST(SingleFrameRenderer, UniformColourGivesUniformSamples) {
  struct Case {
    double r, g, b;
  };
  for (const Case colour : {Case{1, 1, 1}, Case{0, 0, 0}, Case{0.8, 0.2, 0.4}}) {
    ScriptedRenderer renderer;
    renderer.draw = [&](Canvas& canvas) {
      canvas.fillRect(makeRect(0, 0, W, H), colour.r, colour.g, colour.b);
    };
    PixelBufferRef frame = latest(renderer);
    const uint8_t* bytes = frame->baseAddress();
    for (size_t i = 0; i < frame->dataSize(); i += 4) {
      ASSERT_EQ(bytes[i], bytes[0]) << "Y at byte " << i;
      ASSERT_EQ(bytes[i + 2], bytes[0]) << "Y at byte " << i + 2;
      ASSERT_EQ(bytes[i + 1], bytes[1]) << "U at byte " << i + 1;
      ASSERT_EQ(bytes[i + 3], bytes[3]) << "V at byte " << i + 3;
    }
  }
  ScriptedRenderer white;
  PixelBufferRef frame = latest(white);
  EXPECT_EQ(sample(*frame, 0, 0).y, 235);
  EXPECT_EQ(sample(*frame, 0, 0).u, 128);
  EXPECT_EQ(sample(*frame, 0, 0).v, 128);
}

TEST(SingleFrameRenderer, DrawsWithTheOriginAtTheBottomLeft) {
  ScriptedRenderer renderer;
  renderer.draw = [](Canvas& canvas) {
    canvas.fillRect(makeRect(0, 0, W, H), 0, 0, 0);
    canvas.fillRect(makeRect(0, 0, 100, 10), 1, 1, 1);  // bottom-left corner, y up
  };
  PixelBufferRef frame = latest(renderer);
  EXPECT_EQ(sample(*frame, 0, H - 1).y, 235);
  EXPECT_EQ(sample(*frame, 99, H - 10).y, 235);
  EXPECT_EQ(sample(*frame, 0, H - 11).y, 16);
  EXPECT_EQ(sample(*frame, 100, H - 1).y, 16);
  EXPECT_EQ(sample(*frame, 0, 0).y, 16);
}

TEST(SingleFrameRenderer, ImagesDrawnOnTheCanvasStayUpright) {
  // Top half white, bottom half black, as rows of an image run top down.
  std::vector<uint8_t> pixels(4 * 2 * 4, 0);
  for (int i = 0; i < 4 * 2; ++i) {
    pixels[i * 4 + 3] = 255;
    if (i < 4) pixels[i * 4] = pixels[i * 4 + 1] = pixels[i * 4 + 2] = 255;
  }
  const Image image = Image::copyOf(pixels.data(), 4, 2, 16);
  ScriptedRenderer renderer;
  renderer.draw = [&](Canvas& canvas) {
    canvas.drawImage(image, makeRect(0, 0, W, H), CAIRO_FILTER_NEAREST);
  };
  PixelBufferRef frame = latest(renderer);
  EXPECT_EQ(sample(*frame, 640, 10).y, 235);
  EXPECT_EQ(sample(*frame, 640, H - 10).y, 16);
}

TEST(SingleFrameRenderer, CanvasKeepsWhatTheLastDrawLeftAndUncoveredFilterOutputIsBlack) {
  ScriptedRenderer renderer;
  latest(renderer);  // white everywhere

  // Draw only the left half black: the right half keeps the white of the previous frame.
  renderer.draw = [](Canvas& canvas) { canvas.fillRect(makeRect(0, 0, W / 2, H), 0, 0, 0); };
  renderer.refreshNow();
  PixelBufferRef halves = latest(renderer);
  EXPECT_EQ(sample(*halves, 10, 300).y, 16);
  EXPECT_EQ(sample(*halves, W - 10, 300).y, 235);

  // A filter output moved 200 points right and up leaves the rest of the bounds zero.
  renderer.draw = [](Canvas& canvas) { canvas.fillRect(makeRect(0, 0, W, H), 1, 1, 1); };
  renderer.filter = [](Image image) { return image.placedAt({200, 200}); };
  renderer.refreshNow();
  PixelBufferRef moved = latest(renderer);
  EXPECT_EQ(sample(*moved, 199, 300).y, 16);      // left of the image
  EXPECT_EQ(sample(*moved, 400, H - 100).y, 16);  // below it (y up)
  EXPECT_EQ(sample(*moved, 400, 300).y, 235);     // inside it
}

TEST(CreateYUVSPixelBuffer, AlternatingBlackAndWhiteColumns) {
  std::vector<uint8_t> bgra(size_t(W) * H * 4, 0);
  for (size_t pixel = 0; pixel < size_t(W) * H; ++pixel) {
    const uint8_t level = (pixel % 2) ? 255 : 0;
    std::memset(&bgra[pixel * 4], level, 3);
    bgra[pixel * 4 + 3] = 255;
  }
  PixelBufferRef frame = createYUVSPixelBuffer<W, H>(bgra.data());
  ASSERT_TRUE(frame);
  const uint8_t* bytes = frame->baseAddress();
  EXPECT_EQ(std::vector<int>(bytes, bytes + 4), (std::vector<int>{16, 128, 235, 128}));
  EXPECT_EQ(frame->referenceCountForTesting(), 1);
}

}  // namespace

namespace {

// A frame of no rows: the pixel buffer cannot be created, so the renderer has nothing to hand
// out, which is an invariant violation rather than a silent empty frame.
class EmptyFrameRenderer : public SingleFrameRenderer<2, 0> {
 protected:
  void drawRect(Canvas&) override {}
};

TEST(SingleFrameRendererDeathTest, MissingBufferStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        EmptyFrameRenderer renderer;
        renderer.accessLatestPixelBuffer([](PixelBuffer*) {});
      },
      "Could not create pixel buffer from bytes!\n"
      "Assertion failed: \\(mCachedBuffer && \"mCachedBuffer is nil!!\"\\), function "
      "accessLatestPixelBuffer, file src/libs/LVFrameRenderer/SingleFrameRenderer.h, line [0-9]+");
}

}  // namespace
