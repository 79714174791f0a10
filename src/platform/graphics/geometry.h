#pragma once

#include <ostream>
#include <sstream>
#include <string>

namespace lv::platform {

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

// Origin and size in points. Which way y points depends on the coordinate space it belongs to.
struct Rect {
  Point origin;
  Size size;
  bool operator==(const Rect&) const = default;

  double minX() const { return origin.x; }
  double minY() const { return origin.y; }
  double maxX() const { return origin.x + size.width; }
  double maxY() const { return origin.y + size.height; }
  bool isEmpty() const { return size.width <= 0 || size.height <= 0; }
};

inline Rect makeRect(double x, double y, double width, double height) {
  return Rect{{x, y}, {width, height}};
}

// Log form: {{x, y} {w, h}}, numbers in the stream's default format.
inline std::ostream& operator<<(std::ostream& out, const Rect& rect) {
  return out << "{{" << rect.origin.x << ", " << rect.origin.y << "} {" << rect.size.width << ", "
             << rect.size.height << "}}";
}

inline std::string toString(const Rect& rect) {
  std::ostringstream out;
  out << rect;
  return out.str();
}

}  // namespace lv::platform
