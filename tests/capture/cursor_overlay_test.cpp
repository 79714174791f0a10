#include "platform/display/cursor_overlay.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using lv::platform::Box;
using lv::platform::CursorImage;
using lv::platform::CursorOverlay;

constexpr int kWidth = 12;
constexpr int kHeight = 8;
constexpr std::ptrdiff_t kStride = kWidth * 4;
const Box kBounds{0, 0, kWidth, kHeight};

// A screen image of one grey, BGRA.
struct Screen {
  explicit Screen(uint8_t grey = 0x80) : bytes(size_t(kStride) * kHeight) { fill(grey); }
  void fill(uint8_t grey) {
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = i % 4 == 3 ? 0xFF : grey;
  }
  uint32_t at(int x, int y) const {
    const uint8_t* p = bytes.data() + y * kStride + x * 4;
    return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
  }
  std::vector<uint8_t> bytes;
};

// 3 x 2 with the hot spot at its top-left pixel: half-transparent black, opaque white, and
// fully transparent pixels.
CursorImage pointer() {
  return CursorImage{3, 2, 0, 0, {0x80000000, 0xFFFFFFFF, 0x00000000, 0x80000000, 0x80000000, 0}};
}

// Half-transparent black over grey 0x80, blended once: 0x80 x 127 / 255.
constexpr uint32_t kShadow = 0xFF3F3F3F;
constexpr uint32_t kGrey = 0xFF808080;

TEST(CursorOverlay, ARestingPointerIsOneBlendOverTheScreenHoweverOftenItIsDrawn) {
  Screen screen;
  CursorOverlay overlay;
  overlay.setImage(pointer());
  overlay.setHotSpot(std::pair{4, 3});
  for (int frame = 0; frame < 30; ++frame) {
    overlay.restore(screen.bytes.data(), kStride);
    overlay.draw(screen.bytes.data(), kStride, kBounds);
    ASSERT_EQ(screen.at(4, 3), kShadow) << "frame " << frame;
    ASSERT_EQ(screen.at(5, 3), 0xFFFFFFFFu);
    ASSERT_EQ(screen.at(6, 3), kGrey);
    ASSERT_EQ(screen.at(5, 4), kShadow);
    ASSERT_EQ(screen.at(3, 3), kGrey);
    EXPECT_TRUE(overlay.changes(kBounds).empty()) << "at rest nothing needs drawing again";
  }
  // Restored, the image is the screen alone.
  overlay.restore(screen.bytes.data(), kStride);
  EXPECT_EQ(screen.bytes, Screen().bytes);
}

TEST(CursorOverlay, BlendsOverFreshRowsReadBetweenRestoreAndDraw) {
  Screen screen;
  CursorOverlay overlay;
  overlay.setImage(pointer());
  overlay.setHotSpot(std::pair{4, 3});
  overlay.draw(screen.bytes.data(), kStride, kBounds);
  overlay.restore(screen.bytes.data(), kStride);
  screen.fill(0xFE);  // what the server sends for the changed rows
  overlay.draw(screen.bytes.data(), kStride, kBounds);
  EXPECT_EQ(screen.at(4, 3), 0xFF7E7E7Eu);  // 0xFE x 127 / 255, once
  overlay.restore(screen.bytes.data(), kStride);
  EXPECT_EQ(screen.bytes, Screen(0xFE).bytes);
}

// Premultiplied source-over with exact arithmetic: over white and at alpha 1 a division by 256
// instead of 255 would be one step off, and an opaque pixel replaces the screen entirely.
TEST(CursorOverlay, BlendsExactlyAtTheExtremes) {
  struct Case {
    uint8_t screen;
    uint32_t pointer;  // premultiplied ARGB
    uint32_t expected;
  };
  const std::vector<Case> cases = {
      {0xFF, 0x80000000, 0xFF7F7F7F},  // half-transparent black over white: 255 x 127 / 255
      {0xFF, 0x01000000, 0xFFFEFEFE},  // the faintest shadow over white: 255 x 254 / 255
      {0xFF, 0x80808080, 0xFFFFFFFF},  // half-transparent white over white stays white
      {0xFF, 0xFFFFFFFF, 0xFFFFFFFF},  // opaque white over white
      {0xFF, 0xFF204060, 0xFF204060},  // opaque: the pointer alone
  };
  for (const Case& c : cases) {
    Screen screen(c.screen);
    CursorOverlay overlay;
    overlay.setImage(CursorImage{1, 1, 0, 0, {c.pointer}});
    overlay.setHotSpot(std::pair{2, 2});
    overlay.draw(screen.bytes.data(), kStride, kBounds);
    EXPECT_EQ(screen.at(2, 2), c.expected)
        << std::hex << "pointer " << c.pointer << " over " << int(c.screen);
  }
}

TEST(CursorOverlay, TellsWhatMustBeDrawnAgain) {
  struct Case {
    const char* what;
    std::optional<std::pair<int, int>> from, to;
    bool newImage;
    std::vector<Box> changes;
  };
  const std::vector<Case> cases = {
      {"at rest", std::pair{4, 3}, std::pair{4, 3}, false, {}},
      {"moved", std::pair{4, 3}, std::pair{8, 1}, false, {Box{4, 3, 3, 2}, Box{8, 1, 3, 2}}},
      {"new image", std::pair{4, 3}, std::pair{4, 3}, true, {Box{4, 3, 3, 2}, Box{4, 3, 3, 2}}},
      {"left the display", std::pair{4, 3}, std::nullopt, false, {Box{4, 3, 3, 2}}},
      {"came onto the display", std::nullopt, std::pair{0, 0}, false, {Box{0, 0, 3, 2}}},
      {"partly off the edge",
       std::pair{4, 3},
       std::pair{10, 7},
       false,
       {Box{4, 3, 3, 2}, Box{10, 7, 2, 1}}},
  };
  for (const Case& c : cases) {
    Screen screen;
    CursorOverlay overlay;
    overlay.setImage(pointer());
    overlay.setHotSpot(c.from);
    overlay.draw(screen.bytes.data(), kStride, kBounds);
    // The same image again is no change; another one is.
    CursorImage next = pointer();
    if (c.newImage) next.pixels[0] = 0xFF000000;
    overlay.setImage(next);
    overlay.setHotSpot(c.to);
    EXPECT_EQ(overlay.changes(kBounds), c.changes) << c.what;
  }
}

TEST(CursorOverlay, ClipsAtTheEdgesAndPutsBackWhatItMovedAwayFrom) {
  Screen screen;
  CursorOverlay overlay;
  overlay.setImage(pointer());
  overlay.setHotSpot(std::pair{10, 7});  // only its top-left 2 x 1 pixels are on the image
  overlay.draw(screen.bytes.data(), kStride, kBounds);
  EXPECT_EQ(overlay.drawn(), (Box{10, 7, 2, 1}));
  EXPECT_EQ(screen.at(10, 7), kShadow);
  EXPECT_EQ(screen.at(11, 7), 0xFFFFFFFFu);

  overlay.restore(screen.bytes.data(), kStride);
  overlay.setHotSpot(std::pair{-1, -1});
  overlay.draw(screen.bytes.data(), kStride, kBounds);
  EXPECT_EQ(overlay.drawn(), (Box{0, 0, 2, 1}));
  EXPECT_EQ(screen.at(10, 7), kGrey);
  EXPECT_EQ(screen.at(11, 7), kGrey);
  EXPECT_EQ(screen.at(0, 0), kShadow);  // the image's pixel (1, 1)
  EXPECT_EQ(screen.at(1, 0), kGrey);

  overlay.restore(screen.bytes.data(), kStride);
  overlay.setHotSpot(std::nullopt);
  overlay.draw(screen.bytes.data(), kStride, kBounds);
  EXPECT_TRUE(overlay.drawn().isEmpty());
  EXPECT_EQ(screen.bytes, Screen().bytes);
}

// Over a translucent window's premultiplied pixels the pointer is as opaque as it is itself;
// over a display's, the fourth byte is left as it was.
TEST(CursorOverlay, MakesATranslucentImageAsOpaqueAsThePointer) {
  Screen clear(0x00);
  for (size_t i = 3; i < clear.bytes.size(); i += 4) clear.bytes[i] = 0x00;  // transparent
  CursorOverlay overlay;
  overlay.setImage(pointer());
  overlay.setHotSpot(std::pair{2, 1});
  overlay.draw(clear.bytes.data(), kStride, kBounds, true);
  EXPECT_EQ(clear.at(2, 1), 0x80000000u);  // half-transparent black
  EXPECT_EQ(clear.at(3, 1), 0xFFFFFFFFu);  // opaque white
  EXPECT_EQ(clear.at(4, 1), 0x00000000u);  // nothing drawn
  overlay.restore(clear.bytes.data(), kStride);
  EXPECT_EQ(clear.at(3, 1), 0x00000000u);

  Screen screen(0x80);
  for (size_t i = 3; i < screen.bytes.size(); i += 4) screen.bytes[i] = 0x12;  // means nothing
  overlay.draw(screen.bytes.data(), kStride, kBounds);
  EXPECT_EQ(screen.at(2, 1), 0x123F3F3Fu);
  EXPECT_EQ(screen.at(3, 1), 0x12FFFFFFu);
}

}  // namespace
