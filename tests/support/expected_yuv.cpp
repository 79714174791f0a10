/*
 * Converts a two-pixel row of one colour with libyuv and reads back its first luma and shared
 * chroma.
 */
#include "expected_yuv.h"

#include <libyuv/convert_from_argb.h>

namespace lv::testing {

Yuv yuvOf(uint32_t rgb, double brightness) {
  // Adding 0.5 rounds to nearest: 0xFF at brightness 0.5 is 127.5, stored as 128.
  auto channel = [&](int shift) { return uint8_t(((rgb >> shift) & 0xFF) * brightness + 0.5); };
  const uint8_t bgra[8] = {channel(0), channel(8), channel(16), 255,
                           channel(0), channel(8), channel(16), 255};
  uint8_t yuy2[4];
  libyuv::ARGBToYUY2(bgra, 8, yuy2, 4, 2, 1);
  return {yuy2[0], yuy2[1], yuy2[3]};
}

}  // namespace lv::testing
