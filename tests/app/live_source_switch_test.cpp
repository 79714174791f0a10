// The live source pulled by the tick, over scripted streams: display switches, unchanged
// displays, a display whose size changes, the zoom of a new capture.
#include <gtest/gtest.h>
#include <libyuv.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "LVFrameRenderer/LVScreenCaptureFrameRenderer.h"
#include "platform/display/display_stream.h"
#include "platform/display/window_stream.h"

namespace {

using lv::platform::DisplayStreamFrameStatus;
using lv::platform::PixelBuffer;
using lv::platform::PixelBufferRef;

// Each display is one colour at a size; its stream gives the whole image at the first call and
// after each change the test makes, and nothing changed otherwise. Counts what it was asked.
class ScriptedSource : public lv::platform::DisplayStreamSource {
 public:
  struct Display {
    uint32_t rgb = 0;
    int width = 64;
    int height = 36;
    bool changed = true;  // the next call gives the whole image
    int calls = 0;        // copyNewestFrame
    int streams = 0;      // made for it
  };
  std::map<uint32_t, Display> displays;

  lv::platform::Size displayPixelSize(uint32_t display) override {
    const Display& d = displays.at(display);
    return {double(d.width), double(d.height)};
  }
  std::unique_ptr<lv::platform::DisplayStream> createDisplayStream(
      uint32_t display, const lv::platform::DisplayStreamProperties&) override {
    ++displays.at(display).streams;
    return std::make_unique<Stream>(displays.at(display));
  }

 private:
  class Stream : public lv::platform::DisplayStream {
   public:
    explicit Stream(Display& display) : mDisplay(display) {}
    void copyNewestFrame(lv::platform::DisplayStreamFrame& frame) override {
      ++mDisplay.calls;
      frame.dirtyRects.clear();
      if (mDisplay.changed || mInvalid) {
        mPixels.resize(size_t(mDisplay.width) * mDisplay.height * 4);
        for (size_t i = 0; i < mPixels.size(); i += 4) {
          const uint32_t bgra = 0xff000000u | mDisplay.rgb;
          std::memcpy(mPixels.data() + i, &bgra, 4);
        }
        frame.status = DisplayStreamFrameStatus::frameComplete;
        frame.dirtyRects.push_back(lv::platform::makeRect(0, 0, mDisplay.width, mDisplay.height));
        mDisplay.changed = false;
        mInvalid = false;
      } else {
        frame.status = DisplayStreamFrameStatus::frameIdle;
      }
      frame.image = {lv::platform::DisplayImageFormat::bgrx, mPixels.data(), mDisplay.width * 4,
                     mDisplay.width, mDisplay.height};
    }
    void invalidate() override { mInvalid = true; }

   private:
    Display& mDisplay;
    std::vector<uint8_t> mPixels;
    bool mInvalid = false;
  };
};

// Windows as the scripted displays of their own source, by window number; a window that is
// closed ends its stream (stopped at every later call) and gets no new one.
class ScriptedWindows : public lv::platform::WindowStreamSource {
 public:
  ScriptedSource windows;
  std::map<uint32_t, bool> closed;

  std::vector<lv::platform::ShareableWindow> shareableWindows() override { return {}; }
  std::string unavailableReason() override { return {}; }
  std::optional<lv::platform::ShareableWindow> findWindow(const std::string&) override {
    return std::nullopt;
  }
  std::unique_ptr<lv::platform::DisplayStream> createWindowStream(
      lv::platform::WindowID window, const lv::platform::DisplayStreamProperties& p) override {
    if (closed[window]) return nullptr;
    return std::make_unique<Stream>(windows.createDisplayStream(window, p), closed[window]);
  }

 private:
  class Stream : public lv::platform::DisplayStream {
   public:
    Stream(std::unique_ptr<lv::platform::DisplayStream> content, bool& closed)
        : mContent(std::move(content)), mClosed(closed) {}
    void copyNewestFrame(lv::platform::DisplayStreamFrame& frame) override {
      if (mClosed) {
        frame.status = DisplayStreamFrameStatus::stopped;
        return;
      }
      mContent->copyNewestFrame(frame);
    }
    void invalidate() override { mContent->invalidate(); }

   private:
    std::unique_ptr<lv::platform::DisplayStream> mContent;
    bool& mClosed;
  };
};

int lumaOf(uint32_t rgb) {
  const uint8_t bgra[8] = {uint8_t(rgb), uint8_t(rgb >> 8), uint8_t(rgb >> 16), 255,
                           uint8_t(rgb), uint8_t(rgb >> 8), uint8_t(rgb >> 16), 255};
  uint8_t yuy2[4];
  libyuv::ARGBToYUY2(bgra, 8, yuy2, 4, 2, 1);
  return yuy2[0];
}

using Renderer = LVScreenCaptureFrameRenderer<1280, 720>;

// One live tick's frame: the capture draws what changed, then the latest frame is taken.
PixelBufferRef tick(Renderer& renderer) {
  renderer.captureLatestFrame();
  PixelBufferRef frame;
  renderer.accessLatestPixelBuffer(
      [&](PixelBuffer* buffer) { frame = PixelBufferRef::retaining(buffer); });
  return frame;
}

int lumaAt(const PixelBuffer& frame, int x, int row) {
  return frame.baseAddress()[size_t(row) * frame.bytesPerRow() + size_t(x) * 2];
}

class LiveSource : public ::testing::Test {
 protected:
  void SetUp() override {
    source->displays[1].rgb = 0xd02020;
    source->displays[2].rgb = 0x2020d0;
  }
  std::shared_ptr<ScriptedSource> source = std::make_shared<ScriptedSource>();
};

TEST_F(LiveSource, ADisplaySwitchShowsTheNewDisplayAtTheNextTickAndNeverTheOldOneAgain) {
  Renderer renderer(source);
  renderer.startForDisplayID(1);
  PixelBufferRef first = tick(renderer);
  ASSERT_TRUE(first);
  EXPECT_NEAR(lumaAt(*first, 640, 360), lumaOf(0xd02020), 3);

  renderer.startForDisplayID(2);
  for (int i = 0; i < 3; ++i) {
    PixelBufferRef frame = tick(renderer);
    ASSERT_TRUE(frame);
    EXPECT_NEAR(lumaAt(*frame, 640, 360), lumaOf(0x2020d0), 3) << "tick " << i;
  }
  EXPECT_EQ(source->displays[1].streams, 1);
  renderer.stop();
}

// A tick with nothing changed hands out the frame it has: no drawing, no conversion, the same
// buffer; a change gives a new one.
TEST_F(LiveSource, AnUnchangedDisplayCostsNoPixelWork) {
  Renderer renderer(source);
  renderer.startForDisplayID(1);
  PixelBufferRef first = tick(renderer);
  PixelBufferRef second = tick(renderer);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(source->displays[1].calls, 2);  // asked at both ticks

  source->displays[1].rgb = 0x20d020;
  source->displays[1].changed = true;
  PixelBufferRef changed = tick(renderer);
  EXPECT_NE(changed.get(), first.get());
  EXPECT_NEAR(lumaAt(*changed, 640, 360), lumaOf(0x20d020), 3);

  // Told that the display is to be read whole again (after idle ticks), it draws all of it.
  renderer.invalidate();
  PixelBufferRef whole = tick(renderer);
  EXPECT_NE(whole.get(), changed.get());
  renderer.stop();
}

// A display whose mode changes goes on at its new size: the whole picture is drawn again for
// the new aspect (a 4:3 picture has black margins in the 16:9 frame).
TEST_F(LiveSource, ADisplayThatChangesItsSizeIsDrawnWholeAtTheNewSize) {
  Renderer renderer(source);
  renderer.setZoomValue(100);
  renderer.startForDisplayID(1);
  PixelBufferRef wide = tick(renderer);
  ASSERT_TRUE(wide);
  EXPECT_NEAR(lumaAt(*wide, 20, 360), lumaOf(0xd02020), 3);

  ScriptedSource::Display& display = source->displays[1];
  display.width = 48;  // 4:3: 960 x 720 in the frame, 160 columns of black each side
  display.height = 36;
  display.changed = true;
  PixelBufferRef narrow = tick(renderer);
  ASSERT_TRUE(narrow);
  EXPECT_EQ(lumaAt(*narrow, 20, 360), lumaOf(0x000000));
  EXPECT_NEAR(lumaAt(*narrow, 640, 360), lumaOf(0xd02020), 3);
  renderer.stop();
}

TEST_F(LiveSource, TheFirstFrameOfANewCaptureIsDrawnAtTheKeptZoom) {
  Renderer renderer(source);
  renderer.setZoomValue(70);  // before the capture: 896 x 504 at (192, 108)
  renderer.startForDisplayID(1);
  PixelBufferRef frame = tick(renderer);
  ASSERT_TRUE(frame);
  EXPECT_EQ(lumaAt(*frame, 100, 360), lumaOf(0x000000)) << "the first frame is drawn at 100 %";
  EXPECT_NEAR(lumaAt(*frame, 640, 360), lumaOf(0xd02020), 3);
  renderer.stop();
}

// A window is captured as a display is: scaled with its aspect kept at the zoom, followed when
// it changes its size, and it ends when it closes; the display shared before it is left at once.
TEST_F(LiveSource, AWindowIsCapturedLikeADisplayUntilItCloses) {
  auto windows = std::make_shared<ScriptedWindows>();
  ScriptedSource::Display& window = windows->windows.displays[0x400001];
  window = {0x20d020, 40, 60};  // portrait: 480 x 720 at zoom 100, 400 columns of black each side
  Renderer renderer(source, windows);
  renderer.setZoomValue(100);
  renderer.startForDisplayID(1);
  ASSERT_TRUE(tick(renderer));

  renderer.startFor(LVCaptureTarget::window(0x400001));
  EXPECT_EQ(renderer.currentTarget(), LVCaptureTarget::window(0x400001));
  EXPECT_EQ(renderer.currentDisplayID(), 0u) << "a window is no display";
  PixelBufferRef portrait = tick(renderer);
  ASSERT_TRUE(portrait);
  EXPECT_EQ(lumaAt(*portrait, 390, 360), lumaOf(0x000000)) << "the display is gone from the frame";
  EXPECT_NEAR(lumaAt(*portrait, 410, 360), lumaOf(0x20d020), 3);
  EXPECT_NEAR(lumaAt(*portrait, 870, 360), lumaOf(0x20d020), 3);
  EXPECT_EQ(lumaAt(*portrait, 890, 360), lumaOf(0x000000));

  // Wider, at the next tick, and a new zoom: 4:3 at 50 %, 480 x 360 centred.
  window.width = 60;
  window.height = 45;
  window.changed = true;
  renderer.setZoomValue(50);
  PixelBufferRef wide = tick(renderer);
  ASSERT_TRUE(wide);
  EXPECT_EQ(lumaAt(*wide, 390, 360), lumaOf(0x000000));
  EXPECT_NEAR(lumaAt(*wide, 410, 360), lumaOf(0x20d020), 3);
  EXPECT_NEAR(lumaAt(*wide, 640, 190), lumaOf(0x20d020), 3);
  EXPECT_EQ(lumaAt(*wide, 640, 170), lumaOf(0x000000));
  EXPECT_TRUE(renderer.hasDisplayToCapture());
  EXPECT_FALSE(renderer.targetHasEnded());

  windows->closed[0x400001] = true;
  renderer.captureLatestFrame();
  EXPECT_TRUE(renderer.targetHasEnded());
  EXPECT_TRUE(renderer.endedTargetHadStarted());
  EXPECT_FALSE(renderer.hasDisplayToCapture()) << "the idle picture goes out until a fall-back";
  EXPECT_EQ(renderer.currentTarget(), LVCaptureTarget::window(0x400001));

  // A window closed before its capture could start: nothing to capture from the start.
  renderer.startForDisplayID(1);
  EXPECT_FALSE(renderer.targetHasEnded());
  renderer.startFor(LVCaptureTarget::window(0x400001));
  EXPECT_TRUE(renderer.targetHasEnded());
  EXPECT_FALSE(renderer.endedTargetHadStarted());
  renderer.stop();
  EXPECT_EQ(renderer.currentTarget(), LVCaptureTarget{});
}

}  // namespace
