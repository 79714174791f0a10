#pragma once

#include <cairo.h>

#include <cstdint>

#include "platform/graphics/image.h"

namespace lv::platform {

// A bitmap canvas of premultiplied BGRA pixels backed by a cairo image surface. Its contents
// persist between uses. Drawing happens through cairo on context().
class Canvas {
 public:
  Canvas(int width, int height);
  ~Canvas();
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  // False when the surface or its context could not be created.
  bool isValid() const;

  int width() const { return mWidth; }
  int height() const { return mHeight; }
  int bytesPerRow() const;
  uint8_t* pixels();

  cairo_t* context() { return mContext; }
  cairo_surface_t* surface() { return mSurface; }

  // Saves the drawing state and makes the origin the bottom-left corner, y upwards; the
  // matching endDrawing() restores it. Images drawn with drawImage() stay upright.
  void beginDrawing();
  void endDrawing();

  // Draws `image` scaled into `rect` (in the current drawing coordinates), upright in a y-up
  // state, source-over.
  void drawImage(const Image& image, const Rect& rect, cairo_filter_t filter = CAIRO_FILTER_GOOD);
  void fillRect(const Rect& rect, double red, double green, double blue, double alpha = 1.0);
  void clearRect(const Rect& rect);

  // An image of the canvas as drawn, extent (0, 0, width, height).
  Image snapshot();

 private:
  const int mWidth;
  const int mHeight;
  cairo_surface_t* mSurface = nullptr;
  cairo_t* mContext = nullptr;
  bool mYUp = false;
};

}  // namespace lv::platform
