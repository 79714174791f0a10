/*
 * Makes Image values over shared pixel blocks and hands them to cairo. Derived images share their
 * parent's block, which lives until its last holder goes; pixels are duplicated only when copying
 * from a raw pointer. Drawing into a caller's bitmap borrows both blocks through temporary
 * surfaces.
 */
#include "platform/graphics/image.h"

#include <cairo.h>

#include <cstring>

namespace lv::platform {

Image::Image(int width, int height, std::ptrdiff_t bytesPerRow,
             std::shared_ptr<const uint8_t[]> pixels, Point extentOrigin)
    : mWidth(width),
      mHeight(height),
      mBytesPerRow(bytesPerRow),
      mPixels(std::move(pixels)),
      mExtentOrigin(extentOrigin) {}

Image Image::copyOf(const uint8_t* pixels, int width, int height, std::ptrdiff_t bytesPerRow) {
  const std::ptrdiff_t packed = std::ptrdiff_t(width) * 4;
  std::shared_ptr<uint8_t[]> copy(new uint8_t[size_t(packed) * size_t(height)]);
  // Packed input is copied in one go; otherwise row padding is dropped: at width 10 and 48 bytes
  // per row, 40 bytes of each row are kept.
  if (bytesPerRow == packed) {
    std::memcpy(copy.get(), pixels, size_t(packed) * size_t(height));
  } else {
    for (int row = 0; row < height; ++row) {
      std::memcpy(copy.get() + row * packed, pixels + row * bytesPerRow, size_t(packed));
    }
  }
  return Image(width, height, packed, std::move(copy));
}

Image Image::placedAt(Point extentOrigin) const {
  Image moved = *this;
  moved.mExtentOrigin = extentOrigin;
  return moved;
}

Image Image::markedOpaque() const {
  Image opaque = *this;
  opaque.mOpaque = true;
  return opaque;
}

Image Image::subImage(int x, int y, int width, int height) const {
  if (isNull() || width <= 0 || height <= 0 || x < 0 || y < 0 || x + width > mWidth ||
      y + height > mHeight) {
    return Image();
  }
  // Shares ownership of the whole block while pointing into it.
  std::shared_ptr<const uint8_t[]> start(mPixels, mPixels.get() + y * mBytesPerRow + x * 4);
  // The parent's row stride still applies, as the rows lie that far apart in its block. The extent
  // origin goes back to (0, 0).
  Image part(width, height, mBytesPerRow, std::move(start));
  part.mOpaque = mOpaque;
  return part;
}

// The surface does not keep the pixels alive, so an Image holding them must outlive it.
cairo_surface_t* cairoSurfaceOf(const Image& image) {
  // cairo only reads a source surface. RGB24 takes the fourth byte as 255 whatever it holds.
  return cairo_image_surface_create_for_data(
      const_cast<uint8_t*>(image.pixels()),
      image.isOpaque() ? CAIRO_FORMAT_RGB24 : CAIRO_FORMAT_ARGB32, image.width(), image.height(),
      int(image.bytesPerRow()));
}

void renderImage(const Image& image, uint8_t* destination, std::ptrdiff_t destinationBytesPerRow,
                 int width, int height) {
  if (image.isNull()) return;
  cairo_surface_t* target = cairo_image_surface_create_for_data(
      destination, CAIRO_FORMAT_ARGB32, width, height, int(destinationBytesPerRow));
  cairo_surface_t* source = cairoSurfaceOf(image);
  cairo_t* cr = cairo_create(target);
  // At height 100, an image whose extent reaches up to y = 30 starts at bitmap row 70.
  const Rect extent = image.extent();
  // The plane's y axis points up; the bitmap's rows run down from its top edge at y = height.
  cairo_set_source_surface(cr, source, extent.minX(), double(height) - extent.maxY());
  // Paints the whole target, yet beyond its edges the source is transparent, so source-over leaves
  // those pixels as they were.
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(source);
  cairo_surface_flush(target);
  cairo_surface_destroy(target);
}

}  // namespace lv::platform
