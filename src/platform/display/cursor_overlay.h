#pragma once

// The pointer drawn into a display stream's image, for backends whose server sends the pointer
// apart from the screen. Knows no server, so that it can be checked on its own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/display/pixel_box.h"

namespace lv::platform {

// A pointer image: premultiplied ARGB words, row by row, and the hot spot within it.
struct CursorImage {
  int width = 0;
  int height = 0;
  int hotX = 0;
  int hotY = 0;
  std::vector<uint32_t> pixels;
};

// Blends the pointer over an image of the screen and keeps what it covered, so that the image
// can be given back the screen alone before it is drawn again: the pointer's pixels are always
// one blend over the screen, however often it is drawn at the same place.
class CursorOverlay {
 public:
  void setImage(CursorImage image);
  // The hot spot in image pixels; none while the pointer is elsewhere.
  void setHotSpot(std::optional<std::pair<int, int>> hotSpot);

  // Where the pointer covers `bounds` now; empty when it does not.
  Box covered(const Box& bounds) const;
  // What must be drawn again for the image to show the pointer where it is now: where it was
  // drawn and where it goes, when either its place or its image changed; nothing otherwise.
  std::vector<Box> changes(const Box& bounds) const { return changes(bounds, mDrawn); }
  // The same, for a pointer that was drawn at `drawn` (and restored since).
  std::vector<Box> changes(const Box& bounds, const Box& drawn) const;

  // Writes back what the last draw covered. The image must be the one last drawn into.
  void restore(uint8_t* pixels, std::ptrdiff_t bytesPerRow);
  // Blends the pointer into the image of `bounds` (BGRA rows) at its place, keeping what it
  // covers. Restore first if it was drawn into this image before. `withAlpha`: the image's
  // fourth byte is its premultiplied alpha (a translucent window's), which the pointer makes
  // as opaque as it is itself; otherwise that byte is left as it is.
  void draw(uint8_t* pixels, std::ptrdiff_t bytesPerRow, const Box& bounds, bool withAlpha = false);

  // Where the pointer is in the image now; empty when it is not drawn.
  const Box& drawn() const { return mDrawn; }

 private:
  Box placed() const;

  CursorImage mImage;
  std::optional<std::pair<int, int>> mHotSpot;
  bool mImageChanged = false;
  Box mDrawn;
  std::vector<uint32_t> mCovered;  // the screen beneath mDrawn, row by row
};

}  // namespace lv::platform
