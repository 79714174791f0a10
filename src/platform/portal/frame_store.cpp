/*
 * Passes pictures from the stream's thread to the consumer through two pieces of state under one
 * mutex: the lent picture, and the boxes changed since the last copy. hold() replaces the first
 * and adds to the second; pull() copies those boxes into the published plane, marks the loan done
 * and wakes the holder, which collects its buffer with takeBackIfDone(). The pointer is drawn into
 * the published plane after the lock is released, so each later copy first takes it out again.
 * Holder calls that name anyone but the attached holder change nothing.
 */
#include "platform/portal/frame_store.h"

#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>

#include <algorithm>
#include <cstring>

namespace lv::platform::portal {

// Keeps the list bounded however long the consumer waits: the 33rd box replaces the list by one
// bounding box, and from then on that box only grows until clear(). Empty boxes are dropped first,
// so a list that is not empty means there is something to copy.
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

// Does no clipping: the box must lie inside both pictures, which hold() ensures by intersecting
// damage with the bounds. The two strides may differ. With 7680 bytes a row, a box at x 10, y 2
// starts at byte 2 * 7680 + 10 * 4 = 15400.
void FrameStore::copyFrom(const SourcePicture& from, Plane& to, const Box& box) {
  const uint8_t* source =
      from.pixels + std::ptrdiff_t(box.y) * from.bytesPerRow + std::ptrdiff_t(box.x) * 4;
  const std::ptrdiff_t stride = to.bytesPerRow();
  uint8_t* destination =
      to.bytes.data() + std::ptrdiff_t(box.y) * stride + std::ptrdiff_t(box.x) * 4;
  if (from.redFirst) {
    // libyuv's "ABGR" is R, G, B, A in memory; its "ARGB" is B, G, R, A.
    libyuv::ABGRToARGB(source, int(from.bytesPerRow), destination, int(stride), box.width,
                       box.height);
  } else {
    libyuv::ARGBCopy(source, int(from.bytesPerRow), destination, int(stride), box.width,
                     box.height);
  }
}

void FrameStore::attachHolder(const void* holder, std::function<void()> wake) {
  std::lock_guard lock(mMutex);
  mHolder = holder;
  mWake = std::move(wake);
  mLent.reset();  // another holder's, which has gone
}

const void* FrameStore::detachHolder(const void* holder) {
  std::lock_guard lock(mMutex);
  // A holder that has already been replaced must not detach its successor or take its loan.
  if (mHolder != holder) return nullptr;
  mHolder = nullptr;
  mWake = nullptr;
  const void* lent = mLent ? mLent->buffer : nullptr;
  mLent.reset();
  return lent;
}

void FrameStore::letGoOfLent() {
  // The done flag makes the wake happen once per loan. The loan itself stays in place until the
  // holder collects it or hold() replaces it.
  if (!mLent || mLent->done) return;
  mLent->done = true;
  if (mWake) mWake();
}

const void* FrameStore::hold(const void* holder, const void* buffer, const SourcePicture& picture,
                             const std::vector<Box>* damage, uint64_t time, bool copyNow) {
  if (!picture.pixels || picture.width <= 0 || picture.height <= 0) return buffer;
  std::lock_guard lock(mMutex);
  if (mEnded || holder != mHolder) return buffer;
  const bool startOver = !mHasPicture || mWidth != picture.width || mHeight != picture.height ||
                         mRedFirst != picture.redFirst || mAlpha != picture.hasAlpha;
  mWidth = picture.width;
  mHeight = picture.height;
  mRedFirst = picture.redFirst;
  mAlpha = picture.hasAlpha;
  const Box bounds{0, 0, mWidth, mHeight};
  // Boxes gathered so far are in the old picture's pixels and mean nothing in the new one, so they
  // are dropped in favour of a full copy.
  if (startOver) {
    mChanged.clear();
    mStartOver = true;
  } else if (!damage) {
    mChanged.add(bounds);
  } else {
    // Added to what earlier pictures changed: this one holds those changes too.
    for (const Box& box : *damage) mChanged.add(intersection(box, bounds));
  }
  // Returned even when already done but not yet collected. The loan is overwritten below, so a
  // wake still pending then finds the new one, not done, and the old buffer is handed back just
  // once.
  const void* before = mLent ? mLent->buffer : nullptr;
  mHasPicture = true;
  mTime = time;
  if (!copyNow) {
    // The store's own copy misses this picture, so a later copyNow cannot build on it with damage
    // alone and has to copy everything.
    mCopiedValid = false;
    mLent = Lent{buffer, picture, false};
    return before;
  }
  // Into the store's own copy, which stands for the buffer from now on.
  const bool whole = !mCopiedValid || startOver || !damage;
  if (mCopied.width != mWidth || mCopied.height != mHeight) {
    mCopied.width = mWidth;
    mCopied.height = mHeight;
    mCopied.bytes.assign(size_t(mWidth) * size_t(mHeight) * 4, 0);
  }
  if (whole) {
    copyFrom(picture, mCopied, bounds);
  } else {
    for (const Box& box : *damage) {
      if (const Box inside = intersection(box, bounds); !inside.isEmpty())
        copyFrom(picture, mCopied, inside);
    }
  }
  mCopiedValid = true;
  // copyFrom() has already put the bytes in B, G, R order, so redFirst is false here; passing the
  // producer's flag on would swap red and blue a second time in pull().
  SourcePicture copied{mCopied.bytes.data(), mCopied.bytesPerRow(), mWidth, mHeight, false,
                       picture.hasAlpha};
  // A loan without a buffer: pull() reads it like any other, but there is nothing for the holder
  // to collect.
  mLent = Lent{nullptr, copied, false};
  return before;
}

const void* FrameStore::takeBackIfDone(const void* holder) {
  std::lock_guard lock(mMutex);
  if (holder != mHolder || !mLent || !mLent->done) return nullptr;
  const void* lent = mLent->buffer;
  mLent.reset();
  return lent;
}

// The gathered boxes stay. Until the next hold(), pull() goes on with the published picture, and
// then copies the old and new changes together.
const void* FrameStore::takeBack(const void* holder) {
  std::lock_guard lock(mMutex);
  if (holder != mHolder || !mLent) return nullptr;
  const void* lent = mLent->buffer;
  mLent.reset();
  return lent;
}

void FrameStore::receiveCursor(std::optional<CursorImage> image,
                               std::optional<std::pair<int, int>> hotSpot) {
  std::lock_guard lock(mMutex);
  // A move without an image must not discard an image that came earlier and has not been pulled
  // yet.
  if (image) mCursorImage = std::move(image);
  mCursorHotSpot = hotSpot;
  mCursorChanged = true;
}

void FrameStore::clear() {
  std::lock_guard lock(mMutex);
  mHasPicture = false;
  mPublishedValid = false;
  mChanged.clear();
  mStartOver = true;
  letGoOfLent();
}

void FrameStore::end() {
  std::lock_guard lock(mMutex);
  mEnded = true;
  letGoOfLent();
}

void FrameStore::invalidate() { mInvalidated = true; }

void FrameStore::pull(PulledFrame& frame) {
  frame.dirty.clear();
  std::vector<Box> cursorChanges;
  {
    std::lock_guard lock(mMutex);
    // False once the loan is done or taken back; the published picture, if valid, then serves
    // again.
    const bool copies = mHasPicture && mLent && !mLent->done;
    if (mEnded || !mHasPicture || (!copies && !mPublishedValid)) {
      frame.status = mEnded ? PulledFrame::Status::ended : PulledFrame::Status::blank;
      frame.pixels = nullptr;
      frame.width = frame.height = 0;
      frame.bytesPerRow = 0;
      return;
    }
    // What is handed out: the newest picture where it can be copied, else the last one.
    const bool sizeChanged = copies && (mPublished.width != mWidth || mPublished.height != mHeight);
    const Box bounds = copies ? Box{0, 0, mWidth, mHeight} : mPublished.bounds();
    if (mCursorChanged) {
      mCursorChanged = false;
      if (mCursorImage) mCursor.setImage(std::move(*mCursorImage));
      // Moving out of the optional's value leaves the optional engaged; without the reset, the
      // next move of the pointer would install an emptied image.
      mCursorImage.reset();
      mCursor.setHotSpot(mCursorHotSpot);
    }
    cursorChanges = mCursor.changes(bounds);
    const bool startsOver = copies && (mStartOver || sizeChanged);
    const bool changed = copies && (startsOver || !mChanged.boxes.empty());
    if (copies && !changed) letGoOfLent();  // its damage lay outside the picture
    // The published plane is left untouched here, with the pointer still drawn where it was.
    if (!changed && !mInvalidated && cursorChanges.empty()) {
      frame.status = PulledFrame::Status::idle;
      frame.pixels = mPublished.bytes.data();
      frame.bytesPerRow = mPublished.bytesPerRow();
      frame.width = mPublished.width;
      frame.height = mPublished.height;
      frame.hasAlpha = mPublishedAlpha;
      frame.time = mTime;
      return;
    }

    if (sizeChanged) {
      mPublished.width = mWidth;
      mPublished.height = mHeight;
      mPublished.bytes.assign(size_t(mWidth) * size_t(mHeight) * 4, 0);
      mCursorDrawn = false;  // that pointer went with the old picture
    } else if (mCursorDrawn) {
      // Must come before the copy: restoring afterwards would put old pixels back over the new
      // ones where the pointer was.
      mCursor.restore(mPublished.bytes.data(), mPublished.bytesPerRow());
      mCursorDrawn = false;
    }
    const bool whole = startsOver || mInvalidated;
    if (changed) {
      // Once for all the buffers that came since the last pull, from the newest.
      if (startsOver) {
        copyFrom(mLent->picture, mPublished, bounds);
      } else {
        for (const Box& box : mChanged.boxes) copyFrom(mLent->picture, mPublished, box);
      }
      if (!whole) frame.dirty = mChanged.boxes;
      mChanged.clear();
      mStartOver = false;
      mPublishedValid = true;
      mPublishedAlpha = mAlpha;
      letGoOfLent();
    }
    if (whole) frame.dirty.assign(1, bounds);
    mInvalidated = false;
    frame.time = mTime;
    frame.hasAlpha = mPublishedAlpha;
  }

  // The published picture is the consumer's alone until the next copy.
  const Box bounds = mPublished.bounds();
  mCursor.draw(mPublished.bytes.data(), mPublished.bytesPerRow(), bounds);
  mCursorDrawn = !mCursor.drawn().isEmpty();
  // Pointer changes add nothing when the whole picture is already listed. Otherwise they can push
  // the list past the limit, as 32 picture boxes and one pointer box do, and it becomes one box.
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

// Idle still hands out the picture, with no dirty rectangles; stopped and blank frames clear the
// image and leave displayTime as it was.
void toDisplayStreamFrame(const PulledFrame& pulled, DisplayStreamFrame& frame) {
  frame.dirtyRects.clear();
  switch (pulled.status) {
    case PulledFrame::Status::ended:
      frame.status = DisplayStreamFrameStatus::stopped;
      frame.image = {};
      return;
    case PulledFrame::Status::blank:
      frame.status = DisplayStreamFrameStatus::frameBlank;
      frame.image = {};
      return;
    case PulledFrame::Status::idle:
      frame.status = DisplayStreamFrameStatus::frameIdle;
      break;
    case PulledFrame::Status::complete:
      frame.status = DisplayStreamFrameStatus::frameComplete;
      for (const Box& box : pulled.dirty) {
        frame.dirtyRects.push_back(makeRect(box.x, box.y, box.width, box.height));
      }
      break;
  }
  frame.image = DisplayStreamImage{DisplayImageFormat::bgrx, pulled.pixels, pulled.bytesPerRow,
                                   pulled.width, pulled.height};
  frame.displayTime = pulled.time;
}

}  // namespace lv::platform::portal
