// Single application windows of the X server: which can be shared (the window manager's EWMH
// client list), and a stream of one window's own content through Composite. The stream takes
// the client window, not the window manager's frame around it: its content is what is shared,
// without a title bar, at the size the application draws, and it stays the same window when the
// window manager frames it anew.

#include <poll.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/display/cursor_overlay.h"
#include "platform/display/display_stream.h"
#include "platform/display/window_stream.h"
#include "platform/system/log.h"
#include "platform/system/realtime.h"
#include "platform/x11/stream_frame.h"
#include "platform/x11/window_text.h"
#include "platform/x11/x11_backend.h"
#include "platform/x11/x11_connection.h"
#include "platform/x11/x11_resource.h"

namespace lv::platform {
namespace {

using x11::Box;
using x11::intersection;
using x11::kMostDirtyRects;
using x11::kMostPendingDamage;
using Clock = std::chrono::steady_clock;

// A window whose storage the server made anew (redirected, mapped, resized) holds what was
// beneath it until the application repaints, which it does after its Expose: it is read once its
// first change has come, or once this long has passed.
constexpr auto kRepaintWait = std::chrono::milliseconds(300);
// The longest title read, in 4-byte units (256 KiB).
constexpr uint32_t kLongestTitle = 1u << 16;

// An answer, or none; a window that is gone meanwhile is not a fault, so errors are not logged.
template <typename R, typename Cookie>
x11::Reply<R> quietReply(xcb_connection_t* c,
                         R* (*get)(xcb_connection_t*, Cookie, xcb_generic_error_t**),
                         Cookie cookie) {
  xcb_generic_error_t* error = nullptr;
  x11::Reply<R> answer(get(c, cookie, &error));
  if (!error) return answer;
  std::free(error);
  return nullptr;
}

// The error of a checked request, or 0 when it was carried out.
uint8_t errorOf(xcb_connection_t* c, xcb_void_cookie_t cookie) {
  x11::Reply<xcb_generic_error_t> error(xcb_request_check(c, cookie));
  return error ? error->error_code : 0;
}

std::string propertyBytes(const xcb_get_property_reply_t* reply) {
  if (!reply || reply->format != 8) return {};
  return std::string(static_cast<const char*>(xcb_get_property_value(reply)),
                     size_t(xcb_get_property_value_length(reply)));
}

// Whether the server offers Composite 0.2 (NameWindowPixmap); why not, in words, otherwise.
std::string compositeProblem(x11::Connection& connection) {
  xcb_connection_t* c = connection.get();
  const auto* composite = xcb_get_extension_data(c, &xcb_composite_id);
  if (!composite || !composite->present) {
    return "the X server \"" + connection.displayName() + "\" has no Composite extension";
  }
  auto version = connection.reply(xcb_composite_query_version_reply,
                                  xcb_composite_query_version(c, 0, 4), "CompositeQueryVersion");
  if (!version) return "the X server \"" + connection.displayName() + "\" refuses Composite";
  if (version->major_version == 0 && version->minor_version < 2) {
    return "the X server \"" + connection.displayName() + "\" offers Composite " +
           std::to_string(version->major_version) + "." + std::to_string(version->minor_version) +
           ", older than the 0.2 that reading a window's own content needs";
  }
  return {};
}

// The atoms that the window list reads, interned once per connection.
struct Atoms {
  xcb_atom_t clientList, clientListStacking, windowType, normalType, state, hidden, wmState, pid,
      netName, utf8;
  std::vector<xcb_atom_t> knownTypes;  // every EWMH window type, normal among them

  explicit Atoms(x11::Connection& connection) {
    clientList = connection.atom("_NET_CLIENT_LIST");
    clientListStacking = connection.atom("_NET_CLIENT_LIST_STACKING");
    windowType = connection.atom("_NET_WM_WINDOW_TYPE");
    normalType = connection.atom("_NET_WM_WINDOW_TYPE_NORMAL");
    state = connection.atom("_NET_WM_STATE");
    hidden = connection.atom("_NET_WM_STATE_HIDDEN");
    wmState = connection.atom("WM_STATE");
    pid = connection.atom("_NET_WM_PID");
    netName = connection.atom("_NET_WM_NAME");
    utf8 = connection.atom("UTF8_STRING");
    for (const char* type :
         {"NORMAL", "DESKTOP", "DOCK", "TOOLBAR", "MENU", "UTILITY", "SPLASH", "DIALOG",
          "DROPDOWN_MENU", "POPUP_MENU", "TOOLTIP", "NOTIFICATION", "COMBO", "DND"}) {
      knownTypes.push_back(connection.atom(std::string("_NET_WM_WINDOW_TYPE_") + type));
    }
  }
};

// The title the window gives itself: _NET_WM_NAME, else WM_NAME, as valid UTF-8.
std::string titleOf(const xcb_get_property_reply_t* netName, const xcb_get_property_reply_t* name,
                    const Atoms& atoms) {
  if (netName && netName->type == atoms.utf8 && netName->format == 8) {
    return x11::repairedUtf8(propertyBytes(netName));
  }
  if (!name || name->format != 8) return {};
  if (name->type == XCB_ATOM_STRING) return x11::stringPropertyText(propertyBytes(name));
  // UTF8_STRING, or COMPOUND_TEXT whose common (ASCII) text reads the same.
  return x11::repairedUtf8(propertyBytes(name));
}

// WM_CLASS: the instance and the class, two strings that end in NUL each.
std::pair<std::string, std::string> classOf(const xcb_get_property_reply_t* reply) {
  const std::string both = propertyBytes(reply);
  const size_t end = both.find('\0');
  if (end == std::string::npos) return {x11::stringPropertyText(both), {}};
  const size_t classEnd = both.find('\0', end + 1);
  return {x11::stringPropertyText(both.substr(0, end)),
          x11::stringPropertyText(both.substr(
              end + 1, classEnd == std::string::npos ? std::string::npos : classEnd - end - 1))};
}

// What is asked of each listed window, in one batch for all of them.
struct WindowQuestions {
  xcb_get_window_attributes_cookie_t attributes;
  xcb_get_property_cookie_t type, state, wmState, pid, netName, name, windowClass;
};

WindowQuestions ask(xcb_connection_t* c, xcb_window_t window, const Atoms& atoms) {
  WindowQuestions q;
  q.attributes = xcb_get_window_attributes(c, window);
  q.type = xcb_get_property(c, 0, window, atoms.windowType, XCB_ATOM_ATOM, 0, 32);
  q.state = xcb_get_property(c, 0, window, atoms.state, XCB_ATOM_ATOM, 0, 32);
  q.wmState = xcb_get_property(c, 0, window, atoms.wmState, atoms.wmState, 0, 2);
  q.pid = xcb_get_property(c, 0, window, atoms.pid, XCB_ATOM_CARDINAL, 0, 1);
  q.netName = xcb_get_property(c, 0, window, atoms.netName, atoms.utf8, 0, kLongestTitle);
  q.name =
      xcb_get_property(c, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, kLongestTitle);
  q.windowClass = xcb_get_property(c, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 1024);
  return q;
}

bool hasAtom(const xcb_get_property_reply_t* reply, xcb_atom_t atom) {
  if (!reply || reply->type != XCB_ATOM_ATOM || reply->format != 32) return false;
  const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
  const int count = xcb_get_property_value_length(reply) / 4;
  return std::find(atoms, atoms + count, atom) != atoms + count;
}

// Normal: of the type _NET_WM_WINDOW_TYPE_NORMAL or of none. The list is in the order the
// application prefers; the first type EWMH knows counts (a vendor's own type before it does
// not), and a list of vendor types alone counts as none.
bool isNormal(const xcb_get_property_reply_t* reply, const Atoms& atoms) {
  if (!reply || reply->type != XCB_ATOM_ATOM || reply->format != 32) return true;
  const auto* types = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
  const int count = xcb_get_property_value_length(reply) / 4;
  for (int i = 0; i < count; ++i) {
    if (std::find(atoms.knownTypes.begin(), atoms.knownTypes.end(), types[i]) !=
        atoms.knownTypes.end()) {
      return types[i] == atoms.normalType;
    }
  }
  return true;
}

// Minimised: hidden by the window manager (_NET_WM_STATE_HIDDEN) or iconic (WM_STATE).
bool isMinimised(const xcb_get_property_reply_t* state, const xcb_get_property_reply_t* wmState,
                 const Atoms& atoms) {
  if (hasAtom(state, atoms.hidden)) return true;
  constexpr uint32_t kIconicState = 3;
  return wmState && wmState->format == 32 && xcb_get_property_value_length(wmState) >= 4 &&
         *static_cast<const uint32_t*>(xcb_get_property_value(wmState)) == kIconicState;
}

std::vector<xcb_window_t> windowProperty(x11::Connection& connection, xcb_atom_t property,
                                         bool* present = nullptr) {
  xcb_connection_t* c = connection.get();
  auto reply =
      quietReply(c, xcb_get_property_reply,
                 xcb_get_property(c, 0, connection.root(), property, XCB_ATOM_WINDOW, 0, 1u << 16));
  const bool there = reply && reply->type == XCB_ATOM_WINDOW && reply->format == 32;
  if (present) *present = there;
  if (!there) return {};
  const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
  return std::vector<xcb_window_t>(ids, ids + xcb_get_property_value_length(reply.get()) / 4);
}

// The title of one window for log lines, quoted; its number where it has none.
std::string describeWindow(x11::Connection& connection, xcb_window_t window) {
  xcb_connection_t* c = connection.get();
  const Atoms atoms(connection);
  auto netName =
      quietReply(c, xcb_get_property_reply,
                 xcb_get_property(c, 0, window, atoms.netName, atoms.utf8, 0, kLongestTitle));
  auto name = quietReply(c, xcb_get_property_reply,
                         xcb_get_property(c, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY,
                                          0, kLongestTitle));
  std::string title = titleOf(netName.get(), name.get(), atoms);
  char number[16];
  std::snprintf(number, sizeof number, "0x%x", window);
  if (title.empty()) return number;
  // One line: a long title is cut (at a character's start), line breaks become spaces.
  constexpr size_t kLongestShown = 120;
  if (title.size() > kLongestShown) {
    size_t cut = kLongestShown;
    while (cut > 0 && (static_cast<unsigned char>(title[cut]) & 0xC0) == 0x80) --cut;
    title = title.substr(0, cut) + "\xE2\x80\xA6";
  }
  std::replace_if(
      title.begin(), title.end(), [](char ch) { return ch == '\n' || ch == '\r'; }, ' ');
  return "\"" + title + "\" (" + number + ")";
}

// The image of the window: memory shared with the server (read through a pixmap over it, so
// that the server copies only the changed rectangles, or with whole-row image requests where the
// server offers no shared pixmaps), or heap memory filled by plain image requests.
struct ImageMemory {
  std::unique_ptr<x11::ShmSegment> segment;
  x11::Pixmap pixmap;  // over the segment, at the window's size and depth
  x11::GraphicsContext copyContext;
  std::unique_ptr<uint8_t[]> heap;
  uint8_t* pixels = nullptr;
  std::ptrdiff_t bytesPerRow = 0;
  int width = 0;
  int height = 0;
};

// One window's stream over a connection of its own, pulled from one thread at a time. The
// window is redirected (automatically: the server still shows it on the screen), so that its
// storage holds all of its content, covered or not; a pixmap named on that storage is read
// where DAMAGE says the window changed. The server makes new storage when the window is mapped
// or changes its size: the pixmap is named again then.
class X11WindowStream final : public DisplayStream {
 public:
  X11WindowStream(std::unique_ptr<x11::Connection> connection, xcb_window_t window,
                  std::string name, const x11::PixelFormat& format,
                  const DisplayStreamProperties& properties)
      : mConnection(std::move(connection)),
        mWindow(window),
        mName(std::move(name)),
        mFormat(format),
        mImageFormat(format.depth == 32 ? DisplayImageFormat::bgra : DisplayImageFormat::bgrx),
        mProperties(properties) {}

  ~X11WindowStream() override {
    // The server's resources go before the connection that made them (whose end also ends the
    // redirection).
    mImage = ImageMemory();
    mWindowPixmap.reset();
    mDamage.reset();
  }

  // Selects the window's events and redirects it; false, with a log line, when it is gone or
  // cannot be streamed.
  bool start() {
    xcb_connection_t* c = mConnection->get();
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
    mFrameExtentsAtom = mConnection->atom("_GTK_FRAME_EXTENTS");
    if (errorOf(c, xcb_change_window_attributes_checked(c, mWindow, XCB_CW_EVENT_MASK, &mask))) {
      logError("Window stream: window " + mName + " is gone; no stream");
      return false;
    }
    // Asked once its events come, so that no change after the answer is missed.
    auto attributes =
        quietReply(c, xcb_get_window_attributes_reply, xcb_get_window_attributes(c, mWindow));
    auto geometry = quietReply(c, xcb_get_geometry_reply, xcb_get_geometry(c, mWindow));
    if (!attributes || !geometry) {
      logError("Window stream: window " + mName + " is gone; no stream");
      return false;
    }
    if (attributes->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) {
      logError("Window stream: window " + mName + " shows nothing (an input-only window)");
      return false;
    }
    if (tooLarge(geometry->width, geometry->height)) {
      logError("Window stream: window " + mName + " is " +
               sizeText(geometry->width, geometry->height) + ", larger than can be captured (" +
               sizeText(kLargestStreamSide, kLargestStreamSide) + " at most); no stream");
      return false;
    }
    const uint8_t redirectError = errorOf(
        c, xcb_composite_redirect_window_checked(c, mWindow, XCB_COMPOSITE_REDIRECT_AUTOMATIC));
    if (redirectError) {
      logError("Window stream: the X server would not redirect window " + mName + " (error " +
               std::to_string(redirectError) + "); no stream");
      return false;
    }
    setUpExtensions();
    findTopLevel();
    mMapped = attributes->map_state != XCB_MAP_STATE_UNMAPPED;
    if (shown()) {
      waitForRepaint();
      if (mClosed) {
        logError("Window stream: window " + mName + " is gone; no stream");
        return false;
      }
      nameAndSize();
    } else {
      logProgress("Window stream: window " + mName +
                  " is minimised; frames are blank until it is shown again");
      mReportedMinimised = true;
    }
    return true;
  }

  void copyNewestFrame(DisplayStreamFrame& frame) override {
    frame.displayTime = monotonicNow();
    DisplayStreamFrameStatus status = nextStatus();
    // The frame is the window's content without its toolkit's shadow margins.
    const Box shown = mImage.pixels ? intersection(mShown, imageBox()) : Box{};
    uint8_t* origin = mImage.pixels ? mImage.pixels + std::ptrdiff_t(shown.y) * mImage.bytesPerRow +
                                          std::ptrdiff_t(shown.x) * 4
                                    : nullptr;
    mShownDirty.clear();
    for (const Box& box : mDirty) {
      const Box inside = intersection(box, shown);
      if (!inside.isEmpty()) {
        mShownDirty.push_back(
            Box{inside.x - shown.x, inside.y - shown.y, inside.width, inside.height});
      }
    }
    if (status == DisplayStreamFrameStatus::frameComplete && mShownDirty.empty()) {
      status = DisplayStreamFrameStatus::frameIdle;  // only the margins changed
    }
    x11::fillFrame(
        frame, status,
        DisplayStreamImage{mImageFormat, origin, mImage.bytesPerRow, shown.width, shown.height},
        mShownDirty);
  }

  void invalidate() override { mAllDirty = true; }

 private:
  static std::string sizeText(int width, int height) {
    return std::to_string(width) + "x" + std::to_string(height);
  }
  static bool tooLarge(int width, int height) {
    return width > kLargestStreamSide || height > kLargestStreamSide;
  }

  void setUpExtensions() {
    xcb_connection_t* c = mConnection->get();
    const x11::StreamExtensions extensions = x11::queryStreamExtensions(*mConnection);
    mHasXFixes = extensions.xfixesFirstEvent.has_value();
    mXFixesFirstEvent = extensions.xfixesFirstEvent.value_or(0);
    if (extensions.damageFirstEvent) {
      mDamageFirstEvent = *extensions.damageFirstEvent;
      const xcb_damage_damage_t id = xcb_generate_id(c);
      if (!errorOf(c, xcb_damage_create_checked(c, id, mWindow,
                                                XCB_DAMAGE_REPORT_LEVEL_DELTA_RECTANGLES))) {
        mDamage = x11::Damage(*mConnection, id);
      }
    }
    if (!mDamage) {
      logError("Window stream: the X server offers no DAMAGE; every frame counts as changed");
    }
    if (mHasXFixes && mProperties.showCursor) {
      xcb_xfixes_select_cursor_input(c, mConnection->root(),
                                     XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
    }
    mSharedPixmaps = x11::ShmSegment::offersSharedPixmaps(*mConnection);
    mSharedMemory = x11::ShmSegment::isOffered(*mConnection);
    if (!mSharedMemory) {
      logError("Window stream: the X server offers no MIT-SHM images; using plain image requests");
    }
    xcb_flush(c);
  }

  bool shown() const { return mMapped && mTopLevelMapped; }

  // The child of the root that holds the window (the window manager's frame, or the window
  // itself): the pointer is over the window only where that is the topmost, and the window is
  // shown only while that is mapped too (a window manager may hide the frame alone). Its map
  // and unmap events are asked for.
  void findTopLevel() {
    xcb_connection_t* c = mConnection->get();
    xcb_window_t window = mWindow;
    xcb_window_t found = XCB_WINDOW_NONE;
    for (int depth = 0; depth < 16 && found == XCB_WINDOW_NONE; ++depth) {
      auto tree = quietReply(c, xcb_query_tree_reply, xcb_query_tree(c, window));
      if (!tree) break;
      if (tree->parent == mConnection->root() || tree->parent == XCB_WINDOW_NONE) found = window;
      window = tree->parent;
    }
    mTopLevel = found;
    mTopLevelMapped = true;
    if (found == XCB_WINDOW_NONE || found == mWindow) return;
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, found, XCB_CW_EVENT_MASK, &mask);
    auto attributes =
        quietReply(c, xcb_get_window_attributes_reply, xcb_get_window_attributes(c, found));
    mTopLevelMapped = attributes && attributes->map_state != XCB_MAP_STATE_UNMAPPED;
  }

  // Waits for the window's first change after its redirection (the repaint after its Expose),
  // for kRepaintWait at most; a window already redirected (by a compositing manager, or the
  // idle picture's window list) may not change at all.
  void waitForRepaint() {
    xcb_connection_t* c = mConnection->get();
    mSawRepaint = false;
    mConnection->sync();
    const auto deadline = Clock::now() + kRepaintWait;
    while (!mSawRepaint && !mClosed && !mConnection->hasError() && mDamage) {
      readEvents();
      if (mSawRepaint) break;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      pollfd readable{xcb_get_file_descriptor(c), POLLIN, 0};
      poll(&readable, 1, int(left.count()) + 1);
    }
  }

  // Names the window's storage now and makes the image its size; false when the window cannot
  // be read (unmapped meanwhile: its events say so).
  bool nameAndSize() {
    xcb_connection_t* c = mConnection->get();
    mWindowPixmap.reset();
    const xcb_pixmap_t id = xcb_generate_id(c);
    if (errorOf(c, xcb_composite_name_window_pixmap_checked(c, mWindow, id))) return false;
    mWindowPixmap = x11::Pixmap(*mConnection, id);
    auto geometry = quietReply(c, xcb_get_geometry_reply, xcb_get_geometry(c, id));
    if (!geometry) {
      mWindowPixmap.reset();
      return false;
    }
    if (tooLarge(geometry->width, geometry->height)) {
      mTooLarge = true;
      mLargeSize = {geometry->width, geometry->height};
      mWindowPixmap.reset();
      return false;
    }
    if (geometry->width != mImage.width || geometry->height != mImage.height || !mImage.pixels) {
      setUpImage(geometry->width, geometry->height);
    }
    mAllDirty = true;
    return true;
  }

  void setUpImage(int width, int height) {
    mImage = ImageMemory();
    mImage.width = width;
    mImage.height = height;
    mImage.bytesPerRow = std::ptrdiff_t(width) * 4;
    const size_t size = size_t(mImage.bytesPerRow) * size_t(height);
    if (mSharedMemory) mImage.segment = x11::ShmSegment::create(*mConnection, size);
    if (mImage.segment) {
      mImage.pixels = mImage.segment->data();
      std::memset(mImage.pixels, 0, size);
      if (mSharedPixmaps) setUpPixmap();
    } else {
      mImage.heap.reset(new uint8_t[size]());
      mImage.pixels = mImage.heap.get();
    }
    mCursor = CursorOverlay();
    mCursorChanged = true;
    mAllDirty = true;
    readFrameExtents();
  }

  // Client-side decorations (GTK's) draw a translucent shadow around the window inside its own
  // area, and say how wide it is in _GTK_FRAME_EXTENTS: left, right, top, bottom. Extents that
  // leave nothing are not taken.
  void readFrameExtents() {
    mFrameExtentsChanged = false;
    mShown = imageBox();
    if (mFrameExtentsAtom == XCB_ATOM_NONE) return;
    xcb_connection_t* c = mConnection->get();
    auto reply =
        quietReply(c, xcb_get_property_reply,
                   xcb_get_property(c, 0, mWindow, mFrameExtentsAtom, XCB_ATOM_CARDINAL, 0, 4));
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) != 16) return;
    const auto* extents = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
    const int64_t left = extents[0], right = extents[1], top = extents[2], bottom = extents[3];
    if (left + right >= mImage.width || top + bottom >= mImage.height) return;
    mShown = Box{int(left), int(top), mImage.width - int(left + right),
                 mImage.height - int(top + bottom)};
  }

  // A pixmap of the window's depth over the segment, and a context to copy into it.
  void setUpPixmap() {
    xcb_connection_t* c = mConnection->get();
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    if (errorOf(c, xcb_shm_create_pixmap_checked(c, pixmap, mConnection->root(),
                                                 uint16_t(mImage.width), uint16_t(mImage.height),
                                                 mFormat.depth, mImage.segment->id(), 0))) {
      return;  // rows are read with image requests instead
    }
    mImage.pixmap = x11::Pixmap(*mConnection, pixmap);
    const xcb_gcontext_t context = xcb_generate_id(c);
    const uint32_t values[] = {0};
    if (errorOf(c, xcb_create_gc_checked(c, context, pixmap, XCB_GC_GRAPHICS_EXPOSURES, values))) {
      mImage.pixmap.reset();
      return;
    }
    mImage.copyContext = x11::GraphicsContext(*mConnection, context);
  }

  Box imageBox() const { return Box{0, 0, mImage.width, mImage.height}; }

  DisplayStreamFrameStatus nextStatus() {
    using Status = DisplayStreamFrameStatus;
    if (mEnded) return Status::stopped;
    readEvents();
    if (mConnection->hasError()) {
      return end("lost the connection to the X server \"" + mConnection->displayName() + "\"");
    }
    if (mClosed) return end("window " + mName + " was closed");
    if (mStorageChanged && shown()) {
      // New storage: read once the application has repainted it.
      if (mSawRepaint || Clock::now() >= mRepaintDeadline || !mDamage) {
        mStorageChanged = false;
        if (!nameAndSize() && !mTooLarge) mStorageChanged = true;  // unmapped meanwhile
      }
    }
    if (mTooLarge) {
      return end("window " + mName + " grew to " + sizeText(mLargeSize.first, mLargeSize.second) +
                 ", larger than can be captured (" +
                 sizeText(kLargestStreamSide, kLargestStreamSide) + " at most)");
    }
    if (!mImage.pixels) return Status::frameBlank;  // not shown since the stream began
    if (mFrameExtentsChanged) {
      readFrameExtents();
      mAllDirty = true;
    }
    if (!shown() || !mWindowPixmap) return whileHidden();

    const bool drawsCursor = mProperties.showCursor && mHasXFixes;
    takeDamage();
    mCursorDrawn = mCursor.drawn();
    if (drawsCursor) mCursor.restore(mImage.pixels, mImage.bytesPerRow);
    bool complete;
    if (mImage.pixmap) {
      // Rectangle by rectangle also when all of the window changed: unlike the root window's, a
      // window pixmap costs the server more to read whole with one image request than to copy
      // (window_stream_cost, one run: 1.29 against 0.95 ms a frame at 1280 x 800).
      copyChanges();
      complete = takeAnswers(askForPointer());
    } else {
      complete = takeAnswers(askForPointer());
      if (complete && !mCopied.empty()) complete = readRowBands();
    }
    if (drawsCursor) {
      mCursor.draw(mImage.pixels, mImage.bytesPerRow, imageBox(),
                   mImageFormat == DisplayImageFormat::bgra);
    }
    if (mConnection->hasError()) {
      return end("lost the connection to the X server \"" + mConnection->displayName() + "\"");
    }
    if (!complete) {
      // The window changed under the requests (closed, unmapped or resized: its events say
      // which); the next frame reads it all.
      mAllDirty = true;
      return Status::frameIdle;
    }
    convert(mCopied);
    return mDirty.empty() ? Status::frameIdle : Status::frameComplete;
  }

  // Unmapped (minimised), or shown again but not yet repainted: the last picture stays, with
  // the pointer taken off it; nothing is read.
  DisplayStreamFrameStatus whileHidden() {
    if (!shown() && !mReportedMinimised) {
      logProgress("Window stream: window " + mName + " is minimised; its last picture stays");
      mReportedMinimised = true;
    }
    mDirty.clear();
    const Box drawn = mCursor.drawn();
    if (!drawn.isEmpty()) {
      mCursor.restore(mImage.pixels, mImage.bytesPerRow);
      mDirty.push_back(drawn);
    }
    mCursor.setHotSpot(std::nullopt);
    if (mAllDirty) {
      mAllDirty = false;
      mDirty.assign(1, imageBox());
    }
    return mDirty.empty() ? DisplayStreamFrameStatus::frameIdle
                          : DisplayStreamFrameStatus::frameComplete;
  }

  DisplayStreamFrameStatus end(const std::string& why) {
    logError("Window stream: " + why + "; the stream stops");
    mEnded = true;
    return DisplayStreamFrameStatus::stopped;
  }

  void readEvents() {
    xcb_connection_t* c = mConnection->get();
    while (xcb_generic_event_t* raw = xcb_poll_for_event(c)) {
      x11::Reply<xcb_generic_event_t> event(raw);
      handle(*event);
    }
  }

  void storageChanged() {
    mStorageChanged = true;
    mSawRepaint = false;
    mRepaintDeadline = Clock::now() + kRepaintWait;
  }

  void handle(const xcb_generic_event_t& event) {
    const uint8_t type = event.response_type & 0x7f;
    if (event.response_type == 0) {
      const auto& error = reinterpret_cast<const xcb_generic_error_t&>(event);
      // A request about the window or its frame after it went or was hidden: their events say
      // so too.
      constexpr uint8_t kBadWindow = 3, kBadMatch = 8, kBadDrawable = 9;
      if (error.error_code == kBadWindow || error.error_code == kBadMatch ||
          error.error_code == kBadDrawable) {
        return;
      }
      mConnection->reportError(error);
      return;
    }
    if (mDamage && type == mDamageFirstEvent + XCB_DAMAGE_NOTIFY) {
      const auto& notify = reinterpret_cast<const xcb_damage_notify_event_t&>(event);
      if (notify.drawable != mWindow) return;
      mSawRepaint = true;
      mDamaged.push_back(Box{notify.area.x, notify.area.y, notify.area.width, notify.area.height});
      if (mDamaged.size() > kMostPendingDamage) mDamaged.assign(1, x11::boundingBox(mDamaged));
      return;
    }
    if (mHasXFixes && type == mXFixesFirstEvent + XCB_XFIXES_CURSOR_NOTIFY) {
      mCursorChanged = true;
      return;
    }
    switch (type) {
      case XCB_CONFIGURE_NOTIFY: {
        const auto& configure = reinterpret_cast<const xcb_configure_notify_event_t&>(event);
        if (configure.window != mWindow) return;
        if (configure.width != mImage.width || configure.height != mImage.height) {
          storageChanged();
        }
        return;
      }
      case XCB_MAP_NOTIFY: {
        const xcb_window_t window = reinterpret_cast<const xcb_map_notify_event_t&>(event).window;
        if (window == mWindow) mMapped = true;
        if (window == mTopLevel) mTopLevelMapped = true;
        if ((window == mWindow || window == mTopLevel) && shown()) storageChanged();
        return;
      }
      case XCB_UNMAP_NOTIFY: {
        const xcb_window_t window = reinterpret_cast<const xcb_unmap_notify_event_t&>(event).window;
        if (window == mWindow) mMapped = false;
        if (window == mTopLevel) mTopLevelMapped = false;
        if (!shown()) {
          // The server frees the storage; the picture stays in the image.
          mWindowPixmap.reset();
          mStorageChanged = false;
        }
        return;
      }
      case XCB_PROPERTY_NOTIFY: {
        const auto& notify = reinterpret_cast<const xcb_property_notify_event_t&>(event);
        if (notify.window == mWindow && notify.atom == mFrameExtentsAtom) {
          mFrameExtentsChanged = true;
        }
        return;
      }
      case XCB_DESTROY_NOTIFY:
        if (reinterpret_cast<const xcb_destroy_notify_event_t&>(event).window != mWindow) return;
        mClosed = true;
        return;
      case XCB_REPARENT_NOTIFY:
        if (reinterpret_cast<const xcb_reparent_notify_event_t&>(event).window != mWindow) return;
        findTopLevel();
        storageChanged();
        return;
      default:
        return;
    }
  }

  // The damage since the last call, clipped to the image, into mCopied (the whole image after
  // new storage, after invalidate(), or without DAMAGE); the server's record of it is cleared,
  // so that the same place changing again is reported again.
  void takeDamage() {
    const bool whole = mAllDirty || !mDamage;
    mCopied.clear();
    if (whole) {
      mCopied.push_back(imageBox());
    } else {
      for (const Box& damaged : mDamaged) {
        const Box clipped = intersection(damaged, imageBox());
        if (!clipped.isEmpty()) mCopied.push_back(clipped);
      }
    }
    if (mDamage && (whole || !mDamaged.empty())) {
      xcb_damage_subtract(mConnection->get(), mDamage.get(), XCB_NONE, XCB_NONE);
    }
    mDamaged.clear();
    if (mCopied.size() > kMostDirtyRects) mCopied.assign(1, x11::boundingBox(mCopied));
  }

  // The server copies what changed into the pixmap over the shared memory; the answer to the
  // question that follows says that it is done.
  void copyChanges() {
    xcb_connection_t* c = mConnection->get();
    for (const Box& box : mCopied) {
      xcb_copy_area(c, mWindowPixmap.get(), mImage.pixmap.get(), mImage.copyContext.get(),
                    int16_t(box.x), int16_t(box.y), int16_t(box.x), int16_t(box.y),
                    uint16_t(box.width), uint16_t(box.height));
    }
  }

  struct PointerQueries {
    bool pointer = false;
    xcb_query_pointer_cookie_t inWindow{};
    xcb_query_pointer_cookie_t onRoot{};
    bool cursorImage = false;
    xcb_xfixes_get_cursor_image_cookie_t imageCookie{};
    // Without the pointer's questions: one only there to say that what went before is done.
    xcb_get_input_focus_cookie_t marker{};
  };

  PointerQueries askForPointer() {
    xcb_connection_t* c = mConnection->get();
    PointerQueries queries;
    if (mProperties.showCursor && mHasXFixes) {
      queries.pointer = true;
      queries.inWindow = xcb_query_pointer(c, mWindow);
      queries.onRoot = xcb_query_pointer(c, mConnection->root());
      if (mCursorChanged) {
        queries.cursorImage = true;
        queries.imageCookie = xcb_xfixes_get_cursor_image(c);
      }
    } else {
      queries.marker = xcb_get_input_focus(c);
    }
    return queries;
  }

  // The answers, and into mDirty what the frame reports: the damage, with where the pointer was
  // and is, or the whole image. False when the server did not answer.
  bool takeAnswers(const PointerQueries& queries) {
    xcb_connection_t* c = mConnection->get();
    mDirty.clear();
    if (queries.pointer) {
      auto inWindow = quietReply(c, xcb_query_pointer_reply, queries.inWindow);
      auto onRoot = quietReply(c, xcb_query_pointer_reply, queries.onRoot);
      if (queries.cursorImage) {
        auto image = quietReply(c, xcb_xfixes_get_cursor_image_reply, queries.imageCookie);
        if (image) {
          mCursorChanged = false;
          mCursor.setImage(x11::cursorImageOf(*image));
        }
      }
      // Over the window: within it, and where no other window is above it.
      const bool over = inWindow && onRoot && inWindow->same_screen && onRoot->same_screen &&
                        onRoot->child == mTopLevel && inWindow->win_x >= 0 &&
                        inWindow->win_y >= 0 && inWindow->win_x < mImage.width &&
                        inWindow->win_y < mImage.height;
      if (over) {
        mCursor.setHotSpot(std::pair{int(inWindow->win_x), int(inWindow->win_y)});
      } else {
        mCursor.setHotSpot(std::nullopt);
      }
      if (!inWindow || !onRoot) return false;  // the window is gone, or the server is
    } else if (!quietReply(c, xcb_get_input_focus_reply, queries.marker)) {
      return false;
    }

    if (mAllDirty || !mDamage) {
      mAllDirty = false;
      mDirty.assign(1, imageBox());
      return true;
    }
    x11::collectDirty(
        mCopied, queries.pointer ? mCursor.changes(imageBox(), mCursorDrawn) : std::vector<Box>(),
        imageBox(), mDirty);
    return true;
  }

  // Without shared pixmaps: every row a changed box touches, in bands of whole rows that land in
  // the image memory where they belong.
  bool readRowBands() {
    x11::mergeRowBands(mCopied, mBands);
    xcb_connection_t* c = mConnection->get();
    bool complete = true;
    mCopied.clear();
    if (mImage.segment) {
      mCookies.clear();
      for (const auto& [top, bottom] : mBands) {
        mCookies.push_back(xcb_shm_get_image(c, mWindowPixmap.get(), 0, int16_t(top),
                                             uint16_t(mImage.width), uint16_t(bottom - top), ~0u,
                                             XCB_IMAGE_FORMAT_Z_PIXMAP, mImage.segment->id(),
                                             uint32_t(top * mImage.bytesPerRow)));
      }
      for (const auto& cookie : mCookies) {
        auto reply = quietReply(c, xcb_shm_get_image_reply, cookie);
        complete = complete && reply && reply->depth == mFormat.depth;
      }
    } else {
      for (const auto& [top, bottom] : mBands) {
        complete = complete && readPlain(top, bottom - top);
      }
    }
    for (const auto& [top, bottom] : mBands)
      mCopied.push_back(Box{0, top, mImage.width, bottom - top});
    return complete;
  }

  bool readPlain(int top, int rows) {
    xcb_connection_t* c = mConnection->get();
    auto reply =
        quietReply(c, xcb_get_image_reply,
                   xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, mWindowPixmap.get(), 0, int16_t(top),
                                 uint16_t(mImage.width), uint16_t(rows), ~0u));
    const size_t rowBytes = size_t(mImage.width) * 4;
    if (!reply || reply->depth != mFormat.depth ||
        size_t(xcb_get_image_data_length(reply.get())) != rowBytes * size_t(rows)) {
      return false;
    }
    std::memcpy(mImage.pixels + top * mImage.bytesPerRow, xcb_get_image_data(reply.get()),
                rowBytes * size_t(rows));
    return true;
  }

  // Colours of other depths (10 bits a channel at depth 30) as 8-bit B, G, R.
  void convert(const std::vector<Box>& boxes) {
    x11::convertBoxes(mFormat, mImage.pixels, mImage.bytesPerRow, boxes);
  }

  const std::unique_ptr<x11::Connection> mConnection;
  const xcb_window_t mWindow;
  const std::string mName;  // for log lines
  const x11::PixelFormat mFormat;
  const DisplayImageFormat mImageFormat;
  const DisplayStreamProperties mProperties;

  bool mHasXFixes = false;
  uint8_t mXFixesFirstEvent = 0;
  x11::Damage mDamage;
  uint8_t mDamageFirstEvent = 0;
  bool mSharedMemory = false;
  bool mSharedPixmaps = false;
  ImageMemory mImage;
  x11::Pixmap mWindowPixmap;  // the window's storage, while it is mapped
  xcb_atom_t mFrameExtentsAtom = XCB_ATOM_NONE;
  bool mFrameExtentsChanged = false;
  Box mShown;  // the part of the image that frames show: the window without its shadow
  xcb_window_t mTopLevel = XCB_WINDOW_NONE;

  bool mMapped = false;
  bool mTopLevelMapped = true;
  bool mStorageChanged = false;  // mapped, resized or reparented since the pixmap was named
  bool mSawRepaint = false;      // a change of the window came since then
  Clock::time_point mRepaintDeadline;
  bool mClosed = false;
  bool mTooLarge = false;
  std::pair<int, int> mLargeSize;
  bool mEnded = false;
  bool mReportedMinimised = false;
  bool mAllDirty = true;
  bool mCursorChanged = true;
  CursorOverlay mCursor;
  Box mCursorDrawn;

  // Kept from call to call, so that a frame allocates nothing.
  std::vector<Box> mDirty;       // what changed in the image
  std::vector<Box> mShownDirty;  // ... in the part that frames show, as the frame reports it
  std::vector<Box> mCopied;      // what was read
  std::vector<Box> mDamaged;     // reported by events since the last call
  std::vector<std::pair<int, int>> mBands;
  std::vector<xcb_shm_get_image_cookie_t> mCookies;
};

class X11WindowStreamSource final : public WindowStreamSource {
 public:
  X11WindowStreamSource(std::unique_ptr<x11::Connection> connection, std::string displayName)
      : mConnection(std::move(connection)),
        mDisplayName(std::move(displayName)),
        mAtoms(*mConnection),
        mPid(uint32_t(getpid())) {
    const std::string problem = compositeProblem(*mConnection);
    if (!problem.empty()) {
      mReason = "No window can be shared: " + problem;
      logError(mReason);
    }
  }

  std::vector<ShareableWindow> shareableWindows() override {
    if (!mReason.empty()) return {};
    bool listed = false;
    const std::vector<xcb_window_t> clients =
        windowProperty(*mConnection, mAtoms.clientList, &listed);
    std::vector<xcb_window_t> order = windowProperty(*mConnection, mAtoms.clientListStacking);
    // Front to back: the stacking list is bottom to top; clients it lacks come last.
    std::reverse(order.begin(), order.end());
    if (listed) {
      std::erase_if(order, [&](xcb_window_t w) {
        return std::find(clients.begin(), clients.end(), w) == clients.end();
      });
      for (xcb_window_t w : clients) {
        if (std::find(order.begin(), order.end(), w) == order.end()) order.push_back(w);
      }
    }

    xcb_connection_t* c = mConnection->get();
    std::vector<WindowQuestions> questions;
    questions.reserve(order.size());
    for (xcb_window_t w : order) questions.push_back(ask(c, w, mAtoms));
    std::vector<ShareableWindow> windows;
    for (size_t i = 0; i < order.size(); ++i) {
      const WindowQuestions& q = questions[i];
      // Every answer is taken, also after one says that the window is gone.
      auto attributes = quietReply(c, xcb_get_window_attributes_reply, q.attributes);
      auto type = quietReply(c, xcb_get_property_reply, q.type);
      auto state = quietReply(c, xcb_get_property_reply, q.state);
      auto wmState = quietReply(c, xcb_get_property_reply, q.wmState);
      auto pid = quietReply(c, xcb_get_property_reply, q.pid);
      auto netName = quietReply(c, xcb_get_property_reply, q.netName);
      auto name = quietReply(c, xcb_get_property_reply, q.name);
      auto windowClass = quietReply(c, xcb_get_property_reply, q.windowClass);
      if (!attributes || !type || !windowClass) continue;  // gone meanwhile
      if (attributes->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) continue;
      if (!isNormal(type.get(), mAtoms)) continue;
      if (pid && pid->format == 32 && xcb_get_property_value_length(pid.get()) == 4 &&
          *static_cast<const uint32_t*>(xcb_get_property_value(pid.get())) == mPid) {
        continue;  // this process's own
      }
      const bool viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
      if (!viewable && !isMinimised(state.get(), wmState.get(), mAtoms)) continue;
      ShareableWindow window;
      window.window = order[i];
      window.title = titleOf(netName.get(), name.get(), mAtoms);
      auto [instance, className] = classOf(windowClass.get());
      window.application = className;
      if (!instance.empty() || !className.empty() || !window.title.empty()) {
        window.identity = x11::encodeWindowIdentity({instance, className, window.title});
      }
      windows.push_back(std::move(window));
    }
    return windows;
  }

  std::string unavailableReason() override { return mReason; }

  // The window of the same class and title, the frontmost where there are several. Where none
  // has that title (an editor's title names its document), the one window of that class, where
  // exactly one is open.
  // Class and title both, never the class alone: another window of the same program (another
  // document) must not go out because it happens to be the only one open.
  std::optional<ShareableWindow> findWindow(const std::string& identity) override {
    const std::optional<x11::WindowIdentityParts> wanted = x11::decodeWindowIdentity(identity);
    if (!wanted) return std::nullopt;
    for (ShareableWindow& window : shareableWindows()) {
      const std::optional<x11::WindowIdentityParts> parts =
          x11::decodeWindowIdentity(window.identity);
      if (parts && *parts == *wanted) return std::move(window);
    }
    return std::nullopt;
  }

  std::unique_ptr<DisplayStream> createWindowStream(
      WindowID window, const DisplayStreamProperties& properties) override {
    if (!mReason.empty()) {
      logError("Window stream: " + mReason);
      return nullptr;
    }
    std::unique_ptr<x11::Connection> connection = x11::Connection::open(mDisplayName);
    if (!connection) return nullptr;
    const std::string name = describeWindow(*connection, window);
    const std::string problem = compositeProblem(*connection);
    if (!problem.empty()) {
      logError("Window stream: window " + name + " cannot be streamed: " + problem);
      return nullptr;
    }
    auto geometry = quietReply(connection->get(), xcb_get_geometry_reply,
                               xcb_get_geometry(connection->get(), window));
    if (!geometry) {
      logError("Window stream: window " + name + " is gone; no stream");
      return nullptr;
    }
    const std::optional<x11::PixelFormat> format = connection->pixelFormat(geometry->depth);
    if (!format) {
      logError("Window stream: window " + name + " has pixels of depth " +
               std::to_string(geometry->depth) +
               ", in a format this stream cannot read; no stream");
      return nullptr;
    }
    auto stream =
        std::make_unique<X11WindowStream>(std::move(connection), window, name, *format, properties);
    if (!stream->start()) return nullptr;
    return stream;
  }

 private:
  const std::unique_ptr<x11::Connection> mConnection;
  const std::string mDisplayName;
  const Atoms mAtoms;
  const uint32_t mPid;
  std::string mReason;  // why no window can be shared; empty while they can
};

}  // namespace

namespace x11 {

std::shared_ptr<WindowStreamSource> connectWindowStreamSource(const std::string& displayName) {
  std::unique_ptr<Connection> connection = Connection::open(displayName);
  if (!connection) return nullptr;
  return std::make_shared<X11WindowStreamSource>(std::move(connection), displayName);
}

}  // namespace x11
}  // namespace lv::platform
