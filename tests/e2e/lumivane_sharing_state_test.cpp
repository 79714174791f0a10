// What the user sees of what goes out, and how they pause it, on the real lumivane: the tray
// icon's StatusNotifierItem properties (tooltip, icon name) as a tray host reads them, the
// frames through lumivane-reader, "Pause Sharing" from the menu and `lumivane --pause` from a
// second invocation, and the notice that a start by hand gives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "lumivane_session.h"
#include "support/private_bus.h"
#include "support/wait.h"

namespace {

using namespace lv::testing;

const std::string kDesktopServices = LUMIVANE_DESKTOP_SERVICES_PATH;

// The tray host is a StatusNotifierWatcher on the bus: Qt then shows the icon as a
// StatusNotifierItem, whose properties a panel reads.
class LumivaneSharingState : public LumivaneSession {
 protected:
  LumivaneSharingState() : LumivaneSession(Options{.secondDisplay = false, .trayHost = false}) {}

  void startServices(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{"/usr/bin/python3", kDesktopServices};
    command.insert(command.end(), arguments.begin(), arguments.end());
    services = std::make_unique<ChildProcess>(command);
    ASSERT_TRUE(services->waitForOutput("ready", kPatience)) << services->errors();
  }

  // The item's bus name, once lumivane has registered its icon.
  std::string item() {
    std::smatch found;
    const std::string text = services->output();
    return std::regex_search(text, found, std::regex("item ([^\n]+)")) ? found[1].str() : "";
  }

  // One property of the item as gdbus prints it, or empty.
  std::string property(const std::string& name) {
    std::string output;
    runProgram({"/usr/bin/gdbus", "call", "--session", "--dest", item(), "--object-path",
                "/StatusNotifierItem", "--method", "org.freedesktop.DBus.Properties.Get",
                "org.kde.StatusNotifierItem", name},
               &output, nullptr);
    return output;
  }

  // Waits until the tooltip and the icon name say `tooltip` and `icon`.
  ::testing::AssertionResult showsState(const std::string& tooltip, const std::string& icon) {
    std::string tip, name;
    const bool shown = patiently([&] {
      tip = property("ToolTip");
      name = property("IconName");
      return tip.find("'" + tooltip + "'") != std::string::npos &&
             name.find("'" + icon + "'") != std::string::npos;
    });
    if (shown) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "ToolTip " << tip << "IconName " << name;
  }

  // The menu, opened as a panel does when the icon is clicked; the keys then choose an entry.
  void openMenuFromTheTrayHost() {
    std::string output;
    ASSERT_EQ(runProgram({"/usr/bin/gdbus", "call", "--session", "--dest", item(), "--object-path",
                          "/StatusNotifierItem", "--method", "org.kde.StatusNotifierItem.Activate",
                          "200", "200"},
                         &output, nullptr),
              0);
    ASSERT_TRUE(patiently([&] {
      return server->run("xdotool search --onlyvisible --classname lumivane >/dev/null") == 0;
    })) << "no menu";
  }

  int runLumivane(const std::string& argument, std::string* output, std::string* errors) {
    const auto status = runProgram({kLumivane, argument}, output, errors, kPatience);
    return status && status->exited() ? status->status() : -1;
  }

  std::unique_ptr<ChildProcess> services;
};

TEST_F(LumivaneSharingState, PauseFromTheMenuAndFromASecondInvocationSendsTheIdlePictureInACall) {
  ASSERT_NO_FATAL_FAILURE(startServices({"--watcher"}));
  ChildProcess broadcaster({kCallState, "serve", "--state", "1"});
  ASSERT_TRUE(broadcaster.waitForOutput("serving"));
  ASSERT_NO_FATAL_FAILURE(startLumivane());
  auto reader = connectReader();
  ASSERT_TRUE(patiently([&] { return !item().empty(); })) << services->output();
  ASSERT_TRUE(eventuallyMatches(kLive));
  // The dummy driver's output has no EDID name.
  const std::string display = "Unknown Display";
  EXPECT_TRUE(showsState("Live: " + display, "lumivane-live-symbolic"));

  // "Pause Sharing", the entry after "Live Outside Calls".
  ASSERT_NO_FATAL_FAILURE(openMenuFromTheTrayHost());
  pressKeys("Down Down Down Down Return");
  EXPECT_TRUE(waitForLog("Sharing paused: the idle picture goes out"));
  EXPECT_TRUE(eventuallyMatches(kIdle)) << "paused in a call";
  EXPECT_TRUE(showsState("Paused", "lumivane-paused-symbolic"));

  std::string output, errors;
  EXPECT_EQ(runLumivane("--resume", &output, &errors), 0) << errors;
  EXPECT_NE(output.find("sharing resumed"), std::string::npos) << output;
  EXPECT_TRUE(eventuallyMatches(kLive));
  EXPECT_TRUE(showsState("Live: " + display, "lumivane-live-symbolic"));

  output.clear();
  EXPECT_EQ(runLumivane("--pause", &output, &errors), 0) << errors;
  EXPECT_NE(output.find("sharing is paused"), std::string::npos) << output;
  EXPECT_TRUE(eventuallyMatches(kIdle));
  EXPECT_TRUE(showsState("Paused", "lumivane-paused-symbolic"));
  // Pausing again changes nothing; the menu's marked entry resumes.
  EXPECT_EQ(runLumivane("--pause", &output, &errors), 0) << errors;
  EXPECT_EQ(countInLog("Sharing paused: the idle picture goes out"), 2u) << log();
  ASSERT_NO_FATAL_FAILURE(openMenuFromTheTrayHost());
  pressKeys("Down Down Down Down Return");
  EXPECT_TRUE(eventuallyMatches(kLive));
  EXPECT_TRUE(showsState("Live: " + display, "lumivane-live-symbolic"));

  // The call ends: the idle picture, said as such.
  broadcaster.write("set 6\n");
  EXPECT_TRUE(eventuallyMatches(kIdle));
  EXPECT_TRUE(showsState("Idle picture (no call)", "lumivane-idle-symbolic"));
}

TEST_F(LumivaneSharingState, QuitFromTheMenuEndsItThroughTheTerminationPath) {
  ASSERT_NO_FATAL_FAILURE(startServices({"--watcher"}));
  ASSERT_NO_FATAL_FAILURE(startLumivane());
  auto reader = connectReader();
  ASSERT_TRUE(patiently([&] { return !item().empty(); })) << services->output();
  EXPECT_TRUE(showsState("Idle picture (no call)", "lumivane-idle-symbolic"));
  // "More", then the last of its entries.
  ASSERT_NO_FATAL_FAILURE(openMenuFromTheTrayHost());
  pressKeys("Down Down Down Down Down Down Right Down Down Return");
  const auto status = lumivane->waitForExit(kPatience);
  ASSERT_TRUE(status.has_value()) << log();
  EXPECT_EQ(*status, 0);
  lumivane->waitForOutputEnd();
  EXPECT_EQ(countInLog("Did want to quit..."), 1u) << log();
  EXPECT_EQ(countInLog("Assistant stopped..."), 1u) << log();
}

TEST_F(LumivaneSharingState, AStartByHandSaysOnceThatItIsReadyAndAStartWithTheSessionDoesNot) {
  ASSERT_NO_FATAL_FAILURE(startServices({"--notifications", "answer"}));
  ASSERT_NO_FATAL_FAILURE(startLumivane());
  ASSERT_TRUE(services->waitForOutput("notify Lumivane is ready | To use it in a call", kPatience))
      << services->output();
  EXPECT_EQ(countLogLinesWith("Lumivane is ready. To use it in a call, choose \"Lumivane\" as the "
                              "camera."),
            1u)
      << log();
  // A reader coming and going says nothing more.
  auto reader = connectReader();
  ASSERT_TRUE(eventuallyMatches(kIdle));
  reader.reset();
  ASSERT_TRUE(waitForLog("Sink stopped asking for frames!"));
  EXPECT_EQ(countLogLinesWith("Lumivane is ready"), 1u) << log();
  EXPECT_EQ(countLogLinesWith("No desktop notification"), 0u) << log();

  // From the autostart entry: nothing, however long it runs.
  lumivane->signal(SIGTERM);
  ASSERT_EQ(lumivane->waitForExit(), 0);
  ASSERT_NO_FATAL_FAILURE(startLumivane({"--autostart"}));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(countLogLinesWith("Lumivane is ready"), 0u) << log();
  EXPECT_EQ(linesOf(services->output()).size(), 2u) << services->output();
}

// A server that takes the notice and never answers holds up nothing: the main loop handles
// readers and the pause while the call waits, and gives up on it with one line.
TEST_F(LumivaneSharingState, ANotificationServerThatNeverAnswersHoldsUpNothing) {
  ASSERT_NO_FATAL_FAILURE(startServices({"--notifications", "silent"}));
  ASSERT_NO_FATAL_FAILURE(startLumivane());
  ASSERT_TRUE(services->waitForOutput("notify Lumivane is ready", kPatience));
  auto reader = connectReader();
  ASSERT_TRUE(eventuallyMatches(kIdle));
  std::string output, errors;
  EXPECT_EQ(runLumivane("--pause", &output, &errors), 0) << errors;
  EXPECT_TRUE(waitForLog("Sharing paused: the idle picture goes out"));
  // The unanswered notice ends with its line, after what the main loop did meanwhile.
  ASSERT_TRUE(patiently([&] { return countLogLinesWith("No desktop notification") == 1; }))
      << log();
  const std::string text = log();
  EXPECT_LT(text.find("Sink started asking for frames!"), text.find("No desktop notification"));
  EXPECT_LT(text.find("Sharing paused"), text.find("No desktop notification")) << text;
  EXPECT_TRUE(eventuallyMatches(kIdle));
}

// A shared window is named by its title, also by a new one it takes (the window is watched
// once it is shared, after a display was), until it closes and the main display takes its place.
TEST_F(LumivaneSharingState, TheTooltipNamesTheSharedWindow) {
  if (access("/usr/bin/openbox", X_OK) != 0) GTEST_SKIP() << "needs openbox";
  ChildProcess windowManager({"/usr/bin/openbox", "--sm-disable"});
  const TitledWindow slides =
      createTitledWindow(100, 100, 640, 480, 0xd04040, 0x40c060, "Quarterly slides", "", "Impress");
  ASSERT_NO_FATAL_FAILURE(startServices({"--watcher"}));
  writePreferences("[General]\nWorkOutsideFaceTime=true\n");
  ASSERT_NO_FATAL_FAILURE(startLumivane());
  auto reader = connectReader();
  ASSERT_TRUE(patiently([&] { return !item().empty(); })) << services->output();
  EXPECT_TRUE(showsState("Live: Unknown Display", "lumivane-live-symbolic"));
  if (log().find("The menu lists no window (windows cannot be shared on this desktop)") !=
      std::string::npos) {
    GTEST_SKIP() << "this build's display backend offers no window to share yet";
  }

  // The display shared for more than a second: the watch of the shared window has found none.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // "Select Display": the one display, then (past the separator and the heading) the window.
  ASSERT_NO_FATAL_FAILURE(openMenuFromTheTrayHost());
  pressKeys("Down Right Down Return");
  ASSERT_TRUE(waitForLog("Did want to select window at index : 0"));
  EXPECT_TRUE(showsState("Live: Quarterly slides", "lumivane-live-symbolic"));
  retitleWindow(slides, "Quarterly figures");
  EXPECT_TRUE(showsState("Live: Quarterly figures", "lumivane-live-symbolic"));

  desktop->destroyWindow(slides.window);
  EXPECT_TRUE(waitForLog("has gone away; sharing the main display"));
  EXPECT_TRUE(showsState("Live: Unknown Display", "lumivane-live-symbolic"));
}

TEST(LumivaneSecondInvocation, PauseWithNoLumivaneRunningSaysSoWithStatus1) {
  for (const char* argument : {"--pause", "--resume"}) {
    std::string output, errors;
    const auto status = runProgram({kLumivane, argument}, &output, &errors);
    ASSERT_TRUE(status.has_value()) << argument;
    EXPECT_EQ(*status, 1) << argument;
    EXPECT_NE(errors.find("Lumivane is not running in this session"), std::string::npos) << errors;
    EXPECT_EQ(output, "") << output;
  }
  std::string output, errors;
  EXPECT_EQ(runProgram({kLumivane, "--pause", "--resume"}, &output, &errors), 2);
  EXPECT_NE(errors.find("--pause goes alone"), std::string::npos) << errors;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  lv::testing::usePrivateSessionBusForAllTests();
  return RUN_ALL_TESTS();
}
