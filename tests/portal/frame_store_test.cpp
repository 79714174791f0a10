// The frame store between a PipeWire stream and its consumer, and how the portal's streams become
// displays: on their own, without a portal.

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <ostream>
#include <vector>

#include "platform/portal/frame_store.h"
#include "platform/portal/portal_session_backend.h"

namespace lv::platform {

// Boxes in failure messages as {x, y, width, height}.
void PrintTo(const Box& box, std::ostream* out) {
  *out << "{" << box.x << ", " << box.y << ", " << box.width << ", " << box.height << "}";
}

}  // namespace lv::platform

namespace {

using lv::platform::Box;
using lv::platform::portal::FrameStore;
using lv::platform::portal::PulledFrame;
using lv::platform::portal::SourcePicture;

// A buffer of B, G, R, x pixels, filled with one colour (0xRRGGBB) and then painted into.
struct Buffer {
  int width, height;
  // Bytes from one row to the next, padding included. It must stay declared before `bytes`:
  // members are initialised in declaration order, and the size of `bytes` is computed from it.
  std::ptrdiff_t stride;
  std::vector<uint8_t> bytes;

  // A width of 64 with 8 bytes of padding gives rows of 264 bytes. The padding stays zero, because
  // fill() touches only real pixels.
  Buffer(int w, int h, uint32_t rgb, int padding = 0)
      : width(w), height(h), stride(std::ptrdiff_t(w) * 4 + padding), bytes(size_t(stride) * h) {
    fill(Box{0, 0, w, h}, rgb);
  }
  // Nothing is clipped, so the box must lie within the buffer.
  void fill(const Box& box, uint32_t rgb) {
    for (int y = box.y; y < box.y + box.height; ++y) {
      for (int x = box.x; x < box.x + box.width; ++x) {
        uint8_t* p = &bytes[size_t(y) * size_t(stride) + size_t(x) * 4];
        p[0] = uint8_t(rgb), p[1] = uint8_t(rgb >> 8), p[2] = uint8_t(rgb >> 16), p[3] = 0;
      }
    }
  }
  // The result points into `bytes` and is good only while this Buffer lives and keeps its storage.
  // `redFirst` merely labels the byte order; the bytes themselves are not swapped.
  SourcePicture picture(bool redFirst = false) const {
    return SourcePicture{bytes.data(), stride, width, height, redFirst, false};
  }
};

// A store whose one holder is the test, lending its buffers as a stream's thread does.
struct Store : FrameStore {
  Store() {
    attachHolder(this, [this] { ++wakes; });
  }
  // The buffer's picture, lent; what the store gives back.
  const void* receive(const Buffer& buffer, const std::vector<Box>* damage, uint64_t time,
                      bool redFirst = false) {
    return hold(this, &buffer, buffer.picture(redFirst), damage, time);
  }
  int wakes = 0;  // times the store said that the buffer lent is no longer needed
};

// Rows are found through bytesPerRow and not the width, since a frame's rows may be longer than
// their pixels.
uint32_t rgbAt(const PulledFrame& frame, int x, int y) {
  const uint8_t* p = frame.pixels + y * frame.bytesPerRow + x * 4;
  return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

// Every pixel of the frame is `rgb` inside `box` and `outside` elsewhere; the first that is not.
::testing::AssertionResult shows(const PulledFrame& frame, const Box& box, uint32_t rgb,
                                 uint32_t outside) {
  for (int y = 0; y < frame.height; ++y) {
    for (int x = 0; x < frame.width; ++x) {
      // An empty box `{}` contains no pixel, so the tests pass it to check that the whole frame
      // has the colour `outside`.
      const bool in = x >= box.x && x < box.x + box.width && y >= box.y && y < box.y + box.height;
      if (rgbAt(frame, x, y) != (in ? rgb : outside)) {
        return ::testing::AssertionFailure()
               << "pixel (" << x << ", " << y << ") is " << std::hex << rgbAt(frame, x, y);
      }
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(FrameStoreTest, HandsOutTheWholePictureFirstThenOnlyWhatChanged) {
  Store store;
  PulledFrame frame;
  store.pull(frame);
  EXPECT_EQ(frame.status, PulledFrame::Status::blank);

  Buffer buffer(64, 48, 0x102030, 8);
  store.receive(buffer, nullptr, 1);
  store.pull(frame);
  ASSERT_EQ(frame.status, PulledFrame::Status::complete);
  EXPECT_EQ(frame.dirty, (std::vector<Box>{{0, 0, 64, 48}}));
  EXPECT_TRUE(shows(frame, {}, 0, 0x102030));

  store.pull(frame);
  EXPECT_EQ(frame.status, PulledFrame::Status::idle);

  // Only the damage is taken: what the buffer holds elsewhere is what it held before.
  buffer.fill({10, 10, 5, 5}, 0xff0000);
  const std::vector<Box> damage{{10, 10, 5, 5}};
  store.receive(buffer, &damage, 2);
  store.pull(frame);
  ASSERT_EQ(frame.status, PulledFrame::Status::complete);
  EXPECT_EQ(frame.dirty, damage);
  EXPECT_TRUE(shows(frame, {10, 10, 5, 5}, 0xff0000, 0x102030));
  EXPECT_EQ(frame.time, 2u);

  store.invalidate();
  store.pull(frame);
  EXPECT_EQ(frame.dirty, (std::vector<Box>{{0, 0, 64, 48}}));
}

// A producer paints into a pool of buffers, each holding the whole picture, and says what
// changed since its picture before; the store copies once, at the pull, from the newest.
TEST(FrameStoreTest, EveryChangeBetweenTwoPullsReachesTheFrame) {
  Store store;
  PulledFrame frame;
  Buffer first(40, 20, 0x111111), second(40, 20, 0x111111);
  store.receive(first, nullptr, 1);
  store.pull(frame);

  first.fill({1, 1, 2, 2}, 0x333333);
  const std::vector<Box> left{{1, 1, 2, 2}};
  EXPECT_EQ(store.receive(first, &left, 2), &first) << "held before, given back now";
  second.fill({1, 1, 2, 2}, 0x333333);
  second.fill({30, 10, 4, 4}, 0x444444);
  const std::vector<Box> right{{30, 10, 4, 4}};
  EXPECT_EQ(store.receive(second, &right, 3), &first);
  store.pull(frame);
  ASSERT_EQ(frame.status, PulledFrame::Status::complete);
  EXPECT_EQ(frame.dirty, (std::vector<Box>{{1, 1, 2, 2}, {30, 10, 4, 4}}));
  Buffer expected(40, 20, 0x111111);
  expected.fill({1, 1, 2, 2}, 0x333333);
  expected.fill({30, 10, 4, 4}, 0x444444);
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 40; ++x) {
      const uint8_t* p = &expected.bytes[size_t(y) * size_t(expected.stride) + size_t(x) * 4];
      ASSERT_EQ(rgbAt(frame, x, y), uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0])
          << "pixel (" << x << ", " << y << ")";
    }
  }
}

// The producer needs its buffers back: the one lent goes back once the pull has copied from it,
// when a newer one comes, when the stream stops and when the store is cleared.
TEST(FrameStoreTest, GivesTheBufferLentBackOnceItIsNoLongerNeeded) {
  Store store;
  PulledFrame frame;
  Buffer a(16, 8, 0x101010), b(16, 8, 0x101010), c(16, 8, 0x101010);
  EXPECT_EQ(store.receive(a, nullptr, 1), nullptr);
  EXPECT_EQ(store.takeBackIfDone(&store), nullptr) << "not copied yet";
  store.pull(frame);
  EXPECT_EQ(store.wakes, 1);
  EXPECT_EQ(store.takeBackIfDone(&store), &a);
  EXPECT_EQ(store.takeBackIfDone(&store), nullptr);

  // Stopped before the pull: back, and what changed in it comes with the next picture.
  b.fill({0, 0, 4, 4}, 0xff0000);
  const std::vector<Box> corner{{0, 0, 4, 4}};
  EXPECT_EQ(store.receive(b, &corner, 2), nullptr);
  EXPECT_EQ(store.takeBack(&store), &b);
  store.pull(frame);
  EXPECT_EQ(frame.status, PulledFrame::Status::idle);
  EXPECT_TRUE(shows(frame, {}, 0, 0x101010));
  c.fill({0, 0, 4, 4}, 0xff0000);
  c.fill({12, 4, 4, 4}, 0x00ff00);
  const std::vector<Box> other{{12, 4, 4, 4}};
  EXPECT_EQ(store.receive(c, &other, 3), nullptr);
  store.pull(frame);
  EXPECT_EQ(frame.dirty, (std::vector<Box>{{0, 0, 4, 4}, {12, 4, 4, 4}}));
  EXPECT_EQ(rgbAt(frame, 1, 1), 0xff0000u);
  EXPECT_EQ(rgbAt(frame, 13, 5), 0x00ff00u);
  EXPECT_EQ(store.takeBackIfDone(&store), &c);

  // Cleared (the stream pauses, the session ends): not needed, said to the holder.
  EXPECT_EQ(store.receive(a, nullptr, 4), nullptr);
  const int wakes = store.wakes;
  store.clear();
  EXPECT_EQ(store.wakes, wakes + 1);
  EXPECT_EQ(store.takeBackIfDone(&store), &a);
  // Gone: another holder's buffer is neither taken nor given to it.
  EXPECT_EQ(store.receive(b, nullptr, 5), nullptr);
  EXPECT_EQ(store.detachHolder(&store), &b);
  EXPECT_EQ(store.receive(c, nullptr, 6), &c);
  store.pull(frame);
  EXPECT_EQ(frame.status, PulledFrame::Status::blank);
}

TEST(FrameStoreTest, StartsOverAtANewSizeAndTurnsRedFirstPixelsAround) {
  Store store;
  PulledFrame frame;
  const Buffer first(16, 16, 0x123456);
  store.receive(first, nullptr, 1);
  store.pull(frame);

  Buffer larger(32, 8, 0x563412);  // as R, G, B bytes: 0x123456
  const std::vector<Box> damage{{0, 0, 1, 1}};
  store.receive(larger, &damage, 2, /*redFirst=*/true);
  store.pull(frame);
  ASSERT_EQ(frame.status, PulledFrame::Status::complete);
  EXPECT_EQ(frame.width, 32);
  EXPECT_EQ(frame.height, 8);
  EXPECT_EQ(frame.dirty, (std::vector<Box>{{0, 0, 32, 8}}));
  EXPECT_TRUE(shows(frame, {}, 0, 0x123456));
}

TEST(FrameStoreTest, ManyChangesComeAsOneRectangleAroundThem) {
  Store store;
  PulledFrame frame;
  Buffer buffer(100, 100, 0);
  store.receive(buffer, nullptr, 1);
  store.pull(frame);
  std::vector<Box> damage;
  for (int i = 0; i < 40; ++i) damage.push_back(Box{i * 2, i, 1, 1});
  store.receive(buffer, &damage, 2);
  store.pull(frame);
  EXPECT_EQ(frame.dirty, (std::vector<Box>{{0, 0, 79, 40}}));
}

TEST(FrameStoreTest, DrawsThePointerAndGivesBackWhatItCovered) {
  Store store;
  PulledFrame frame;
  const Buffer buffer(20, 20, 0x000080);
  store.receive(buffer, nullptr, 1);
  lv::platform::CursorImage pointer{2, 2, 0, 0, std::vector<uint32_t>(4, 0xffffffffu)};
  store.receiveCursor(pointer, std::pair{5, 5});
  store.pull(frame);
  EXPECT_TRUE(shows(frame, {5, 5, 2, 2}, 0xffffff, 0x000080));

  store.receiveCursor(std::nullopt, std::pair{10, 12});
  store.pull(frame);
  ASSERT_EQ(frame.status, PulledFrame::Status::complete);
  EXPECT_EQ(frame.dirty, (std::vector<Box>{{5, 5, 2, 2}, {10, 12, 2, 2}}));
  EXPECT_TRUE(shows(frame, {10, 12, 2, 2}, 0xffffff, 0x000080));

  store.receiveCursor(std::nullopt, std::nullopt);
  store.pull(frame);
  EXPECT_TRUE(shows(frame, {}, 0, 0x000080));
}

TEST(FrameStoreTest, ClearedIsBlankUntilTheNextPictureAndEndedStaysEnded) {
  Store store;
  PulledFrame frame;
  const Buffer one(8, 8, 1), two(8, 8, 2), three(8, 8, 3);
  store.receive(one, nullptr, 1);
  store.clear();
  store.pull(frame);
  EXPECT_EQ(frame.status, PulledFrame::Status::blank);
  store.receive(two, nullptr, 2);
  store.pull(frame);
  EXPECT_EQ(frame.status, PulledFrame::Status::complete);
  EXPECT_EQ(frame.dirty, (std::vector<Box>{{0, 0, 8, 8}}));
  store.end();
  store.receive(three, nullptr, 3);
  store.pull(frame);
  EXPECT_EQ(frame.status, PulledFrame::Status::ended);
}

using lv::platform::portal::layOutDisplays;
using lv::platform::portal::PortalStream;
using lv::platform::portal::WaylandOutput;

// An empty `id` stands for a portal that gives no stream identifier; the layout then needs another
// key for the display.
PortalStream stream(uint32_t node, std::optional<std::pair<int, int>> position,
                    std::optional<std::pair<int, int>> size, std::string id = {}) {
  return PortalStream{node, position, size, std::move(id), 1};
}

TEST(PortalDisplayLayoutTest, TheStreamAtTheOriginIsMainAndNamesComeFromTheOutputs) {
  // The stream at the origin comes second, so being main cannot follow from the order of the list.
  const std::vector<PortalStream> streams{stream(40, std::pair{-1920, 0}, std::pair{1920, 1080}),
                                          stream(41, std::pair{0, 0}, std::pair{1280, 800})};
  // The outputs are listed in the opposite order to the streams and can only be matched by
  // position: node 40 at x = -1920 belongs to DP-2, node 41 at the origin to eDP-1, the built-in
  // one. The displays keep the order of the streams.
  const std::vector<WaylandOutput> outputs{{"eDP-1", "Built-in display", "", "", 0, 0},
                                           {"DP-2", "Dell Inc. 27\"", "", "", -1920, 0}};
  std::vector<std::string> problems;
  const auto displays = layOutDisplays(streams, outputs, &problems);
  ASSERT_EQ(displays.size(), 2u);
  EXPECT_FALSE(displays[0].isMain);
  EXPECT_TRUE(displays[1].isMain);
  EXPECT_EQ(displays[0].bounds, lv::platform::makeRect(-1920, 0, 1920, 1080));
  EXPECT_EQ(displays[1].bounds, lv::platform::makeRect(0, 0, 1280, 800));
  EXPECT_EQ(displays[0].name, "Dell Inc. 27\"");
  EXPECT_FALSE(displays[0].isBuiltin);
  EXPECT_TRUE(displays[1].isBuiltin);
  EXPECT_EQ(displays[0].nodeID, 40u);
  EXPECT_TRUE(problems.empty());
}

TEST(PortalDisplayLayoutTest, IdentifiersFollowTheMonitorNotTheSession) {
  // The same monitors in another session: other nodes, other order, other places.
  const std::vector<WaylandOutput> outputs{{"DP-1", "", "", "", 0, 0},
                                           {"HDMI-1", "", "", "", 1920, 0}};
  const std::vector<WaylandOutput> swapped{{"DP-1", "", "", "", 1280, 0},
                                           {"HDMI-1", "", "", "", 0, 0}};
  std::vector<std::string> problems;
  const auto first = layOutDisplays({stream(30, std::pair{0, 0}, std::pair{1920, 1080}),
                                     stream(31, std::pair{1920, 0}, std::pair{1280, 1024})},
                                    outputs, &problems);
  // DP-1 is now at x = 1280, where node 50 is, so it is the second display here but was the first
  // before. Comparing crosswise shows that neither node, index nor position enters the identifier
  // when an output name is known.
  const auto second = layOutDisplays({stream(52, std::pair{0, 0}, std::pair{1280, 1024}),
                                      stream(50, std::pair{1280, 0}, std::pair{1920, 1080})},
                                     swapped, &problems);
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(first[0].id, second[1].id);
  EXPECT_EQ(first[1].id, second[0].id);
  EXPECT_NE(first[0].id, first[1].id);

  // Without output names: the portal's stream identifier, else the place.
  const auto byStream =
      layOutDisplays({stream(1, std::pair{0, 0}, std::pair{800, 600}, "a")}, {}, &problems);
  // The node differs from the call before while the stream identifier "a" is the same, and the
  // display identifier must not change.
  const auto again =
      layOutDisplays({stream(9, std::pair{0, 0}, std::pair{800, 600}, "a")}, {}, &problems);
  // The same node and place as before but no stream identifier, so the key is a different one.
  const auto byPlace =
      layOutDisplays({stream(9, std::pair{0, 0}, std::pair{800, 600})}, {}, &problems);
  EXPECT_EQ(byStream[0].id, again[0].id);
  EXPECT_NE(byStream[0].id, byPlace[0].id);
  for (const auto& display : {byStream[0], byPlace[0], first[0], first[1]}) {
    EXPECT_NE(display.id, lv::platform::kNoDisplay);
  }
}

TEST(PortalDisplayLayoutTest, StreamsWithoutASizeAreLeftOutAndThoseWithoutAPlaceGoRight) {
  std::vector<std::string> problems;
  // Stream 3 has no place and starts at x = 800, the right edge of stream 1. Stream 2 takes up no
  // room and leaves no gap in the result.
  const auto displays = layOutDisplays({stream(1, std::pair{0, 0}, std::pair{800, 600}),
                                        stream(2, {}, {}), stream(3, {}, std::pair{640, 480})},
                                       {}, &problems);
  ASSERT_EQ(displays.size(), 2u);
  EXPECT_EQ(displays[1].bounds, lv::platform::makeRect(800, 0, 640, 480));
  // Only the missing size is reported; a missing place is filled in without a word.
  EXPECT_EQ(problems,
            (std::vector<std::string>{"the portal gave stream 2 no size; it is left out"}));
  EXPECT_TRUE(layOutDisplays({stream(2, {}, {})}, {}, &problems).empty());
}

// Sizes past what the streams are asked for (16384 x 16384 at most) would drive allocations
// that cannot be made (the idle picture of a 100000 x 100000 display is 40 GB).
TEST(PortalDisplayLayoutTest, StreamsLargerThanCanBeCapturedAreLeftOut) {
  const std::vector<std::pair<int, int>> refused{
      {100000, 100000}, {16385, 16384}, {16384, 16385}, {std::numeric_limits<int>::max(), 1}};
  for (const auto& size : refused) {
    std::vector<std::string> problems;
    const auto displays = layOutDisplays(
        {stream(7, std::pair{0, 0}, size), stream(8, std::pair{0, 1}, std::pair{16384, 16384})}, {},
        &problems);
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_EQ(displays[0].nodeID, 8u);
    EXPECT_EQ(problems,
              (std::vector<std::string>{
                  "the portal gave stream 7 the size " + std::to_string(size.first) + "x" +
                  std::to_string(size.second) +
                  ", larger than can be captured (16384x16384 at most); it is left out"}));
  }
}

TEST(PortalDisplayLayoutTest, DisplayIdentifiersAvoidThoseTaken) {
  using lv::platform::portal::displayIDForKey;
  const auto id = displayIDForKey("output:DP-1", {});
  // With its usual value taken, the same key must yield another one, which in turn must not be the
  // value reserved for no display.
  EXPECT_NE(displayIDForKey("output:DP-1", {id}), id);
  EXPECT_NE(displayIDForKey("output:DP-1", {id}), lv::platform::kNoDisplay);
}

}  // namespace

namespace {

TEST(FrameStoreTest, WholeChangesOneAfterAnotherShowEachPicture) {
  Store store;
  PulledFrame frame;
  Buffer buffer(32, 16, 0x808080);
  store.receive(buffer, nullptr, 1);
  store.pull(frame);
  const std::vector<Box> all{{0, 0, 32, 16}};
  for (int i = 0; i < 6; ++i) {
    const uint32_t colour = i % 2 ? 0x101010 : 0xf0f0f0;
    buffer.fill(all[0], colour);
    store.receive(buffer, &all, uint64_t(i + 2));
    store.pull(frame);
    ASSERT_TRUE(shows(frame, {}, 0, colour)) << "change " << i;
  }
}

}  // namespace

namespace {

constexpr int kMost = std::numeric_limits<int>::max();
constexpr int kLeast = std::numeric_limits<int>::min();

struct DamageCase {
  const char* name;
  Box damage;
  Box dirty;  // what a 64 x 48 picture gives; empty: nothing changed
};

// Damage as a producer may send it: past the picture, before it, with ends that do not fit an
// int, on every edge. Only what lies within the picture is copied and reported.
TEST(FrameStoreTest, DamageIsClippedToThePictureWhateverItsEnds) {
  const std::vector<DamageCase> cases{
      {"past the end", {60, 44, 40, 40}, {60, 44, 4, 4}},
      {"before the start", {-10, -5, 20, 15}, {0, 0, 10, 10}},
      {"right end past int", {2'000'000'000, 0, 500'000'000, 10}, {}},
      {"bottom end past int", {0, 2'000'000'000, 10, 500'000'000}, {}},
      {"both ends past int", {10, 20, kMost, kMost}, {10, 20, 54, 28}},
      {"at the largest int", {kMost, kMost, kMost, kMost}, {}},
      {"from the smallest int", {kLeast, kLeast, kMost, kMost}, {}},
      {"from far left across", {-2'000'000'000, 8, 2'000'000'010, 4}, {0, 8, 10, 4}},
      {"from far top across", {8, -2'000'000'000, 4, kMost}, {8, 0, 4, 48}},
      {"of negative size", {10, 10, -5, -5}, {}},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    Store store;
    PulledFrame frame;
    Buffer buffer(64, 48, 0x102030);
    store.receive(buffer, nullptr, 1);
    store.pull(frame);

    if (!c.dirty.isEmpty()) buffer.fill(c.dirty, 0xff0000);
    const std::vector<Box> damage{c.damage};
    store.receive(buffer, &damage, 2);
    store.pull(frame);
    if (c.dirty.isEmpty()) {
      EXPECT_EQ(frame.status, PulledFrame::Status::idle);
    } else {
      ASSERT_EQ(frame.status, PulledFrame::Status::complete);
      EXPECT_EQ(frame.dirty, (std::vector<Box>{c.dirty}));
    }
    EXPECT_TRUE(shows(frame, c.dirty, 0xff0000, 0x102030));
  }
}

}  // namespace
