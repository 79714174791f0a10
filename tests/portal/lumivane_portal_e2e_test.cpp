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
  void start(PortalRigOptions options) {
    rig = std::make_unique<PortalRig>(std::move(options));
    ASSERT_EQ(rig->problem(), "");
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
  bool readsFrameWithCentreLuma(int luma) {
    std::string error;
    const auto never = [] { return false; };
    const auto port = lv::reader::resolvePort("RF_1280x720", 20s, never, &error);
    if (!port) return false;
    auto connection = lv::reader::FrameConnection::connectToLocalPort(*port, &error);
    if (!connection || !connection->sendIdentification(1, &error)) return false;
    std::vector<uint8_t> bytes(1280 * 720 * 2);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (connection->readFrame(bytes.data(), bytes.size(), deadline, never, &error) ==
           lv::reader::FrameConnection::Result::frame) {
      lastLuma = bytes[(360 * 1280 + 640) * 2];
      if (std::abs(lastLuma - luma) <= 20) return true;
    }
    return false;
  }

  std::unique_ptr<PortalRig> rig;
  std::unique_ptr<ChildProcess> app;
  int lastLuma = -1;
};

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

}  // namespace

namespace {

// Before, a reader's first idle picture of a display announced at 100 000 x 100 000 asked for
// 40 GB and ended the program (SIGABRT).
TEST_F(LumivanePortalTest, AStreamLargerThanCanBeCapturedIsNotSharedAndTheOthersAre) {
  start({{"--stream", "640x360@0,0", "--stream", "320x240@640,0", "--announced-size",
          "0:100000x100000"},
         true});
  std::string error;
  const auto never = [] { return false; };
  const auto port = lv::reader::resolvePort("RF_1280x720", 20s, never, &error);
  ASSERT_TRUE(port) << error;
  auto connection = lv::reader::FrameConnection::connectToLocalPort(*port, &error);
  ASSERT_TRUE(connection && connection->sendIdentification(1, &error)) << error;
  std::vector<uint8_t> bytes(1280 * 720 * 2);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(connection->readFrame(bytes.data(), bytes.size(),
                                    std::chrono::steady_clock::now() + kPatience, never, &error),
              lv::reader::FrameConnection::Result::frame)
        << error;
  }
  EXPECT_TRUE(app->isRunning());
  EXPECT_TRUE(
      app->waitForErrors(" the size 100000x100000, larger than can be captured "
                         "(16384x16384 at most); it is left out",
                         kPatience))
      << app->errors();
  EXPECT_TRUE(app->waitForOutput("Unknown Display -- {{0, 0} {320, 240}} -- Main", kPatience));
}

}  // namespace
