#include "platform/x11/pixel_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using lv::platform::x11::PixelFormat;

const PixelFormat kDepth30{30, 0x3FF00000, 0xFFC00, 0x3FF};
const PixelFormat kDepth24{24, 0xFF0000, 0xFF00, 0xFF};

TEST(PixelFormat, ConvertsTenBitChannelsToTheirTopEightBits) {
  struct Case {
    uint32_t word;
    uint32_t bgra;
  };
  const std::vector<Case> cases = {
      {0x3FF00000, 0xFFFF0000},  // pure red
      {0x000FFC00, 0xFF00FF00},  // pure green
      {0x000003FF, 0xFF0000FF},  // pure blue
      {0xC0000000, 0xFF000000},  // the two bits above the channels are no colour
      {0x20080200, 0xFF808080},  // 512 of 1023 in each: 128
      {0x1FF7FDFF, 0xFF7F7F7F},  // 511: 127
      {0x00401004, 0xFF010101},  // 4: 1, as 8-bit 1 is shown at depth 30
  };
  for (const Case& c : cases) {
    uint32_t word = c.word;
    lv::platform::x11::convertToBGRA(kDepth30, reinterpret_cast<uint8_t*>(&word), 4, 1, 1);
    EXPECT_EQ(word, c.bgra) << std::hex << c.word;
  }
}

TEST(PixelFormat, WidensNarrowChannelsToTheWholeRange) {
  const PixelFormat narrow{16, 0xF800, 0x7E0, 0x1F};  // five, six and five bits
  uint32_t words[] = {0xF800, 0x07E0, 0x001F, 0x8410};
  lv::platform::x11::convertToBGRA(narrow, reinterpret_cast<uint8_t*>(words), 16, 4, 1);
  EXPECT_EQ(words[0], 0xFFFF0000u);
  EXPECT_EQ(words[1], 0xFF00FF00u);
  EXPECT_EQ(words[2], 0xFF0000FFu);
  EXPECT_EQ(words[3], 0xFF848284u);  // 16 of 31, 32 of 63, 16 of 31
}

TEST(PixelFormat, KnowsWhatItCanRead) {
  EXPECT_TRUE(kDepth24.isBGRA());
  EXPECT_FALSE(kDepth30.isBGRA());
  EXPECT_TRUE(kDepth30.isReadable());
  EXPECT_TRUE((PixelFormat{16, 0xF800, 0x7E0, 0x1F}).isReadable());  // were it 32 bits a pixel
  EXPECT_FALSE((PixelFormat{24, 0xFF0000, 0xFF00, 0}).isReadable());
  EXPECT_FALSE((PixelFormat{24, 0xF0F000, 0xFF00, 0xFF}).isReadable());  // not one run of bits
  EXPECT_FALSE((PixelFormat{24, 0xFFFF00, 0xFF00, 0xFF}).isReadable());  // overlapping
  EXPECT_EQ(kDepth30.describe(), "depth 30 (red 0x3ff00000, green 0xffc00, blue 0x3ff)");
}

}  // namespace
