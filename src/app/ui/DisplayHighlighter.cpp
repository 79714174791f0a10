#include "ui/DisplayHighlighter.h"

#include <QGuiApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QRegion>
#include <QScreen>
#include <QWidget>
#include <cmath>

#include "platform/system/log.h"

namespace {

// Qt places top-level windows in device-independent pixels; the display services speak root
// pixels. Each screen keeps its root origin and divides sizes by its scale factor.
QRect logicalRectForRootRect(const lv::platform::Rect& root) {
  const QPoint centre(int(std::floor(root.origin.x + root.size.width / 2)),
                      int(std::floor(root.origin.y + root.size.height / 2)));
  qreal ratio = 1.0;
  QPoint screenOrigin;
  for (QScreen* screen : QGuiApplication::screens()) {
    const QRect logical = screen->geometry();
    const QRect native(logical.topLeft(), logical.size() * screen->devicePixelRatio());
    if (native.contains(centre)) {
      ratio = screen->devicePixelRatio();
      screenOrigin = logical.topLeft();
      break;
    }
  }
  const double x = screenOrigin.x() + (root.origin.x - screenOrigin.x()) / ratio;
  const double y = screenOrigin.y() + (root.origin.y - screenOrigin.y()) / ratio;
  return QRect(int(std::lround(x)), int(std::lround(y)), int(std::lround(root.size.width / ratio)),
               int(std::lround(root.size.height / ratio)));
}

}  // namespace

// A window shaped to a ring along its edges: without a compositor a "transparent" window shows
// garbage, a shaped one is simply not there inside the ring.
class DisplayHighlighter::BorderWindow final : public QWidget {
 public:
  BorderWindow(const QColor& colour, double thickness)
      : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                             Qt::BypassWindowManagerHint | Qt::WindowTransparentForInput |
                             Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint),
        mColour(colour),
        mThickness(thickness) {
    // A tool-tip window: Qt closes open popup menus when a plain top-level window appears, and
    // the border appears while the display submenu is open. On X11 it bypasses the window
    // manager, which keeps it exactly where it is put, above the others, on every workspace.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_X11DoNotAcceptFocus);
    setWindowTitle(QStringLiteral("Lumivane display highlight"));
  }

  void placeOn(const QRect& frame) {
    setGeometry(frame);
    const int ring = std::max(1, int(std::ceil(mThickness / devicePixelRatioF() - 1e-9)));
    const QRect outer(QPoint(0, 0), frame.size());
    setMask(QRegion(outer).subtracted(QRegion(outer.adjusted(ring, ring, -ring, -ring))));
    update();
  }

 protected:
  void paintEvent(QPaintEvent* event) override {
    QPainter painter(this);
    painter.fillRect(event->rect(), mColour);
  }

 private:
  const QColor mColour;
  const double mThickness;
};

DisplayHighlighter::DisplayHighlighter(const QColor& highlightColor, float thickness,
                                       std::shared_ptr<lv::platform::DisplayServices> services)
    : mBorderWindow(std::make_unique<BorderWindow>(highlightColor, double(thickness))),
      mServices(std::move(services)) {
  if (const std::optional<lv::platform::ScreenInfo> main = mServices->mainScreen()) {
    mBorderWindow->setGeometry(logicalRectForRootRect(
        lv::platform::rootRectForWindowFrame(main->frame, mServices->mainDisplayRootBounds())));
  }
}

DisplayHighlighter::~DisplayHighlighter() = default;

void DisplayHighlighter::beginHighlightingDisplay(const LVDisplay* display) {
  beginHighlightingFrame(display ? display->frame() : lv::platform::Rect{});
}

void DisplayHighlighter::beginHighlightingFrame(const lv::platform::Rect& frame) {
  lv::platform::logProgress(lv::platform::toString(frame));
  // An X11 window cannot be empty; an empty frame shows nothing, so the border hides.
  const QRect placed = logicalRectForRootRect(
      lv::platform::rootRectForWindowFrame(frame, mServices->mainDisplayRootBounds()));
  if (frame.isEmpty() || placed.isEmpty()) {
    mBorderWindow->hide();
    return;
  }
  mBorderWindow->placeOn(placed);
  mBorderWindow->show();
  mBorderWindow->raise();
}

void DisplayHighlighter::stopHighlightingDisplays() { mBorderWindow->hide(); }

QWidget* DisplayHighlighter::borderWindow() const { return mBorderWindow.get(); }
