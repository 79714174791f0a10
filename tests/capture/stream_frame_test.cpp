// The frame steps both X11 streams share, on their own: the rows a read without shared pixmaps
// takes, and the pointer's image as XFIXES gives it.

#include "platform/x11/stream_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

namespace {

using lv::platform::Box;
using Bands = std::vector<std::pair<int, int>>;

TEST(StreamFrame, ChangedBoxesBecomeSortedRowBandsThatDoNotOverlap) {
  struct Case {
    const char* name;
    std::vector<Box> boxes;
    Bands bands;
  };
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"one", {{5, 10, 20, 4}}, {{10, 14}}},
      {"two apart, given bottom first", {{0, 50, 8, 10}, {3, 2, 4, 6}}, {{2, 8}, {50, 60}}},
      {"overlapping", {{0, 0, 4, 10}, {9, 5, 4, 10}}, {{0, 15}}},
      {"touching", {{0, 0, 4, 10}, {9, 10, 4, 5}}, {{0, 15}}},
      {"one inside another", {{0, 0, 4, 30}, {1, 10, 2, 2}, {0, 40, 1, 1}}, {{0, 30}, {40, 41}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bands bands = {{99, 100}};  // what a frame before left
    lv::platform::x11::mergeRowBands(c.boxes, bands);
    EXPECT_EQ(bands, c.bands);
  }
}

TEST(StreamFrame, ThePointersImageKeepsItsSizeHotSpotAndPixels) {
  constexpr int kWidth = 3, kHeight = 2;
  const uint32_t pixels[kWidth * kHeight] = {1, 2, 3, 4, 5, 6};
  // The reply as it comes from the server: the header, then the pixels.
  std::vector<uint8_t> bytes(sizeof(xcb_xfixes_get_cursor_image_reply_t) + sizeof(pixels));
  xcb_xfixes_get_cursor_image_reply_t reply{};
  reply.width = kWidth;
  reply.height = kHeight;
  reply.xhot = 2;
  reply.yhot = 1;
  std::memcpy(bytes.data(), &reply, sizeof(reply));
  std::memcpy(bytes.data() + sizeof(reply), pixels, sizeof(pixels));

  const lv::platform::CursorImage image = lv::platform::x11::cursorImageOf(
      *reinterpret_cast<const xcb_xfixes_get_cursor_image_reply_t*>(bytes.data()));
  EXPECT_EQ(image.width, kWidth);
  EXPECT_EQ(image.height, kHeight);
  EXPECT_EQ(image.hotX, 2);
  EXPECT_EQ(image.hotY, 1);
  EXPECT_EQ(image.pixels, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
}

}  // namespace
