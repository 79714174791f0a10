#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/display/cursor_overlay.h"
#include "platform/display/display_stream.h"
#include "platform/system/log.h"
#include "platform/system/thread.h"
#include "platform/x11/x11_backend.h"
#include "platform/x11/x11_connection.h"
#include "platform/x11/x11_resource.h"

namespace lv::platform {
namespace {

using Clock = std::chrono::steady_clock;

// More changed rectangles than this in one frame are drawn as one change around them all: each
// rectangle costs a scaled draw of its own.
constexpr size_t kMostDirtyRects = 32;

uint64_t displayTimeNow() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

using x11::Box;
using x11::intersection;

// What the stream, its grab thread and the work it posts to the queue share. Posted work holds
// it, so that it outlives the stream object if need be.
struct StreamState {
  std::mutex mutex;
  std::condition_variable wake;
  bool stopRequested = false;  // no more images are handed out
  bool stoppedPosted = false;  // the stopped status is on its way; it goes out once
  bool inFlight = false;       // an image is with the handler: queue depth one

  DisplayStreamHandler handler;
  SerialQueue* queue = nullptr;

  // The stream's own connection, and the full-size image: a shared-memory segment attached
  // to it, or heap memory without MIT-SHM. Here, so that an image still with the handler
  // stays valid after the stream object has gone.
  std::unique_ptr<x11::Connection> connection;
  std::unique_ptr<x11::ShmSegment> segment;
  std::unique_ptr<uint8_t[]> heapMemory;
  uint8_t* pixels = nullptr;
  std::ptrdiff_t bytesPerRow = 0;
  int width = 0;
  int height = 0;
};

void postStopped(const std::shared_ptr<StreamState>& state) {
  {
    std::lock_guard lock(state->mutex);
    if (state->stoppedPosted) return;
    state->stoppedPosted = true;
    state->stopRequested = true;
  }
  state->queue->async([state] {
    state->handler(DisplayStreamFrameStatus::stopped, displayTimeNow(), nullptr, nullptr);
  });
}

void postStatus(const std::shared_ptr<StreamState>& state, DisplayStreamFrameStatus status) {
  state->queue->async([state, status] {
    {
      std::lock_guard lock(state->mutex);
      if (state->stopRequested) return;
    }
    state->handler(status, displayTimeNow(), nullptr, nullptr);
  });
}

// Hands the image to the handler; the grab thread leaves the memory alone until it returns.
void postFrame(const std::shared_ptr<StreamState>& state, std::vector<Rect> dirtyRects) {
  {
    std::lock_guard lock(state->mutex);
    state->inFlight = true;
  }
  state->queue->async([state, dirtyRects = std::move(dirtyRects)]() mutable {
    bool cancelled;
    {
      std::lock_guard lock(state->mutex);
      cancelled = state->stopRequested;
    }
    if (!cancelled) {
      const DisplayStreamSurface surface{state->pixels, state->bytesPerRow, state->width,
                                         state->height};
      const DisplayStreamUpdate update{std::move(dirtyRects)};
      state->handler(DisplayStreamFrameStatus::frameComplete, displayTimeNow(), &surface, &update);
    }
    {
      std::lock_guard lock(state->mutex);
      state->inFlight = false;
    }
    state->wake.notify_all();
  });
}

class X11DisplayStream final : public DisplayStream {
 public:
  X11DisplayStream(std::unique_ptr<x11::Connection> connection, DisplayID display,
                   const x11::Monitor& monitor, const x11::PixelFormat& format,
                   const DisplayStreamProperties& properties, SerialQueue& queue,
                   DisplayStreamHandler handler)
      : mState(std::make_shared<StreamState>()),
        mConnection(connection.get()),
        mDisplay(display),
        mProperties(properties),
        mFormat(format),
        mOrigin{monitor.x, monitor.y} {
    mState->connection = std::move(connection);
    mState->handler = std::move(handler);
    mState->queue = &queue;
    mState->width = monitor.width;
    mState->height = monitor.height;
    mState->bytesPerRow = std::ptrdiff_t(monitor.width) * 4;
    setUpImageMemory();
    setUpExtensions();
  }

  ~X11DisplayStream() override {
    {
      std::lock_guard lock(mState->mutex);
      mState->stopRequested = true;
    }
    mState->wake.notify_all();
    if (mThread.joinable()) mThread.join();
  }

  bool start() override {
    if (mThread.joinable() || mConnection->hasError()) return false;
    {
      std::lock_guard lock(mState->mutex);
      if (mState->stopRequested) return false;
    }
    mThread = startThread("lv-grab", [this] { run(); });
    return true;
  }

  bool stop() override {
    {
      std::lock_guard lock(mState->mutex);
      mState->stopRequested = true;
    }
    mState->wake.notify_all();
    if (mThread.joinable() && mThread.get_id() != std::this_thread::get_id()) mThread.join();
    postStopped(mState);
    return true;
  }

 private:
  void setUpImageMemory() {
    const size_t size = size_t(mState->bytesPerRow) * size_t(mState->height);
    if (x11::ShmSegment::isOffered(*mConnection)) {
      mState->segment = x11::ShmSegment::create(*mConnection, size);
    }
    if (mState->segment) {
      mState->pixels = mState->segment->data();
    } else {
      logError(
          "Display stream: the X server offers no MIT-SHM images; using plain image "
          "requests");
      mState->heapMemory.reset(new uint8_t[size]());
      mState->pixels = mState->heapMemory.get();
    }
  }

  void setUpExtensions() {
    xcb_connection_t* c = mConnection->get();
    const xcb_window_t root = mConnection->root();
    const auto* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (xfixes && xfixes->present) {
      auto version = mConnection->reply(xcb_xfixes_query_version_reply,
                                        xcb_xfixes_query_version(c, 5, 0), "XFixesQueryVersion");
      if (version && version->major_version >= 2) {
        mHasXFixes = true;
        mXFixesFirstEvent = xfixes->first_event;
      }
    }
    const auto* damage = xcb_get_extension_data(c, &xcb_damage_id);
    if (damage && damage->present && mHasXFixes) {
      auto version = mConnection->reply(xcb_damage_query_version_reply,
                                        xcb_damage_query_version(c, 1, 1), "DamageQueryVersion");
      if (version) {
        mDamageFirstEvent = damage->first_event;
        const xcb_damage_damage_t id = xcb_generate_id(c);
        if (mConnection->check(
                xcb_damage_create_checked(c, id, root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY),
                "DamageCreate")) {
          mDamage = x11::Damage(*mConnection, id);
        }
        const xcb_xfixes_region_t region = xcb_generate_id(c);
        if (mDamage && mConnection->check(xcb_xfixes_create_region_checked(c, region, 0, nullptr),
                                          "XFixesCreateRegion")) {
          mRegion = x11::Region(*mConnection, region);
        } else {
          mDamage.reset();
        }
      }
    }
    if (!mDamage) {
      logError("Display stream: the X server offers no DAMAGE; every frame counts as changed");
    }
    if (mHasXFixes && mProperties.showCursor) {
      xcb_xfixes_select_cursor_input(c, root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
    }
    xcb_randr_select_input(c, root,
                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    xcb_flush(c);
  }

  Box displayBox() const { return Box{0, 0, mState->width, mState->height}; }

  void run() {
    const auto interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::max(0.0f, mProperties.minimumFrameTime)));
    auto next = Clock::now();
    for (;;) {
      {
        std::unique_lock lock(mState->mutex);
        mState->wake.wait_until(lock, next, [this] { return mState->stopRequested; });
        // Queue depth one: the next image waits until the handler is done with this one.
        mState->wake.wait(lock, [this] { return mState->stopRequested || !mState->inFlight; });
        if (mState->stopRequested) return;
      }
      next = Clock::now() + interval;
      if (!step()) return;
    }
  }

  // One frame interval; false when the stream has ended.
  bool step() {
    readEvents();
    if (mConnection->hasError()) {
      logError("Display stream: lost the connection to the X server \"" +
               mConnection->displayName() + "\"; the stream stops");
      postStopped(mState);
      return false;
    }
    if (mGeometryChanged) followGeometry();
    if (mBlank) return true;

    std::vector<Box> dirty = changedBoxes();
    if (mProperties.showCursor && mHasXFixes) addCursorChanges(dirty);
    if (dirty.empty()) {
      if (!mIdleReported) postStatus(mState, DisplayStreamFrameStatus::frameIdle);
      mIdleReported = true;
      return true;
    }
    const bool whole = std::any_of(dirty.begin(), dirty.end(),
                                   [this](const Box& box) { return box == displayBox(); });
    if (whole) {
      dirty.assign(1, displayBox());
    } else if (dirty.size() > kMostDirtyRects) {
      dirty.assign(1, x11::boundingBox(dirty));
    }

    // The image shows the screen alone again before rows are read into it and the pointer is
    // drawn at its new place.
    const bool drawsCursor = mProperties.showCursor && mHasXFixes;
    if (drawsCursor) mCursor.restore(mState->pixels, mState->bytesPerRow);
    if (!readRows(dirty)) {
      // The display changed under the request; the next frame reads it all again.
      mAllDirty = true;
      return true;
    }
    if (drawsCursor) mCursor.draw(mState->pixels, mState->bytesPerRow, displayBox());

    std::vector<Rect> rects;
    rects.reserve(dirty.size());
    for (const Box& box : dirty) rects.push_back(makeRect(box.x, box.y, box.width, box.height));
    mIdleReported = false;
    postFrame(mState, std::move(rects));
    return true;
  }

  void readEvents() {
    xcb_connection_t* c = mConnection->get();
    const uint8_t randr = mConnection->randrFirstEvent();
    while (xcb_generic_event_t* raw = xcb_poll_for_event(c)) {
      x11::Reply<xcb_generic_event_t> event(raw);
      const uint8_t type = event->response_type & 0x7f;
      if (event->response_type == 0) {
        // The error of a request sent without waiting for its answer.
        mConnection->reportError(*reinterpret_cast<const xcb_generic_error_t*>(event.get()));
      } else if (mDamage && type == mDamageFirstEvent + XCB_DAMAGE_NOTIFY) {
        mDamaged = true;
      } else if (mHasXFixes && type == mXFixesFirstEvent + XCB_XFIXES_CURSOR_NOTIFY) {
        mCursorChanged = true;
      } else if (type == randr + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                 type == randr + XCB_RANDR_NOTIFY) {
        mGeometryChanged = true;
      }
    }
  }

  // A display that goes away, or comes back at another size, shows blank frames; once it is
  // back at the stream's size, frames resume with a full image.
  void followGeometry() {
    mGeometryChanged = false;
    const auto monitors = mConnection->monitors();
    if (!monitors) return;
    const x11::Monitor* monitor = x11::findMonitor(*monitors, mDisplay);
    const bool fits =
        monitor && monitor->width == mState->width && monitor->height == mState->height;
    if (!fits) {
      if (!mBlank) {
        logError("Display stream: display " + std::to_string(mDisplay) +
                 (monitor ? " changed its size" : " went away") +
                 "; frames are blank until it is back");
        postStatus(mState, DisplayStreamFrameStatus::frameBlank);
      }
      mBlank = true;
      return;
    }
    if (mBlank) logProgress("Display stream: display " + std::to_string(mDisplay) + " is back");
    if (mBlank || monitor->x != mOrigin.x || monitor->y != mOrigin.y) mAllDirty = true;
    mBlank = false;
    mOrigin = Box{monitor->x, monitor->y, 0, 0};
  }

  // The damage since the last frame, clipped to the display, in display pixels.
  std::vector<Box> changedBoxes() {
    std::vector<Box> boxes;
    xcb_connection_t* c = mConnection->get();
    std::vector<Box> damaged;
    if (mDamage && mDamaged) {
      mDamaged = false;
      xcb_damage_subtract(c, mDamage.get(), XCB_NONE, mRegion.get());
      auto region =
          mConnection->reply(xcb_xfixes_fetch_region_reply,
                             xcb_xfixes_fetch_region(c, mRegion.get()), "XFixesFetchRegion");
      if (region) {
        const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(region.get());
        const int count = xcb_xfixes_fetch_region_rectangles_length(region.get());
        for (int i = 0; i < count; ++i) {
          const Box local{rects[i].x - mOrigin.x, rects[i].y - mOrigin.y, rects[i].width,
                          rects[i].height};
          const Box clipped = intersection(local, displayBox());
          if (!clipped.isEmpty()) damaged.push_back(clipped);
        }
      } else {
        mAllDirty = true;
      }
    }
    if (mAllDirty || !mDamage) {
      mAllDirty = false;
      boxes.push_back(displayBox());
      return boxes;
    }
    return damaged;
  }

  // Where the pointer was and where it is count as changed, when it moved or its image did.
  void addCursorChanges(std::vector<Box>& dirty) {
    xcb_connection_t* c = mConnection->get();
    if (mCursorChanged) {
      mCursorChanged = false;
      auto image = mConnection->reply(xcb_xfixes_get_cursor_image_reply,
                                      xcb_xfixes_get_cursor_image(c), "XFixesGetCursorImage");
      if (image) {
        const uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(image.get());
        mCursor.setImage(CursorImage{
            image->width, image->height, image->xhot, image->yhot,
            std::vector<uint32_t>(pixels, pixels + size_t(image->width) * size_t(image->height))});
      }
    }
    auto pointer = mConnection->reply(xcb_query_pointer_reply,
                                      xcb_query_pointer(c, mConnection->root()), "QueryPointer");
    if (pointer && pointer->same_screen) {
      mCursor.setHotSpot(std::pair{pointer->root_x - mOrigin.x, pointer->root_y - mOrigin.y});
    } else {
      mCursor.setHotSpot(std::nullopt);
    }
    for (const Box& box : mCursor.changes(displayBox())) dirty.push_back(box);
  }

  // The rows that the boxes touch, as sorted bands [top, bottom) that do not overlap.
  static std::vector<std::pair<int, int>> rowBands(const std::vector<Box>& boxes) {
    std::vector<std::pair<int, int>> bands;
    for (const Box& box : boxes) bands.emplace_back(box.y, box.y + box.height);
    std::sort(bands.begin(), bands.end());
    std::vector<std::pair<int, int>> merged;
    for (const auto& band : bands) {
      if (!merged.empty() && band.first <= merged.back().second) {
        merged.back().second = std::max(merged.back().second, band.second);
      } else {
        merged.push_back(band);
      }
    }
    return merged;
  }

  // Reads every row that a dirty box touches, in bands of whole rows: a band lands in the
  // image memory exactly where it belongs.
  bool readRows(const std::vector<Box>& dirty) {
    const std::vector<std::pair<int, int>> merged = rowBands(dirty);

    xcb_connection_t* c = mConnection->get();
    const xcb_window_t root = mConnection->root();
    const int width = mState->width;
    bool complete = true;
    if (mState->segment) {
      std::vector<xcb_shm_get_image_cookie_t> cookies;
      for (const auto& [top, bottom] : merged) {
        cookies.push_back(xcb_shm_get_image(c, root, int16_t(mOrigin.x), int16_t(mOrigin.y + top),
                                            uint16_t(width), uint16_t(bottom - top), ~0u,
                                            XCB_IMAGE_FORMAT_Z_PIXMAP, mState->segment->id(),
                                            uint32_t(top * mState->bytesPerRow)));
      }
      for (const auto& cookie : cookies) {
        auto reply = mConnection->reply(xcb_shm_get_image_reply, cookie, "ShmGetImage");
        complete = complete && reply && reply->depth == mFormat.depth;
      }
      if (complete) convertRows(merged);
    } else {
      for (const auto& [top, bottom] : merged) {
        complete =
            complete && mConnection->getImage(root, mOrigin.x, mOrigin.y + top, width, bottom - top,
                                              mState->pixels + top * mState->bytesPerRow,
                                              mState->bytesPerRow) == mFormat.depth;
      }
      if (complete) convertRows(merged);
    }
    // X leaves the fourth byte undefined; readers take the image as opaque.
    return complete;
  }

  // Colours of other depths (10 bits a channel at depth 30) as 8-bit B, G, R, as soon as the
  // rows have come.
  void convertRows(const std::vector<std::pair<int, int>>& bands) {
    if (mFormat.isBGRA()) return;
    for (const auto& [top, bottom] : bands) {
      x11::convertToBGRA(mFormat, mState->pixels + top * mState->bytesPerRow, mState->bytesPerRow,
                         mState->width, bottom - top);
    }
  }

  const std::shared_ptr<StreamState> mState;
  x11::Connection* const mConnection;  // the state's
  const DisplayID mDisplay;
  const DisplayStreamProperties mProperties;
  const x11::PixelFormat mFormat;
  std::thread mThread;

  Box mOrigin;  // x, y: the display's top-left corner in root coordinates
  bool mHasXFixes = false;
  uint8_t mXFixesFirstEvent = 0;
  x11::Damage mDamage;
  uint8_t mDamageFirstEvent = 0;
  x11::Region mRegion;

  // Grab thread only.
  bool mAllDirty = true;
  bool mDamaged = false;
  bool mGeometryChanged = false;
  bool mBlank = false;
  bool mIdleReported = false;
  bool mCursorChanged = true;  // the pointer's image is to be fetched
  CursorOverlay mCursor;
};

class X11DisplayStreamSource final : public DisplayStreamSource {
 public:
  X11DisplayStreamSource(std::unique_ptr<x11::Connection> connection, std::string displayName)
      : mConnection(std::move(connection)), mDisplayName(std::move(displayName)) {}

  Size displayPixelSize(DisplayID display) override {
    const auto monitor = mConnection->monitor(display);
    if (!monitor) return {};
    return Size{double(monitor->width), double(monitor->height)};
  }

  std::unique_ptr<DisplayStream> createDisplayStream(DisplayID display, size_t outputWidth,
                                                     size_t outputHeight,
                                                     const DisplayStreamProperties& properties,
                                                     SerialQueue& queue,
                                                     DisplayStreamHandler handler) override {
    const std::string name = "Display stream for display " + std::to_string(display);
    std::unique_ptr<x11::Connection> connection = x11::Connection::open(mDisplayName);
    if (!connection) return nullptr;
    const auto monitor = connection->monitor(display);
    if (!monitor) {
      logError(name + ": no such display");
      return nullptr;
    }
    if (monitor->width <= 0 || monitor->height <= 0) {
      logError(name + ": the display has no pixels");
      return nullptr;
    }
    if (size_t(monitor->width) != outputWidth || size_t(monitor->height) != outputHeight) {
      logError(name + ": only the display's own size is offered");
      return nullptr;
    }
    const std::optional<x11::PixelFormat> format = connection->rootPixelFormat();
    if (!format) {
      logError(name + ": the X server's pixels (" + connection->describeRootPixels() +
               ") are in a format this stream cannot read; no frames");
      return nullptr;
    }
    return std::make_unique<X11DisplayStream>(std::move(connection), display, *monitor, *format,
                                              properties, queue, std::move(handler));
  }

 private:
  const std::unique_ptr<x11::Connection> mConnection;
  const std::string mDisplayName;
};

}  // namespace

namespace x11 {

std::shared_ptr<DisplayStreamSource> connectDisplayStreamSource(const std::string& displayName) {
  std::unique_ptr<Connection> connection = Connection::open(displayName);
  if (!connection) return nullptr;
  return std::make_shared<X11DisplayStreamSource>(std::move(connection), displayName);
}

}  // namespace x11
}  // namespace lv::platform
