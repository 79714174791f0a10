// The portal backend against the real xdg-desktop-portal and our test backend, on a private bus
// with PipeWire and WirePlumber of the test's own.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>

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

namespace lv::platform {

// Boxes in failure messages as {x, y, width, height}.
void PrintTo(const Box& box, std::ostream* out) {
  *out << "{" << box.x << ", " << box.y << ", " << box.width << ", " << box.height << "}";
}

}  // namespace lv::platform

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

// The limit that the waits below are given for displays, pictures and log lines. A wait ends as
// soon as its condition holds, so a large value costs time only in a test that fails.
constexpr auto kPatience = 30s;

// Every pixel of the frame as the test backend paints stream `stream` (from (`x0`, `y0`) of it,
// for a cropped stream); the first that differs.
::testing::AssertionResult showsTestPicture(const PulledFrame& frame, int stream, int x0 = 0,
                                            int y0 = 0) {
  // An idle pull is accepted too: it brought nothing new, but the frame still holds the last
  // picture. Any other status leaves nothing to compare.
  if (frame.status != PulledFrame::Status::complete && frame.status != PulledFrame::Status::idle) {
    return ::testing::AssertionFailure() << "no picture (status " << int(frame.status) << ")";
  }
  for (int y = 0; y < frame.height; ++y) {
    // Rows are stepped by bytesPerRow and not by width * 4, as a row may be longer than its
    // pixels.
    const uint8_t* row = frame.pixels + y * frame.bytesPerRow;
    for (int x = 0; x < frame.width; ++x) {
      // For a cropped stream the frame's pixel (0, 0) is the stream's (x0, y0): with x0 = 320,
      // column 5 is compared with column 325 of the test picture.
      const lv::test::TestColour expected = lv::test::testPictureColour(stream, x0 + x, y0 + y);
      // The bytes of a pulled pixel are blue, green, red; the fourth is not compared.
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

// Packs a pixel as 0xRRGGBB, the form the paint command takes its colours in: the bytes 00 00 ff
// give 0xff0000. The frame must have pixels and (x, y) must lie inside it, as neither is checked
// here.
uint32_t rgbAt(const PulledFrame& frame, int x, int y) {
  const uint8_t* p = frame.pixels + y * frame.bytesPerRow + x * 4;
  return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

// One box has to contain all of `box`: two boxes that cover it only together do not count, since
// the intersection with either is smaller than `box`.
bool covers(const std::vector<lv::platform::Box>& boxes, const lv::platform::Box& box) {
  return std::any_of(boxes.begin(), boxes.end(), [&](const lv::platform::Box& cover) {
    return lv::platform::intersection(cover, box) == box;
  });
}

// Gives each test a rig, a main queue and a log of its own. The backend is not started in SetUp,
// so a test can first tell the portal how to answer; the helpers that use `backend` need
// startBackend() before them.
class PortalSessionTest : public ::testing::Test {
 protected:
  // Derived fixtures choose the portal's streams through these options. The rig itself is built in
  // SetUp, as GoogleTest's fatal assertions cannot be used in a constructor.
  explicit PortalSessionTest(PortalRigOptions options = {}) : mOptions(std::move(options)) {}

  void SetUp() override {
    rig = std::make_unique<PortalRig>(mOptions);
    ASSERT_EQ(rig->problem(), "");
    lv::platform::startSharedWorkerPool();
    // The queue belongs to the fixture, so TearDown has to unbind it before the fixture is
    // destroyed. It is bound here, before a test can start the backend.
    lv::platform::bindMainQueue(&mainQueue);
    // 2 is the descriptor of standard error: the tests wait for the backend's log lines through
    // this tap.
    errors = std::make_unique<lv::test::StdoutTap>(2);
  }

  void TearDown() override {
    // The fixture lets go of the backend first, while the log tap, the main queue and the rig
    // still exist for whatever its end logs, queues or calls.
    backend.reset();
    // The text is taken before the tap goes, to be printed below if the test failed. The tap is
    // null when SetUp stopped at a problem of the rig.
    const std::string logged = errors ? errors->text() : std::string();
    errors.reset();
    // Work still queued for the main thread is run while the queue is bound, before the pointer to
    // it is cleared.
    mainQueue.drain();
    lv::platform::bindMainQueue(nullptr);
    if (HasFailure()) {
      std::printf("--- logged:\n%s--- backend:\n%s\n", logged.c_str(),
                  rig->backendOutput().c_str());
    }
    // The rig goes last: the backend above was its client, and the failure report reads the test
    // backend's output from it.
    rig.reset();
  }

  // A new store on the default path at each call, so a test's load() reads what the backend has
  // saved there and not a copy kept in the fixture.
  RestoreTokenStore tokens() const { return RestoreTokenStore(RestoreTokenStore::defaultPath()); }

  void startBackend() { backend = PortalSessionBackend::start(tokens()); }

  // Waits for exactly `count` displays, so 0 waits until the last one has gone.
  bool waitForDisplays(size_t count) {
    return eventually([&] { return backend->displays().size() == count; }, kPatience);
  }

  // What startAndAttach hands back. Its callers check `store` first: on failure it is null, while
  // the id may already be set.
  struct AttachedDisplay {
    DisplayID id = 0;
    std::shared_ptr<lv::platform::portal::FrameStore> store;  // null when it showed nothing
  };

  // Starts the backend and attaches display `index` of the test portal's two, once its first
  // picture (`width` x `height`) is in `frame`.
  AttachedDisplay startAndAttach(size_t index, int width, int height, PulledFrame& frame) {
    startBackend();
    // ASSERT_ macros work only in functions that return void, so the failure is recorded by hand
    // and an empty result returned; the caller has to stop the test itself.
    if (!waitForDisplays(2)) {
      ADD_FAILURE() << "the portal's two displays never came";
      return {};
    }
    // The index follows the portal's order, which is also how its commands number the streams: 0
    // is the 1280x720 display and 1 the 800x600 one.
    AttachedDisplay display{backend->displays()[index].id, nullptr};
    display.store = backend->attach(display.id);
    if (!pullPicture(*display.store, frame, width, height)) {
      ADD_FAILURE() << "display " << index << " showed no " << width << "x" << height << " picture";
      // Dropping the store is what tells the caller: its ASSERT_TRUE(store) then ends the test.
      display.store.reset();
    }
    return display;
  }

  // Pulls until the frame has a picture of the given size (the stream may still negotiate).
  bool pullPicture(lv::platform::portal::FrameStore& store, PulledFrame& frame, int width,
                   int height) {
    // Only a complete pull counts, so this needs a picture that is new to the frame; an idle pull
    // of the right size keeps it waiting. Complete pulls of another size are dropped together with
    // their dirty boxes.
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
            // The boxes of several pulls are gathered, as two paints may come in one pull or in
            // two; keeping the last pull's alone would lose the first paint.
            changed.insert(changed.end(), frame.dirty.begin(), frame.dirty.end());
          }
          // The pixels are checked before rgbAt reads them, since a pull may leave the frame
          // without a picture.
          return frame.pixels && rgbAt(frame, x, y) == 0x0000ffu;
        },
        kPatience);
    // Not fatal: the boxes gathered so far are still returned, and the caller's checks on them run
    // as well.
    EXPECT_TRUE(blue) << "(" << x << ", " << y << ") never turned blue";
    return changed;
  }

  PortalRigOptions mOptions;
  std::unique_ptr<PortalRig> rig;
  // Serves as the main queue from SetUp to TearDown; its address is bound there, so it must not be
  // replaced while a backend runs.
  lv::platform::ThreadExecutor mainQueue;
  std::unique_ptr<lv::test::StdoutTap> errors;
  // Null until startBackend(). Resetting it and starting again is how the tests play the next
  // launch of the program, with the saved token left in place.
  std::shared_ptr<PortalSessionBackend> backend;
};

// One start has to give both displays from a single request and a single chooser. The second
// display begins at x = 1280, where the first one ends, and the identifiers have to be real and
// distinct, as the tests attach by them.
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
  // One chooser served both displays; asking for them one by one would have shown two.
  EXPECT_EQ(rig->eventCount("chooser"), 1);
}

struct FormatCase {
  const char* format;
  // Goes to the test portal's stride command; 0 sends no command and leaves the stride as it is.
  int extraStride;
};

class PortalFormatTest : public PortalSessionTest,
                         public ::testing::WithParamInterface<FormatCase> {
 protected:
  // GoogleTest sets the parameter before it constructs the fixture, so GetParam() can be used here
  // already. The format follows the stream's place, as in "640x360@0,0/RGBx".
  PortalFormatTest()
      : PortalSessionTest(PortalRigOptions{
            {"--stream", std::string("640x360@0,0/") + GetParam().format}, true}) {}
};

TEST_P(PortalFormatTest, DeliversThePicturePixelExactInBlueGreenRedOrder) {
  startBackend();
  ASSERT_TRUE(waitForDisplays(1));
  const DisplayID id = backend->displays()[0].id;
  // The stride is changed before the display is attached, so that the first picture, which the
  // test compares pixel by pixel, comes from buffers that have it.
  if (GetParam().extraStride) {
    ASSERT_EQ(rig->command("stride 0 " + std::to_string(GetParam().extraStride)), "ok");
  }
  auto store = backend->attach(id);
  PulledFrame frame;
  ASSERT_TRUE(pullPicture(*store, frame, 640, 360));
  // The expected bytes are the same for all the formats: a stream in RGBx or RGBA has to arrive
  // with red and blue exchanged.
  EXPECT_TRUE(showsTestPicture(frame, 0));
  // The first picture of a stream counts as changed throughout, as there is nothing before it to
  // differ from.
  ASSERT_EQ(frame.dirty.size(), 1u);
  EXPECT_EQ(frame.dirty[0], (lv::platform::Box{0, 0, 640, 360}));
  backend->detach(id);
}

INSTANTIATE_TEST_SUITE_P(Formats, PortalFormatTest,
                         ::testing::Values(FormatCase{"BGRx", 0}, FormatCase{"BGRA", 0},
                                           FormatCase{"RGBx", 0}, FormatCase{"RGBA", 0},
                                           FormatCase{"BGRx", 64}, FormatCase{"RGBx", 12}),
                         [](const auto& info) {
                           // The names have to be unique within the suite: BGRx comes twice, and
                           // its case with the extra stride becomes "BGRxPadded".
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
  // The paint starts at (100, 50) and is 30 x 20, so its last pixel is (129, 69); (130, 70),
  // checked next, is the first one diagonally outside and must still show the test picture.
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
  // (710, 510) lies in the second paint, which covers 700 to 719 across and 500 to 519 down. Once
  // it is blue, the earlier green paint must have arrived too.
  const std::vector<lv::platform::Box> changed = pullUntilBlueAt(*store, frame, 710, 510);
  EXPECT_EQ(rgbAt(frame, 5, 5), 0x00ff00u);
  EXPECT_TRUE(covers(changed, {0, 0, 10, 10}));
  EXPECT_TRUE(covers(changed, {700, 500, 20, 20}));
  backend->detach(id);
}

// The green paint's own buffer is lost, so its damage is never received. The gap in the numbering
// has to be noticed, and the next buffer taken as a change of the whole picture.
TEST_F(PortalSessionTest, AFrameLostOnItsWayMakesTheNextOneBringTheWholePicture) {
  PulledFrame frame;
  const auto [id, store] = startAndAttach(1, 800, 600, frame);
  ASSERT_TRUE(store);

  ASSERT_EQ(rig->command("lose 1"), "ok");
  ASSERT_EQ(rig->command("paint 1 0 0 10 10 00ff00"), "ok");  // numbered, never arrives
  ASSERT_EQ(rig->command("paint 1 700 500 20 20 0000ff"), "ok");
  const std::vector<lv::platform::Box> changed = pullUntilBlueAt(*store, frame, 710, 510);
  // Green shows although its buffer was lost: the blue paint's buffer holds the whole picture, the
  // earlier paint included.
  EXPECT_EQ(rgbAt(frame, 5, 5), 0x00ff00u);
  // One box must span all 800 x 600 pixels. Reporting the blue square alone would leave a reader
  // of the dirty boxes with old pixels where the green one is.
  EXPECT_TRUE(covers(changed, {0, 0, 800, 600}));
  backend->detach(id);
}

}  // namespace

namespace {

TEST_F(PortalSessionTest, FollowsAStreamThatChangesSize) {
  startBackend();
  ASSERT_TRUE(waitForDisplays(2));
  // Atomic, as the observer may be called on another thread than the one that reads the count.
  std::atomic<int> changes{0};
  const auto token = backend->observers().add([&] { ++changes; });
  const DisplayID id = backend->displays()[0].id;
  auto store = backend->attach(id);
  PulledFrame frame;
  ASSERT_TRUE(pullPicture(*store, frame, 1280, 720));

  ASSERT_EQ(rig->command("resize 0 1024 768"), "ok");
  ASSERT_TRUE(pullPicture(*store, frame, 1024, 768));
  EXPECT_TRUE(showsTestPicture(frame, 0));
  // With a new size nothing of the old picture can be kept, so the single dirty box is the whole
  // of the new one.
  EXPECT_EQ(frame.dirty, (std::vector<lv::platform::Box>{{0, 0, 1024, 768}}));
  // Waited for before the display is read: the new picture can be in the store before the display
  // list has been updated and its observers told.
  ASSERT_TRUE(eventually([&] { return changes > 0; }, kPatience));
  const auto display = backend->display(id);
  ASSERT_TRUE(display);
  EXPECT_EQ(display->pixelSize, (lv::platform::Size{1024, 768}));
  EXPECT_EQ(display->bounds, lv::platform::makeRect(0, 0, 1024, 768));
  // The observer holds a reference to the local counter, so it is removed before the counter goes
  // out of scope.
  backend->observers().remove(token);
  backend->detach(id);
}

TEST_F(PortalSessionTest, ACancelledChooserLeavesNoDisplayUntilTheUserChoosesAgain) {
  // Set before the start, because the chooser opens as part of it.
  ASSERT_EQ(rig->command("answer cancel"), "ok");
  startBackend();
  ASSERT_TRUE(
      errors->waitFor("Screen cast: the screen-cast chooser was cancelled; no display is "
                      "shared (\"Select Display\" offers to choose again)",
                      kPatience));
  EXPECT_TRUE(backend->displays().empty());
  // A cancelled chooser is the user's choice and not a fault: it is logged, but problem() stays
  // empty, unlike after the malformed answers further down.
  EXPECT_EQ(backend->problem(), "");
  EXPECT_FALSE(tokens().load());

  backend->chooseAgain();
  ASSERT_TRUE(waitForDisplays(2));
  // The cancelled chooser and the one after it. The cancel answer held for the first alone, so no
  // further command was needed before choosing again.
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
  // The store outlives the display it belonged to: pulling from it stays valid and reports blank
  // instead of repeating the last picture.
  store->pull(frame);
  EXPECT_EQ(frame.status, PulledFrame::Status::blank);

  // Chosen again, the same display streams into the same store.
  backend->chooseAgain();
  ASSERT_TRUE(waitForDisplays(2));
  // The identifier has to survive the new session, as the store is still attached under it; no
  // second attach() is made before the next picture is pulled.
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
  // Both identifiers are taken while both displays are listed; after the first stop the second one
  // can no longer be looked up.
  const DisplayID second = backend->displays()[1].id;
  auto secondStore = backend->attach(second);
  ASSERT_TRUE(pullPicture(*secondStore, secondFrame, 800, 600));
  std::atomic<int> changes{0};
  const auto token = backend->observers().add([&] { ++changes; });
  const std::string stop = GetParam().command;

  // One of two: its display goes, with a line; the other is still shared.
  ASSERT_EQ(rig->command(stop + " 1"), "ok");
  // The cause differs from case to case while the ending is common, so the two parts of the line
  // are waited for separately.
  ASSERT_TRUE(errors->waitFor(GetParam().logged, kPatience)) << errors->text();
  ASSERT_TRUE(errors->waitFor("; it is no longer shared", kPatience)) << errors->text();
  ASSERT_TRUE(waitForDisplays(1));
  EXPECT_EQ(backend->displays()[0].id, id);
  // One call to the observers for each stream that stops: the count is 1 here and 2 once the last
  // one has gone.
  EXPECT_TRUE(eventually([&] { return changes == 1; }, kPatience)) << changes;
  secondStore->pull(secondFrame);
  EXPECT_EQ(secondFrame.status, PulledFrame::Status::blank);
  // One stream is still shared, so the session must stay open; closing it now would end the first
  // display as well.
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
  // Neither display is attached again: the stores from before the stops have to receive the new
  // streams by themselves.
  ASSERT_TRUE(waitForDisplays(2));
  ASSERT_TRUE(pullPicture(*store, frame, 1280, 720));
  EXPECT_TRUE(showsTestPicture(frame, 0));
  ASSERT_TRUE(pullPicture(*secondStore, secondFrame, 800, 600));
  EXPECT_TRUE(showsTestPicture(secondFrame, 1));
  backend->observers().remove(token);
  backend->detach(id);
  backend->detach(second);
}

// Each text is a part of the logged line. The one for a failed stream ends at the colon, as the
// error's own words follow it.
INSTANTIATE_TEST_SUITE_P(Stops, PortalStreamStopTest,
                         ::testing::Values(StreamStop{"end", "the PipeWire node went away"},
                                           StreamStop{"pause",
                                                      "the desktop paused its stream (for 3 s)"},
                                           StreamStop{"fail", "the PipeWire stream failed: "}),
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
  // The second chooser of this test; the first was answered when startAndAttach started the
  // backend.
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
  // The second call comes with the cancellation, although the list was empty before it and still
  // is: the observers learn that the choice has ended.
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
  // The token lets a later start skip the chooser, so its folder is open to its owner alone (mode
  // 0700).
  EXPECT_EQ(std::filesystem::status(tokens().path().parent_path()).permissions(),
            std::filesystem::perms::owner_all);
  const DisplayID first = backend->displays()[0].id, second = backend->displays()[1].id;
  // Ends the first launch; the token stays on disk for the next one.
  backend.reset();

  startBackend();
  ASSERT_TRUE(waitForDisplays(2));
  EXPECT_EQ(rig->eventCount("restore=yes"), 1);
  EXPECT_EQ(rig->eventCount("chooser"), 1);
  // The same monitors keep their identifiers.
  EXPECT_EQ(backend->displays()[0].id, first);
  EXPECT_EQ(backend->displays()[1].id, second);
  // What the second start gave is kept for the third: restore data is good once.
  ASSERT_TRUE(tokens().load());
  backend.reset();
  startBackend();
  ASSERT_TRUE(waitForDisplays(2));
  // The third start has to present the data numbered 2, which the second start received. Had the
  // first token been kept, the test backend would report data used before, which the next line
  // rules out.
  EXPECT_EQ(rig->eventCount("restore=yes restore_data=both screens 2"), 1);
  EXPECT_EQ(rig->eventCount("restore data used before"), 0);
  // Three starts and one chooser: the second and the third were both restored.
  EXPECT_EQ(rig->eventCount("chooser"), 1);
}

// The desktop forgets a token when the user withdraws the permission in its settings: the chooser
// shows again, and the token of that new start is the one kept, not the forgotten one.
TEST_F(PortalSessionTest, TheTokenOfTheLatestStartIsKept) {
  startBackend();
  ASSERT_TRUE(waitForDisplays(2));
  const auto forgotten = tokens().load();
  ASSERT_TRUE(forgotten);
  backend.reset();
  // Deletes the token's entry in the portal's permission store, so the portal no longer knows it
  // while Lumivane's own file still holds it.
  ASSERT_EQ(std::system(("gdbus call --session --dest org.freedesktop.impl.portal.PermissionStore "
                         "--object-path /org/freedesktop/impl/portal/PermissionStore --method "
                         "org.freedesktop.impl.portal.PermissionStore.Delete screencast " +
                         *forgotten + " >/dev/null")
                            .c_str()),
            0);

  startBackend();
  ASSERT_TRUE(waitForDisplays(2));
  EXPECT_EQ(rig->eventCount("chooser"), 2);
  const auto latest = tokens().load();
  ASSERT_TRUE(latest);
  EXPECT_NE(*latest, *forgotten);
  backend.reset();

  startBackend();
  ASSERT_TRUE(waitForDisplays(2));
  // Three starts and one restore: the second start sent the forgotten token, for which the portal
  // had no data left, so the test backend saw restore=yes at the third start alone.
  EXPECT_EQ(rig->eventCount("restore=yes"), 1);
  EXPECT_EQ(rig->eventCount("chooser"), 2);
}

TEST_F(PortalSessionTest, ARefusedRestoreTokenAsksTheUserAgain) {
  startBackend();
  ASSERT_TRUE(waitForDisplays(2));
  backend.reset();
  // Here the portal still knows the token, but its backend turns the restored start down, so the
  // first attempt fails and a second has to follow.
  ASSERT_EQ(rig->command("restore refuse"), "ok");

  startBackend();
  ASSERT_TRUE(errors->waitFor("; asking again without the restore token", kPatience));
  ASSERT_TRUE(waitForDisplays(2));
  // The refused attempt is the one with restore data; the retry goes without it and so opens the
  // second chooser, after the first launch's.
  EXPECT_EQ(rig->eventCount("restore=yes"), 1);
  EXPECT_EQ(rig->eventCount("chooser"), 2);
}

// An answer of the portal that cannot be used, with the start of the line logged for it and the
// text that problem() then returns. The two can differ, as for a stream without a size.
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
  // Waited for, since the log line may appear before problem() is set.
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
  // The new session is asked for with the saved token, which is why the chooser count below is
  // still 1.
  ASSERT_TRUE(eventually([&] { return rig->eventCount("restore=yes") == 1; }, kPatience));
  ASSERT_TRUE(waitForDisplays(2));
  EXPECT_EQ(rig->eventCount("chooser"), 1);
  // The store attached before the restart receives the new stream's picture, without another
  // attach().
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
  // Sharing ends when the portal leaves the bus, and the backend brings nothing back by itself:
  // new displays come from chooseAgain() below.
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
  // A row of 800 pixels at 4 bytes each needs 3200 bytes. A stride of 1600 is half of that, so
  // copying by it would read the rows wrongly, and the buffer has to be refused.
  ASSERT_TRUE(
      errors->waitFor("a buffer of unexpected size or stride (stride 1600 for 800x600 "
                      "pixels",
                      kPatience));
  store->pull(frame);
  // A refused buffer is no new picture: the pull is idle, and the frame still shows the test
  // picture without the red square.
  EXPECT_EQ(frame.status, PulledFrame::Status::idle);
  EXPECT_TRUE(showsTestPicture(frame, 1));
  backend->detach(id);
}

// A producer of few buffers can send nothing more once Lumivane keeps them: the buffer lent to
// the frame store goes back when a newer one comes, once the pull has copied from it and when
// the stream stops (with two buffers, none is lent).
class PortalFewBuffersTest : public PortalSessionTest, public ::testing::WithParamInterface<int> {
 protected:
  // The parameter is the number of buffers the producer has. One small stream keeps the painted
  // pictures quick to send.
  PortalFewBuffersTest()
      : PortalSessionTest(PortalRigOptions{
            {"--stream", "64x48@0,0", "--buffers", std::to_string(GetParam())}, true}) {}

  // Reads pixel (1, 1), which lies inside the 8 x 8 square that paint() fills from the corner.
  bool pullUntil(lv::platform::portal::FrameStore& store, PulledFrame& frame, uint32_t rgb) {
    return eventually(
        [&] {
          store.pull(frame);
          return frame.pixels && rgbAt(frame, 1, 1) == rgb;
        },
        kPatience);
  }

  void paint(uint32_t rgb) {
    char command[64];
    std::snprintf(command, sizeof(command), "paint 0 0 0 8 8 %06x", rgb);
    // A failed assertion here ends only this helper; the test goes on and fails at its next pull
    // for the colour.
    ASSERT_EQ(rig->command(command), "ok");
  }
};

TEST_P(PortalFewBuffersTest, TheProducerGetsItsBuffersBack) {
  startBackend();
  ASSERT_TRUE(waitForDisplays(1));
  const DisplayID id = backend->displays()[0].id;
  auto store = backend->attach(id);
  PulledFrame frame;
  ASSERT_TRUE(pullPicture(*store, frame, 64, 48));

  // Many pictures between two pulls: the store keeps the newest only.
  for (uint32_t rgb = 0x100000; rgb <= 0x600000; rgb += 0x100000) {
    paint(rgb);
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(pullUntil(*store, frame, 0x600000));
  // Pulled one by one.
  for (uint32_t rgb : {0x00ff00u, 0x0000ffu, 0xff0000u}) {
    paint(rgb);
    ASSERT_TRUE(pullUntil(*store, frame, rgb)) << std::hex << rgb << " never came";
  }
  // Lent and never copied, again and again: the consumer stops each time (the producer then
  // pauses; its first pause came before it streamed).
  int stops = 0;
  for (uint32_t rgb : {0x111111u, 0x222222u, 0x333333u}) {
    paint(rgb);
    // Time for the buffer to reach the store, where it stays without being pulled, so that the
    // detach has to give it back.
    std::this_thread::sleep_for(200ms);
    backend->detach(id);
    // The pause before streaming was event 1, so the first stop waits for the second such event
    // and the third stop for the fourth.
    ASSERT_TRUE(rig->waitForEvent("event state 0 paused", ++stops + 1))
        << "the stream did not stop";
    // Detaching ended the old store's stream, so the next pulls need the store of a new
    // attachment.
    store = backend->attach(id);
    // A colour of its own, such as 0x121212 after 0x111111: the picture left from before the stop
    // cannot be mistaken for the new one.
    paint(rgb + 0x010101u);
    ASSERT_TRUE(pullUntil(*store, frame, rgb + 0x010101u))
        << std::hex << rgb + 0x010101u << " never came";
  }
  // The producer never had to skip a picture for lack of a buffer in any of the three phases.
  EXPECT_EQ(rig->eventCount("nobuffer"), 0);
  backend->detach(id);
}

INSTANTIATE_TEST_SUITE_P(Buffers, PortalFewBuffersTest, ::testing::Values(2, 3),
                         [](const auto& info) { return std::to_string(info.param); });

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
  // The display is listed even so, as its format is found out only when it is attached. The line
  // comes after 5 s without an agreement, well within the wait.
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
  // The space at the end closes the number, so that a longer one beginning with the same digits is
  // not counted.
  EXPECT_EQ(rig->eventCount(std::string("cursor_mode=") + GetParam().asked + " "), 1)
      << rig->backendOutput();
}

// The offered value is a set of bits: 1 hidden, 2 drawn into the picture, 4 sent beside it. 7
// holds all three and 2 is asked for; 5 lacks 2, so 4 is; 1 leaves only hidden. With 0 nothing is
// asked for, which the event shows as -1.
INSTANTIATE_TEST_SUITE_P(Modes, PortalCursorModeTest,
                         ::testing::Values(CursorCase{"7", "2"}, CursorCase{"5", "4"},
                                           CursorCase{"1", "1"}, CursorCase{"0", "-1"}),
                         [](const auto& info) {
                           return std::string("Offered") + info.param.offered;
                         });

class PortalMetadataCursorTest : public PortalSessionTest {
 protected:
  // 5 offers the hidden and the metadata modes but not the embedded one, so the backend has to ask
  // for metadata and draw the pointer itself.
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
  // The test pointer is a white 4 x 4 square: placed at (100, 200) it ends at (103, 203), and
  // (104, 200) is the first pixel beside it.
  EXPECT_EQ(rgbAt(frame, 103, 203), 0xffffffu);
  const lv::test::TestColour beside = lv::test::testPictureColour(0, 104, 200);
  EXPECT_EQ(rgbAt(frame, 104, 200),
            uint32_t(beside.red) << 16 | uint32_t(beside.green) << 8 | beside.blue);
  // Only the pointer moved, so the change is its own square and not the whole screen.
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
  // The picture under the pointer has to be put back from the stream's own pixels; otherwise a
  // white square would stay at each place it had been.
  EXPECT_EQ(rgbAt(frame, 100, 200),
            uint32_t(under.red) << 16 | uint32_t(under.green) << 8 | under.blue);
  EXPECT_EQ(rgbAt(frame, 300, 200), 0xffffffu);
  backend->detach(id);
}

struct SelectionCase {
  uint32_t version;
  uint32_t cursorModes;
  // No value means that the option is left out of the request, here and for persistMode.
  std::optional<uint32_t> cursorMode;
  std::optional<uint32_t> persistMode;
  bool restores;
};

TEST(PortalSourceSelectionTest, AsksForWhatThePortalsVersionOffers) {
  using lv::platform::portal::ScreenCastOffer;
  // Version 4 adds the persist mode and the restore token, so version 3 asks for neither. Version
  // 1 has no cursor mode either and leaves it out, even though the case claims the modes 7.
  const std::vector<SelectionCase> cases{{4, 7, 2, 2, true},   {4, 5, 4, 2, true},
                                         {4, 1, 1, 2, true},   {4, 0, {}, 2, true},
                                         {3, 7, 2, {}, false}, {1, 7, {}, {}, false}};
  for (const SelectionCase& c : cases) {
    SCOPED_TRACE("version " + std::to_string(c.version) + ", cursor modes " +
                 std::to_string(c.cursorModes));
    // A token is passed in every case, so `restores` shows whether the portal's version lets it
    // through.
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
  // `false` sets up the rig's portal without ScreenCast; there is no backend session to start, and
  // the test calls the probe directly.
  PortalWithoutScreenCastTest() : PortalSessionTest(PortalRigOptions{{}, false}) {}
};

TEST_F(PortalWithoutScreenCastTest, OffersNoScreenCast) {
  std::string reason;
  EXPECT_FALSE(lv::platform::portal::probeScreenCast(10s, &reason));
  // The probe has to give the reason as well as the refusal, as this is the text the user gets to
  // see.
  EXPECT_EQ(reason,
            "the desktop portal offers no ScreenCast (no portal backend of this desktop "
            "implements it)");
}

}  // namespace

namespace {

using lv::platform::Box;

// Orders boxes from top to bottom, then from left to right. Height and width break ties, so only
// equal boxes compare as equal and a sorted list has one possible order.
bool byPlace(const Box& a, const Box& b) {
  return std::tie(a.y, a.x, a.height, a.width) < std::tie(b.y, b.x, b.height, b.width);
}

// Damage as the producer sends it, in the buffer's pixels, and what the picture shows of it.
struct StreamDamage {
  const char* name;
  int32_t x, y;
  uint32_t width, height;
  Box dirty;  // in the picture; empty: nothing of it changed
};

// The two ends of the 32-bit ranges in which damage is sent. Position plus size can leave the
// range of int, so the sum has to be made in a wider type before clipping.
constexpr int32_t kLeast32 = std::numeric_limits<int32_t>::min();
constexpr uint32_t kMost32 = std::numeric_limits<uint32_t>::max();

// A 64 x 48 stream whose buffers the test paints, following what the backend's buffer holds.
class PortalDamageTest : public PortalSessionTest {
 protected:
  PortalDamageTest() : PortalSessionTest(PortalRigOptions{{"--stream", "64x48@0,0"}, true}) {}

  void SetUp() override {
    // The base has to run first, as it starts the rig. The model then begins as the test picture
    // of stream 0, row after row, with pixel (x, y) at y * 64 + x.
    PortalSessionTest::SetUp();
    for (int y = 0; y < 48; ++y) {
      for (int x = 0; x < 64; ++x) {
        const lv::test::TestColour c = lv::test::testPictureColour(0, x, y);
        buffer.push_back(uint32_t(c.red) << 16 | uint32_t(c.green) << 8 | c.blue);
      }
    }
  }

  // The backend paints (and sends as the damage) the rectangle as given; the model clips it.
  void paint(const StreamDamage& c, uint32_t rgb) {
    ASSERT_EQ(
        rig->command("paint 0 " + std::to_string(c.x) + " " + std::to_string(c.y) + " " +
                     std::to_string(c.width) + " " + std::to_string(c.height) + " " + hex(rgb)),
        "ok");
    // The model must not write outside its 64 x 48 pixels: the rectangle at (-10, -5) of 20 x 15
    // becomes (0, 0) of 10 x 10.
    const Box painted = lv::platform::clippedTo(c.x, c.y, c.width, c.height, {0, 0, 64, 48});
    for (int y = painted.y; y < painted.y + painted.height; ++y) {
      for (int x = painted.x; x < painted.x + painted.width; ++x) buffer[size_t(y) * 64 + x] = rgb;
    }
  }

  ::testing::AssertionResult showsBuffer(const PulledFrame& frame) {
    if (frame.width != crop.width || frame.height != crop.height) {
      return ::testing::AssertionFailure() << "a picture of " << frame.width << "x" << frame.height;
    }
    for (int y = 0; y < frame.height; ++y) {
      for (int x = 0; x < frame.width; ++x) {
        // The frame is the crop of the buffer: with a crop from (8, 8), its pixel (0, 0) is entry
        // 8 * 64 + 8 = 520.
        const uint32_t expected = buffer[size_t(crop.y + y) * 64 + size_t(crop.x + x)];
        if (rgbAt(frame, x, y) != expected) {
          return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is " << std::hex
                                               << rgbAt(frame, x, y) << ", not " << expected;
        }
      }
    }
    return ::testing::AssertionSuccess();
  }

  // Paints one case and pulls until the store has its buffer (one buffer at a time: none is
  // lost on the way); then what changed is the case's rectangle alone, and nothing else is due.
  void check(const StreamDamage& c, uint32_t rgb) {
    SCOPED_TRACE(c.name);
    // The time tells when a new buffer has been taken in. The status would not do: damage wholly
    // outside the picture gives no complete pull, and the loop would wait in vain.
    const uint64_t before = frame.time;
    paint(c, rgb);
    std::vector<Box> dirty;
    ASSERT_TRUE(eventually(
        [&] {
          store->pull(frame);
          if (frame.status == PulledFrame::Status::complete) {
            dirty.insert(dirty.end(), frame.dirty.begin(), frame.dirty.end());
          }
          return frame.time != before;
        },
        kPatience));
    std::sort(dirty.begin(), dirty.end(), byPlace);
    // For a case that changes nothing visible the list has to be empty, which also means that no
    // complete pull reported a box on the way.
    EXPECT_EQ(dirty, c.dirty.isEmpty() ? std::vector<Box>{} : std::vector<Box>{c.dirty});
    EXPECT_TRUE(showsBuffer(frame));
    // Damage is reported once: with no new buffer the second pull must be idle and not repeat it.
    store->pull(frame);
    EXPECT_EQ(frame.status, PulledFrame::Status::idle);
  }

  // Pulls until the newest picture has come and nothing more is due.
  void settle(int width, int height) {
    ASSERT_TRUE(pullPicture(*store, frame, width, height));
    ASSERT_TRUE(eventually(
        [&] {
          store->pull(frame);
          return frame.status == PulledFrame::Status::idle;
        },
        kPatience));
  }

  // The paint command's six digits with leading zeros; with the terminator they take 7 of the 8
  // characters, so rgb must not exceed 0xffffff.
  static std::string hex(uint32_t rgb) {
    char text[8];
    std::snprintf(text, sizeof(text), "%06x", rgb);
    return text;
  }

  std::vector<uint32_t> buffer;  // 0xRRGGBB
  // The part of the buffer that the picture shows; a test that sends a crop has to set this to
  // match, as showsBuffer compares through it.
  Box crop{0, 0, 64, 48};
  std::shared_ptr<lv::platform::portal::FrameStore> store;
  // Kept from one check to the next, so that its time and pixels are those of the last pull when
  // the next paint is made.
  PulledFrame frame;
};

TEST_F(PortalDamageTest, DamagePastThePictureOrPastIntIsClippedToThePictureOrTheCrop) {
  startBackend();
  ASSERT_TRUE(waitForDisplays(1));
  const DisplayID id = backend->displays()[0].id;
  store = backend->attach(id);
  settle(64, 48);
  ASSERT_TRUE(showsBuffer(frame));

  // At x = 60 a width of 40 leaves 4 pixels up to 64. From -2000000000, the largest width ends at
  // 2294967295, past the largest int of 2147483647, yet it covers the whole row. Rectangles that
  // start beyond the picture leave nothing, however far they reach.
  const std::vector<StreamDamage> uncropped{
      {"past the end", 60, 44, 40, 40, {60, 44, 4, 4}},
      {"before the start", -10, -5, 20, 15, {0, 0, 10, 10}},
      {"right end past int", 2'000'000'000, 0, 500'000'000, 10, {}},
      {"bottom end past int", 0, 2'000'000'000, 10, 500'000'000, {}},
      {"from far left, right end past int", -2'000'000'000, 8, kMost32, 4, {0, 8, 64, 4}},
      {"from the top edge of int down", 8, kLeast32, 4, kMost32, {8, 0, 4, 48}},
      {"both ends past int", 30, 20, kMost32, kMost32, {30, 20, 34, 28}},
      {"at the far corner of int", 2'147'483'647, 2'147'483'647, kMost32, kMost32, {}},
  };
  uint32_t colour = 0xf00000;
  // Each case gets a new colour, f00a05 and then f0140a, so a picture left from an earlier case
  // fails the comparison. Twelve steps stay within the green and blue bytes.
  for (const StreamDamage& c : uncropped) check(c, colour += 0x000a05);

  // The buffers' damage is in the buffer: the picture is the crop of it.
  ASSERT_EQ(rig->command("crop 0 8 8 48 32"), "ok");
  crop = Box{8, 8, 48, 32};
  // One pixel of damage makes the backend send a buffer with the new crop, and settle() then waits
  // for a picture of the new size.
  ASSERT_EQ(rig->command("damage 0 0 0 1 1"), "ok");
  settle(48, 32);
  ASSERT_TRUE(showsBuffer(frame));
  // Damage is moved by the crop's corner and then clipped: (50, 36) becomes (42, 28), where 6 x 4
  // of the 10 x 10 remain inside 48 x 32. Columns 0 to 3 lie left of the crop, so that paint
  // alters the buffer and not the picture.
  const std::vector<StreamDamage> cropped{
      {"past the crop", 50, 36, 10, 10, {42, 28, 6, 4}},
      {"before the crop", 0, 0, 10, 10, {0, 0, 2, 2}},
      {"across the crop, ends past int",
       -2'000'000'000,
       -2'000'000'000,
       kMost32,
       kMost32,
       {0, 0, 48, 32}},
      {"beside the crop", 0, 0, 4, 48, {}},
  };
  for (const StreamDamage& c : cropped) check(c, colour += 0x000a05);
  backend->detach(id);
}

struct CropCase {
  const char* name;
  std::string crop;  // X Y W H, or none
  Box shown;         // of the 1280 x 720 buffer
};

// The crop metadata names the picture's rectangle in the buffer; where it moves, all of the
// picture changes, whatever the buffer's damage says (here: one pixel).
TEST_F(PortalSessionTest, ACroppedStreamShowsExactlyTheCropAsItChanges) {
  PulledFrame frame;
  const auto [id, store] = startAndAttach(0, 1280, 720, frame);
  ASSERT_TRUE(store);
  // A crop is cut to the buffer: from (-100, -50), 500 x 300 leaves 400 x 250, and from (1000,
  // 600) there are 280 x 120 pixels left. One that misses the buffer altogether is ignored, and
  // the whole buffer is shown.
  const std::vector<CropCase> steps{
      {"the middle quarter", "320 180 640 360", {320, 180, 640, 360}},
      {"moved, the same size", "0 0 640 360", {0, 0, 640, 360}},
      {"moved again", "640 360 640 360", {640, 360, 640, 360}},
      {"from before the buffer", "-100 -50 500 300", {0, 0, 400, 250}},
      {"ends past int", "1000 600 4294967295 4294967295", {1000, 600, 280, 120}},
      {"outside, end past int: the whole buffer", "2000000000 0 500000000 720", {0, 0, 1280, 720}},
      {"from the top edge of int", "-2147483648 100 4294967295 200", {0, 100, 1280, 200}},
      {"none", "none", {0, 0, 1280, 720}},
  };
  for (const CropCase& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_EQ(rig->command("crop 0 " + step.crop), "ok");
    ASSERT_EQ(rig->command("damage 0 0 0 1 1"), "ok");
    std::vector<Box> dirty;
    const bool shown = eventually(
        [&] {
          store->pull(frame);
          // The last complete pull's boxes replace the earlier ones, since the check below is on
          // the pull that brought the step's picture.
          if (frame.status == PulledFrame::Status::complete) dirty = frame.dirty;
          // The size alone would not tell the first three steps apart, as they are all 640 x 360;
          // the pixels show whether the crop has moved.
          return frame.width == step.shown.width && frame.height == step.shown.height &&
                 showsTestPicture(frame, 0, step.shown.x, step.shown.y);
        },
        kPatience);
    ASSERT_TRUE(shown) << showsTestPicture(frame, 0, step.shown.x, step.shown.y).message();
    // The dirty box is in the picture's coordinates, so it starts at (0, 0) even where the crop
    // starts at (320, 180).
    EXPECT_EQ(dirty, (std::vector<Box>{{0, 0, step.shown.width, step.shown.height}}));
  }
  backend->detach(id);
}

TEST_F(PortalMetadataCursorTest, APointerThatTurnsInvalidIsTakenOffThePicture) {
  PulledFrame frame;
  const auto [id, store] = startAndAttach(0, 1280, 720, frame);
  ASSERT_TRUE(store);
  ASSERT_EQ(rig->command("cursor 0 100 200"), "ok");
  ASSERT_TRUE(eventually(
      [&] {
        store->pull(frame);
        return frame.pixels && rgbAt(frame, 100, 200) == 0xffffffu;
      },
      kPatience));

  // Hidden, or gone to another display: the compositor's metadata says no pointer.
  ASSERT_EQ(rig->command("hidecursor 0"), "ok");
  ASSERT_TRUE(eventually(
      [&] {
        store->pull(frame);
        return frame.status == PulledFrame::Status::complete;
      },
      kPatience))
      << "the pointer stayed drawn: no picture came without it";
  // Taking the pointer away changes just the 4 x 4 pixels it covered, and the comparison below
  // shows that they are the screen's own again.
  EXPECT_EQ(frame.dirty, (std::vector<Box>{{100, 200, 4, 4}}));
  EXPECT_TRUE(showsTestPicture(frame, 0));
  backend->detach(id);
}

class PortalHugeStreamTest : public PortalSessionTest {
 protected:
  // Stream 0 really is 640x360; only the size that the portal announces for it is too large, and
  // it has to be left out on that ground.
  PortalHugeStreamTest()
      : PortalSessionTest(PortalRigOptions{{"--stream", "640x360@0,0", "--stream", "320x240@640,0",
                                            "--announced-size", "0:100000x100000"},
                                           true}) {}
};

TEST_F(PortalHugeStreamTest, AStreamLargerThanCanBeCapturedIsLeftOutWithALine) {
  startBackend();
  ASSERT_TRUE(
      errors->waitFor(" the size 100000x100000, larger than can be captured "
                      "(16384x16384 at most); it is left out",
                      kPatience))
      << errors->text();
  ASSERT_TRUE(waitForDisplays(1));
  const auto display = backend->displays()[0];
  EXPECT_EQ(display.pixelSize, (lv::platform::Size{320, 240}));
  auto store = backend->attach(display.id);
  PulledFrame frame;
  ASSERT_TRUE(pullPicture(*store, frame, 320, 240));
  // The remaining display is the first in the backend's list but still the portal's stream 1, so
  // its pixels follow the test picture of stream 1.
  EXPECT_TRUE(showsTestPicture(frame, 1));
  backend->detach(display.id);
}

}  // namespace
