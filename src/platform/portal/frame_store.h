#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/display/cursor_overlay.h"
#include "platform/display/pixel_box.h"

// The newest picture of one display stream and what changed in it since the consumer last took
// one. The stream's thread copies each buffer in as it comes (and gives the buffer back at once);
// the consumer takes the newest picture whenever it likes, from one thread at a time. Knows no
// PipeWire, so that it can be checked on its own.

namespace lv::platform::portal {

// One buffer's picture as the producer made it: 4 bytes a pixel.
struct SourcePicture {
  const uint8_t* pixels = nullptr;
  std::ptrdiff_t bytesPerRow = 0;
  int width = 0;
  int height = 0;
  bool redFirst = false;  // R, G, B, x bytes (else B, G, R, x): turned into B, G, R order
  bool hasAlpha = false;  // the fourth byte is alpha (else undefined: opaque)
};

struct PulledFrame {
  enum class Status { complete, idle, blank, ended };
  Status status = Status::blank;
  // With complete and idle: the newest picture, B, G, R, x bytes, valid until the next pull.
  const uint8_t* pixels = nullptr;
  std::ptrdiff_t bytesPerRow = 0;
  int width = 0;
  int height = 0;
  bool hasAlpha = false;
  // With complete: what changed since the previous pull; the whole picture after a size
  // change, on the first pull and after invalidate().
  std::vector<Box> dirty;
  uint64_t time = 0;  // CLOCK_MONOTONIC ns when the newest buffer came
};

class FrameStore {
 public:
  // More changed rectangles than this since the last pull come as one around them all.
  static constexpr size_t kMostDirtyRects = 32;

  // Stream thread. `damage` lists what changed in this buffer (in its pixels); none: all of it.
  // A picture of another size than the one before starts over at the new size.
  void receive(const SourcePicture& picture, const std::vector<Box>* damage, uint64_t time);
  // Stream thread: the pointer, where it is not in the pictures. A new image, or none to keep
  // the last; its hot spot in picture pixels, or none while it is elsewhere.
  void receiveCursor(std::optional<CursorImage> image, std::optional<std::pair<int, int>> hotSpot);
  // No pictures for now (the stream pauses, or waits for a new source); the next picture
  // starts over.
  void clear();
  // No pictures ever again.
  void end();

  // Consumer.
  void pull(PulledFrame& frame);
  void invalidate();

 private:
  struct Plane {
    std::vector<uint8_t> bytes;
    int width = 0;
    int height = 0;
    std::ptrdiff_t bytesPerRow() const { return std::ptrdiff_t(width) * 4; }
    Box bounds() const { return Box{0, 0, width, height}; }
  };

  // Changed rectangles; past kMostDirtyRects, one that grows around all that come.
  struct DirtyBoxes {
    std::vector<Box> boxes;
    bool collapsed = false;
    void add(const Box& box);
    void clear();
  };

  static void copyBox(const Plane& from, Plane& to, const Box& box);

  std::mutex mMutex;
  // Under mMutex: the newest picture; where it does not yet hold it (after a swap with the
  // consumer's); what changed since the last pull.
  Plane mLatest;
  std::vector<Box> mLatestStale;
  DirtyBoxes mPending;
  bool mLatestAlpha = false;
  bool mLatestRedFirst = false;
  bool mHasPicture = false;
  bool mEnded = false;
  bool mStartOver = true;  // the next pull reports the whole picture
  uint64_t mTime = 0;
  std::optional<CursorImage> mCursorImage;
  std::optional<std::pair<int, int>> mCursorHotSpot;
  bool mCursorChanged = false;

  // Consumer only: the picture handed out, with the pointer drawn into it.
  Plane mPublished;
  CursorOverlay mCursor;
  bool mCursorDrawn = false;
  bool mInvalidated = false;
};

}  // namespace lv::platform::portal
