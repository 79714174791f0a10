#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/graphics/canvas.h"
#include "platform/graphics/geometry.h"
#include "platform/graphics/image.h"
#include "platform/graphics/resample.h"
#include "platform/graphics/yuy2_converter.h"
#include "platform/video/frame_block_pool.h"
#include "platform/video/pixel_buffer.h"

// What a capture hands its frame callback after each drawn frame: the picture as the BGRA
// canvas and as a YUY2 frame, each made when first asked for during the call.
class LVCapturedFrame {
 public:
  // The canvas as drawn (premultiplied BGRA, top row first). May be written during the call;
  // the capture draws the next frame over it.
  virtual lv::platform::Canvas& canvas() = 0;
  // The frame as a new YUY2 pixel buffer (the canvas converted); none when no buffer could be
  // made. The same buffer for every call during one frame.
  virtual lv::platform::PixelBufferRef pixelBuffer() = 0;

 protected:
  ~LVCapturedFrame() = default;
};

// Draws a capture's frames and makes their YUY2 pixel buffers in the cheapest way that gives
// the bytes of converting the whole canvas (ARGBToYUY2) after drawing as the canvas would:
// - the whole picture at a whole-pixel place over black margins: resampled straight into the
//   YUY2 frame a row at a time, without the canvas (which is brought up to date only when a
//   later frame or a caller needs it);
// - parts of the picture: drawn into the canvas, and only their rectangles (widened to whole
//   chroma pairs) converted into a copy of the previous frame;
// - anything else (a cleared frame at a half-pixel place): the whole canvas converted.
// Drawing is recorded between beginFrame and endFrame and carried out on first need. The picture's
// resampling is planned once per size and kept, and a frame in steady state allocates nothing but
// its pixel buffer.
class LVCaptureComposer final : public LVCapturedFrame {
 public:
  LVCaptureComposer(unsigned width, unsigned height);
  bool isValid() const;

  // Starts a frame drawn from `image`, the whole display (opaque: its fourth byte is ignored).
  void beginFrame(const lv::platform::Image& image);
  // Fills the whole canvas with opaque black.
  void clear();
  // Draws `part`, a sub-image of the frame's image, resampled at high quality into `placed`
  // (canvas coordinates: origin at the bottom left, y upwards).
  void draw(const lv::platform::Image& part, const lv::platform::Rect& placed);
  // Draws the part `placed` of the frame's picture: the whole image resampled at high quality to
  // the size of `picture` and placed there (both in canvas coordinates; `placed` on the
  // picture's pixel grid). Gives the pixels draw(image, picture) gives inside `placed`, from the
  // one plan of that picture however many parts are drawn.
  void drawPicture(const lv::platform::Rect& picture, const lv::platform::Rect& placed);
  // Ends the frame; the canvas and the state for the next frame stay up to date.
  void endFrame();

  lv::platform::Canvas& canvas() override;
  lv::platform::PixelBufferRef pixelBuffer() override;

 private:
  // A draw in device pixels: origin at the top left, y downwards.
  struct Box {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool isEmpty() const { return x0 >= x1 || y0 >= y1; }
    bool contains(const Box& other) const {
      return other.isEmpty() ||
             (x0 <= other.x0 && y0 <= other.y0 && other.x1 <= x1 && other.y1 <= y1);
    }
    Box unitedWith(const Box& other) const;
  };
  struct Operation {
    bool clear = false;
    lv::platform::Image image;   // resampled to the size of `picture`
    lv::platform::Rect picture;  // where the whole of `image` goes
    lv::platform::Rect placed;   // the part of it drawn
  };
  // The whole picture resampled at a whole-pixel place (left, top) of the canvas.
  struct Picture {
    int left = 0, top = 0, width = 0, height = 0;
    Box box() const { return {left, top, left + width, top + height}; }
    // Its columns and rows that fall inside a frame of that size, in the picture's own
    // coordinates.
    Box visibleIn(int frameWidth, int frameHeight) const {
      return {std::max(0, -left), std::max(0, -top), std::min(width, frameWidth - left),
              std::min(height, frameHeight - top)};
    }
  };

  Box touchedBy(const lv::platform::Rect& placed) const;
  bool isFrameImage(const lv::platform::Image& image) const;
  std::optional<Picture> fusablePicture(const Operation& operation) const;
  void drawOnCanvas();
  void bringCanvasUpToDate();
  lv::platform::PixelBufferRef resampleIntoFrame(const Picture& picture);
  lv::platform::PixelBufferRef convertCanvas(const std::vector<Box>& changed);
  // Converts `boxes` of the canvas into the frame, widened to whole chroma pairs.
  void convertBoxes(const std::vector<Box>& boxes, uint8_t* frame);
  // Adds to `changes` what changed after frame `since` up to the newest; false when a frame in
  // between changed everything or is no longer remembered.
  bool changesSince(uint64_t since, std::vector<Box>& changes) const;
  // What frame `frame` changed; none: everything.
  void remember(uint64_t frame, const std::vector<Box>* changes);
  lv::platform::Resampler& resamplerFor(int sourceWidth, int sourceHeight, int width, int height);
  lv::platform::FrameBlockPool::Block takeBlock();
  lv::platform::PixelBufferRef wrapBlock(const lv::platform::FrameBlockPool::Block& block,
                                         uint64_t frame);

  const unsigned mWidth;
  const unsigned mHeight;
  lv::platform::Canvas mCanvas;
  lv::platform::FrameBlockPool mPool;

  // The frame being drawn.
  lv::platform::Image mImage;
  std::vector<Operation> mOperations;
  bool mDrawnOnCanvas = false;
  std::vector<Box> mChanged;  // what the frame's drawing touched on the canvas
  lv::platform::PixelBufferRef mFrame;

  // Between frames.
  lv::platform::PixelBufferRef mPrevious;  // the last frame, when it shows the canvas as drawn
  std::optional<Picture> mCanvasOwes;      // a picture drawn into the frame but not the canvas
  std::optional<Box> mNotBlack;            // bounds of the canvas's non-black pixels; none: all
  uint64_t mFrameNumber = lv::platform::FrameBlockPool::kNoFrame;  // of the newest frame made
  // What each recent frame changed, at its number modulo kRemembered: enough for the blocks a
  // pool keeps and the frames readers still hold. Older blocks are converted whole.
  static constexpr size_t kRemembered = 8;
  struct History {
    uint64_t frame = lv::platform::FrameBlockPool::kNoFrame;
    bool everything = true;
    std::vector<Box> changes;  // its storage kept from frame to frame
  };
  std::array<History, kRemembered> mHistory;
  std::vector<Box> mPatch;                              // what a pooled block is patched with
  std::unique_ptr<lv::platform::Resampler> mResampler;  // for the whole picture
  lv::platform::Yuy2Converter mConverter;
  static constexpr int kRowsAtOnce = 4;  // 20 KB of BGRA at 1280: within the L1 cache
  std::vector<uint8_t> mRows;            // a few BGRA rows of the frame
  std::vector<uint8_t> mBlackRow;        // one YUY2 row of opaque black
};
