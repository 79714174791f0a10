/*
 * Turns BGRA into YUY2 strip by strip: each strip is split into planar 4:2:2 in the member
 * buffers, then packed into the output before the next overwrites them.
 */
#include "platform/graphics/yuy2_converter.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>

#include <algorithm>

namespace lv::platform {

// Chroma rounds up: width 5 gives 40 bytes of Y and 24 each of U and V.
Yuy2Converter::Yuy2Converter(int width)
    : mWidth(std::max(width, 0)),
      mY(size_t(mWidth) * kRows),
      mU(size_t((mWidth + 1) / 2) * kRows),
      mV(mU.size()) {}

void Yuy2Converter::convert(const uint8_t* bgra, std::ptrdiff_t bgraBytesPerRow, uint8_t* yuy2,
                            std::ptrdiff_t yuy2BytesPerRow, int width, int height) {
  // A wider row would overrun the planes, so nothing is written.
  if (width <= 0 || width > mWidth) return;
  const int half = (width + 1) / 2;
  for (int row = 0; row < height; row += kRows) {
    // Height 20 runs as 8, 8 and 4 rows.
    const int rows = std::min(kRows, height - row);
    libyuv::ARGBToI422(bgra + row * bgraBytesPerRow, int(bgraBytesPerRow), mY.data(), width,
                       mU.data(), half, mV.data(), half, width, rows);
    libyuv::I422ToYUY2(mY.data(), width, mU.data(), half, mV.data(), half,
                       yuy2 + row * yuy2BytesPerRow, int(yuy2BytesPerRow), width, rows);
  }
}

}  // namespace lv::platform
