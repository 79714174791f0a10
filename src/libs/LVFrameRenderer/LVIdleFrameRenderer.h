#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "LVFrameRenderer/SingleFrameRenderer.h"
#include "platform/display/display_services.h"
#include "platform/display/window_list.h"
#include "platform/graphics/canvas.h"
#include "platform/graphics/filters.h"
#include "platform/graphics/geometry.h"
#include "platform/graphics/image.h"
#include "platform/system/assertion.h"
#include "utils/application_identifier.h"

// Where a screenshot of `width` x `height` pixels goes in the frame: scaled to the frame's
// height, `scaledWidth` columns wide, its left edge at `x` (negative when it is wider than the
// frame and cut equally on both sides).
struct LVScreenshotPlacement {
  unsigned scaledWidth = 0;
  double x = 0;
};
LVScreenshotPlacement LVIdleScreenshotPlacement(int width, int height, unsigned frameWidth,
                                                unsigned frameHeight);

// The rectangle of the global display space that shows the screen of `displayID`; none when no
// screen shows that display.
std::optional<lv::platform::Rect> LVDesktopCaptureRect(uint32_t displayID,
                                                       lv::platform::DisplayServices& services);

// The desktop within `rect` without application windows: the desktop background and desktop
// elements, and the windows of the dock and of the window server. None when it cannot be made.
std::optional<lv::platform::Image> LVDesktopScreenshot(const lv::platform::Rect& rect,
                                                       lv::platform::WindowList& windows);

// The desktop screenshot of a display for the frame adjust view: like the idle picture's, but a
// display that no screen shows gives an empty rectangle, and so no image, instead of stopping.
std::optional<lv::platform::Image> fetchScreenshotForDisplay(
    uint32_t displayID, lv::platform::DisplayServices& services, lv::platform::WindowList& windows);

// The still picture sent while no call is active: the shared display's desktop without
// application windows, fitted to the frame height on black, blurred, mirrored left to right
// and darkened towards the top. Made on the first access and after each refresh request, off
// the thread that sends it.
template <unsigned W, unsigned H>
class LVIdleFrameRenderer : public SingleFrameRenderer<W, H> {
 public:
  explicit LVIdleFrameRenderer(
      std::shared_ptr<lv::platform::DisplayServices> services =
          lv::platform::sharedDisplayServices(),
      std::shared_ptr<lv::platform::WindowList> windows = lv::platform::sharedWindowList())
      : SingleFrameRenderer<W, H>(kApplicationIdentifier + ".lvidleframerenderer"),
        mServices(std::move(services)),
        mWindows(std::move(windows)) {
    mCurrentDisplayID = mServices->mainDisplay();
  }
  ~LVIdleFrameRenderer() override { this->finishRefreshes(); }

  // The display whose desktop is drawn. The owner sets it, then asks for a refresh
  // (setNeedsRefresh), in that order.
  void setCurrentDisplayID(uint32_t displayID) { mCurrentDisplayID = displayID; }
  uint32_t currentDisplayID() const { return mCurrentDisplayID; }

  // The desktop of `displayID`; stops the process when no screen shows that display.
  std::optional<lv::platform::Image> fetchScreenshot(uint32_t displayID) {
    const std::optional<lv::platform::Rect> rect = LVDesktopCaptureRect(displayID, *mServices);
    LV_ASSERT(rect.has_value() && "Couldn't locate screen with given displayID!");
    return LVDesktopScreenshot(*rect, *mWindows);
  }

 protected:
  // Draws the selected display's desktop, or the main display's once the selected one has gone
  // away (unplugged before the owner moved on); black while there is no display at all.
  void drawRect(lv::platform::Canvas& context) override {
    const lv::platform::Rect bounds = lv::platform::makeRect(0, 0, W, H);
    context.clearRect(bounds);
    context.fillRect(bounds, 0, 0, 0, 1);
    uint32_t displayID = mCurrentDisplayID;
    std::optional<lv::platform::Rect> rect = LVDesktopCaptureRect(displayID, *mServices);
    if (!rect) {
      displayID = mServices->mainDisplay();
      rect = LVDesktopCaptureRect(displayID, *mServices);
    }
    if (!rect) return;
    const std::optional<lv::platform::Image> image = LVDesktopScreenshot(*rect, *mWindows);
    // Without a picture the display must have gone meanwhile; anything else is a fault.
    if (!image && !LVDesktopCaptureRect(displayID, *mServices)) return;
    LV_ASSERT(image.has_value() && "Could not get screenshot!");
    const LVScreenshotPlacement placement =
        LVIdleScreenshotPlacement(image->width(), image->height(), W, H);
    context.setInterpolationQuality(lv::platform::InterpolationQuality::high);
    context.drawImage(*image, lv::platform::makeRect(placement.x, 0, placement.scaledWidth, H));
  }

  lv::platform::Image applyFilter(lv::platform::Image image) override {
    const lv::platform::Image blurred = lv::platform::gaussianBlur(image, 5.0);
    const lv::platform::Image mirrored = lv::platform::transformed(
        blurred,
        lv::platform::AffineTransform::scale(-1, 1).translatedBy(-blurred.extent().size.width, 0));
    const lv::platform::Image gradient =
        lv::platform::linearGradient({0, 0}, lv::platform::Color::grey(0, 0), {0, 200},
                                     lv::platform::Color::grey(0, 0.9), mirrored.extent());
    return lv::platform::sourceOver(gradient, mirrored);
  }

 private:
  std::atomic<uint32_t> mCurrentDisplayID{0};
  const std::shared_ptr<lv::platform::DisplayServices> mServices;
  const std::shared_ptr<lv::platform::WindowList> mWindows;
};
