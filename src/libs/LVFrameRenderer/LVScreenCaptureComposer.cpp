#include "LVFrameRenderer/LVScreenCaptureComposer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/system/assertion.h"
#include "platform/system/log.h"

namespace {

using lv::platform::FrameBlockPool;
using lv::platform::Image;
using lv::platform::PixelBufferRef;
using lv::platform::Rect;

bool isWhole(double value) { return std::abs(value - std::round(value)) < 1e-6; }

// A change touching more than this share of the frame is converted whole: copying the previous
// frame first would cost more than it saves.
constexpr double kLargestPatch = 0.5;

template <typename Boxes>
double areaOf(const Boxes& boxes) {
  double area = 0;
  for (const auto& box : boxes) {
    if (!box.isEmpty()) area += double(box.x1 - box.x0) * double(box.y1 - box.y0);
  }
  return area;
}

}  // namespace

LVCaptureComposer::Box LVCaptureComposer::Box::unitedWith(const Box& other) const {
  if (isEmpty()) return other;
  if (other.isEmpty()) return *this;
  return {std::min(x0, other.x0), std::min(y0, other.y0), std::max(x1, other.x1),
          std::max(y1, other.y1)};
}

LVCaptureComposer::LVCaptureComposer(unsigned width, unsigned height)
    : mWidth(width),
      mHeight(height),
      mCanvas(int(width), int(height)),
      mPool(width, height, lv::platform::kPixelFormatYUVS, size_t(width) * 2),
      mConverter(int(width)),
      mRows(size_t(width) * 4 * kRowsAtOnce),
      mBlackRow(size_t(width) * 2) {
  if (!mCanvas.isValid()) return;
  mCanvas.beginDrawing();
  mCanvas.fillRect(lv::platform::makeRect(0, 0, width, height), 0, 0, 0, 1);
  mCanvas.endDrawing();
  mNotBlack = Box{};
  // Exactly what the conversion makes of black, margins included.
  for (size_t i = 0; i < mRows.size(); i += 4) {
    const uint32_t black = 0xFF000000u;
    std::memcpy(mRows.data() + i, &black, 4);
  }
  mConverter.convert(mRows.data(), std::ptrdiff_t(width) * 4, mBlackRow.data(),
                     std::ptrdiff_t(width) * 2, int(width), 1);
}

bool LVCaptureComposer::isValid() const { return mCanvas.isValid(); }

void LVCaptureComposer::beginFrame(const Image& image) {
  mImage = image;
  mOperations.clear();
  mDrawnOnCanvas = false;
  mChanged.clear();
  mFrame.reset();
}

void LVCaptureComposer::clear() { mOperations.push_back(Operation{true, {}, {}, {}}); }

void LVCaptureComposer::draw(const Image& part, const Rect& placed) {
  if (part.isNull() || placed.isEmpty()) return;
  mOperations.push_back(Operation{false, part, placed, placed});
}

void LVCaptureComposer::drawPicture(const Rect& picture, const Rect& placed) {
  if (mImage.isNull() || picture.isEmpty() || placed.isEmpty()) return;
  mOperations.push_back(Operation{false, mImage, picture, placed});
}

void LVCaptureComposer::endFrame() {
  // A frame nobody converted still lands on the canvas; the previous frame no longer shows it.
  if (!mFrame) {
    drawOnCanvas();
    mPrevious.reset();
    // A frame of its own in the history, so that no block is patched across it.
    remember(++mFrameNumber, nullptr);
  }
  mImage = Image();
  mOperations.clear();
}

lv::platform::Canvas& LVCaptureComposer::canvas() {
  drawOnCanvas();
  return mCanvas;
}

LVCaptureComposer::Box LVCaptureComposer::touchedBy(const Rect& placed) const {
  // Device pixels: y downwards from the top edge. A fractional edge touches its whole pixel.
  const double left = placed.minX();
  const double top = double(mHeight) - placed.maxY();
  const int width = int(std::lround(placed.size.width));
  const int height = int(std::lround(placed.size.height));
  Box box{int(std::floor(left + 1e-6)), int(std::floor(top + 1e-6)),
          int(std::ceil(left + width - 1e-6)), int(std::ceil(top + height - 1e-6))};
  box.x0 = std::max(box.x0, 0);
  box.y0 = std::max(box.y0, 0);
  box.x1 = std::min(box.x1, int(mWidth));
  box.y1 = std::min(box.y1, int(mHeight));
  return box;
}

bool LVCaptureComposer::isFrameImage(const Image& image) const {
  return image.pixels() == mImage.pixels() && image.width() == mImage.width() &&
         image.height() == mImage.height();
}

// The whole picture, placed on whole pixels and not enlarged, over a canvas that is black
// wherever the picture does not cover it: then the frame can be made without the canvas.
// (Not enlarged so that a canvas brought up to date later from a newer image of the display
// is the same outside what changed: a shrinking pixel draws only on the source area it covers.)
std::optional<LVCaptureComposer::Picture> LVCaptureComposer::fusablePicture(
    const Operation& operation) const {
  if (operation.clear || !mImage.isOpaque() || !isFrameImage(operation.image) ||
      operation.placed != operation.picture) {
    return std::nullopt;
  }
  const Rect& placed = operation.placed;
  const double left = placed.minX();
  const double top = double(mHeight) - placed.maxY();
  const int width = int(std::lround(placed.size.width));
  const int height = int(std::lround(placed.size.height));
  if (!isWhole(left) || !isWhole(top) || width <= 0 || height <= 0 || width > mImage.width() ||
      height > mImage.height()) {
    return std::nullopt;
  }
  return Picture{int(std::lround(left)), int(std::lround(top)), width, height};
}

PixelBufferRef LVCaptureComposer::pixelBuffer() {
  if (mFrame) return mFrame;
  if (!mDrawnOnCanvas) {
    // A clear followed by one fusable picture, or one picture that covers all that is not black.
    size_t start = 0;
    for (size_t i = 0; i < mOperations.size(); ++i) {
      if (mOperations[i].clear) start = i + 1;
    }
    const bool cleared = start > 0;
    if (mOperations.size() == start + 1) {
      const std::optional<Picture> picture = fusablePicture(mOperations[start]);
      const std::optional<Box> notBlack = cleared ? std::optional<Box>(Box{}) : mNotBlack;
      const std::optional<Box> owed =
          mCanvasOwes ? std::optional<Box>(mCanvasOwes->box()) : std::nullopt;
      if (picture && notBlack &&
          picture->box().contains(notBlack->unitedWith(owed.value_or(Box{})))) {
        mFrame = resampleIntoFrame(*picture);
        mCanvasOwes = picture;
        mNotBlack = Box{};
        mPrevious = mFrame;
        return mFrame;
      }
    }
  }
  drawOnCanvas();
  mFrame = convertCanvas(mChanged);
  mPrevious = mFrame;
  return mFrame;
}

void LVCaptureComposer::bringCanvasUpToDate() {
  // Only during a frame: the picture is drawn from the frame's image.
  if (!mCanvasOwes || mImage.isNull()) return;
  const Picture picture = *mCanvasOwes;
  mCanvasOwes.reset();
  // What the skipped drawing would have left: black, and the picture drawn from the image.
  // Outside what changed since, the image shows what it showed then.
  mCanvas.beginDrawing();
  mCanvas.fillRect(lv::platform::makeRect(0, 0, mWidth, mHeight), 0, 0, 0, 1);
  mCanvas.endDrawing();
  uint8_t* pixels = mCanvas.pixels();
  const lv::platform::PixelView source{mImage.pixels(), mImage.bytesPerRow(), mImage.width(),
                                       mImage.height()};
  lv::platform::Resampler& resampler =
      resamplerFor(mImage.width(), mImage.height(), picture.width, picture.height);
  const auto [x0, y0, x1, y1] = picture.visibleIn(int(mWidth), int(mHeight));
  for (int y = y0; y < y1 && x0 < x1; ++y) {
    resampler.resampleRow(
        source, y, x0, x1,
        pixels + (y + picture.top) * mCanvas.bytesPerRow() + (x0 + picture.left) * 4,
        lv::platform::SourceAlpha::ignored);
  }
  cairo_surface_mark_dirty(mCanvas.surface());
  mNotBlack = picture.box();
}

void LVCaptureComposer::drawOnCanvas() {
  if (mDrawnOnCanvas) return;
  mDrawnOnCanvas = true;
  bool cleared = false;
  for (const Operation& operation : mOperations) cleared = cleared || operation.clear;
  // A clear covers whatever the canvas still owes.
  if (cleared) {
    mCanvasOwes.reset();
  } else {
    bringCanvasUpToDate();
  }
  mCanvas.beginDrawing();
  for (const Operation& operation : mOperations) {
    if (operation.clear) {
      mCanvas.fillRect(lv::platform::makeRect(0, 0, mWidth, mHeight), 0, 0, 0, 1);
      mChanged.assign(1, Box{0, 0, int(mWidth), int(mHeight)});
      mNotBlack = Box{};
      continue;
    }
    mCanvas.setInterpolationQuality(lv::platform::InterpolationQuality::high);
    if (isFrameImage(operation.image)) {
      // Every part of the picture from its one plan.
      lv::platform::Resampler& plan = resamplerFor(mImage.width(), mImage.height(),
                                                   int(std::lround(operation.picture.size.width)),
                                                   int(std::lround(operation.picture.size.height)));
      mCanvas.drawResampledPart(operation.image, plan, operation.picture, operation.placed);
    } else {
      mCanvas.drawImage(operation.image, operation.placed);
    }
    const Box touched = touchedBy(operation.placed);
    mChanged.push_back(touched);
    if (mNotBlack) mNotBlack = mNotBlack->unitedWith(touched);
  }
  mCanvas.endDrawing();
}

lv::platform::Resampler& LVCaptureComposer::resamplerFor(int sourceWidth, int sourceHeight,
                                                         int width, int height) {
  if (!mResampler || mResampler->sourceWidth() != sourceWidth ||
      mResampler->sourceHeight() != sourceHeight || mResampler->width() != width ||
      mResampler->height() != height) {
    mResampler =
        std::make_unique<lv::platform::Resampler>(sourceWidth, sourceHeight, width, height);
  }
  return *mResampler;
}

PixelBufferRef LVCaptureComposer::resampleIntoFrame(const Picture& picture) {
  const lv::platform::PixelView source{mImage.pixels(), mImage.bytesPerRow(), mImage.width(),
                                       mImage.height()};
  lv::platform::Resampler& resampler =
      resamplerFor(mImage.width(), mImage.height(), picture.width, picture.height);
  const auto [x0, y0, x1, y1] = picture.visibleIn(int(mWidth), int(mHeight));
  const size_t yuy2Row = size_t(mWidth) * 2;

  // The rows are black outside the picture's columns, for every row.
  for (size_t i = 0; i < mRows.size(); i += 4) {
    const uint32_t black = 0xFF000000u;
    std::memcpy(mRows.data() + i, &black, 4);
  }
  const size_t bgraRow = size_t(mWidth) * 4;
  const FrameBlockPool::Block block = takeBlock();
  for (int row = 0; row < int(mHeight);) {
    uint8_t* out = block.bytes + size_t(row) * yuy2Row;
    const int y = row - picture.top;
    if (y < y0 || y >= y1 || x0 >= x1) {
      std::memcpy(out, mBlackRow.data(), yuy2Row);
      ++row;
      continue;
    }
    // A few rows at a time, converted while they are still in the first-level cache.
    const int rows = std::min(kRowsAtOnce, y1 - y);
    for (int k = 0; k < rows; ++k) {
      resampler.resampleRow(source, y + k, x0, x1,
                            mRows.data() + size_t(k) * bgraRow + size_t(x0 + picture.left) * 4,
                            lv::platform::SourceAlpha::ignored);
    }
    mConverter.convert(mRows.data(), std::ptrdiff_t(bgraRow), out, std::ptrdiff_t(yuy2Row),
                       int(mWidth), rows);
    row += rows;
  }
  remember(++mFrameNumber, nullptr);
  return wrapBlock(block, mFrameNumber);
}

FrameBlockPool::Block LVCaptureComposer::takeBlock() {
  const FrameBlockPool::Block block = mPool.take();
  LV_ASSERT(block.bytes != nullptr && "Could not allocate space for mCachedBuffer!");
  return block;
}

PixelBufferRef LVCaptureComposer::wrapBlock(const FrameBlockPool::Block& block, uint64_t frame) {
  PixelBufferRef buffer = mPool.wrap(block, frame);
  if (!buffer) lv::platform::logError("Could not create pixel buffer from bytes!");
  return buffer;
}

void LVCaptureComposer::remember(uint64_t frame, const std::vector<Box>* changes) {
  History& entry = mHistory[frame % kRemembered];
  entry.frame = frame;
  entry.everything = changes == nullptr;
  if (changes) {
    entry.changes.assign(changes->begin(), changes->end());
  } else {
    entry.changes.clear();
  }
}

bool LVCaptureComposer::changesSince(uint64_t since, std::vector<Box>& changes) const {
  if (since == FrameBlockPool::kNoFrame || since >= mFrameNumber) return false;
  for (uint64_t frame = since + 1; frame <= mFrameNumber; ++frame) {
    // Written over by a newer frame once it is kRemembered frames old.
    const History& entry = mHistory[frame % kRemembered];
    if (entry.frame != frame || entry.everything) return false;
    changes.insert(changes.end(), entry.changes.begin(), entry.changes.end());
  }
  return true;
}

void LVCaptureComposer::convertBoxes(const std::vector<Box>& boxes, uint8_t* frame) {
  const uint8_t* canvas = mCanvas.pixels();
  const std::ptrdiff_t canvasRow = mCanvas.bytesPerRow();
  const std::ptrdiff_t yuy2Row = std::ptrdiff_t(mWidth) * 2;
  for (const Box& box : boxes) {
    if (box.isEmpty()) continue;
    // Whole chroma pairs: U and V of a pair come from both of its pixels.
    const int x0 = box.x0 & ~1;
    const int x1 = std::min(int(mWidth), (box.x1 + 1) & ~1);
    mConverter.convert(canvas + box.y0 * canvasRow + x0 * 4, canvasRow,
                       frame + box.y0 * yuy2Row + x0 * 2, yuy2Row, x1 - x0, box.y1 - box.y0);
  }
}

PixelBufferRef LVCaptureComposer::convertCanvas(const std::vector<Box>& changed) {
  const double frameArea = double(mWidth) * double(mHeight);
  const double area = areaOf(changed);
  const bool small = area <= kLargestPatch * frameArea;
  if (mPrevious && small && area == 0) return mPrevious;  // nothing drawn: the same frame

  const uint64_t number = mFrameNumber + 1;
  const FrameBlockPool::Block block = takeBlock();
  // The cheapest way to this frame's bytes: patch what changed since the frame the block holds,
  // or copy the previous frame and patch what this one changed, or convert the whole canvas.
  mPatch.clear();
  if (small && changesSince(block.frame, mPatch) &&
      areaOf(mPatch) + area <= kLargestPatch * frameArea) {
    mPatch.insert(mPatch.end(), changed.begin(), changed.end());
    convertBoxes(mPatch, block.bytes);
  } else if (mPrevious && small) {
    std::memcpy(block.bytes, mPrevious->baseAddress(), mPrevious->dataSize());
    convertBoxes(changed, block.bytes);
  } else {
    mConverter.convert(mCanvas.pixels(), mCanvas.bytesPerRow(), block.bytes,
                       std::ptrdiff_t(mWidth) * 2, int(mWidth), int(mHeight));
  }
  mFrameNumber = number;
  remember(number, small ? &changed : nullptr);
  PixelBufferRef buffer = wrapBlock(block, number);
  // Beside the frame before, only the rows of what changed differ; readers that have it may
  // look at those alone.
  if (buffer && mPrevious && small) {
    lv::platform::PixelBuffer::ChangedRows rows;
    rows.since = mPrevious->serial();
    rows.top = uint32_t(mHeight);
    for (const Box& box : changed) {
      if (box.isEmpty()) continue;
      rows.top = std::min(rows.top, uint32_t(box.y0));
      rows.bottom = std::max(rows.bottom, uint32_t(box.y1));
    }
    if (rows.top > rows.bottom) rows.top = rows.bottom;
    buffer->setChangedRows(rows);
  }
  return buffer;
}
