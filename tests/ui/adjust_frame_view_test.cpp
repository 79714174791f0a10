/*
 * Checks AdjustFrameView's layout, zoom arithmetic, slider reports, screenshot copy and painting,
 * and the drawing callback of LVCustomizableView. Helpers build synthetic BGRA images and read
 * pixels back as QRgb. Zoom travels two ways: setZoom() clamps a percent and places the picture,
 * while a user's slider move goes to the delegate, which has to call setZoom() itself before the
 * picture moves.
 */
#include "ui/AdjustFrameView.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QSlider>
#include <cstdint>
#include <functional>
#include <vector>

#include "qt_test_helpers.h"
#include "ui/LVCustomizableView.h"

namespace {

using lv::platform::Image;
using lv::platform::Size;

// A BGRA image whose pixel colour is a function of its position, in rows of bytesPerRow.
Image makeImage(int width, int height, const std::function<QRgb(int x, int y)>& colour,
                int extraBytesPerRow = 0) {
  // Extra bytes make the stride differ from width * 4: 1000 pixels with 64 extra bytes give rows
  // of 4064 bytes, not 4000.
  const int bytesPerRow = width * 4 + extraBytesPerRow;
  std::vector<uint8_t> pixels(std::size_t(bytesPerRow) * height, 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const QRgb c = colour(x, y);
      uint8_t* p = &pixels[std::size_t(y) * bytesPerRow + x * 4];
      p[0] = uint8_t(qBlue(c));
      p[1] = uint8_t(qGreen(c));
      p[2] = uint8_t(qRed(c));
      p[3] = 255;
    }
  }
  return Image::copyOf(pixels.data(), width, height, bytesPerRow);
}

// Turns BGRA bytes back into a QRgb. The fourth byte goes in as alpha, so a comparison with
// qRgb(), whose alpha is 255, also checks that the pixel is opaque.
QRgb pixelOf(const Image& image, int x, int y) {
  const uint8_t* p = image.row(y) + x * 4;
  return qRgba(p[2], p[1], p[0], p[3]);
}

Image solid(QRgb colour, int width = 1920, int height = 1080) {
  return makeImage(width, height, [colour](int, int) { return colour; });
}

// In the coordinates of the box, the layer's parent, and not of the view.
QRect layerFrame(const AdjustFrameView& view) {
  return view.findChild<QWidget*>("imageLayer")->geometry();
}
QSlider* sliderOf(const AdjustFrameView& view) {
  return view.findChild<QSlider*>("adjustmentSlider");
}

// Records the percents the view reports. With applyZoom it also calls setZoom() from inside the
// report, passing false so that the slider is not written to while it is being moved.
class RecordingZoomDelegate final : public AdjustFrameViewDelegate {
 public:
  bool implemented = true;
  bool applyZoom = false;
  std::vector<double> percents;

  bool implements(Operation operation) const override {
    return implemented && operation == Operation::userDidWantToZoomAdjustFrameViewToPercent;
  }
  void userDidWantToZoomAdjustFrameViewToPercent(AdjustFrameView& view, double percent) override {
    percents.push_back(percent);
    if (applyZoom) view.setZoom(percent, false);
  }
};

TEST(AdjustFrameView, GeometryFollowsTheFrameSize) {
  struct Case {
    Size frameSize;
    QSize view;
    QRect box;
    QRect slider;
    QSize screenshot;
  };
  // The box is 134 wide and its height follows the frame's ratio: 134 * 720 / 1280 = 75.375, cut
  // to 75. The slider starts 4 below the box, at 3 + 75 + 4 = 82, and the view ends 2 below the
  // slider, at 82 + 20 + 2 = 104. The screenshot copy is four times the whole-pixel box, 536 x
  // 300.
  const Case cases[] = {
      {{1280, 720}, {146, 104}, {6, 3, 134, 75}, {6, 82, 134, 20}, {536, 300}},
      {{1000, 1000}, {146, 163}, {6, 3, 134, 134}, {6, 141, 134, 20}, {536, 536}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.frameSize.width << " x " << c.frameSize.height);
    AdjustFrameView view(c.frameSize, solid(qRgb(200, 30, 30)));
    EXPECT_EQ(view.geometry(), QRect(QPoint(0, 0), c.view));
    auto* box = view.findChild<LVCustomizableView*>("backgroundView");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->geometry(), c.box);
    EXPECT_TRUE(box->hasDrawBlock());
    EXPECT_EQ(sliderOf(view)->geometry(), c.slider);
    EXPECT_EQ(QSize(view.screenshotCopy().width(), view.screenshotCopy().height()), c.screenshot);
    // The picture has no size before the first zoom, and it lies inside the box.
    EXPECT_EQ(layerFrame(view), QRect());
    EXPECT_EQ(view.findChild<QWidget*>("imageLayer")->parentWidget(), box);
    EXPECT_EQ(view.minZoom(), 0);
    EXPECT_EQ(view.maxZoom(), 100);
    EXPECT_TRUE(view.isFlipped());
  }
}

TEST(AdjustFrameView, ZoomPlacesThePictureCentredInTheBox) {
  struct Case {
    double zoom;
    bool narrowRange;  // 70 to 100, as the application sets it
    QRect frame;
  };
  // Sizes are cut to whole pixels, and the offset is half of what is left over, cut again. At 95
  // percent, 127.3 x 71.25 becomes 127 x 71, then (134 - 127) / 2 = 3.5 gives x = 3 and (75 - 71)
  // / 2 gives y = 2. Rounding to nearest would make the width at 70 percent 94, since 134 * 0.7 =
  // 93.8.
  const Case cases[] = {
      {100, true, {0, 0, 134, 75}},
      {95, true, {3, 2, 127, 71}},
      {70, true, {20, 11, 93, 52}},
      {50, false, {33, 19, 67, 37}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zoom);
    AdjustFrameView view({1280, 720}, solid(qRgb(200, 30, 30)));
    if (c.narrowRange) {
      view.setMaxZoom(100);
      view.setMinZoom(70);
    }
    view.setZoom(c.zoom, true);
    EXPECT_EQ(layerFrame(view), c.frame);
    EXPECT_DOUBLE_EQ(view.sliderValue(), c.zoom);
  }
}

TEST(AdjustFrameView, ZoomIsClampedToTheSlidersRange) {
  AdjustFrameView view({1280, 720}, solid(qRgb(200, 30, 30)));
  view.setMaxZoom(100);
  view.setMinZoom(70);

  view.setZoom(120, true);
  EXPECT_DOUBLE_EQ(view.sliderValue(), 100);
  EXPECT_EQ(layerFrame(view), QRect(0, 0, 134, 75));
  view.setZoom(50, true);
  EXPECT_DOUBLE_EQ(view.sliderValue(), 70);
  EXPECT_EQ(layerFrame(view), QRect(20, 11, 93, 52));

  // Without updating the slider, only the picture moves.
  view.setZoom(95, false);
  EXPECT_DOUBLE_EQ(view.sliderValue(), 70);
  EXPECT_EQ(layerFrame(view), QRect(3, 2, 127, 71));

  // A new range neither re-clamps nor moves the picture; the next zoom does.
  view.setMinZoom(97);
  EXPECT_EQ(layerFrame(view), QRect(3, 2, 127, 71));

  // A minimum above the maximum wins.
  view.setMaxZoom(70);
  view.setMinZoom(80);
  EXPECT_EQ(layerFrame(view), QRect(3, 2, 127, 71));
  // 75 is above the maximum of 70 and below the minimum of 80, and the result is 80: 134 * 0.8 =
  // 107.2 gives a width of 107, and 75 * 0.8 a height of 60.
  view.setZoom(75, true);
  EXPECT_DOUBLE_EQ(view.sliderValue(), 80);
  EXPECT_EQ(layerFrame(view), QRect(13, 7, 107, 60));
}

TEST(AdjustFrameView, SliderMovesGoToTheDelegateAndMoveNothing) {
  AdjustFrameView view({1280, 720}, solid(qRgb(200, 30, 30)));
  RecordingZoomDelegate delegate;
  view.setDelegate(&delegate);
  view.setMaxZoom(100);
  view.setMinZoom(70);
  view.setZoom(95, true);
  EXPECT_TRUE(delegate.percents.empty()) << "only the user's moves are reported";

  QSlider* slider = sliderOf(view);
  // The slider counts hundredths of a percent: a single step from 9500 leads to 9600 and reports
  // 96, and position 8760 reports 87.6. The percents are compared exactly, which works because
  // 8760 / 100.0 is the same double as the literal 87.6.
  slider->triggerAction(QAbstractSlider::SliderSingleStepAdd);  // a key press or wheel step
  slider->setSliderPosition(8760);                              // a drag
  EXPECT_EQ(delegate.percents, (std::vector<double>{96, 87.6}));
  EXPECT_EQ(layerFrame(view), QRect(3, 2, 127, 71)) << "the picture waits for the delegate";

  // A delegate that applies the zoom moves the picture and leaves the slider where it is.
  delegate.applyZoom = true;
  // The delegate calls setZoom() during this call, so the layer has already moved by the next
  // line.
  slider->setSliderPosition(7000);
  EXPECT_EQ(layerFrame(view), QRect(20, 11, 93, 52));
  EXPECT_DOUBLE_EQ(view.sliderValue(), 70);

  // No operation, or no delegate: nothing happens.
  delegate.implemented = false;
  slider->setSliderPosition(9000);
  view.setDelegate(nullptr);
  slider->setSliderPosition(9900);
  EXPECT_EQ(delegate.percents.size(), 3u);
  EXPECT_EQ(layerFrame(view), QRect(20, 11, 93, 52));
}

TEST(AdjustFrameView, ScreenshotCopyIsAHighQualityDownscale) {
  // Left half red, right half blue.
  const Image halves =
      makeImage(1920, 1080, [](int x, int) { return x < 960 ? qRgb(255, 0, 0) : qRgb(0, 0, 255); });
  const Image copy = AdjustFrameView::resizeCGImage(halves, 536, 300);
  ASSERT_FALSE(copy.isNull());
  EXPECT_EQ(copy.width(), 536);
  EXPECT_EQ(copy.height(), 300);
  // Both samples lie ten pixels in from their edge, far from the seam at column 268, where
  // smoothing may mix red and blue.
  EXPECT_EQ(pixelOf(copy, 10, 150), qRgb(255, 0, 0));
  EXPECT_EQ(pixelOf(copy, 525, 150), qRgb(0, 0, 255));

  // Fine detail averages out to grey instead of aliasing into black or white.
  const Image checkerboard = makeImage(
      1920, 1080, [](int x, int y) { return (x + y) % 2 ? qRgb(255, 255, 255) : qRgb(0, 0, 0); });
  const Image grey = AdjustFrameView::resizeCGImage(checkerboard, 536, 300);
  ASSERT_FALSE(grey.isNull());
  // About 3.6 source pixels in each direction fall on one pixel of the copy, so an average lands
  // near 127, while picking single pixels would give 0 or 255. The odd steps make the samples
  // visit odd and even rows and columns.
  for (int y = 5; y < 300; y += 37) {
    for (int x = 5; x < 536; x += 41) {
      const int green = qGreen(pixelOf(grey, x, y));
      EXPECT_GT(green, 100) << x << ", " << y;
      EXPECT_LT(green, 155) << x << ", " << y;
    }
  }
}

TEST(AdjustFrameView, ScreenshotCopyOfUnusualSources) {
  struct Case {
    const char* name;
    Image source;
    int width;
    int height;
    bool made;
  };
  const Case cases[] = {
      // Narrower than the copy: its row stride is no concern of the copy's.
      {"narrow source", solid(qRgb(0, 200, 0), 400, 225), 536, 300, true},
      {"padded rows",
       makeImage(
           1000, 600, [](int, int) { return qRgb(0, 200, 0); }, 64),
       536, 300, true},
      {"no screenshot", Image(), 536, 300, false},
      {"empty size", solid(qRgb(0, 200, 0)), 536, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Image copy = AdjustFrameView::resizeCGImage(c.source, c.width, c.height);
    EXPECT_EQ(!copy.isNull(), c.made);
    if (!copy.isNull()) {
      EXPECT_EQ(copy.width(), c.width);
      EXPECT_EQ(pixelOf(copy, c.width / 2, c.height / 2), qRgb(0, 200, 0));
    }
  }
}

TEST(AdjustFrameView, DrawsTheScreenshotAtTheZoomOnBlack) {
  for (bool withScreenshot : {true, false}) {
    SCOPED_TRACE(withScreenshot ? "with a screenshot" : "without a screenshot");
    AdjustFrameView view({1280, 720}, withScreenshot ? solid(qRgb(220, 40, 200)) : Image());
    EXPECT_EQ(view.screenshotCopy().isNull(), !withScreenshot);
    view.setMaxZoom(100);
    view.setMinZoom(70);
    view.setZoom(70, true);
    const QImage shot = view.grab().toImage();
    // Widget coordinates serve as pixel coordinates in the grab, which needs a device pixel ratio
    // of 1. The layer's (20, 11) becomes (26, 14) once the box's corner is added.
    const QRect box(6, 3, 134, 75);
    const QRect picture = QRect(20, 11, 93, 52).translated(box.topLeft());
    EXPECT_EQ(QColor(shot.pixel(box.left() + 2, box.top() + 2)), QColor(Qt::black));
    EXPECT_EQ(QColor(shot.pixel(box.right() - 2, box.bottom() - 2)), QColor(Qt::black));
    // Two smooth downscales (screenshot to copy, copy to picture) may round by a unit or two.
    const QColor inside = shot.pixel(picture.center());
    const QColor expected = withScreenshot ? QColor(220, 40, 200) : QColor(Qt::black);
    EXPECT_NEAR(inside.red(), expected.red(), 3);
    EXPECT_NEAR(inside.green(), expected.green(), 3);
    EXPECT_NEAR(inside.blue(), expected.blue(), 3);
    EXPECT_EQ(QColor(shot.pixel(picture.left() - 1, picture.center().y())), QColor(Qt::black));
  }
}

TEST(AdjustFrameView, InvalidFrameSizeGivesAFlatBoxInsteadOfGarbage) {
  AdjustFrameView view({0, 720}, solid(qRgb(200, 30, 30)));
  // A width of 0 gives no usable ratio, so the box height is 0 and the view keeps 3 + 0 + 4 + 20 +
  // 2 = 29. The copy would be 536 x 0, hence null.
  EXPECT_EQ(view.geometry(), QRect(0, 0, 146, 29));
  EXPECT_TRUE(view.screenshotCopy().isNull());
  view.setZoom(95, true);
  EXPECT_EQ(layerFrame(view).height(), 0);
}

TEST(LVCustomizableView, DrawsThroughItsCallbackOnly) {
  LVCustomizableView plain(QRect(0, 0, 20, 10), /*isFlipped=*/false);
  // True although false was passed: the constructor's argument does not change the answer.
  EXPECT_TRUE(plain.isFlipped());
  EXPECT_FALSE(plain.hasDrawBlock());
  EXPECT_EQ(plain.geometry(), QRect(0, 0, 20, 10));

  std::vector<QRect> drawn;
  plain.setDrawBlock([&](QPainter& context, const QRect& dirtyRect) {
    drawn.push_back(dirtyRect);
    context.fillRect(dirtyRect, Qt::green);
  });
  const QImage shot = plain.grab().toImage();
  ASSERT_FALSE(drawn.empty());
  // The last call is examined, so that more than one paint during the grab does no harm.
  EXPECT_EQ(drawn.back(), QRect(0, 0, 20, 10));
  EXPECT_EQ(QColor(shot.pixel(10, 5)), QColor(Qt::green));
}

}  // namespace
