#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/display/display_services.h"
#include "platform/graphics/geometry.h"

// A live stream of one display's images, pulled by its consumer: each call brings the image up
// to date and says what changed since the call before. The consumer's clock sets the pace, so
// that what it sends was taken within its own period. On X11: MIT-SHM images of the root
// window, DAMAGE rectangles and the XFIXES cursor image.

namespace lv::platform {

// The largest width and height of a stream's image; larger displays and windows are refused.
constexpr int kLargestStreamSide = 16384;

enum class DisplayStreamFrameStatus {
  frameComplete = 0,  // something changed: the image and its dirty rectangles
  frameIdle = 1,      // nothing changed since the last call
  frameBlank = 2,     // the display shows nothing (gone for now)
  stopped = 3,        // the stream has ended (its server went away); later calls say so again
};

// How the image's pixels are laid out: four bytes a pixel, blue first.
enum class DisplayImageFormat {
  bgrx,  // B, G, R and a fourth byte that means nothing: every pixel is opaque
  bgra,  // B, G, R, A, premultiplied
};

// The newest image of the whole display, top row first.
struct DisplayStreamImage {
  DisplayImageFormat format = DisplayImageFormat::bgrx;
  const uint8_t* pixels = nullptr;
  std::ptrdiff_t bytesPerRow = 0;
  int width = 0;
  int height = 0;
};

struct DisplayStreamFrame {
  DisplayStreamFrameStatus status = DisplayStreamFrameStatus::frameIdle;
  // With frameComplete and frameIdle: valid until the next call or the stream's end. Its size
  // may change between calls (a mode change, a size the server settles after the start).
  DisplayStreamImage image;
  // With frameComplete: what changed since the previous call, in image pixels (origin at the
  // top-left corner, y downwards). The whole image at the first call, after a change of size
  // and after invalidate(). A burst of many changes comes as one rectangle around them all.
  std::vector<Rect> dirtyRects;
  uint64_t displayTime = 0;  // CLOCK_MONOTONIC nanoseconds when the image was taken
};

struct DisplayStreamProperties {
  bool showCursor = true;  // the pointer drawn into the images
};

class DisplayStream {
 public:
  virtual ~DisplayStream() = default;
  // Brings `frame` up to date with the display. One caller at a time; the caller keeps
  // `frame` from call to call, so that its storage is reused. Waits only for the display
  // server's answers.
  virtual void copyNewestFrame(DisplayStreamFrame& frame) = 0;
  // The next call counts the whole image as changed (its consumer no longer knows what the
  // image held).
  virtual void invalidate() = 0;
};

class DisplayStreamSource {
 public:
  virtual ~DisplayStreamSource() = default;

  // The display's current size in pixels; 0 x 0 for a display that is not active.
  virtual Size displayPixelSize(DisplayID display) = 0;

  // A stream of `display` at its own pixel size. None, with a log line, when the display is not
  // active, has no pixels, or the server cannot serve a stream.
  virtual std::unique_ptr<DisplayStream> createDisplayStream(
      DisplayID display, const DisplayStreamProperties& properties) = 0;
};

// Streams from the session's display server.
std::shared_ptr<DisplayStreamSource> sharedDisplayStreamSource();

}  // namespace lv::platform
