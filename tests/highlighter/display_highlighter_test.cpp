// The display highlighter on a real X server with a window manager (openbox): where the border
// lands, what it looks like, and that it neither takes clicks nor hides behind other windows.
#include "ui/DisplayHighlighter.h"

#include <gtest/gtest.h>

#include <QMouseEvent>
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "LVDisplayList/LVDisplayList.h"
#include "platform/x11/x11_backend.h"
#include "qt_test_helpers.h"
#include "xsession/x_session.h"

namespace {

using lv::testing::drainEvents;
using lv::testing::isGreen;
using lv::testing::waitUntil;
using lv::testing::XSession;

// Whether rectangle (root coordinates) carries a 3-pixel green line inside each of its edges and
// nothing green just inside that line.
::testing::AssertionResult hasBorder(const QRect& display) {
  // One grab serves all the probes, so they judge the same instant. The rectangle is in root
  // coordinates, while pixels of the shot count from its own top left corner.
  const QImage shot = XSession::current().grab(display);
  const int w = display.width();
  const int h = display.height();
  const int mx = w / 2 + 17;  // away from anything at the middle of an edge
  const int my = h / 2 + 17;
  // Depths 0, 1 and 2 are checked on all four edges. On a 1920x1080 display the probes sit at
  // column 977 and row 557, and depth 2 from the bottom is row 1077.
  for (int i = 0; i < 3; ++i) {
    if (!isGreen(shot.pixel(mx, i)) || !isGreen(shot.pixel(mx, h - 1 - i)) ||
        !isGreen(shot.pixel(i, my)) || !isGreen(shot.pixel(w - 1 - i, my))) {
      return ::testing::AssertionFailure() << "no green at depth " << i;
    }
  }
  // Depth 3 is the first row or column that must be free of green, for example row 1076 of 1080.
  // The last probe catches a window filled with green instead of outlined.
  if (isGreen(shot.pixel(mx, 3)) || isGreen(shot.pixel(mx, h - 4)) || isGreen(shot.pixel(3, my)) ||
      isGreen(shot.pixel(w - 4, my)) || isGreen(shot.pixel(mx, my))) {
    return ::testing::AssertionFailure() << "green deeper than 3 pixels";
  }
  return ::testing::AssertionSuccess();
}

// What the highlighter writes to standard output while it begins one highlight.
std::string logOf(DisplayHighlighter& highlighter, const LVDisplay* display) {
  // The capture spans just the begin call, and the highlight stays on after the return, so callers
  // can go on to look at the screen.
  testing::internal::CaptureStdout();
  highlighter.beginHighlightingDisplay(display);
  return testing::internal::GetCapturedStdout();
}

// Stricter than a failed hasBorder(): one green edge is enough to make it false, so a half-drawn
// or half-removed border satisfies neither check.
bool hasNoGreenEdges(const QRect& display) {
  const QImage shot = XSession::current().grab(display);
  const int mx = display.width() / 2 + 17;
  const int my = display.height() / 2 + 17;
  return !isGreen(shot.pixel(mx, 0)) && !isGreen(shot.pixel(0, my)) &&
         !isGreen(shot.pixel(display.width() - 1, my)) &&
         !isGreen(shot.pixel(mx, display.height() - 1));
}

// A grey window that records where it is pressed.
class WindowBelow final : public QWidget {
 public:
  // Without a frame the widget's area is exactly the given rectangle. Grey 90 lies above the
  // brightness of 60 that the tests wait for and below that of the green border.
  explicit WindowBelow(const QRect& frame) {
    setWindowFlag(Qt::FramelessWindowHint);
    setGeometry(frame);
    setAutoFillBackground(true);
    QPalette grey = palette();
    grey.setColor(QPalette::Window, QColor(90, 90, 90));
    setPalette(grey);
  }
  // Positions on the whole desktop, not within the widget, so they compare directly with the point
  // given to movePointer().
  std::vector<QPoint> presses;

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    presses.push_back(event->globalPosition().toPoint());
  }
};

// Each test calls layOut() itself because the arrangement differs. A failed ASSERT there leaves
// only layOut(), so the calls are wrapped in ASSERT_NO_FATAL_FAILURE to end the test before it
// uses null members.
class DisplayHighlighterOnScreen : public ::testing::Test {
 protected:
  // Main display DUMMY0 1920x1080; DUMMY1 1280x1024 either right of it (root origin on the
  // main display) or left of it (the main display away from the root origin).
  void layOut(bool secondOnTheLeft) {
    XSession& session = XSession::current();
    ASSERT_TRUE(session.ready()) << session.failure();
    ASSERT_EQ(session.run("xrandr --addmode DUMMY1 1280x1024"), 0);
    const std::string command =
        secondOnTheLeft ? "xrandr --output DUMMY1 --mode 1280x1024 --pos 0x0 --output DUMMY0 "
                          "--mode 1920x1080 --pos 1280x0 --primary"
                        : "xrandr --output DUMMY0 --mode 1920x1080 --pos 0x0 --primary --output "
                          "DUMMY1 --mode 1280x1024 --pos 1920x0";
    ASSERT_EQ(session.run(command), 0);
    drainEvents();
    // Connected after the new layout is in force, so the display list is built from the
    // arrangement under test.
    services = lv::platform::x11::connectDisplayServices(session.display());
    ASSERT_NE(services, nullptr);
    list = std::make_unique<LVDisplayList>(nullptr, services);
    displays = list->activeDisplays();
    ASSERT_EQ(displays.size(), 2u);
    // The order of the list is not relied on. The size check above must come first, since both
    // elements are accessed here.
    if (!displays[0]->isMainDisplay()) std::swap(displays[0], displays[1]);
    // The colour and the width of 3 must match what isGreen() and the fixed depths in hasBorder()
    // look for.
    highlighter = std::make_unique<DisplayHighlighter>(QColor(Qt::green), 3.0f, services);
  }

  void TearDown() override {
    // The highlighter goes before the list whose displays it was given. Events are drained last,
    // so that the removal of the border window is handled before the next test starts.
    highlighter.reset();
    list.reset();
    drainEvents();
  }

  std::shared_ptr<lv::platform::DisplayServices> services;
  std::unique_ptr<LVDisplayList> list;
  std::vector<LVDisplayRef> displays;  // the main display first
  std::unique_ptr<DisplayHighlighter> highlighter;
};

TEST_F(DisplayHighlighterOnScreen, OneBorderMovesFromDisplayToDisplay) {
  ASSERT_NO_FATAL_FAILURE(layOut(false));
  const QRect mainRoot(0, 0, 1920, 1080);
  const QRect secondRoot(1920, 0, 1280, 1024);
  QWidget* window = highlighter->borderWindow();
  EXPECT_FALSE(window->isVisible()) << "hidden until the first highlight";

  // The text is the display's frame, whose y grows upwards from the bottom of the main display.
  EXPECT_EQ(logOf(*highlighter, displays[0].get()), "{{0, 0} {1920, 1080}}\n");
  // Drawing passes through the X server and the window manager, so the border may appear some time
  // after the call returns.
  ASSERT_TRUE(waitUntil([&] { return hasBorder(mainRoot); })) << hasBorder(mainRoot).message();
  EXPECT_TRUE(hasNoGreenEdges(secondRoot));
  XSession::keep(XSession::current().grab(QRect(0, 0, 3200, 1080)), "highlight-main-display.png");

  // The top edges are aligned, so the shorter display's bottom is 1080 - 1024 = 56 above the main
  // one's, although its root y is 0.
  EXPECT_EQ(logOf(*highlighter, displays[1].get()), "{{1920, 56} {1280, 1024}}\n");
  ASSERT_TRUE(waitUntil([&] { return hasBorder(secondRoot); })) << hasBorder(secondRoot).message();
  EXPECT_TRUE(hasNoGreenEdges(mainRoot)) << "never more than one border";
  EXPECT_EQ(highlighter->borderWindow(), window) << "the same window serves every highlight";

  highlighter->stopHighlightingDisplays();
  EXPECT_TRUE(waitUntil([&] { return hasNoGreenEdges(secondRoot); }));
  highlighter->stopHighlightingDisplays();  // nothing shown: no effect
  EXPECT_FALSE(window->isVisible());
}

TEST_F(DisplayHighlighterOnScreen, BorderLandsRightWhenTheMainDisplayIsAwayFromTheRootOrigin) {
  ASSERT_NO_FATAL_FAILURE(layOut(true));
  // Left of the main display with the top edges aligned: x = -1280, y = 1080 - 1024.
  EXPECT_EQ(lv::platform::toString(displays[1]->frame()), "{{-1280, 56} {1280, 1024}}");
  EXPECT_EQ(logOf(*highlighter, displays[1].get()), "{{-1280, 56} {1280, 1024}}\n");
  const QRect leftRoot(0, 0, 1280, 1024);
  ASSERT_TRUE(waitUntil([&] { return hasBorder(leftRoot); })) << hasBorder(leftRoot).message();
  EXPECT_TRUE(hasNoGreenEdges(QRect(1280, 0, 1920, 1080)));

  // No stop in between: beginning a highlight on another display has to move the border by itself.
  highlighter->beginHighlightingDisplay(displays[0].get());
  const QRect mainRoot(1280, 0, 1920, 1080);
  EXPECT_TRUE(waitUntil([&] { return hasBorder(mainRoot); })) << hasBorder(mainRoot).message();
}

TEST_F(DisplayHighlighterOnScreen, ClicksOnTheBorderReachTheWindowBelow) {
  ASSERT_NO_FATAL_FAILURE(layOut(false));
  WindowBelow below(QRect(0, 0, 1920, 1080));
  below.show();
  // The window must be on screen before the highlight begins, otherwise the check that the border
  // lies over it would prove nothing.
  ASSERT_TRUE(waitUntil([&] {
    return qGray(XSession::current().grab(QRect(5, 540, 1, 1)).pixel(0, 0)) > 60;
  })) << "the window below is not shown";

  highlighter->beginHighlightingDisplay(displays[0].get());
  ASSERT_TRUE(waitUntil([&] { return hasBorder(QRect(0, 0, 1920, 1080)); }));
  // The border lies over the window below at (1, 557) ...
  EXPECT_TRUE(isGreen(XSession::current().grab(QRect(1, 557, 1, 1)).pixel(0, 0)));
  // ... and a click there reaches that window.
  XSession::current().movePointer(QPoint(1, 557));
  XSession::current().click();
  // The press arrives as an event after the click returns. The assertion also guards front()
  // below, which needs a non-empty vector.
  ASSERT_TRUE(waitUntil([&] { return !below.presses.empty(); })) << "the border took the click";
  EXPECT_EQ(below.presses.front(), QPoint(1, 557));
}

TEST_F(DisplayHighlighterOnScreen, StaysOverFullScreenWindowsAndOnEveryWorkspace) {
  ASSERT_NO_FATAL_FAILURE(layOut(false));
  const QRect mainRoot(0, 0, 1920, 1080);
  WindowBelow fullScreen(mainRoot);
  fullScreen.showFullScreen();
  ASSERT_TRUE(waitUntil([&] {
    return qGray(XSession::current().grab(QRect(960, 0, 1, 1)).pixel(0, 0)) > 60;
  })) << "the full-screen window is not shown";

  highlighter->beginHighlightingDisplay(displays[0].get());
  ASSERT_TRUE(waitUntil([&] { return hasBorder(mainRoot); })) << hasBorder(mainRoot).message();

  // Another workspace: the full-screen window goes, the border stays.
  ASSERT_EQ(XSession::current().run("xdotool set_desktop 1"), 0);
  // The probe is the middle of the display, inside the border. At the top edge the green would
  // have a grey value of 127 and the wait for less than 30 would never end.
  ASSERT_TRUE(waitUntil([&] {
    return qGray(XSession::current().grab(QRect(960, 540, 1, 1)).pixel(0, 0)) < 30;
  })) << "the workspace did not change";
  // Checked without waiting, since the border has to be there as soon as the other workspace is.
  EXPECT_TRUE(hasBorder(mainRoot)) << hasBorder(mainRoot).message();
}

TEST_F(DisplayHighlighterOnScreen, NoDisplayLogsTheEmptyFrameAndShowsNothing) {
  ASSERT_NO_FATAL_FAILURE(layOut(false));
  // A border is put up first, so the call with no display has something to take away.
  highlighter->beginHighlightingDisplay(displays[0].get());
  ASSERT_TRUE(waitUntil([&] { return hasBorder(QRect(0, 0, 1920, 1080)); }));
  EXPECT_EQ(logOf(*highlighter, nullptr), "{{0, 0} {0, 0}}\n");
  EXPECT_FALSE(highlighter->borderWindow()->isVisible());
  EXPECT_TRUE(waitUntil([&] { return hasNoGreenEdges(QRect(0, 0, 1920, 1080)); }));
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // GoogleTest takes ownership of the environment and sets it up inside RUN_ALL_TESTS(), so it has
  // to be registered before that call.
  testing::AddGlobalTestEnvironment(
      new XSession({.trayHost = false, .windowManager = true, .layout = {}}));
  return RUN_ALL_TESTS();
}
