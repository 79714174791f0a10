/*
 * Turns a 16-bit clock value into black and white cells and reads it back from a video frame. The
 * painter takes codeClockNow() through frameCodeCells(); the reader uses placeCode() once per
 * layout, then readFrameCode() on each frame and millisecondsSince() on the result. Both ends
 * share checkBits() and the bit order, so a change to either must reach painter and reader
 * together. The times compare only on one machine, since the monotonic clock is local to it.
 */
#include "frame_code.h"

#include <time.h>

#include <cmath>

#include "LVFrameRenderer/LVScreenCapture.h"

namespace lv::demo {
namespace {

// CRC-8 (polynomial 0x07) of the value, started at 0xFF so that an all-black code does not pass.
uint8_t checkBits(uint16_t value) {
  // Value 0 yields 0xD7 and value 0xFFFF yields 0xF3, so neither 24 black nor 24 white cells form
  // a valid code.
  uint8_t crc = 0xFF;
  for (const uint8_t byte : {uint8_t(value & 0xFF), uint8_t(value >> 8)}) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = uint8_t(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

constexpr int kCheckBits = kCodeCells - 16;
// checkBits() returns eight bits, so a new grid size must still leave exactly eight cells after
// the value.
static_assert(kCheckBits == 8);

// The mean luma of the 3 x 3 pixels around a point, or none outside the frame.
std::optional<unsigned> lumaAt(const uint8_t* yuy2, unsigned width, unsigned height, double px,
                               double py) {
  const long x = std::lround(px), y = std::lround(py);
  // The whole 3 x 3 block must lie inside the frame, so points on its outermost pixels give none.
  if (x < 1 || y < 1 || x + 1 >= long(width) || y + 1 >= long(height)) return std::nullopt;
  unsigned sum = 0;
  for (long dy = -1; dy <= 1; ++dy) {
    // YUY2 has two bytes per pixel with luma in the even ones, and rows are taken as unpadded: in
    // a frame 1280 wide, pixel (10, 2) is at byte 5140.
    for (long dx = -1; dx <= 1; ++dx) sum += yuy2[size_t(y + dy) * width * 2 + size_t(x + dx) * 2];
  }
  return sum / 9;
}

}  // namespace

CodeCells frameCodeCells(uint16_t value) {
  CodeCells cells{};
  // The lowest bit comes first, in the top left cell.
  for (int bit = 0; bit < 16; ++bit) cells[size_t(bit)] = (value >> bit) & 1;
  const uint8_t check = checkBits(value);
  for (int bit = 0; bit < kCheckBits; ++bit) cells[size_t(16 + bit)] = (check >> bit) & 1;
  return cells;
}

std::optional<uint16_t> frameCodeValue(const CodeCells& cells) {
  uint16_t value = 0;
  for (int bit = 0; bit < 16; ++bit) value |= uint16_t(cells[size_t(bit)] ? 1u << bit : 0u);
  uint8_t check = 0;
  for (int bit = 0; bit < kCheckBits; ++bit) {
    check |= uint8_t(cells[size_t(16 + bit)] ? 1u << bit : 0u);
  }
  if (check != checkBits(value)) return std::nullopt;
  return value;
}

uint16_t codeClockNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t milliseconds = uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000;
  return uint16_t(milliseconds & 0xFFFF);
}

// The cast keeps the difference modulo 65536, so a wrap does no harm: code 65500 read at clock 20
// gives 56 ms.
unsigned millisecondsSince(uint16_t code) { return uint16_t(codeClockNow() - code); }

CodePlacement placeCode(double displayWidth, double displayHeight, double codeX, double codeY,
                        double cellSize, double zoom, unsigned frameWidth, unsigned frameHeight) {
  const LVPictureSize picture =
      LVScreenCapturePictureSize(zoom, displayWidth, displayHeight, frameHeight);
  // One scale serves both axes because the aspect ratio is kept. A 1920 x 1080 display shown as
  // 1216 x 684 in a 1280 x 720 frame has scale 0.633, left 32 and top 18.
  const double scale = double(picture.width) / displayWidth;
  const double left = (double(frameWidth) - double(picture.width)) / 2;
  const double top = (double(frameHeight) - double(picture.height)) / 2;
  return {left + codeX * scale, top + codeY * scale, cellSize * scale};
}

std::optional<uint16_t> readFrameCode(const uint8_t* yuy2, unsigned frameWidth,
                                      unsigned frameHeight, const CodePlacement& placement) {
  auto luma = [&](int column, int row) {
    // Half a cell is added to hit the centre, away from edges blurred by scaling. Cells under 3
    // frame pixels would mix with their neighbours in the average.
    return lumaAt(yuy2, frameWidth, frameHeight, placement.x + (column + 0.5) * placement.cell,
                  placement.y + (row + 0.5) * placement.cell);
  };
  // The margin: the cells around the code, all black.
  for (int column = -1; column <= kCodeColumns; ++column) {
    for (int row : {-1, kCodeRows}) {
      const auto value = luma(column, row);
      if (!value || *value >= 64) return std::nullopt;
    }
  }
  for (int row = 0; row < kCodeRows; ++row) {
    for (int column : {-1, kCodeColumns}) {
      const auto value = luma(column, row);
      if (!value || *value >= 64) return std::nullopt;
    }
  }
  CodeCells cells{};
  for (int row = 0; row < kCodeRows; ++row) {
    for (int column = 0; column < kCodeColumns; ++column) {
      const auto value = luma(column, row);
      if (!value) return std::nullopt;
      // The margin must be darker than 64, but here anything below 128 counts as black; a misread
      // cell is left to the check bits.
      cells[size_t(row * kCodeColumns + column)] = *value >= 128;
    }
  }
  return frameCodeValue(cells);
}

}  // namespace lv::demo
