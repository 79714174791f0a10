#include "core/RenderTick.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "LVFrameRenderer/SingleFrameRenderer.h"

namespace {

using lv::platform::Canvas;
using lv::platform::makeRect;
using lv::platform::PixelBuffer;
using lv::platform::PixelBufferRef;

constexpr unsigned W = 1280;
constexpr unsigned H = 720;

class UniformRenderer : public SingleFrameRenderer<W, H> {
 public:
  explicit UniformRenderer(double level) : mLevel(level) {}
  // Refreshes must end while this class still exists: drawRect reads mLevel, and after this
  // destructor neither the override nor the field may be used.
  ~UniformRenderer() override { finishRefreshes(); }

 protected:
  void drawRect(Canvas& canvas) override {
    canvas.fillRect(makeRect(0, 0, W, H), mLevel, mLevel, mLevel);
  }

 private:
  double mLevel;
};

// Stands in for live capture: a captured frame, or none yet; counts what the ticks ask of it.
class CapturedFrame {
 public:
  PixelBufferRef frame;
  bool capturing = true;  // a display is being captured
  int captures = 0;
  int invalidations = 0;
  void captureLatestFrame() { ++captures; }
  void invalidate() { ++invalidations; }
  bool hasDisplayToCapture() const { return capturing; }
  bool accessLatestPixelBuffer(const std::function<void(PixelBuffer*)>& handler) {
    if (!frame) return false;
    handler(frame.get());
    return true;
  }
};

class RecordingSink {
 public:
  std::vector<PixelBufferRef> submitted;
  std::vector<PixelBufferRef> repeated;
  bool repeats = true;  // whether it can tell its readers at once
  bool submitLatestPixelBuffer(PixelBuffer* buffer) {
    submitted.push_back(PixelBufferRef::retaining(buffer));
    return true;
  }
  bool repeatPixelBufferWithoutWaiting(PixelBuffer* buffer) {
    if (repeats) repeated.push_back(PixelBufferRef::retaining(buffer));
    return repeats;
  }
};

struct RenderTickTest : ::testing::Test {
  UniformRenderer idle{0.0};
  UniformRenderer liveRenderer{1.0};
  CapturedFrame live;
  lv::RenderTickMemory memory;
  RecordingSink sink;

  // The pointer leaves the handler without a reference of its own, so callers only compare it or
  // retain it at once.
  PixelBuffer* liveFrame() {
    PixelBuffer* result = nullptr;
    liveRenderer.accessLatestPixelBuffer([&](PixelBuffer* buffer) { result = buffer; });
    return result;
  }
  PixelBuffer* idleFrame() {
    PixelBuffer* result = nullptr;
    idle.accessLatestPixelBuffer([&](PixelBuffer* buffer) { result = buffer; });
    return result;
  }
};

TEST_F(RenderTickTest, SourceFollowsTheStateAndTheWorkOutsideSetting) {
  live.frame = PixelBufferRef::retaining(liveFrame());
  struct Case {
    RendererState state;
    bool workOutsideFaceTime;
    bool expectLive;
  };
  for (const Case c : {Case{RendererStateIdle, false, false}, Case{RendererStateIdle, true, true},
                       Case{RendererStateLive, false, true}, Case{RendererStateLive, true, true}}) {
    // Emptied for each case, so that index 0 is this case's frame; the memory carries over from
    // the case before.
    sink.submitted.clear();
    lv::renderTick(c.state, c.workOutsideFaceTime, idle, live, sink, memory);
    ASSERT_EQ(sink.submitted.size(), 1u);
    EXPECT_EQ(sink.submitted[0].get(), c.expectLive ? liveFrame() : idleFrame())
        << "state " << c.state << ", work outside " << c.workOutsideFaceTime;
  }
}

TEST_F(RenderTickTest, RetainsOnlyForTheSubmission) {
  live.frame = PixelBufferRef::retaining(liveFrame());
  const long before = live.frame->referenceCountForTesting();
  lv::renderTick(RendererStateLive, false, idle, live, sink, memory);
  EXPECT_EQ(live.frame->referenceCountForTesting(), before + 1);  // the sink's reference only
  // Dropping the sink's reference must bring the count back to where it began, so a reference
  // leaked by the tick would show here.
  sink.submitted.clear();
  EXPECT_EQ(live.frame->referenceCountForTesting(), before);
}

TEST_F(RenderTickTest, NoLiveFrameVendsNothing) {
  // Both ways to the live source are tried, the live state and the idle state with work outside,
  // while live.frame is still null.
  for (const bool workOutsideFaceTime : {false, true}) {
    testing::internal::CaptureStderr();
    lv::renderTick(workOutsideFaceTime ? RendererStateIdle : RendererStateLive, workOutsideFaceTime,
                   idle, live, sink, memory);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Vending empty frame...\n");
  }
  EXPECT_TRUE(sink.submitted.empty());
}

// No display to capture (none shared, the screen cast stopped): the idle picture, in a call
// too, with one line when it begins; live again once a display is captured.
TEST_F(RenderTickTest, WithNothingToCaptureTheIdlePictureGoesOutWithOneLine) {
  live.frame = PixelBufferRef::retaining(liveFrame());  // what the capture showed last
  live.capturing = false;
  testing::internal::CaptureStderr();
  lv::renderTick(RendererStateLive, false, idle, live, sink, memory);
  lv::renderTick(RendererStateLive, false, idle, live, sink, memory);
  lv::renderTick(RendererStateIdle, true, idle, live, sink, memory);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "No display is being captured: sending the idle picture\n");
  ASSERT_EQ(sink.submitted.size(), 3u);
  for (const PixelBufferRef& sent : sink.submitted) EXPECT_EQ(sent.get(), idleFrame());
  EXPECT_EQ(live.captures, 0);

  live.capturing = true;
  lv::renderTick(RendererStateLive, false, idle, live, sink, memory);
  EXPECT_EQ(sink.submitted.back().get(), liveFrame());
  EXPECT_EQ(live.invalidations, 1);  // the whole display, as after any idle tick
  live.capturing = false;
  testing::internal::CaptureStderr();
  lv::renderTick(RendererStateLive, false, idle, live, sink, memory);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "No display is being captured: sending the idle picture\n");
  EXPECT_EQ(sink.submitted.back().get(), idleFrame());
}

TEST_F(RenderTickTest, IdleTicksShareOneBufferUntilARefresh) {
  lv::renderTick(RendererStateIdle, false, idle, live, sink, memory);
  lv::renderTick(RendererStateIdle, false, idle, live, sink, memory);
  idle.setNeedsRefresh();
  // Without this wait the third tick could still be given the old buffer.
  idle.waitUntilRefreshed();  // made off the tick
  lv::renderTick(RendererStateIdle, false, idle, live, sink, memory);
  ASSERT_EQ(sink.submitted.size(), 3u);
  EXPECT_EQ(sink.submitted[0].get(), sink.submitted[1].get());
  EXPECT_NE(sink.submitted[1].get(), sink.submitted[2].get());
}

// Outside a call nothing is captured; the first live tick after idle ones takes the whole
// display, and each live tick lets the capture draw before its frame is taken.
TEST_F(RenderTickTest, OnlyLiveTicksCaptureAndTheFirstOneAfterIdleTakesTheWholeDisplay) {
  live.frame = PixelBufferRef::retaining(liveFrame());
  for (int i = 0; i < 3; ++i) lv::renderTick(RendererStateIdle, false, idle, live, sink, memory);
  EXPECT_EQ(live.captures, 0);
  for (int i = 0; i < 3; ++i) lv::renderTick(RendererStateLive, false, idle, live, sink, memory);
  EXPECT_EQ(live.captures, 3);
  EXPECT_EQ(live.invalidations, 1);
  lv::renderTick(RendererStateIdle, false, idle, live, sink, memory);
  // The idle tick before it ended the live run, so this one captures (3 + 1 = 4) and invalidates
  // again (1 + 1 = 2).
  lv::renderTick(RendererStateIdle, true, idle, live, sink, memory);  // shared outside a call
  EXPECT_EQ(live.captures, 4);
  EXPECT_EQ(live.invalidations, 2);
}

// Only a tick that would send the idle picture after an idle tick is done without waiting, and
// it leaves the memory as that tick would: the next live tick still takes the whole display.
TEST_F(RenderTickTest, OnlyAnIdleTickAfterAnIdleOneIsRepeatedWithoutWaiting) {
  live.frame = PixelBufferRef::retaining(liveFrame());
  EXPECT_FALSE(lv::repeatUnchangedIdleTick(RendererStateIdle, false, idle, sink, memory))
      << "before the idle picture's first frame";
  struct Case {
    RendererState state;
    bool workOutsideFaceTime;
    bool afterLive;  // the tick before sent a live frame
    bool sinkRepeats;
    bool expectRepeated;
  };
  const Case cases[] = {
      {RendererStateIdle, false, false, true, true},
      {RendererStateIdle, false, false, false, false},
      {RendererStateIdle, false, true, true, false},
      {RendererStateIdle, true, false, true, false},
      {RendererStateLive, false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "state " << c.state << ", work outside " << c.workOutsideFaceTime
                 << ", after live " << c.afterLive << ", sink repeats " << c.sinkRepeats);
    lv::renderTick(c.afterLive ? RendererStateLive : RendererStateIdle, false, idle, live, sink,
                   memory);
    sink.submitted.clear();
    sink.repeated.clear();
    sink.repeats = c.sinkRepeats;
    const int invalidations = live.invalidations;
    EXPECT_EQ(lv::repeatUnchangedIdleTick(c.state, c.workOutsideFaceTime, idle, sink, memory),
              c.expectRepeated);
    EXPECT_TRUE(sink.submitted.empty());
    if (c.expectRepeated) {
      ASSERT_EQ(sink.repeated.size(), 1u);
      EXPECT_EQ(sink.repeated[0].get(), idleFrame());
    }
    lv::renderTick(RendererStateLive, false, idle, live, sink, memory);
    EXPECT_EQ(live.invalidations, invalidations + (c.afterLive ? 0 : 1));
  }
}

}  // namespace
