/*
 * Draws images and rectangles into a cairo surface in memory. At high quality drawImage() tries
 * the resampler first and lets cairo scale only when the drawing state rules that out. Both
 * resampling entries meet in the drawResampled() that takes a plan: it writes opaque pictures at
 * whole-pixel positions straight into the surface's bytes and sends others through a scratch
 * buffer that cairo composes. Between beginDrawing() and endDrawing() the y axis points up, which
 * mYUp records for drawImage().
 */
#include "platform/graphics/canvas.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/graphics/resample.h"

namespace lv::platform {

Canvas::Canvas(int width, int height) : mWidth(width), mHeight(height) {
  mSurface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  // Cairo reports failure through the status of the surface, not a null pointer, so callers need
  // isValid() before they draw.
  if (cairo_surface_status(mSurface) != CAIRO_STATUS_SUCCESS) return;
  mContext = cairo_create(mSurface);
}

Canvas::~Canvas() {
  // This surface only borrows the bytes of mScratch, which are still there because members are
  // destroyed after this body.
  if (mScratchSurface) cairo_surface_destroy(mScratchSurface);
  if (mContext) cairo_destroy(mContext);
  if (mSurface) cairo_surface_destroy(mSurface);
}

bool Canvas::isValid() const {
  return mSurface && cairo_surface_status(mSurface) == CAIRO_STATUS_SUCCESS && mContext &&
         cairo_status(mContext) == CAIRO_STATUS_SUCCESS;
}

int Canvas::bytesPerRow() const { return cairo_image_surface_get_stride(mSurface); }

uint8_t* Canvas::pixels() {
  // Cairo may hold drawing back; the flush brings it into the bytes before they are read.
  cairo_surface_flush(mSurface);
  return cairo_image_surface_get_data(mSurface);
}

void Canvas::beginDrawing() {
  cairo_save(mContext);
  cairo_identity_matrix(mContext);
  // Together with the scale this maps y to mHeight - y: on a canvas 100 high, y = 10 lands 90
  // pixels below the top.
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
  // The resampler takes no `filter`; that argument counts only on the cairo path below.
  if (mQuality == InterpolationQuality::high && drawResampled(image, rect)) return;
  cairo_surface_t* source = cairoSurfaceOf(image);
  cairo_save(mContext);
  if (mYUp) {
    // Image rows run top down: flip them back so that the picture stays upright.
    cairo_translate(mContext, rect.minX(), rect.maxY());
    // With 50 image rows in a rectangle from y = 10 to 110 the scale is -2: row 0 lies at 110, the
    // upper edge, and the last row ends at 10.
    cairo_scale(mContext, rect.size.width / image.width(), -rect.size.height / image.height());
  } else {
    cairo_translate(mContext, rect.minX(), rect.minY());
    cairo_scale(mContext, rect.size.width / image.width(), rect.size.height / image.height());
  }
  cairo_set_source_surface(mContext, source, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(mContext), filter);
  // Samples beyond the border repeat the edge pixels; transparent ones would make the picture's
  // rim fade.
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
  // A side below half a pixel rounds to 0: nothing is drawn, and true keeps the caller from
  // falling back to cairo.
  if (width <= 0 || height <= 0) return true;
  Resampler plan(image.width(), image.height(), width, height);
  return drawResampled(image, plan, rect, rect);
}

void Canvas::drawResampledPart(const Image& image, Resampler& plan, const Rect& picture,
                               const Rect& part) {
  if (image.isNull() || picture.isEmpty() || part.isEmpty()) return;
  if (drawResampled(image, plan, picture, part)) return;
  // A drawing state the resampler does not handle: cairo draws the picture, cut to the part.
  cairo_save(mContext);
  cairo_rectangle(mContext, part.minX(), part.minY(), part.size.width, part.size.height);
  cairo_clip(mContext);
  // At high quality drawImage() would build a new plan and try the resampler again.
  const InterpolationQuality quality = std::exchange(mQuality, InterpolationQuality::standard);
  drawImage(image, picture);
  mQuality = quality;
  cairo_restore(mContext);
}

namespace {

// A rectangle's top-left corner in device pixels (origin at the top left, y downwards); false
// when the drawing state scales or rotates it.
bool deviceCorner(cairo_t* context, const Rect& rect, double& left, double& top) {
  double x0 = rect.minX(), y0 = rect.minY(), x1 = rect.maxX(), y1 = rect.maxY();
  cairo_user_to_device(context, &x0, &y0);
  // Opposite corners are converted and the smaller values taken, since a y-up state swaps top and
  // bottom: on a canvas 100 high, y from 10 to 40 becomes 90 and 60, so the top is 60.
  cairo_user_to_device(context, &x1, &y1);
  left = std::min(x0, x1);
  top = std::min(y0, y1);
  return std::abs(std::abs(x1 - x0) - rect.size.width) <= 1e-6 &&
         std::abs(std::abs(y1 - y0) - rect.size.height) <= 1e-6;
}

}  // namespace

bool Canvas::drawResampled(const Image& image, Resampler& plan, const Rect& picture,
                           const Rect& part) {
  const int width = plan.width();
  const int height = plan.height();
  // A plan serves just one pair of source and target sizes; a picture 300.4 wide still fits a plan
  // of 300.
  if (image.width() != plan.sourceWidth() || image.height() != plan.sourceHeight() ||
      int(std::lround(picture.size.width)) != width ||
      int(std::lround(picture.size.height)) != height) {
    return false;
  }
  double left = 0, top = 0, partLeft = 0, partTop = 0;
  if (!deviceCorner(mContext, picture, left, top) ||
      !deviceCorner(mContext, part, partLeft, partTop)) {
    return false;
  }
  // The part's columns and rows of the picture.
  const int sx = int(std::lround(partLeft - left));
  const int sy = int(std::lround(partTop - top));
  // A picture at 10 with a part at 60, 80 wide, gives columns 50 to 130. A part that starts before
  // the picture has a negative sx, cut to 0 here.
  const int x0 = std::max(0, sx);
  const int y0 = std::max(0, sy);
  const int x1 = std::min(width, sx + int(std::lround(part.size.width)));
  const int y1 = std::min(height, sy + int(std::lround(part.size.height)));
  // The part misses the picture: nothing to draw counts as done, not as a reason to fall back.
  if (x0 >= x1 || y0 >= y1) return true;

  const PixelView source{image.pixels(), image.bytesPerRow(), image.width(), image.height()};
  cairo_surface_flush(mSurface);
  // Opaque pixels replace what lies beneath, and at whole positions each falls on exactly one
  // canvas pixel, so no blending is needed.
  if (image.isOpaque() && isWhole(left) && isWhole(top)) {
    // Straight into the canvas, cut at its edges.
    const int offsetX = int(std::lround(left));
    const int offsetY = int(std::lround(top));
    // With offsetX = -30 the first 30 columns lie left of the canvas, so cx0 is at least 30; on a
    // canvas 100 wide cx1 is at most 130.
    const int cx0 = std::max(x0, -offsetX);
    const int cx1 = std::min(x1, mWidth - offsetX);
    uint8_t* pixels = cairo_image_surface_get_data(mSurface);
    for (int y = std::max(y0, -offsetY); y < std::min(y1, mHeight - offsetY); ++y) {
      plan.resampleRow(
          source, y, cx0, cx1,
          pixels + std::ptrdiff_t(y + offsetY) * bytesPerRow() + std::ptrdiff_t(cx0 + offsetX) * 4,
          SourceAlpha::ignored);
    }
    // Tells cairo that the bytes changed behind its back, so that it drops anything it cached from
    // them.
    cairo_surface_mark_dirty(mSurface);
    return true;
  }

  const int partWidth = x1 - x0;
  const int partHeight = y1 - y0;
  const int stride = partWidth * 4;
  // May move the buffer, so the surface over it is fetched only afterwards, once the rows are
  // written.
  mScratch.resize(size_t(stride) * size_t(partHeight));
  for (int y = y0; y < y1; ++y) {
    plan.resampleRow(source, y, x0, x1, mScratch.data() + size_t(y - y0) * size_t(stride),
                     image.isOpaque() ? SourceAlpha::ignored : SourceAlpha::premultiplied);
  }
  cairo_surface_t* resampled = scratchSurface(partWidth, partHeight);
  // The part keeps the picture's fraction: left = 10.5 and x0 = 4 give 14.5.
  const double partX = left + x0;
  const double partY = top + y0;
  cairo_save(mContext);
  // partX and partY are device pixels already; the y-up matrix would flip them a second time.
  cairo_identity_matrix(mContext);
  cairo_set_source_surface(mContext, resampled, partX, partY);
  // At a whole-pixel origin this is a plain copy; at a fraction it shifts the picture.
  cairo_pattern_set_filter(cairo_get_source(mContext), isWhole(left) && isWhole(top)
                                                           ? CAIRO_FILTER_NEAREST
                                                           : CAIRO_FILTER_BILINEAR);
  // The edge pixels extend outwards, so that a half-covered edge pixel is the edge colour at half
  // coverage, not half of it again.
  cairo_pattern_set_extend(cairo_get_source(mContext), CAIRO_EXTEND_PAD);
  cairo_rectangle(mContext, partX, partY, partWidth, partHeight);
  cairo_fill(mContext);
  cairo_restore(mContext);
  return true;
}

cairo_surface_t* Canvas::scratchSurface(int width, int height) {
  // The surface is reused only while it still describes this buffer: growing mScratch can change
  // the address, and a smaller part keeps the address but changes the size.
  if (!mScratchSurface || cairo_image_surface_get_data(mScratchSurface) != mScratch.data() ||
      cairo_image_surface_get_width(mScratchSurface) != width ||
      cairo_image_surface_get_height(mScratchSurface) != height) {
    if (mScratchSurface) cairo_surface_destroy(mScratchSurface);
    mScratchSurface = cairo_image_surface_create_for_data(mScratch.data(), CAIRO_FORMAT_ARGB32,
                                                          width, height, width * 4);
  }
  // Written anew since cairo last read it.
  cairo_surface_mark_dirty(mScratchSurface);
  return mScratchSurface;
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
  // Sets the pixels to transparent; filling with alpha 0 under the default operator would leave
  // them as they were.
  cairo_set_operator(mContext, CAIRO_OPERATOR_CLEAR);
  cairo_rectangle(mContext, rect.minX(), rect.minY(), rect.size.width, rect.size.height);
  cairo_fill(mContext);
  cairo_restore(mContext);
}

// Goes through pixels() for its flush, so that the image includes the latest drawing.
Image Canvas::snapshot() { return Image::copyOf(pixels(), mWidth, mHeight, bytesPerRow()); }

}  // namespace lv::platform
