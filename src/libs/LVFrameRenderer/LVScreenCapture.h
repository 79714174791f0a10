#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "LVFrameRenderer/LVScreenCaptureComposer.h"
#include "platform/display/display_stream.h"
#include "platform/display/window_stream.h"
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
// percent of `frameHeight` rows high (it may be wider than the frame); where the ratio has no
// such whole-pixel form, the tallest picture allowed, as wide as the ratio makes it.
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

// What a live capture shows: one display, or one application window. Both are captured alike.
struct LVCaptureTarget {
  enum class Kind { none, display, window };
  Kind kind = Kind::none;
  uint32_t id = 0;  // a DisplayID or a WindowID, by kind

  static LVCaptureTarget display(uint32_t displayID) { return {Kind::display, displayID}; }
  static LVCaptureTarget window(lv::platform::WindowID window) { return {Kind::window, window}; }
  bool isDisplay() const { return kind == Kind::display; }
  bool isWindow() const { return kind == Kind::window; }
  bool operator==(const LVCaptureTarget&) const = default;
};

// Where the streams of either kind come from; a kind without a source cannot be captured.
struct LVCaptureSources {
  std::shared_ptr<lv::platform::DisplayStreamSource> displays;
  std::shared_ptr<lv::platform::WindowStreamSource> windows;

  // A stream of the target; none when it cannot be streamed (the source said why).
  std::unique_ptr<lv::platform::DisplayStream> open(
      const LVCaptureTarget& target, const lv::platform::DisplayStreamProperties& properties) const;
};

// How log lines name the target: "displayID = 3", "window 0x1e00004".
std::string LVCaptureTargetDescription(const LVCaptureTarget& target);

// Makes images of the display stream's images: a view of the stream's memory, no copy.
class LVSurfaceImageContext {
 public:
  lv::platform::Image imageOfSurface(const lv::platform::DisplayStreamImage& surface) const {
    if (!surface.pixels || surface.width <= 0 || surface.height <= 0) return {};
    // Not owned (an empty owner, so nothing is allocated): the stream keeps the memory until it
    // is asked again, and the image goes before that.
    std::shared_ptr<const uint8_t[]> pixels(std::shared_ptr<const void>(), surface.pixels);
    lv::platform::Image image(surface.width, surface.height, surface.bytesPerRow,
                              std::move(pixels));
    return surface.format == lv::platform::DisplayImageFormat::bgrx ? image.markedOpaque() : image;
  }
};

// One running live capture of one display or window, pulled by its owner's clock: each call of
// captureFrame() takes the target's newest image and scales what changed into a W x H canvas
// with black margins at the zoom percentage, redrawing only what changed (widened to whole
// pixels of the scaled picture) or, after a zoom change or a change of the image's size, the
// whole picture. The frame (canvas and YUY2 buffer, each made on demand) goes to the caller.
// Frames are drawn on the capture's own queue, which an idle queue lends the calling thread.
template <unsigned W, unsigned H>
class LVScreenCapture {
 public:
  // Returns with the stream running (or, when the display cannot be streamed any more, with a
  // capture that never delivers a frame). The first frame is drawn at `zoom`.
  LVScreenCapture(LVCaptureTarget target, LVCaptureSources sources, double zoom = 100.0)
      : mSources(std::move(sources)) {
    lv::platform::logProgress("Constructing stream...");
    mCaptureQueue = std::make_unique<safe_dispatch_queue_t>(LVScreenCaptureNextQueueLabel());
    mCaptureQueue->dispatch_sync([&] { setup(target, zoom); });
  }
  LVScreenCapture(uint32_t displayID,
                  std::shared_ptr<lv::platform::DisplayStreamSource> streamSource =
                      lv::platform::sharedDisplayStreamSource(),
                  double zoom = 100.0)
      : LVScreenCapture(LVCaptureTarget::display(displayID),
                        LVCaptureSources{std::move(streamSource), nullptr}, zoom) {}

  virtual ~LVScreenCapture() {
    lv::platform::logProgress("Stopped stream");
    mCaptureQueue->dispatch_sync([this] { releaseStream(); });
    mCaptureQueue.reset();
    lv::platform::logProgress("Stopped queue");
    mCIContext.reset();
    lv::platform::logProgress("Released mCIContext...");
    mBitmapContext.reset();
    lv::platform::logProgress("Released mBitmapContext...");
  }

  LVScreenCapture(const LVScreenCapture&) = delete;
  LVScreenCapture& operator=(const LVScreenCapture&) = delete;

  // Takes effect with the next frame. From any thread.
  void setZoomValue(double zoom) { mZoomValue = zoom; }

  // Draws what changed on the display since the last call and hands the frame to `use` (called
  // with an LVCapturedFrame&, on the calling thread, before this returns); true when a frame
  // was drawn. Nothing changed, a display that is away, a stream that has ended: false, and
  // nothing is drawn. One caller at a time.
  template <typename Use>
  bool captureFrame(Use&& use) {
    // One pointer to what the block needs, so that the block costs no allocation.
    struct Call {
      LVScreenCapture* capture;
      std::remove_reference_t<Use>* use;
      bool drew;
    } call{this, &use, false};
    mCaptureQueue->dispatch_sync([&call] {
      call.drew = call.capture->drawNewestFrame();
      if (!call.drew) return;
      (*call.use)(static_cast<LVCapturedFrame&>(*call.capture->mBitmapContext));
      call.capture->mBitmapContext->endFrame();
    });
    return call.drew;
  }

  // The next frame takes the whole display again (after a while in which nobody asked).
  void invalidate() {
    mCaptureQueue->dispatch_sync([this] {
      if (mStream) mStream->invalidate();
    });
  }

  // False once the target cannot be streamed (it went away before the stream started, or its
  // stream ended). From any thread.
  bool isStreaming() const { return mStreaming; }
  // Whether the stream ever started (false: the target could not be streamed at all).
  bool hasStarted() const { return mStarted; }

  // The label of this capture's queue.
  const std::string& queueLabel() const { return mCaptureQueue->queue().label(); }

 private:
  void setup(const LVCaptureTarget& target, double zoom) {
    mCIContext = std::make_unique<LVSurfaceImageContext>();
    mZoomValue = zoom;
    mAppliedZoomValue = zoom;

    // Opaque black from the start.
    mBitmapContext = std::make_unique<LVCaptureComposer>(W, H);
    LV_ASSERT(mBitmapContext->isValid() && "Couldnot create bitmap context properly!!");

    lv::platform::DisplayStreamProperties properties;
    properties.showCursor = true;
    mStream = mSources.open(target, properties);
    if (!mStream) {
      // The display or window went away a moment ago: this capture delivers no frame.
      lv::platform::logError(std::string("[LVScreenCapture] Could not create ") +
                             (target.isWindow() ? "window" : "display") + " stream for " +
                             LVCaptureTargetDescription(target));
      return;
    }
    mStreaming = true;
    mStarted = true;
    lv::platform::logProgress("[LVScreenCapture] Starting stream for " +
                              LVCaptureTargetDescription(target) + "...");
    lv::platform::logProgress("LVScreenCpature<W,H> constructor stream done...");
  }

  void releaseStream() {
    if (!mStream) return;
    mStreaming = false;
    mStream.reset();
    lv::platform::logProgress("Stopped stream and released...");
  }

  // On the capture queue: true when a frame was drawn into the canvas.
  bool drawNewestFrame() {
    using Status = lv::platform::DisplayStreamFrameStatus;
    if (!mStream) return false;
    mStream->copyNewestFrame(mFrame);
    if (mFrame.status == Status::stopped) {
      releaseStream();
      return false;
    }
    const double zoom = mZoomValue;
    const bool zoomChanged =
        zoom != mAppliedZoomValue || std::isnan(zoom) || std::isnan(mAppliedZoomValue);
    const bool hasImage = mFrame.status == Status::frameComplete ||
                          (mFrame.status == Status::frameIdle && mFrame.image.pixels);
    // An unchanged image is drawn again only for a new zoom.
    if (!hasImage || (mFrame.status == Status::frameIdle && !(zoomChanged && mDrewOnce))) {
      return false;
    }
    LV_ASSERT(mCIContext && "CIContext is nil!");

    const double width = mFrame.image.width, height = mFrame.image.height;
    const bool resized = width != mStreamWidth || height != mStreamHeight;
    mStreamWidth = width;
    mStreamHeight = height;
    mRects.clear();
    bool clear = false;
    if (zoomChanged || resized || !mDrewOnce) {
      // The whole picture at the new zoom or size, on black.
      clear = zoomChanged || resized;
      mRects.push_back(lv::platform::makeRect(0, 0, mStreamWidth, mStreamHeight));
      mAppliedZoomValue = zoom;
    } else {
      mRects.assign(mFrame.dirtyRects.begin(), mFrame.dirtyRects.end());
    }
    drawRects(mFrame.image, clear, mRects);
    mDrewOnce = true;
    return true;
  }

  void drawRects(const lv::platform::DisplayStreamImage& surface, bool clear,
                 const std::vector<lv::platform::Rect>& rects) {
    const lv::platform::Image frameImage = mCIContext->imageOfSurface(surface);
    LV_ASSERT(!frameImage.isNull() && "Could not get frameImage from mCIContext!");
    mBitmapContext->beginFrame(frameImage);
    if (clear) mBitmapContext->clear();

    // The zoom read once for this frame (a change meanwhile waits for the next frame rather
    // than mixing two sizes in this one).
    const LVPictureSize picture =
        LVScreenCapturePictureSize(mAppliedZoomValue, mStreamWidth, mStreamHeight, H);
    updateGrid(picture);
    // Each rectangle is a part of the whole picture, resampled from one plan for all of them.
    const lv::platform::Rect whole = LVScreenCapturePlacedRect(
        lv::platform::makeRect(0, 0, picture.width, picture.height), picture, W, H);
    for (const lv::platform::Rect& r : rects) {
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
      mBitmapContext->drawPicture(whole, LVScreenCapturePlacedRect(destination, picture, W, H));
    }
  }

  // The alignment grid of the current picture and stream size, worked out once per size.
  void updateGrid(LVPictureSize picture) {
    if (picture == mGridPicture && mGridWidth == mStreamWidth && mGridHeight == mStreamHeight &&
        !mAlignedColumns.empty()) {
      return;
    }
    mGridPicture = picture;
    mGridWidth = mStreamWidth;
    mGridHeight = mStreamHeight;
    mAlignedColumns = LVScreenCaptureAlignedPositions(unsigned(mStreamWidth), picture.width);
    mAlignedRows = LVScreenCaptureAlignedPositions(unsigned(mStreamHeight), picture.height);
  }

  std::unique_ptr<LVSurfaceImageContext> mCIContext;
  std::unique_ptr<lv::platform::DisplayStream> mStream;
  std::unique_ptr<safe_dispatch_queue_t> mCaptureQueue;
  std::unique_ptr<LVCaptureComposer> mBitmapContext;  // the canvas and its YUY2 frame
  std::atomic<double> mZoomValue{100.0};
  std::atomic<bool> mStreaming{false};
  std::atomic<bool> mStarted{false};
  double mAppliedZoomValue = 100.0;

  // On the capture queue.
  lv::platform::DisplayStreamFrame mFrame;  // kept from frame to frame: its storage is reused
  std::vector<lv::platform::Rect> mRects;
  bool mDrewOnce = false;
  double mStreamWidth = 0;
  double mStreamHeight = 0;
  const LVCaptureSources mSources;
  LVPictureSize mGridPicture;
  double mGridWidth = 0;
  double mGridHeight = 0;
  std::vector<unsigned> mAlignedColumns;
  std::vector<unsigned> mAlignedRows;
};
