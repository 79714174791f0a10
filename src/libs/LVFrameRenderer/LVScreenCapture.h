#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "LVFrameRenderer/LVScreenCaptureComposer.h"
#include "platform/display/display_stream.h"
#include "platform/graphics/canvas.h"
#include "platform/graphics/geometry.h"
#include "platform/graphics/image.h"
#include "platform/system/assertion.h"
#include "platform/system/log.h"
#include "utils/safe_dispatch_queue.h"

// The geometry of a captured display inside the W x H frame. Free of the capture itself so that
// it can be checked on its own.
struct LVPictureSize {
  unsigned width = 0;
  unsigned height = 0;
  bool operator==(const LVPictureSize&) const = default;
};

// The largest picture of the stream's aspect ratio in whole pixels that is at most `zoom`
// percent of `frameHeight` rows high (it may be wider than the frame).
LVPictureSize LVScreenCapturePictureSize(double zoom, double streamWidth, double streamHeight,
                                         unsigned frameHeight);

// The stream positions 0...size (columns or rows) whose place in a picture of `pictureSize`
// pixels, (p / size) x pictureSize in single precision, is a whole pixel; ascending.
std::vector<unsigned> LVScreenCaptureAlignedPositions(unsigned size, unsigned pictureSize);

// [start, start + length) widened to aligned positions (from LVScreenCaptureAlignedPositions
// for `size`): {largest aligned <= trunc(start), smallest aligned >= trunc(start + length), or
// size beyond it}; a negative end gives 0.
struct LVGridSpan {
  double begin = 0;
  double end = 0;
};
LVGridSpan LVScreenCaptureSnapToGrid(double start, double length,
                                     const std::vector<unsigned>& aligned, unsigned size);

// The destination rectangle (not yet placed) of the snapped source rectangle in the picture.
lv::platform::Rect LVScreenCaptureDestinationRect(const lv::platform::Rect& source,
                                                  double streamWidth, double streamHeight,
                                                  LVPictureSize picture);

// The destination placed in the W x H canvas (origin at the bottom left, y upwards), the
// picture centred.
lv::platform::Rect LVScreenCapturePlacedRect(const lv::platform::Rect& destination,
                                             LVPictureSize picture, unsigned frameWidth,
                                             unsigned frameHeight);

// The label of the next capture queue: "org.lumivane.lvscreencapture:" and a number counting
// from 0 for the life of the process. Only called while a capture is constructed, on one queue.
std::string LVScreenCaptureNextQueueLabel();

// Makes images of the display stream's surfaces: a view of the surface's memory, no copy.
class LVSurfaceImageContext {
 public:
  lv::platform::Image imageOfSurface(const lv::platform::DisplayStreamSurface& surface) const {
    if (!surface.pixels || surface.width <= 0 || surface.height <= 0) return {};
    // Not owned: the stream keeps the memory for the handler call, which is all it is used for.
    std::shared_ptr<const uint8_t[]> pixels(surface.pixels, [](const uint8_t*) {});
    return lv::platform::Image(surface.width, surface.height, surface.bytesPerRow,
                               std::move(pixels))
        .markedOpaque();
  }
};

// One running live capture of one display: each new screen image is scaled into a W x H canvas
// with black margins at the zoom percentage, redrawing only what changed (widened to whole
// pixels of the scaled picture) or, after a zoom change, the whole picture; after each drawn
// frame the frame (canvas and YUY2 buffer, each made on demand) goes to the frame callback, on
// the capture's own queue.
template <unsigned W, unsigned H>
class LVScreenCapture {
 public:
  using FrameCallback = std::function<void(LVCapturedFrame&)>;

  // Returns with the stream running (or, when the display cannot be streamed any more, with a
  // capture that never delivers a frame).
  // The first frame is drawn at `zoom`: a display without changes sends no second one.
  LVScreenCapture(uint32_t displayID, FrameCallback frameCallback,
                  std::shared_ptr<lv::platform::DisplayStreamSource> streamSource =
                      lv::platform::sharedDisplayStreamSource(),
                  double zoom = 100.0)
      : mStreamSource(std::move(streamSource)) {
    lv::platform::logProgress("Constructing stream...");
    mCaptureQueue = std::make_unique<safe_dispatch_queue_t>(LVScreenCaptureNextQueueLabel());
    mCaptureQueue->dispatch_sync([&] { setup(displayID, std::move(frameCallback), zoom); });
  }

  virtual ~LVScreenCapture() {
    // On the capture queue, so that the check and the stop cannot overlap the handler's
    // release of the stream.
    mCaptureQueue->dispatch_sync([this] {
      if (!mStopped && mStream) {
        const bool stopped = mStream->stop();
        LV_ASSERT(stopped && "Could not stop stream");
      }
    });
    lv::platform::logProgress("Stopped stream");
    mCaptureQueue.reset();  // returns once the stopped status and all other work have run
    lv::platform::logProgress("Stopped queue");
    mCIContext.reset();
    lv::platform::logProgress("Released mCIContext...");
    mBitmapContext.reset();
    lv::platform::logProgress("Released mBitmapContext...");
    mFrameCallback = nullptr;
  }

  LVScreenCapture(const LVScreenCapture&) = delete;
  LVScreenCapture& operator=(const LVScreenCapture&) = delete;

  // Takes effect with the next complete frame. From any thread.
  void setZoomValue(double zoom) { mZoomValue = zoom; }

  // The label of this capture's queue.
  const std::string& queueLabel() const { return mCaptureQueue->queue().label(); }

 private:
  void setup(uint32_t displayID, FrameCallback frameCallback, double zoom) {
    mFrameCallback = std::move(frameCallback);
    mStopped = false;
    mCIContext = std::make_unique<LVSurfaceImageContext>();
    mZoomValue = zoom;
    mAppliedZoomValue = zoom;

    // Opaque black from the start.
    mBitmapContext = std::make_unique<LVCaptureComposer>(W, H);
    LV_ASSERT(mBitmapContext->isValid() && "Couldnot create bitmap context properly!!");

    const lv::platform::Size size = mStreamSource->displayPixelSize(displayID);
    mStreamWidth = size.width;
    mStreamHeight = size.height;

    lv::platform::DisplayStreamProperties properties;
    properties.queueDepth = 1;
    properties.minimumFrameTime = 0.06666667f;
    properties.showCursor = true;
    properties.preserveAspectRatio = true;
    mStream = mStreamSource->createDisplayStream(
        displayID, size_t(mStreamWidth), size_t(mStreamHeight), properties, mCaptureQueue->queue(),
        [this](lv::platform::DisplayStreamFrameStatus status, uint64_t,
               const lv::platform::DisplayStreamSurface* surface,
               const lv::platform::DisplayStreamUpdate* update) {
          handleFrame(status, surface, update);
        });
    if (!mStream) {
      // The display went away a moment ago: this capture delivers no frame.
      lv::platform::logError("[LVScreenCapture] Could not create display stream for displayID = " +
                             std::to_string(displayID));
      mStopped = true;
      return;
    }

    lv::platform::logProgress(
        "[LVScreenCapture] Starting stream for displayID = " + std::to_string(displayID) + "...");
    const bool started = mStream->start();
    LV_ASSERT(started && "[LVScreenCapture] Could not start display stream");
    lv::platform::logProgress("LVScreenCpature<W,H> constructor stream done...");
  }

  void handleFrame(lv::platform::DisplayStreamFrameStatus status,
                   const lv::platform::DisplayStreamSurface* surface,
                   const lv::platform::DisplayStreamUpdate* update) {
    using Status = lv::platform::DisplayStreamFrameStatus;
    if (status == Status::stopped) {
      mStream.reset();
      lv::platform::logProgress("Stopped stream and released...");
      mStopped = true;
      return;
    }
    if (status != Status::frameComplete || !surface) return;
    LV_ASSERT(mCIContext && "CIContext is nil!");

    const double zoom = mZoomValue;
    std::vector<lv::platform::Rect> rects;
    bool clear = false;
    if (zoom != mAppliedZoomValue || std::isnan(zoom) || std::isnan(mAppliedZoomValue)) {
      clear = true;
      rects.push_back(lv::platform::makeRect(0, 0, mStreamWidth, mStreamHeight));
      mAppliedZoomValue = zoom;
    } else if (update) {
      rects = update->dirtyRects;
    }
    drawRects(*surface, clear, rects);

    mFrameCallback(*mBitmapContext);
    mBitmapContext->endFrame();
  }

  void drawRects(const lv::platform::DisplayStreamSurface& surface, bool clear,
                 const std::vector<lv::platform::Rect>& rects) {
    const lv::platform::Image frameImage = mCIContext->imageOfSurface(surface);
    LV_ASSERT(!frameImage.isNull() && "Could not get frameImage from mCIContext!");
    mBitmapContext->beginFrame(frameImage);
    if (clear) mBitmapContext->clear();

    for (const lv::platform::Rect& r : rects) {
      // The zoom read once for this frame (a change meanwhile waits for the next frame rather
      // than mixing two sizes in this one).
      const LVPictureSize picture =
          LVScreenCapturePictureSize(mAppliedZoomValue, mStreamWidth, mStreamHeight, H);
      updateGrid(picture);
      const LVGridSpan columns = LVScreenCaptureSnapToGrid(r.minX(), r.size.width, mAlignedColumns,
                                                           unsigned(mStreamWidth));
      const LVGridSpan rows =
          LVScreenCaptureSnapToGrid(r.minY(), r.size.height, mAlignedRows, unsigned(mStreamHeight));
      const lv::platform::Rect source = lv::platform::makeRect(
          columns.begin, rows.begin, columns.end - columns.begin, rows.end - rows.begin);
      const lv::platform::Rect destination =
          LVScreenCaptureDestinationRect(source, mStreamWidth, mStreamHeight, picture);

      const lv::platform::Image part = frameImage.subImage(
          int(source.minX()), int(source.minY()), int(source.size.width), int(source.size.height));
      if (part.isNull()) {
        lv::platform::logProgress(lv::platform::toString(r) + " to " +
                                  lv::platform::toString(source) + " to " +
                                  lv::platform::toString(destination));
        continue;
      }
      // The part of the whole picture, which is resampled from one plan for all its parts.
      const lv::platform::Rect whole = LVScreenCapturePlacedRect(
          lv::platform::makeRect(0, 0, picture.width, picture.height), picture, W, H);
      mBitmapContext->drawPicture(whole, LVScreenCapturePlacedRect(destination, picture, W, H));
    }
  }

  // The alignment grid of the current picture size, worked out once per size.
  void updateGrid(LVPictureSize picture) {
    if (picture == mGridPicture && !mAlignedColumns.empty()) return;
    mGridPicture = picture;
    mAlignedColumns = LVScreenCaptureAlignedPositions(unsigned(mStreamWidth), picture.width);
    mAlignedRows = LVScreenCaptureAlignedPositions(unsigned(mStreamHeight), picture.height);
  }

  std::unique_ptr<LVSurfaceImageContext> mCIContext;
  std::unique_ptr<lv::platform::DisplayStream> mStream;
  std::unique_ptr<safe_dispatch_queue_t> mCaptureQueue;
  FrameCallback mFrameCallback;
  std::unique_ptr<LVCaptureComposer> mBitmapContext;  // the canvas and its YUY2 frame
  std::atomic<double> mZoomValue{100.0};
  double mAppliedZoomValue = 100.0;
  std::atomic<bool> mStopped{false};

  double mStreamWidth = 0;
  double mStreamHeight = 0;
  const std::shared_ptr<lv::platform::DisplayStreamSource> mStreamSource;
  LVPictureSize mGridPicture;
  std::vector<unsigned> mAlignedColumns;
  std::vector<unsigned> mAlignedRows;
};
