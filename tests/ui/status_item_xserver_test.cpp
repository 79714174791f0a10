// The tray interface on a real X server: a tray host (trayer), the pointer driven through XTEST
// (xdotool), and screenshots read from the server. Two displays: DUMMY0 1920x1080 at the root
// origin (primary) and DUMMY1 1280x1024 to its right.
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QSlider>
#include <QSystemTrayIcon>
#include <QTest>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "LVDisplayList/LVDisplayList.h"
#include "platform/x11/x11_backend.h"
#include "qt_test_helpers.h"
#include "ui/AdjustFrameView.h"
#include "ui/DisplayHighlighter.h"
#include "ui/StatusItem.h"
#include "xsession/x_session.h"

namespace {

using lv::testing::drainEvents;
using lv::testing::isGreen;
using lv::testing::waitUntil;
using lv::testing::XSession;

// In root coordinates, and it must agree with the mode and position that main passes to xrandr.
// Pixels of a grab of this rectangle count from its own corner: (640, 0) there is (2560, 0) on the
// root.
const QRect kSecondDisplay(1920, 0, 1280, 1024);
// Chosen values that pass neither isLight (green is 60) nor isPressedBlue (red is 230).
const QRgb kScreenshotColour = qRgb(230, 60, 200);

bool isLight(QRgb pixel) { return qRed(pixel) > 200 && qGreen(pixel) > 200 && qBlue(pixel) > 200; }
// For example (50, 120, 220) passes, while white fails on its red, so the regular and the pressed
// look of the icon cannot be confused.
bool isPressedBlue(QRgb pixel) {
  return qBlue(pixel) > 180 && qRed(pixel) < 90 && qGreen(pixel) > 90 && qGreen(pixel) < 160;
}
// Takes a plain function pointer, which a lambda without captures converts to. An empty image
// counts 0.
int countPixels(const QImage& image, bool (*test)(QRgb)) {
  int count = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) count += test(image.pixel(x, y)) ? 1 : 0;
  }
  return count;
}

lv::platform::Image solidScreenshot() {
  std::vector<uint8_t> pixels(1920 * 1080 * 4);
  // Four bytes a pixel in the order blue, green, red, then 255 in the fourth, with rows of 1920 *
  // 4 = 7680 bytes and no padding.
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = uint8_t(qBlue(kScreenshotColour));
    pixels[i + 1] = uint8_t(qGreen(kScreenshotColour));
    pixels[i + 2] = uint8_t(qRed(kScreenshotColour));
    pixels[i + 3] = 255;
  }
  return lv::platform::Image::copyOf(pixels.data(), 1920, 1080, 1920 * 4);
}

// Plays the application delegate's part: displays from the display list, highlights through the
// highlighter, zoom moves applied back to the view.
class TrayMenuOnScreen : public ::testing::Test,
                         public StatusItemDataSource,
                         public StatusItemDelegate,
                         public AdjustFrameViewDelegate {
 protected:
  void SetUp() override {
    // A failed ASSERT_ leaves SetUp and skips the test body, but TearDown still runs; its resets
    // do nothing for members that are still null.
    ASSERT_TRUE(XSession::current().ready()) << XSession::current().failure();
    services = lv::platform::x11::connectDisplayServices(XSession::current().display());
    ASSERT_NE(services, nullptr);
    list = std::make_unique<LVDisplayList>(nullptr, services);
    displays = list->activeDisplays();
    ASSERT_EQ(displays.size(), 2u);
    highlighter = std::make_unique<DisplayHighlighter>(QColor(Qt::green), 3.0f, services);
    view = std::make_unique<AdjustFrameView>(lv::platform::Size{1280, 720}, solidScreenshot());
    view->setMaxZoom(100);
    view->setMinZoom(70);
    // Set after the limits, so that 95 falls within a range of 70 to 100.
    view->setZoom(95, true);
    view->setDelegate(this);
    item = std::make_unique<StatusItem>();
    item->setDelegate(this);
    item->setDataSource(this);
    // Runs the reloads that the two setters queued, so the submenus exist before there is an icon
    // to click.
    drainEvents();
    item->show();
  }

  void TearDown() override {
    // The item goes first because it hosts the view and calls back into this fixture for its data.
    // The final drain runs deletions that were deferred.
    item.reset();
    view.reset();
    highlighter.reset();
    list.reset();
    drainEvents();
  }

  // StatusItemDataSource
  std::size_t numberOfDisplaysInStatusItem(StatusItem&) override { return displays.size(); }
  std::string statusItemTitleForDisplayAtIndex(StatusItem&, std::size_t index) override {
    // The tests rely on this order: position 0 is the display at the root origin, position 1 the
    // one to its right.
    return displays[index]->friendlyName() + (index == 0 ? " (main)" : " (right)");
  }
  bool statusItemShouldMarkAsSelectedForDisplayAtIndex(StatusItem&, std::size_t index) override {
    return index == 0;
  }
  QWidget* adjustFrameViewForStatusItem(StatusItem&) override { return view.get(); }
  bool statusItemShouldWorkOutsideFaceTime(StatusItem&) override { return workOutside; }
  StatusItemSharing statusItemSharing(StatusItem&) override {
    return {paused ? StatusItemSharing::State::paused : StatusItemSharing::State::idle, {}};
  }

  // StatusItemDelegate
  bool implements(StatusItemDelegate::Operation) const override { return true; }
  void statusItemDidWantToBeginHighlightingDisplayAtIndex(StatusItem&, std::size_t index) override {
    // Recorded before the range check, so even a position past the end leaves a trace while the
    // highlighter is spared it.
    reports.push_back("begin " + std::to_string(index));
    if (index < displays.size()) highlighter->beginHighlightingDisplay(displays[index].get());
  }
  void statusItemDidWantToFinishHighlightingDisplays(StatusItem&) override {
    reports.push_back("finish");
    highlighter->stopHighlightingDisplays();
  }
  void statusItemDidWantToSelectDisplayAtIndex(StatusItem&, std::size_t index) override {
    reports.push_back("select " + std::to_string(index));
  }

  // AdjustFrameViewDelegate
  bool implements(AdjustFrameViewDelegate::Operation) const override { return true; }
  void userDidWantToZoomAdjustFrameViewToPercent(AdjustFrameView& zoomed, double percent) override {
    zooms.push_back(percent);
    zoomed.setZoom(percent, false);
  }

  // Where the icon is drawn: found on the screen, as a user finds it, since the tray host may
  // move its window after Qt has reported where it embedded it. Null until it is drawn in the
  // same place twice in a row.
  QRect iconOnScreen() {
    // The right end of the main display's top edge, x from 1680 to 1919 and 40 rows high. The tray
    // host has to place the icon inside it.
    const QRect strip(1920 - 240, 0, 240, 40);
    QRect found;
    for (int attempt = 0; attempt < 2; ++attempt) {
      const QImage shot = XSession::current().grab(strip);
      QRect box;
      for (int y = 0; y < shot.height(); ++y) {
        for (int x = 0; x < shot.width(); ++x) {
          // Either look counts, so the icon is also found while it is pressed. Joining one-pixel
          // rectangles gives the bounding box of the matching pixels.
          if (isLight(shot.pixel(x, y)) || isPressedBlue(shot.pixel(x, y))) {
            box |= QRect(x, y, 1, 1);
          }
        }
      }
      // A box this small, or none at all, is not taken for the icon.
      if (box.width() < 8 || box.height() < 8) return {};
      if (attempt == 1 && box != found) return {};
      found = box;
      // Lets pending events run between the two grabs, so a move in progress can show as a
      // different box.
      drainEvents();
    }
    // From the strip back to root coordinates: a box at (200, 10) becomes (1880, 10).
    return found.translated(strip.topLeft());
  }

  QRect waitForIcon() {
    QRect icon;
    // The condition stores each attempt in icon, so after a timeout it holds the last, null
    // result. The EXPECT_ below does not stop the test, so callers check the returned rectangle
    // again.
    waitUntil([&] { return !(icon = iconOnScreen()).isNull(); });
    EXPECT_FALSE(icon.isNull()) << "no tray icon on the screen";
    return icon;
  }

  // An ASSERT_ returns from this function alone; callers wrap the call in ASSERT_NO_FATAL_FAILURE
  // so that they stop as well.
  void openMenuByClick() {
    const QRect icon = waitForIcon();
    ASSERT_FALSE(icon.isNull());
    XSession::current().movePointer(icon.center());
    XSession::current().click();
    ASSERT_TRUE(waitUntil([&] { return item->menu()->isVisible(); }))
        << "the menu did not open for a click at " << icon.center().x() << ", "
        << icon.center().y();
    // Drawn, not only mapped.
    ASSERT_TRUE(waitUntil([&] {
      // Until the menu is painted, the middle of its area is still dark on the server, although Qt
      // already reports it visible.
      const QImage shown = XSession::current().grab(item->menu()->geometry());
      return qGray(shown.pixel(shown.width() / 2, shown.height() / 2)) > 100;
    }));
  }

  void hover(QMenu* menu, QAction* entry) {
    // Moves the server's pointer, so the hover reaches Qt as real X events. Nothing is awaited
    // here; the caller waits for the effect it needs.
    XSession::current().movePointer(menu->mapToGlobal(menu->actionGeometry(entry).center()));
  }

  QAction* entry(int position) const { return item->menu()->actions().at(position); }

  std::shared_ptr<lv::platform::DisplayServices> services;
  std::unique_ptr<LVDisplayList> list;
  std::vector<LVDisplayRef> displays;
  std::unique_ptr<DisplayHighlighter> highlighter;
  std::unique_ptr<AdjustFrameView> view;
  std::unique_ptr<StatusItem> item;
  std::vector<std::string> reports;
  std::vector<double> zooms;
  bool workOutside = false;
  bool paused = false;
};

bool differsFrom(QRgb pixel, QRgb background) {
  // The margin absorbs slight shading: against a background of grey 240, a pixel of 205 does not
  // count and one of 190 does.
  return qAbs(qGray(pixel) - qGray(background)) > 40;
}

// The menu's frame may run along the ends of an entry's row: the scans stay inside it.
constexpr int kFrameMargin = 2;

// The pixels of an entry's row, left of where its title begins, that differ from the menu's
// background: the check mark, when the entry has one.
int markPixels(const QImage& menuShot, const QRect& row, int titleLeft) {
  // Sampled at the row's left end, so a highlighted row is compared with its own colour and not
  // with that of the menu.
  const QRgb background = menuShot.pixel(row.left() + kFrameMargin, row.center().y());
  int count = 0;
  for (int y = row.top() + kFrameMargin; y <= row.bottom() - kFrameMargin; ++y) {
    // Stops short of the title so that the soft edge of its first letter is not counted: with
    // row.left() at 1 and titleLeft at 30, the columns are 3 to 27.
    for (int x = row.left() + kFrameMargin; x < titleLeft - 2; ++x) {
      count += differsFrom(menuShot.pixel(x, y), background) ? 1 : 0;
    }
  }
  return count;
}

// Where the titles of a menu's entries begin: the first column of an entry's row that shows
// anything.
int titleLeftOf(const QImage& menuShot, const QRect& row) {
  const QRgb background = menuShot.pixel(row.left() + kFrameMargin, row.center().y());
  // Goes column by column, so the first hit is the leftmost one. The row must have no check mark,
  // or the mark would be taken for the title.
  for (int x = row.left() + kFrameMargin; x <= row.right(); ++x) {
    for (int y = row.top() + kFrameMargin; y <= row.bottom() - kFrameMargin; ++y) {
      if (differsFrom(menuShot.pixel(x, y), background)) return x;
    }
  }
  // A row that shows nothing gives its right end.
  return row.right();
}

TEST_F(TrayMenuOnScreen, IconAppearsAndAClickOpensTheMenu) {
  const QRect icon = waitForIcon();
  ASSERT_FALSE(icon.isNull());
  EXPECT_EQ(countPixels(XSession::current().grab(icon), isPressedBlue), 0);

  ASSERT_NO_FATAL_FAILURE(openMenuByClick());
  XSession& session = XSession::current();
  ASSERT_TRUE(waitUntil([&] { return countPixels(session.grab(icon), isPressedBlue) > 20; }))
      << "the icon does not look pressed while the menu is open";
  const QRect menu = item->menu()->geometry();
  // The geometry is in root coordinates, so the same rectangle can cut the menu out of the full
  // screenshot below.
  EXPECT_TRUE(QRect(0, 0, 1920, 1080).contains(menu)) << "the menu opens on the main display";
  const QImage shot = session.grabScreen();
  const std::string kept = XSession::keep(shot, "tray-menu-open.png");
  std::cout << "screenshot of the open menu: " << kept << std::endl;
  // Something is drawn where the menu is: not the root's black.
  const QImage menuPixels = shot.copy(menu);
  EXPECT_GT(countPixels(menuPixels, [](QRgb p) { return qGray(p) > 100; }),
            menu.width() * menu.height() / 2);

  QTest::keyClick(item->menu(), Qt::Key_Escape);
  // A click well away from the menu closes whatever Escape has left open.
  session.movePointer(QPoint(900, 900));
  session.click();
  ASSERT_TRUE(waitUntil([&] { return !item->menu()->isVisible(); }));
  EXPECT_TRUE(waitUntil([&] { return countPixels(session.grab(icon), isPressedBlue) == 0; }));
}

TEST_F(TrayMenuOnScreen, HoveringADisplayEntryOutlinesThatDisplay) {
  ASSERT_NO_FATAL_FAILURE(openMenuByClick());
  XSession& session = XSession::current();
  hover(item->menu(), entry(1));
  // The submenu is looked up on each poll and tested for null before it is asked whether it is
  // visible.
  ASSERT_TRUE(waitUntil([&] { return entry(1)->menu() && entry(1)->menu()->isVisible(); }));
  QMenu* displaysMenu = entry(1)->menu();

  hover(displaysMenu, displaysMenu->actions()[1]);
  ASSERT_TRUE(waitUntil([&] { return highlighter->borderWindow()->isVisible(); }));
  // Visible to Qt does not mean drawn yet, so the test also waits for the server to show green in
  // the middle of the top edge.
  ASSERT_TRUE(waitUntil([&] { return isGreen(session.grab(kSecondDisplay).pixel(640, 0)); }));
  const QImage second = session.grab(kSecondDisplay);
  XSession::keep(session.grab(QRect(0, 0, 3200, 1080)), "display-highlight.png");

  // A 3-pixel green line inside each edge of the second display, and nothing further in.
  const int w = kSecondDisplay.width();
  const int h = kSecondDisplay.height();
  // With h = 1024 the bottom line covers rows 1023 to 1021, so h - 4 = 1020 is the first row that
  // must be free again; likewise column 1276 for w = 1280.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(isGreen(second.pixel(640, i))) << "top " << i;
    EXPECT_TRUE(isGreen(second.pixel(640, h - 1 - i))) << "bottom " << i;
    EXPECT_TRUE(isGreen(second.pixel(i, 512))) << "left " << i;
    EXPECT_TRUE(isGreen(second.pixel(w - 1 - i, 512))) << "right " << i;
  }
  EXPECT_FALSE(isGreen(second.pixel(640, 3)));
  EXPECT_FALSE(isGreen(second.pixel(640, h - 4)));
  EXPECT_FALSE(isGreen(second.pixel(3, 512)));
  EXPECT_FALSE(isGreen(second.pixel(w - 4, 512)));
  EXPECT_FALSE(isGreen(second.pixel(640, 512)));
  // The main display has no border.
  const QImage main = session.grab(QRect(0, 0, 1920, 1080));
  // Both points would lie within a 3-pixel border: column 1 of the left edge, and row 1078 of the
  // bottom one, which would cover 1077 to 1079.
  EXPECT_FALSE(isGreen(main.pixel(1, 540)));
  EXPECT_FALSE(isGreen(main.pixel(960, 1078)));

  // The entry of the main display moves the border there.
  hover(displaysMenu, displaysMenu->actions()[0]);
  ASSERT_TRUE(waitUntil([&] { return isGreen(session.grab(QRect(0, 540, 3, 1)).pixel(0, 0)); }));
  // One border window serves both displays, so once it is drawn on the main one the second must be
  // free of it.
  EXPECT_FALSE(isGreen(session.grab(kSecondDisplay).pixel(0, 512)));

  // Off the entries: the border goes.
  session.movePointer(QPoint(400, 900));
  EXPECT_TRUE(waitUntil([&] { return !highlighter->borderWindow()->isVisible(); }));
  EXPECT_TRUE(waitUntil([&] { return !isGreen(session.grab(QRect(0, 540, 3, 1)).pixel(0, 0)); }));
  // Going from one display's entry to the other sends no finish in between.
  EXPECT_EQ(reports, (std::vector<std::string>{"begin 1", "begin 0", "finish"}));
}

TEST_F(TrayMenuOnScreen, FrameAdjustShowsTheScreenshotAtTheZoom) {
  ASSERT_NO_FATAL_FAILURE(openMenuByClick());
  XSession& session = XSession::current();
  hover(item->menu(), entry(2));
  ASSERT_TRUE(waitUntil([&] { return view->isVisible(); })) << "the view is not shown";
  drainEvents();

  // The picture at zoom 95 lies at (3, 2, 127, 71) inside the box at (6, 3, 134, 75).
  const QRect box(view->mapToGlobal(QPoint(6, 3)), QSize(134, 75));
  // The numbers agree with the zoom: 95 % of 134 x 75 is 127.3 x 71.25, cut to 127 x 71, and half
  // of the remaining 7 and 4 pixels gives the offset (3, 2).
  const QRect picture = QRect(3, 2, 127, 71).translated(box.topLeft());
  ASSERT_TRUE(waitUntil([&] {
    const QRgb p = session.grab(QRect(picture.center(), QSize(1, 1))).pixel(0, 0);
    return qAbs(qRed(p) - qRed(kScreenshotColour)) < 6 &&
           qAbs(qBlue(p) - qBlue(kScreenshotColour)) < 6;
  })) << "no screenshot in the box";
  XSession::keep(session.grabScreen(), "frame-adjust.png");
  const QImage shown = session.grab(box);
  // The picture covers columns 3 to 129 and rows 2 to 72 of the box, so (1, 1) and the last pixel,
  // (133, 74), both lie outside it.
  EXPECT_EQ(QColor(shown.pixel(1, 1)), QColor(Qt::black)) << "the box around the picture";
  EXPECT_EQ(QColor(shown.pixel(133, 74)), QColor(Qt::black));

  // Dragging the slider reports to the delegate, which zooms the picture out.
  QSlider* slider = view->findChild<QSlider*>("adjustmentSlider");
  // Zoom 95 in a range of 70 to 100 puts the handle at (95 - 70) / 30, about 0.83 of the width.
  // The press has to land on the handle for the move to drag it.
  const QPoint handle =
      slider->mapToGlobal(QPoint(int(slider->width() * 0.83), slider->height() / 2));
  session.movePointer(handle);
  session.press();
  session.movePointer(handle - QPoint(60, 0));
  session.release();
  ASSERT_TRUE(waitUntil([&] { return !zooms.empty() && view->sliderValue() < 90; }));
  EXPECT_LT(zooms.back(), 90);
  EXPECT_DOUBLE_EQ(zooms.back(), view->sliderValue());
  EXPECT_TRUE(waitUntil([&] {
    // This point is column 5 of the box and lay inside the picture at 95. Below 90 the picture is
    // at most about 120 wide, which leaves margins of more than 6, so the column turns black.
    return QColor(session.grab(QRect(picture.topLeft() + QPoint(2, 2), QSize(1, 1))).pixel(0, 0)) ==
           QColor(Qt::black);
  })) << "the picture did not shrink";
}

TEST_F(TrayMenuOnScreen, ChoosingADisplayEntryReportsItsPosition) {
  ASSERT_NO_FATAL_FAILURE(openMenuByClick());
  XSession& session = XSession::current();
  hover(item->menu(), entry(1));
  ASSERT_TRUE(waitUntil([&] { return entry(1)->menu() && entry(1)->menu()->isVisible(); }));
  QMenu* displaysMenu = entry(1)->menu();
  hover(displaysMenu, displaysMenu->actions()[1]);
  session.click();
  ASSERT_TRUE(waitUntil([&] { return !item->menu()->isVisible(); }));
  // Qt closes the menus before it triggers the entry.
  EXPECT_EQ(reports, (std::vector<std::string>{"begin 1", "finish", "select 1"}));
  // The finish came before the selection, so choosing a display must not leave its outline on the
  // screen.
  EXPECT_FALSE(highlighter->borderWindow()->isVisible());
}

TEST_F(TrayMenuOnScreen, OnlyEntriesThatAreOnCarryAMark) {
  ASSERT_NO_FATAL_FAILURE(openMenuByClick());
  XSession& session = XSession::current();
  QMenu* main = item->menu();
  hover(main, entry(1));
  ASSERT_TRUE(waitUntil([&] { return entry(1)->menu() && entry(1)->menu()->isVisible(); }));
  QMenu* displaysMenu = entry(1)->menu();
  auto drawn = [&](QMenu* menu) {
    const QImage shown = session.grab(menu->geometry());
    return qGray(shown.pixel(shown.width() / 2, shown.height() / 2)) > 100;
  };
  ASSERT_TRUE(waitUntil([&] { return drawn(displaysMenu); }));
  drainEvents();

  const QImage mainShot = session.grab(main->geometry());
  const QImage displaysShot = session.grab(displaysMenu->geometry());
  XSession::keep(session.grabScreen(), "menu-marks.png");
  // "Check for Updates..." has no mark; its title begins where every title of the menu does,
  // and the submenu is drawn by the same style.
  const int titleLeft = titleLeftOf(mainShot, main->actionGeometry(entry(7)));
  struct Row {
    const char* name;
    // A reference, so both screenshots must outlive the table.
    const QImage& shot;
    QRect row;
    bool marked;
  };
  const std::vector<Row> rows = {
      {"\"Live Outside Calls\", off", mainShot, main->actionGeometry(entry(4)), false},
      {"\"Pause Sharing\", off", mainShot, main->actionGeometry(entry(5)), false},
      {"the selected display", displaysShot,
       displaysMenu->actionGeometry(displaysMenu->actions()[0]), true},
      {"the other display", displaysShot, displaysMenu->actionGeometry(displaysMenu->actions()[1]),
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int marks = markPixels(row.shot, row.row, titleLeft);
    std::cout << row.name << ": " << marks << " mark pixels" << std::endl;
    if (row.marked) {
      EXPECT_GT(marks, 10);
    } else {
      // Exactly none: an empty box drawn beside an entry that is off would fail here.
      EXPECT_EQ(marks, 0);
    }
  }

  // Switched on, "Live Outside Calls" carries the mark too.
  workOutside = true;
  // The menu stays open during this reload. It can replace the submenus, so displaysMenu and its
  // rows are not used from here on.
  item->reloadData();
  ASSERT_TRUE(waitUntil([&] {
    return markPixels(session.grab(main->geometry()), main->actionGeometry(entry(4)), titleLeft) >
           10;
  })) << "no mark beside \"Live Outside Calls\" while it is on";
  XSession::keep(session.grabScreen(), "menu-marks-work-outside-on.png");

  // So does "Pause Sharing" while paused.
  paused = true;
  // A refresh is enough for the pause mark, without a reload.
  item->refreshSharing();
  ASSERT_TRUE(waitUntil([&] {
    return markPixels(session.grab(main->geometry()), main->actionGeometry(entry(5)), titleLeft) >
           10;
  })) << "no mark beside \"Pause Sharing\" while paused";
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // gtest takes ownership of the environment and sets it up before the first test, so the session
  // is there when SetUp asks for it. The layout lines must match kSecondDisplay.
  testing::AddGlobalTestEnvironment(new XSession({
      .trayHost = true,
      .windowManager = false,
      .layout = {"xrandr --addmode DUMMY1 1280x1024",
                 "xrandr --output DUMMY1 --mode 1280x1024 --pos 1920x0"},
  }));
  return RUN_ALL_TESTS();
}
