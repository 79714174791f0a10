/*
 * Checks the picture shown when idle: a screenshot of the desktop without application windows,
 * scaled to the frame, mirrored and darkened towards the top. Placement and capture rectangles are
 * tested as plain arithmetic. The fixtures on a private X server paint windows through one client,
 * connect display services and a window list to the same server, and hand both to the renderer or
 * to fetchScreenshotForDisplay(). Pictures from the renderer are kept by reference and sampled as
 * YUV, while raw screenshots are compared as exact RGB. Fake services and window lists stand in
 * for the server where displays vanish or give no picture.
 */
#include "LVFrameRenderer/LVIdleFrameRenderer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "expected_yuv.h"
#include "platform/display/display_services.h"
#include "platform/display/window_list.h"
#include "platform/x11/x11_backend.h"
#include "private_x_server.h"
#include "x_client.h"

namespace {

using lv::platform::makeRect;
using lv::platform::PixelBuffer;
using lv::platform::PixelBufferRef;
using lv::platform::Rect;
using lv::testing::Yuv;
using lv::testing::yuvOf;

constexpr int W = 1280;
constexpr int H = 720;

// The scaled width is width * 720 / height, cut to a whole number, and x is half of what remains
// of 1280, rounded down. So 2560x1080 gives 1706 and (1280 - 1706) / 2 = -213, and a width of 1281
// gives -0.5, hence -1. A negative x means that the sides are cropped.
TEST(IdleScreenshotPlacement, FitsTheFrameHeightAndCentres) {
  struct Case {
    int width, height;
    unsigned scaledWidth;
    double x;
  };
  const std::vector<Case> cases = {
      {1920, 1080, 1280, 0},    {3840, 2160, 1280, 0}, {5120, 2880, 1280, 0},
      {2880, 1800, 1152, 64},   {1440, 900, 1152, 64}, {1280, 1024, 900, 190},
      {1600, 1200, 960, 160},   {1366, 768, 1280, 0},  {3440, 1440, 1720, -220},
      {2560, 1080, 1706, -213}, {1281, 720, 1281, -1},
  };
  for (const Case& c : cases) {
    const LVScreenshotPlacement placement = LVIdleScreenshotPlacement(c.width, c.height, W, H);
    EXPECT_EQ(placement.scaledWidth, c.scaledWidth) << c.width << " x " << c.height;
    EXPECT_EQ(placement.x, c.x) << c.width << " x " << c.height;
  }
}

// Screens as the test sets them.
class ScreensOnly : public lv::platform::DisplayServices {
 public:
  // Tests change these two between refreshes. Nothing announces the change, because observers are
  // accepted but never called, so a renderer has to be told with setNeedsRefresh().
  std::vector<lv::platform::ScreenInfo> screenList;
  std::optional<lv::platform::ScreenInfo> main;

  bool activeDisplays(uint32_t, std::vector<lv::platform::DisplayID>& out) override {
    out.clear();
    for (const auto& screen : screenList) out.push_back(screen.number);
    return true;
  }
  // 0 stands for no main display, so real screens in these tests are numbered from 1.
  lv::platform::DisplayID mainDisplay() override { return main ? main->number : 0; }
  // Bounds and pixel sizes are empty here, so positions and sizes can come only from the screens'
  // frames.
  Rect displayBounds(lv::platform::DisplayID) override { return {}; }
  Rect mainDisplayRootBounds() override { return {}; }
  lv::platform::Size displayPixelSize(lv::platform::DisplayID) override { return {}; }
  bool displayIsBuiltin(lv::platform::DisplayID) override { return false; }
  uint32_t displayVendorNumber(lv::platform::DisplayID) override { return 0; }
  uint32_t displayModelNumber(lv::platform::DisplayID) override { return 0; }
  uint32_t displaySerialNumber(lv::platform::DisplayID) override { return 0; }
  std::vector<lv::platform::DisplayServiceInfo> displayServices() override { return {}; }
  std::vector<lv::platform::ScreenInfo> screens() override { return screenList; }
  std::optional<lv::platform::ScreenInfo> mainScreen() override { return main; }
  lv::platform::ScreenChangeObserverToken addScreenChangeObserver(std::function<void()>) override {
    return 1;
  }
  void removeScreenChangeObserver(lv::platform::ScreenChangeObserverToken) override {}
};

// Screen frames count upwards from the bottom of the primary, capture rectangles downwards from
// its top. The new y is 900 - (y + height): screen 2 gives 900 - (-1080 + 1080) = 900, screen 3
// gives 900 - (900 + 1080) = -1080, and screen 4 gives 900 - 720 = 180. x is unchanged.
TEST(DesktopCaptureRect, MeasuresFromTheTopOfThePrimaryDisplay) {
  ScreensOnly services;
  services.screenList = {{1, makeRect(0, 0, 1440, 900)},
                         {2, makeRect(0, -1080, 1920, 1080)},   // below the primary
                         {3, makeRect(1440, 900, 1920, 1080)},  // above, to the right
                         {4, makeRect(-1280, 0, 1280, 720)}};
  // The main screen may be another one; the screen at the origin is the primary.
  services.main = services.screenList[2];
  EXPECT_EQ(LVDesktopCaptureRect(1, services), makeRect(0, 0, 1440, 900));
  EXPECT_EQ(LVDesktopCaptureRect(2, services), makeRect(0, 900, 1920, 1080));
  EXPECT_EQ(LVDesktopCaptureRect(3, services), makeRect(1440, -1080, 1920, 1080));
  EXPECT_EQ(LVDesktopCaptureRect(4, services), makeRect(-1280, 180, 1280, 720));
  // A number that no screen has gives no rectangle rather than an empty one.
  EXPECT_EQ(LVDesktopCaptureRect(9, services), std::nullopt);
}

// Two neighbouring pixels share four bytes in the order Y0, U, Y1, V. For x = 133 the pair starts
// at byte 66 * 4 = 264, and the odd x takes its luma from byte 266. As the chroma belongs to both
// pixels, samples should lie well inside a flat area. Rows are stepped by bytesPerRow(), which may
// exceed the width times 2.
Yuv sample(const PixelBuffer& buffer, int x, int row) {
  const uint8_t* pair =
      buffer.baseAddress() + size_t(row) * buffer.bytesPerRow() + size_t(x / 2) * 4;
  return {pair[(x % 2) * 2], pair[1], pair[3]};
}

::testing::AssertionResult nearYuv(const Yuv& actual, const Yuv& expected, int tolerance = 3) {
  // Each channel may differ by the tolerance on its own, which leaves room for rounding in
  // scaling, blur and colour conversion.
  if (std::abs(actual.y - expected.y) <= tolerance &&
      std::abs(actual.u - expected.u) <= tolerance &&
      std::abs(actual.v - expected.v) <= tolerance) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "YUV " << actual.y << "/" << actual.u << "/" << actual.v << ", expected " << expected.y
         << "/" << expected.u << "/" << expected.v;
}

class IdlePictureOnXServer : public ::testing::Test {
 protected:
  // The arguments go to the X server, so a derived fixture can run the same desktop on a server
  // with an extension turned off.
  explicit IdlePictureOnXServer(std::vector<std::string> serverArguments = {})
      : server(std::move(serverArguments)) {}

  // Colours are 0xRRGGBB. Each kind of surface has its own, so a wrong sample shows which surface
  // ended up in the picture.
  static constexpr uint32_t kBackground = 0x3060A0;
  static constexpr uint32_t kMarker = 0xF0E020;
  static constexpr uint32_t kDock = 0xE08020;
  static constexpr uint32_t kDesktop = 0x20C020;
  static constexpr uint32_t kApplication = 0xD02020;

  void SetUp() override {
    ASSERT_TRUE(server.isRunning()) << "see " << server.log();
    // A skip in SetUp() also keeps the test body from running, so the bodies can use the members
    // below without checking them.
    if (!server.isXorg()) GTEST_SKIP() << "needs Xorg with the dummy driver (root)";
    client = std::make_unique<lv::testing::XClient>(server.display());
    ASSERT_TRUE(client->isConnected());
    services = lv::platform::x11::connectDisplayServices(server.display());
    windows = lv::platform::x11::connectWindowList(server.display());
    ASSERT_TRUE(services && windows);
  }

  // The desktop of the main display: a background with a marker on the left, a desktop
  // window, a dock at the bottom, and application windows over the dock and the marker.
  void buildDesktop() {
    // The marker is painted into the pixmap before the background is shown, so that it is part of
    // what the root window displays.
    const xcb_pixmap_t background = client->setRootBackground(kBackground);
    client->fill(background, 100, 400, 200, 200, kMarker);
    client->showRootBackground();
    client->createWindow(1500, 100, 200, 150, kDesktop, "DESKTOP", "Desktop");
    client->createWindow(700, 980, 520, 100, kDock, "DOCK", "Panel");
    // Covers the dock completely (600 to 1300 across, 900 to 1080 down), as the editor below
    // covers the marker. The dock and marker colours can therefore appear only if the windows' own
    // contents are read and the application windows left out.
    client->createWindow(600, 900, 700, 180, kApplication);
    client->createWindow(50, 350, 300, 300, kApplication, "", "Editor");
  }

  // The buffer is handed over only for the duration of the callback, so a reference is taken there
  // to keep the picture for sampling. An empty result means that no buffer was given.
  PixelBufferRef idlePicture(LVIdleFrameRenderer<W, H>& renderer) {
    PixelBufferRef kept;
    renderer.accessLatestPixelBuffer(
        [&](PixelBuffer* buffer) { kept = PixelBufferRef::retaining(buffer); });
    return kept;
  }

  // Declared first and so destroyed last, after the client and the services that hold connections
  // to it.
  lv::testing::PrivateXServer server;
  std::unique_ptr<lv::testing::XClient> client;
  std::shared_ptr<lv::platform::DisplayServices> services;
  std::shared_ptr<lv::platform::WindowList> windows;
};

TEST_F(IdlePictureOnXServer, ShowsTheDesktopWithoutApplicationWindowsMirroredAndDarkened) {
  buildDesktop();
  LVIdleFrameRenderer<W, H> renderer(services, windows);
  // Without a selection the renderer starts with the main display.
  EXPECT_EQ(renderer.currentDisplayID(), services->mainDisplay());
  const PixelBufferRef picture = idlePicture(renderer);
  ASSERT_TRUE(picture);

  // The marker, left on the desktop (frame x 67...200), appears on the right (1080...1213),
  // under the 90 % black of the upper rows; the window over it is gone.
  EXPECT_TRUE(nearYuv(sample(*picture, 1147, 333), yuvOf(kMarker, 0.1)));
  // Column 133 is the mirror position of 1147 (1280 - 1147), where the marker would be if the
  // picture were not mirrored.
  EXPECT_TRUE(nearYuv(sample(*picture, 133, 333), yuvOf(kBackground, 0.1)));
  // The desktop window (frame x 1000...1133) is kept, mirrored to 147...280.
  EXPECT_TRUE(nearYuv(sample(*picture, 213, 117), yuvOf(kDesktop, 0.1)));
  // The dock at the bottom edge, where nothing darkens it; not the window that covers it.
  EXPECT_TRUE(nearYuv(sample(*picture, 640, 719), yuvOf(kDock)));
  // The darkening grows from 0 to 90 % over the lowest 200 rows. Row 690 has its centre 29.5 rows
  // above the bottom edge, so 1 - 0.9 * 29.5 / 200, about 0.87 of the colour, is left.
  EXPECT_TRUE(nearYuv(sample(*picture, 640, 690), yuvOf(kDock, 1 - 0.9 * 29.5 / 200), 4));
  // Darkened from the bottom: the background's luma in the top row is a tenth of the way
  // above black, in the bottom row it is all there.
  const Yuv top = sample(*picture, 100, 0);
  // Column 100 corresponds to desktop x 1770, clear of all windows, so both samples are plain
  // background.
  const Yuv bottom = sample(*picture, 100, 719);
  EXPECT_TRUE(nearYuv(bottom, yuvOf(kBackground)));
  EXPECT_TRUE(nearYuv(top, yuvOf(kBackground, 0.1)));
  // Black has luma 16 in this format, so 16 is taken off both sides before the ratio is compared.
  EXPECT_NEAR(top.y - 16, 0.1 * (bottom.y - 16), 2);
  // 100 rows up the overlay is 45 % black.
  EXPECT_TRUE(nearYuv(sample(*picture, 100, 619), yuvOf(kBackground, 1 - 0.9 * 100.5 / 200)));
}

TEST_F(IdlePictureOnXServer, IsMadeOnlyOnRequest) {
  buildDesktop();
  LVIdleFrameRenderer<W, H> renderer(services, windows);
  const PixelBufferRef first = idlePicture(renderer);
  // A second dock in another colour goes over the first. The next access still has to return the
  // very same buffer, as a change on the desktop does not cause a new picture.
  client->createWindow(700, 980, 520, 100, kMarker, "DOCK", "Panel");
  EXPECT_EQ(idlePicture(renderer).get(), first.get());
  renderer.setNeedsRefresh();
  // Waits for the requested picture, since an access before it is finished could still give the
  // old one.
  renderer.waitUntilRefreshed();
  const PixelBufferRef second = idlePicture(renderer);
  // The first buffer is still held here, so its address cannot be reused and different pointers do
  // mean different buffers.
  EXPECT_NE(second.get(), first.get());
  EXPECT_TRUE(nearYuv(sample(*second, 640, 719), yuvOf(kMarker)));
}

TEST_F(IdlePictureOnXServer, KeepsTheDockAndDropsAFullScreenWindowUnderAWindowManager) {
  if (std::system("command -v openbox >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs openbox";
  client->setRootBackground(kBackground);
  // Managed windows: the window manager lists them in _NET_CLIENT_LIST_STACKING.
  const xcb_window_t dock = client->createWindow(0, 1000, 1920, 80, kDock, "DOCK", "Panel", true);
  // The editor asks for full screen before it is mapped. Both windows exist before openbox starts,
  // so it has to take over windows that are already there.
  const xcb_window_t editor =
      client->createWindow(100, 100, 800, 600, kApplication, "", "Editor", true, false);
  client->requestFullScreen(editor);
  client->mapWindow(editor);
  // Started in the background, and the trailing true makes the status 0 whatever becomes of
  // openbox. Whether it runs is found out by the wait that follows.
  ASSERT_EQ(server.run("openbox --sm-disable & true"), 0);
  ASSERT_TRUE(client->waitUntilManaged({dock, editor}));
  // Until the window manager has made the editor full screen.
  for (int i = 0; i < 250 && client->rootGeometry(editor) != std::vector<int>{0, 0, 1920, 1080};
       ++i) {
    // 250 rounds of 20 ms give it about 5 seconds. The assertion after the loop tells success from
    // running out of time.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(client->rootGeometry(editor), (std::vector<int>{0, 0, 1920, 1080}));
  // Read back as x, y, width and height, because the window manager may have placed the dock
  // elsewhere than asked. The samples below need it to touch the bottom edge.
  const std::vector<int> at = client->rootGeometry(dock);
  ASSERT_EQ(at.size(), 4u);
  ASSERT_EQ(at[1] + at[3], 1080) << "the dock is not at the bottom";

  LVIdleFrameRenderer<W, H> renderer(services, windows);
  const PixelBufferRef picture = idlePicture(renderer);
  ASSERT_TRUE(picture);
  // The dock's middle on the desktop, scaled by 2/3 and mirrored. For a dock at x 0 and 1920 wide
  // this is 1280 - 960 * 2 / 3 = 640.
  const int dockMiddle = W - (at[0] + at[2] / 2) * 2 / 3;
  EXPECT_TRUE(nearYuv(sample(*picture, dockMiddle, 719), yuvOf(kDock)));
  // Row 300 lies far above the 200 darkened rows at the bottom, so the full 90 % applies. The
  // full-screen editor would show its own colour here.
  EXPECT_TRUE(nearYuv(sample(*picture, 640, 300), yuvOf(kBackground, 0.1)));
}

TEST_F(IdlePictureOnXServer, ShootsAnotherDisplayAtItsOwnPlace) {
  ASSERT_EQ(server.run("xrandr --addmode DUMMY1 1280x720 && "
                       "xrandr --output DUMMY1 --mode 1280x720 --pos 1920x0"),
            0);
  const xcb_pixmap_t background = client->setRootBackground(kBackground);
  // Root x 2020 is x 100 on the second display, which starts at 1920. The marker thus covers 100
  // to 149 across and 200 to 239 down in that display's own screenshot.
  client->fill(background, 1920 + 100, 200, 50, 40, kMarker);
  client->showRootBackground();
  std::vector<lv::platform::DisplayID> displays;
  ASSERT_TRUE(services->activeDisplays(10, displays));
  ASSERT_EQ(displays.size(), 2u);

  // This is the raw screenshot: the display's own size, neither mirrored nor darkened, so colours
  // are compared exactly.
  const auto image = fetchScreenshotForDisplay(displays[1], *services, *windows);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), 1280);
  EXPECT_EQ(image->height(), 720);
  // Pixels are stored as blue, green, red and a fourth byte, which is ignored. They are put
  // together as 0xRRGGBB to match the constants.
  auto at = [&](int x, int row) {
    const uint8_t* p = image->row(row) + x * 4;
    return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
  };
  EXPECT_EQ(at(120, 220), kMarker);
  EXPECT_EQ(at(90, 220), kBackground);

  // The frame adjust view's screenshot of a display that is gone is none.
  EXPECT_FALSE(fetchScreenshotForDisplay(424242, *services, *windows));
}

// Everything else is inherited, so the same desktop has to give the same samples when the server
// offers no shared memory for image transfer.
class IdlePictureWithoutSharedMemory : public IdlePictureOnXServer {
 protected:
  IdlePictureWithoutSharedMemory() : IdlePictureOnXServer({"-extension", "MIT-SHM"}) {}
};

TEST_F(IdlePictureWithoutSharedMemory, ReadsTheDesktopWithPlainImageRequests) {
  buildDesktop();
  LVIdleFrameRenderer<W, H> renderer(services, windows);
  const PixelBufferRef picture = idlePicture(renderer);
  ASSERT_TRUE(picture);
  EXPECT_TRUE(nearYuv(sample(*picture, 1147, 333), yuvOf(kMarker, 0.1)));
  EXPECT_TRUE(nearYuv(sample(*picture, 640, 719), yuvOf(kDock)));
}

// A server of 10 bits a channel (Xvfb), with MIT-SHM or without: the desktop's own colours.
class IdlePictureAtDepth30 : public ::testing::TestWithParam<bool> {
 protected:
  // Static because it supplies the server's constructor argument, at a time when no member exists
  // yet.
  static std::vector<std::string> arguments(bool sharedMemory) {
    return sharedMemory ? std::vector<std::string>{}
                        : std::vector<std::string>{"-extension", "MIT-SHM"};
  }
  IdlePictureAtDepth30() : server(arguments(GetParam()), "1280x720x30") {}

  lv::testing::PrivateXServer server;
};

TEST_P(IdlePictureAtDepth30, ShowsTheDesktopInItsColours) {
  ASSERT_TRUE(server.isRunning()) << "see " << server.log();
  lv::testing::XClient client(server.display());
  ASSERT_TRUE(client.isConnected());
  // Given with 8 bits a channel, these must come back unchanged from a screen that stores 10. The
  // values are mixed so that swapped or shifted channels would be noticed.
  const uint32_t background = 0x3060A0, marker = 0xF0E020, desktop = 0x20C020, dock = 0xFF0000;
  const xcb_pixmap_t pixmap = client.setRootBackground(background);
  client.fill(pixmap, 100, 400, 200, 200, marker);
  client.showRootBackground();
  client.createWindow(900, 100, 200, 150, desktop, "DESKTOP", "Desktop");
  client.createWindow(300, 640, 520, 80, dock, "DOCK", "Panel");
  client.createWindow(50, 350, 300, 300, 0xD02020, "", "Editor");
  auto services = lv::platform::x11::connectDisplayServices(server.display());
  auto windows = lv::platform::x11::connectWindowList(server.display());
  ASSERT_TRUE(services && windows);

  // Capturing ends before the first assertion on the image, as a failed one leaves the test and
  // would otherwise leave standard error redirected.
  testing::internal::CaptureStderr();
  const auto image = fetchScreenshotForDisplay(services->mainDisplay(), *services, *windows);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(image) << log;
  auto at = [&](int x, int row) {
    const uint8_t* p = image->row(row) + x * 4;
    return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
  };
  EXPECT_EQ(at(10, 10), background);
  EXPECT_EQ(at(120, 420), marker);  // the editor over it is left out
  // The screen is 1280x720 and the screenshot unscaled, so the coordinates are those the windows
  // were created with.
  EXPECT_EQ(at(1000, 170), desktop);
  EXPECT_EQ(at(500, 700), dock);
  // Correct colours alone are not enough: the reading must also have reported no trouble on the
  // way.
  EXPECT_EQ(log.find("cannot be read"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(SharedMemory, IdlePictureAtDepth30, ::testing::Bool(),
                         [](const auto& info) {
                           return info.param ? "WithMitShm" : "WithoutMitShm";
                         });

// No windows at all, and no pictures of them.
class NoWindows : public lv::platform::WindowList {
 public:
  std::vector<lv::platform::WindowID> windows(uint32_t) override { return {}; }
  std::vector<lv::platform::WindowDescription> describe(
      const std::vector<lv::platform::WindowID>&) override {
    return {};
  }
  std::optional<lv::platform::Image> imageOfWindows(
      const Rect&, const std::vector<lv::platform::WindowID>&) override {
    return std::nullopt;
  }
};

// Pictures of one colour per capture rectangle: the first screen's white, any other grey.
class OneColourPerScreen : public NoWindows {
 public:
  std::optional<lv::platform::Image> imageOfWindows(
      const Rect& rect, const std::vector<lv::platform::WindowID>&) override {
    const int w = int(rect.size.width), h = int(rect.size.height);
    // The rectangle's x tells the screens apart: the first starts at 0 and gives 255, the second
    // at 1280 and gives 128.
    const uint8_t value = rect.origin.x == 0 ? 255 : 128;
    std::vector<uint8_t> pixels(size_t(w) * h * 4, value);
    // The fill also sets the fourth byte of each pixel to 128 for the grey, so the image is marked
    // opaque to keep that from counting as transparency.
    return lv::platform::Image::copyOf(pixels.data(), w, h, w * 4).markedOpaque();
  }
};

TEST(IdlePictureOfAGoneDisplay, ShowsTheMainDisplayOrBlack) {
  auto services = std::make_shared<ScreensOnly>();
  services->screenList = {{1, makeRect(0, 0, 1280, 720)}, {2, makeRect(1280, 0, 1280, 720)}};
  services->main = services->screenList[0];
  LVIdleFrameRenderer<W, H> renderer(services, std::make_shared<OneColourPerScreen>());

  struct Case {
    const char* what;
    std::vector<lv::platform::ScreenInfo> screens;
    uint32_t selected;
    uint32_t expectedRgb;
  };
  // The cases copy the screen list up front, before the loop starts to overwrite it.
  const Case cases[] = {
      {"second display shown", services->screenList, 2, 0x808080},
      {"second display gone: the main one", {services->screenList[0]}, 2, 0xffffff},
      {"no display at all: black", {}, 2, 0x000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    services->screenList = c.screens;
    // With no screens left there is no main screen either, so the fallback to the main display has
    // nothing to show and black remains.
    services->main = c.screens.empty() ? std::nullopt : std::optional(c.screens[0]);
    renderer.setCurrentDisplayID(c.selected);
    // Needed in each round: the selected number stays 2 throughout, and the fake services do not
    // report that the screens changed.
    renderer.setNeedsRefresh();
    renderer.waitUntilRefreshed();
    PixelBufferRef picture;
    renderer.accessLatestPixelBuffer(
        [&](PixelBuffer* buffer) { picture = PixelBufferRef::retaining(buffer); });
    ASSERT_TRUE(picture);
    // The bottom row is left undarkened; the blur keeps a flat picture flat.
    EXPECT_TRUE(nearYuv(sample(*picture, 640, 719), yuvOf(c.expectedRgb)));
  }
}

TEST(IdlePictureDeathTest, StopsWhenAPresentDisplayGivesNoPicture) {
  auto services = std::make_shared<ScreensOnly>();
  services->screenList = {{1, makeRect(0, 0, 1440, 900)}};
  services->main = services->screenList[0];
  LVIdleFrameRenderer<W, H> renderer(services, std::make_shared<NoWindows>());
  EXPECT_EQ(renderer.currentDisplayID(), 1u);
  // A missing display is tolerated, but a present one without a picture ends the process. Each
  // death check runs its statement in a child process, so the renderer here is still usable for
  // the next one. The text is matched against what the child writes to standard error.
  EXPECT_DEATH(renderer.accessLatestPixelBuffer([](PixelBuffer*) {}), "Could not get screenshot!");
  // Asked directly for a display that no screen shows.
  EXPECT_DEATH(renderer.fetchScreenshot(2), "Couldn't locate screen with given displayID!");
}

}  // namespace
