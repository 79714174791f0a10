// Sharing one application window on the real lumivane: windows that openbox manages on the
// private X server, chosen from "Select Display" by keyboard, their own pixels in the frames
// (also where another window covers them), a window resized and one closed while shared, the
// window kept across a restart, and titles that are not UTF-8 or are very long.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "lumivane_session.h"
#include "support/private_bus.h"
#include "support/wait.h"

namespace {

using namespace lv::testing;

// The stand-in every backend had before one could share windows.
const char kNoWindowBackend[] =
    "The menu lists no window (windows cannot be shared on this desktop)";

constexpr uint32_t kSlidesLeft = 0xd04040;
constexpr uint32_t kSlidesRight = 0x40c060;
constexpr uint32_t kChatColour = 0x4050e0;

// "Quarterly slides", 800 x 600 (4:3) at zoom 95: 912 x 684 at (184, 18), its halves meeting at
// x = 640. Its right half is under the chat window on screen.
const std::vector<PixelCheck> kSlides = {
    {"black left of the window", 100, 360, 0x000000},
    {"black right of the window", 1180, 360, 0x000000},
    {"left half", 300, 360, kSlidesLeft},
    {"left half, near the top", 600, 60, kSlidesLeft},
    {"right half, covered by the chat on screen", 700, 360, kSlidesRight},
    {"right half, near the bottom", 1050, 650, kSlidesRight},
};

// The same window at 400 x 600 (2:3): 456 x 684 at (412, 18).
const std::vector<PixelCheck> kSlidesNarrow = {
    {"black left of the window", 380, 360, 0x000000},
    {"left half", 450, 360, kSlidesLeft},
    {"right half", 830, 360, kSlidesRight},
    {"black right of the window", 900, 360, 0x000000},
};

// The main display at zoom 95, where the test's windows leave it to be seen.
const std::vector<PixelCheck> kMainDisplay = {
    {"black around the picture", 10, 5, 0x000000},
    {"left background below the windows", 150, 600, kLeftHalf},
    {"the sample application window", 919, 525, kAppColour},
    {"right background", 1172, 145, kRightHalf},
    {"dock", 640, 688, kDockColour},
};

// startSharing() in a test: the test ends where it skips.
#define START_SHARING_OR_SKIP()            \
  ASSERT_NO_FATAL_FAILURE(startSharing()); \
  if (IsSkipped()) return

// Opens the menus by keyboard, each step once the one before has shown.
class WindowsSession : public LumivaneSession {
 protected:
  explicit WindowsSession(Options options = {}) : LumivaneSession(options) {}

  // The pointer leaves the icon first: xdotool's synchronous move onto it, where it already is,
  // waits long for a move that never comes.
  void openTheMenu() {
    server->run("xdotool mousemove 960 1060");
    openMenu();
  }

  // "Select Display", open with its first entry (a display) highlighted; `shown`, where given,
  // gets the program's windows as they were before the submenu opened.
  void enterDisplaySubmenu(std::vector<Place>* shown = nullptr) {
    const std::string highlighted = "Did want to highlight display at index : 0";
    const size_t before = countInLog(highlighted);
    ASSERT_NO_FATAL_FAILURE(openTheMenu());
    if (shown) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      *shown = visibleWindows();
    }
    pressKeys("Down Right");
    ASSERT_TRUE(patiently([&] { return countInLog(highlighted) > before; })) << log();
  }

  // Chooses the entry `downs` below the first of "Select Display", which logs `line`. Again
  // where the menu was rebuilt under the keys (after the choice before) and the choice lost.
  void chooseInDisplaySubmenu(int downs, const std::string& line) {
    const size_t before = countInLog(line);
    std::string keys;
    for (int i = 0; i < downs; ++i) keys += "Down ";
    const bool chosen = patiently([&] {
      enterDisplaySubmenu();
      if (HasFatalFailure()) return true;
      pressKeys(keys + "Return");
      if (patiently([&] { return countInLog(line) > before; }, std::chrono::seconds(5))) {
        return true;
      }
      pressKeys("Escape Escape");
      return false;
    });
    ASSERT_TRUE(chosen && !HasFatalFailure()) << line << "\n" << log();
  }
};

class LumivaneWindows : public WindowsSession {
 protected:
  void SetUp() override {
    LumivaneSession::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    if (access("/usr/bin/openbox", X_OK) != 0) GTEST_SKIP() << "needs openbox";
    // A window manager lists the session's windows (_NET_CLIENT_LIST) and frames them.
    windowManager = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"});
    writePreferences("[General]\nWorkOutsideFaceTime=true\n");
  }

  // Slides, then the chat over its right half: front to back, the chat comes first.
  void openTheTwoWindows() {
    slides = createTitledWindow(100, 100, 800, 600, kSlidesLeft, kSlidesRight, "Quarterly slides",
                                "", "Impress");
    chat =
        createTitledWindow(450, 250, 500, 400, kChatColour, kChatColour, "Chat", "", "Messenger");
    ASSERT_TRUE(patiently([&] {
      const std::vector<uint32_t> onScreen = grab({700, 400, 1, 1});
      return !onScreen.empty() && onScreen[0] == kChatColour;
    })) << "the chat does not cover the slides";
  }

  // Starts lumivane with a reader, live; skipped where the display backend offers no window.
  void startSharing() {
    ASSERT_NO_FATAL_FAILURE(startLumivane());
    reader = connectReader();
    ASSERT_TRUE(waitForLog("Sink started asking for frames!"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the menu's first reload
    if (log().find(kNoWindowBackend) != std::string::npos) {
      GTEST_SKIP() << "this build's display backend offers no window to share yet";
    }
  }

  int displays() const { return hasSecondDisplay ? 2 : 1; }

  // The main display as it is with `window` (all `colour`) on it. Openbox moves a window larger
  // than the screen whenever the screen changes, so its place is read again for every frame.
  ::testing::AssertionResult eventuallyShowsTheMainDisplayUnder(xcb_window_t window,
                                                                uint32_t colour) {
    ::testing::AssertionResult last = ::testing::AssertionFailure() << "no frame";
    patiently([&] {
      const std::vector<int> place = desktop->rootGeometry(window);
      const std::optional<Frame> frame = readFrame();
      if (place.size() != 4 || !frame) return false;
      last = matches(*frame, mainDisplayUnder(place, colour));
      return bool(last);
    });
    return last;
  }

  // kMainDisplay where the window at `place` (x, y, width, height on the root) covers its
  // background; the dock and the sample window stay above it. The checks on its frame's
  // decorations (a border, the title bar above) are left out.
  static std::vector<PixelCheck> mainDisplayUnder(const std::vector<int>& place, uint32_t colour) {
    const auto inside = [&](double x, double y, int border, int titleBar) {
      return x >= place[0] - border && x < place[0] + place[2] + border &&
             y >= place[1] - titleBar && y < place[1] + place[3] + border;
    };
    std::vector<PixelCheck> table;
    for (PixelCheck check : kMainDisplay) {
      // Zoom 95: the 1920 x 1080 display is 1216 x 684 at (32, 18) in the frame.
      const double x = (check.x - 32) * 1920.0 / 1216, y = (check.y - 18) * 1080.0 / 684;
      if (check.rgb == kLeftHalf || check.rgb == kRightHalf) {
        if (inside(x, y, 0, 0)) {
          check.rgb = colour;
        } else if (inside(x, y, 8, 32)) {
          continue;
        }
      }
      table.push_back(check);
    }
    return table;
  }

  // "Select Display", then the window at `index` (front to back) below the displays: the
  // separator and the "Windows" heading are passed over by the keyboard.
  void chooseWindow(int index) {
    ASSERT_NO_FATAL_FAILURE(chooseInDisplaySubmenu(
        displays() + index, "Did want to select window at index : " + std::to_string(index)));
  }

  void restartLumivane() {
    reader.reset();
    lumivane->signal(SIGTERM);
    ASSERT_EQ(lumivane->waitForExit(), 0) << lumivane->errors();
    ASSERT_NO_FATAL_FAILURE(startLumivane());
    reader = connectReader();
    ASSERT_TRUE(waitForLog("Sink started asking for frames!"));
  }

  // Opens "Select Display" and finds it: the smallest window that opens with it (the green
  // border of the display its first entry names opens too).
  std::optional<Place> openDisplaySubmenu() {
    std::vector<Place> before;
    enterDisplaySubmenu(&before);
    if (HasFatalFailure()) return std::nullopt;
    std::optional<Place> submenu;
    EXPECT_TRUE(patiently([&] {
      for (const Place& w : visibleWindows()) {
        const bool old = std::any_of(before.begin(), before.end(), [&](const Place& b) {
          return b.x == w.x && b.y == w.y && b.width == w.width && b.height == w.height;
        });
        if (!old && (!submenu || w.width * w.height < submenu->width * submenu->height)) {
          submenu = w;
        }
      }
      return submenu.has_value();
    })) << "no display submenu";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // drawn
    return submenu;
  }

  // The entries of "Select Display", top to bottom, as the bands of rows that their text (or
  // separator line) draws; for each, whether a check mark is drawn in the indicator column at
  // its left. The first entry is highlighted. Closes the menus again.
  std::vector<bool> submenuCheckMarks() {
    std::vector<bool> marks;
    const std::optional<Place> submenu = openDisplaySubmenu();
    if (!submenu) return marks;
    const std::vector<uint32_t> pixels = grab(*submenu);
    const int width = submenu->width;
    const auto at = [&](int x, int y) { return pixels[size_t(y) * width + x]; };
    std::map<uint32_t, int> counts;
    for (uint32_t p : pixels) ++counts[p];
    const uint32_t background =
        std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
          return a.second < b.second;
        })->first;
    std::vector<std::pair<int, int>> bands;  // first and last row
    for (int y = 2; y < submenu->height - 2; ++y) {
      bool ink = false;
      for (int x = 32; x < width - 8 && !ink; ++x) ink = at(x, y) != background;
      if (!ink) continue;
      if (!bands.empty() && bands.back().second == y - 1) {
        bands.back().second = y;
      } else {
        bands.push_back({y, y});
      }
    }
    for (const auto& [first, last] : bands) {
      // Against the same row's far right, where nothing is drawn on the entry's background
      // (the highlight's colour may change from row to row).
      int drawn = 0;
      for (int y = first; y <= last; ++y) {
        for (int x = 4; x < 28; ++x) drawn += at(x, y) != at(width - 5, y);
      }
      // A separator is a line of a row or two, shorter at the right.
      marks.push_back(last - first > 3 && drawn > 8);
    }
    pressKeys("Escape Escape");
    return marks;
  }

  std::unique_ptr<ChildProcess> windowManager;
  std::unique_ptr<ChildProcess> reader;
  TitledWindow slides, chat;
};

// Entries: the displays, the separator, the heading, then the chat and the slides.
std::vector<bool> markOnly(size_t entry, size_t entries) {
  std::vector<bool> marks(entries, false);
  marks[entry] = true;
  return marks;
}

TEST_F(LumivaneWindows, ACoveredWindowIsSharedWithItsOwnPixelsAndCheckedInTheMenu) {
  ASSERT_NO_FATAL_FAILURE(openTheTwoWindows());
  START_SHARING_OR_SKIP();
  ASSERT_TRUE(eventuallyMatches(kMainDisplay));
  const size_t entries = size_t(displays()) + 4;
  EXPECT_EQ(submenuCheckMarks(), markOnly(0, entries)) << "the main display is checked";

  ASSERT_NO_FATAL_FAILURE(chooseWindow(1));
  EXPECT_TRUE(eventuallyMatches(kSlides));
  // Every frame, not just one: the chat never shows through.
  for (int i = 0; i < 5; ++i) {
    const std::optional<Frame> frame = readFrame();
    ASSERT_TRUE(frame);
    EXPECT_TRUE(matches(*frame, kSlides)) << "frame " << i;
  }
  EXPECT_TRUE(std::regex_search(readPreferences(), std::regex("PreferredWindow=.+")))
      << readPreferences();
  EXPECT_EQ(submenuCheckMarks(), markOnly(entries - 1, entries)) << "the slides are checked";

  // Paused, the idle picture is the main display's desktop without windows, as ever.
  ASSERT_NO_FATAL_FAILURE(openTheMenu());
  pressKeys("Down Down Down Down Return");
  ASSERT_TRUE(waitForLog("Sharing paused: the idle picture goes out"));
  EXPECT_TRUE(eventuallyMatches(kIdle));
  ASSERT_NO_FATAL_FAILURE(openTheMenu());
  pressKeys("Down Down Down Down Return");
  ASSERT_TRUE(waitForLog("Sharing resumed"));
  EXPECT_TRUE(eventuallyMatches(kSlides));

  // Back to a display: the window is forgotten.
  ASSERT_NO_FATAL_FAILURE(chooseInDisplaySubmenu(0, "Did want to select display at index : 0"));
  EXPECT_TRUE(eventuallyMatches(kMainDisplay));
  EXPECT_EQ(readPreferences().find("PreferredWindow"), std::string::npos) << readPreferences();
}

TEST_F(LumivaneWindows, AWindowIsFollowedAsItResizesAndGivesWayToTheMainDisplayWhenItCloses) {
  ASSERT_NO_FATAL_FAILURE(openTheTwoWindows());
  START_SHARING_OR_SKIP();
  ASSERT_NO_FATAL_FAILURE(chooseWindow(1));
  ASSERT_TRUE(eventuallyMatches(kSlides));

  resizeTitledWindow(slides, 400, 600);
  EXPECT_TRUE(eventuallyMatches(kSlidesNarrow));

  desktop->destroyWindow(slides.window);
  EXPECT_TRUE(
      waitForLog("The shared window \"Quarterly slides\" has gone away; sharing the main display"));
  EXPECT_TRUE(eventuallyMatches(kMainDisplay));
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the listing is looked at each second
  EXPECT_EQ(countLogLinesWith("has gone away"), 1u) << log();
  EXPECT_EQ(countLogLinesWith("No display is being captured"), 0u) << log();
  EXPECT_EQ(submenuCheckMarks(), markOnly(0, size_t(displays()) + 3)) << "only the chat is left";
  EXPECT_TRUE(lumivane->isRunning());
}

TEST_F(LumivaneWindows, TheWindowIsSharedAgainAfterARestartWhileItIsOpen) {
  ASSERT_NO_FATAL_FAILURE(openTheTwoWindows());
  START_SHARING_OR_SKIP();
  ASSERT_NO_FATAL_FAILURE(chooseWindow(1));
  ASSERT_TRUE(eventuallyMatches(kSlides));

  ASSERT_NO_FATAL_FAILURE(restartLumivane());
  EXPECT_TRUE(eventuallyMatches(kSlides));
  EXPECT_EQ(countLogLinesWith("shared last time"), 0u) << log();

  reader.reset();
  lumivane->signal(SIGTERM);
  ASSERT_EQ(lumivane->waitForExit(), 0) << lumivane->errors();
  desktop->destroyWindow(slides.window);
  ASSERT_NO_FATAL_FAILURE(startLumivane());
  reader = connectReader();
  EXPECT_TRUE(waitForLog("The window shared last time is not open: sharing the main display"));
  EXPECT_TRUE(eventuallyMatches(kMainDisplay));
  EXPECT_TRUE(std::regex_search(readPreferences(), std::regex("PreferredWindow=.+")))
      << "kept for when it is open again";
}

// The window is closed while the menu that offers it is open: choosing it changes nothing.
TEST_F(LumivaneWindows, AWindowClosedBeforeItIsChosenIsNotShared) {
  ASSERT_NO_FATAL_FAILURE(openTheTwoWindows());
  START_SHARING_OR_SKIP();
  ASSERT_TRUE(eventuallyMatches(kMainDisplay));
  ASSERT_NO_FATAL_FAILURE(enterDisplaySubmenu());
  std::string keys;
  for (int i = 0; i < displays() + 1; ++i) keys += "Down ";
  pressKeys(keys);
  desktop->destroyWindow(slides.window);
  pressKeys("Return");
  EXPECT_TRUE(waitForLog("The window \"Quarterly slides\" has closed: it cannot be shared"));
  EXPECT_TRUE(eventuallyMatches(kMainDisplay));
  EXPECT_EQ(readPreferences().find("PreferredWindow"), std::string::npos) << readPreferences();
}

// Latin-1 in WM_NAME, broken UTF-8 in _NET_WM_NAME, and 10 000 characters: the menu stays a
// menu's width, and each can be shared.
TEST_F(LumivaneWindows, TitlesThatAreNotUtf8OrVeryLongAreShortenedInTheMenu) {
  std::string longTitle;
  for (int i = 0; i < 10000; ++i) longTitle += "\u00e9";
  createTitledWindow(100, 100, 300, 200, 0x808000, 0x808000, "", "Caf\xe9 cr\xe8me", "Latin");
  createTitledWindow(150, 150, 300, 200, 0x008080, 0x008080, "Bad \xff\xfe title", "", "Broken");
  createTitledWindow(200, 200, 300, 200, 0x800080, 0x800080, longTitle, "", "Long");
  START_SHARING_OR_SKIP();

  const std::optional<Place> submenu = openDisplaySubmenu();
  ASSERT_TRUE(submenu);
  EXPECT_LT(submenu->width, 700) << "a title of 10 000 characters is shortened";
  EXPECT_GT(submenu->width, 200);
  pressKeys("Escape Escape");

  const uint32_t colours[] = {0x800080, 0x008080, 0x808000};  // front to back
  for (int index = 0; index < 3; ++index) {
    SCOPED_TRACE(index);
    ASSERT_NO_FATAL_FAILURE(chooseWindow(index));
    EXPECT_TRUE(eventuallyMatches(
        {{"the window", 640, 360, colours[index]}, {"black beside it", 40, 360, 0x000000}}));
  }
  EXPECT_TRUE(lumivane->isRunning());
}

// A window larger than any stream takes: refused with the source's line and one of its own,
// and the main display goes on.
TEST_F(LumivaneWindows, AWindowTooLargeToStreamLeavesTheMainDisplayShared) {
  const TitledWindow huge =
      createTitledWindow(1500, 900, 30000, 30000, 0x808000, 0x808000, "Huge", "", "Huge");
  const std::vector<int> place = desktop->rootGeometry(huge.window);
  ASSERT_EQ(place.size(), 4u);
  if (place[2] <= 16384 && place[3] <= 16384) GTEST_SKIP() << "the window manager made it smaller";
  START_SHARING_OR_SKIP();
  ASSERT_TRUE(eventuallyShowsTheMainDisplayUnder(huge.window, 0x808000));
  ASSERT_NO_FATAL_FAILURE(chooseWindow(0));
  EXPECT_TRUE(waitForLog("The window \"Huge\" cannot be shared; sharing the main display"));
  EXPECT_TRUE(eventuallyShowsTheMainDisplayUnder(huge.window, 0x808000));
  EXPECT_EQ(countLogLinesWith("has gone away"), 0u) << log();
  EXPECT_TRUE(lumivane->isRunning());
}

// A server without Composite: the menu offers the displays alone, and says why once, however
// often it is rebuilt.
class LumivaneWithoutComposite : public WindowsSession {
 protected:
  LumivaneWithoutComposite() : WindowsSession({.secondDisplay = false}) {
    serverArguments = {"-extension", "Composite"};
  }
};

TEST_F(LumivaneWithoutComposite, TheMenuListsNoWindowAndSaysWhyOnce) {
  writePreferences("[General]\nWorkOutsideFaceTime=true\n");
  ASSERT_NO_FATAL_FAILURE(startLumivane());
  auto reader = connectReader();
  ASSERT_TRUE(waitForLog("The menu lists no window ("));
  for (int i = 0; i < 3; ++i) {
    // The display again: the menu is rebuilt.
    ASSERT_NO_FATAL_FAILURE(chooseInDisplaySubmenu(0, "Did want to select display at index : 0"));
  }
  reader.reset();
  reader = connectReader();  // a new start of sharing rebuilds it too
  ASSERT_TRUE(patiently([&] { return countInLog("Sink started asking for frames!") == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(countLogLinesWith("The menu lists no window ("), 1u) << log();
  EXPECT_TRUE(eventuallyMatches(kMainDisplay));
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  lv::testing::usePrivateSessionBusForAllTests();
  return RUN_ALL_TESTS();
}
