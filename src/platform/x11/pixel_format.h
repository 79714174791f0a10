#pragma once

// Internal to the X11 backend: how the server's 32-bit pixels hold their colours, and their
// conversion to the B, G, R, A bytes that the rest of the system reads.

#include <cstddef>
#include <cstdint>
#include <string>

namespace lv::platform::x11 {

// A TrueColor format of 32 bits per pixel, in little-endian words: where each colour channel
// lies. Depth 24 (and 32, with alpha in the top byte) has 8 bits a channel at 16, 8 and 0;
// depth 30 has 10 bits a channel at 20, 10 and 0.
struct PixelFormat {
  uint8_t depth = 0;
  uint32_t redMask = 0;
  uint32_t greenMask = 0;
  uint32_t blueMask = 0;

  // Already B, G, R bytes of 8 bits each: nothing to convert.
  bool isBGRA() const { return redMask == 0xFF0000 && greenMask == 0xFF00 && blueMask == 0xFF; }
  // Each mask one run of 1 to 16 bits, none overlapping: what convertToBGRA can read.
  bool isReadable() const;
  // "depth 30 (red 0x3ff00000, green 0xffc00, blue 0x3ff)", for log lines.
  std::string describe() const;
};

// Rewrites rows of 32-bit pixels of `format` in place as B, G, R and an opaque fourth byte,
// each channel scaled to 8 bits (wider channels keep their top 8 bits).
void convertToBGRA(const PixelFormat& format, uint8_t* rows, std::ptrdiff_t bytesPerRow, int width,
                   int height);

}  // namespace lv::platform::x11
