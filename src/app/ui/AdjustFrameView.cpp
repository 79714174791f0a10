/*
 * Builds the zoom preview from a black box, a child layer that paints the reduced screenshot, and
 * a slider. A slider move by the user goes through sliderDidChange() to the delegate, which is
 * expected to answer with setZoom(); that method alone places the picture. movingSliderOurselves
 * is raised around the code's own slider changes, so that they do not reach the delegate as moves
 * of the user. Until the first setZoom() the layer has an empty rectangle and the box stays black.
 */
#include "ui/AdjustFrameView.h"

#include <QImage>
#include <QPaintEvent>
#include <QPainter>
#include <QSlider>
#include <cmath>
#include <limits>
#include <memory>
#include <new>

#include "platform/graphics/resample.h"
#include "platform/system/log.h"
#include "ui/LVCustomizableView.h"

namespace {

constexpr int kBoxWidth = 134;
constexpr int kViewWidth = 146;
constexpr int kMargin = 6;
constexpr int kBoxTop = 3;
constexpr int kSliderHeight = 20;
constexpr int kScreenshotScale = 4;

int truncated(double value) { return static_cast<int>(std::trunc(value)); }

// Height over width of the outgoing frame; 0 for a size that has no usable ratio.
double aspectRatioOf(lv::platform::Size size) {
  const double ratio = size.height / size.width;
  // A zero width gives infinity or NaN, and both become 0; the box is then 0 high and no
  // screenshot copy is made.
  if (!std::isfinite(ratio) || ratio < 0) {
    lv::platform::logError("Adjust frame view: frame size " + std::to_string(size.width) + " x " +
                           std::to_string(size.height) + " has no aspect ratio, using a flat box");
    return 0;
  }
  // Keeps every derived length within int, whatever the ratio.
  return std::min(ratio, 1000.0);
}

// Shows an image stretched over its whole rectangle; no animation, no input.
class ImageLayer final : public QWidget {
 public:
  ImageLayer(lv::platform::Image contents, QWidget* parent)
      : QWidget(parent), mContents(std::move(contents)) {
    setObjectName("imageLayer");
    setAttribute(Qt::WA_TransparentForMouseEvents);
    if (!mContents.isNull()) {
      mSource = QImage(mContents.pixels(), mContents.width(), mContents.height(),
                       mContents.bytesPerRow(), QImage::Format_ARGB32_Premultiplied);
    }
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (mSource.isNull() || width() <= 0 || height() <= 0) return;
    const qreal ratio = devicePixelRatioF();
    // Scaled in device pixels: a 67 x 37 layer on a screen of ratio 2 gets a 134 x 74 image, and
    // marking the image with that ratio makes it cover the layer exactly.
    const QSize target = (QSizeF(size()) * ratio).toSize();
    // The view's copy is four times the box: scale it once per size, with area averaging.
    if (mScaled.size() != target) {
      mScaled = mSource.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
      mScaled.setDevicePixelRatio(ratio);
    }
    QPainter painter(this);
    painter.drawImage(QPoint(0, 0), mScaled);
  }

 private:
  lv::platform::Image mContents;  // owns the pixels mSource points at
  QImage mSource;
  QImage mScaled;
};

}  // namespace

AdjustFrameView::AdjustFrameView(lv::platform::Size size, const lv::platform::Image& image,
                                 QWidget* parent)
    : QWidget(parent), frameSize(size), aspectRatio(aspectRatioOf(size)) {
  const double ratio = aspectRatio;
  // A 1920 x 1080 frame has ratio 0.5625, and 75.375 truncates to 75: the view becomes 104 high
  // and the screenshot copy 536 x 300.
  const int ih = truncated(ratio * kBoxWidth);
  setGeometry(0, 0, kViewWidth, ih + 29);
  setFixedSize(kViewWidth, ih + 29);

  screenshot = resizeCGImage(image, kBoxWidth * kScreenshotScale, kScreenshotScale * ih);

  backgroundView = new LVCustomizableView(QRect(kMargin, kBoxTop, kBoxWidth, ih), this);
  backgroundView->setObjectName("backgroundView");
  backgroundView->setDrawBlock(
      [](QPainter& context, const QRect& dirtyRect) { context.fillRect(dirtyRect, Qt::black); });

  imageLayer = new ImageLayer(screenshot, backgroundView);
  imageLayer->setGeometry(QRect());

  adjustmentSlider = new QSlider(Qt::Horizontal, this);
  adjustmentSlider->setObjectName("adjustmentSlider");
  adjustmentSlider->setGeometry(kMargin, (ih + 29) - kSliderHeight - 3 + 1, kBoxWidth,
                                kSliderHeight);
  adjustmentSlider->setSingleStep(kSliderStepsPerPercent);
  adjustmentSlider->setPageStep(10 * kSliderStepsPerPercent);
  setSliderRange();
  QObject::connect(adjustmentSlider, &QSlider::valueChanged, this, [this] {
    if (!movingSliderOurselves) sliderDidChange(adjustmentSlider);
  });
}

AdjustFrameView::~AdjustFrameView() = default;

lv::platform::Image AdjustFrameView::resizeCGImage(const lv::platform::Image& image, int width,
                                                   int height) {
  // A source whose rows are shorter than its width in 4-byte pixels is refused, since its rows
  // could not hold the pixels read from them. The last test divides, so that it cannot overflow
  // itself, and keeps the copy's byte count within int.
  if (image.isNull() || width <= 0 || height <= 0 || image.width() <= 0 || image.height() <= 0 ||
      image.bytesPerRow() < std::ptrdiff_t(image.width()) * 4 ||
      width > std::numeric_limits<int>::max() / 4 / height) {
    return {};
  }
  // The copy's rows are its own width: the source's stride is no concern of the copy's.
  const std::ptrdiff_t bytesPerRow = std::ptrdiff_t(width) * 4;
  std::shared_ptr<uint8_t[]> pixels(new (std::nothrow) uint8_t[bytesPerRow * height]);
  if (!pixels) return {};
  // High quality: every source pixel counts towards the one it shrinks into, so a strong
  // downscale keeps text legible instead of aliasing it.
  lv::platform::resamplePixels({image.pixels(), image.bytesPerRow(), image.width(), image.height()},
                               width, height, {pixels.get(), bytesPerRow, width, height});
  return lv::platform::Image(width, height, bytesPerRow, std::move(pixels));
}

void AdjustFrameView::setMinZoom(double minimum) {
  minimumZoom = minimum;
  setSliderRange();
}

void AdjustFrameView::setMaxZoom(double maximum) {
  maximumZoom = maximum;
  setSliderRange();
}

void AdjustFrameView::setSliderRange() {
  // A range change may move the slider's value; that is not the user's move.
  movingSliderOurselves = true;
  const int minimum = int(std::lround(minimumZoom * kSliderStepsPerPercent));
  const int maximum = int(std::lround(maximumZoom * kSliderStepsPerPercent));
  // With minimum 60 and maximum 40 the slider is held at 60, while the two fields keep the values
  // as set for setZoom() to clamp by.
  adjustmentSlider->setRange(minimum, std::max(minimum, maximum));
  movingSliderOurselves = false;
}

void AdjustFrameView::setZoom(double percent, bool updateSlider) {
  double z = percent;
  if (z > maximumZoom) z = maximumZoom;
  if (minimumZoom > z) z = minimumZoom;

  if (updateSlider) {
    // valueChanged fires inside setValue(); without the flag the delegate would hear of this
    // change and could call setZoom() again.
    movingSliderOurselves = true;
    adjustmentSlider->setValue(int(std::lround(z * kSliderStepsPerPercent)));
    movingSliderOurselves = false;
  }

  const double ratio = aspectRatio;
  // At 50 percent and ratio 0.5625, w is 67, h is 37 (from 37.6875), x is 33 (from 33.5) and y is
  // 19 (from half of 75.375 - 37). The height follows the truncated width, so both sides shrink
  // together. Above 100 percent x and y can turn negative, and the box clips what sticks out.
  const int w = truncated(z * kBoxWidth / 100);
  const int h = truncated(ratio * w);
  const int x = truncated((kBoxWidth - w) * 0.5);
  const int y = truncated((ratio * kBoxWidth - h) * 0.5);
  imageLayer->setGeometry(x, y, w, h);
}

void AdjustFrameView::sliderDidChange(QSlider* slider) {
  if (delegate &&
      delegate->implements(
          AdjustFrameViewDelegate::Operation::userDidWantToZoomAdjustFrameViewToPercent)) {
    // The slider holds whole steps, so 37.5 percent travels as 3750 and is divided back here.
    delegate->userDidWantToZoomAdjustFrameViewToPercent(
        *this, double(slider->value()) / kSliderStepsPerPercent);
  }
}

double AdjustFrameView::sliderValue() const {
  return double(adjustmentSlider->value()) / kSliderStepsPerPercent;
}
