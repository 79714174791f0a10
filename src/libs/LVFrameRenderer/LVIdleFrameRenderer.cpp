/*
 * Computes the geometry and takes the desktop picture for the idle frame. A display ID is turned
 * into a capture rectangle, the on-screen windows are filtered down to those of the desktop, and
 * the rest is imaged within that rectangle. Scaling the image into the frame is a separate
 * calculation. The functions keep no state and query the passed services on each call.
 */
#include "LVFrameRenderer/LVIdleFrameRenderer.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

// For a 1280 x 720 frame, a 1920 x 1200 image becomes 1152 columns at x = 64, while 2560 x 1080
// becomes 1706 columns at x = -213. A zero height makes the scale infinite or NaN, which gives 0
// columns instead of an undefined conversion to unsigned.
LVScreenshotPlacement LVIdleScreenshotPlacement(int width, int height, unsigned frameWidth,
                                                unsigned frameHeight) {
  const float scaled = float(width) * (float(frameHeight) / float(height));
  const unsigned scaledWidth = scaled > 0 && std::isfinite(scaled) ? unsigned(scaled) : 0u;
  const float margin = std::round(std::abs(float(frameWidth) - float(scaledWidth)) * 0.5f);
  return LVScreenshotPlacement{scaledWidth, scaledWidth > frameWidth ? -margin : margin};
}

std::optional<lv::platform::Rect> LVDesktopCaptureRect(uint32_t displayID,
                                                       lv::platform::DisplayServices& services) {
  const std::vector<lv::platform::ScreenInfo> screens = services.screens();
  const auto selected = std::find_if(screens.begin(), screens.end(), [&](const auto& screen) {
    return screen.number == displayID;
  });
  if (selected == screens.end()) return std::nullopt;

  // The primary display's frame: the main screen's, unless a screen lies at the origin of the
  // window coordinate space (the last such screen counts).
  const std::optional<lv::platform::ScreenInfo> main = services.mainScreen();
  lv::platform::Rect primary = main ? main->frame : lv::platform::Rect{};
  for (const lv::platform::ScreenInfo& screen : screens) {
    // Truncation lets an origin less than one unit from zero, such as -0.4, count as zero.
    if (std::trunc(screen.frame.minX()) == 0 && std::trunc(screen.frame.minY()) == 0) {
      primary = screen.frame;
    }
  }
  const lv::platform::Rect& frame = selected->frame;
  // Turns the y axis from upwards to downwards. With a primary height of 1080, a screen at minY
  // 200 and 800 high starts at 1080 - (200 + 800) = 80; one standing on top of the primary gets a
  // negative y.
  return lv::platform::makeRect(frame.minX(),
                                primary.size.height - (frame.minY() + frame.size.height),
                                frame.size.width, frame.size.height);
}

std::optional<lv::platform::Image> LVDesktopScreenshot(const lv::platform::Rect& rect,
                                                       lv::platform::WindowList& windows) {
  using namespace lv::platform;
  const std::vector<WindowID> all = windows.windows(kWindowListOptionOnScreenOnly);
  const std::vector<WindowID> others =
      windows.windows(kWindowListOptionOnScreenOnly | kWindowListExcludeDesktopElements);
  std::vector<WindowID> keep = all;
  const std::vector<WindowDescription> descriptions = windows.describe(all);
  // Backwards, so that the positions of `keep` and of the descriptions stay aligned.
  for (size_t i = keep.size(); i-- > 0;) {
    // Relies on describe() giving one entry per window in the order of `all`.
    const std::string& owner = descriptions[i].ownerName;
    // Windows missing from `others` are desktop elements and stay; those in it go unless the dock
    // or window server owns them.
    if (owner != "Dock" && owner != "Window Server" &&
        std::find(others.begin(), others.end(), keep[i]) != others.end()) {
      keep.erase(keep.begin() + std::ptrdiff_t(i));
    }
  }
  return windows.imageOfWindows(rect, keep);
}

std::optional<lv::platform::Image> fetchScreenshotForDisplay(
    uint32_t displayID, lv::platform::DisplayServices& services,
    lv::platform::WindowList& windows) {
  lv::platform::Rect rect;  // the empty rectangle at the origin when no screen matches
  if (const auto found = LVDesktopCaptureRect(displayID, services)) {
    rect = *found;
  } else {
    const std::optional<lv::platform::ScreenInfo> main = services.mainScreen();
    // Same flip as in LVDesktopCaptureRect(), applied to an empty frame at the origin: y becomes
    // the main screen's full height.
    rect = lv::platform::makeRect(0, main ? main->frame.size.height : 0, 0, 0);
  }
  return LVDesktopScreenshot(rect, windows);
}

// Instantiates the class's members for this size here, so their bodies are compiled even if
// nothing calls them.
template class LVIdleFrameRenderer<1280, 720>;
