/*
 * Builds still pictures: one moved by an affine transform, a gradient over an extent, or one
 * picture laid over another. Each works out the result's extent in the y-up plane; a shared helper
 * then lends cleared pixels to cairo for one drawing callback and returns them as an Image at that
 * extent's origin. The callbacks flip y by measuring down from the extent's maxY. Moves that only
 * reorder whole pixels bypass cairo.
 */
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/graphics/filters.h"

namespace lv::platform {
namespace {

// A cairo surface over an image's pixels, for reading only.
cairo_surface_t* sourceSurface(const Image& image) { return cairoSurfaceOf(image); }

// A transparent picture of the given extent (whole pixels), drawn by `draw` with cairo in
// the image's pixel grid: origin at the extent's top-left corner, y downwards.
template <typename Draw>
Image drawnImage(const Rect& extent, Draw&& draw) {
  // The size is rounded while the origin is kept as given: an extent 10.4 wide becomes 10 pixels,
  // so the returned image's extent can differ from the one asked for.
  const int width = std::max(0, int(std::lround(extent.size.width)));
  const int height = std::max(0, int(std::lround(extent.size.height)));
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width);
  std::shared_ptr<uint8_t[]> pixels(new uint8_t[size_t(stride) * size_t(height)]());
  // An empty extent skips cairo; the result has zero size but still holds a buffer, so isNull() is
  // false.
  if (width > 0 && height > 0) {
    cairo_surface_t* surface = cairo_image_surface_create_for_data(
        pixels.get(), CAIRO_FORMAT_ARGB32, width, height, stride);
    cairo_t* cr = cairo_create(surface);
    draw(cr, width, height);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    cairo_surface_destroy(surface);
  }
  return Image(width, height, stride, std::move(pixels), extent.origin);
}

bool isWhole(double value) { return std::abs(value - std::round(value)) < 1e-9; }

}  // namespace

Image transformed(const Image& image, const AffineTransform& t) {
  if (image.isNull()) return image;
  const Rect e = image.extent();
  const Point corners[4] = {t.apply({e.minX(), e.minY()}), t.apply({e.maxX(), e.minY()}),
                            t.apply({e.minX(), e.maxY()}), t.apply({e.maxX(), e.maxY()})};
  double minX = corners[0].x, maxX = corners[0].x, minY = corners[0].y, maxY = corners[0].y;
  for (const Point& p : corners) {
    minX = std::min(minX, p.x);
    maxX = std::max(maxX, p.x);
    minY = std::min(minY, p.y);
    maxY = std::max(maxY, p.y);
  }
  const Rect extent = makeRect(minX, minY, maxX - minX, maxY - minY);

  // Mirrors and shifts by whole pixels: rows and columns are only reordered.
  const bool axisAligned = t.b == 0 && t.c == 0 && std::abs(t.a) == 1 && std::abs(t.d) == 1;
  // A half-pixel shift fails this test and goes to cairo, which has to blend neighbours. Mirroring
  // columns 0 to 10 with a = -1 and tx = 0 gives minX = -10 and passes.
  if (axisAligned && isWhole(minX) && isWhole(minY)) {
    const int width = image.width();
    const int height = image.height();
    std::shared_ptr<uint8_t[]> pixels(new uint8_t[size_t(width) * size_t(height) * 4]);
    for (int row = 0; row < height; ++row) {
      // Rows are stored top first; the plane's y points up.
      const int sourceRow = t.d > 0 ? row : height - 1 - row;
      const auto* in = reinterpret_cast<const uint32_t*>(image.row(sourceRow));
      auto* out = reinterpret_cast<uint32_t*>(pixels.get() + size_t(row) * size_t(width) * 4);
      if (t.a > 0) {
        std::memcpy(out, in, size_t(width) * 4);
      } else {
        for (int x = 0; x < width; ++x) out[x] = in[width - 1 - x];
      }
    }
    return Image(width, height, std::ptrdiff_t(width) * 4, std::move(pixels), extent.origin);
  }

  return drawnImage(extent, [&](cairo_t* cr, int, int height) {
    // Device space: x from extent.minX, y down from extent.maxY. The image's own pixel grid
    // likewise runs down from e.maxY.
    cairo_matrix_t toDevice = {1, 0, 0, -1, -extent.minX(), extent.maxY()};
    cairo_matrix_t planeTransform = {t.a, t.b, t.c, t.d, t.tx, t.ty};
    cairo_matrix_t fromImage = {1, 0, 0, -1, e.minX(), e.maxY()};
    cairo_matrix_t m;
    // The first operand applies first: image pixel to plane, through the transform, then to
    // device. For an untransformed 10 x 10 image at the origin, the top edge of the pixels maps to
    // y = 10 and back to device y = 0.
    cairo_matrix_multiply(&m, &fromImage, &planeTransform);
    cairo_matrix_multiply(&m, &m, &toDevice);
    (void)height;
    cairo_set_matrix(cr, &m);
    cairo_surface_t* source = sourceSurface(image);
    // cairo locks the source to the matrix in force here, so cairo_set_matrix has to come first.
    // The pattern keeps its own reference to the surface, so ours can be dropped after the fill.
    cairo_set_source_surface(cr, source, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_rectangle(cr, 0, 0, image.width(), image.height());
    cairo_fill(cr);
    cairo_surface_destroy(source);
  });
}

Image linearGradient(Point point0, const Color& color0, Point point1, const Color& color1,
                     const Rect& extent) {
  return drawnImage(extent, [&](cairo_t* cr, int width, int height) {
    // Plane point (x, y) is device point (x - minX, maxY - y).
    cairo_pattern_t* gradient =
        cairo_pattern_create_linear(point0.x - extent.minX(), extent.maxY() - point0.y,
                                    point1.x - extent.minX(), extent.maxY() - point1.y);
    // Colours go in straight; cairo premultiplies them as it draws.
    cairo_pattern_add_color_stop_rgba(gradient, 0, color0.red, color0.green, color0.blue,
                                      color0.alpha);
    cairo_pattern_add_color_stop_rgba(gradient, 1, color1.red, color1.green, color1.blue,
                                      color1.alpha);
    cairo_pattern_set_extend(gradient, CAIRO_EXTEND_PAD);
    cairo_set_source(cr, gradient);
    cairo_rectangle(cr, 0, 0, width, height);
    cairo_fill(cr);
    cairo_pattern_destroy(gradient);
  });
}

Image sourceOver(const Image& foreground, const Image& background) {
  // A null layer adds nothing, so the other comes back unchanged, sharing its pixels; two null
  // images give a null one.
  if (foreground.isNull()) return background;
  if (background.isNull()) return foreground;
  const Rect f = foreground.extent();
  const Rect b = background.extent();
  const double minX = std::min(f.minX(), b.minX());
  const double minY = std::min(f.minY(), b.minY());
  const double maxX = std::max(f.maxX(), b.maxX());
  const double maxY = std::max(f.maxY(), b.maxY());
  const Rect extent = makeRect(minX, minY, maxX - minX, maxY - minY);
  return drawnImage(extent, [&](cairo_t* cr, int, int) {
    // Background first, because cairo's default operator puts each new layer over the earlier
    // ones.
    for (const Image* layer : {&background, &foreground}) {
      const Rect e = layer->extent();
      cairo_surface_t* source = sourceSurface(*layer);
      // With a union reaching up to y = 20 and a layer up to 15, the layer starts 5 rows down.
      cairo_set_source_surface(cr, source, e.minX() - extent.minX(), extent.maxY() - e.maxY());
      cairo_paint(cr);
      cairo_surface_destroy(source);
    }
  });
}

}  // namespace lv::platform
