#pragma once

#include <cstdint>

namespace lv::testing {

struct Yuv {
  int y, u, v;
};

// What the frame conversion makes of a uniform 0xRRGGBB colour, its channels scaled by
// `brightness`: libyuv's own answer, so that expectations follow its rounding.
Yuv yuvOf(uint32_t rgb, double brightness = 1.0);

}  // namespace lv::testing
