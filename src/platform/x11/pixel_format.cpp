#include "platform/x11/pixel_format.h"

#include <bit>
#include <cstdio>

namespace lv::platform::x11 {
namespace {

// A channel's place in the word and its width in bits.
struct Channel {
  int shift = 0;
  int bits = 0;
  explicit Channel(uint32_t mask) : shift(std::countr_zero(mask)), bits(std::popcount(mask)) {}
  bool isRun(uint32_t mask) const {
    return mask != 0 && bits <= 16 && (mask >> shift) == (1u << bits) - 1;
  }
  // The value scaled to 8 bits: its top bits, or for narrow channels its bits repeated.
  uint32_t to8(uint32_t word) const {
    const uint32_t value = (word >> shift) & ((1u << bits) - 1);
    if (bits >= 8) return value >> (bits - 8);
    return (value * 255 + ((1u << bits) - 1) / 2) / ((1u << bits) - 1);
  }
};

}  // namespace

bool PixelFormat::isReadable() const {
  const uint32_t masks[] = {redMask, greenMask, blueMask};
  for (uint32_t mask : masks) {
    if (!Channel(mask).isRun(mask)) return false;
  }
  return (redMask & greenMask) == 0 && (redMask & blueMask) == 0 && (greenMask & blueMask) == 0;
}

std::string PixelFormat::describe() const {
  char text[96];
  std::snprintf(text, sizeof text, "depth %u (red 0x%x, green 0x%x, blue 0x%x)", unsigned(depth),
                redMask, greenMask, blueMask);
  return text;
}

void convertToBGRA(const PixelFormat& format, uint8_t* rows, std::ptrdiff_t bytesPerRow, int width,
                   int height) {
  const Channel red(format.redMask), green(format.greenMask), blue(format.blueMask);
  const bool wide = red.bits >= 8 && green.bits >= 8 && blue.bits >= 8;
  // Wide channels: one shift and mask each, the same for every pixel, which vectorises.
  const int redShift = red.shift + red.bits - 8;
  const int greenShift = green.shift + green.bits - 8;
  const int blueShift = blue.shift + blue.bits - 8;
  for (int row = 0; row < height; ++row) {
    auto* words = reinterpret_cast<uint32_t*>(rows + row * bytesPerRow);
    if (wide) {
      for (int x = 0; x < width; ++x) {
        const uint32_t word = words[x];
        words[x] = 0xFF000000u | ((word >> redShift) & 0xFF) << 16 |
                   ((word >> greenShift) & 0xFF) << 8 | ((word >> blueShift) & 0xFF);
      }
      continue;
    }
    for (int x = 0; x < width; ++x) {
      const uint32_t word = words[x];
      words[x] = 0xFF000000u | red.to8(word) << 16 | green.to8(word) << 8 | blue.to8(word);
    }
  }
}

}  // namespace lv::platform::x11
