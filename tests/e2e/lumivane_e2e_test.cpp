// The real lumivane process on a private X server with a sample desktop (two halves of
// background, a dock, an application window; a second display to the right) and a private bus.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <xcb/randr.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

#include "lumivane_session.h"
#include "support/private_bus.h"
#include "support/wait.h"

namespace {

using lv::testing::ChildProcess;
using lv::testing::LumivaneSession;
using lv::testing::matches;
using lv::testing::patiently;
using lv::testing::PixelCheck;
using lv::testing::runProgram;
using namespace lv::testing;

// The darkening of the idle picture: none in the bottom row, 90 % from 200 rows up.
double idleBrightness(int row) { return 1 - 0.9 * std::min(1.0, (719.5 - row) / 200); }

// The main display's desktop without the application window, mirrored, darkened.
const std::vector<PixelCheck> kIdleMain = {
    {"dock along the bottom", 640, 715, kDockColour, idleBrightness(715)},
    {"left background, mirrored to the right", 1000, 600, kLeftHalf, idleBrightness(600)},
    {"background where the window is", 346, 650, kRightHalf, idleBrightness(650)},
    {"top darkened to a tenth", 300, 100, kRightHalf, 0.1},
};

// The main display live at zoom 95: 1216 x 684 at (32, 18), not mirrored, the window shown.
const std::vector<PixelCheck> kLiveMain = {
    {"black around the picture", 10, 5, 0x000000},
    {"left background", 285, 335, kLeftHalf},
    {"application window", 919, 525, kAppColour},
    {"right background", 1172, 145, kRightHalf},
    {"dock", 640, 688, kDockColour},
    {"left edge inside the picture at zoom 95", 150, 360, kLeftHalf},
};

// The second display (1280 x 1024) live at zoom 95: 855 x 684, centred.
const std::vector<PixelCheck> kLiveSecond = {
    {"second display's background", 640, 360, kSecondColour},
    {"black left of the picture", 100, 360, 0x000000},
    {"black right of the picture", 1200, 360, 0x000000},
};

class Lumivane : public LumivaneSession {
 protected:
  // Fifteen frames in a row, each checked against the table.
  void expectEveryFrameMatches(const std::vector<PixelCheck>& table) {
    const std::string path = scratch + "/frames.raw";
    ASSERT_EQ(runProgram({kReader, "-q", "--frames", "15", "--output", path}, nullptr, nullptr), 0);
    std::ifstream file(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), {});
    constexpr size_t kFrameBytes = 1280u * 720u * 2u;
    ASSERT_GE(bytes.size(), 15 * kFrameBytes);
    for (size_t at = 0; at + kFrameBytes <= bytes.size(); at += kFrameBytes) {
      const Frame frame(std::vector<uint8_t>(bytes.begin() + std::ptrdiff_t(at),
                                             bytes.begin() + std::ptrdiff_t(at + kFrameBytes)));
      EXPECT_TRUE(matches(frame, table)) << "frame " << at / kFrameBytes;
    }
  }

  // The displays' identifiers, in the server's order: the atoms of the RandR monitors' names.
  std::vector<uint32_t> displayIdentifiers() {
    xcb_connection_t* c = desktop->connection();
    // The 1 asks for active monitors only. xcb hands over replies from malloc, hence free as the
    // deleter; a failed request gives null and so an empty list, which the caller's check of the
    // size catches.
    std::unique_ptr<xcb_randr_get_monitors_reply_t, decltype(&free)> monitors(
        xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, desktop->root(), 1), nullptr),
        &free);
    std::vector<uint32_t> identifiers;
    if (!monitors) return identifiers;
    auto each = xcb_randr_get_monitors_monitors_iterator(monitors.get());
    // The entries differ in length, since each is followed by its list of outputs, so only the
    // iterator can step to the next one.
    for (; each.rem; xcb_randr_monitor_info_next(&each)) identifiers.push_back(each.data->name);
    return identifiers;
  }
};

TEST_F(Lumivane, RendersNothingAndHidesTheIconUntilAReaderConnects) {
  // A failed ASSERT inside startLumivane leaves only that function; this macro makes it end the
  // test too.
  ASSERT_NO_FATAL_FAILURE(startLumivane());
  // Something that must not happen cannot be waited for, so lumivane gets a second in which it
  // could go wrong.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_FALSE(iconVisible());
  EXPECT_EQ(log().find("Sink started asking for frames!"), std::string::npos);
  EXPECT_EQ(log().find("Starting stream"), std::string::npos);
  EXPECT_EQ(lumivane->errors().find("Vending empty frame..."), std::string::npos);

  auto reader = connectReader();
  // The text that had to be missing above must appear now, which also shows that the earlier check
  // looked for the right words.
  EXPECT_TRUE(waitForLog("Sink started asking for frames!"));
  EXPECT_TRUE(waitForIcon(true));
}

TEST_F(Lumivane, IdlePictureThenLiveWhileACallIsActive) {
  ChildProcess broadcaster({kCallState, "serve", "--state", "6"});
  // The broadcaster has to be serving before lumivane starts, so that a query for the call state
  // finds someone to answer it.
  ASSERT_TRUE(broadcaster.waitForOutput("serving"));
  ASSERT_NO_FATAL_FAILURE(startLumivane());
  // Held to the end of the test, because sharing stops when the last reader leaves.
  auto reader = connectReader();
  EXPECT_TRUE(eventuallyMatches(kIdleMain));

  broadcaster.write("set 1\n");
  EXPECT_TRUE(waitForLog("CALL STATE CHANGED!!"));
  EXPECT_TRUE(eventuallyMatches(kLiveMain));

  // 2, 4 and 5 change nothing; 3 and 6 end the call.
  for (const char* state : {"2", "4", "5"}) {
    broadcaster.write(std::string("set ") + state + "\n");
  }
  // One line for the first "set 1" and one for each of 2, 4 and 5 make four. Without this wait the
  // comparison below could pass on a picture taken before the three states had arrived.
  EXPECT_TRUE(patiently([&] { return countInLog("CALL STATE CHANGED!!") >= 4; }));
  EXPECT_TRUE(eventuallyMatches(kLiveMain)) << "after 2, 4, 5";

  broadcaster.write("set 3\n");
  EXPECT_TRUE(eventuallyMatches(kIdleMain)) << "after 3";
  // The call is made active again so that the 6 has something to end; straight after the 3 the
  // picture would be idle anyway.
  broadcaster.write("set 1\n");
  EXPECT_TRUE(eventuallyMatches(kLiveMain)) << "after 1 again";
  broadcaster.write("set 6\n");
  EXPECT_TRUE(eventuallyMatches(kIdleMain)) << "after 6";
}

// No broadcaster: a program that streams Lumivane's PipeWire camera and records from a
// microphone is the call, as the camera reports it.
TEST_F(Lumivane, ACallThatUsesTheCameraAndAMicrophoneMakesThePictureLiveUntilItHangsUp) {
  if (!std::getenv("LUMIVANE_PIPEWIRE")) {
    GTEST_FAIL() << "no PipeWire daemon: run the tests inside scripts/test-session.sh";
  }
  // Names of this test's own on the session's daemon, which other tests share.
  const std::string id = std::to_string(getpid());
  const std::string camera = "lumivane-camera-e2e-" + id, microphone = "lumivane-e2e-mic-" + id;
  ASSERT_NO_FATAL_FAILURE(startLumivane());
  auto reader = connectReader();
  EXPECT_TRUE(eventuallyMatches(kIdleMain));

  ChildProcess cameraReader({kReader, "--keep-running", "--pipewire", "E2E " + id});
  ASSERT_TRUE(cameraReader.waitForErrors("published the PipeWire camera", kPatience));
  ChildProcess virtualMicrophone({kDemo, "microphone", microphone});
  ASSERT_TRUE(virtualMicrophone.waitForOutput("microphone " + microphone, kPatience));
  ChildProcess call({kDemo, "call", "--camera", camera, "--microphone", microphone});
  ASSERT_TRUE(call.waitForOutput("microphone streaming", kPatience)) << call.output();
  EXPECT_TRUE(eventuallyMatches(kLiveMain)) << cameraReader.errors();

  call.write("microphone off\n");
  EXPECT_TRUE(eventuallyMatches(kIdleMain)) << "after the hang-up";
}

TEST_F(Lumivane, LastReaderLeavingPausesTheClockStopsCaptureAndHidesTheIcon) {
  ASSERT_NO_FATAL_FAILURE(startLumivane());
  auto first = connectReader();
  auto second = connectReader();
  ASSERT_TRUE(waitForIcon(true));
  first->signal(SIGTERM);
  first->waitForExit();
  // Gives lumivane time to notice that the first reader is gone, so that a count of 0 means that
  // it kept on sharing for the second.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(countInLog("Sink stopped asking for frames!"), 0u);
  second->signal(SIGTERM);
  second->waitForExit();
  EXPECT_TRUE(waitForLog("Sink stopped asking for frames!"));
  EXPECT_TRUE(waitForLog("Stopped stream"));
  EXPECT_TRUE(waitForIcon(false));
  // Paused: no tick asks the renderers for frames any more.
  const std::string errorsThen = lumivane->errors();
  // The copy was taken after the icon had gone, so lines written while stopping are not held
  // against it. Any further output within the half second fails the test.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(lumivane->errors(), errorsThen);

  // Sharing starts again on the main display.
  EXPECT_TRUE(eventuallyMatches(kIdleMain));
  // The two readers at the beginning share one start, as the second joins a running sink; the
  // comparison just above causes the other.
  EXPECT_EQ(countInLog("Sink started asking for frames!"), 2u);
}

TEST_F(Lumivane, SelectingTheSecondDisplayMovesCapturePreferenceAndCheckMark) {
  LUMIVANE_NEEDS_SECOND_DISPLAY();
  ChildProcess broadcaster({kCallState, "serve", "--state", "1"});
  ASSERT_TRUE(broadcaster.waitForOutput("serving"));
  ASSERT_NO_FATAL_FAILURE(startLumivane());
  auto reader = connectReader();
  ASSERT_TRUE(eventuallyMatches(kLiveMain));

  // "Select Display", then its second entry.
  ASSERT_NO_FATAL_FAILURE(openMenu());
  // Down highlights the first entry, Right opens its submenu at index 0, Down moves to index 1 and
  // Return chooses it.
  pressKeys("Down Right Down Return");
  EXPECT_TRUE(waitForLog("Did want to select display at index : 1"));
  EXPECT_TRUE(eventuallyMatches(kLiveSecond));
  // The chosen display's identifier, not its place in the menu.
  const std::vector<uint32_t> identifiers = displayIdentifiers();
  ASSERT_EQ(identifiers.size(), 2u);
  // An identifier above 1 cannot be mistaken for a menu index of 0 or 1. Otherwise a stored index
  // could pass the comparison below.
  ASSERT_GT(identifiers[1], 1u);
  std::smatch stored;
  // The match keeps iterators into the searched string, so the text needs a variable that lives as
  // long as stored is used.
  const std::string written = readPreferences();
  ASSERT_TRUE(std::regex_search(written, stored, std::regex("PreferredDisplay=([0-9]+)")))
      << written;
  EXPECT_EQ(std::stoul(stored[1]), identifiers[1]) << written;

  // The check mark moved from the first entry to the second.
  EXPECT_EQ(displayCheckMarks(2), (std::vector<bool>{false, true}));
}

// The frame blocks (memory files) a process has mapped now.
size_t frameBlocksMappedBy(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  size_t count = 0;
  for (std::string line; std::getline(maps, line);) {
    if (line.find("/memfd:lumivane-frame") != std::string::npos) ++count;
  }
  return count;
}

// Readers in shared memory, as many as the server takes, come and go in waves while the shared
// display is switched back and forth: every one gets its frames whole, and once they have gone
// the memory is where it was after the first waves.
TEST_F(Lumivane, ThirtyTwoSharedMemoryReadersComeAndGoWhileTheDisplayIsSwitched) {
  LUMIVANE_NEEDS_SECOND_DISPLAY();
  if (!std::getenv("XDG_RUNTIME_DIR")) GTEST_SKIP() << "shared memory needs XDG_RUNTIME_DIR";
  ChildProcess broadcaster({kCallState, "serve", "--state", "1"});
  ASSERT_TRUE(broadcaster.waitForOutput("serving"));
  ASSERT_NO_FATAL_FAILURE(startLumivane());
  auto reader = connectReader();  // keeps the stream going between the waves
  ASSERT_TRUE(eventuallyMatches(kLiveMain));

  const auto wave = [&](size_t count) {
    std::vector<std::unique_ptr<ChildProcess>> readers;
    for (size_t i = 0; i < count; ++i) {
      readers.push_back(std::make_unique<ChildProcess>(
          std::vector<std::string>{kReader, "--frames", "5", "--output", "/dev/null"}));
    }
    for (auto& each : readers) {
      EXPECT_EQ(each->waitForExit(kPatience), 0) << each->errors();
      EXPECT_NE(each->errors().find("connected in shared memory"), std::string::npos)
          << each->errors();
    }
  };
  // Back to the one reader of the start, in shared memory or not.
  const auto onlyTheFirstReaderLeft = [&] {
    return patiently([&] {
      const std::string said = log();
      const size_t last = said.rfind("Disconnected socket... (");
      return last != std::string::npos && said.compare(last, 26, "Disconnected socket... (1)") == 0;
    });
  };
  size_t floor = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::thread readers([&] { wave(32 - 1); });  // the server takes 32 readers; one is there
    // The second display, then the first again, while they read.
    ASSERT_NO_FATAL_FAILURE(openMenu());
    pressKeys(round % 2 == 0 ? "Down Right Down Return" : "Down Right Return");
    readers.join();
    ASSERT_TRUE(onlyTheFirstReaderLeft()) << log();
    if (round == 1) floor = frameBlocksMappedBy(lumivane->pid());
  }
  EXPECT_TRUE(waitForLog("Did want to select display at index : 1"));
  EXPECT_TRUE(waitForLog("Did want to select display at index : 0"));
  // The rounds after the first two leave no block behind: at most a block or two more that the
  // pool keeps for the next frames. (Counted as blocks, not as resident memory, which the heap's
  // own arenas move by megabytes under load.)
  const size_t after = frameBlocksMappedBy(lumivane->pid());
  EXPECT_GT(floor, 0u) << "no frame block mapped";
  EXPECT_LE(after, floor + 2) << after << " frame blocks mapped after the readers, " << floor
                              << " before";
  EXPECT_TRUE(reader->isRunning()) << reader->errors();
}

TEST_F(Lumivane, TheCheckMarkShowsTheMainDisplayWhenSharingStarts) {
  LUMIVANE_NEEDS_SECOND_DISPLAY();
  ASSERT_NO_FATAL_FAILURE(startLumivane());
  auto reader = connectReader();
  // Sharing has to have started before the menu is read, as the mark is checked for that moment
  // and not for the launch.
  ASSERT_TRUE(waitForLog("Sink started asking for frames!"));
  EXPECT_EQ(displayCheckMarks(2), (std::vector<bool>{true, false}));
}

TEST_F(Lumivane, HighlightingADisplayOutlinesItAndLeavesItsDesktopVisible) {
  LUMIVANE_NEEDS_SECOND_DISPLAY();
  ASSERT_NO_FATAL_FAILURE(startLumivane());
  auto reader = connectReader();
  ASSERT_NO_FATAL_FAILURE(openMenu());
  // Reads one pixel of the screen. An empty grab becomes 0xdeadbeef, which is not the border's
  // 0x00ff00, so a wait for the border goes on instead of reading past the end.
  const auto pixel = [&](int x, int y) {
    const std::vector<uint32_t> one = grab({x, y, 1, 1});
    return one.empty() ? 0xdeadbeefu : one[0];
  };
  pressKeys("Down Right");
  EXPECT_TRUE(waitForLog("Did want to highlight display at index : 0"));
  // Row 1040 + 39 = 1079 is the last one of the 1920 x 1080 main display, and column 960 is its
  // middle, so this point lies on the lower border.
  EXPECT_TRUE(patiently([&] { return pixel(960, 1040 + 39) == 0x00ff00; })) << "no border";
  EXPECT_EQ(pixel(400, 500), kLeftHalf) << "the border window hides the display";
  pressKeys("Down");
  EXPECT_TRUE(waitForLog("Did want to highlight display at index : 1"));
  // The second display begins at column 1920 and is 1280 wide: 1920 + 640 = 2560 is its middle,
  // here near the upper edge.
  EXPECT_TRUE(patiently([&] { return pixel(2560, 1) == 0x00ff00; })) << "no border";
  EXPECT_EQ(pixel(2560, 500), kSecondColour) << "the border window hides the display";
  // Needs no wait of its own: the border of the second display has been seen by now, and the first
  // one must be gone with it.
  EXPECT_NE(pixel(960, 1079), 0x00ff00u);
  // One Escape for the submenu and one for the menu.
  pressKeys("Escape Escape");
  EXPECT_TRUE(waitForLog("Did want to finish highlighting displays..."));
  EXPECT_TRUE(patiently([&] { return pixel(2560, 1) == kSecondColour; }));
}

TEST_F(Lumivane, LiveOutsideCallsFromThePreferencesGivesLiveFramesWithoutACall) {
  writePreferences("[General]\nWorkOutsideFaceTime=true\nSomethingElse=kept\n");
  ASSERT_NO_FATAL_FAILURE(startLumivane());
  auto reader = connectReader();
  EXPECT_TRUE(eventuallyMatches(kLiveMain));
}

TEST_F(Lumivane, LiveOutsideCallsFromTheMenuIsStoredAsWorkOutsideFaceTime) {
  writePreferences("[General]\nSomethingElse=kept\n");
  ASSERT_NO_FATAL_FAILURE(startLumivane());
  auto reader = connectReader();
  ASSERT_TRUE(eventuallyMatches(kIdleMain));
  ASSERT_NO_FATAL_FAILURE(openMenu());
  pressKeys("Down Down Down Return");
  EXPECT_TRUE(eventuallyMatches(kLiveMain));
  EXPECT_TRUE(patiently([&] {
    return readPreferences().find("WorkOutsideFaceTime=true") != std::string::npos;
  })) << readPreferences();
  EXPECT_NE(readPreferences().find("SomethingElse=kept"), std::string::npos);
}

TEST_F(Lumivane, ZoomSliderShrinksThePicture) {
  ChildProcess broadcaster({kCallState, "serve", "--state", "1"});
  ASSERT_TRUE(broadcaster.waitForOutput("serving"));
  ASSERT_NO_FATAL_FAILURE(startLumivane());
  auto reader = connectReader();
  ASSERT_TRUE(eventuallyMatches(kLiveMain));
  // "Frame Adjust" opens the frame adjust view (146 x 104, its slider 134 x 20 at (6, 82));
  // the slider's handle, at 95 % of 70...100, is dragged to the left end.
  ASSERT_NO_FATAL_FAILURE(openMenu());
  pressKeys("Down Down Right");
  std::string place;
  // Looks for the view until it is shown. Each try starts from an empty text, so a result belongs
  // to the try that found it.
  ASSERT_TRUE(patiently([&] {
    place.clear();
    // Menus are windows of the same class, so the size picks out the view. The geometry comes as
    // shell assignments, which eval turns into X, Y, WIDTH and HEIGHT; the output is the view's
    // upper left corner, or nothing.
    runProgram({"/bin/sh", "-c",
                "for w in $(xdotool search --onlyvisible --classname lumivane); do "
                "eval $(xdotool getwindowgeometry --shell $w); "
                "[ $WIDTH = 146 ] && [ $HEIGHT = 104 ] && echo $X $Y; done"},
               &place, nullptr);
    return !place.empty();
  })) << "the frame adjust view is not shown";
  int x = 0, y = 0;
  ASSERT_EQ(std::sscanf(place.c_str(), "%d %d", &x, &y), 2) << place;
  const auto at = [](int px, int py) { return std::to_string(px) + " " + std::to_string(py); };
  // 95 lies 25/30 of the way from 70 to 100, and 6 + 134 * 25/30 is about 118, where the handle is
  // grabbed. Its height is the slider's middle, 82 + 10 = 92.
  server->run("xdotool mousemove --sync " + at(x + 118, y + 92) + " mousedown 1");
  server->run("xdotool mousemove --sync " + at(x + 60, y + 92));
  // Column 1 is left of the slider, which begins at 6, so the drag ends at the minimum of 70 and
  // does not depend on hitting an exact pixel.
  server->run("xdotool mousemove --sync " + at(x + 1, y + 92) + " mouseup 1");
  // At 70 % the picture is 896 x 504 at (192, 108).
  EXPECT_TRUE(eventuallyMatches({
      {"black where the picture was", 150, 360, 0x000000},
      {"black above the picture", 640, 100, 0x000000},
      {"left background", 300, 360, kLeftHalf},
  }));
  pressKeys("Escape Escape");
}

// The sample desktop of the main display, in root pixels, and where a root pixel lands in the
// live picture at zoom 95 (1216 x 684 at (32, 18)).
uint32_t desktopColourAt(int x, int y) {
  if (y >= 1040) return kDockColour;
  if (x >= 1100 && x < 1700 && y >= 650 && y < 1000) return kAppColour;
  return x >= 960 ? kRightHalf : kLeftHalf;
}
bool nearAnEdgeOfTheDesktop(int x, int y) {
  const auto near = [](int a, int b) { return std::abs(a - b) < 5; };
  return near(x, 960) || near(x, 1100) || near(x, 1700) || near(y, 650) || near(y, 1000) ||
         near(y, 1040);
}
PixelCheck desktopCheckAt(const char* what, int x, int y) {
  return {what, 32 + x * 1216 / 1920, 18 + y * 684 / 1080, desktopColourAt(x, y)};
}
// Points of the desktop on a grid inside a window's place, away from the desktop's own edges.
struct Area {
  int x, y, width, height;
};
void addDesktopChecksInside(const Area& window, const char* what, std::vector<PixelCheck>& checks) {
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 5; ++j) {
      const int x = window.x + 3 + (window.width - 6) * i / 4;
      const int y = window.y + 3 + (window.height - 6) * j / 4;
      if (x < 0 || x >= 1920 || y < 0 || y >= 1080 || nearAnEdgeOfTheDesktop(x, y)) continue;
      checks.push_back(desktopCheckAt(what, x, y));
    }
  }
}

TEST_F(Lumivane, ItsOwnMenusAndTheBorderNeverAppearInFrames) {
  writePreferences("[General]\nWorkOutsideFaceTime=true\n");
  ASSERT_NO_FATAL_FAILURE(startLumivane());
  auto reader = connectReader();
  ASSERT_TRUE(eventuallyMatches(kLiveMain));
  // A window of its own changes colour while the menus are shown: the rest of the display is
  // still captured.
  const xcb_window_t changing = desktop->createWindow(100, 400, 200, 200, 0x30c0c0);
  desktop->sync();
  const auto windowIs = [](uint32_t rgb) {
    return std::vector<PixelCheck>{
        {"the changing window", 32 + 200 * 1216 / 1920, 18 + 500 * 684 / 1080, rgb}};
  };
  ASSERT_TRUE(eventuallyMatches(windowIs(0x30c0c0)));

  // The menu, the display submenu and the border around the main display.
  ASSERT_NO_FATAL_FAILURE(openMenu());
  pressKeys("Down Right");
  ASSERT_TRUE(waitForLog("Did want to highlight display at index : 0"));
  std::vector<Place> shown;
  ASSERT_TRUE(patiently([&] {
    shown = visibleWindows();
    return shown.size() >= 4;
  })) << shown.size()
      << " windows";
  desktop->fill(changing, 0, 0, 200, 200, 0xc030c0);
  desktop->sync();
  EXPECT_TRUE(eventuallyMatches(windowIs(0xc030c0)));

  // Under every menu, points of the desktop; along the border, its ring.
  std::vector<PixelCheck> desktopUnderneath;
  for (const Place& window : shown) {
    if (window.width <= 40) continue;  // the icon, in the tray's panel
    if (window.width >= 1900) {
      for (const auto& [x, y] : std::vector<std::pair<int, int>>{{400, 1},
                                                                 {700, 1},
                                                                 {400, 1078},
                                                                 {1500, 1078},
                                                                 {1, 300},
                                                                 {1, 800},
                                                                 {1918, 500},
                                                                 {1918, 900}}) {
        desktopUnderneath.push_back(desktopCheckAt("under the border", x, y));
      }
      continue;
    }
    addDesktopChecksInside({window.x, window.y, window.width, window.height}, "under a menu",
                           desktopUnderneath);
  }
  ASSERT_GT(desktopUnderneath.size(), 30u);
  expectEveryFrameMatches(desktopUnderneath);
  pressKeys("Escape Escape");
}

// A dialog that a window manager frames is left out with its frame, title bar included.
TEST_F(Lumivane, ItsDialogsInTheirWindowManagersFramesNeverAppearInFrames) {
  if (access("/usr/bin/openbox", X_OK) != 0) GTEST_SKIP() << "needs openbox";
  writePreferences("[General]\nWorkOutsideFaceTime=true\n");
  ASSERT_NO_FATAL_FAILURE(startLumivane());
  auto reader = connectReader();
  ASSERT_TRUE(eventuallyMatches(kLiveMain));
  ASSERT_NO_FATAL_FAILURE(openMenu());
  pressKeys("Down Down Down Down Down Down Right Return");  // More > Send Feedback
  ASSERT_TRUE(waitForLog("Did want to contact support..."));
  std::string found;
  ASSERT_TRUE(patiently([&] {
    found.clear();
    runProgram({"/bin/sh", "-c",
                "for w in $(xdotool search --onlyvisible --classname lumivane); do "
                "eval $(xdotool getwindowgeometry --shell $w); "
                "[ $WIDTH -gt 200 ] && echo $WINDOW; done"},
               &found, nullptr);
    return !found.empty();
  })) << "no feedback dialog";
  const xcb_window_t dialogWindow = xcb_window_t(std::stoul(found));

  // The window manager starts with the dialog open, and frames it.
  ChildProcess windowManager({"/usr/bin/openbox", "--sm-disable"});
  ASSERT_TRUE(desktop->waitUntilManaged({dialogWindow}, 20000)) << "openbox did not frame it";
  std::optional<Place> dialog;
  ASSERT_TRUE(patiently([&] {
    const std::vector<int> place = desktop->rootGeometry(dialogWindow);
    if (place.size() == 4) dialog = Place{place[0], place[1], place[2], place[3]};
    return dialog.has_value();
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // placed and drawn

  std::vector<PixelCheck> desktopUnderneath;
  addDesktopChecksInside({dialog->x, dialog->y, dialog->width, dialog->height}, "under the dialog",
                         desktopUnderneath);
  // openbox's title bar, above the dialog.
  for (int i = 0; i < 5; ++i) {
    const int x = dialog->x + 3 + (dialog->width - 6) * i / 4, y = dialog->y - 8;
    if (y >= 0 && !nearAnEdgeOfTheDesktop(x, y)) {
      desktopUnderneath.push_back(desktopCheckAt("under the title bar", x, y));
    }
  }
  ASSERT_GT(desktopUnderneath.size(), 15u) << dialog->x << " " << dialog->y;
  expectEveryFrameMatches(desktopUnderneath);
}

// The tray icon is Lumivane's own window too, but embedded in the tray's panel, which stays in
// the picture: here the icon is embedded again into a new tray while the display is shared.
TEST_F(Lumivane, TheTrayPanelAroundTheIconStaysInThePicture) {
  writePreferences("[General]\nWorkOutsideFaceTime=true\n");
  ASSERT_NO_FATAL_FAILURE(startLumivane());
  auto reader = connectReader();
  ASSERT_TRUE(eventuallyMatches(kLiveMain));
  trayHost.reset();
  ASSERT_TRUE(waitForIcon(false));
  trayHost = std::make_unique<ChildProcess>(std::vector<std::string>{
      "/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height",
      "32", "--SetDockType", "true", "--monitor", "primary"});
  ASSERT_TRUE(waitForIcon(true));
  // The tray's panel (at the top right, as small as the icon): painted over, icon and all.
  std::string listing;
  unsigned long panel = 0;
  int x = 0, y = 0, width = 0, height = 0;
  ASSERT_TRUE(patiently([&] {
    listing.clear();
    runProgram({"/bin/sh", "-c",
                "for w in $(xdotool search --onlyvisible --classname panel); do "
                "eval $(xdotool getwindowgeometry --shell $w); echo $WINDOW $X $Y $WIDTH $HEIGHT; "
                "done"},
               &listing, nullptr);
    std::istringstream lines(listing);
    while (lines >> panel >> x >> y >> width >> height) {
      if (y == 0 && x > 960) return true;
    }
    return false;
  })) << listing;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  xcb_connection_t* c = desktop->connection();
  const xcb_gcontext_t paint = xcb_generate_id(c);
  const uint32_t values[] = {0xc030c0, XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS};
  xcb_create_gc(c, paint, xcb_drawable_t(panel), XCB_GC_FOREGROUND | XCB_GC_SUBWINDOW_MODE, values);
  const xcb_rectangle_t all{0, 0, uint16_t(width), uint16_t(height)};
  xcb_poly_fill_rectangle(c, xcb_drawable_t(panel), paint, 1, &all);
  xcb_free_gc(c, paint);
  desktop->sync();
  EXPECT_TRUE(eventuallyMatches({{"the tray's panel", 32 + (x + width / 2) * 1216 / 1920,
                                  18 + (y + height / 2) * 684 / 1080, 0xc030c0}}))
      << "panel " << listing;
}

class LumivaneSharingTheSecondDisplay : public LumivaneSession {
 protected:
  // Here the second display is the main one from the beginning, so it is shared without a choice
  // in the menu or a stored preference.
  LumivaneSharingTheSecondDisplay() : LumivaneSession({.secondDisplayIsMain = true}) {}
};

TEST_F(LumivaneSharingTheSecondDisplay, FallsBackToTheMainDisplayWhenTheSharedOneIsRemoved) {
  ChildProcess broadcaster({kCallState, "serve", "--state", "1"});
  ASSERT_TRUE(broadcaster.waitForOutput("serving"));
  ASSERT_NO_FATAL_FAILURE(startLumivane());
  auto reader = connectReader();
  ASSERT_TRUE(eventuallyMatches(kLiveSecond));

  // The shell returns 0 only if both steps worked. Making the first display primary as well leaves
  // the server with a main display to fall back to.
  ASSERT_EQ(server->run("xrandr --output DUMMY1 --off && xrandr --output DUMMY0 --primary"), 0);
  EXPECT_TRUE(waitForLog("has gone away; sharing the main display"));
  EXPECT_TRUE(eventuallyMatches(kLiveMain));
  // Back to idle on the remaining display: no stop.
  broadcaster.write("set 6\n");
  EXPECT_TRUE(eventuallyMatches(kIdleMain));
  // Counted only after the picture has gone live and idle again, so that a message repeated with
  // later frames would show up.
  EXPECT_EQ(countLogLinesWith("has gone away; sharing the main display"), 1u) << log();
  EXPECT_EQ(displayCheckMarks(1), (std::vector<bool>{true})) << "the check mark follows";
  EXPECT_TRUE(lumivane->isRunning());
}

TEST_F(Lumivane, SigtermEndsThroughTheTerminationOrder) {
  ASSERT_NO_FATAL_FAILURE(startLumivane());
  auto reader = connectReader();
  ASSERT_TRUE(waitForIcon(true));
  lumivane->signal(SIGTERM);
  // Status 0 means that lumivane handled the signal and left by itself; a process killed by
  // SIGTERM has no such status.
  EXPECT_EQ(lumivane->waitForExit(), 0) << lumivane->errors();
  // The reader sees the connection close.
  EXPECT_TRUE(reader->waitForExit().has_value());
  const auto lines = linesOf(log());
  // Gives the index of the first line equal to the whole text, or the number of lines when there
  // is none.
  const auto at = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  };
  // Has to come before the comparison of the order: in a log of 10 lines a missing "Assistant
  // stopped..." would be at 10, and any line that is there would count as earlier. A missing
  // "Releasing portwriter..." needs no such check, because 10 is not less than the other index.
  ASSERT_LT(size_t(at("Assistant stopped...")), lines.size()) << log();
  // The frame sink is released before the line; the renderers go with the delegate after it.
  EXPECT_LT(at("Releasing portwriter..."), at("Assistant stopped..."));
  EXPECT_EQ(countInLog("Assistant stopped..."), 1u);
}

TEST_F(Lumivane, SigintAndSighupEndItToo) {
  for (int signal : {SIGINT, SIGHUP}) {
    ASSERT_NO_FATAL_FAILURE(startLumivane());
    lumivane->signal(signal);
    EXPECT_EQ(lumivane->waitForExit(), 0) << signal;
    // Expected to be 1 in the second round too, so the log has to begin anew with each start.
    EXPECT_EQ(countInLog("Assistant stopped..."), 1u);
  }
}

TEST_F(Lumivane, ASecondInstanceSaysSoAndExits) {
  ASSERT_NO_FATAL_FAILURE(startLumivane());
  std::string output, errors;
  // runProgram waits for the end of the program, so the second instance must give up on its own.
  // It has to do so before it opens a port, which the check of its output shows.
  EXPECT_EQ(runProgram({kLumivane}, &output, &errors), 1);
  EXPECT_NE(errors.find("already running"), std::string::npos) << errors;
  EXPECT_EQ(output.find("Listening on port"), std::string::npos) << output;
  // The first one still serves.
  EXPECT_TRUE(eventuallyMatches(kIdleMain));
}

// A plain TEST without the session fixture: no X server is started for it, and the arguments have
// to be answered without one.
TEST(LumivaneCommandLine, AnswersHelpAndVersionAndRefusesOtherArguments) {
  std::string output, errors;
  EXPECT_EQ(runProgram({kLumivane, "--help"}, &output, &errors), 0);
  EXPECT_NE(output.find("Usage: lumivane"), std::string::npos);
  // Emptied so that the usage text cannot stand before the version, which is expected at the very
  // beginning.
  output.clear();
  EXPECT_EQ(runProgram({kLumivane, "--version"}, &output, &errors), 0);
  // rfind with position 0 can match only at the start, so this is a test for a prefix.
  EXPECT_EQ(output.rfind("lumivane ", 0), 0u) << output;
  for (const char* bad : {"--bogus", "-x", "file"}) {
    errors.clear();
    // Status 2 sets a wrong argument apart from the 1 of a second instance.
    EXPECT_EQ(runProgram({kLumivane, bad}, &output, &errors), 2) << bad;
    EXPECT_NE(errors.find(bad), std::string::npos) << errors;
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Has to come before RUN_ALL_TESTS, which returns only when the last test is over; the programs
  // that the tests start are to meet on a bus of their own and not on the user's.
  lv::testing::usePrivateSessionBusForAllTests();
  return RUN_ALL_TESTS();
}
