#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/display/cursor_overlay.h"
#include "platform/display/display_stream.h"
#include "platform/system/log.h"
#include "platform/system/realtime.h"
#include "platform/x11/own_windows.h"
#include "platform/x11/stream_frame.h"
#include "platform/x11/x11_backend.h"
#include "platform/x11/x11_connection.h"
#include "platform/x11/x11_resource.h"

namespace lv::platform {
namespace {

using x11::Box;
using x11::intersection;
using x11::kMostDirtyRects;
using x11::kMostPendingDamage;

// The display's image: memory shared with the server (read through a pixmap over it, so that
// the server copies only the changed rectangles, or with whole-row image requests where the
// server offers no shared pixmaps), or heap memory filled by plain image requests.
struct ImageMemory {
  std::unique_ptr<x11::ShmSegment> segment;
  x11::Pixmap pixmap;  // over the segment, at the display's size
  std::unique_ptr<uint8_t[]> heap;
  uint8_t* pixels = nullptr;
  std::ptrdiff_t bytesPerRow = 0;
  int width = 0;
  int height = 0;
};

// One display's stream over a connection of its own, pulled from one thread at a time: each
// call reads the events that came, asks the server in one round trip what changed and where the
// pointer is, and copies the changed rectangles into the image. What this process's own windows
// (menus, views, dialogs, the display border) cover is never copied while they are shown: the
// image keeps what was there before they appeared, and what they leave when they go comes as
// damage like any other change.
class X11DisplayStream final : public DisplayStream {
 public:
  X11DisplayStream(std::unique_ptr<x11::Connection> connection, DisplayID display,
                   const x11::Monitor& monitor, const x11::PixelFormat& format,
                   const DisplayStreamProperties& properties, const x11::StreamTuning& tuning)
      : mConnection(std::move(connection)),
        mDisplay(display),
        mProperties(properties),
        mFormat(format),
        mWholeReadShare(tuning.wholeReadShare),
        mOrigin{monitor.x, monitor.y, 0, 0} {
    mSharedPixmaps = x11::ShmSegment::offersSharedPixmaps(*mConnection);
    setUpExtensions();
    setUpImage(monitor.width, monitor.height);
  }

  ~X11DisplayStream() override {
    // The server's resources go before the connection that made them.
    mImage = ImageMemory();
    mCopyContext.reset();
    mDamage.reset();
    mOwnWindows.reset();
  }

  void copyNewestFrame(DisplayStreamFrame& frame) override {
    frame.displayTime = monotonicNow();
    const DisplayStreamFrameStatus status = nextStatus();
    x11::fillFrame(frame, status,
                   DisplayStreamImage{DisplayImageFormat::bgrx, mImage.pixels, mImage.bytesPerRow,
                                      mImage.width, mImage.height},
                   mDirty);
  }

  void invalidate() override { mAllDirty = true; }

 private:
  void setUpExtensions() {
    xcb_connection_t* c = mConnection->get();
    const xcb_window_t root = mConnection->root();
    const x11::StreamExtensions extensions = x11::queryStreamExtensions(*mConnection);
    mHasXFixes = extensions.xfixesFirstEvent.has_value();
    mXFixesFirstEvent = extensions.xfixesFirstEvent.value_or(0);
    if (extensions.damageFirstEvent) {
      // Each change comes as an event with its rectangle: no request, no reply to ask for it.
      mDamageFirstEvent = *extensions.damageFirstEvent;
      const xcb_damage_damage_t id = xcb_generate_id(c);
      if (mConnection->check(
              xcb_damage_create_checked(c, id, root, XCB_DAMAGE_REPORT_LEVEL_DELTA_RECTANGLES),
              "DamageCreate")) {
        mDamage = x11::Damage(*mConnection, id);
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
    mOwnWindows = std::make_unique<x11::OwnWindows>(*mConnection);
    xcb_flush(c);
  }

  // Image memory for a display of `width` x `height`; everything counts as changed.
  void setUpImage(int width, int height) {
    mImage = ImageMemory();
    mImage.width = width;
    mImage.height = height;
    mImage.bytesPerRow = std::ptrdiff_t(width) * 4;
    const size_t size = size_t(mImage.bytesPerRow) * size_t(height);
    if (x11::ShmSegment::isOffered(*mConnection)) {
      mImage.segment = x11::ShmSegment::create(*mConnection, size);
    }
    if (mImage.segment) {
      mImage.pixels = mImage.segment->data();
      if (mSharedPixmaps) setUpPixmap();
    } else {
      if (!mReportedNoSharedMemory) {
        logError(
            "Display stream: the X server offers no MIT-SHM images; using plain image "
            "requests");
        mReportedNoSharedMemory = true;
      }
      mImage.heap.reset(new uint8_t[size]());
      mImage.pixels = mImage.heap.get();
    }
    mCursor = CursorOverlay();
    mCursorChanged = true;
    mAllDirty = true;
    mFilled = false;
  }

  // A pixmap over the segment, and a context that copies the screen with the windows on it.
  void setUpPixmap() {
    xcb_connection_t* c = mConnection->get();
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    if (!mConnection->check(xcb_shm_create_pixmap_checked(
                                c, pixmap, mConnection->root(), uint16_t(mImage.width),
                                uint16_t(mImage.height), mFormat.depth, mImage.segment->id(), 0),
                            "ShmCreatePixmap")) {
      return;  // rows are read with image requests instead
    }
    mImage.pixmap = x11::Pixmap(*mConnection, pixmap);
    if (!mCopyContext) {
      const xcb_gcontext_t context = xcb_generate_id(c);
      const uint32_t values[] = {XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS, 0};
      if (mConnection->check(
              xcb_create_gc_checked(c, context, pixmap,
                                    XCB_GC_SUBWINDOW_MODE | XCB_GC_GRAPHICS_EXPOSURES, values),
              "CreateGC")) {
        mCopyContext = x11::GraphicsContext(*mConnection, context);
      } else {
        mImage.pixmap.reset();
      }
    }
  }

  Box displayBox() const { return Box{0, 0, mImage.width, mImage.height}; }

  DisplayStreamFrameStatus nextStatus() {
    using Status = DisplayStreamFrameStatus;
    if (mEnded) return Status::stopped;
    readEvents();
    if (mGeometryChanged && !mConnection->hasError()) followGeometry();
    if (mConnection->hasError()) return end();
    if (mBlank) return Status::frameBlank;

    // The image shows the screen alone again before it is read, and the pointer is drawn at
    // its new place once the pixels are in.
    const bool drawsCursor = mProperties.showCursor && mHasXFixes;
    takeDamage();
    mCursorDrawn = mCursor.drawn();
    bool complete;
    if (mImage.pixmap) {
      if (drawsCursor) mCursor.restore(mImage.pixels, mImage.bytesPerRow);
      const bool readWhole = changesCoverMostOfTheDisplay();
      std::optional<xcb_shm_get_image_cookie_t> wholeRead;
      if (readWhole) {
        wholeRead = readWholeDisplay();
      } else {
        copyChanges();
      }
      complete = takeAnswers(askForPointer());
      if (wholeRead) complete = takeWholeDisplay(*wholeRead) && complete;
      if (drawsCursor) mCursor.draw(mImage.pixels, mImage.bytesPerRow, displayBox());
      if (complete) {
        if (readWhole) {
          mConverted.assign(1, displayBox());
          convert(mConverted);
        } else {
          convert(mCopied);
        }
      }
    } else {
      if (!takeAnswers(askForPointer())) return mConnection->hasError() ? end() : Status::frameIdle;
      if (mDirty.empty()) return Status::frameIdle;
      if (drawsCursor) mCursor.restore(mImage.pixels, mImage.bytesPerRow);
      complete = readRowBands();
      if (drawsCursor) mCursor.draw(mImage.pixels, mImage.bytesPerRow, displayBox());
      if (complete) convert(mConverted);
    }
    if (mConnection->hasError()) return end();
    if (!complete) {
      // The display changed under the request: its place and size are asked again, and the
      // next frame reads it all.
      mAllDirty = true;
      mGeometryChanged = true;
      return Status::frameIdle;
    }
    mFilled = true;
    return mDirty.empty() ? Status::frameIdle : Status::frameComplete;
  }

  // The damage that the events since the last call reported, display-local, into mCopied (the
  // whole display after a change of geometry, or without DAMAGE); the server's record of it is
  // cleared, so that the same place changing again is reported again.
  void takeDamage() {
    const bool whole = mAllDirty || !mDamage;
    mCopied.clear();
    if (whole) {
      mCopied.push_back(displayBox());
    } else {
      for (const Box& damaged : mDamaged) {
        const Box local{damaged.x - mOrigin.x, damaged.y - mOrigin.y, damaged.width,
                        damaged.height};
        const Box clipped = intersection(local, displayBox());
        if (!clipped.isEmpty()) mCopied.push_back(clipped);
      }
    }
    if (mDamage && (whole || !mDamaged.empty())) {
      xcb_damage_subtract(mConnection->get(), mDamage.get(), XCB_NONE, XCB_NONE);
    }
    mDamaged.clear();
    if (mCopied.size() > kMostDirtyRects) mCopied.assign(1, x11::boundingBox(mCopied));
    const std::vector<Box>& own = ownCovered();
    if (!own.empty()) {
      mPieces.clear();
      for (const Box& box : mCopied) x11::subtractBoxes(box, own, mPieces);
      mCopied.swap(mPieces);
    }
  }

  // What the own windows cover on this display, display-local; none before the image has been
  // filled once, as there is nothing from before them to keep.
  const std::vector<Box>& ownCovered() {
    mOwnCovered.clear();
    if (!mFilled || !mOwnWindows) return mOwnCovered;
    for (const Box& box : mOwnWindows->covered()) {
      const Box local = intersection(
          Box{box.x - mOrigin.x, box.y - mOrigin.y, box.width, box.height}, displayBox());
      if (!local.isEmpty()) mOwnCovered.push_back(local);
    }
    return mOwnCovered;
  }

  // The server copies what changed into the pixmap over the shared memory itself; the answer to
  // the question that follows says that it is done.
  void copyChanges() {
    xcb_connection_t* c = mConnection->get();
    for (const Box& box : mCopied) {
      xcb_copy_area(c, mConnection->root(), mImage.pixmap.get(), mCopyContext.get(),
                    int16_t(mOrigin.x + box.x), int16_t(mOrigin.y + box.y), int16_t(box.x),
                    int16_t(box.y), uint16_t(box.width), uint16_t(box.height));
    }
  }

  // Whether what changed is worth one read of the whole display rather than a copy per
  // rectangle. Overlapping rectangles count twice, as the server copies them twice. Never while
  // an own window is on the display: a whole read would bring its pixels in.
  bool changesCoverMostOfTheDisplay() const {
    if (!mOwnCovered.empty()) return false;
    const double display = double(mImage.width) * double(mImage.height);
    if (mCopied.size() > kMostDirtyRects) {
      const Box around = x11::boundingBox(mCopied);
      return double(around.width) * double(around.height) >= mWholeReadShare * display;
    }
    double covered = 0;
    for (const Box& box : mCopied) covered += double(box.width) * double(box.height);
    return covered >= mWholeReadShare * display;
  }

  // The whole display into the shared memory, answered after the pointer's questions.
  xcb_shm_get_image_cookie_t readWholeDisplay() {
    return xcb_shm_get_image(mConnection->get(), mConnection->root(), int16_t(mOrigin.x),
                             int16_t(mOrigin.y), uint16_t(mImage.width), uint16_t(mImage.height),
                             ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, mImage.segment->id(), 0);
  }

  bool takeWholeDisplay(xcb_shm_get_image_cookie_t cookie) {
    auto reply = mConnection->reply(xcb_shm_get_image_reply, cookie, "ShmGetImage");
    return reply && reply->depth == mFormat.depth;
  }

  // What was asked of the server for one frame, answered in order after anything sent before.
  struct PointerQueries {
    bool pointer = false;
    xcb_query_pointer_cookie_t pointerCookie{};
    bool cursorImage = false;
    xcb_xfixes_get_cursor_image_cookie_t imageCookie{};
    bool marker = false;  // only there to say that what went before has been done
    xcb_get_input_focus_cookie_t markerCookie{};
  };

  // Where the pointer is and, when it changed, its image; a question at least.
  PointerQueries askForPointer() {
    xcb_connection_t* c = mConnection->get();
    PointerQueries queries;
    if (mProperties.showCursor && mHasXFixes) {
      queries.pointer = true;
      queries.pointerCookie = xcb_query_pointer(c, mConnection->root());
      if (mCursorChanged) {
        queries.cursorImage = true;
        queries.imageCookie = xcb_xfixes_get_cursor_image(c);
      }
    } else {
      queries.marker = true;
      queries.markerCookie = xcb_get_input_focus(c);
    }
    return queries;
  }

  // The answers, and into mDirty what the frame reports: the damage, with where the pointer was
  // and is, or the whole display. False when the server did not answer.
  bool takeAnswers(const PointerQueries& queries) {
    mDirty.clear();
    bool answered = true;
    if (queries.pointer) {
      auto pointer =
          mConnection->reply(xcb_query_pointer_reply, queries.pointerCookie, "QueryPointer");
      if (queries.cursorImage) {
        auto image = mConnection->reply(xcb_xfixes_get_cursor_image_reply, queries.imageCookie,
                                        "XFixesGetCursorImage");
        if (image) {
          mCursorChanged = false;
          mCursor.setImage(x11::cursorImageOf(*image));
        }
      }
      answered = pointer != nullptr;
      if (pointer && pointer->same_screen) {
        mCursor.setHotSpot(std::pair{pointer->root_x - mOrigin.x, pointer->root_y - mOrigin.y});
      } else {
        mCursor.setHotSpot(std::nullopt);
      }
    }
    if (queries.marker) {
      answered = mConnection->reply(xcb_get_input_focus_reply, queries.markerCookie,
                                    "GetInputFocus") != nullptr;
    }
    if (!answered) return false;

    if (mAllDirty || !mDamage) {
      mAllDirty = false;
      mDirty.assign(1, displayBox());
      return true;
    }
    x11::collectDirty(
        mCopied, queries.pointer ? mCursor.changes(displayBox(), mCursorDrawn) : std::vector<Box>(),
        displayBox(), mDirty);
    return true;
  }

  DisplayStreamFrameStatus end() {
    logError("Display stream: lost the connection to the X server \"" + mConnection->displayName() +
             "\"; the stream stops");
    mEnded = true;
    return DisplayStreamFrameStatus::stopped;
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
        const auto* notify = reinterpret_cast<const xcb_damage_notify_event_t*>(event.get());
        mDamaged.push_back(
            Box{notify->area.x, notify->area.y, notify->area.width, notify->area.height});
        // A storm of small changes is kept as the box around them all.
        if (mDamaged.size() > kMostPendingDamage) mDamaged.assign(1, x11::boundingBox(mDamaged));
      } else if (mHasXFixes && type == mXFixesFirstEvent + XCB_XFIXES_CURSOR_NOTIFY) {
        mCursorChanged = true;
      } else if (type == randr + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                 type == randr + XCB_RANDR_NOTIFY) {
        mGeometryChanged = true;
      } else if (mOwnWindows) {
        mOwnWindows->handle(*event);
      }
    }
  }

  // A display that goes away shows blank frames until it is back; one that comes back, moves
  // or changes its size is read whole again, at its new size.
  void followGeometry() {
    mGeometryChanged = false;
    const auto monitors = mConnection->monitors();
    if (!monitors) return;
    const x11::Monitor* monitor = x11::findMonitor(*monitors, mDisplay);
    const std::string name = "Display stream: display " + std::to_string(mDisplay);
    if (!monitor || monitor->width <= 0 || monitor->height <= 0) {
      if (!mBlank) {
        logError(name + " went away; frames are blank until it is back");
      }
      mBlank = true;
      return;
    }
    if (mBlank) logProgress(name + " is back");
    mBlank = false;
    if (monitor->width != mImage.width || monitor->height != mImage.height) {
      logProgress(name + " changed its size to " + std::to_string(monitor->width) + "x" +
                  std::to_string(monitor->height) + "; capturing it at that size");
      setUpImage(monitor->width, monitor->height);
    }
    if (monitor->x != mOrigin.x || monitor->y != mOrigin.y) mAllDirty = true;
    mOrigin = Box{monitor->x, monitor->y, 0, 0};
  }

  // Colours of other depths (10 bits a channel at depth 30) as 8-bit B, G, R, once they have
  // been read.
  void convert(const std::vector<Box>& boxes) {
    x11::convertBoxes(mFormat, mImage.pixels, mImage.bytesPerRow, boxes);
  }

  // Reads every row that a changed box touches, in bands of whole rows: a band lands in the
  // image memory exactly where it belongs. What was read goes into mConverted.
  bool readRowBands() {
    x11::mergeRowBands(mDirty, mBands);
    // Whole rows come, also where the own windows are: what the image holds there is put back.
    const std::vector<Box>& own = ownCovered();
    mKept.clear();
    for (const Box& box : own) {
      for (int y = box.y; y < box.y + box.height; ++y) {
        const uint8_t* row = mImage.pixels + y * mImage.bytesPerRow + box.x * 4;
        mKept.insert(mKept.end(), row, row + size_t(box.width) * 4);
      }
    }
    const bool complete = readBands();
    const uint8_t* kept = mKept.data();
    for (const Box& box : own) {
      for (int y = box.y; y < box.y + box.height; ++y) {
        std::memcpy(mImage.pixels + y * mImage.bytesPerRow + box.x * 4, kept,
                    size_t(box.width) * 4);
        kept += size_t(box.width) * 4;
      }
    }
    mConverted.clear();
    for (const auto& [top, bottom] : mBands) {
      const Box band{0, top, mImage.width, bottom - top};
      if (own.empty()) {
        mConverted.push_back(band);
      } else {
        x11::subtractBoxes(band, own, mConverted);
      }
    }
    return complete;
  }

  bool readBands() {
    xcb_connection_t* c = mConnection->get();
    const xcb_window_t root = mConnection->root();
    const int width = mImage.width;
    bool complete = true;
    if (mImage.segment) {
      mCookies.clear();
      for (const auto& [top, bottom] : mBands) {
        mCookies.push_back(xcb_shm_get_image(c, root, int16_t(mOrigin.x), int16_t(mOrigin.y + top),
                                             uint16_t(width), uint16_t(bottom - top), ~0u,
                                             XCB_IMAGE_FORMAT_Z_PIXMAP, mImage.segment->id(),
                                             uint32_t(top * mImage.bytesPerRow)));
      }
      for (const auto& cookie : mCookies) {
        auto reply = mConnection->reply(xcb_shm_get_image_reply, cookie, "ShmGetImage");
        complete = complete && reply && reply->depth == mFormat.depth;
      }
    } else {
      for (const auto& [top, bottom] : mBands) {
        complete =
            complete && mConnection->getImage(root, mOrigin.x, mOrigin.y + top, width, bottom - top,
                                              mImage.pixels + top * mImage.bytesPerRow,
                                              mImage.bytesPerRow) == mFormat.depth;
      }
    }
    return complete;
  }

  const std::unique_ptr<x11::Connection> mConnection;
  const DisplayID mDisplay;
  const DisplayStreamProperties mProperties;
  const x11::PixelFormat mFormat;
  const double mWholeReadShare;

  Box mOrigin;  // x, y: the display's top-left corner in root coordinates
  bool mHasXFixes = false;
  uint8_t mXFixesFirstEvent = 0;
  x11::Damage mDamage;
  uint8_t mDamageFirstEvent = 0;
  bool mSharedPixmaps = false;
  x11::GraphicsContext mCopyContext;
  ImageMemory mImage;
  bool mReportedNoSharedMemory = false;

  std::unique_ptr<x11::OwnWindows> mOwnWindows;
  bool mFilled = false;  // the image has been read whole since it was made

  bool mAllDirty = true;
  bool mGeometryChanged = false;
  bool mBlank = false;
  bool mEnded = false;
  bool mCursorChanged = true;  // the pointer's image is to be fetched
  CursorOverlay mCursor;
  Box mCursorDrawn;  // where the pointer was drawn into the image before this frame

  // Kept from call to call, so that a frame allocates nothing.
  std::vector<Box> mDirty;    // what the frame reports
  std::vector<Box> mCopied;   // what the damage says changed
  std::vector<Box> mDamaged;  // reported by events since the last call, in root coordinates
  std::vector<std::pair<int, int>> mBands;
  std::vector<xcb_shm_get_image_cookie_t> mCookies;
  std::vector<Box> mConverted;
  std::vector<Box> mPieces;
  std::vector<Box> mOwnCovered;
  std::vector<uint8_t> mKept;
};

class X11DisplayStreamSource final : public DisplayStreamSource {
 public:
  X11DisplayStreamSource(std::unique_ptr<x11::Connection> connection, std::string displayName,
                         const x11::StreamTuning& tuning)
      : mConnection(std::move(connection)), mDisplayName(std::move(displayName)), mTuning(tuning) {}

  Size displayPixelSize(DisplayID display) override {
    const auto monitor = mConnection->monitor(display);
    if (!monitor) return {};
    return Size{double(monitor->width), double(monitor->height)};
  }

  std::unique_ptr<DisplayStream> createDisplayStream(
      DisplayID display, const DisplayStreamProperties& properties) override {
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
    const std::optional<x11::PixelFormat> format = connection->rootPixelFormat();
    if (!format) {
      logError(name + ": the X server's pixels (" + connection->describeRootPixels() +
               ") are in a format this stream cannot read; no frames");
      return nullptr;
    }
    return std::make_unique<X11DisplayStream>(std::move(connection), display, *monitor, *format,
                                              properties, mTuning);
  }

 private:
  const std::unique_ptr<x11::Connection> mConnection;
  const std::string mDisplayName;
  const x11::StreamTuning mTuning;
};

}  // namespace

namespace x11 {

std::shared_ptr<DisplayStreamSource> connectDisplayStreamSource(const std::string& displayName,
                                                                const StreamTuning& tuning) {
  std::unique_ptr<Connection> connection = Connection::open(displayName);
  if (!connection) return nullptr;
  return std::make_shared<X11DisplayStreamSource>(std::move(connection), displayName, tuning);
}

}  // namespace x11
}  // namespace lv::platform
