#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LVFrameRenderer/LVIdleFrameRenderer.h"
#include "LVFrameRenderer/LVScreenCapture.h"
#include "LVFrameRenderer/LVScreenCaptureFrameRenderer.h"
#include "core/RenderTick.h"
#include "platform/display/display_services.h"
#include "platform/x11/x11_backend.h"
#include "private_x_server.h"
#include "stdout_tap.h"
#include "test_image.h"
#include "x_client.h"

static_assert(lv::LiveFrameSource<LVScreenCaptureFrameRenderer<1280, 720>>);
static_assert(lv::IdleFrameSource<LVIdleFrameRenderer<1280, 720>>);

namespace {

using lv::platform::PixelBuffer;
using lv::platform::PixelBufferRef;
using namespace std::chrono_literals;

constexpr int W = 1280;
constexpr int H = 720;
constexpr uint32_t kGrey = 0x808080;

// A canvas as the capture handed it over: pixel (x, row) with row 0 at the top.
struct Picture {
  std::vector<uint8_t> bytes;
  uint32_t at(int x, int row) const {
    const uint8_t* p = bytes.data() + size_t(row) * W * 4 + size_t(x) * 4;
    return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
  }
};

bool near(uint32_t a, uint32_t b, int tolerance = 2) {
  for (int shift : {0, 8, 16}) {
    if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > tolerance) return false;
  }
  return true;
}

// Pulls a capture as the clock does and keeps each canvas it draws; can leave a mark in the
// canvas once.
class CanvasRecorder {
 public:
  static constexpr int kMarkX = 1100;
  static constexpr int kMarkRow = 100;
  static constexpr uint32_t kMark = 0xFF00FF;

  explicit CanvasRecorder(LVScreenCapture<W, H>& capture) : mCapture(capture) {}

  // One tick's call of the capture: true when it drew a frame.
  bool pull() {
    return mCapture.captureFrame([this](LVCapturedFrame& frame) {
      lv::platform::Canvas& canvas = frame.canvas();
      uint8_t* pixels = canvas.pixels();
      mPictures.push_back(Picture{std::vector<uint8_t>(pixels, pixels + size_t(W) * H * 4)});
      if (mMarkNext) {
        // Drawn only by the test: it survives exactly as long as nothing redraws it.
        uint8_t* p = pixels + size_t(kMarkRow) * W * 4 + size_t(kMarkX) * 4;
        p[0] = 0xFF, p[1] = 0x00, p[2] = 0xFF, p[3] = 0xFF;
        cairo_surface_mark_dirty(canvas.surface());
        mMarkNext = false;
      }
    });
  }

  // Marks the canvas after the next frame.
  void markAfterNextFrame() { mMarkNext = true; }

  // Pulls until a frame after those seen so far satisfies `matches`.
  bool waitFor(const std::function<bool(const Picture&)>& matches,
               std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      pull();
      for (; mSeen < mPictures.size(); ++mSeen) {
        if (matches(mPictures[mSeen])) {
          ++mSeen;
          return true;
        }
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  }
  bool waitForFrame() {
    return waitFor([](const Picture&) { return true; });
  }
  // The newest frame and the one before it.
  Picture last() { return mPictures.at(mPictures.size() - 1); }
  Picture beforeLast() { return mPictures.at(mPictures.size() - 2); }

 private:
  LVScreenCapture<W, H>& mCapture;
  std::vector<Picture> mPictures;
  size_t mSeen = 0;
  bool mMarkNext = false;
};

// Records the streams a renderer creates and destroys, and what they give, around the real X
// source.
class RecordingSource : public lv::platform::DisplayStreamSource {
 public:
  explicit RecordingSource(std::shared_ptr<lv::platform::DisplayStreamSource> real)
      : mReal(std::move(real)) {}

  lv::platform::Size displayPixelSize(lv::platform::DisplayID display) override {
    return mReal->displayPixelSize(display);
  }
  std::unique_ptr<lv::platform::DisplayStream> createDisplayStream(
      lv::platform::DisplayID display,
      const lv::platform::DisplayStreamProperties& properties) override {
    note("create " + std::to_string(display));
    auto stream = mReal->createDisplayStream(display, properties);
    if (!stream) return nullptr;
    return std::make_unique<Recorded>(std::move(stream), display, *this);
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mMutex);
    return mEvents;
  }
  std::vector<lv::platform::DisplayStreamFrameStatus> statuses() {
    std::lock_guard lock(mMutex);
    return mStatuses;
  }
  bool sawStatus(lv::platform::DisplayStreamFrameStatus status) {
    std::lock_guard lock(mMutex);
    return std::find(mStatuses.begin(), mStatuses.end(), status) != mStatuses.end();
  }

 private:
  class Recorded : public lv::platform::DisplayStream {
   public:
    Recorded(std::unique_ptr<lv::platform::DisplayStream> stream, lv::platform::DisplayID display,
             RecordingSource& source)
        : mStream(std::move(stream)), mDisplay(display), mSource(source) {}
    ~Recorded() override { mSource.note("destroy " + std::to_string(mDisplay)); }
    void copyNewestFrame(lv::platform::DisplayStreamFrame& frame) override {
      mStream->copyNewestFrame(frame);
      std::lock_guard lock(mSource.mMutex);
      mSource.mStatuses.push_back(frame.status);
    }
    void invalidate() override { mStream->invalidate(); }

   private:
    std::unique_ptr<lv::platform::DisplayStream> mStream;
    lv::platform::DisplayID mDisplay;
    RecordingSource& mSource;
  };

  void note(const std::string& event) {
    std::lock_guard lock(mMutex);
    mEvents.push_back(event);
  }

  std::shared_ptr<lv::platform::DisplayStreamSource> mReal;
  std::mutex mMutex;
  std::vector<std::string> mEvents;
  std::vector<lv::platform::DisplayStreamFrameStatus> mStatuses;
};

struct Yuv {
  int y, u, v;
};

// What the conversion makes of a uniform colour.
Yuv yuvOf(uint32_t rgb) {
  const uint8_t bgra[8] = {uint8_t(rgb), uint8_t(rgb >> 8), uint8_t(rgb >> 16), 255,
                           uint8_t(rgb), uint8_t(rgb >> 8), uint8_t(rgb >> 16), 255};
  uint8_t yuy2[4];
  libyuv::ARGBToYUY2(bgra, 8, yuy2, 4, 2, 1);
  return {yuy2[0], yuy2[1], yuy2[3]};
}

Yuv sample(const PixelBuffer& buffer, int x, int row) {
  const uint8_t* pair =
      buffer.baseAddress() + size_t(row) * buffer.bytesPerRow() + size_t(x / 2) * 4;
  return {pair[(x % 2) * 2], pair[1], pair[3]};
}

// The frame as a picture under test-output/, for a person to look at; returns its path.
std::string keepFrame(const PixelBuffer& frame, const std::string& name) {
  std::vector<uint8_t> bgra(size_t(W) * H * 4);
  libyuv::YUY2ToARGB(frame.baseAddress(), int(frame.bytesPerRow()), bgra.data(), W * 4, W, H);
  return "the frame is in " + lv::testing::saveTestImage(name, bgra.data(), W, H, W * 4);
}

bool nearYuv(const Yuv& a, const Yuv& b) {
  return std::abs(a.y - b.y) <= 2 && std::abs(a.u - b.u) <= 2 && std::abs(a.v - b.v) <= 2;
}

class CaptureOnXServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.isRunning()) << "see " << server.log();
    if (!server.isXorg()) GTEST_SKIP() << "needs Xorg with the dummy driver (root)";
    client = std::make_unique<lv::testing::XClient>(server.display());
    ASSERT_TRUE(client->isConnected());
    client->setRootBackground(kGrey);
    // Out of the way, unless a test moves it.
    client->warpPointer(1919, 1079);
    source = lv::platform::x11::connectDisplayStreamSource(server.display());
    services = lv::platform::x11::connectDisplayServices(server.display());
    ASSERT_TRUE(source && services);
    mainDisplay = services->mainDisplay();
  }

  // The latest frame of the renderer.
  PixelBufferRef latest(LVScreenCaptureFrameRenderer<W, H>& renderer) {
    PixelBufferRef kept;
    renderer.accessLatestPixelBuffer(
        [&](PixelBuffer* buffer) { kept = PixelBufferRef::retaining(buffer); });
    return kept;
  }
  // Waits until the renderer's latest frame satisfies `matches`.
  PixelBufferRef waitForFrame(LVScreenCaptureFrameRenderer<W, H>& renderer,
                              const std::function<bool(const PixelBuffer&)>& matches) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      renderer.captureLatestFrame();  // as a live tick does
      PixelBufferRef frame = latest(renderer);
      if (frame && matches(*frame)) return frame;
      std::this_thread::sleep_for(20ms);
    }
    return {};
  }

  lv::testing::PrivateXServer server;
  std::unique_ptr<lv::testing::XClient> client;
  std::shared_ptr<lv::platform::DisplayStreamSource> source;
  std::shared_ptr<lv::platform::DisplayServices> services;
  lv::platform::DisplayID mainDisplay = 0;
};

TEST_F(CaptureOnXServer, AWindowAppearsAtItsPlaceWithItsColour) {
  const uint32_t red = 0xE01010;
  // Edges on the grid (multiples of 3 at zoom 100, of 30 at 95) land on whole frame pixels.
  client->createWindow(600, 300, 300, 150, red);
  LVScreenCaptureFrameRenderer<W, H> renderer(source);
  renderer.startForDisplayID(mainDisplay);
  EXPECT_EQ(renderer.currentDisplayID(), mainDisplay);

  // Zoom 100: scaled by 2/3 onto the whole frame.
  const Yuv inside = yuvOf(red);
  const Yuv outside = yuvOf(kGrey);
  PixelBufferRef frame = waitForFrame(
      renderer, [&](const PixelBuffer& f) { return nearYuv(sample(f, 500, 250), inside); });
  ASSERT_TRUE(frame) << "the window never showed";
  for (auto [x, row] : {std::pair{400, 200}, {599, 200}, {400, 299}, {599, 299}}) {
    EXPECT_TRUE(nearYuv(sample(*frame, x, row), inside))
        << x << ", " << row << "; " << keepFrame(*frame, "window-at-zoom-100.png");
  }
  for (auto [x, row] : {std::pair{398, 250}, {601, 250}, {500, 198}, {500, 301}, {5, 5}}) {
    EXPECT_TRUE(nearYuv(sample(*frame, x, row), outside))
        << x << ", " << row << "; " << keepFrame(*frame, "window-at-zoom-100.png");
  }

  // Zoom 95: 1216 x 684 with margins of 32 and 18; the window at 412...602, 208...303.
  renderer.setZoomValue(95);
  client->createWindow(0, 0, 30, 30, red);  // a change, so that a frame comes
  const Yuv black = yuvOf(0x000000);
  frame = waitForFrame(renderer, [&](const PixelBuffer& f) {
    return nearYuv(sample(f, 10, 360), black) && nearYuv(sample(f, 500, 250), inside);
  });
  ASSERT_TRUE(frame) << "no frame at zoom 95";
  EXPECT_TRUE(nearYuv(sample(*frame, 413, 209), inside))
      << keepFrame(*frame, "window-at-zoom-95.png");
  EXPECT_TRUE(nearYuv(sample(*frame, 601, 302), inside))
      << keepFrame(*frame, "window-at-zoom-95.png");
  EXPECT_TRUE(nearYuv(sample(*frame, 410, 250), outside))
      << keepFrame(*frame, "window-at-zoom-95.png");
  EXPECT_TRUE(nearYuv(sample(*frame, 40, 360), outside))
      << keepFrame(*frame, "window-at-zoom-95.png");
  EXPECT_TRUE(nearYuv(sample(*frame, 31, 360), black))
      << keepFrame(*frame, "window-at-zoom-95.png");
  EXPECT_TRUE(nearYuv(sample(*frame, 640, 16), black))
      << keepFrame(*frame, "window-at-zoom-95.png");
  EXPECT_TRUE(nearYuv(sample(*frame, 640, 19), outside))
      << keepFrame(*frame, "window-at-zoom-95.png");

  renderer.stop();
}

TEST_F(CaptureOnXServer, ASmallChangeRedrawsOnlyItsAlignedRectangle) {
  LVScreenCapture<W, H> capture(mainDisplay, source);
  CanvasRecorder recorder(capture);
  ASSERT_TRUE(recorder.waitForFrame());

  recorder.markAfterNextFrame();
  client->createWindow(300, 300, 50, 20, 0x2050F0);
  ASSERT_TRUE(recorder.waitFor([](const Picture& p) { return near(p.at(210, 205), 0x2050F0); }));

  // 50 x 20 at (900, 600): the source (900, 600, 51, 21) snapped to the grid of 3, drawn at
  // (600, 400, 34, 14).
  client->createWindow(900, 600, 50, 20, 0x20F050);
  ASSERT_TRUE(recorder.waitFor([](const Picture& p) { return near(p.at(610, 405), 0x20F050); }));
  const Picture before = recorder.beforeLast();
  const Picture after = recorder.last();
  EXPECT_EQ(after.at(CanvasRecorder::kMarkX, CanvasRecorder::kMarkRow), CanvasRecorder::kMark);
  int changed = 0;
  for (int row = 0; row < H; ++row) {
    for (int x = 0; x < W; ++x) {
      if (before.at(x, row) == after.at(x, row)) continue;
      if (x == CanvasRecorder::kMarkX && row == CanvasRecorder::kMarkRow) continue;
      ++changed;
      EXPECT_TRUE(x >= 600 && x < 634 && row >= 400 && row < 414) << x << ", " << row;
    }
  }
  EXPECT_GT(changed, 0);
}

TEST_F(CaptureOnXServer, AZoomChangeRedrawsTheWholePictureOnce) {
  LVScreenCapture<W, H> capture(mainDisplay, source);
  CanvasRecorder recorder(capture);
  ASSERT_TRUE(recorder.waitForFrame());
  EXPECT_TRUE(near(recorder.last().at(10, 360), kGrey));

  recorder.markAfterNextFrame();
  client->createWindow(300, 300, 30, 30, 0x2050F0);
  ASSERT_TRUE(recorder.waitForFrame());
  capture.setZoomValue(95);
  client->createWindow(600, 600, 30, 30, 0x2050F0);
  // The first complete frame at the new zoom: cleared, margins black, the mark gone.
  ASSERT_TRUE(recorder.waitFor([](const Picture& p) { return near(p.at(10, 360), 0); }));
  const Picture zoomed = recorder.last();
  EXPECT_NE(zoomed.at(CanvasRecorder::kMarkX, CanvasRecorder::kMarkRow), CanvasRecorder::kMark);
  EXPECT_TRUE(near(zoomed.at(40, 360), kGrey));
  EXPECT_TRUE(near(zoomed.at(640, 10), 0));

  // The next frame draws only what changed: a mark left now survives.
  recorder.markAfterNextFrame();
  client->createWindow(900, 300, 30, 30, 0x2050F0);
  ASSERT_TRUE(recorder.waitForFrame());
  client->createWindow(300, 900, 30, 30, 0x2050F0);
  ASSERT_TRUE(recorder.waitForFrame());
  EXPECT_EQ(recorder.last().at(CanvasRecorder::kMarkX, CanvasRecorder::kMarkRow),
            CanvasRecorder::kMark);
}

TEST_F(CaptureOnXServer, ThePointerIsDrawnWhereItIs) {
  LVScreenCapture<W, H> capture(mainDisplay, source);
  CanvasRecorder recorder(capture);
  ASSERT_TRUE(recorder.waitForFrame());

  // Something of the pointer near a frame position: a pixel far from the background.
  auto pointerNear = [](const Picture& p, int cx, int crow) {
    for (int row = crow - 2; row < crow + 14; ++row) {
      for (int x = cx - 2; x < cx + 14; ++x) {
        if (!near(p.at(x, row), kGrey, 40)) return true;
      }
    }
    return false;
  };
  client->warpPointer(960, 540);
  ASSERT_TRUE(recorder.waitFor([&](const Picture& p) { return pointerNear(p, 640, 360); }));
  client->warpPointer(300, 300);
  ASSERT_TRUE(recorder.waitFor([&](const Picture& p) { return pointerNear(p, 200, 200); }));
  // Where it was is background again.
  EXPECT_FALSE(pointerNear(recorder.last(), 640, 360));
}

// Every frame the capture makes (resampled straight into YUY2, or partly converted) is its
// canvas converted whole, and the canvas is opaque whatever X leaves in the fourth byte, with
// the pointer drawn in too.
TEST_F(CaptureOnXServer, FramesAreTheirCanvasConvertedWholeAndOpaque) {
  int frames = 0;
  std::vector<std::string> faults;
  const auto check = [&](LVCapturedFrame& frame) {
    // The frame first, as the renderer asks for it, then the canvas it must show.
    const PixelBufferRef buffer = frame.pixelBuffer();
    const uint8_t* canvas = frame.canvas().pixels();
    std::vector<uint8_t> expected(size_t(W) * H * 2);
    libyuv::ARGBToYUY2(canvas, W * 4, expected.data(), W * 2, W, H);
    std::string fault;
    if (!buffer || std::memcmp(buffer->baseAddress(), expected.data(), expected.size()) != 0) {
      fault = "frame " + std::to_string(frames) + " differs from its canvas";
    }
    for (size_t i = 3; i < size_t(W) * H * 4 && fault.empty(); i += 4) {
      if (canvas[i] != 255) fault = "frame " + std::to_string(frames) + " not opaque";
    }
    if (!fault.empty()) faults.push_back(fault);
    ++frames;
  };
  LVScreenCapture<W, H> capture(mainDisplay, source);
  // Pulls until one more frame has been drawn.
  auto nextFrame = [&] {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!capture.captureFrame(check)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  };
  ASSERT_TRUE(nextFrame());
  // The pointer over the picture, small windows, one over the whole display, zoom changes to a
  // whole-pixel and to a half-pixel place.
  client->warpPointer(961, 541);
  ASSERT_TRUE(nextFrame());
  client->createWindow(301, 299, 53, 21, 0x2050F0);
  ASSERT_TRUE(nextFrame());
  const xcb_window_t whole = client->createWindow(0, 0, 1920, 1080, 0x406080);
  ASSERT_TRUE(nextFrame());
  client->warpPointer(5, 1075);
  ASSERT_TRUE(nextFrame());
  for (double zoom : {95.0, 92.5}) {
    capture.setZoomValue(zoom);
    client->createWindow(1900, 0, 20, 20, 0xF02050);
    ASSERT_TRUE(nextFrame());
    client->warpPointer(int(zoom) * 10, 20);
    ASSERT_TRUE(nextFrame());
  }
  client->destroyWindow(whole);
  ASSERT_TRUE(nextFrame());
  EXPECT_EQ(faults, std::vector<std::string>{});
}

// A zoom change shows at the next tick, also while nothing on the display changes.
TEST_F(CaptureOnXServer, AZoomChangeOfAStillDisplayIsDrawnAtTheNextCall) {
  LVScreenCapture<W, H> capture(mainDisplay, source);
  CanvasRecorder recorder(capture);
  ASSERT_TRUE(recorder.waitForFrame());
  EXPECT_FALSE(recorder.pull());  // nothing changed: nothing drawn
  capture.setZoomValue(90);
  ASSERT_TRUE(recorder.pull());
  EXPECT_TRUE(near(recorder.last().at(10, 360), 0));  // a black margin now
  EXPECT_FALSE(recorder.pull());
}

TEST_F(CaptureOnXServer, EndsOnceWhenTheServerGoesAndIsDestroyedWithoutStoppingAgain) {
  std::signal(SIGPIPE, SIG_IGN);  // as lumivane does: writes to the dead server fail
  auto capture = std::make_unique<LVScreenCapture<W, H>>(mainDisplay, source);
  CanvasRecorder recorder(*capture);
  ASSERT_TRUE(recorder.waitForFrame());
  lv::test::StdoutTap out;
  ASSERT_EQ(server.run("kill -TERM " + std::to_string(server.pid())), 0);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (out.text().find("Stopped stream and released...") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    EXPECT_FALSE(recorder.pull());
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(out.waitFor("Stopped stream and released...", 1000ms)) << out.text();
  EXPECT_FALSE(recorder.pull());  // an ended capture draws nothing
  capture.reset();                // the stream has ended by itself: it is not stopped again
  EXPECT_TRUE(out.waitFor("Released mBitmapContext...", 5000ms)) << out.text();
  EXPECT_EQ(out.text().find("Stopped stream and released...",
                            out.text().find("Stopped stream and released...") + 1),
            std::string::npos)
      << "the stream was stopped twice";
}

TEST_F(CaptureOnXServer, StartsStopsAndSwitchesStreams) {
  ASSERT_EQ(server.run("xrandr --addmode DUMMY1 1280x720 && "
                       "xrandr --output DUMMY1 --mode 1280x720 --pos 1920x0"),
            0);
  std::vector<lv::platform::DisplayID> displays;
  ASSERT_TRUE(services->activeDisplays(10, displays));
  ASSERT_EQ(displays.size(), 2u);
  const std::string a = std::to_string(displays[0]);
  const std::string b = std::to_string(displays[1]);
  auto recording = std::make_shared<RecordingSource>(source);
  LVScreenCaptureFrameRenderer<W, H> renderer(recording);

  bool called = false;
  EXPECT_FALSE(renderer.accessLatestPixelBuffer([&](PixelBuffer*) { called = true; }));
  EXPECT_FALSE(called);

  renderer.startForDisplayID(displays[0]);
  renderer.startForDisplayID(displays[0]);  // already captured: nothing new
  ASSERT_TRUE(waitForFrame(renderer, [](const PixelBuffer&) { return true; }));
  renderer.startForDisplayID(displays[1]);
  EXPECT_EQ(renderer.currentDisplayID(), displays[1]);
  // The new stream runs before the old one stops.
  EXPECT_EQ(recording->events(),
            (std::vector<std::string>{"create " + a, "create " + b, "destroy " + a}));

  renderer.stop();
  EXPECT_EQ(renderer.currentDisplayID(), 0u);
  // The last frame stays, the same buffer at every access.
  PixelBufferRef first = latest(renderer);
  PixelBufferRef second = latest(renderer);
  ASSERT_TRUE(first);
  EXPECT_EQ(first.get(), second.get());

  // After a stop the same display starts a new capture.
  renderer.startForDisplayID(displays[1]);
  EXPECT_EQ(recording->events().size(), 5u);
  EXPECT_EQ(recording->events().back(), "create " + b);
  renderer.stop();
}

// What a tick sends is taken at that tick: a change made just before it is in its frame.
TEST_F(CaptureOnXServer, ATicksFrameShowsWhatChangedBeforeTheTick) {
  LVScreenCaptureFrameRenderer<W, H> renderer(source);
  renderer.setZoomValue(100);
  renderer.startForDisplayID(mainDisplay);
  ASSERT_TRUE(waitForFrame(renderer, [](const PixelBuffer&) { return true; }));
  for (const uint32_t colour : {0xE01010u, 0x10E010u, 0x1010E0u}) {
    client->createWindow(600, 300, 300, 150, colour);
    client->sync();  // on the screen now
    renderer.captureLatestFrame();
    const PixelBufferRef frame = latest(renderer);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(nearYuv(sample(*frame, 500, 250), yuvOf(colour)))
        << std::hex << colour << "; " << keepFrame(*frame, "tick-takes-the-change.png");
  }
  renderer.stop();
}

// A server that answers late (held by another client) holds the tick up, and nothing else:
// the tick then takes the newest picture.
TEST_F(CaptureOnXServer, ASlowServerDelaysTheTickAndNothingBreaks) {
  LVScreenCaptureFrameRenderer<W, H> renderer(source);
  renderer.setZoomValue(100);
  renderer.startForDisplayID(mainDisplay);
  ASSERT_TRUE(waitForFrame(renderer, [](const PixelBuffer&) { return true; }));
  lv::testing::XClient holder(server.display());
  const xcb_window_t window = holder.createWindow(600, 300, 300, 150, 0x30C060);
  holder.sync();
  xcb_grab_server(holder.connection());
  xcb_flush(holder.connection());
  auto tick = std::async(std::launch::async, [&] { renderer.captureLatestFrame(); });
  EXPECT_EQ(tick.wait_for(300ms), std::future_status::timeout);  // waits for its answer
  holder.fill(window, 0, 0, 300, 150, 0xC06030);
  xcb_ungrab_server(holder.connection());
  holder.sync();
  ASSERT_EQ(tick.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waitForFrame(renderer, [&](const PixelBuffer& f) {
    return nearYuv(sample(f, 500, 250), yuvOf(0xC06030));
  }));
  renderer.stop();
}

TEST_F(CaptureOnXServer, KeepsTheZoomForTheNextCapture) {
  LVScreenCaptureFrameRenderer<W, H> renderer(source);
  renderer.setZoomValue(70);  // not capturing: only kept
  renderer.startForDisplayID(mainDisplay);
  // 896 x 504 at zoom 70: margins of 192 and 108 columns and rows.
  const Yuv black = yuvOf(0), grey = yuvOf(kGrey);
  EXPECT_TRUE(waitForFrame(renderer, [&](const PixelBuffer& f) {
    return nearYuv(sample(f, 190, 360), black) && nearYuv(sample(f, 194, 360), grey) &&
           nearYuv(sample(f, 640, 106), black) && nearYuv(sample(f, 640, 110), grey);
  }));
  renderer.stop();
}

TEST_F(CaptureOnXServer, SurvivesADisplayThatIsGoneWhenItIsSelected) {
  LVScreenCaptureFrameRenderer<W, H> renderer(source);
  testing::internal::CaptureStderr();
  renderer.startForDisplayID(424242);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Could not create display stream"),
            std::string::npos);
  EXPECT_EQ(renderer.currentDisplayID(), 424242u);
  EXPECT_FALSE(latest(renderer));
  renderer.startForDisplayID(mainDisplay);
  EXPECT_TRUE(waitForFrame(renderer, [](const PixelBuffer&) { return true; }));
  renderer.stop();
}

TEST_F(CaptureOnXServer, KeepsTheLastFrameWhenItsDisplayGoesAway) {
  using Status = lv::platform::DisplayStreamFrameStatus;
  ASSERT_EQ(server.run("xrandr --addmode DUMMY1 1280x720 && "
                       "xrandr --output DUMMY1 --mode 1280x720 --pos 1920x0"),
            0);
  std::vector<lv::platform::DisplayID> displays;
  ASSERT_TRUE(services->activeDisplays(10, displays));
  ASSERT_EQ(displays.size(), 2u);
  const uint32_t green = 0x30C060;
  client->createWindow(1920, 0, 1280, 720, green);
  auto recording = std::make_shared<RecordingSource>(source);
  LVScreenCaptureFrameRenderer<W, H> renderer(recording);
  renderer.startForDisplayID(displays[1]);
  ASSERT_TRUE(waitForFrame(
      renderer, [&](const PixelBuffer& f) { return nearYuv(sample(f, 640, 360), yuvOf(green)); }));

  testing::internal::CaptureStderr();
  ASSERT_EQ(server.run("xrandr --output DUMMY1 --off"), 0);
  ASSERT_TRUE(waitForFrame(
      renderer, [&](const PixelBuffer&) { return recording->sawStatus(Status::frameBlank); }));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("went away"), std::string::npos);
  // The latest frame is its last picture, not a black or empty one.
  const PixelBufferRef kept = latest(renderer);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(nearYuv(sample(*kept, 640, 360), yuvOf(green)))
      << keepFrame(*kept, "display-gone.png");
  EXPECT_TRUE(nearYuv(sample(*kept, 5, 5), yuvOf(green))) << keepFrame(*kept, "display-gone.png");

  renderer.stop();  // a stream whose display is gone still ends once
  // After the blank status nothing but blank ones: no frame came from a display that is gone,
  // and the kept frame is still the one handed out.
  const std::vector<Status> statuses = recording->statuses();
  const auto blank = std::find(statuses.begin(), statuses.end(), Status::frameBlank);
  ASSERT_NE(blank, statuses.end());
  EXPECT_TRUE(std::all_of(blank, statuses.end(), [](Status s) { return s == Status::frameBlank; }));
  EXPECT_EQ(recording->events().back(), "destroy " + std::to_string(displays[1]));
  EXPECT_EQ(latest(renderer).get(), kept.get());
}

}  // namespace

namespace {

// A source whose displays have no pixels and that offers no streams: what no X server here
// shows (a monitor of zero size).
class NoPixels : public lv::platform::DisplayStreamSource {
 public:
  lv::platform::Size displayPixelSize(lv::platform::DisplayID) override { return {}; }
  std::unique_ptr<lv::platform::DisplayStream> createDisplayStream(
      lv::platform::DisplayID, const lv::platform::DisplayStreamProperties&) override {
    return nullptr;
  }
};

TEST(ScreenCapture, ADisplayOfZeroSizeGivesACaptureWithoutFrames) {
  testing::internal::CaptureStderr();
  int frames = 0;
  {
    LVScreenCapture<W, H> capture(7, std::make_shared<NoPixels>());
    capture.setZoomValue(95);
    for (int tick = 0; tick < 3; ++tick) {
      capture.captureFrame([&](LVCapturedFrame&) { ++frames; });
    }
  }
  EXPECT_EQ(frames, 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "[LVScreenCapture] Could not create display stream for displayID = 7"),
            std::string::npos);
}

}  // namespace
