/*
 * Checks how LVDisplayList names, places, orders and re-lists displays, and what the X11 display
 * services do once their server is gone or was never there. The fixture tests shape a private Xorg
 * with xrandr and read the result through a list built on one shared services connection. Changes
 * made after that reach the list through the services and the bound main queue, and a recording
 * delegate lets the test thread wait for them. Other tests put hand-written displays and services
 * into FakeDisplayServices instead, so they need no server.
 */
#include "LVDisplayList/LVDisplayList.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_display_services.h"
#include "platform/dispatch/main_queue.h"
#include "platform/dispatch/thread_executor.h"
#include "platform/x11/x11_backend.h"
#include "private_x_server.h"
#include "x_client.h"

namespace {

using lv::platform::makeRect;
using lv::platform::Rect;
using lv::testing::makeEdid;
using namespace std::chrono_literals;

// Counts delegate calls and what the list held at each.
class RecordingDelegate : public LVDisplayListDelegate {
 public:
  bool implements(Operation operation) const override {
    return operation == Operation::displayListChanged;
  }
  // Reads the list before taking mMutex, so this never calls into the list with its own lock held.
  // The call has to come from another thread than the test's, which is blocked in waitForCalls
  // meanwhile.
  void displayListChanged(LVDisplayList& list) override {
    const size_t count = list.activeDisplays().size();  // the lock is free again here
    std::lock_guard lock(mMutex);
    mSizes.push_back(count);
    mChanged.notify_all();
  }
  // `calls` is the total since the delegate was made, not the number still to come, so calls that
  // arrived before the wait count too. Returns false when the limit passes first, which tests also
  // use to show that nothing more arrives.
  bool waitForCalls(size_t calls, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock lock(mMutex);
    return mChanged.wait_for(lock, limit, [&] { return mSizes.size() >= calls; });
  }
  std::vector<size_t> sizes() {
    std::lock_guard lock(mMutex);
    return mSizes;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<size_t> mSizes;
};

// A display list over a private Xorg whose layout the test sets.
class DisplayListOnXServer : public ::testing::Test {
 protected:
  // A skip or failed assertion here keeps the test body from running, but TearDown still runs, so
  // it has to cope with a list that was never made. The main queue is bound before any test can
  // build a list.
  void SetUp() override {
    ASSERT_TRUE(server.isRunning()) << "see " << server.log();
    if (!server.isXorg()) GTEST_SKIP() << "needs Xorg with the dummy driver (root)";
    client = std::make_unique<lv::testing::XClient>(server.display());
    ASSERT_TRUE(client->isConnected());
    lv::platform::bindMainQueue(&mainQueue);
  }
  // The order matters: the list goes first so that it queues nothing new, then the work already
  // queued runs out, and only then is the queue unbound.
  void TearDown() override {
    list.reset();
    mainQueue.drain();
    lv::platform::bindMainQueue(nullptr);
  }

  // xrandr, which must succeed.
  void layout(const std::string& commands) { ASSERT_EQ(server.run(commands), 0) << commands; }
  // Attaches the mode to the output before selecting it, since xrandr refuses a mode the output
  // does not have. The && makes a failure of either step fail layout. For example, ("DUMMY1",
  // "1280x720", 1920, 0) ends in "--mode 1280x720 --pos 1920x0".
  void show(const std::string& output, const std::string& mode, int x, int y,
            const std::string& more = "") {
    layout("xrandr --addmode " + output + " " + mode + " && xrandr --output " + output +
           " --mode " + mode + " --pos " + std::to_string(x) + "x" + std::to_string(y) + " " +
           more);
  }
  // Connects on first use and keeps the connection, so the list and the test's own queries ask the
  // same services and display IDs from one are valid for the other.
  std::shared_ptr<lv::platform::DisplayServices> services() {
    if (!mServices) mServices = lv::platform::x11::connectDisplayServices(server.display());
    return mServices;
  }
  LVDisplayList& makeList(LVDisplayListDelegate* delegate = nullptr) {
    list = std::make_unique<LVDisplayList>(delegate, services());
    return *list;
  }
  LVDisplayRef displayNamed(const std::string& friendlyName) {
    for (const auto& display : list->activeDisplays()) {
      if (display->friendlyName() == friendlyName) return display;
    }
    return nullptr;
  }

  // Members are destroyed in reverse order, so the server outlives the client and the services
  // connected to it, and the main queue outlives the list.
  lv::testing::PrivateXServer server;
  std::unique_ptr<lv::testing::XClient> client;
  lv::platform::ThreadExecutor mainQueue;
  std::shared_ptr<lv::platform::DisplayServices> mServices;
  std::unique_ptr<LVDisplayList> list;
};

TEST_F(DisplayListOnXServer, NamesDisplaysFromTheirEdid) {
  show("DUMMY1", "1280x720", 1920, 0);
  show("DUMMY2", "1280x720", 3200, 0);
  show("DUMMY3", "1280x720", 4480, 0);
  ASSERT_TRUE(client->setEdid("DUMMY1", makeEdid("ACM", 0x2701, 77, "ACME 27")));
  ASSERT_TRUE(client->setEdid("DUMMY2", makeEdid("ACM", 0x2702, 0, "")));  // no name descriptor
  std::vector<uint8_t> corrupt = makeEdid("ACM", 0x2703, 0, "Corrupt");
  // Byte 127 is the checksum that makes the 128 bytes of an EDID block sum to 0 modulo 256.
  // Inverting it changes the sum by an odd amount, so the block can never still add up.
  corrupt[127] ^= 0xFF;
  ASSERT_TRUE(client->setEdid("DUMMY3", corrupt));

  const auto displays = makeList().activeDisplays();
  ASSERT_EQ(displays.size(), 4u);
  EXPECT_EQ(displays[0]->friendlyName(), "Unknown Display");  // DUMMY0: no EDID at all
  EXPECT_EQ(displays[1]->friendlyName(), "ACME 27");
  EXPECT_EQ(displays[2]->friendlyName(), "Unknown Display");
  EXPECT_EQ(displays[3]->friendlyName(), "Unknown Display");
  // EDID packs three letters into five bits each, A being 1: "ACM" is 1, 3, 13, so 1 * 1024 + 3 *
  // 32 + 13 = 1133 = 0x046D.
  EXPECT_EQ(services()->displayVendorNumber(displays[1]->displayID()), 0x046Du);
  EXPECT_EQ(services()->displayModelNumber(displays[1]->displayID()), 0x2701u);
  EXPECT_EQ(services()->displaySerialNumber(displays[1]->displayID()), 77u);
  EXPECT_EQ(services()->displayVendorNumber(displays[3]->displayID()), 0u);  // not trusted
}

// Both monitors report vendor 0x046D, model 0x2701 and serial 0, so nothing in those numbers tells
// them apart, and the lookup for the second display ends at the first one's service.
TEST_F(DisplayListOnXServer, IdenticalMonitorsWithoutSerialShareTheFirstServicesName) {
  show("DUMMY1", "1280x720", 1920, 0);
  show("DUMMY2", "1280x720", 3200, 0);
  ASSERT_TRUE(client->setEdid("DUMMY1", makeEdid("ACM", 0x2701, 0, "First")));
  ASSERT_TRUE(client->setEdid("DUMMY2", makeEdid("ACM", 0x2701, 0, "Second")));
  const auto displays = makeList().activeDisplays();
  ASSERT_EQ(displays.size(), 3u);
  EXPECT_EQ(displays[1]->friendlyName(), "First");
  EXPECT_EQ(displays[2]->friendlyName(), "First");
  const auto service =
      LVDisplay::IOServicePortFromCGDisplayID(displays[2]->displayID(), *services());
  ASSERT_TRUE(service);
  EXPECT_FALSE(service->serialNumber);  // serial 0 leaves the entry out
}

TEST_F(DisplayListOnXServer, FramesAreInTheWindowCoordinateSpace) {
  // The main display away from the root origin, so that others fit left of and above it. One
  // xrandr call: each call moves the whole layout back to the root origin.
  layout(
      "xrandr --addmode DUMMY1 1280x720 && xrandr --addmode DUMMY2 1280x720 && "
      "xrandr --addmode DUMMY3 1440x900 && xrandr --addmode DUMMY4 1280x720 && "
      "xrandr --output DUMMY0 --pos 1280x1080 --primary"
      " --output DUMMY1 --mode 1280x720 --pos 0x1080"     // left, top edges aligned
      " --output DUMMY2 --mode 1280x720 --pos 3200x1080"  // right
      " --output DUMMY3 --mode 1440x900 --pos 1280x180"   // above, touching its top edge
      " --output DUMMY4 --mode 1280x720 --pos 0x0");      // left and entirely above

  const auto displays = makeList().activeDisplays();
  ASSERT_EQ(displays.size(), 5u);
  // Window coordinates start at the main display's bottom left corner with y going up, while root
  // coordinates go down from the top left. The main display's bottom edge is at root y 1080 + 1080
  // = 2160. DUMMY1 ends at 1080 + 720 = 1800, so its frame has y = 2160 - 1800 = 360 and x = 0 -
  // 1280 = -1280. DUMMY3 ends at 1080, which gives y = 1080.
  const std::vector<Rect> frames = {makeRect(0, 0, 1920, 1080), makeRect(-1280, 360, 1280, 720),
                                    makeRect(1920, 360, 1280, 720), makeRect(0, 1080, 1440, 900),
                                    makeRect(-1280, 1440, 1280, 720)};
  const std::vector<Rect> roots = {makeRect(1280, 1080, 1920, 1080), makeRect(0, 1080, 1280, 720),
                                   makeRect(3200, 1080, 1280, 720), makeRect(1280, 180, 1440, 900),
                                   makeRect(0, 0, 1280, 720)};
  const Rect mainRoot = services()->mainDisplayRootBounds();
  EXPECT_EQ(mainRoot, roots[0]);
  for (size_t i = 0; i < displays.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(displays[i]->frame(), frames[i]);
    // Converting back must give the xrandr position again, so the two directions cannot drift
    // apart unnoticed.
    EXPECT_EQ(lv::platform::rootRectForWindowFrame(displays[i]->frame(), mainRoot), roots[i]);
    EXPECT_EQ(displays[i]->isMainDisplay(), i == 0);
  }
  EXPECT_GE(displays[4]->frame().minY(), 1080);
}

TEST_F(DisplayListOnXServer, TellsTheDelegateOncePerChange) {
  RecordingDelegate delegate;
  makeList(&delegate);
  ASSERT_EQ(list->activeDisplays().size(), 1u);
  // Holding this reference keeps the old record alive, so a new record cannot reuse its address
  // and the pointer comparison below means something.
  const LVDisplayRef before = list->activeDisplays()[0];

  show("DUMMY1", "1280x720", 1920, 0);
  ASSERT_TRUE(delegate.waitForCalls(1));
  layout("xrandr --output DUMMY1 --off");
  ASSERT_TRUE(delegate.waitForCalls(2));
  // Nothing more arrives from either burst.
  EXPECT_FALSE(delegate.waitForCalls(3, 700ms));
  EXPECT_EQ(delegate.sizes(), (std::vector<size_t>{2, 1}));

  // Every rebuild makes new records; the old ones stay valid.
  EXPECT_NE(list->activeDisplays()[0].get(), before.get());
  EXPECT_EQ(before->frame(), makeRect(0, 0, 1920, 1080));
}

// The frame was worked out against DUMMY0, as 1080 - 720 = 360. Measured from the new main display
// it would be (0, 0), so the unchanged value shows that a record keeps its frame while
// isMainDisplay follows the server.
TEST_F(DisplayListOnXServer, MainDisplayIsAskedEachTimeWhileTheFrameStays) {
  show("DUMMY1", "1280x720", 1920, 0);
  const auto displays = makeList().activeDisplays();
  ASSERT_EQ(displays.size(), 2u);
  EXPECT_TRUE(displays[0]->isMainDisplay());
  layout("xrandr --output DUMMY1 --primary");
  EXPECT_FALSE(displays[0]->isMainDisplay());
  EXPECT_TRUE(displays[1]->isMainDisplay());
  EXPECT_EQ(displays[1]->frame(), makeRect(1920, 360, 1280, 720));
}

// DUMMY0 and ten more make eleven. The ten stand in two rows of five to the right of DUMMY0: i = 7
// gives x = 1920 + 1 * 800 = 2720 and y = 1 * 600.
TEST_F(DisplayListOnXServer, ListsAtMostTenOfElevenDisplays) {
  std::string commands;
  for (int i = 1; i <= 10; ++i) {
    const std::string output = "DUMMY" + std::to_string(i);
    commands += "xrandr --addmode " + output + " 800x600 && xrandr --output " + output +
                " --mode 800x600 --pos " + std::to_string(1920 + (i - 1) % 5 * 800) + "x" +
                std::to_string((i - 1) / 5 * 600) + " && ";
  }
  layout(commands + "true");
  std::vector<lv::platform::DisplayID> all;
  // Asks for up to 32, so the services themselves return all eleven and the cut to ten is the
  // list's. The first ten stay, in the same order.
  ASSERT_TRUE(services()->activeDisplays(32, all));
  ASSERT_EQ(all.size(), 11u);
  const auto displays = makeList().activeDisplays();
  ASSERT_EQ(displays.size(), 10u);
  for (size_t i = 0; i < displays.size(); ++i) EXPECT_EQ(displays[i]->displayID(), all[i]);
}

// "none" defines a monitor with no output behind it, so only DUMMY0 may be counted.
TEST_F(DisplayListOnXServer, LeavesOutMonitorsWithoutAnActiveOutput) {
  layout("xrandr --setmonitor Empty 0/0x0/0+0+0 none");
  EXPECT_EQ(makeList().activeDisplays().size(), 1u);
}

// Display 7 has a matching service named "Panel", yet being built in decides its name. Display 8
// has serial 5, so it passes over DP-1 with serial 6 and takes DP-2. Display 9 does match DP-3,
// but that has no "en_US" name.
TEST(DisplayNames, BuiltInPanelsNeverShowAProductName) {
  auto services = std::make_shared<FakeDisplayServices>();
  services->order = {7, 8, 9};
  services->displays[7] = {makeRect(0, 0, 1440, 900), true, 0x046D, 1, 0};
  services->displays[8] = {makeRect(1440, 0, 1920, 1080), false, 0x046D, 2, 5};
  services->displays[9] = {makeRect(3360, 0, 1920, 1080), false, 0x046D, 3, 0};
  services->services = {{"eDP-1", 0x046D, 1, std::nullopt, {{"en_US", "Panel"}}},
                        {"DP-1", 0x046D, 2, 6, {{"en_US", "Wrong serial"}}},
                        {"DP-2", 0x046D, 2, 5, {{"en_US", "Studio"}}},
                        {"DP-3", 0x046D, 3, std::nullopt, {{"de_DE", "Bildschirm"}}}};
  LVDisplayList list(nullptr, services);
  const auto displays = list.activeDisplays();
  ASSERT_EQ(displays.size(), 3u);
  EXPECT_EQ(displays[0]->friendlyName(), "Built-in Display");
  EXPECT_EQ(displays[1]->friendlyName(), "Studio");
  EXPECT_EQ(displays[2]->friendlyName(), "Unknown Display");  // only "en_US" counts
}

TEST(DisplayNames, AMonitorOfZeroSizeIsListedWithAnEmptyFrame) {
  auto services = std::make_shared<FakeDisplayServices>();
  services->order = {7, 8};
  services->displays[7] = {makeRect(0, 0, 1440, 900), false, 0, 0, 0};
  services->displays[8] = {makeRect(1440, 0, 0, 0), false, 0, 0, 0};
  LVDisplayList list(nullptr, services);
  const auto displays = list.activeDisplays();
  ASSERT_EQ(displays.size(), 2u);
  // With a main display 900 high, the flipped y is 900 - (0 + 0) = 900, even though the height is
  // zero.
  EXPECT_EQ(displays[1]->frame(), makeRect(1440, 900, 0, 0));
  EXPECT_EQ(displays[1]->friendlyName(), "Unknown Display");
}

// The constructor runs in a child process that must die with this message on stderr; the test
// process carries on.
TEST(DisplayListDeathTest, StopsWhenTheActiveDisplaysCannotBeListed) {
  auto services = std::make_shared<FakeDisplayServices>();
  services->listingFails = true;
  EXPECT_DEATH(LVDisplayList(nullptr, services), "Could not get active display list!");
}

}  // namespace

namespace {

TEST(DisplayServicesOnXServer, FailsQueriesOnceTheServerIsGone) {
  auto server = std::make_unique<lv::testing::PrivateXServer>();
  ASSERT_TRUE(server->isRunning());
  auto services = lv::platform::x11::connectDisplayServices(server->display());
  ASSERT_TRUE(services);
  std::vector<lv::platform::DisplayID> displays;
  ASSERT_TRUE(services->activeDisplays(10, displays));
  EXPECT_EQ(displays.size(), 1u);

  // Capturing starts before the server stops, because the event thread may report the lost
  // connection at any moment after that.
  testing::internal::CaptureStderr();
  server.reset();
  EXPECT_FALSE(services->activeDisplays(10, displays));
  // The vector held one display from the earlier call, so a failed query must also clear it.
  EXPECT_TRUE(displays.empty());
  EXPECT_EQ(services->mainDisplay(), 0u);
  EXPECT_TRUE(services->screens().empty());
  // Has to come before the captured text is read: once the thread is joined, its message has been
  // written.
  services.reset();  // joins its event thread, which saw the connection end
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Lost the connection to the X server"),
            std::string::npos);
}

// A failed connection gives a null pointer and a message, so callers have to check the result
// before using it.
TEST(DisplayServices, CannotConnectToAServerThatIsNotThere) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(lv::platform::x11::connectDisplayServices(":4242"), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Could not connect to the X server"),
            std::string::npos);
}

}  // namespace
