#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/display/cursor_overlay.h"
#include "platform/display/display_stream.h"
#include "platform/display/pixel_box.h"

// The newest picture of one display stream and what changed in it since the consumer last took
// one. The stream's thread only says which of its buffers holds the newest picture and what
// changed; the buffer stays with the store (not given back to the producer) until the consumer
// has copied what changed from it, once per pull however many buffers came meanwhile. The
// consumer pulls from one thread at a time. Knows no PipeWire, so that it can be checked on its
// own.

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

// What a display stream says of a pulled frame. The picture goes out as bgrx: premultiplied,
// what is transparent is black, as over a black background, and a whole monitor is opaque
// whatever its fourth byte says.
void toDisplayStreamFrame(const PulledFrame& pulled, DisplayStreamFrame& frame);

class FrameStore {
 public:
  // More changed rectangles than this since the last pull come as one around them all.
  static constexpr size_t kMostDirtyRects = 32;

  // Stream thread, before its first hold: `holder` holds buffers from now on, and `wake` is
  // called when the one it lent is no longer needed (with the store's lock held, from the
  // consumer's thread or the holder's: it must neither block nor call the store).
  void attachHolder(const void* holder, std::function<void()> wake);
  // Stream thread: `holder` lends no more buffers. What it lent, or null.
  const void* detachHolder(const void* holder);

  // Stream thread: the newest picture, in the holder's `buffer`, whose pixels stay as they are
  // until the store lets the buffer go. `damage` lists what changed since the holder's picture
  // before (in this one's pixels); none: all of it. A picture of another size than the one
  // before starts over at the new size. Returns the buffer lent before, which the store no
  // longer reads (`buffer` itself where the store cannot take it), or null.
  // `copyNow`: the producer cannot spare the buffer; what changed is copied into the store at
  // once, and `buffer` is not kept (its holder gives it back as well).
  const void* hold(const void* holder, const void* buffer, const SourcePicture& picture,
                   const std::vector<Box>* damage, uint64_t time, bool copyNow = false);
  // Stream thread: the buffer lent, once the consumer no longer needs it; else null.
  const void* takeBackIfDone(const void* holder);
  // Stream thread: the buffer lent, needed or not (the stream stops, or its buffers go); what
  // changed in it is taken from the next picture. Null when none is lent.
  const void* takeBack(const void* holder);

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

  // A buffer of the holder's, not given back while the consumer may still copy from it.
  struct Lent {
    const void* buffer = nullptr;
    SourcePicture picture;
    bool done = false;  // nothing more is copied from it
  };

  // With mMutex held.
  void letGoOfLent();
  static void copyFrom(const SourcePicture& from, Plane& to, const Box& box);

  std::mutex mMutex;
  // Under mMutex.
  const void* mHolder = nullptr;
  std::function<void()> mWake;
  std::optional<Lent> mLent;
  DirtyBoxes mChanged;     // of the newest picture, since the published one was brought up to date
  bool mStartOver = true;  // the next copy takes all of the newest picture
  bool mHasPicture = false;
  bool mEnded = false;
  int mWidth = 0, mHeight = 0;  // of the newest picture
  bool mRedFirst = false;
  bool mAlpha = false;
  uint64_t mTime = 0;
  std::optional<CursorImage> mCursorImage;
  std::optional<std::pair<int, int>> mCursorHotSpot;
  bool mCursorChanged = false;
  // The newest picture as copied at once (for a holder that cannot lend its buffers), and
  // whether it is up to date with the holder's pictures.
  Plane mCopied;
  bool mCopiedValid = false;
  // The picture handed out, with the pointer drawn into it: written under mMutex while a lent
  // buffer is copied from, else by the consumer alone.
  Plane mPublished;
  bool mPublishedValid = false;  // holds a picture of this stream since the last clear
  bool mPublishedAlpha = false;

  // Consumer only.
  CursorOverlay mCursor;
  bool mCursorDrawn = false;
  bool mInvalidated = false;
};

}  // namespace lv::platform::portal
