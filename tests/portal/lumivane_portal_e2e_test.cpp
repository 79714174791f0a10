// The whole program in a Wayland session, from outside: the real lumivane on the portal rig
// (the real xdg-desktop-portal with our test backend), Qt without a display of its own, read by
// a reader of our own.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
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
constexpr char kChromium[] = "/usr/bin/chromium";

class LumivanePortalTest : public ::testing::Test {
 protected:
  // `commands` go to the test portal before Lumivane starts.
  void start(PortalRigOptions options, const std::vector<std::string>& commands = {}) {
    startRig(std::move(options), commands);
    launch();
  }

  void startRig(PortalRigOptions options, const std::vector<std::string>& commands = {}) {
    rig = std::make_unique<PortalRig>(std::move(options));
    ASSERT_EQ(rig->problem(), "");
    for (const std::string& command : commands) ASSERT_EQ(rig->command(command), "ok");
  }

  void launch() {
    const auto config = rig->folder() / "config" / "Lumivane";
    std::filesystem::create_directories(config);
    std::ofstream(config / "Lumivane.conf")
        << "[General]\nWorkOutsideFaceTime=" << (workOutsideCalls ? "true" : "false") << "\n";
    setenv("XDG_SESSION_TYPE", "wayland", 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (!keepDisplay) unsetenv("DISPLAY");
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
    if (compositor) {
      compositor->signal(SIGTERM);
      compositor->waitForExit(20s);
      if (HasFailure()) std::printf("--- mutter:\n%s\n", compositor->errors().c_str());
    }
    compositor.reset();
    if (keepDisplay) unsetenv("XAUTHORITY");
    rig.reset();
  }

  // A headless mutter with X11 on the rig's bus and runtime folder: DISPLAY and XAUTHORITY name
  // its XWayland server. False when it did not start.
  bool startXWayland() {
    compositor = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/mutter", "--headless", "--wayland", "--wayland-display",
                                 "lumivane-test-wayland", "--virtual-monitor", "640x480"});
    const std::regex announced("Using public X11 display (:[0-9]+)");
    std::smatch match;
    std::string log;
    if (!lv::testing::eventually(
            [&] {
              log = compositor->errors();
              return std::regex_search(log, match, announced);
            },
            kPatience)) {
      return false;
    }
    setenv("DISPLAY", match[1].str().c_str(), 1);
    for (const auto& entry : std::filesystem::directory_iterator(getenv("XDG_RUNTIME_DIR"))) {
      if (entry.path().filename().string().rfind(".mutter-Xwaylandauth", 0) == 0)
        setenv("XAUTHORITY", entry.path().c_str(), 1);
    }
    keepDisplay = true;
    return true;
  }

  // Reads frames until one shows `luma` (within 20) at the centre, or any frame for -1; false
  // when none does in time. One reader for the whole test, as a call's camera keeps reading.
  // `frames`: how many it read.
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
      if (luma < 0 || std::abs(lastLuma - luma) <= 20) return true;
    }
    return false;
  }

  std::unique_ptr<lv::reader::FrameConnection> reader;
  std::unique_ptr<PortalRig> rig;
  std::unique_ptr<ChildProcess> app;
  std::unique_ptr<ChildProcess> compositor;
  bool keepDisplay = false;
  bool workOutsideCalls = true;  // false: outside a call, the idle picture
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

// XWayland's root window reads as black: with no ScreenCast, a reachable XWayland server is no
// way out.
TEST_F(LumivanePortalTest, WithoutScreenCastItNeverCapturesTheXWaylandServer) {
  startRig({{}, false});
  ASSERT_TRUE(startXWayland()) << "mutter started no XWayland server: " << compositor->errors();
  const std::string display = getenv("DISPLAY");
  launch();
  EXPECT_TRUE(
      app->waitForErrors("the desktop portal offers no ScreenCast (no portal backend of "
                         "this desktop implements it); the X server " +
                             display + " is XWayland, whose picture is black",
                         kPatience))
      << app->errors();
  EXPECT_EQ(app->output().find("Display backend: X11"), std::string::npos) << app->output();
  EXPECT_TRUE(app->isRunning());
}

// The idle picture shows the desktop's background; a wallpaper setting naming a FIFO blocked
// the program in open() (no frame, and no end at SIGTERM).
TEST_F(LumivanePortalTest, AWallpaperThatIsAFifoGivesThePlainIdlePicture) {
  startRig({});
  const std::string fifo = (rig->folder() / "wallpaper.png").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(rig->folder() / "config" / "plasma-org.kde.plasma.desktop-appletsrc")
      << "[Containments][1][Wallpaper][org.kde.image][General]\nImage=file://" << fifo << "\n";
  setenv("XDG_CURRENT_DESKTOP", "KDE", 1);  // for Lumivane; the portal runs already
  workOutsideCalls = false;
  launch();
  ASSERT_TRUE(app->waitForOutput("-- Main", kPatience));
  EXPECT_TRUE(readsFrameWithCentreLuma(-1)) << "no frame";
  EXPECT_TRUE(app->waitForErrors("Desktop background: cannot read the picture " + fifo +
                                     " (not a regular file); a plain picture stands in",
                                 kPatience))
      << app->errors();
  app->signal(SIGTERM);
  EXPECT_EQ(app->waitForExit(kPatience), 0);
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

// A Wayland session where Qt has no platform that can start (no Wayland plugin or compositor,
// no X server): one line and status 1, not Qt's abort.
// A browser in a call: Chromium's getUserMedia, through the desktop portal's camera access (the
// way a sandboxed browser takes a PipeWire camera) and with a microphone, gets the shared display
// from the camera that lumivane-reader publishes: the call is seen, and the idle picture gives
// way to the live one. Its page reports the camera's name, size and pixels on the console.
constexpr char kCameraPage[] = R"(<!doctype html><video autoplay muted></video>
<canvas width="1280" height="720"></canvas><script>
(async () => {
  let report;
  try {
    const stream = await navigator.mediaDevices.getUserMedia({video: true, audio: true});
    const track = stream.getVideoTracks()[0];
    const video = document.querySelector('video');
    video.srcObject = stream;
    await new Promise(resolve => video.onplaying = resolve);
    const canvas = document.querySelector('canvas').getContext('2d');
    const pixel = (x, y) => Array.from(canvas.getImageData(x, y, 1, 1).data.slice(0, 3));
    report = {};
    for (let frame = 0; frame < 300; ++frame) {
      await new Promise(resolve => video.requestVideoFrameCallback(resolve));
      canvas.drawImage(video, 0, 0, 1280, 720);
      report = {camera: track.label, width: track.getSettings().width,
                height: track.getSettings().height, left: pixel(320, 360),
                right: pixel(960, 360), corner: pixel(8, 8)};
      if (report.left[0] > 150 && report.right[2] > 150) break;
    }
  } catch (error) {
    report = {error: String(error)};
  }
  console.log('camera-report ' + JSON.stringify(report));
})();
</script>)";

// The numbers of `key` in the page's report (`"key":[r,g,b]` or `"key":n`).
std::vector<int> reported(const std::string& report, const std::string& key) {
  std::smatch match;
  if (!std::regex_search(report, match, std::regex("\"" + key + "\":\\[?([0-9,]+)"))) return {};
  std::vector<int> numbers;
  std::stringstream list(match[1].str());
  for (std::string number; std::getline(list, number, ',');) numbers.push_back(std::stoi(number));
  return numbers;
}

TEST_F(LumivanePortalTest, AChromiumCallSeesTheSharedDisplayThroughTheCameraPortal) {
  if (access(kChromium, X_OK) != 0) GTEST_SKIP() << "needs " << kChromium;
  PortalRigOptions options;
  options.access = true;
  workOutsideCalls = false;  // live only once the call is seen
  start(options);
  ASSERT_TRUE(app->waitForOutput("Unknown Display -- {{0, 0} {1280, 720}} -- Main", kPatience));
  ASSERT_EQ(rig->command("paint 0 0 0 640 720 e02020"), "ok");
  ASSERT_EQ(rig->command("paint 0 640 0 640 720 2020e0"), "ok");

  // A microphone, through PulseAudio's interface as browsers record.
  ChildProcess pulse({"/usr/bin/pipewire-pulse"});
  ASSERT_EQ(std::system("pw-cli create-node adapter '{ factory.name=support.null-audio-sink "
                        "node.name=test-microphone media.class=Audio/Source/Virtual "
                        "audio.position=[FL FR] object.linger=true }' >/dev/null"),
            0);
  ChildProcess camera({LUMIVANE_READER_PATH, "--keep-running", "--pipewire"});
  ASSERT_TRUE(camera.waitForErrors("published the PipeWire camera \"Lumivane\"", kPatience))
      << camera.errors();
  const std::filesystem::path page = rig->folder() / "call.html";
  std::ofstream(page) << kCameraPage;
  ChildProcess browser({kChromium, "--headless=new", "--no-sandbox", "--no-first-run",
                        "--disable-gpu", "--use-fake-ui-for-media-stream",
                        "--enable-features=WebRtcPipeWireCamera", "--enable-logging=stderr",
                        "--user-data-dir=" + (rig->folder() / "chromium").string(),
                        "file://" + page.string()});
  ASSERT_TRUE(browser.waitForErrors("camera-report ", 90s)) << browser.errors();
  browser.signal(SIGTERM);
  browser.waitForExit(20s);
  const std::string errors = browser.errors();
  const std::string report = errors.substr(errors.find("camera-report "));
  EXPECT_TRUE(rig->waitForEvent("access ")) << "the portal did not ask for the camera";
  EXPECT_NE(report.find("\"camera\":\"Lumivane"), std::string::npos) << report;
  EXPECT_EQ(reported(report, "width"), std::vector<int>{1280}) << report;
  EXPECT_EQ(reported(report, "height"), std::vector<int>{720}) << report;
  // The display's two halves at zoom 95, and the black around the picture; colours within what
  // YUY2 and the browser's conversion back keep.
  const auto near = [](const std::vector<int>& rgb, std::vector<int> expected) {
    if (rgb.size() != 3) return false;
    for (size_t i = 0; i < 3; ++i) {
      if (std::abs(rgb[i] - expected[i]) > 24) return false;
    }
    return true;
  };
  EXPECT_TRUE(near(reported(report, "left"), {0xe0, 0x20, 0x20})) << report;
  EXPECT_TRUE(near(reported(report, "right"), {0x20, 0x20, 0xe0})) << report;
  EXPECT_TRUE(near(reported(report, "corner"), {0, 0, 0})) << report;
  EXPECT_TRUE(camera.waitForErrors("a program streams from the camera", kPatience))
      << camera.errors();
  EXPECT_TRUE(
      camera.waitForErrors("a call: the program that uses the camera records from", kPatience))
      << camera.errors();
}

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
