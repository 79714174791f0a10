// The frame code the demo and the whole-program benchmark read latencies from: what is painted
// is read back from a frame, and what is not a whole code is never taken for one.
#include "frame_code.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace lv::demo {
namespace {

constexpr unsigned kWidth = 1280, kHeight = 720;

// A YUY2 frame of one grey, with luma set per pixel by `paint`.
struct Frame {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(size_t(kWidth) * kHeight * 2, 100);
  void fillLuma(double x, double y, double w, double h, uint8_t luma) {
    for (long row = std::lround(y); row < std::lround(y + h); ++row) {
      for (long column = std::lround(x); column < std::lround(x + w); ++column) {
        bytes[size_t(row) * kWidth * 2 + size_t(column) * 2] = luma;
      }
    }
  }
  // The cells of `cells` with their black margin, as the painter draws them, already scaled.
  void paint(const CodeCells& cells, const CodePlacement& at) {
    fillLuma(at.x - at.cell, at.y - at.cell, at.cell * (kCodeColumns + 2),
             at.cell * (kCodeRows + 2), 16);
    for (int row = 0; row < kCodeRows; ++row) {
      for (int column = 0; column < kCodeColumns; ++column) {
        if (cells[size_t(row * kCodeColumns + column)]) {
          fillLuma(at.x + column * at.cell, at.y + row * at.cell, at.cell, at.cell, 235);
        }
      }
    }
  }
  std::optional<uint16_t> read(const CodePlacement& at) const {
    return readFrameCode(bytes.data(), kWidth, kHeight, at);
  }
};

// A 24-pixel code at (48, 72) on a 1920 x 1080 display, in a frame at zoom 95: 15.2-pixel cells.
const CodePlacement kPlace = placeCode(1920, 1080, 48, 72, 24, 95, kWidth, kHeight);

TEST(FrameCode, PlacedWhereTheZoomedPictureShowsIt) {
  // 1920 x 1080 at 95 % of 720 rows: 1216 x 684, centred at (32, 18); scale 0.6333.
  EXPECT_NEAR(kPlace.x, 32 + 48 * 1216.0 / 1920, 0.01);
  EXPECT_NEAR(kPlace.y, 18 + 72 * 1216.0 / 1920, 0.01);
  EXPECT_NEAR(kPlace.cell, 24 * 1216.0 / 1920, 0.01);
}

TEST(FrameCode, ValuesPaintedAreReadBack) {
  for (const uint16_t value : {0, 1, 0x8000, 0x1234, 0xABCD, 0xFFFE, 0xFFFF}) {
    Frame frame;
    frame.paint(frameCodeCells(value), kPlace);
    EXPECT_EQ(frame.read(kPlace), std::optional<uint16_t>(value)) << "value " << value;
  }
}

TEST(FrameCode, NothingButAWholeCodeIsTakenForOne) {
  Frame plain;
  EXPECT_EQ(plain.read(kPlace), std::nullopt) << "grey, no margin";
  CodeCells none{}, all{};
  all.fill(true);
  Frame black, white;
  black.paint(none, kPlace);
  white.paint(all, kPlace);
  EXPECT_EQ(black.read(kPlace), std::nullopt) << "a black margin with black cells";
  EXPECT_EQ(white.read(kPlace), std::nullopt) << "a black margin with white cells";

  // Any one cell misread.
  const CodeCells cells = frameCodeCells(0x5A3C);
  for (int cell = 0; cell < kCodeCells; ++cell) {
    CodeCells flipped = cells;
    flipped[size_t(cell)] = !flipped[size_t(cell)];
    EXPECT_EQ(frameCodeValue(flipped), std::nullopt) << "cell " << cell << " flipped";
  }
  // A code without its margin (other content around the place looked at).
  Frame unframed;
  unframed.paint(cells, kPlace);
  unframed.fillLuma(kPlace.x - kPlace.cell, kPlace.y - kPlace.cell, kPlace.cell, kPlace.cell, 200);
  EXPECT_EQ(unframed.read(kPlace), std::nullopt);
  // The code read at another display's place.
  Frame moved;
  moved.paint(cells, kPlace);
  const CodePlacement elsewhere = placeCode(1440, 900, 40, 60, 20, 95, kWidth, kHeight);
  EXPECT_EQ(moved.read(elsewhere), std::nullopt);
}

TEST(FrameCode, LatencyAcrossTheClockWrap) {
  const uint16_t now = codeClockNow();
  EXPECT_LT(millisecondsSince(now), 1000u);
  EXPECT_GE(millisecondsSince(uint16_t(now - 40)), 40u);
  EXPECT_LT(millisecondsSince(uint16_t(now - 40)), 1040u);
}

}  // namespace
}  // namespace lv::demo
