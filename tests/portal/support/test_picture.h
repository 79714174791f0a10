#pragma once

#include <cstdint>

// The known picture that the test portal backend publishes on each stream, and that the tests
// expect back pixel for pixel: B, G and R of each pixel follow from its place and its stream.

namespace lv::test {

struct TestColour {
  uint8_t blue, green, red;
  bool operator==(const TestColour&) const = default;
};

inline TestColour testPictureColour(int stream, int x, int y) {
  return TestColour{uint8_t(x * 3 + stream * 17), uint8_t(y * 5 + x / 256),
                    uint8_t((x ^ y) + stream * 101)};
}

}  // namespace lv::test
