#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lv::platform {

// Converts BGRA rows (libyuv's ARGB) into YUY2 rows: the bytes of libyuv's ARGBToYUY2, which
// allocates a row buffer on every call, made in one pass where AVX2 is there and through planar
// rows kept here otherwise, so that converting a frame a few rows or rectangles at a time
// allocates nothing. One converter serves one thread.
class Yuy2Converter {
 public:
  // For rows of up to `width` pixels.
  explicit Yuy2Converter(int width);

  // `width` x `height` pixels from `bgra` to `yuy2`; an odd width ends in a pair of its own.
  void convert(const uint8_t* bgra, std::ptrdiff_t bgraBytesPerRow, uint8_t* yuy2,
               std::ptrdiff_t yuy2BytesPerRow, int width, int height);

 private:
  // Through libyuv's planar rows.
  void convertRows(const uint8_t* bgra, std::ptrdiff_t bgraBytesPerRow, uint8_t* yuy2,
                   std::ptrdiff_t yuy2BytesPerRow, int width, int height);

  static constexpr int kRows = 8;  // converted at once: 20 KB of planar rows at 1280
  const int mWidth;
  std::vector<uint8_t> mY, mU, mV;
};

}  // namespace lv::platform
