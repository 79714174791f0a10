/*
 * Runs display streams against private X servers and checks the status, dirty rectangles and
 * pixels that come back for changes made by a separate X client. A stream delivers only when it is
 * called, so PulledStream polls it, keeps a record of the calls, and the tests wait for a record
 * that matches. The fixtures start the server, arrange its displays, and only then connect the
 * client and the stream source; variants switch off a server extension or use another depth.
 * Windows are placed in root coordinates, while dirty rectangles and pixels are display-local,
 * hence the 1920 added to x for the second display. Log output is captured before the step that is
 * expected to write it.
 */
#include "platform/display/display_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/display/display_services.h"
#include "platform/x11/x11_backend.h"
#include "platform/x11/x11_connection.h"
#include "private_x_server.h"
#include "stdout_tap.h"
#include "test_image.h"
#include "x_client.h"

namespace {

using lv::platform::DisplayStreamFrameStatus;
using lv::platform::makeRect;
using lv::platform::Rect;
using Status = DisplayStreamFrameStatus;
using namespace std::chrono_literals;

// A copy of the stream's image.
struct Picture {
  std::vector<uint8_t> bytes;
  int width = 0;
  int height = 0;
  // The step from one row to the next in bytes. Offsets are computed from this and not from width
  // * 4, so rows with padding at the end are read correctly too.
  std::ptrdiff_t bytesPerRow = 0;
  uint32_t at(int x, int y) const {
    // Bytes lie in the order blue, green, red, so 50 F0 20 reads as 0x20F050. The fourth byte is
    // dropped, which lets results be compared with plain 0xRRGGBB values. The point is not
    // range-checked: it must lie inside the picture.
    const uint8_t* p = bytes.data() + y * bytesPerRow + x * 4;
    return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
  }
  // Saved under test-output/ for a person to look at; returns the path.
  std::string save(const std::string& name) const {
    return lv::testing::saveTestImage(name, bytes.data(), width, height, bytesPerRow);
  }
};

// What one call of the stream gave, idle and blank calls included. It holds copies, because the
// stream's own image and the reused frame change with later calls.
struct Event {
  Status status;
  std::vector<Rect> dirty;
  // Stays 0 when the call had no image or the point lies outside it, so a 0 here cannot be told
  // from a black pixel. The tests that rely on it expect other colours.
  uint32_t probe = 0;  // the pixel at the probe point, 0xRRGGBB
  int width = 0;       // of the image
  int height = 0;
  // Filled for any call that has an image, also an idle one. Being on the heap, the picture stays
  // at its address when the list of events grows, whereas a reference to the Event itself does not
  // survive that.
  std::shared_ptr<const Picture> picture;  // with keepPictures only
};

// Pulls one stream as the clock does, a call every 20 ms, and records what each call gives.
class PulledStream {
 public:
  PulledStream(lv::platform::DisplayStreamSource& source, lv::platform::DisplayID display,
               int probeX = 0, int probeY = 0, bool keepPictures = false)
      : mStream(source.createDisplayStream(display, {})),
        mProbeX(probeX),
        mProbeY(probeY),
        mKeepPictures(keepPictures) {}

  // Null when the source refuses the display. pull() uses the stream without a check, so a test
  // has to know it is there before the first pull.
  lv::platform::DisplayStream* stream() { return mStream.get(); }
  const lv::platform::DisplayStreamFrame& frame() const { return mFrame; }

  // One call of the stream.
  const Event& pull() {
    // The same frame object is handed in on each call, so frame() shows the state after the latest
    // pull only; the history is in mEvents.
    mStream->copyNewestFrame(mFrame);
    Event event{mFrame.status,      mFrame.dirtyRects,   0,
                mFrame.image.width, mFrame.image.height, nullptr};
    const lv::platform::DisplayStreamImage& image = mFrame.image;
    if (image.pixels && mKeepPictures) {
      // Copies whole rows, bytesPerRow * height bytes, so that the picture keeps this moment even
      // when the stream writes the next change into the same buffer.
      event.picture = std::make_shared<Picture>(Picture{
          std::vector<uint8_t>(image.pixels, image.pixels + image.bytesPerRow * image.height),
          image.width, image.height, image.bytesPerRow});
    }
    // The size is checked on each call because a mode change can shrink the image between two
    // calls. Only the upper limits are tested; the probe point must not be negative.
    if (image.pixels && mProbeX < image.width && mProbeY < image.height) {
      const uint8_t* pixel = image.pixels + mProbeY * image.bytesPerRow + mProbeX * 4;
      event.probe = uint32_t(pixel[2]) << 16 | uint32_t(pixel[1]) << 8 | pixel[0];
    }
    // Appending may move the earlier events, so a reference returned by pull() or last() holds
    // only until the next pull. A test that needs an event for longer copies it.
    mEvents.push_back(std::move(event));
    return mEvents.back();
  }

  // Pulls until a call gives what matches; false at the time limit.
  bool waitFor(const std::function<bool(const Event&)>& matches,
               std::chrono::milliseconds limit = 5000ms) {
    // The body runs before the time is looked at, so there is at least one pull and last() is
    // valid afterwards, even on a timeout. Each call is judged alone: dirty rectangles of earlier
    // calls are not added up. With a limit of 500 ms the 20 ms pauses allow about 25 calls at
    // most.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      if (matches(pull())) return true;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }
  const std::vector<Event>& events() const { return mEvents; }
  const Event& last() const { return mEvents.back(); }

 private:
  std::unique_ptr<lv::platform::DisplayStream> mStream;
  lv::platform::DisplayStreamFrame mFrame;
  const int mProbeX;
  const int mProbeY;
  const bool mKeepPictures;
  std::vector<Event> mEvents;
};

bool isComplete(const Event& e) { return e.status == Status::frameComplete; }

// True only if a single rectangle contains the whole area, shared edges included. Two halves do
// not count: 0...10 and 10...20 side by side do not cover 0...20.
bool covers(const std::vector<Rect>& rects, const Rect& area) {
  for (const Rect& r : rects) {
    if (r.minX() <= area.minX() && r.minY() <= area.minY() && r.maxX() >= area.maxX() &&
        r.maxY() >= area.maxY()) {
      return true;
    }
  }
  return false;
}

class DisplayStreamOnXServer : public ::testing::Test {
 protected:
  // Derived fixtures pass server options here, such as the pair that switches an extension off.
  // The server is constructed with the fixture, thus before SetUp() asks whether it runs.
  explicit DisplayStreamOnXServer(std::vector<std::string> serverArguments = {})
      : server(std::move(serverArguments)) {}

  void SetUp() override {
    ASSERT_TRUE(server.isRunning()) << "see " << server.log();
    // The tests of this fixture change outputs and modes through xrandr on DUMMY1, so on another
    // kind of server they are skipped, not failed.
    if (!server.isXorg()) GTEST_SKIP() << "needs Xorg with the dummy driver (root)";
    client = std::make_unique<lv::testing::XClient>(server.display());
    ASSERT_TRUE(client->isConnected());
    // A second display right of the main one: frames are display-local.
    ASSERT_EQ(server.run("xrandr --addmode DUMMY1 1280x720 && "
                         "xrandr --output DUMMY1 --mode 1280x720 --pos 1920x0"),
              0);
    // Connected after the second output is placed, so that the layout with two displays is already
    // there when the source and the services first see the server.
    source = lv::platform::x11::connectDisplayStreamSource(server.display());
    services = lv::platform::x11::connectDisplayServices(server.display());
    ASSERT_TRUE(source && services);
    std::vector<lv::platform::DisplayID> displays;
    ASSERT_TRUE(services->activeDisplays(10, displays));
    // Guards the index below, and makes sure that the xrandr call really gave two active displays.
    ASSERT_EQ(displays.size(), 2u);
    second = displays[1];
  }

  // Declared first and therefore destroyed last: the client, the source and the services are
  // released while their server still runs.
  lv::testing::PrivateXServer server;
  std::unique_ptr<lv::testing::XClient> client;
  std::shared_ptr<lv::platform::DisplayStreamSource> source;
  std::shared_ptr<lv::platform::DisplayServices> services;
  lv::platform::DisplayID second = 0;
};

TEST_F(DisplayStreamOnXServer, DeliversChangedRectanglesInDisplayPixels) {
  PulledStream recorded(*source, second, 100, 120);
  ASSERT_TRUE(recorded.stream());
  // The first image is all new.
  ASSERT_TRUE(recorded.waitFor(isComplete));
  EXPECT_EQ(recorded.last().dirty, std::vector<Rect>{makeRect(0, 0, 1280, 720)});
  // An idle call shows that the startup changes have been used up. Without it the next complete
  // frame might not be the one caused by the window below.
  ASSERT_TRUE(recorded.waitFor([](const Event& e) { return e.status == Status::frameIdle; }));

  client->createWindow(1920 + 80, 100, 40, 30, 0x3366CC);
  ASSERT_TRUE(recorded.waitFor(isComplete));
  // A copy, not a reference, because the wait at the end of the test adds events and may move the
  // old ones.
  const Event changed = recorded.last();
  EXPECT_TRUE(covers(changed.dirty, makeRect(80, 100, 40, 30)));
  // The window has 40 x 30 = 1200 pixels; up to 4800 are allowed per rectangle. That leaves room
  // for some rounding up, but a report of the whole display, 921600 pixels, fails.
  for (const Rect& r : changed.dirty) EXPECT_LE(r.size.width * r.size.height, 80 * 60);
  EXPECT_EQ(changed.probe, 0x3366CCu);

  // A change on the other display is none of this stream's business.
  client->createWindow(200, 200, 40, 30, 0xCC3366);
  // Here the timeout is the success: half a second of calls must bring no complete frame.
  EXPECT_FALSE(recorded.waitFor(isComplete, 500ms));
}

// The first pixel of `area` in `picture` whose colour is not `expected`, as "x, y: colour".
std::string firstWrongPixel(const Picture& picture, const lv::platform::x11::Box& area,
                            uint32_t expected) {
  // Goes row by row and stops at the first mismatch; an empty string means that all pixels match,
  // which lets callers chain several areas and report the first failure. The area must lie within
  // the picture.
  for (int y = area.y; y < area.y + area.height; ++y) {
    for (int x = area.x; x < area.x + area.width; ++x) {
      if (picture.at(x, y) != expected) {
        // Large enough for the longest text: two numbers of 11 characters, two of 8 hex digits and
        // 10 characters between them make 48, plus the terminator.
        char text[64];
        std::snprintf(text, sizeof text, "%d, %d: %06X, not %06X", x, y, picture.at(x, y),
                      expected);
        return text;
      }
    }
  }
  return {};
}

TEST_F(DisplayStreamOnXServer, ARestingTranslucentPointerKeepsItsPixelsWhileOthersChange) {
  constexpr uint32_t kGrey = 0x808080;
  // 128 x 127 / 255 is 63, or 0x3F. Blending a second time over the result would give 63 x 127 /
  // 255 = 31, or 0x1F, so a pointer drawn over itself shows up clearly.
  constexpr uint32_t kShadow = 0x3F3F3F;  // half-transparent black over grey, blended once
  client->setRootBackground(kGrey);
  // 16 x 16 of half-transparent black (premultiplied), resting in the middle of the display.
  client->setRootCursor(std::vector<uint32_t>(16 * 16, 0x80000000u), 16, 16, 0, 0);
  // With the hot spot at 0, 0 the pointer covers 640...656 by 360...376 of the second display, far
  // from the window that keeps changing.
  client->warpPointer(1920 + 640, 360);
  const xcb_window_t elsewhere = client->createWindow(1920 + 100, 600, 40, 40, 0x000000);

  PulledStream recorded(*source, second, 0, 0, true);
  int frames = 0;
  // The two colours alternate so that each fill differs from the one before. A wait that times out
  // is not counted as a frame, and the limit of 200 changes ends the test if frames stop coming.
  for (int change = 0; frames < 30 && change < 200; ++change) {
    client->fill(elsewhere, 0, 0, 40, 40, change % 2 ? 0x2050F0 : 0xF05020);
    if (!recorded.waitFor(isComplete, 2000ms)) continue;
    ++frames;
    const Picture& picture = *recorded.last().picture;
    std::string wrong = firstWrongPixel(picture, {640, 360, 16, 16}, kShadow);
    // A strip that touches the pointer's lower edge at y 376 and reaches 16 pixels beyond it on
    // either side. It must stay plain grey, which catches a pointer drawn too large or in the
    // wrong place.
    if (wrong.empty()) wrong = firstWrongPixel(picture, {624, 376, 48, 8}, kGrey);
    if (!wrong.empty()) {
      FAIL() << "frame " << frames << ", pixel " << wrong << "; the frame is in "
             << picture.save("resting-pointer.png");
    }
  }
  // Without this count the test would pass when no frame came at all, since the pixel checks run
  // only for complete frames.
  EXPECT_EQ(frames, 30);
}

TEST_F(DisplayStreamOnXServer, CollapsesAFloodOfChangesIntoTheirBoundingBox) {
  PulledStream recorded(*source, second);
  ASSERT_TRUE(recorded.waitFor(isComplete));
  ASSERT_TRUE(recorded.waitFor([](const Event& e) { return e.status == Status::frameIdle; }));
  // Many small windows at once, far apart so that the damage does not merge. The grab keeps
  // the stream's requests waiting until all of them are there, so one frame has them all.
  xcb_grab_server(client->connection());
  for (int i = 0; i < 100; ++i) {
    const uint32_t window = xcb_generate_id(client->connection());
    // In the order of the mask bits, as the protocol wants: the background pixel first, then
    // override-redirect, which keeps a window manager from placing the window elsewhere.
    const uint32_t values[] = {0xFFFFFF, 1};
    // Ten columns 100 apart and ten rows 60 apart. The last window, i = 99, is at 100 + 900 = 1000
    // and 50 + 540 = 590, and its 4 pixels take the box to 1004 and 594.
    xcb_create_window(client->connection(), XCB_COPY_FROM_PARENT, window, client->root(),
                      int16_t(1920 + 100 + (i % 10) * 100), int16_t(50 + (i / 10) * 60), 4, 4, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(client->connection(), window);
  }
  xcb_ungrab_server(client->connection());
  client->sync();
  ASSERT_TRUE(recorded.waitFor(isComplete));
  // From the first window's corner to the last one's: 100...1004, 50...594.
  EXPECT_EQ(recorded.last().dirty, std::vector<Rect>{makeRect(100, 50, 904, 544)});
}

// The stream reads nothing of its own accord: what changed between two calls comes with the
// second, all of it.
TEST_F(DisplayStreamOnXServer, ChangesBetweenCallsComeWithTheNextCall) {
  PulledStream recorded(*source, second, 100, 120);
  ASSERT_TRUE(recorded.waitFor(isComplete));
  client->createWindow(1920 + 80, 100, 40, 30, 0x3366CC);
  client->createWindow(1920 + 600, 400, 20, 20, 0xCC3366);
  client->sync();
  // One pull instead of waitFor, since a single call has to bring both windows. The reference
  // holds until the following pull, so the idle check comes last.
  const Event& next = recorded.pull();
  ASSERT_EQ(next.status, Status::frameComplete);
  EXPECT_TRUE(covers(next.dirty, makeRect(80, 100, 40, 30)));
  EXPECT_TRUE(covers(next.dirty, makeRect(600, 400, 20, 20)));
  EXPECT_EQ(next.probe, 0x3366CCu);
  EXPECT_EQ(recorded.pull().status, Status::frameIdle);
}

// A tall, narrow change (a scroll bar) is copied out of the server alone, not with the whole
// rows it crosses.
TEST_F(DisplayStreamOnXServer, CopiesOnlyTheChangedColumns) {
  PulledStream recorded(*source, second);
  ASSERT_TRUE(recorded.waitFor(isComplete));
  // A mark in the image beside the change: the stream rewrites it only if it reads those columns.
  const lv::platform::DisplayStreamImage image = recorded.frame().image;
  // The mark goes straight into the stream's own buffer, in row 300, which the bar crosses, but at
  // column 1000, left of the bar's 1200...1216. Reading whole rows would wipe it out.
  auto* mark = const_cast<uint8_t*>(image.pixels) + 300 * image.bytesPerRow + 1000 * 4;
  mark[0] = 0x12, mark[1] = 0x34, mark[2] = 0x56;
  client->createWindow(1920 + 1200, 0, 16, 720, 0x20F050);
  ASSERT_TRUE(recorded.waitFor(
      [](const Event& e) { return isComplete(e) && covers(e.dirty, makeRect(1200, 0, 16, 720)); }));
  const lv::platform::DisplayStreamImage after = recorded.frame().image;
  // Has to hold before the mark is looked at again: with another buffer the old pointer would say
  // nothing about what the stream read.
  ASSERT_EQ(after.pixels, image.pixels);
  // Column 1208 is the middle of the bar. The bytes are blue, green, red, so 0x20F050 appears as
  // 50, F0, 20.
  const uint8_t* bar = after.pixels + 300 * after.bytesPerRow + 1208 * 4;
  EXPECT_EQ((std::vector<int>{bar[0], bar[1], bar[2]}), (std::vector<int>{0x50, 0xF0, 0x20}));
  EXPECT_EQ((std::vector<int>{mark[0], mark[1], mark[2]}), (std::vector<int>{0x12, 0x34, 0x56}));
}

// A frame whose changes cover most of the display is read whole, in one request: every pixel is
// the screen's (the mark beside the changes is read over), and the frame still reports only what
// changed, so that nothing else is drawn again.
TEST_F(DisplayStreamOnXServer, AChangeOverMostOfTheDisplayIsReadWholeInOneGo) {
  PulledStream recorded(*source, second, 0, 0, true);
  ASSERT_TRUE(recorded.waitFor(isComplete));
  ASSERT_TRUE(recorded.waitFor([](const Event& e) { return e.status == Status::frameIdle; }));
  // Gives the untouched area a known colour. The waits for a complete and then an idle call let
  // this change pass first, so that it cannot overwrite the mark set below.
  client->setRootBackground(0x000000);
  client->sync();
  ASSERT_TRUE(recorded.waitFor(isComplete));
  ASSERT_TRUE(recorded.waitFor([](const Event& e) { return e.status == Status::frameIdle; }));
  const lv::platform::DisplayStreamImage image = recorded.frame().image;
  // The point 1000, 700 lies below the large window, which ends at 680, and right of the small
  // one, which ends at 70. Only a read of the whole display can turn it black again.
  auto* mark = const_cast<uint8_t*>(image.pixels) + 700 * image.bytesPerRow + 1000 * 4;
  mark[0] = 0x12, mark[1] = 0x34, mark[2] = 0x56;

  // Two changes in one frame: 1280 x 680 of the 1280 x 720 display, and a small box below.
  xcb_grab_server(client->connection());
  client->createWindow(1920, 0, 1280, 680, 0x3366CC);
  client->createWindow(1920 + 40, 690, 30, 20, 0xCC3366);
  xcb_ungrab_server(client->connection());
  client->sync();
  ASSERT_TRUE(recorded.waitFor([](const Event& e) {
    return isComplete(e) && covers(e.dirty, makeRect(0, 0, 1280, 680)) &&
           covers(e.dirty, makeRect(40, 690, 30, 20));
  }));
  const Event& read = recorded.last();
  const Picture& picture = *read.picture;
  // Reading everything must not widen the report: no single rectangle may span the full 1280 x
  // 720.
  for (const Rect& r : read.dirty) EXPECT_FALSE(covers({r}, makeRect(0, 0, 1280, 720)));
  std::string wrong = firstWrongPixel(picture, {0, 0, 1280, 680}, 0x3366CC);
  if (wrong.empty()) wrong = firstWrongPixel(picture, {40, 690, 30, 20}, 0xCC3366);
  if (wrong.empty()) wrong = firstWrongPixel(picture, {0, 680, 40, 40}, 0x000000);
  EXPECT_EQ(wrong, "") << "the frame is in " << picture.save("read-whole.png");
  EXPECT_EQ(picture.at(1000, 700), 0x000000u) << "the mark outside the changes was not read over";
}

// A mode change of the display goes on at the new size, with one line, and back again.
TEST_F(DisplayStreamOnXServer, FollowsAChangeOfTheDisplaysMode) {
  PulledStream recorded(*source, second, 100, 120);
  ASSERT_TRUE(recorded.waitFor(isComplete));
  lv::test::StdoutTap out;
  ASSERT_EQ(
      server.run("xrandr --addmode DUMMY1 1024x768 && xrandr --output DUMMY1 --mode 1024x768"), 0);
  ASSERT_TRUE(recorded.waitFor([](const Event& e) { return isComplete(e) && e.width == 1024; }));
  EXPECT_EQ(recorded.last().height, 768);
  EXPECT_EQ(recorded.last().dirty, std::vector<Rect>{makeRect(0, 0, 1024, 768)});
  client->createWindow(1920 + 80, 100, 40, 30, 0x3366CC);
  ASSERT_TRUE(
      recorded.waitFor([](const Event& e) { return isComplete(e) && e.probe == 0x3366CC; }));
  EXPECT_EQ(recorded.last().width, 1024);
  ASSERT_EQ(server.run("xrandr --output DUMMY1 --mode 1280x720"), 0);
  ASSERT_TRUE(recorded.waitFor([](const Event& e) { return isComplete(e) && e.width == 1280; }));
  const std::string log = out.text();
  EXPECT_NE(log.find("changed its size to 1024x768; capturing it at that size"), std::string::npos)
      << log;
  EXPECT_NE(log.find("changed its size to 1280x720"), std::string::npos) << log;
  // Looks back over all calls of the test, so that even one blank frame during either mode change
  // is noticed.
  for (const Event& e : recorded.events()) EXPECT_NE(e.status, Status::frameBlank);
}

TEST_F(DisplayStreamOnXServer, IsBlankWhileItsDisplayIsAwayAndWholeWhenItIsBack) {
  PulledStream recorded(*source, second);
  ASSERT_TRUE(recorded.waitFor(isComplete));
  testing::internal::CaptureStderr();
  ASSERT_EQ(server.run("xrandr --output DUMMY1 --off"), 0);
  ASSERT_TRUE(recorded.waitFor([](const Event& e) { return e.status == Status::frameBlank; }));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("went away"), std::string::npos);
  ASSERT_EQ(server.run("xrandr --output DUMMY1 --mode 1280x720 --pos 1920x0"), 0);
  ASSERT_TRUE(recorded.waitFor(isComplete));
  // The picture from before the display went away no longer counts, so the first complete frame
  // after its return must report the whole display as changed.
  EXPECT_EQ(recorded.last().dirty, std::vector<Rect>{makeRect(0, 0, 1280, 720)});
}

TEST_F(DisplayStreamOnXServer, EndsWithOneStoppedStatusWhenTheServerGoes) {
  std::signal(SIGPIPE, SIG_IGN);  // as lumivane does: writes to the dead server fail
  PulledStream recorded(*source, second);
  ASSERT_TRUE(recorded.waitFor(isComplete));
  testing::internal::CaptureStderr();
  ASSERT_EQ(server.run("kill -TERM " + std::to_string(server.pid())), 0);
  ASSERT_TRUE(recorded.waitFor([](const Event& e) { return e.status == Status::stopped; }));
  EXPECT_EQ(recorded.pull().status, Status::stopped);  // and stays so
  const std::string log = testing::internal::GetCapturedStderr();
  const size_t line = log.find("lost the connection");
  EXPECT_NE(line, std::string::npos) << log;
  // Searches from just behind the first match for a second one. If there was no first match, npos
  // + 1 wraps to 0 and the search covers the whole log, so only the check above fails.
  EXPECT_EQ(log.find("lost the connection", line + 1), std::string::npos) << log;
}

TEST_F(DisplayStreamOnXServer, OffersNoStreamOfADisplayThatIsNotThere) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(source->createDisplayStream(12345, {}), nullptr);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("no such display"), std::string::npos);
}

// A window of this process (its _NET_WM_PID says so, as Qt's windows do) is left out: under it
// the picture keeps what was there before, while changes around it come through.
// `below`: the window that changes under and around the own one, display-local.
void expectOwnWindowLeftOut(lv::testing::XClient& client, lv::platform::DisplayStreamSource& source,
                            lv::platform::DisplayID display,
                            lv::platform::x11::Box below = {60, 90, 100, 60}) {
  // One colour for each possible outcome under the own window: the old content, which is right,
  // the window itself, or the new content that the window hides.
  constexpr uint32_t kBefore = 0x3366CC, kOwn = 0xCC3366, kAfter = 0x66CC33;
  PulledStream recorded(source, display, 0, 0, true);
  ASSERT_TRUE(recorded.stream());
  // Covers the display-local points used below: 100, 115 lies under the own window at 80...120 by
  // 100...130, and 70, 95 lies beside it. Another `below` must contain both, and the strip
  // 60...160 by 90...100.
  const xcb_window_t changing =
      client.createWindow(1920 + below.x, below.y, below.width, below.height, kBefore);
  ASSERT_TRUE(recorded.waitFor(
      [](const Event& e) { return e.picture && e.picture->at(100, 115) == kBefore; }));

  const xcb_window_t own =
      client.createWindow(1920 + 80, 100, 40, 30, kOwn, {}, "Own", false, false);
  xcb_connection_t* c = client.connection();
  const char name[] = "_NET_WM_PID";
  // The reply is allocated by XCB with malloc, so free is its deleter. The length passed is sizeof
  // name - 1, which leaves out the terminator.
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&free)> atom(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr), &free);
  ASSERT_TRUE(atom);
  const uint32_t pid = uint32_t(getpid());
  // Set before the window is mapped, so that by the time it appears on the screen it can already
  // be recognised as this process's own.
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, own, atom->atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
  client.mapWindow(own);
  client.sync();
  client.fill(changing, 0, 0, below.width, below.height, kAfter);
  client.sync();
  ASSERT_TRUE(recorded.waitFor([](const Event& e) {
    return e.picture && e.picture->at(70, 95) == kAfter;
  })) << "the change around it did not come";
  // A few more calls after the change has come through, so that a late read of the own window's
  // area would still show in the last picture.
  for (int i = 0; i < 5; ++i) recorded.pull();
  const Picture& picture = *recorded.last().picture;
  EXPECT_EQ(firstWrongPixel(picture, {80, 100, 40, 30}, kBefore), "");
  EXPECT_EQ(firstWrongPixel(picture, {60, 90, 100, 10}, kAfter), "");

  // Once it is gone, what it left is read again.
  client.destroyWindow(own);
  // Drawn again because the first fill was hidden where the own window stood. Now 100, 115 has to
  // take the new colour, which shows that the area is not left out for good.
  client.fill(changing, 0, 0, below.width, below.height, kAfter);
  client.sync();
  EXPECT_TRUE(recorded.waitFor(
      [](const Event& e) { return e.picture && e.picture->at(100, 115) == kAfter; }));
}

TEST_F(DisplayStreamOnXServer, LeavesOutTheWindowsOfItsOwnProcess) {
  expectOwnWindowLeftOut(*client, *source, second);
}

// Also when the change covers the whole display, which is otherwise read in one go.
TEST_F(DisplayStreamOnXServer, LeavesOutTheWindowsOfItsOwnProcessWhenAllOfTheDisplayChanges) {
  expectOwnWindowLeftOut(*client, *source, second, {0, 0, 1280, 720});
}

class DisplayStreamWithoutSharedMemory : public DisplayStreamOnXServer {
 protected:
  // The X server's option to switch an extension off by name; the rest of the setup is inherited
  // unchanged.
  DisplayStreamWithoutSharedMemory() : DisplayStreamOnXServer({"-extension", "MIT-SHM"}) {}
};

TEST_F(DisplayStreamWithoutSharedMemory, ReadsWithPlainImageRequests) {
  testing::internal::CaptureStderr();
  PulledStream recorded(*source, second, 100, 120);
  // The capture ends right after the stream is created, so the message has to come from its
  // creation and not from a later pull.
  EXPECT_NE(testing::internal::GetCapturedStderr().find("no MIT-SHM"), std::string::npos);
  ASSERT_TRUE(recorded.waitFor(isComplete));
  client->createWindow(1920 + 80, 100, 40, 30, 0x3366CC);
  ASSERT_TRUE(
      recorded.waitFor([](const Event& e) { return isComplete(e) && e.probe == 0x3366CC; }));
  EXPECT_TRUE(covers(recorded.last().dirty, makeRect(80, 100, 40, 30)));
}

TEST_F(DisplayStreamWithoutSharedMemory, LeavesOutTheWindowsOfItsOwnProcessToo) {
  expectOwnWindowLeftOut(*client, *source, second);
}

class DisplayStreamWithoutDamage : public DisplayStreamOnXServer {
 protected:
  DisplayStreamWithoutDamage() : DisplayStreamOnXServer({"-extension", "DAMAGE"}) {}
};

TEST_F(DisplayStreamWithoutDamage, TreatsEveryFrameAsWhollyChanged) {
  testing::internal::CaptureStderr();
  PulledStream recorded(*source, second);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("no DAMAGE"), std::string::npos);
  for (int frame = 0; frame < 3; ++frame) {
    // A condition that accepts anything makes this exactly one pull. Nothing changes on the
    // screen, yet each of the three calls must be complete and cover the full display.
    ASSERT_TRUE(recorded.waitFor([](const Event&) { return true; }));
    EXPECT_EQ(recorded.last().status, Status::frameComplete);
    EXPECT_EQ(recorded.last().dirty, std::vector<Rect>{makeRect(0, 0, 1280, 720)});
  }
}

}  // namespace

namespace {

// A server of 10 bits a channel (Xvfb), with MIT-SHM or without.
class DisplayStreamAtDepth30 : public ::testing::TestWithParam<bool> {
 protected:
  // Static because it is called while the members are still being initialised, before the server
  // it configures exists.
  static std::vector<std::string> arguments(bool sharedMemory) {
    return sharedMemory ? std::vector<std::string>{}
                        : std::vector<std::string>{"-extension", "MIT-SHM"};
  }
  DisplayStreamAtDepth30() : server(arguments(GetParam()), "1280x720x30") {}

  void SetUp() override {
    ASSERT_TRUE(server.isRunning()) << "see " << server.log();
    client = std::make_unique<lv::testing::XClient>(server.display());
    ASSERT_TRUE(client->isConnected());
    source = lv::platform::x11::connectDisplayStreamSource(server.display());
    services = lv::platform::x11::connectDisplayServices(server.display());
    ASSERT_TRUE(source && services);
    display = services->mainDisplay();
    ASSERT_NE(display, 0u);
    client->setRootBackground(0x808080);
    // The last pixel of the display, far from the pixels the test compares, so that the pointer's
    // image does not mix with them.
    client->warpPointer(1279, 719);
  }

  lv::testing::PrivateXServer server;
  std::unique_ptr<lv::testing::XClient> client;
  std::shared_ptr<lv::platform::DisplayStreamSource> source;
  std::shared_ptr<lv::platform::DisplayServices> services;
  lv::platform::DisplayID display = 0;
};

TEST_P(DisplayStreamAtDepth30, DeliversTheColoursOfTheScreen) {
  // Pure channels reveal swapped ones, and 0x010203 and 0xFEFDFC, close to the two ends, reveal a
  // conversion between 10 and 8 bits that is off by a single step.
  const std::vector<uint32_t> colours = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF,
                                         0x3366CC, 0x010203, 0xFEFDFC};
  for (size_t i = 0; i < colours.size(); ++i) {
    client->createWindow(40 + int(i) * 60, 100, 40, 40, colours[i]);
  }
  testing::internal::CaptureStderr();
  PulledStream recorded(*source, display, 700, 500, true);
  ASSERT_TRUE(recorded.stream());
  ASSERT_TRUE(recorded.waitFor(isComplete));
  const Picture first = *recorded.last().picture;
  for (size_t i = 0; i < colours.size(); ++i) {
    // Windows start at 40 + 60 i and are 40 wide, so 60 + 60 i is 20 pixels inside each: the last
    // one, i = 6, spans 400...440 and is read at 420.
    EXPECT_EQ(first.at(60 + int(i) * 60, 120), colours[i])
        << "colour " << i << "; the frame is in " << first.save("depth-30-colours.png");
  }
  EXPECT_EQ(first.at(10, 10), 0x808080u);

  // A change: only its rows are read and converted.
  client->createWindow(680, 480, 40, 40, 0xCC3366);
  ASSERT_TRUE(recorded.waitFor(
      [](const Event& e) { return isComplete(e) && covers(e.dirty, makeRect(680, 480, 40, 40)); }));
  const Picture changed = *recorded.last().picture;
  EXPECT_EQ(changed.at(700, 500), 0xCC3366u)
      << "the frame is in " << changed.save("depth-30-change.png");
  // The first window was not part of the change, so its red must still be there after the partial
  // update.
  EXPECT_EQ(changed.at(60, 120), 0xFF0000u);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("cannot read"), std::string::npos) << log;
}

// Bool() yields false and true, and the function turns them into readable test names; GoogleTest
// accepts only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(SharedMemory, DisplayStreamAtDepth30, ::testing::Bool(),
                         [](const auto& info) {
                           return info.param ? "WithMitShm" : "WithoutMitShm";
                         });

// Pixels of 16 bits: no stream, and one line that says why.
TEST(DisplayStreamAtDepth16, IsRefusedWithOneClearLine) {
  lv::testing::PrivateXServer server({}, "640x480x16");
  ASSERT_TRUE(server.isRunning()) << "see " << server.log();
  auto source = lv::platform::x11::connectDisplayStreamSource(server.display());
  auto services = lv::platform::x11::connectDisplayServices(server.display());
  ASSERT_TRUE(source && services);
  testing::internal::CaptureStderr();
  EXPECT_EQ(source->createDisplayStream(services->mainDisplay(), {}), nullptr);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("depth 16"), std::string::npos) << log;
  EXPECT_NE(log.find("16 bits per pixel) are in a format this stream cannot read; no frames"),
            std::string::npos)
      << log;
  // Counts line ends, so a second message of any kind, not just a repeat of this one, fails the
  // test.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

}  // namespace
