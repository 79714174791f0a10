// One window shared through the real xdg-desktop-portal and our test backend (which offers a
// window stream beside its displays), on a private bus with PipeWire and WirePlumber.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/main_queue.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/dispatch/thread_executor.h"
#include "platform/portal/portal_session_backend.h"
#include "platform/portal/portal_window_source.h"
#include "stdout_tap.h"
#include "support/portal_rig.h"
#include "support/test_picture.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using lv::platform::DisplayStreamFrame;
using lv::platform::DisplayStreamFrameStatus;
using lv::platform::ShareableWindow;
using lv::platform::WindowStreamSource;
using lv::platform::portal::defaultWindowStores;
using lv::platform::portal::makePortalWindowSource;
using lv::testing::eventually;
using lv::testing::PortalRig;
using lv::testing::PortalRigOptions;

// The longest that choose(), pullPicture() and pullStopped() wait before they give up. It is a
// limit, so raising it makes only failing tests slower.
constexpr auto kPatience = 30s;
constexpr int kWindowPicture = 9;  // the test backend paints its window as stream 9

// Every pixel of the frame as the test backend paints its window, from (`x0`, `y0`) of it.
::testing::AssertionResult showsWindowPicture(const DisplayStreamFrame& frame, int x0 = 0,
                                              int y0 = 0) {
  if (!frame.image.pixels) return ::testing::AssertionFailure() << "no picture";
  for (int y = 0; y < frame.image.height; ++y) {
    // Rows are stepped by bytesPerRow rather than width * 4, since a row may carry padding after
    // its last pixel.
    const uint8_t* row = frame.image.pixels + y * frame.image.bytesPerRow;
    for (int x = 0; x < frame.image.width; ++x) {
      // The offset turns a place in the frame into a place in the whole picture. With a crop at
      // (10, 20), the frame's pixel (0, 0) must be the picture's (10, 20): blue 10 * 3 + 9 * 17 =
      // 183, green 20 * 5 = 100, red (10 ^ 20) + 9 * 101 = 939, which is 171 in eight bits.
      const auto expected = lv::test::testPictureColour(kWindowPicture, x0 + x, y0 + y);
      // The fourth byte of each pixel is skipped, so a frame passes whatever it holds there.
      const lv::test::TestColour got{row[x * 4], row[x * 4 + 1], row[x * 4 + 2]};
      if (!(got == expected)) {
        return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") differs";
      }
    }
  }
  return ::testing::AssertionSuccess();
}

class PortalWindowTest : public ::testing::Test {
 protected:
  // Source types are the portal's bit mask, 1 for monitors and 2 for windows, so 3 offers both.
  // The 320x200 here is the size that the tests expect of their first picture; change them
  // together.
  explicit PortalWindowTest(std::vector<std::string> arguments = {"--source-types", "3", "--window",
                                                                  "320x200"})
      : mArguments(std::move(arguments)) {}

  // The rig comes first because it points the environment at the private bus, which must happen
  // before anything here connects. A failed ASSERT skips the test body but not TearDown(), which
  // therefore has to cope with a fixture that is only half set up.
  void SetUp() override {
    rig = std::make_unique<PortalRig>(PortalRigOptions{mArguments, true});
    ASSERT_EQ(rig->problem(), "");
    lv::platform::startSharedWorkerPool();
    lv::platform::bindMainQueue(&mainQueue);
    errors = std::make_unique<lv::test::StdoutTap>(2);
  }

  // Undoes SetUp() from the users down to what they use: the sources go while the main queue is
  // still bound, the queue is drained before it is unbound, and the rig goes last because the
  // failure report still reads the backend's output.
  void TearDown() override {
    source.reset();
    displays.reset();
    // Read before the tap is dropped; the tap is null when SetUp() stopped at the rig's problem.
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

  // A launch: the window source as the process makes it.
  void launch(std::chrono::milliseconds restorePatience = 10s) {
    // Calling this again after source.reset() plays a new start of the process: what carries over
    // is what the stores kept. The patience limits how long a restore may take, which one test
    // shortens to 2 s.
    source = makePortalWindowSource(defaultWindowStores(), restorePatience);
  }

  // What chooseWindow() answers, once it has.
  std::optional<std::optional<ShareableWindow>> choose() {
    // Held by both this function and the callback, so an answer that comes after the time-out
    // still has somewhere to go once this call has returned.
    auto answer = std::make_shared<Answer>();
    source->chooseWindow([this, answer](std::optional<ShareableWindow> window) {
      std::lock_guard lock(answer->mutex);
      answer->window = std::move(window);
      // Only noted here; the waiting thread checks it below, after the answer is in.
      answer->onMainQueue = mainQueue.isCurrentThread();
      answer->done.notify_all();
    });
    std::unique_lock lock(answer->mutex);
    // The predicate covers an answer that arrived before the wait began, as well as spurious
    // wake-ups. An empty outer optional then means that nobody answered in time, while an empty
    // inner one means an answer of "no window".
    if (!answer->done.wait_for(lock, kPatience, [&] { return answer->window.has_value(); })) {
      return std::nullopt;
    }
    EXPECT_TRUE(answer->onMainQueue);
    return answer->window;
  }

  // Pulls until a complete picture of `width` x `height` comes.
  bool pullPicture(lv::platform::DisplayStream& stream, DisplayStreamFrame& frame, int width,
                   int height) {
    return eventually(
        [&] {
          stream.copyNewestFrame(frame);
          // Frames of another size are passed over, so after a resize the pictures still coming at
          // the old size do not end the wait. On success the caller's frame holds the matching
          // picture.
          return frame.status == DisplayStreamFrameStatus::frameComplete &&
                 frame.image.width == width && frame.image.height == height;
        },
        kPatience);
  }

  // Pictures may still be delivered before the end is noticed, so other statuses are skipped until
  // the stream reports stopped.
  bool pullStopped(lv::platform::DisplayStream& stream, DisplayStreamFrame& frame) {
    return eventually(
        [&] {
          stream.copyNewestFrame(frame);
          return frame.status == DisplayStreamFrameStatus::stopped;
        },
        kPatience);
  }

  // Passes the result from the callback's thread to the test's; the mutex guards both the window
  // and the thread flag.
  struct Answer {
    std::mutex mutex;
    std::condition_variable done;
    // The outer optional doubles as the "answered" flag: it is set by the callback even when the
    // window inside is empty.
    std::optional<std::optional<ShareableWindow>> window;
    bool onMainQueue = false;
  };

  // Kept from the constructor until SetUp(), where the rig is made and its failure can be
  // asserted.
  std::vector<std::string> mArguments;
  std::unique_ptr<PortalRig> rig;
  lv::platform::ThreadExecutor mainQueue;
  std::unique_ptr<lv::test::StdoutTap> errors;
  std::shared_ptr<WindowStreamSource> source;
  // Used by the one test that shares displays too. It lives in the fixture so that TearDown()
  // releases it before the bus ends, even when an ASSERT leaves the test early.
  std::shared_ptr<lv::platform::portal::PortalSessionBackend> displays;
};

// Follows one window through its whole life on a single stream: chosen, listed, resized, cropped,
// closed. The steps build on each other, as each picture is awaited by a size that differs from
// the one before.
TEST_F(PortalWindowTest, TheChosenWindowStreamsPixelForPixelFollowingItsSizeUntilItCloses) {
  launch();
  EXPECT_TRUE(source->choosesWindows());
  // Nothing is listed before a choice: the portal tells an application only of what the user
  // picked.
  EXPECT_TRUE(source->shareableWindows().empty());
  const auto answer = choose();
  ASSERT_TRUE(answer) << "the chooser was never answered";
  ASSERT_TRUE(*answer) << "no window was chosen";
  const ShareableWindow window = **answer;
  EXPECT_EQ(window.title, "Window");
  EXPECT_NE(window.window, 0u);
  EXPECT_FALSE(window.identity.empty());
  // One window, the pointer drawn in, kept until revoked; the chooser shown once.
  EXPECT_EQ(rig->eventCount("SelectSources types=2 multiple=0 cursor_mode=2 persist_mode=2 "
                            "restore=no"),
            1);
  EXPECT_EQ(rig->eventCount("chooser"), 1);
  const auto listed = source->shareableWindows();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].window, window.window);
  EXPECT_EQ(listed[0].identity, window.identity);

  auto stream = source->createWindowStream(window.window, {});
  ASSERT_TRUE(stream);
  DisplayStreamFrame frame;
  ASSERT_TRUE(pullPicture(*stream, frame, 320, 200));
  EXPECT_TRUE(showsWindowPicture(frame));

  // Resized: the stream comes at the new size, all of it changed.
  ASSERT_EQ(rig->command("resize w 400 300"), "ok");
  // Waiting for the new size is what proves the stream followed, since the same stream object is
  // pulled throughout.
  ASSERT_TRUE(pullPicture(*stream, frame, 400, 300));
  EXPECT_TRUE(showsWindowPicture(frame));
  EXPECT_EQ(frame.dirtyRects,
            (std::vector<lv::platform::Rect>{lv::platform::makeRect(0, 0, 400, 300)}));
  // The window within a larger buffer (as a compositor sends a window that shrank): the crop.
  ASSERT_EQ(rig->command("crop w 10 20 100 50"), "ok");
  ASSERT_EQ(rig->command("frame w"), "ok");
  ASSERT_TRUE(pullPicture(*stream, frame, 100, 50));
  EXPECT_TRUE(showsWindowPicture(frame, 10, 20));

  // Closed: its node goes away; the stream says stopped, again and again; no window is listed.
  ASSERT_EQ(rig->command("end w"), "ok");
  ASSERT_TRUE(pullStopped(*stream, frame));
  stream->copyNewestFrame(frame);
  EXPECT_EQ(frame.status, DisplayStreamFrameStatus::stopped);
  EXPECT_TRUE(errors->waitFor("Window sharing: window " + std::to_string(window.window) +
                                  ": the PipeWire node went away; it is no longer shared",
                              kPatience));
  EXPECT_TRUE(source->shareableWindows().empty());
  // The old handle is dead once the window is closed, so asking for another stream gives none.
  EXPECT_FALSE(source->createWindowStream(window.window, {}));
  EXPECT_TRUE(rig->waitForEvent("session closed by the portal"));
  // The consumer may let go of its source before its stream.
  source.reset();
  stream->copyNewestFrame(frame);
  EXPECT_EQ(frame.status, DisplayStreamFrameStatus::stopped);
  stream.reset();
}

// The name becomes the test's suffix and so may hold only letters and digits; the line is the log
// text that the refusal must leave.
struct RefusalCase {
  const char* name;
  std::vector<std::string> arguments;
  const char* command;  // for the backend before the choice; empty for none
  const char* line;
};

class PortalWindowRefusalTest : public PortalWindowTest,
                                public ::testing::WithParamInterface<RefusalCase> {
 protected:
  // GetParam() can be used this early because it is static and gtest sets the parameter before it
  // constructs the fixture.
  PortalWindowRefusalTest() : PortalWindowTest(GetParam().arguments) {}
};

TEST_P(PortalWindowRefusalTest, AnswersNoWindowWithALine) {
  if (*GetParam().command) {
    // Sent before the choice, so that the backend already knows how to reply when the request
    // reaches it.
    ASSERT_EQ(rig->command(GetParam().command), "ok");
  }
  launch();
  const auto answer = choose();
  ASSERT_TRUE(answer) << "the chooser was never answered";
  // The callback must still run, but with an empty window; a callback that never comes fails at
  // the ASSERT above instead.
  EXPECT_FALSE(*answer);
  EXPECT_TRUE(errors->waitFor(GetParam().line, kPatience));
  EXPECT_TRUE(source->shareableWindows().empty());
  // A refusal must leave no identity behind, or a later launch would try to restore a window that
  // was never chosen.
  EXPECT_FALSE(defaultWindowStores().identity.load());
}

// The first two cases fail in the backend's reply. The third fails earlier: source types 1 lacks
// the window bit 2, so it needs no prepared reply.
INSTANTIATE_TEST_SUITE_P(
    Refusals, PortalWindowRefusalTest,
    ::testing::Values(
        RefusalCase{"Cancelled",
                    {"--source-types", "3"},
                    "answer cancel",
                    "Window sharing: the screen-cast chooser was cancelled; no window is shared"},
        RefusalCase{"Failed",
                    {"--source-types", "3"},
                    "answer fail",
                    "Window sharing: the portal did not start the screen cast (response 2); no "
                    "window is shared"},
        RefusalCase{"NoWindowsOffered",
                    {"--source-types", "1"},
                    "",
                    "Window sharing: the portal's ScreenCast offers no windows (source types 1); "
                    "no window is shared"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PortalWindowTest, TheWindowIsRestoredWithoutTheChooserAtEveryLaterLaunch) {
  launch();
  const auto answer = choose();
  ASSERT_TRUE(answer && *answer);
  const std::string identity = (*answer)->identity;
  source.reset();  // the process ends
  // Waiting here keeps the sessions of two launches from overlapping and fixes the count that the
  // loop builds on.
  ASSERT_TRUE(rig->waitForEvent("session closed by the portal"));

  // Twice: the portal's tokens are good once, and the identity outlives them.
  for (int later = 1; later <= 2; ++later) {
    SCOPED_TRACE("launch " + std::to_string(later + 1));
    launch();
    // An unknown identity must find nothing, and must not spoil the restore that the next line
    // asks for.
    EXPECT_FALSE(source->findWindow("not-the-identity"));
    const auto found = source->findWindow(identity);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->identity, identity);
    EXPECT_EQ(rig->eventCount("chooser"), 1);
    // Each launch has to hand over the token that the launch before it received: the second sends
    // "the window 1", the third "the window 2", each exactly once.
    EXPECT_EQ(rig->eventCount("restore_data=the window " + std::to_string(later)), 1);
    EXPECT_EQ(source->findWindow(identity)->window, found->window);  // no second session
    auto stream = source->createWindowStream(found->window, {});
    ASSERT_TRUE(stream);
    DisplayStreamFrame frame;
    ASSERT_TRUE(pullPicture(*stream, frame, 320, 200));
    EXPECT_TRUE(showsWindowPicture(frame));
    stream.reset();
    source.reset();
    // Events are counted from the rig's start, so the first launch's close is included: two closes
    // are due after the first pass and three after the second.
    ASSERT_TRUE(rig->waitForEvent("session closed by the portal", later + 1));
  }
}

struct FailedRestoreCase {
  const char* name;
  const char* command;
  const char* line;
};

class PortalWindowRestoreTest : public PortalWindowTest,
                                public ::testing::WithParamInterface<FailedRestoreCase> {};

TEST_P(PortalWindowRestoreTest, AWindowThatCannotBeRestoredIsForgottenWithALine) {
  // The short limit keeps the unanswered chooser from holding up the test, and the expected line
  // names it ("within 2 s"), so the two must change together.
  launch(2s);
  const auto answer = choose();
  ASSERT_TRUE(answer && *answer);
  const std::string identity = (*answer)->identity;
  source.reset();
  launch(2s);
  // Both commands must precede findWindow(), which is what asks the portal for the restore.
  ASSERT_EQ(rig->command(GetParam().command), "ok");
  ASSERT_EQ(rig->command("answer hang"), "ok");
  EXPECT_FALSE(source->findWindow(identity));
  EXPECT_TRUE(errors->waitFor(GetParam().line, kPatience));
  EXPECT_TRUE(source->shareableWindows().empty());
  // Identity and token are forgotten together, so the second findWindow() below has nothing left
  // to try and fails as well.
  EXPECT_FALSE(defaultWindowStores().identity.load());
  EXPECT_FALSE(defaultWindowStores().token.load());
  // Whatever the portal showed is gone with the session.
  EXPECT_TRUE(rig->waitForEvent("session closed by the portal", 2));
  EXPECT_FALSE(source->findWindow(identity));
}

INSTANTIATE_TEST_SUITE_P(
    Restores, PortalWindowRestoreTest,
    ::testing::Values(
        FailedRestoreCase{"Refused", "restore refuse",
                          "Window sharing: the portal refused the choice of a window (response "
                          "2); no window is shared"},
        FailedRestoreCase{"ChooserShownAgain", "restore ask",
                          "Window sharing: the desktop portal did not restore the window of the "
                          "last launch within 2 s (it may be asking again); its chooser is "
                          "closed and no window is restored"}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs a display session and a window session side by side, then closes the window's from the
// portal's end, to show that neither the sessions nor their stored choices are mixed up.
TEST_F(PortalWindowTest, TheWindowsSessionIsItsOwnAndItsCloseLeavesTheDisplays) {
  displays =
      lv::platform::portal::PortalSessionBackend::start(lv::platform::portal::RestoreTokenStore());
  ASSERT_TRUE(eventually([&] { return displays->displays().size() == 2; }, kPatience));
  launch();
  const auto answer = choose();
  ASSERT_TRUE(answer && *answer);
  // One session for the displays and one for the window; a count of 1 would mean that they share
  // it.
  EXPECT_EQ(rig->eventCount("CreateSession"), 2);
  // Each choice is kept apart.
  EXPECT_NE(lv::platform::portal::RestoreTokenStore().load(), defaultWindowStores().token.load());
  auto stream = source->createWindowStream((*answer)->window, {});
  ASSERT_TRUE(stream);
  DisplayStreamFrame frame;
  ASSERT_TRUE(pullPicture(*stream, frame, 320, 200));

  ASSERT_EQ(rig->command("closewindow"), "ok");
  ASSERT_TRUE(pullStopped(*stream, frame));
  // Its node goes with it, which may be heard first.
  EXPECT_TRUE(errors->waitFor("; it is no longer shared", kPatience));
  EXPECT_TRUE(source->shareableWindows().empty());
  EXPECT_EQ(displays->displays().size(), 2u);
  // Counts across both sessions, so zero also shows that the displays' session was not closed
  // along with the window's.
  EXPECT_EQ(rig->eventCount("session closed by the portal"), 0);
}

}  // namespace
