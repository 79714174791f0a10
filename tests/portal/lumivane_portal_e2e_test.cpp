// The whole program in a Wayland session, from outside: the real lumivane on the portal rig
// (the real xdg-desktop-portal with our test backend), Qt without a display of its own, read by
// a reader of our own.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "frame_connection.h"
#include "port_resolver.h"
#include "support/child_process.h"
#include "support/portal_rig.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using lv::testing::ChildProcess;
using lv::testing::PortalRig;
using lv::testing::PortalRigOptions;

constexpr auto kPatience = 40s;

class LumivanePortalTest : public ::testing::Test {
 protected:
  // `commands` go to the test portal before Lumivane starts.
  void start(PortalRigOptions options, const std::vector<std::string>& commands = {}) {
    rig = std::make_unique<PortalRig>(std::move(options));
    ASSERT_EQ(rig->problem(), "");
    for (const std::string& command : commands) ASSERT_EQ(rig->command(command), "ok");
    const auto config = rig->folder() / "config" / "Lumivane";
    std::filesystem::create_directories(config);
    std::ofstream(config / "Lumivane.conf") << "[General]\nWorkOutsideFaceTime=true\n";
    setenv("XDG_SESSION_TYPE", "wayland", 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    unsetenv("DISPLAY");
    app = std::make_unique<ChildProcess>(std::vector<std::string>{LUMIVANE_PATH});
    ASSERT_TRUE(app->waitForOutput("Listening on port", kPatience)) << app->errors();
  }

  void TearDown() override {
    reader.reset();
    if (app) {
      app->signal(SIGTERM);
      app->waitForExit(20s);
      if (HasFailure()) {
        std::printf("--- lumivane:\n%s\n%s\n", app->output().c_str(), app->errors().c_str());
      }
    }
    app.reset();
    rig.reset();
  }

  // Reads frames until one shows `luma` (within 20) at the centre; false when none does in time.
  // One reader for the whole test, as a call's camera keeps reading. `frames`: how many it read.
  bool readsFrameWithCentreLuma(int luma, int* frames = nullptr) {
    std::string error;
    const auto never = [] { return false; };
    if (!reader) {
      const auto port = lv::reader::resolvePort("RF_1280x720", 20s, never, &error);
      if (!port) return false;
      reader = lv::reader::FrameConnection::connectToLocalPort(*port, &error);
      if (!reader || !reader->sendIdentification(1, &error)) return false;
    }
    std::vector<uint8_t> bytes(1280 * 720 * 2);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (reader->readFrame(bytes.data(), bytes.size(), deadline, never, &error) ==
           lv::reader::FrameConnection::Result::frame) {
      if (frames) ++*frames;
      lastLuma = bytes[(360 * 1280 + 640) * 2];
      if (std::abs(lastLuma - luma) <= 20) return true;
    }
    return false;
  }

  std::unique_ptr<lv::reader::FrameConnection> reader;
  std::unique_ptr<PortalRig> rig;
  std::unique_ptr<ChildProcess> app;
  int lastLuma = -1;
};

// Black at the centre: the idle picture of no display.
constexpr int kIdleLuma = 16;

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// How the desktop stops the screen cast: the test portal's commands.
struct DesktopStop {
  const char* name;
  std::vector<std::string> commands;
};

class LumivaneStoppedCastTest : public LumivanePortalTest,
                                public ::testing::WithParamInterface<DesktopStop> {};

// Live frames are sent (as in a call) while the desktop stops the screen cast: no display is
// left, and the idle picture goes out instead of the last live frame, with a line.
TEST_P(LumivaneStoppedCastTest, SendsTheIdlePictureOnceTheScreenCastStops) {
  start({});
  ASSERT_TRUE(app->waitForOutput("Unknown Display -- {{0, 0} {1280, 720}} -- Main", kPatience));
  ASSERT_EQ(rig->command("paint 0 0 0 1280 720 f0f0f0"), "ok");
  ASSERT_TRUE(readsFrameWithCentreLuma(222)) << "the centre's luma is " << lastLuma;

  const size_t emptyBefore = occurrences(app->errors(), "Vending empty frame");
  for (const std::string& command : GetParam().commands) ASSERT_EQ(rig->command(command), "ok");
  EXPECT_TRUE(app->waitForErrors(
      "; no display is shared (\"Select Display\" offers to choose again)", kPatience));
  EXPECT_TRUE(app->waitForOutput("has gone away and no display is left to share", kPatience));
  EXPECT_TRUE(readsFrameWithCentreLuma(kIdleLuma)) << "the centre's luma is " << lastLuma;
  EXPECT_TRUE(
      app->waitForErrors("No display is being captured: sending the idle picture", kPatience));
  EXPECT_EQ(occurrences(app->errors(), "Vending empty frame"), emptyBefore) << app->errors();
}

INSTANTIATE_TEST_SUITE_P(Stops, LumivaneStoppedCastTest,
                         ::testing::Values(DesktopStop{"NodesRemoved", {"end 0", "end 1"}},
                                           DesktopStop{"SessionClosed", {"close"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A cancelled chooser: nothing to capture, and the idle picture goes out where live frames
// would (as in a call), with one line, not one a frame.
TEST_F(LumivanePortalTest, WithNoDisplaySharedSendsTheIdlePictureWithOneLine) {
  start({}, {"answer cancel"});
  ASSERT_TRUE(app->waitForErrors("the screen-cast chooser was cancelled", kPatience));
  int frames = 0;
  EXPECT_TRUE(readsFrameWithCentreLuma(kIdleLuma, &frames)) << "the centre's luma is " << lastLuma;
  // More frames: each is the idle picture, and nothing more is said of it.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(readsFrameWithCentreLuma(kIdleLuma, &frames))
        << "the centre's luma is " << lastLuma;
  }
  EXPECT_EQ(frames, 4);
  EXPECT_EQ(occurrences(app->errors(), "No display is being captured: sending the idle picture"),
            1u)
      << app->errors();
  EXPECT_EQ(occurrences(app->errors(), "Vending empty frame"), 0u) << app->errors();
}

TEST_F(LumivanePortalTest, ChoosesThePortalAndServesTheChosenDisplay) {
  start({});
  ASSERT_TRUE(
      app->waitForOutput("Display backend: the ScreenCast portal (version 4), as the "
                         "session is Wayland (XDG_SESSION_TYPE=wayland)",
                         kPatience));
  // The displays as the display list logs them (window coordinates: y upwards from the main
  // display's bottom), "Unknown Display" as the compositor names nothing here.
  ASSERT_TRUE(app->waitForOutput("Unknown Display -- {{0, 0} {1280, 720}} -- Main", kPatience));
  ASSERT_TRUE(
      app->waitForOutput("Unknown Display -- {{1280, 120} {800, 600}} -- Other", kPatience));

  ASSERT_EQ(rig->command("paint 0 0 0 1280 720 f0f0f0"), "ok");
  EXPECT_TRUE(readsFrameWithCentreLuma(222)) << "the centre's luma is " << lastLuma;
  ASSERT_EQ(rig->command("paint 0 0 0 1280 720 101010"), "ok");
  EXPECT_TRUE(readsFrameWithCentreLuma(30)) << "the centre's luma is " << lastLuma;
}

TEST_F(LumivanePortalTest, WithoutScreenCastItSaysSoInsteadOfCapturingBlack) {
  start({{}, false});
  EXPECT_TRUE(app->waitForErrors(
      "Cannot share any display: the session is Wayland (XDG_SESSION_TYPE=wayland) and the "
      "desktop portal offers no ScreenCast (no portal backend of this desktop implements it). "
      "Install xdg-desktop-portal and your desktop's portal backend",
      kPatience))
      << app->errors();
  // It keeps serving (the idle picture of no display).
  std::string error;
  EXPECT_TRUE(lv::reader::resolvePort(
      "RF_1280x720", 20s, [] { return false; }, &error))
      << error;
  EXPECT_TRUE(app->isRunning());
}

// A Wayland session where Qt has no platform that can start (no Wayland plugin or compositor,
// no X server): one line and status 1, not Qt's abort.
TEST_F(LumivanePortalTest, WhereNoQtPlatformCanStartItSaysSoInOneLineAndExitsWith1) {
  rig = std::make_unique<PortalRig>();
  ASSERT_EQ(rig->problem(), "");
  setenv("XDG_SESSION_TYPE", "wayland", 1);
  setenv("WAYLAND_DISPLAY", "lumivane-no-compositor", 1);
  setenv("QT_QPA_PLATFORM", "wayland;xcb", 1);
  unsetenv("DISPLAY");
  app = std::make_unique<ChildProcess>(std::vector<std::string>{LUMIVANE_PATH});
  const auto status = app->waitForExit(kPatience);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, lv::testing::ExitStatus::exitedWith(1)) << app->errors();
  const std::string errors = app->errors();
  EXPECT_EQ(occurrences(errors,
                        "lumivane: no Qt platform can start here (QT_QPA_PLATFORM=wayland;xcb, "
                        "WAYLAND_DISPLAY=lumivane-no-compositor, DISPLAY unset): run Lumivane "
                        "in a desktop session; in a Wayland session it needs Qt's Wayland "
                        "platform plugin (the package qt6-wayland)\n"),
            1u)
      << errors;
  EXPECT_EQ(errors.find("qt.qpa"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("This application failed to start"), std::string::npos) << errors;
  unsetenv("WAYLAND_DISPLAY");
  app.reset();
}

}  // namespace
