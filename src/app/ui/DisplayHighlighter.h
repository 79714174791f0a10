#pragma once

#include <QColor>
#include <memory>

#include "LVDisplayList/LVDisplay.h"
#include "platform/display/display_services.h"
#include "platform/graphics/geometry.h"

class QWidget;

// Outlines one display with a coloured border while its menu entry is highlighted. One border
// window serves every highlight: frameless, above other windows, on every workspace, never
// taking input (clicks reach the window below it), exactly over the display's frame, with the
// border drawn inside its edges. Main thread only.
class DisplayHighlighter {
 public:
  // thickness in points. The window is created hidden.
  DisplayHighlighter(const QColor& highlightColor, float thickness,
                     std::shared_ptr<lv::platform::DisplayServices> services =
                         lv::platform::sharedDisplayServices());
  virtual ~DisplayHighlighter();
  DisplayHighlighter(const DisplayHighlighter&) = delete;
  DisplayHighlighter& operator=(const DisplayHighlighter&) = delete;

  // Logs the display's frame ({{x, y} {w, h}}, window coordinates) and moves the border onto
  // it. No display stands for the empty frame: logged, and nothing is shown.
  void beginHighlightingDisplay(const LVDisplay* display);
  // The same for a frame in the window coordinate space.
  void beginHighlightingFrame(const lv::platform::Rect& frame);

  // Hides the border; nothing happens when none is shown.
  void stopHighlightingDisplays();

  QWidget* borderWindow() const;

 private:
  class BorderWindow;

  std::unique_ptr<BorderWindow> mBorderWindow;
  const std::shared_ptr<lv::platform::DisplayServices> mServices;
};
