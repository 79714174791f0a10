#pragma once

#include <cairo.h>

#include <cstdint>
#include <vector>

#include "platform/graphics/image.h"

namespace lv::platform {

class Resampler;

// How drawImage resamples a picture drawn at another size.
enum class InterpolationQuality {
  standard,  // cairo's own filter, as drawImage is asked
  high,      // area averaging (no source pixel skipped); see resamplePixels
};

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
  // state, source-over. With high interpolation quality the picture is resampled to the whole
  // pixel size of `rect` and placed at its origin, also at a fraction of a pixel (the edges
  // then blend with what lies beneath); an opaque image at a whole-pixel origin is written
  // straight into the canvas. The filter applies to standard quality only.
  void drawImage(const Image& image, const Rect& rect, cairo_filter_t filter = CAIRO_FILTER_GOOD);
  // Draws the part `part` of the picture that `plan` resamples `image` into, placed at `picture`
  // (both in the current drawing coordinates; `part` lies on the picture's pixel grid): the
  // pixels drawImage(image, picture) at high quality draws there, from one plan however many
  // parts are drawn. At a fraction of a pixel the part's edges blend with what lies beneath, as
  // a picture of the part's size would.
  void drawResampledPart(const Image& image, Resampler& plan, const Rect& picture,
                         const Rect& part);
  void setInterpolationQuality(InterpolationQuality quality) { mQuality = quality; }
  InterpolationQuality interpolationQuality() const { return mQuality; }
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
  InterpolationQuality mQuality = InterpolationQuality::standard;
  std::vector<uint8_t> mScratch;               // resampled pictures awaiting compositing
  cairo_surface_t* mScratchSurface = nullptr;  // over mScratch, kept while its size is the same

  bool drawResampled(const Image& image, const Rect& rect);
  bool drawResampled(const Image& image, Resampler& plan, const Rect& picture, const Rect& part);
  cairo_surface_t* scratchSurface(int width, int height);
};

}  // namespace lv::platform
