// The capture's frames made the short ways (resampled straight into YUY2, parts of the picture
// from one plan, partly converted) against the two-pass path they replace: the picture drawn
// into a canvas from an image whose fourth byte is 255, each change cut out of the whole picture
// resampled at once, then the whole canvas converted. Every byte must match, on every CPU level,
// over sequences of frames as the capture draws them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "LVFrameRenderer/LVScreenCapture.h"
#include "LVFrameRenderer/LVScreenCaptureComposer.h"
#include "LVFrameRenderer/SingleFrameRenderer.h"
#include "platform/graphics/canvas.h"
#include "platform/graphics/cpu.h"
#include "platform/graphics/resample.h"

namespace {

using lv::platform::CpuLevel;
using lv::platform::Image;
using lv::platform::makeRect;
using lv::platform::Rect;

constexpr unsigned W = 1280;
constexpr unsigned H = 720;

// A display image: noise in the colour bytes, and a fourth byte that is what X leaves (any
// value) in `xImage` and 255 in `opaque`, which the two-pass path draws from.
struct Screen {
  int width, height;
  std::vector<uint8_t> xImage, opaque;
  std::mt19937 random{7};

  Screen(int w, int h) : width(w), height(h), xImage(size_t(w) * h * 4), opaque(xImage.size()) {
    change(makeRect(0, 0, w, h));
  }
  // New noise inside `rect`, as a change on the screen.
  void change(const Rect& rect) {
    for (int y = int(rect.minY()); y < int(rect.maxY()); ++y) {
      for (int x = int(rect.minX()); x < int(rect.maxX()); ++x) {
        const size_t i = (size_t(y) * width + x) * 4;
        const uint32_t value = random();
        std::memcpy(&xImage[i], &value, 4);
        std::memcpy(&opaque[i], &value, 4);
        opaque[i + 3] = 255;
      }
    }
  }
  static Image view(const std::vector<uint8_t>& pixels, int w, int h) {
    std::shared_ptr<const uint8_t[]> shared(pixels.data(), [](const uint8_t*) {});
    return Image(w, h, w * 4, std::move(shared)).markedOpaque();
  }
  Image xView() const { return view(xImage, width, height); }
  Image opaqueView() const { return view(opaque, width, height); }
};

// One frame as the capture draws it: the whole picture after a zoom change, or dirty rects.
struct Frame {
  bool zoomChange = false;
  std::vector<Rect> dirty;  // display pixels; changed on the screen before the frame
};

struct Draw {
  Rect source;
  Rect placed;
  Rect picture;  // the whole picture, placed
};

// The capture's geometry: dirty rects snapped to the grid, scaled and placed.
std::vector<Draw> drawsOf(const std::vector<Rect>& rects, double zoom, int dw, int dh) {
  const LVPictureSize picture = LVScreenCapturePictureSize(zoom, dw, dh, H);
  const auto columns = LVScreenCaptureAlignedPositions(unsigned(dw), picture.width);
  const auto rows = LVScreenCaptureAlignedPositions(unsigned(dh), picture.height);
  std::vector<Draw> draws;
  for (const Rect& r : rects) {
    const LVGridSpan x = LVScreenCaptureSnapToGrid(r.minX(), r.size.width, columns, unsigned(dw));
    const LVGridSpan y = LVScreenCaptureSnapToGrid(r.minY(), r.size.height, rows, unsigned(dh));
    const Rect source = makeRect(x.begin, y.begin, x.end - x.begin, y.end - y.begin);
    const Rect destination = LVScreenCaptureDestinationRect(source, dw, dh, picture);
    draws.push_back(
        {source, LVScreenCapturePlacedRect(destination, picture, W, H),
         LVScreenCapturePlacedRect(makeRect(0, 0, picture.width, picture.height), picture, W, H)});
  }
  return draws;
}

Image partOf(const Image& image, const Rect& source) {
  return image.subImage(int(source.minX()), int(source.minY()), int(source.size.width),
                        int(source.size.height));
}

// The path being replaced: a changed part shows what the whole picture shows there.
class TwoPass {
 public:
  TwoPass() {
    mCanvas.beginDrawing();
    mCanvas.fillRect(makeRect(0, 0, W, H), 0, 0, 0, 1);
    mCanvas.endDrawing();
  }
  std::vector<uint8_t> frame(const Image& image, bool clear, const std::vector<Draw>& draws) {
    mCanvas.beginDrawing();
    if (clear) mCanvas.fillRect(makeRect(0, 0, W, H), 0, 0, 0, 1);
    for (const Draw& draw : draws) {
      if (partOf(image, draw.source).isNull()) continue;
      // The part of the picture, drawn at its size.
      const Image picture = resampled(image, draw.picture);
      const Image part =
          picture.subImage(int(draw.placed.minX() - draw.picture.minX()),
                           int(draw.picture.maxY() - draw.placed.maxY()),
                           int(draw.placed.size.width), int(draw.placed.size.height));
      mCanvas.setInterpolationQuality(lv::platform::InterpolationQuality::high);
      mCanvas.drawImage(part, draw.placed);
    }
    mCanvas.endDrawing();
    mPicture.clear();
    auto buffer = createYUVSPixelBuffer<W, H>(mCanvas.pixels());
    return {buffer->baseAddress(), buffer->baseAddress() + buffer->dataSize()};
  }
  const uint8_t* canvas() { return mCanvas.pixels(); }

 private:
  // The whole image resampled to the picture's size, once a frame.
  Image resampled(const Image& image, const Rect& placed) {
    const int width = int(placed.size.width), height = int(placed.size.height);
    if (mPicture.empty()) {
      mPicture.resize(size_t(width) * height * 4);
      lv::platform::resamplePixels(
          {image.pixels(), image.bytesPerRow(), image.width(), image.height()}, width, height,
          {mPicture.data(), width * 4, width, height});
    }
    return Screen::view(mPicture, width, height);
  }

  lv::platform::Canvas mCanvas{int(W), int(H)};
  std::vector<uint8_t> mPicture;
};

// The first differing byte, or "" when the frames match.
std::string firstDifference(const uint8_t* a, const uint8_t* b, size_t size, size_t rowBytes) {
  for (size_t i = 0; i < size; ++i) {
    if (a[i] != b[i]) {
      return "byte " + std::to_string(i % rowBytes) + " of row " + std::to_string(i / rowBytes) +
             ": " + std::to_string(a[i]) + " instead of " + std::to_string(b[i]);
    }
  }
  return "";
}

struct Case {
  int width, height;
  double zoom;
};

// Frames at the edges and corners of the display and of the frame, a whole-display change
// without a zoom change, two changes at once, no change, and a second zoom change.
std::vector<Frame> framesFor(int w, int h) {
  return {
      {true, {}},
      {false, {makeRect(0, 0, 7, 5)}},
      {false, {makeRect(w - 9, h - 3, 9, 3)}},
      {false, {makeRect(0, 0, w, h)}},
      {false,
       {makeRect(0, h / 2, 3, 40), makeRect(w - 50, 0, 50, 20), makeRect(w / 3, h / 3, 1, 1)}},
      {false, {}},
      {false, {makeRect(w - 1, 0, 1, h)}},
      {true, {}},
      {false, {makeRect(w / 2 - 25, h - 20, 50, 20)}},
  };
}

// Draws `frame` of `screen` at `zoom` through the composer and the two-pass path: the
// composer's buffer, checked against the two-pass bytes, which go to `expected`.
lv::platform::PixelBufferRef composeAndCheck(Screen& screen, TwoPass& reference,
                                             LVCaptureComposer& composer, const Frame& frame,
                                             double zoom, std::vector<uint8_t>& expected) {
  for (const Rect& r : frame.dirty) screen.change(r);
  const std::vector<Rect> rects =
      frame.zoomChange ? std::vector<Rect>{makeRect(0, 0, screen.width, screen.height)}
                       : frame.dirty;
  const std::vector<Draw> draws = drawsOf(rects, zoom, screen.width, screen.height);
  expected = reference.frame(screen.opaqueView(), frame.zoomChange, draws);
  const Image image = screen.xView();
  composer.beginFrame(image);
  if (frame.zoomChange) composer.clear();
  for (const Draw& draw : draws) {
    if (!partOf(image, draw.source).isNull()) composer.drawPicture(draw.picture, draw.placed);
  }
  lv::platform::PixelBufferRef buffer = composer.pixelBuffer();
  EXPECT_TRUE(buffer);
  if (!buffer) return buffer;
  EXPECT_EQ(buffer->dataSize(), expected.size());
  EXPECT_EQ(firstDifference(buffer->baseAddress(), expected.data(), expected.size(), W * 2), "");
  return buffer;
}

// Whether `buffer` differs from the frame before (`previous`, made by the same composer) only
// in the rows it says changed, where it says so; counts in `told` the frames that say.
void expectChangesWithinTheirRows(const lv::platform::PixelBuffer& buffer,
                                  const lv::platform::PixelBufferRef& previous,
                                  const std::vector<uint8_t>& previousBytes, int* told) {
  const auto rows = buffer.changedRows();
  if (!previous || rows.since != previous->serial()) {
    EXPECT_TRUE(rows.since == 0 || !previous) << "changes told against another frame";
    return;
  }
  ++*told;
  ASSERT_LE(rows.top, rows.bottom);
  ASSERT_LE(rows.bottom, H);
  const size_t row = size_t(W) * 2;
  for (uint32_t y = 0; y < H; ++y) {
    if (y >= rows.top && y < rows.bottom) continue;
    ASSERT_EQ(std::memcmp(buffer.baseAddress() + y * row, previousBytes.data() + y * row, row), 0)
        << "row " << y << " changed outside the rows told, [" << rows.top << ", " << rows.bottom
        << ")";
  }
}

// With `checkCanvas` the canvas is compared too after each frame that follows a whole picture:
// the composer brings it up to date from that later image of the display. Counts in `told` the
// frames that told which rows changed.
void runCase(const Case& c, double secondZoom, bool checkCanvas = false, int* told = nullptr) {
  SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " zoom " +
               std::to_string(c.zoom) + " then " + std::to_string(secondZoom) + ", " +
               lv::platform::nameOf(lv::platform::cpuLevel()));
  Screen screen(c.width, c.height);
  TwoPass reference;
  LVCaptureComposer composer(W, H);
  ASSERT_TRUE(composer.isValid());
  double zoom = c.zoom;
  int index = 0;
  bool afterWholePicture = false;
  // Frames still held by readers (a varying number), with the bytes they had when made: frames
  // written over older ones must never be ones that are held.
  std::deque<std::pair<lv::platform::PixelBufferRef, std::vector<uint8_t>>> held;
  lv::platform::PixelBufferRef previous;
  std::vector<uint8_t> previousBytes;
  int toldHere = 0;
  if (!told) told = &toldHere;
  for (const Frame& frame : framesFor(c.width, c.height)) {
    SCOPED_TRACE("frame " + std::to_string(index++));
    if (frame.zoomChange && index > 1) zoom = secondZoom;
    std::vector<uint8_t> expected;
    const lv::platform::PixelBufferRef buffer =
        composeAndCheck(screen, reference, composer, frame, zoom, expected);
    if (::testing::Test::HasFailure()) return;
    if (buffer.get() != previous.get())
      expectChangesWithinTheirRows(*buffer, previous, previousBytes, told);
    if (::testing::Test::HasFailure()) return;
    previous = buffer;
    previousBytes = expected;
    if (checkCanvas && afterWholePicture) {
      ASSERT_EQ(
          firstDifference(composer.canvas().pixels(), reference.canvas(), size_t(W) * H * 4, W * 4),
          "");
    }
    held.emplace_back(buffer, expected);
    while (held.size() > size_t(index % 4)) {
      EXPECT_EQ(std::memcmp(held.front().first->baseAddress(), held.front().second.data(),
                            held.front().second.size()),
                0);
      held.pop_front();
    }
    afterWholePicture = frame.zoomChange || (frame.dirty.size() == 1 &&
                                             frame.dirty[0] == makeRect(0, 0, c.width, c.height));
    composer.endFrame();
  }
  // The canvas, brought up to date on demand, is the two-pass canvas too (alpha included).
  composer.beginFrame(screen.xView());
  const uint8_t* canvas = composer.canvas().pixels();
  EXPECT_EQ(firstDifference(canvas, reference.canvas(), size_t(W) * H * 4, W * 4), "");
  composer.endFrame();
}

// Whole- and half-pixel places, pictures wider than the frame, odd display sizes, a display
// that is not scaled, one that is enlarged.
const Case kCases[] = {
    {1920, 1080, 100}, {1920, 1080, 95},  {1920, 1080, 70}, {2880, 1800, 95}, {1366, 768, 100},
    {2560, 1080, 100}, {2560, 1080, 95},  {1281, 721, 100}, {1023, 767, 95},  {1280, 720, 100},
    {800, 600, 100},   {3440, 1440, 100}, {1279, 719, 90},
};

TEST(CaptureComposer, FramesMatchTheTwoPassPathByteForByte) {
  // The frames patched from the one before tell their rows (checked against the frame before);
  // a frame resampled straight into its block tells none.
  int told = 0;
  for (const Case& c : kCases) runCase(c, c.zoom == 95 ? 70 : 95, false, &told);
  EXPECT_GE(told, int(std::size(kCases)));
}

TEST(CaptureComposer, CanvasMatchesWhenBroughtUpToDateLater) {
  for (const Case& c : kCases) runCase(c, c.zoom == 95 ? 70 : 95, true);
}

TEST(CaptureComposer, FramesMatchOnEveryCpuLevel) {
  for (CpuLevel level : {CpuLevel::plain, CpuLevel::sse2, CpuLevel::avx2}) {
    if (level > lv::platform::supportedCpuLevel()) continue;
    lv::platform::ScopedCpuLevel limited(level);
    for (const Case& c : {Case{1920, 1080, 100}, Case{1366, 768, 100}, Case{1023, 767, 95}}) {
      runCase(c, 95);
    }
  }
}

// A reader that holds a frame for longer than the composer remembers changes gives its block
// back holding a frame from before every remembered one: the next frame in that block must not
// be patched with the remembered changes alone, which would leave the earlier ones stale.
TEST(CaptureComposer, ABlockHeldLongerThanTheHistoryIsBroughtUpToDateWhole) {
  Screen screen(1920, 1080);
  TwoPass reference;
  LVCaptureComposer composer(W, H);
  std::vector<uint8_t> expected;
  lv::platform::PixelBufferRef slowReader =
      composeAndCheck(screen, reference, composer, {true, {}}, 100, expected);
  // Nine more frames, each in a block of its own (a fast reader holds each), each changing a
  // place no other frame changes.
  std::vector<lv::platform::PixelBufferRef> held;
  for (int frame = 1; frame <= 9; ++frame) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    composer.endFrame();
    held.push_back(composeAndCheck(screen, reference, composer,
                                   {false, {makeRect(frame * 150, 300, 30, 30)}}, 100, expected));
  }
  composer.endFrame();
  // The slow reader lets go: its block, nine frames old, is the only one free.
  const uint8_t* oldBlock = slowReader->baseAddress();
  slowReader.reset();
  const lv::platform::PixelBufferRef next = composeAndCheck(
      screen, reference, composer, {false, {makeRect(1700, 900, 30, 30)}}, 100, expected);
  EXPECT_EQ(next->baseAddress(), oldBlock);
  composer.endFrame();
}

TEST(CaptureComposer, FrameIsMadeOncePerFrameAndUnchangedFramesAreShared) {
  Screen screen(1920, 1080);
  LVCaptureComposer composer(W, H);
  composer.beginFrame(screen.xView());
  composer.clear();
  composer.draw(screen.xView(), makeRect(0, 0, W, H));
  const auto first = composer.pixelBuffer();
  EXPECT_EQ(composer.pixelBuffer().get(), first.get());
  composer.endFrame();
  // Nothing drawn: the same immutable frame again.
  composer.beginFrame(screen.xView());
  EXPECT_EQ(composer.pixelBuffer().get(), first.get());
  composer.endFrame();
  // A change makes a new buffer and leaves the one handed out as it was.
  const std::vector<uint8_t> before(first->baseAddress(), first->baseAddress() + first->dataSize());
  screen.change(makeRect(0, 0, 30, 30));
  composer.beginFrame(screen.xView());
  composer.draw(partOf(screen.xView(), makeRect(0, 0, 30, 30)), makeRect(0, 700, 20, 20));
  const auto second = composer.pixelBuffer();
  EXPECT_NE(second.get(), first.get());
  EXPECT_EQ(std::memcmp(first->baseAddress(), before.data(), before.size()), 0);
  EXPECT_NE(std::memcmp(second->baseAddress(), before.data(), before.size()), 0);
  composer.endFrame();
}

TEST(CaptureComposer, FramesOutliveTheComposerThatPooledThem) {
  Screen screen(1920, 1080);
  lv::platform::PixelBufferRef kept;
  std::vector<uint8_t> bytes;
  {
    LVCaptureComposer composer(W, H);
    composer.beginFrame(screen.xView());
    composer.clear();
    composer.draw(screen.xView(), makeRect(0, 0, W, H));
    kept = composer.pixelBuffer();
    composer.endFrame();
    bytes.assign(kept->baseAddress(), kept->baseAddress() + kept->dataSize());
  }
  // The block goes back to a pool whose owner is gone: it is simply freed then.
  EXPECT_EQ(std::memcmp(kept->baseAddress(), bytes.data(), bytes.size()), 0);
  kept.reset();
}

}  // namespace
