/*
 * Keeps two pixel planes so that the stream and the consumer seldom wait for each other. receive()
 * copies a buffer's changed boxes into mLatest under the mutex and notes them in mPending. pull()
 * brings mPublished up to date from those boxes, by copying them or by swapping the planes, then
 * draws the pointer into mPublished after the lock is released. After a swap mLatest lacks the
 * newest changes; mLatestStale names those boxes until the next receive() fills them.
 */
#include "platform/portal/frame_store.h"

#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>

#include <algorithm>
#include <cstring>

namespace lv::platform::portal {
namespace {

int64_t areaOf(const Box& box) { return int64_t(box.width) * int64_t(box.height); }

}  // namespace

// The 33rd box turns the list into one bounding box, and later boxes widen that one until clear(),
// so the list stays short however long the consumer waits.
void FrameStore::DirtyBoxes::add(const Box& box) {
  if (box.isEmpty()) return;
  if (collapsed) {
    boxes.front() = boundingBox({boxes.front(), box});
    return;
  }
  boxes.push_back(box);
  if (boxes.size() > kMostDirtyRects) {
    boxes.assign(1, boundingBox(boxes));
    collapsed = true;
  }
}

void FrameStore::DirtyBoxes::clear() {
  boxes.clear();
  collapsed = false;
}

// One offset serves both planes, so they must have the same size and the box must lie inside them;
// receive() clips the boxes for this.
void FrameStore::copyBox(const Plane& from, Plane& to, const Box& box) {
  const std::ptrdiff_t stride = from.bytesPerRow();
  const size_t offset = size_t(box.y) * size_t(stride) + size_t(box.x) * 4;
  libyuv::ARGBCopy(from.bytes.data() + offset, int(stride), to.bytes.data() + offset, int(stride),
                   box.width, box.height);
}

void FrameStore::receive(const SourcePicture& picture, const std::vector<Box>* damage,
                         uint64_t time) {
  if (!picture.pixels || picture.width <= 0 || picture.height <= 0) return;
  std::lock_guard lock(mMutex);
  if (mEnded) return;
  const bool sizeChanged = mLatest.width != picture.width || mLatest.height != picture.height;
  const bool startOver = !mHasPicture || sizeChanged || mLatestRedFirst != picture.redFirst ||
                         mLatestAlpha != picture.hasAlpha;
  if (sizeChanged) {
    mLatest.width = picture.width;
    mLatest.height = picture.height;
    mLatest.bytes.assign(size_t(picture.width) * size_t(picture.height) * 4, 0);
  }
  const Box bounds = mLatest.bounds();
  DirtyBoxes changed;
  if (startOver || !damage) {
    changed.add(bounds);
  } else {
    // Damage outside the picture becomes an empty intersection, which add() drops, so the copies
    // below stay within both pixel buffers.
    for (const Box& box : *damage) changed.add(intersection(box, bounds));
  }
  std::vector<Box> toCopy = changed.boxes;
  // The buffer holds the whole picture, so it can also fill the stale boxes its damage does not
  // name. When starting over, the full bounds are copied anyway.
  if (!startOver) {
    // What this buffer's damage copies anyway is not copied twice.
    for (const Box& stale : mLatestStale) {
      const bool covered = std::any_of(toCopy.begin(), toCopy.end(), [&](const Box& box) {
        return intersection(box, stale) == stale;
      });
      if (!covered) toCopy.push_back(stale);
    }
  }

  const std::ptrdiff_t stride = mLatest.bytesPerRow();
  for (const Box& box : toCopy) {
    const uint8_t* source =
        picture.pixels + std::ptrdiff_t(box.y) * picture.bytesPerRow + std::ptrdiff_t(box.x) * 4;
    uint8_t* destination =
        mLatest.bytes.data() + std::ptrdiff_t(box.y) * stride + std::ptrdiff_t(box.x) * 4;
    if (picture.redFirst) {
      // libyuv's "ABGR" is R, G, B, A in memory; its "ARGB" is B, G, R, A.
      libyuv::ABGRToARGB(source, int(picture.bytesPerRow), destination, int(stride), box.width,
                         box.height);
    } else {
      libyuv::ARGBCopy(source, int(picture.bytesPerRow), destination, int(stride), box.width,
                       box.height);
    }
  }
  mLatestStale.clear();
  mLatestRedFirst = picture.redFirst;
  mLatestAlpha = picture.hasAlpha;
  if (startOver) {
    mPending.clear();
    mPending.add(bounds);
    mStartOver = true;
  } else {
    // The refilled stale boxes are left out: the consumer got those pixels with the swap.
    for (const Box& box : changed.boxes) mPending.add(box);
  }
  mHasPicture = true;
  mTime = time;
}

void FrameStore::receiveCursor(std::optional<CursorImage> image,
                               std::optional<std::pair<int, int>> hotSpot) {
  std::lock_guard lock(mMutex);
  // Without a new image, one still waiting for pull() is kept, so a mere movement does not lose
  // it.
  if (image) mCursorImage = std::move(image);
  mCursorHotSpot = hotSpot;
  mCursorChanged = true;
}

// The planes keep their bytes, but with mHasPicture false pull() reports blank and the next
// receive() copies everything.
void FrameStore::clear() {
  std::lock_guard lock(mMutex);
  mHasPicture = false;
  mPending.clear();
  mLatestStale.clear();
}

void FrameStore::end() {
  std::lock_guard lock(mMutex);
  mEnded = true;
}

void FrameStore::invalidate() { mInvalidated = true; }

void FrameStore::pull(PulledFrame& frame) {
  frame.dirty.clear();
  std::vector<Box> cursorChanges;
  {
    std::lock_guard lock(mMutex);
    if (mEnded || !mHasPicture) {
      frame.status = mEnded ? PulledFrame::Status::ended : PulledFrame::Status::blank;
      frame.pixels = nullptr;
      frame.width = frame.height = 0;
      frame.bytesPerRow = 0;
      return;
    }
    // mPublished begins as 0 by 0, so the first pull takes this path too.
    const bool sizeChanged =
        mPublished.width != mLatest.width || mPublished.height != mLatest.height;
    const Box bounds = mLatest.bounds();
    if (mCursorChanged) {
      mCursorChanged = false;
      if (mCursorImage) mCursor.setImage(std::move(*mCursorImage));
      mCursorImage.reset();
      mCursor.setHotSpot(mCursorHotSpot);
    }
    cursorChanges = mCursor.changes(bounds);
    const bool whole = sizeChanged || mStartOver || mInvalidated;
    // An empty damage list leaves nothing pending yet still moves mTime, so an idle frame can
    // carry a newer time.
    if (!whole && mPending.boxes.empty() && cursorChanges.empty()) {
      frame.status = PulledFrame::Status::idle;
      frame.pixels = mPublished.bytes.data();
      frame.bytesPerRow = mPublished.bytesPerRow();
      frame.width = mPublished.width;
      frame.height = mPublished.height;
      frame.hasAlpha = mLatestAlpha;
      frame.time = mTime;
      return;
    }

    if (sizeChanged) {
      mPublished.width = mLatest.width;
      mPublished.height = mLatest.height;
      mPublished.bytes = mLatest.bytes;
      mCursorDrawn = false;  // that pointer went with the old picture
    } else {
      // The pointer must come off before a swap, or its pixels would enter mLatest as if they
      // belonged to the picture.
      if (mCursorDrawn) mCursor.restore(mPublished.bytes.data(), mPublished.bytesPerRow());
      mCursorDrawn = false;
      int64_t changedArea = 0;
      for (const Box& box : mPending.boxes) changedArea += areaOf(box);
      // For 100 by 100 pixels, 5000 changed ones swap the planes and 4900 are copied. Overlapping
      // boxes count twice, which just makes a swap likelier.
      if (changedArea * 2 >= areaOf(bounds)) {
        // Most of it changed: the newest picture is handed out as it is, and the stream's next
        // buffer fills in what the one handed back lacks.
        std::swap(mLatest.bytes, mPublished.bytes);
        // Overwriting loses nothing: boxes become pending in receive(), which has filled the
        // earlier stale ones by then.
        mLatestStale = mPending.boxes;
      } else {
        for (const Box& box : mPending.boxes) copyBox(mLatest, mPublished, box);
      }
    }
    if (whole) {
      frame.dirty.assign(1, bounds);
    } else {
      frame.dirty = mPending.boxes;
    }
    mPending.clear();
    mStartOver = false;
    mInvalidated = false;
    frame.time = mTime;
    frame.hasAlpha = mLatestAlpha;
  }

  // The published picture is the consumer's alone.
  const Box bounds = mPublished.bounds();
  mCursor.draw(mPublished.bytes.data(), mPublished.bytesPerRow(), bounds);
  mCursorDrawn = !mCursor.drawn().isEmpty();
  // A dirty list that is already the whole picture covers the pointer's boxes as well.
  if (!(frame.dirty.size() == 1 && frame.dirty.front() == bounds)) {
    for (const Box& box : cursorChanges) frame.dirty.push_back(box);
    if (frame.dirty.size() > kMostDirtyRects) frame.dirty.assign(1, boundingBox(frame.dirty));
  }
  frame.status = PulledFrame::Status::complete;
  frame.pixels = mPublished.bytes.data();
  frame.bytesPerRow = mPublished.bytesPerRow();
  frame.width = mPublished.width;
  frame.height = mPublished.height;
}

}  // namespace lv::platform::portal
