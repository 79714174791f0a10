#pragma once

#include <algorithm>
#include <vector>

namespace lv::platform {

// A rectangle of whole pixels: origin at the top-left corner, y downwards.
struct Box {
  int x = 0, y = 0, width = 0, height = 0;
  bool isEmpty() const { return width <= 0 || height <= 0; }
  bool operator==(const Box&) const = default;
};

inline Box intersection(const Box& a, const Box& b) {
  const int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const int x1 = std::min(a.x + a.width, b.x + b.width);
  const int y1 = std::min(a.y + a.height, b.y + b.height);
  return Box{x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
}

// The smallest box that holds all of `boxes`; empty for none.
inline Box boundingBox(const std::vector<Box>& boxes) {
  if (boxes.empty()) return {};
  int x0 = boxes.front().x, y0 = boxes.front().y;
  int x1 = x0 + boxes.front().width, y1 = y0 + boxes.front().height;
  for (const Box& box : boxes) {
    x0 = std::min(x0, box.x), y0 = std::min(y0, box.y);
    x1 = std::max(x1, box.x + box.width), y1 = std::max(y1, box.y + box.height);
  }
  return Box{x0, y0, x1 - x0, y1 - y0};
}

}  // namespace lv::platform
