#include <gtest/gtest.h>

#include <vector>

#include "LVFrameRenderer/LVScreenCapture.h"

// Failures show the size, not the object's bytes.
void PrintTo(const LVPictureSize& size, std::ostream* out) {
  *out << size.width << " x " << size.height;
}

namespace {

using lv::platform::makeRect;
using lv::platform::Rect;

TEST(ScreenCaptureGeometry, PictureSizesKeepTheAspectInWholePixels) {
  struct Case {
    double width, height;
    LVPictureSize at100, at95, at70;
  };
  const std::vector<Case> cases = {
      {1920, 1080, {1280, 720}, {1216, 684}, {896, 504}},
      {2880, 1800, {1152, 720}, {1088, 680}, {800, 500}},
      {1280, 1024, {900, 720}, {855, 684}, {630, 504}},
      {1366, 768, {683, 384}, {683, 384}, {683, 384}},
      {2560, 1080, {1664, 702}, {1600, 675}, {1152, 486}},
      {3440, 1440, {1720, 720}, {1634, 684}, {1204, 504}},
      // No whole-pixel form of 1023 : 767 or 1504 : 1003 fits: the tallest picture allowed.
      {1023, 767, {960, 720}, {912, 684}, {672, 504}},
      {1504, 1003, {1079, 720}, {1025, 684}, {755, 504}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    EXPECT_EQ(LVScreenCapturePictureSize(100, c.width, c.height, 720), c.at100);
    EXPECT_EQ(LVScreenCapturePictureSize(95, c.width, c.height, 720), c.at95);
    EXPECT_EQ(LVScreenCapturePictureSize(70, c.width, c.height, 720), c.at70);
  }
  // 683 : 384 has no whole-pixel size between 384 and 720 rows.
  for (double zoom = 70; zoom <= 100; zoom += 0.5) {
    EXPECT_EQ(LVScreenCapturePictureSize(zoom, 1366, 768, 720), (LVPictureSize{683, 384}));
  }
  // A stream without pixels has no picture.
  EXPECT_EQ(LVScreenCapturePictureSize(100, 0, 0, 720), (LVPictureSize{0, 0}));
}

struct Placed {
  Rect source, destination, placed;
};

Placed place(double width, double height, double zoom, const Rect& dirty) {
  const LVPictureSize picture = LVScreenCapturePictureSize(zoom, width, height, 720);
  const auto columns = LVScreenCaptureAlignedPositions(unsigned(width), picture.width);
  const auto rows = LVScreenCaptureAlignedPositions(unsigned(height), picture.height);
  const LVGridSpan x =
      LVScreenCaptureSnapToGrid(dirty.minX(), dirty.size.width, columns, unsigned(width));
  const LVGridSpan y =
      LVScreenCaptureSnapToGrid(dirty.minY(), dirty.size.height, rows, unsigned(height));
  Placed result;
  result.source = makeRect(x.begin, y.begin, x.end - x.begin, y.end - y.begin);
  result.destination = LVScreenCaptureDestinationRect(result.source, width, height, picture);
  // Adds the margins and turns y to count from the bottom of the frame. With a picture of 1088 x
  // 680 the margins are 96 and 20, so 34, 17, 17, 17 goes to x 96 + 34 = 130 and y 20 + 680 - 17 -
  // 17 = 666.
  result.placed = LVScreenCapturePlacedRect(result.destination, picture, 1280, 720);
  return result;
}

TEST(ScreenCaptureGeometry, DirtyRectanglesSnapToTheGridAndArePlacedCentred) {
  struct Case {
    double width, height, zoom;
    Rect dirty;
    Placed expected;
  };
  // In the first case the columns 100.5 to 133.5 widen to 99 to 135 and the rows 200.25 to 217.25
  // to 198 to 219, both outwards to multiples of 3. Two thirds of that is 66, 132, 24, 14.
  const std::vector<Case> cases = {
      // Grid step 3 at 1920 x 1080, zoom 100.
      {1920,
       1080,
       100,
       makeRect(100.5, 200.25, 33, 17),
       {makeRect(99, 198, 36, 21), makeRect(66, 132, 24, 14), makeRect(66, 574, 24, 14)}},
      // Already on grid lines, at both ends: not widened by a step.
      {1920,
       1080,
       100,
       makeRect(99, 198, 36, 21),
       {makeRect(99, 198, 36, 21), makeRect(66, 132, 24, 14), makeRect(66, 574, 24, 14)}},
      // Grid step 45 at 2880 x 1800, zoom 95.
      {2880,
       1800,
       95,
       makeRect(101, 57, 30, 30),
       {makeRect(90, 45, 45, 45), makeRect(34, 17, 17, 17), makeRect(130, 666, 17, 17)}},
      {2880,
       1800,
       95,
       makeRect(90, 45, 45, 45),
       {makeRect(90, 45, 45, 45), makeRect(34, 17, 17, 17), makeRect(130, 666, 17, 17)}},
      // The whole picture after a zoom change.
      {2880,
       1800,
       95,
       makeRect(0, 0, 2880, 1800),
       {makeRect(0, 0, 2880, 1800), makeRect(0, 0, 1088, 680), makeRect(96, 20, 1088, 680)}},
      // Wider than the frame: 192 columns fall off each side.
      {2560,
       1080,
       100,
       makeRect(0, 0, 2560, 1080),
       {makeRect(0, 0, 2560, 1080), makeRect(0, 0, 1664, 702), makeRect(-192, 9, 1664, 702)}},
      // A vertical margin of 22.5 rows: drawn on a half-row boundary.
      {2560,
       1080,
       95,
       makeRect(0, 0, 2560, 1080),
       {makeRect(0, 0, 2560, 1080), makeRect(0, 0, 1600, 675), makeRect(-160, 22.5, 1600, 675)}},
      // Past the display's edge: cut at its last column and row.
      {1920,
       1080,
       100,
       makeRect(1900, 1070, 50, 50),
       {makeRect(1899, 1068, 21, 12), makeRect(1266, 712, 14, 8), makeRect(1266, 0, 14, 8)}},
      // Before the display's origin: nothing is left to draw.
      {1920,
       1080,
       100,
       makeRect(-10, -10, 5, 5),
       {makeRect(0, 0, 0, 0), makeRect(0, 0, 0, 0), makeRect(0, 720, 0, 0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.width << " x " << c.height << " at " << c.zoom << " " << c.dirty);
    const Placed placed = place(c.width, c.height, c.zoom, c.dirty);
    EXPECT_EQ(placed.source, c.expected.source);
    EXPECT_EQ(placed.destination, c.expected.destination);
    EXPECT_EQ(placed.placed, c.expected.placed);
  }
}

TEST(ScreenCaptureGeometry, GridStepsFollowTheScale) {
  const auto columns = LVScreenCaptureAlignedPositions(1920, 1280);
  // Both ends are in the list: 1920 / 3 steps and the position 0 make 641.
  ASSERT_EQ(columns.size(), 641u);
  for (size_t i = 0; i < columns.size(); ++i) EXPECT_EQ(columns[i], 3 * i);
  // Single precision decides: some multiples of 45 miss a whole pixel by a rounding error.
  const auto rows = LVScreenCaptureAlignedPositions(1800, 680);
  // Checks only that no position is off the grid, not that all multiples of 45 are present; the
  // first step and the far end are required below.
  for (unsigned row : rows) EXPECT_EQ(row % 45, 0u) << row;
  EXPECT_EQ(rows[1], 45u);
  EXPECT_EQ(rows.back(), 1800u);
}

TEST(ScreenCaptureGeometry, QueueLabelsCountUpForTheLifeOfTheProcess) {
  const std::string first = LVScreenCaptureNextQueueLabel();
  const std::string prefix = "org.lumivane.lvscreencapture:";
  ASSERT_EQ(first.rfind(prefix, 0), 0u);
  // The count starts from whatever label comes first, since other code in the process may have
  // taken some already.
  const unsigned index = unsigned(std::stoul(first.substr(prefix.size())));
  EXPECT_EQ(LVScreenCaptureNextQueueLabel(), prefix + std::to_string(index + 1));
  EXPECT_EQ(LVScreenCaptureNextQueueLabel(), prefix + std::to_string(index + 2));
}

}  // namespace
