#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace lv::platform {

// A picture of 4-byte pixels (B, G, R, A; premultiplied or opaque) in memory.
struct PixelView {
  const uint8_t* pixels = nullptr;
  std::ptrdiff_t bytesPerRow = 0;
  int width = 0;
  int height = 0;
};

struct MutablePixelView {
  uint8_t* pixels = nullptr;
  std::ptrdiff_t bytesPerRow = 0;
  int width = 0;
  int height = 0;
};

// What the fourth byte of a source pixel means.
enum class SourceAlpha {
  premultiplied,  // alpha, the colour bytes premultiplied by it
  ignored,        // undefined (an X image): the picture is opaque and the output's alpha is 255
};

// Resamples a picture of one size to another with high quality: each output pixel is the
// average of the source area it covers where the picture shrinks (no source pixel is skipped,
// so thin lines and text stay), and a linear interpolation where it grows. The four channels
// are treated alike, so premultiplied pixels stay valid.
//
// The weights are worked out once for the pair of sizes; the rows of the output can then be
// made one at a time (the resampler keeps a row's worth of scratch space, so one resampler
// serves one thread).
class Resampler {
 public:
  Resampler(int sourceWidth, int sourceHeight, int width, int height);
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  int sourceWidth() const { return mSourceWidth; }
  int sourceHeight() const { return mSourceHeight; }
  int width() const { return mWidth; }
  int height() const { return mHeight; }

  // Writes output pixels [x0, x1) of output row y, pixel x0 at `out`. `source` has the size the
  // resampler was made for.
  void resampleRow(const PixelView& source, int y, int x0, int x1, uint8_t* out,
                   SourceAlpha alpha = SourceAlpha::premultiplied);

 private:
  struct Plan;
  const int mSourceWidth;
  const int mSourceHeight;
  const int mWidth;
  const int mHeight;
  std::unique_ptr<Plan> mPlan;
};

// Resamples `source` to `width` x `height` (see Resampler).
//
// Only the part of the resampled picture that falls into `destination` is written: output pixel
// (x, y) lands at destination pixel (x + offsetX, y + offsetY), so that a picture larger than
// the destination, or placed partly outside it, is cut instead of resampled whole.
void resamplePixels(const PixelView& source, int width, int height,
                    const MutablePixelView& destination, int offsetX = 0, int offsetY = 0,
                    SourceAlpha alpha = SourceAlpha::premultiplied);

}  // namespace lv::platform
