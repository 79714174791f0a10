#include "platform/graphics/canvas.h"

#include <cmath>

#include "platform/graphics/resample.h"

namespace lv::platform {

Canvas::Canvas(int width, int height) : mWidth(width), mHeight(height) {
  mSurface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  if (cairo_surface_status(mSurface) != CAIRO_STATUS_SUCCESS) return;
  mContext = cairo_create(mSurface);
}

Canvas::~Canvas() {
  if (mContext) cairo_destroy(mContext);
  if (mSurface) cairo_surface_destroy(mSurface);
}

bool Canvas::isValid() const {
  return mSurface && cairo_surface_status(mSurface) == CAIRO_STATUS_SUCCESS && mContext &&
         cairo_status(mContext) == CAIRO_STATUS_SUCCESS;
}

int Canvas::bytesPerRow() const { return cairo_image_surface_get_stride(mSurface); }

uint8_t* Canvas::pixels() {
  cairo_surface_flush(mSurface);
  return cairo_image_surface_get_data(mSurface);
}

void Canvas::beginDrawing() {
  cairo_save(mContext);
  cairo_identity_matrix(mContext);
  cairo_translate(mContext, 0, mHeight);
  cairo_scale(mContext, 1, -1);
  mYUp = true;
}

void Canvas::endDrawing() {
  cairo_restore(mContext);
  cairo_surface_flush(mSurface);
  mYUp = false;
}

void Canvas::drawImage(const Image& image, const Rect& rect, cairo_filter_t filter) {
  if (image.isNull() || rect.isEmpty()) return;
  if (mQuality == InterpolationQuality::high && drawResampled(image, rect)) return;
  cairo_surface_t* source = cairoSurfaceOf(image);
  cairo_save(mContext);
  if (mYUp) {
    // Image rows run top down: flip them back so that the picture stays upright.
    cairo_translate(mContext, rect.minX(), rect.maxY());
    cairo_scale(mContext, rect.size.width / image.width(), -rect.size.height / image.height());
  } else {
    cairo_translate(mContext, rect.minX(), rect.minY());
    cairo_scale(mContext, rect.size.width / image.width(), rect.size.height / image.height());
  }
  cairo_set_source_surface(mContext, source, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(mContext), filter);
  cairo_pattern_set_extend(cairo_get_source(mContext), CAIRO_EXTEND_PAD);
  cairo_rectangle(mContext, 0, 0, image.width(), image.height());
  cairo_fill(mContext);
  cairo_restore(mContext);
  cairo_surface_destroy(source);
}

namespace {

bool isWhole(double value) { return std::abs(value - std::round(value)) < 1e-6; }

}  // namespace

// False when the drawing state is not a plain one (scaled or rotated), which this path does not
// handle; the caller then falls back to cairo.
bool Canvas::drawResampled(const Image& image, const Rect& rect) {
  const int width = int(std::lround(rect.size.width));
  const int height = int(std::lround(rect.size.height));
  if (width <= 0 || height <= 0) return true;

  // The rectangle in device pixels: origin at the top-left corner, y downwards.
  double x0 = rect.minX(), y0 = rect.minY(), x1 = rect.maxX(), y1 = rect.maxY();
  cairo_user_to_device(mContext, &x0, &y0);
  cairo_user_to_device(mContext, &x1, &y1);
  const double left = std::min(x0, x1);
  const double top = std::min(y0, y1);
  if (std::abs(std::abs(x1 - x0) - rect.size.width) > 1e-6 ||
      std::abs(std::abs(y1 - y0) - rect.size.height) > 1e-6) {
    return false;
  }

  const PixelView source{image.pixels(), image.bytesPerRow(), image.width(), image.height()};
  cairo_surface_flush(mSurface);
  if (image.isOpaque() && isWhole(left) && isWhole(top)) {
    const MutablePixelView canvas{cairo_image_surface_get_data(mSurface), bytesPerRow(), mWidth,
                                  mHeight};
    resamplePixels(source, width, height, canvas, int(std::lround(left)), int(std::lround(top)),
                   SourceAlpha::ignored);
    cairo_surface_mark_dirty(mSurface);
    return true;
  }

  const int stride = width * 4;
  mScratch.resize(size_t(stride) * size_t(height));
  resamplePixels(source, width, height, MutablePixelView{mScratch.data(), stride, width, height}, 0,
                 0, image.isOpaque() ? SourceAlpha::ignored : SourceAlpha::premultiplied);
  cairo_surface_t* resampled = cairo_image_surface_create_for_data(
      mScratch.data(), CAIRO_FORMAT_ARGB32, width, height, stride);
  cairo_save(mContext);
  cairo_identity_matrix(mContext);
  cairo_set_source_surface(mContext, resampled, left, top);
  // At a whole-pixel origin this is a plain copy; at a fraction it shifts the picture.
  cairo_pattern_set_filter(cairo_get_source(mContext), isWhole(left) && isWhole(top)
                                                           ? CAIRO_FILTER_NEAREST
                                                           : CAIRO_FILTER_BILINEAR);
  // The edge pixels extend outwards, so that a half-covered edge pixel is the edge colour at half
  // coverage, not half of it again.
  cairo_pattern_set_extend(cairo_get_source(mContext), CAIRO_EXTEND_PAD);
  cairo_rectangle(mContext, left, top, width, height);
  cairo_fill(mContext);
  cairo_restore(mContext);
  cairo_surface_destroy(resampled);
  return true;
}

void Canvas::fillRect(const Rect& rect, double red, double green, double blue, double alpha) {
  cairo_save(mContext);
  cairo_set_source_rgba(mContext, red, green, blue, alpha);
  cairo_rectangle(mContext, rect.minX(), rect.minY(), rect.size.width, rect.size.height);
  cairo_fill(mContext);
  cairo_restore(mContext);
}

void Canvas::clearRect(const Rect& rect) {
  cairo_save(mContext);
  cairo_set_operator(mContext, CAIRO_OPERATOR_CLEAR);
  cairo_rectangle(mContext, rect.minX(), rect.minY(), rect.size.width, rect.size.height);
  cairo_fill(mContext);
  cairo_restore(mContext);
}

Image Canvas::snapshot() { return Image::copyOf(pixels(), mWidth, mHeight, bytesPerRow()); }

}  // namespace lv::platform
