// What the capture copies around Lumivane's own windows: a changed box without the parts they
// cover, as pieces that cover each remaining pixel exactly once.
#include <gtest/gtest.h>

#include <vector>

#include "platform/x11/own_windows.h"

namespace {

using lv::platform::Box;
using lv::platform::x11::subtractBoxes;

// How often each pixel of a 40 x 40 grid is covered by the boxes.
std::vector<int> coverage(const std::vector<Box>& boxes) {
  std::vector<int> count(40 * 40, 0);
  for (const Box& box : boxes) {
    for (int y = box.y; y < box.y + box.height; ++y) {
      for (int x = box.x; x < box.x + box.width; ++x) ++count[size_t(y * 40 + x)];
    }
  }
  return count;
}

TEST(OwnWindowsSubtraction, PiecesCoverWhatIsLeftExactlyOnce) {
  struct Case {
    const char* what;
    Box box;
    std::vector<Box> taken;
  };
  const std::vector<Case> cases = {
      {"nothing taken", {2, 3, 20, 10}, {}},
      {"a hole in the middle", {0, 0, 30, 30}, {{10, 10, 5, 5}}},
      {"a corner", {5, 5, 20, 20}, {{0, 0, 10, 10}}},
      {"an edge band", {5, 5, 20, 20}, {{0, 10, 40, 3}}},
      {"all of it", {5, 5, 10, 10}, {{0, 0, 40, 40}}},
      {"beside it", {5, 5, 10, 10}, {{20, 20, 5, 5}}},
      {"a ring, as the border is shaped",
       {0, 0, 40, 40},
       {{0, 0, 40, 3}, {0, 37, 40, 3}, {0, 3, 3, 34}, {37, 3, 3, 34}}},
      {"overlapping windows", {0, 0, 40, 40}, {{5, 5, 20, 20}, {15, 15, 20, 20}}},
      {"an empty box", {5, 5, 0, 10}, {{0, 0, 3, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Box> pieces = {{1, 1, 1, 1}};  // what was there before stays
    subtractBoxes(c.box, c.taken, pieces);
    ASSERT_FALSE(pieces.empty());
    EXPECT_EQ(pieces.front(), (Box{1, 1, 1, 1}));
    pieces.erase(pieces.begin());
    for (const Box& piece : pieces) EXPECT_FALSE(piece.isEmpty());

    const std::vector<int> got = coverage(pieces);
    const std::vector<int> inBox = coverage({c.box});
    const std::vector<int> inTaken = coverage(c.taken);
    for (size_t i = 0; i < got.size(); ++i) {
      const int expected = inBox[i] > 0 && inTaken[i] == 0 ? 1 : 0;
      ASSERT_EQ(got[i], expected) << "at (" << i % 40 << ", " << i / 40 << ")";
    }
  }
}

}  // namespace
