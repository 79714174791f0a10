#include "frame_code.h"

#include <time.h>

#include <cmath>

#include "LVFrameRenderer/LVScreenCapture.h"

namespace lv::demo {
namespace {

// Each check bit is the parity of one nibble of the value, so that any single misread cell and
// a frame of one colour are rejected.
uint8_t checkBits(uint16_t value) {
  uint8_t bits = 0;
  for (int nibble = 0; nibble < 4; ++nibble) {
    const unsigned part = (value >> (4 * nibble)) & 0xF;
    const unsigned parity = (part ^ (part >> 1) ^ (part >> 2) ^ (part >> 3)) & 1;
    // Inverted, so that an all-black or all-white code does not pass.
    bits |= uint8_t((parity ^ (nibble & 1)) << nibble);
  }
  return bits;
}

}  // namespace

CodeCells frameCodeCells(uint16_t value) {
  CodeCells cells{};
  for (int bit = 0; bit < 16; ++bit) cells[size_t(bit)] = (value >> bit) & 1;
  const uint8_t check = checkBits(value);
  for (int bit = 0; bit < 4; ++bit) cells[size_t(16 + bit)] = (check >> bit) & 1;
  return cells;
}

std::optional<uint16_t> frameCodeValue(const CodeCells& cells) {
  uint16_t value = 0;
  for (int bit = 0; bit < 16; ++bit) value |= uint16_t(cells[size_t(bit)] ? 1u << bit : 0u);
  uint8_t check = 0;
  for (int bit = 0; bit < 4; ++bit) check |= uint8_t(cells[size_t(16 + bit)] ? 1u << bit : 0u);
  if (check != checkBits(value)) return std::nullopt;
  return value;
}

uint16_t codeClockNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t milliseconds = uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000;
  return uint16_t(milliseconds & 0xFFFF);
}

unsigned millisecondsSince(uint16_t code) { return uint16_t(codeClockNow() - code); }

CodePlacement placeCode(double displayWidth, double displayHeight, double codeX, double codeY,
                        double cellSize, double zoom, unsigned frameWidth, unsigned frameHeight) {
  const LVPictureSize picture =
      LVScreenCapturePictureSize(zoom, displayWidth, displayHeight, frameHeight);
  const double scale = double(picture.width) / displayWidth;
  const double left = (double(frameWidth) - double(picture.width)) / 2;
  const double top = (double(frameHeight) - double(picture.height)) / 2;
  return {left + codeX * scale, top + codeY * scale, cellSize * scale};
}

std::optional<uint16_t> readFrameCode(const uint8_t* yuy2, unsigned frameWidth,
                                      unsigned frameHeight, const CodePlacement& placement) {
  CodeCells cells{};
  for (int row = 0; row < kCodeRows; ++row) {
    for (int column = 0; column < kCodeColumns; ++column) {
      const long x = std::lround(placement.x + (column + 0.5) * placement.cell);
      const long y = std::lround(placement.y + (row + 0.5) * placement.cell);
      if (x < 1 || y < 1 || x + 1 >= long(frameWidth) || y + 1 >= long(frameHeight)) {
        return std::nullopt;
      }
      // The mean luma of the 3 x 3 pixels around the centre.
      unsigned sum = 0;
      for (long dy = -1; dy <= 1; ++dy) {
        for (long dx = -1; dx <= 1; ++dx) {
          sum += yuy2[size_t(y + dy) * frameWidth * 2 + size_t(x + dx) * 2];
        }
      }
      cells[size_t(row * kCodeColumns + column)] = sum / 9 >= 128;
    }
  }
  return frameCodeValue(cells);
}

}  // namespace lv::demo
