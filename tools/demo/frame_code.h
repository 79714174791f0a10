#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace lv::demo {

// A 16-bit value painted on the screen as two rows of twelve black or white cells (16 value
// bits, then an 8-bit CRC) inside a black margin of one cell, so that a reader can tell from a
// received frame which screen change it shows, and that other content is not taken for a code. The
// value painted is the time of painting (`codeClockNow`), so the reader needs no other channel to
// measure the latency from the change to the frame.
constexpr int kCodeColumns = 12;
constexpr int kCodeRows = 2;
constexpr int kCodeCells = kCodeColumns * kCodeRows;
using CodeCells = std::array<bool, kCodeCells>;  // row by row; true = white

CodeCells frameCodeCells(uint16_t value);
// The value, or none when the check bits do not match.
std::optional<uint16_t> frameCodeValue(const CodeCells& cells);

// CLOCK_MONOTONIC in milliseconds, modulo 2^16.
uint16_t codeClockNow();
// Milliseconds from a code's time to now (codes wrap after 65.5 s; latencies are far shorter).
unsigned millisecondsSince(uint16_t code);

// Where a code painted on a display lands in a stream frame: the live picture is the display
// scaled with its aspect ratio kept to `zoom` percent of the frame's height, centred.
struct CodePlacement {
  double x = 0, y = 0;  // top-left corner, frame pixels
  double cell = 0;      // cell size, frame pixels
};
CodePlacement placeCode(double displayWidth, double displayHeight, double codeX, double codeY,
                        double cellSize, double zoom, unsigned frameWidth, unsigned frameHeight);

// Reads the code from a packed YUY2 frame (luma at the centre of each cell); none unless the
// margin around it is black and the check bits match.
std::optional<uint16_t> readFrameCode(const uint8_t* yuy2, unsigned frameWidth,
                                      unsigned frameHeight, const CodePlacement& placement);

}  // namespace lv::demo
