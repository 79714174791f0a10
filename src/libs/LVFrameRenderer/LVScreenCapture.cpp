/*
 * Works out where the pixels of a captured stream land in the output frame, and opens the stream
 * for a capture target. The geometry runs in a fixed order: zoom and aspect ratio give a picture
 * size, that size gives the aligned stream positions, and each changed rectangle is widened to
 * those positions, scaled into the picture and placed on the canvas. Each geometry step depends on
 * its arguments alone; the only state kept here is the counter behind the queue labels.
 */
#include "LVFrameRenderer/LVScreenCapture.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

#include "utils/application_identifier.h"

namespace {

// Numbers the capture queues for the life of the process.
std::atomic<uint32_t> queueIndex{0};

bool isWholeNumber(float value) { return value == std::ceil(value); }

}  // namespace

// For a 1280 x 1024 stream (ratio 1.25) at zoom 51 in 720 rows, the limit is 367.2, so the search
// starts at 367 and stops at 364, where the width is exactly 455.
LVPictureSize LVScreenCapturePictureSize(double zoom, double streamWidth, double streamHeight,
                                         unsigned frameHeight) {
  const double aspect = streamWidth / streamHeight;
  // A zero height makes the ratio infinite or NaN; the 0 x 0 result stands for no picture.
  if (!std::isfinite(aspect) || !(aspect > 0)) return {};
  // The most rows the zoom allows (none for a zoom that is not a number).
  const double limit = zoom * frameHeight / 100.0;
  // Clamping comes before the cast because converting a double outside the unsigned range is
  // undefined.
  const unsigned tallest = limit >= frameHeight ? frameHeight : limit >= 1 ? unsigned(limit) : 0u;
  // An aspect ratio with no whole-pixel form of at most that many rows (1023 x 767, say) would
  // leave the camera black: such a display gets the tallest picture, its width a fraction of a
  // pixel off the ratio.
  unsigned height = tallest;
  const float aspectF = float(aspect);
  for (unsigned rows = tallest; rows >= 1; --rows) {
    if (isWholeNumber(float(rows) * aspectF)) {
      height = rows;
      break;
    }
  }
  const double width = aspect * height;
  return LVPictureSize{width > 0 ? unsigned(width) : 0u, height};
}

// Both ends are always included, so snapping has an outer edge to fall back on. Size 8 in a
// picture of 6 gives {0, 4, 8}, as each step covers 0.75 pixel.
std::vector<unsigned> LVScreenCaptureAlignedPositions(unsigned size, unsigned pictureSize) {
  std::vector<unsigned> aligned;
  for (unsigned p = 0; p <= size; ++p) {
    const float place = (float(p) / float(size)) * float(pictureSize);
    if (p == 0 || p == size || isWholeNumber(place)) aligned.push_back(p);
  }
  return aligned;
}

// Needs `aligned` in ascending order for the binary searches. With {0, 4, 8}, start 5.5 and length
// 1 truncate to 5 and 6 and widen to 4 and 8.
LVGridSpan LVScreenCaptureSnapToGrid(double start, double length,
                                     const std::vector<unsigned>& aligned, unsigned size) {
  const double s = std::trunc(start);
  const double e = std::trunc(start + length);
  LVGridSpan span;
  if (s >= 0) {
    // The largest aligned position <= s.
    auto above = std::upper_bound(aligned.begin(), aligned.end(), s,
                                  [](double value, unsigned p) { return value < double(p); });
    span.begin = above == aligned.begin() ? 0 : double(*(above - 1));
  }
  if (e > double(size)) {
    span.end = size;
  } else if (e >= 0) {
    // The smallest aligned position >= e.
    auto atOrAbove = std::lower_bound(aligned.begin(), aligned.end(), e,
                                      [](unsigned p, double value) { return double(p) < value; });
    span.end = atOrAbove == aligned.end() ? double(size) : double(*atOrAbove);
  }
  return span;
}

lv::platform::Rect LVScreenCaptureDestinationRect(const lv::platform::Rect& source,
                                                  double streamWidth, double streamHeight,
                                                  LVPictureSize picture) {
  const double width = double(float(streamWidth));
  const double height = double(float(streamHeight));
  // Snapped edges fall on whole picture pixels up to floating-point error, which the rounding
  // removes.
  return lv::platform::makeRect(std::round((source.minX() / width) * picture.width),
                                std::round((source.minY() / height) * picture.height),
                                std::round((source.size.width / width) * picture.width),
                                std::round((source.size.height / height) * picture.height));
}

lv::platform::Rect LVScreenCapturePlacedRect(const lv::platform::Rect& destination,
                                             LVPictureSize picture, unsigned frameWidth,
                                             unsigned frameHeight) {
  // The sizes become signed before subtracting, so a picture wider than the frame gets a negative
  // margin instead of a wrapped one.
  const float marginX = float(int(frameWidth) - int(picture.width)) * 0.5f;
  const float marginY = float(int(frameHeight) - int(picture.height)) * 0.5f;
  // Flips y from top-down to bottom-up: in 720 rows with margin 180, a strip 100 high at the
  // picture's top lands at 720 - 180 - 100 = 440.
  return lv::platform::makeRect(
      double(marginX) + destination.minX(),
      double(frameHeight) - (double(marginY) + destination.minY()) - destination.size.height,
      destination.size.width, destination.size.height);
}

std::string LVScreenCaptureNextQueueLabel() {
  return kApplicationIdentifier + ".lvscreencapture:" + std::to_string(queueIndex++);
}

std::unique_ptr<lv::platform::DisplayStream> LVCaptureSources::open(
    const LVCaptureTarget& target, const lv::platform::DisplayStreamProperties& properties) const {
  switch (target.kind) {
    case LVCaptureTarget::Kind::display:
      return displays ? displays->createDisplayStream(target.id, properties) : nullptr;
    case LVCaptureTarget::Kind::window:
      return windows ? windows->createWindowStream(target.id, properties) : nullptr;
    case LVCaptureTarget::Kind::none:
      break;
  }
  return nullptr;
}

std::string LVCaptureTargetDescription(const LVCaptureTarget& target) {
  switch (target.kind) {
    case LVCaptureTarget::Kind::display:
      return "displayID = " + std::to_string(target.id);
    case LVCaptureTarget::Kind::window: {
      // As X tools write window numbers.
      char hex[16];
      // At most "0x", eight digits and the terminator, 11 characters, so the buffer suffices.
      std::snprintf(hex, sizeof hex, "0x%x", unsigned(target.id));
      return std::string("window ") + hex;
    }
    case LVCaptureTarget::Kind::none:
      break;
  }
  return "nothing";
}
