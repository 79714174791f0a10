#pragma once

// The whole program under test: a private X server with a known sample desktop and a tray host,
// a private session bus, and the real lumivane process, driven only from outside (readers, the
// call-state broadcaster, xdotool on the tray, the preferences file).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "expected_yuv.h"
#include "private_x_server.h"
#include "support/child_process.h"
#include "support/wait.h"
#include "x_client.h"

namespace lv::testing {

extern const std::string kLumivane;
extern const std::string kReader;
extern const std::string kCallState;
extern const std::string kDemo;  // lumivane-demo: a call program's stand-in, a virtual microphone

// The sample desktop, as 0xRRGGBB colours.
inline constexpr uint32_t kLeftHalf = 0xc03020;      // background, main display x < 960
inline constexpr uint32_t kRightHalf = 0x2050c0;     // background, main display x >= 960
inline constexpr uint32_t kSecondColour = 0x30b040;  // background of the second display
inline constexpr uint32_t kDockColour = 0xe0e040;    // a dock along the main display's bottom
inline constexpr uint32_t kAppColour = 0xf0f0f0;     // an application window

// One YUY2 frame of 1280 x 720 as the reader received it.
class Frame {
 public:
  explicit Frame(std::vector<uint8_t> bytes) : mBytes(std::move(bytes)) {}
  bool isWhole() const { return mBytes.size() == 1280u * 720u * 2u; }
  Yuv at(int x, int y) const;

 private:
  std::vector<uint8_t> mBytes;
};

// A point of a frame and the colour expected there (with its brightness), within a tolerance.
struct PixelCheck {
  const char* what;
  int x, y;
  uint32_t rgb;
  double brightness = 1.0;
  int tolerance = 6;
};
// Checks every row of the table, each failure naming its row.
::testing::AssertionResult matches(const Frame& frame, const std::vector<PixelCheck>& table);
// The main display's live picture at zoom 95, and its idle picture (mirrored, darkened).
inline const std::vector<PixelCheck> kLive = {
    {"left background", 285, 335, kLeftHalf},
    {"application window", 919, 525, kAppColour},
};
inline const std::vector<PixelCheck> kIdle = {
    {"left background, mirrored", 1000, 600, kLeftHalf, 1 - 0.9 * 119.5 / 200},
    {"no application window", 346, 650, kRightHalf, 1 - 0.9 * 69.5 / 200},
};

// How long anything the program does may take; long, because sanitizer builds on a loaded
// machine are slow, and a working program is never waited for that long.
inline constexpr std::chrono::seconds kPatience{40};

// For the cases that need the second display.
#define LUMIVANE_NEEDS_SECOND_DISPLAY() \
  if (!hasSecondDisplay) GTEST_SKIP() << "a second display needs Xorg's dummy driver"

class LumivaneSession : public ::testing::Test {
 protected:
  struct Options {
    bool secondDisplay = true;
    bool trayHost = true;
    bool secondDisplayIsMain = false;
  };
  LumivaneSession() : LumivaneSession(Options{}) {}
  explicit LumivaneSession(Options options);
  ~LumivaneSession() override;

  void SetUp() override;
  // Ends lumivane as a user would (SIGTERM) and checks that no sanitizer spoke up in its run.
  void TearDown() override;

  // Starts lumivane (with these arguments) and waits until it serves.
  void startLumivane(const std::vector<std::string>& arguments = {});
  std::string log() { return lumivane->output(); }
  bool waitForLog(const std::string& line, std::chrono::milliseconds timeout = kPatience) {
    return lumivane->waitForOutput(line, timeout);
  }
  size_t countInLog(const std::string& line);
  size_t countLogLinesWith(const std::string& text);

  // A reader that stays connected until it is stopped.
  std::unique_ptr<ChildProcess> connectReader();
  // The newest frame a short-lived reader receives (the second it reads, so that a change made
  // just before has reached the picture when `settle` frames have passed).
  std::optional<Frame> readFrame(int settle = 3);
  // Polls frames until one matches the table (what the other threads produce takes a moment).
  ::testing::AssertionResult eventuallyMatches(const std::vector<PixelCheck>& table);

  // The tray icon: whether it is shown, and choosing menu entries by keyboard after a click.
  bool iconVisible();
  bool waitForIcon(bool visible);
  void openMenu();
  void pressKeys(const std::string& keys);
  // Opens "Select Display" by keyboard and tells, for each of its `rows` entries, whether a
  // check mark is drawn in the indicator column at the entry's left. Closes the menus again.
  std::vector<bool> displayCheckMarks(size_t rows);
  // The program's windows on screen (icon, menus, views), and pixels of the screen (0xRRGGBB).
  struct Place {
    int x = 0, y = 0, width = 0, height = 0;
  };
  std::vector<Place> visibleWindows();
  std::vector<uint32_t> grab(const Place& rectangle);

  // An application window that a window manager frames: `left` with a right half of `right`
  // (a child window, so that the server repaints both halves itself whenever they are
  // exposed), its title in _NET_WM_NAME as UTF-8 and in WM_NAME as Latin-1 where it has no
  // other form (either left out when empty), its class in WM_CLASS. Returns once it is managed.
  struct TitledWindow {
    xcb_window_t window = XCB_NONE;
    xcb_window_t rightHalf = XCB_NONE;
  };
  TitledWindow createTitledWindow(int x, int y, int width, int height, uint32_t left,
                                  uint32_t right, const std::string& utf8Title,
                                  const std::string& latin1Title, const std::string& windowClass);
  // Gives the window a new size and lays its halves out again, as its application would.
  void resizeTitledWindow(const TitledWindow& window, int width, int height);
  // Gives the window a new title (_NET_WM_NAME), as its application would.
  void retitleWindow(const TitledWindow& window, const std::string& utf8Title);

  std::string preferencesPath() const { return configHome + "/Lumivane/Lumivane.conf"; }
  void writePreferences(const std::string& text);
  std::string readPreferences() const;

  const Options options;
  std::vector<std::string> serverArguments;  // more arguments of the X server, before SetUp()
  bool hasSecondDisplay = false;
  std::unique_ptr<PrivateXServer> server;
  std::unique_ptr<XClient> desktop;
  std::unique_ptr<ChildProcess> trayHost;
  std::unique_ptr<ChildProcess> lumivane;
  std::string configHome;
  std::string scratch;
};

// eventually() with the session's patience.
inline bool patiently(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = kPatience) {
  return eventually(condition, timeout);
}

}  // namespace lv::testing
