#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace lv::platform {

// A rectangle of whole pixels: origin at the top-left corner, y downwards.
struct Box {
  int x = 0, y = 0, width = 0, height = 0;
  bool isEmpty() const { return width <= 0 || height <= 0; }
  bool operator==(const Box&) const = default;
};

// The part of the rectangle at (x, y), `width` x `height`, that lies within `bounds`; empty (of
// no size) where none does. In 64 bits, so that a rectangle from outside whose end does not fit
// an int (x = 2 000 000 000, 500 000 000 wide; a size of up to 2^32 - 1) is clipped, not
// wrapped.
inline Box clippedTo(int64_t x, int64_t y, int64_t width, int64_t height, const Box& bounds) {
  const int64_t x0 = std::max<int64_t>(x, bounds.x), y0 = std::max<int64_t>(y, bounds.y);
  const int64_t x1 = std::min(x + width, int64_t(bounds.x) + bounds.width);
  const int64_t y1 = std::min(y + height, int64_t(bounds.y) + bounds.height);
  if (x1 <= x0 || y1 <= y0) return Box{};
  // Within `bounds`: every value fits an int.
  return Box{int(x0), int(y0), int(x1 - x0), int(y1 - y0)};
}

inline Box intersection(const Box& a, const Box& b) {
  return clippedTo(a.x, a.y, a.width, a.height, b);
}

// The smallest box that holds all of `boxes`; empty for none. Its size stops at the largest int.
inline Box boundingBox(const std::vector<Box>& boxes) {
  if (boxes.empty()) return {};
  int64_t x0 = boxes.front().x, y0 = boxes.front().y;
  int64_t x1 = x0 + boxes.front().width, y1 = y0 + boxes.front().height;
  for (const Box& box : boxes) {
    x0 = std::min<int64_t>(x0, box.x), y0 = std::min<int64_t>(y0, box.y);
    x1 = std::max(x1, int64_t(box.x) + box.width), y1 = std::max(y1, int64_t(box.y) + box.height);
  }
  constexpr int64_t most = std::numeric_limits<int>::max();
  return Box{int(x0), int(y0), int(std::min(x1 - x0, most)), int(std::min(y1 - y0, most))};
}

}  // namespace lv::platform
