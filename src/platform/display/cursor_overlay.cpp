/*
 * Keeps one pointer image and hot spot, and blends that pointer into a caller's pixel buffer in
 * place. A frame runs changes, then restore, then draw: restore empties mDrawn and draw fills it
 * and mCovered again, so drawing twice without a restore would save pointer pixels as screen.
 * Setting an identical image raises no change flag, and only draw clears that flag.
 */
#include "platform/display/cursor_overlay.h"

#include <algorithm>
#include <cstring>

namespace lv::platform {

void CursorOverlay::setImage(CursorImage image) {
  const bool same = image.width == mImage.width && image.height == mImage.height &&
                    image.hotX == mImage.hotX && image.hotY == mImage.hotY &&
                    image.pixels == mImage.pixels;
  if (same) return;
  mImage = std::move(image);
  mImageChanged = true;
}

void CursorOverlay::setHotSpot(std::optional<std::pair<int, int>> hotSpot) { mHotSpot = hotSpot; }

Box CursorOverlay::placed() const {
  if (!mHotSpot || mImage.pixels.empty()) return {};
  return Box{mHotSpot->first - mImage.hotX, mHotSpot->second - mImage.hotY, mImage.width,
             mImage.height};
}

Box CursorOverlay::covered(const Box& bounds) const { return intersection(placed(), bounds); }

// The two boxes are not merged and may overlap. If only the image changed, the same box comes back
// twice.
std::vector<Box> CursorOverlay::changes(const Box& bounds, const Box& drawn) const {
  const Box now = covered(bounds);
  if (now == drawn && !mImageChanged) return {};
  std::vector<Box> boxes;
  if (!drawn.isEmpty()) boxes.push_back(drawn);
  if (!now.isEmpty()) boxes.push_back(now);
  return boxes;
}

void CursorOverlay::restore(uint8_t* pixels, std::ptrdiff_t bytesPerRow) {
  const size_t rowBytes = size_t(std::max(0, mDrawn.width)) * 4;
  for (int row = 0; row < mDrawn.height; ++row) {
    std::memcpy(pixels + (mDrawn.y + row) * bytesPerRow + mDrawn.x * 4,
                mCovered.data() + size_t(row) * size_t(mDrawn.width), rowBytes);
  }
  mDrawn = Box{};
}

void CursorOverlay::draw(uint8_t* pixels, std::ptrdiff_t bytesPerRow, const Box& bounds,
                         bool withAlpha) {
  const Box at = placed();
  // Clipping to bounds keeps every row and column below inside the image; subtracting the
  // unclipped at.x and at.y still finds the right cursor pixel when the left or top is cut off.
  mDrawn = intersection(at, bounds);
  mImageChanged = false;
  if (mDrawn.isEmpty()) {
    mDrawn = Box{};
    return;
  }
  mCovered.resize(size_t(mDrawn.width) * size_t(mDrawn.height));
  for (int y = mDrawn.y; y < mDrawn.y + mDrawn.height; ++y) {
    uint8_t* row = pixels + y * bytesPerRow;
    std::memcpy(mCovered.data() + size_t(y - mDrawn.y) * size_t(mDrawn.width), row + mDrawn.x * 4,
                size_t(mDrawn.width) * 4);
    const uint32_t* cursorRow = mImage.pixels.data() + size_t(y - at.y) * size_t(mImage.width);
    for (int x = mDrawn.x; x < mDrawn.x + mDrawn.width; ++x) {
      const uint32_t source = cursorRow[x - at.x];
      const uint32_t alpha = source >> 24;
      if (alpha == 0) continue;
      uint8_t* pixel = row + x * 4;
      for (int channel = 0; channel < (withAlpha ? 4 : 3); ++channel) {
        const uint32_t s = (source >> (8 * channel)) & 0xFF;
        // Source is already multiplied by its alpha, so only the screen is scaled: s 64 with alpha
        // 128 over 200 gives 64 + 200 * 127 / 255 = 163. The cap stops a colour larger than its
        // alpha from wrapping.
        pixel[channel] = uint8_t(std::min<uint32_t>(255, s + pixel[channel] * (255 - alpha) / 255));
      }
    }
  }
}

}  // namespace lv::platform
