#include "platform/graphics/canvas.h"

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
  cairo_surface_t* source =
      cairo_image_surface_create_for_data(const_cast<uint8_t*>(image.pixels()), CAIRO_FORMAT_ARGB32,
                                          image.width(), image.height(), int(image.bytesPerRow()));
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
