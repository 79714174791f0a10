#pragma once

#include <cairo.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/graphics/geometry.h"

namespace lv::platform {

// An immutable picture of premultiplied BGRA pixels (bytes B, G, R, A; top row first) placed
// at an extent in a plane whose y axis points up. Copies share the pixels.
class Image {
 public:
  Image() = default;
  Image(int width, int height, std::ptrdiff_t bytesPerRow, std::shared_ptr<const uint8_t[]> pixels,
        Point extentOrigin = {});

  // A copy of `height` rows of `bytesPerRow` bytes.
  static Image copyOf(const uint8_t* pixels, int width, int height, std::ptrdiff_t bytesPerRow);

  bool isNull() const { return !mPixels; }
  int width() const { return mWidth; }
  int height() const { return mHeight; }
  std::ptrdiff_t bytesPerRow() const { return mBytesPerRow; }
  const uint8_t* pixels() const { return mPixels.get(); }
  const uint8_t* row(int topRow) const { return mPixels.get() + topRow * mBytesPerRow; }

  Rect extent() const { return Rect{mExtentOrigin, {double(mWidth), double(mHeight)}}; }
  Image placedAt(Point extentOrigin) const;

  // Whether every pixel is opaque: the fourth byte is then read as 255 whatever it holds (an X
  // image leaves it undefined), and the image may simply replace what it is drawn over.
  bool isOpaque() const { return mOpaque; }
  Image markedOpaque() const;

  // The pixels of `rect` (in the pixel grid: origin at the top-left pixel, y downwards), sharing
  // this image's memory; a null image when `rect` is empty or not inside the image.
  Image subImage(int x, int y, int width, int height) const;

 private:
  int mWidth = 0;
  int mHeight = 0;
  std::ptrdiff_t mBytesPerRow = 0;
  std::shared_ptr<const uint8_t[]> mPixels;
  Point mExtentOrigin;
  bool mOpaque = false;
};

// A cairo source surface over the image's pixels (RGB24 for an opaque image, so that its fourth
// byte is not read); the caller destroys it.
cairo_surface_t* cairoSurfaceOf(const Image& image);

// Writes `image` into the bitmap whose rows show the plane's rectangle (0, 0, width, height),
// top row first, composited source-over. Pixels the image does not cover keep their bytes.
void renderImage(const Image& image, uint8_t* destination, std::ptrdiff_t destinationBytesPerRow,
                 int width, int height);

}  // namespace lv::platform
