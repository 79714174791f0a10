#pragma once

#include <cstddef>
#include <cstdint>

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

// Resamples `source` to `width` x `height` with high quality: each output pixel is the average
// of the source area it covers where the picture shrinks (no source pixel is skipped, so thin
// lines and text stay), and a linear interpolation where it grows. The four channels are
// treated alike, so premultiplied pixels stay valid.
//
// Only the part of the resampled picture that falls into `destination` is written: output pixel
// (x, y) lands at destination pixel (x + offsetX, y + offsetY), so that a picture larger than
// the destination, or placed partly outside it, is cut instead of resampled whole.
void resamplePixels(const PixelView& source, int width, int height,
                    const MutablePixelView& destination, int offsetX = 0, int offsetY = 0);

}  // namespace lv::platform
