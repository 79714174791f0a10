// The portal backend against the real xdg-desktop-portal and our test backend, on a private bus
// with PipeWire and WirePlumber of the test's own.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "platform/dispatch/main_queue.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/dispatch/thread_executor.h"
#include "platform/portal/portal_backend.h"
#include "platform/portal/portal_session_backend.h"
#include "platform/portal/screencast_portal.h"
#include "stdout_tap.h"
#include "support/portal_rig.h"
#include "support/test_picture.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using lv::platform::DisplayID;
using lv::platform::Rect;
using lv::platform::portal::PortalDisplay;
using lv::platform::portal::PortalSessionBackend;
using lv::platform::portal::PulledFrame;
using lv::platform::portal::RestoreTokenStore;
using lv::testing::eventually;
using lv::testing::PortalRig;
using lv::testing::PortalRigOptions;

constexpr auto kPatience = 30s;

// Every pixel of the frame as the test backend paints stream `stream`; the first that differs.
::testing::AssertionResult showsTestPicture(const PulledFrame& frame, int stream) {
  if (frame.status != PulledFrame::Status::complete && frame.status != PulledFrame::Status::idle) {
    return ::testing::AssertionFailure() << "no picture (status " << int(frame.status) << ")";
  }
  for (int y = 0; y < frame.height; ++y) {
    const uint8_t* row = frame.pixels + y * frame.bytesPerRow;
    for (int x = 0; x < frame.width; ++x) {
      const lv::test::TestColour expected = lv::test::testPictureColour(stream, x, y);
      const lv::test::TestColour got{row[x * 4], row[x * 4 + 1], row[x * 4 + 2]};
      if (!(got == expected)) {
        return ::testing::AssertionFailure()
               << "pixel (" << x << ", " << y << ") is B,G,R " << int(got.blue) << ","
               << int(got.green) << "," << int(got.red) << ", not " << int(expected.blue) << ","
               << int(expected.green) << "," << int(expected.red);
      }
    }
  }
  return ::testing::AssertionSuccess();
}

uint32_t rgbAt(const PulledFrame& frame, int x, int y) {
  const uint8_t* p = frame.pixels + y * frame.bytesPerRow + x * 4;
  return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

bool covers(const std::vector<lv::platform::Box>& boxes, const lv::platform::Box& box) {
  return std::any_of(boxes.begin(), boxes.end(), [&](const lv::platform::Box& cover) {
    return lv::platform::intersection(cover, box) == box;
  });
}

class PortalSessionTest : public ::testing::Test {
 protected:
  explicit PortalSessionTest(PortalRigOptions options = {}) : mOptions(std::move(options)) {}

  void SetUp() override {
    rig = std::make_unique<PortalRig>(mOptions);
    ASSERT_EQ(rig->problem(), "");
    lv::platform::startSharedWorkerPool();
    lv::platform::bindMainQueue(&mainQueue);
    errors = std::make_unique<lv::test::StdoutTap>(2);
  }

  void TearDown() override {
    backend.reset();
    const std::string logged = errors ? errors->text() : std::string();
    errors.reset();
    mainQueue.drain();
    lv::platform::bindMainQueue(nullptr);
    if (HasFailure()) {
      std::printf("--- logged:\n%s--- backend:\n%s\n", logged.c_str(),
                  rig->backendOutput().c_str());
    }
    rig.reset();
  }

  RestoreTokenStore tokens() const { return RestoreTokenStore(RestoreTokenStore::defaultPath()); }

  void startBackend() { backend = PortalSessionBackend::start(tokens()); }

  bool waitForDisplays(size_t count) {
    return eventually([&] { return backend->displays().size() == count; }, kPatience);
  }

  struct AttachedDisplay {
    DisplayID id = 0;
    std::shared_ptr<lv::platform::portal::FrameStore> store;  // null when it showed nothing
  };

  // Starts the backend and attaches display `index` of the test portal's two, once its first
  // picture (`width` x `height`) is in `frame`.
  AttachedDisplay startAndAttach(size_t index, int width, int height, PulledFrame& frame) {
    startBackend();
    if (!waitForDisplays(2)) {
      ADD_FAILURE() << "the portal's two displays never came";
      return {};
    }
    AttachedDisplay display{backend->displays()[index].id, nullptr};
    display.store = backend->attach(display.id);
    if (!pullPicture(*display.store, frame, width, height)) {
      ADD_FAILURE() << "display " << index << " showed no " << width << "x" << height << " picture";
      display.store.reset();
    }
    return display;
  }

  // Pulls until the frame has a picture of the given size (the stream may still negotiate).
  bool pullPicture(lv::platform::portal::FrameStore& store, PulledFrame& frame, int width,
                   int height) {
    return eventually(
        [&] {
          store.pull(frame);
          return frame.status == PulledFrame::Status::complete && frame.width == width &&
                 frame.height == height;
        },
        kPatience);
  }

  // Pulls until (x, y) is blue; returns what the complete pulls on the way said had changed.
  std::vector<lv::platform::Box> pullUntilBlueAt(lv::platform::portal::FrameStore& store,
                                                 PulledFrame& frame, int x, int y) {
    std::vector<lv::platform::Box> changed;
    const bool blue = eventually(
        [&] {
          store.pull(frame);
          if (frame.status == PulledFrame::Status::complete) {
            changed.insert(changed.end(), frame.dirty.begin(), frame.dirty.end());
          }
          return frame.pixels && rgbAt(frame, x, y) == 0x0000ffu;
        },
        kPatience);
    EXPECT_TRUE(blue) << "(" << x << ", " << y << ") never turned blue";
    return changed;
  }

  PortalRigOptions mOptions;
  std::unique_ptr<PortalRig> rig;
  lv::platform::ThreadExecutor mainQueue;
  std::unique_ptr<lv::test::StdoutTap> errors;
  std::shared_ptr<PortalSessionBackend> backend;
};

TEST_F(PortalSessionTest, ListsTheChosenDisplaysInThePortalsOrderAndAsksOnceForAll) {
  startBackend();
  ASSERT_TRUE(waitForDisplays(2));
  const auto displays = backend->displays();
  EXPECT_EQ(displays[0].bounds, lv::platform::makeRect(0, 0, 1280, 720));
  EXPECT_EQ(displays[1].bounds, lv::platform::makeRect(1280, 0, 800, 600));
  EXPECT_TRUE(displays[0].isMain);
  EXPECT_FALSE(displays[1].isMain);
  EXPECT_NE(displays[0].id, lv::platform::kNoDisplay);
  EXPECT_NE(displays[1].id, lv::platform::kNoDisplay);
  EXPECT_NE(displays[0].id, displays[1].id);
  // Monitors, all of them at once, the pointer embedded, kept until revoked.
  EXPECT_EQ(rig->eventCount("SelectSources types=1 multiple=1 cursor_mode=2 persist_mode=2 "
                            "restore=no"),
            1)
      << rig->backendOutput();
  EXPECT_EQ(rig->eventCount("chooser"), 1);
}

struct FormatCase {
  const char* format;
  int extraStride;
};

class PortalFormatTest : public PortalSessionTest,
                         public ::testing::WithParamInterface<FormatCase> {
 protected:
  PortalFormatTest()
      : PortalSessionTest(PortalRigOptions{
            {"--stream", std::string("640x360@0,0/") + GetParam().format}, true}) {}
};

TEST_P(PortalFormatTest, DeliversThePicturePixelExactInBlueGreenRedOrder) {
  startBackend();
  ASSERT_TRUE(waitForDisplays(1));
  const DisplayID id = backend->displays()[0].id;
  if (GetParam().extraStride) {
    ASSERT_EQ(rig->command("stride 0 " + std::to_string(GetParam().extraStride)), "ok");
  }
  auto store = backend->attach(id);
  PulledFrame frame;
  ASSERT_TRUE(pullPicture(*store, frame, 640, 360));
  EXPECT_TRUE(showsTestPicture(frame, 0));
  ASSERT_EQ(frame.dirty.size(), 1u);
  EXPECT_EQ(frame.dirty[0], (lv::platform::Box{0, 0, 640, 360}));
  backend->detach(id);
}

INSTANTIATE_TEST_SUITE_P(Formats, PortalFormatTest,
                         ::testing::Values(FormatCase{"BGRx", 0}, FormatCase{"BGRA", 0},
                                           FormatCase{"RGBx", 0}, FormatCase{"RGBA", 0},
                                           FormatCase{"BGRx", 64}, FormatCase{"RGBx", 12}),
                         [](const auto& info) {
                           return std::string(info.param.format) +
                                  (info.param.extraStride ? "Padded" : "");
                         });

TEST_F(PortalSessionTest, ReportsWhatChangedAsTheDamagedRectangles) {
  PulledFrame frame;
  const auto [id, store] = startAndAttach(1, 800, 600, frame);
  ASSERT_TRUE(store);
  ASSERT_TRUE(showsTestPicture(frame, 1));
  // The stream's first pictures (a loaded machine may see more than one) have come: the next
  // change is the paint alone.
  ASSERT_TRUE(eventually(
      [&] {
        store->pull(frame);
        return frame.status == PulledFrame::Status::idle;
      },
      kPatience));

  ASSERT_EQ(rig->command("paint 1 100 50 30 20 ff0000"), "ok");
  ASSERT_TRUE(eventually(
      [&] {
        store->pull(frame);
        return frame.status == PulledFrame::Status::complete;
      },
      kPatience));
  ASSERT_EQ(frame.dirty.size(), 1u);
  EXPECT_EQ(frame.dirty[0], (lv::platform::Box{100, 50, 30, 20}));
  EXPECT_EQ(rgbAt(frame, 100, 50), 0xff0000u);
  EXPECT_EQ(rgbAt(frame, 129, 69), 0xff0000u);
  const lv::test::TestColour outside = lv::test::testPictureColour(1, 130, 70);
  EXPECT_EQ(rgbAt(frame, 130, 70),
            uint32_t(outside.red) << 16 | uint32_t(outside.green) << 8 | outside.blue);

  // Nothing new: idle, with the same picture.
  store->pull(frame);
  EXPECT_EQ(frame.status, PulledFrame::Status::idle);
  EXPECT_EQ(rgbAt(frame, 110, 60), 0xff0000u);

  // Two changes: what changed comes as rectangles covering both, in one pull or two (the whole
  // picture when PipeWire dropped the first buffer on the way).
  ASSERT_EQ(rig->command("paint 1 0 0 10 10 00ff00"), "ok");
  ASSERT_EQ(rig->command("paint 1 700 500 20 20 0000ff"), "ok");
  const std::vector<lv::platform::Box> changed = pullUntilBlueAt(*store, frame, 710, 510);
  EXPECT_EQ(rgbAt(frame, 5, 5), 0x00ff00u);
  EXPECT_TRUE(covers(changed, {0, 0, 10, 10}));
  EXPECT_TRUE(covers(changed, {700, 500, 20, 20}));
  backend->detach(id);
}

TEST_F(PortalSessionTest, AFrameLostOnItsWayMakesTheNextOneBringTheWholePicture) {
  PulledFrame frame;
  const auto [id, store] = startAndAttach(1, 800, 600, frame);
  ASSERT_TRUE(store);

  ASSERT_EQ(rig->command("lose 1"), "ok");
  ASSERT_EQ(rig->command("paint 1 0 0 10 10 00ff00"), "ok");  // numbered, never arrives
  ASSERT_EQ(rig->command("paint 1 700 500 20 20 0000ff"), "ok");
  const std::vector<lv::platform::Box> changed = pullUntilBlueAt(*store, frame, 710, 510);
  EXPECT_EQ(rgbAt(frame, 5, 5), 0x00ff00u);
  EXPECT_TRUE(covers(changed, {0, 0, 800, 600}));
  backend->detach(id);
}

}  // namespace

namespace {

TEST_F(PortalSessionTest, FollowsAStreamThatChangesSize) {
  startBackend();
  ASSERT_TRUE(waitForDisplays(2));
  std::atomic<int> changes{0};
  const auto token = backend->observers().add([&] { ++changes; });
  const DisplayID id = backend->displays()[0].id;
  auto store = backend->attach(id);
  PulledFrame frame;
  ASSERT_TRUE(pullPicture(*store, frame, 1280, 720));

  ASSERT_EQ(rig->command("resize 0 1024 768"), "ok");
  ASSERT_TRUE(pullPicture(*store, frame, 1024, 768));
  EXPECT_TRUE(showsTestPicture(frame, 0));
  EXPECT_EQ(frame.dirty, (std::vector<lv::platform::Box>{{0, 0, 1024, 768}}));
  ASSERT_TRUE(eventually([&] { return changes > 0; }, kPatience));
  const auto display = backend->display(id);
  ASSERT_TRUE(display);
  EXPECT_EQ(display->pixelSize, (lv::platform::Size{1024, 768}));
  EXPECT_EQ(display->bounds, lv::platform::makeRect(0, 0, 1024, 768));
  backend->observers().remove(token);
  backend->detach(id);
}

TEST_F(PortalSessionTest, ACancelledChooserLeavesNoDisplayUntilTheUserChoosesAgain) {
  ASSERT_EQ(rig->command("answer cancel"), "ok");
  startBackend();
  ASSERT_TRUE(
      errors->waitFor("Screen cast: the screen-cast chooser was cancelled; no display is "
                      "shared (\"Select Display\" offers to choose again)",
                      kPatience));
  EXPECT_TRUE(backend->displays().empty());
  EXPECT_EQ(backend->problem(), "");
  EXPECT_FALSE(tokens().load());

  backend->chooseAgain();
  ASSERT_TRUE(waitForDisplays(2));
  EXPECT_EQ(rig->eventCount("chooser"), 2);
  EXPECT_TRUE(tokens().load());
}

TEST_F(PortalSessionTest, AClosedSessionLeavesNoDisplayAndBlankStreams) {
  PulledFrame frame;
  const auto [id, store] = startAndAttach(0, 1280, 720, frame);
  ASSERT_TRUE(store);

  ASSERT_EQ(rig->command("close"), "ok");
  ASSERT_TRUE(
      errors->waitFor("Screen cast: the portal closed the screen-cast session; no "
                      "display is shared",
                      kPatience));
  EXPECT_TRUE(waitForDisplays(0));
  store->pull(frame);
  EXPECT_EQ(frame.status, PulledFrame::Status::blank);

  // Chosen again, the same display streams into the same store.
  backend->chooseAgain();
  ASSERT_TRUE(waitForDisplays(2));
  EXPECT_EQ(backend->displays()[0].id, id);
  ASSERT_TRUE(pullPicture(*store, frame, 1280, 720));
  EXPECT_TRUE(showsTestPicture(frame, 0));
  backend->detach(id);
}

// How the desktop stops a stream, and what the line says of it.
struct StreamStop {
  const char* command;  // for the test portal, with the stream's number after it
  const char* logged;
};

class PortalStreamStopTest : public PortalSessionTest,
                             public ::testing::WithParamInterface<StreamStop> {};

TEST_P(PortalStreamStopTest, AStoppedStreamIsNoLongerSharedAndTheLastEndsTheSession) {
  PulledFrame frame, secondFrame;
  const auto [id, store] = startAndAttach(0, 1280, 720, frame);
  ASSERT_TRUE(store);
  const DisplayID second = backend->displays()[1].id;
  auto secondStore = backend->attach(second);
  ASSERT_TRUE(pullPicture(*secondStore, secondFrame, 800, 600));
  std::atomic<int> changes{0};
  const auto token = backend->observers().add([&] { ++changes; });
  const std::string stop = GetParam().command;

  // One of two: its display goes, with a line; the other is still shared.
  ASSERT_EQ(rig->command(stop + " 1"), "ok");
  ASSERT_TRUE(errors->waitFor(GetParam().logged, kPatience)) << errors->text();
  ASSERT_TRUE(errors->waitFor("; it is no longer shared", kPatience)) << errors->text();
  ASSERT_TRUE(waitForDisplays(1));
  EXPECT_EQ(backend->displays()[0].id, id);
  EXPECT_TRUE(eventually([&] { return changes == 1; }, kPatience)) << changes;
  secondStore->pull(secondFrame);
  EXPECT_EQ(secondFrame.status, PulledFrame::Status::blank);
  EXPECT_EQ(rig->eventCount("session closed by the portal"), 0);

  // The last: no display, and the session is closed at the portal.
  ASSERT_EQ(rig->command(stop + " 0"), "ok");
  ASSERT_TRUE(errors->waitFor("; no display is shared (\"Select Display\" offers to choose again)",
                              kPatience))
      << errors->text();
  EXPECT_TRUE(waitForDisplays(0));
  EXPECT_TRUE(eventually([&] { return changes == 2; }, kPatience)) << changes;
  store->pull(frame);
  EXPECT_EQ(frame.status, PulledFrame::Status::blank);
  EXPECT_TRUE(rig->waitForEvent("session closed by the portal"));
  EXPECT_EQ(backend->problem(), "");

  // Chosen again, both stream into their stores again.
  backend->chooseAgain();
  ASSERT_TRUE(waitForDisplays(2));
  ASSERT_TRUE(pullPicture(*store, frame, 1280, 720));
  EXPECT_TRUE(showsTestPicture(frame, 0));
  ASSERT_TRUE(pullPicture(*secondStore, secondFrame, 800, 600));
  EXPECT_TRUE(showsTestPicture(secondFrame, 1));
  backend->observers().remove(token);
  backend->detach(id);
  backend->detach(second);
}

INSTANTIATE_TEST_SUITE_P(Stops, PortalStreamStopTest,
                         ::testing::Values(StreamStop{"end", "the PipeWire node went away"},
                                           StreamStop{"pause",
                                                      "the desktop paused its stream (for 3 s)"}),
                         [](const auto& info) { return std::string(info.param.command); });

TEST_F(PortalSessionTest, ChoosingAgainThenCancellingLeavesNoDisplayAndTellsTheObservers) {
  PulledFrame frame;
  const auto [id, store] = startAndAttach(0, 1280, 720, frame);
  ASSERT_TRUE(store);
  std::atomic<int> changes{0};
  const auto token = backend->observers().add([&] { ++changes; });

  // While the chooser is open, what was shared is not any more, and the observers know it.
  ASSERT_EQ(rig->command("answer hang"), "ok");
  backend->chooseAgain();
  ASSERT_TRUE(rig->waitForEvent("chooser", 2));
  EXPECT_TRUE(eventually([&] { return changes == 1; }, kPatience)) << changes;
  EXPECT_TRUE(backend->displays().empty());
  store->pull(frame);
  EXPECT_EQ(frame.status, PulledFrame::Status::blank);

  ASSERT_EQ(rig->command("release cancel"), "ok");
  ASSERT_TRUE(
      errors->waitFor("Screen cast: the screen-cast chooser was cancelled; no display is "
                      "shared (\"Select Display\" offers to choose again)",
                      kPatience));
  EXPECT_TRUE(eventually([&] { return changes == 2; }, kPatience)) << changes;
  EXPECT_TRUE(backend->displays().empty());
  EXPECT_EQ(backend->problem(), "");
  store->pull(frame);
  EXPECT_EQ(frame.status, PulledFrame::Status::blank);
  backend->observers().remove(token);
  backend->detach(id);
}

TEST_F(PortalSessionTest, TheRestoreTokenSparesTheChooserAtTheNextLaunch) {
  startBackend();
  ASSERT_TRUE(waitForDisplays(2));
  const auto firstToken = tokens().load();
  ASSERT_TRUE(firstToken);
  const DisplayID first = backend->displays()[0].id, second = backend->displays()[1].id;
  backend.reset();

  startBackend();
  ASSERT_TRUE(waitForDisplays(2));
  EXPECT_EQ(rig->eventCount("restore=yes"), 1);
  EXPECT_EQ(rig->eventCount("chooser"), 1);
  // The same monitors keep their identifiers.
  EXPECT_EQ(backend->displays()[0].id, first);
  EXPECT_EQ(backend->displays()[1].id, second);
  // What the second start gave is kept for the third.
  ASSERT_TRUE(tokens().load());
  backend.reset();
  startBackend();
  ASSERT_TRUE(waitForDisplays(2));
  EXPECT_EQ(rig->eventCount("restore=yes"), 2);
  EXPECT_EQ(rig->eventCount("chooser"), 1);
}

TEST_F(PortalSessionTest, ARefusedRestoreTokenAsksTheUserAgain) {
  startBackend();
  ASSERT_TRUE(waitForDisplays(2));
  backend.reset();
  ASSERT_EQ(rig->command("restore refuse"), "ok");

  startBackend();
  ASSERT_TRUE(errors->waitFor("; asking again without the restore token", kPatience));
  ASSERT_TRUE(waitForDisplays(2));
  EXPECT_EQ(rig->eventCount("restore=yes"), 1);
  EXPECT_EQ(rig->eventCount("chooser"), 2);
}

struct MalformedStart {
  const char* answer;
  const char* logged;
  const char* problem;
};

class PortalMalformedStartTest : public PortalSessionTest,
                                 public ::testing::WithParamInterface<MalformedStart> {};

TEST_P(PortalMalformedStartTest, SharesNoDisplayAndSaysWhy) {
  ASSERT_EQ(rig->command(std::string("answer ") + GetParam().answer), "ok");
  startBackend();
  ASSERT_TRUE(errors->waitFor(GetParam().logged, kPatience)) << errors->text();
  EXPECT_TRUE(eventually([&] { return backend->problem() == GetParam().problem; }, kPatience))
      << backend->problem();
  EXPECT_TRUE(backend->displays().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, PortalMalformedStartTest,
    ::testing::Values(
        MalformedStart{"nostreams",
                       "Screen cast: the portal started the screen cast without streams; no "
                       "display is shared",
                       "the portal started the screen cast without streams"},
        MalformedStart{"nosize", "Screen cast: the portal gave stream ",
                       "the desktop portal shares no display"}),
    [](const auto& info) { return std::string(info.param.answer); });

TEST_F(PortalSessionTest, APipeWireRestartStartsANewSessionWithoutTheChooser) {
  PulledFrame frame;
  const auto [id, store] = startAndAttach(0, 1280, 720, frame);
  ASSERT_TRUE(store);

  rig->restartPipeWire();
  ASSERT_EQ(rig->command("pipewire"), "ok");
  ASSERT_TRUE(errors->waitFor("Screen cast: lost the connection to PipeWire", kPatience));
  ASSERT_TRUE(eventually([&] { return rig->eventCount("restore=yes") == 1; }, kPatience));
  ASSERT_TRUE(waitForDisplays(2));
  EXPECT_EQ(rig->eventCount("chooser"), 1);
  ASSERT_TRUE(pullPicture(*store, frame, 1280, 720));
  EXPECT_TRUE(showsTestPicture(frame, 0));
  backend->detach(id);
}

TEST_F(PortalSessionTest, APortalThatGoesAwayLeavesNoDisplayUntilTheUserChoosesAgain) {
  startBackend();
  ASSERT_TRUE(waitForDisplays(2));
  rig->stopPortal();
  ASSERT_TRUE(
      errors->waitFor("Screen cast: the desktop portal left the session bus; no display "
                      "is shared",
                      kPatience));
  EXPECT_TRUE(waitForDisplays(0));

  // The bus starts the portal again.
  backend->chooseAgain();
  ASSERT_TRUE(waitForDisplays(2));
}

TEST_F(PortalSessionTest, BuffersOfABadStrideAreSkippedAndTheLastPictureStays) {
  PulledFrame frame;
  const auto [id, store] = startAndAttach(1, 800, 600, frame);
  ASSERT_TRUE(store);

  ASSERT_EQ(rig->command("badstride 1"), "ok");
  ASSERT_EQ(rig->command("paint 1 0 0 50 50 ff0000"), "ok");
  ASSERT_TRUE(
      errors->waitFor("a buffer of unexpected size or stride (stride 1600 for 800x600 "
                      "pixels",
                      kPatience));
  store->pull(frame);
  EXPECT_EQ(frame.status, PulledFrame::Status::idle);
  EXPECT_TRUE(showsTestPicture(frame, 1));
  backend->detach(id);
}

class PortalUnreadableFormatTest : public PortalSessionTest {
 protected:
  PortalUnreadableFormatTest()
      : PortalSessionTest(PortalRigOptions{{"--stream", "320x240@0,0/YUY2"}, true}) {}
};

TEST_F(PortalUnreadableFormatTest, SaysSoAndSendsNoPicture) {
  startBackend();
  ASSERT_TRUE(waitForDisplays(1));
  const DisplayID id = backend->displays()[0].id;
  auto store = backend->attach(id);
  ASSERT_TRUE(
      errors->waitFor("has agreed on no format with Lumivane in 5 s: it may offer only "
                      "formats that Lumivane does not read",
                      kPatience));
  PulledFrame frame;
  store->pull(frame);
  EXPECT_EQ(frame.status, PulledFrame::Status::blank);
  backend->detach(id);
}

struct CursorCase {
  const char* offered;  // AvailableCursorModes
  const char* asked;    // the SelectSources event's cursor_mode
};

class PortalCursorModeTest : public PortalSessionTest,
                             public ::testing::WithParamInterface<CursorCase> {
 protected:
  PortalCursorModeTest()
      : PortalSessionTest(PortalRigOptions{{"--cursor-modes", GetParam().offered}, true}) {}
};

TEST_P(PortalCursorModeTest, AsksForThePointerDrawnInWhereOffered) {
  startBackend();
  ASSERT_TRUE(waitForDisplays(2));
  EXPECT_EQ(rig->eventCount(std::string("cursor_mode=") + GetParam().asked + " "), 1)
      << rig->backendOutput();
}

INSTANTIATE_TEST_SUITE_P(Modes, PortalCursorModeTest,
                         ::testing::Values(CursorCase{"7", "2"}, CursorCase{"5", "4"},
                                           CursorCase{"1", "1"}, CursorCase{"0", "-1"}),
                         [](const auto& info) {
                           return std::string("Offered") + info.param.offered;
                         });

class PortalMetadataCursorTest : public PortalSessionTest {
 protected:
  PortalMetadataCursorTest() : PortalSessionTest(PortalRigOptions{{"--cursor-modes", "5"}, true}) {}
};

TEST_F(PortalMetadataCursorTest, DrawsThePointerItSendsBeside) {
  PulledFrame frame;
  const auto [id, store] = startAndAttach(0, 1280, 720, frame);
  ASSERT_TRUE(store);

  ASSERT_EQ(rig->command("cursor 0 100 200"), "ok");
  ASSERT_TRUE(eventually(
      [&] {
        store->pull(frame);
        return frame.status == PulledFrame::Status::complete;
      },
      kPatience));
  EXPECT_EQ(rgbAt(frame, 100, 200), 0xffffffu);
  EXPECT_EQ(rgbAt(frame, 103, 203), 0xffffffu);
  const lv::test::TestColour beside = lv::test::testPictureColour(0, 104, 200);
  EXPECT_EQ(rgbAt(frame, 104, 200),
            uint32_t(beside.red) << 16 | uint32_t(beside.green) << 8 | beside.blue);
  EXPECT_EQ(frame.dirty, (std::vector<lv::platform::Box>{{100, 200, 4, 4}}));

  // Moved: where it was shows the screen again.
  ASSERT_EQ(rig->command("cursor 0 300 200"), "ok");
  ASSERT_TRUE(eventually(
      [&] {
        store->pull(frame);
        return frame.status == PulledFrame::Status::complete;
      },
      kPatience));
  const lv::test::TestColour under = lv::test::testPictureColour(0, 100, 200);
  EXPECT_EQ(rgbAt(frame, 100, 200),
            uint32_t(under.red) << 16 | uint32_t(under.green) << 8 | under.blue);
  EXPECT_EQ(rgbAt(frame, 300, 200), 0xffffffu);
  backend->detach(id);
}

struct SelectionCase {
  uint32_t version;
  uint32_t cursorModes;
  std::optional<uint32_t> cursorMode;
  std::optional<uint32_t> persistMode;
  bool restores;
};

TEST(PortalSourceSelectionTest, AsksForWhatThePortalsVersionOffers) {
  using lv::platform::portal::ScreenCastOffer;
  const std::vector<SelectionCase> cases{{4, 7, 2, 2, true},   {4, 5, 4, 2, true},
                                         {4, 1, 1, 2, true},   {4, 0, {}, 2, true},
                                         {3, 7, 2, {}, false}, {1, 7, {}, {}, false}};
  for (const SelectionCase& c : cases) {
    SCOPED_TRACE("version " + std::to_string(c.version) + ", cursor modes " +
                 std::to_string(c.cursorModes));
    const auto selection = lv::platform::portal::selectionFor(
        ScreenCastOffer{c.version, 1, c.cursorModes}, std::string("token"));
    EXPECT_EQ(selection.types, 1u);
    EXPECT_TRUE(selection.multiple);
    EXPECT_EQ(selection.cursorMode, c.cursorMode);
    EXPECT_EQ(selection.persistMode, c.persistMode);
    EXPECT_EQ(selection.restoreToken.has_value(), c.restores);
  }
}

class PortalWithoutScreenCastTest : public PortalSessionTest {
 protected:
  PortalWithoutScreenCastTest() : PortalSessionTest(PortalRigOptions{{}, false}) {}
};

TEST_F(PortalWithoutScreenCastTest, OffersNoScreenCast) {
  std::string reason;
  EXPECT_FALSE(lv::platform::portal::probeScreenCast(10s, &reason));
  EXPECT_EQ(reason,
            "the desktop portal offers no ScreenCast (no portal backend of this desktop "
            "implements it)");
}

}  // namespace
