#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/serial_queue.h"
#include "platform/display/display_services.h"
#include "platform/graphics/geometry.h"

// A live stream of one display's images, each with the rectangles that changed since the one
// before. On X11: MIT-SHM images of the root window, DAMAGE rectangles and the XFIXES cursor
// image.

namespace lv::platform {

enum class DisplayStreamFrameStatus {
  frameComplete = 0,  // something changed: a new image and its dirty rectangles
  frameIdle = 1,      // nothing changed since the last image
  frameBlank = 2,     // the display shows nothing (gone for now, or at another size)
  stopped = 3,        // the stream has ended; the handler is not called again
};

// One image of the whole display: opaque BGRX rows, top row first. The fourth byte is
// undefined (X leaves it so): readers take every pixel as opaque. Valid during the
// handler call only; the stream writes the next image into the same memory.
struct DisplayStreamSurface {
  const uint8_t* pixels = nullptr;
  std::ptrdiff_t bytesPerRow = 0;
  int width = 0;
  int height = 0;
};

// What changed since the previous image, in display pixels (origin at the top-left corner, y
// downwards). A burst of many changes comes as one rectangle around them all.
struct DisplayStreamUpdate {
  std::vector<Rect> dirtyRects;
};

struct DisplayStreamProperties {
  int queueDepth = 1;                     // images handed out and not yet returned
  float minimumFrameTime = 1.0f / 15.0f;  // seconds between images, at least
  bool showCursor = true;                 // the pointer drawn into the images
  bool preserveAspectRatio = true;
};

// Called on the stream's queue, one call at a time. Surface and update are given with
// frameComplete only.
using DisplayStreamHandler =
    std::function<void(DisplayStreamFrameStatus status, uint64_t displayTime,
                       const DisplayStreamSurface* surface, const DisplayStreamUpdate* update)>;

class DisplayStream {
 public:
  virtual ~DisplayStream() = default;
  // False when the stream cannot run (already started, or the server connection is gone).
  virtual bool start() = 0;
  // After a successful stop the handler is called once more, with `stopped`. A stream that has
  // already stopped by itself (its server went away) reports success without a second stopped
  // status. Destroying a stream without stopping it delivers nothing more.
  virtual bool stop() = 0;
};

class DisplayStreamSource {
 public:
  virtual ~DisplayStreamSource() = default;

  // The display's current size in pixels; 0 x 0 for a display that is not active.
  virtual Size displayPixelSize(DisplayID display) = 0;

  // A stream of `display` at its own pixel size (outputWidth x outputHeight must be that size)
  // whose handler runs on `queue`. The queue must outlive the stream's work: the stream posts
  // to it until its stopped status has been delivered. None, with a log line, when the
  // display is not active, has no pixels, or the server cannot serve a stream.
  virtual std::unique_ptr<DisplayStream> createDisplayStream(
      DisplayID display, size_t outputWidth, size_t outputHeight,
      const DisplayStreamProperties& properties, SerialQueue& queue,
      DisplayStreamHandler handler) = 0;
};

// Streams from the session's display server.
std::shared_ptr<DisplayStreamSource> sharedDisplayStreamSource();

}  // namespace lv::platform
