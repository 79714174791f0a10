#pragma once

#include <QRect>
#include <QWidget>

#include "platform/graphics/geometry.h"
#include "platform/graphics/image.h"

class QSlider;
class LVCustomizableView;
class AdjustFrameView;

// Hears of the user's moves of the zoom slider. The one operation is optional.
class AdjustFrameViewDelegate {
 public:
  enum class Operation { userDidWantToZoomAdjustFrameViewToPercent };

  virtual ~AdjustFrameViewDelegate() = default;
  virtual bool implements(Operation operation) const = 0;

  virtual void userDidWantToZoomAdjustFrameViewToPercent(AdjustFrameView& /*view*/,
                                                         double /*percent*/) {}
};

// The zoom preview of the "Frame Adjust" submenu: a black box with the outgoing frame's aspect
// ratio, the shared display's screenshot centred in it at the zoom, and a slider under it. The
// view never applies a slider move itself: it tells its delegate, which sets the zoom back with
// setZoom(percent, false).
//
// Geometry, for ih = trunc(134 * frame height / frame width): the view is 146 x (ih + 29), the
// box 134 x ih at (6, 3), the slider 134 x 20 at (6, ih + 7).
class AdjustFrameView : public QWidget {
 public:
  // Keeps its own 536 x (4 * ih) copy of the screenshot (four times the box, for sharp pictures
  // on high-density screens); the caller keeps its image. A null screenshot leaves the box black.
  AdjustFrameView(lv::platform::Size frameSize, const lv::platform::Image& screenshot,
                  QWidget* parent = nullptr);
  ~AdjustFrameView() override;

  // A copy of image scaled to width x height, area-averaged (high quality); a null image when the
  // source is null or the size is empty or too large to allocate.
  static lv::platform::Image resizeCGImage(const lv::platform::Image& image, int width, int height);

  void setDelegate(AdjustFrameViewDelegate* newDelegate) { delegate = newDelegate; }

  // Set the slider's range. Neither re-clamps the zoom nor moves the picture: the next
  // setZoom() does.
  void setMinZoom(double minimum);
  void setMaxZoom(double maximum);

  // Clamps percent to the slider's range (to the maximum first, then the minimum, so a minimum
  // above the maximum wins), moves the slider when updateSlider is true and places the picture.
  void setZoom(double percent, bool updateSlider);

  // The slider's action: reports its value to the delegate and does nothing else.
  void sliderDidChange(QSlider* slider);

  bool isFlipped() const { return true; }

  const lv::platform::Image& screenshotCopy() const { return screenshot; }
  double sliderValue() const;
  double minZoom() const { return minimumZoom; }
  double maxZoom() const { return maximumZoom; }

  // Hundredths of a percent per slider step: the slider reports fractional percentages.
  static constexpr int kSliderStepsPerPercent = 100;

 private:
  void setSliderRange();

  AdjustFrameViewDelegate* delegate = nullptr;
  lv::platform::Size frameSize;
  double aspectRatio;  // frameSize's height over width, 0 when it has none
  lv::platform::Image screenshot;
  // Child widgets, owned through the view's widget tree; found by these object names too.
  LVCustomizableView* backgroundView = nullptr;  // "backgroundView"
  QWidget* imageLayer = nullptr;                 // "imageLayer", a child of the box
  QSlider* adjustmentSlider = nullptr;           // "adjustmentSlider"
  // The slider's range as set. QSlider cannot keep a minimum above its maximum, the zoom rule can.
  double minimumZoom = 0;
  double maximumZoom = 100;
  bool movingSliderOurselves = false;
};
