#pragma once

#include "platform/graphics/geometry.h"
#include "platform/graphics/image.h"

// Image filters for still pictures. Images are premultiplied BGRA placed at an extent in a y-up
// plane (see Image); each filter returns a new image and leaves its input alone.

namespace lv::platform {

// A colour with straight (not premultiplied) components in 0...1.
struct Color {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;

  static Color grey(double white, double alpha) { return Color{white, white, white, alpha}; }
};

// x' = a x + c y + tx, y' = b x + d y + ty, in the plane of the image extents.
struct AffineTransform {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;

  static AffineTransform scale(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }
  // This transform followed by a translation by (dx, dy) of the space before it: the same
  // composition as appending a translation to a scaled transform.
  AffineTransform translatedBy(double dx, double dy) const {
    return {a, b, c, d, tx + a * dx + c * dy, ty + b * dx + d * dy};
  }
  Point apply(Point p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
};

// Gaussian blur with standard deviation `radius`, the image treated as extended without end by
// its edge pixels, cut back to the image's own extent.
Image gaussianBlur(const Image& image, double radius);

// The image moved by `transform`; its extent becomes the bounding box of the moved extent.
// Whole-pixel mirrors and shifts map pixels exactly.
Image transformed(const Image& image, const AffineTransform& transform);

// A linear gradient from `color0` at `point0` to `color1` at `point1`, constant beyond either
// end, drawn over `extent`.
Image linearGradient(Point point0, const Color& color0, Point point1, const Color& color1,
                     const Rect& extent);

// `foreground` composited source-over onto `background`; the extent covers both.
Image sourceOver(const Image& foreground, const Image& background);

}  // namespace lv::platform
