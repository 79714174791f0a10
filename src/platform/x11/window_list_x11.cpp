/*
 * Lists an X server's windows from front to back and composes pictures of chosen ones into a
 * single opaque image. A picture starts black, gets the root's background pixmap, and then each
 * window from back to front. A window is read from its Composite pixmap, through shared memory
 * where possible, and from the window itself when that fails. The first picture of a window
 * redirects it and waits briefly for a repaint; later pictures find it in a set and go straight to
 * reading. One mutex covers all picture taking, since the image buffer, the set and the event
 * queue are shared; the listing calls do not take it.
 */
#include <cairo.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "platform/display/window_list.h"
#include "platform/system/log.h"
#include "platform/x11/x11_backend.h"
#include "platform/x11/x11_connection.h"
#include "platform/x11/x11_resource.h"

namespace lv::platform {
namespace {

// A window redirected for the first time repaints itself after its Expose; until then its
// pixmap may still show what covered it. Waited for at most this long.
constexpr auto kRepaintWait = std::chrono::milliseconds(300);

using x11::Box;
using x11::intersection;

// Reads drawables through one MIT-SHM segment (private to the user, kept and grown when a
// larger picture comes), or with plain image requests where the server has no MIT-SHM. One
// user at a time.
class ImageReader {
 public:
  // Having the extension is only the starting point: reserve turns mAvailable off for good if a
  // segment cannot be made.
  explicit ImageReader(x11::Connection& connection)
      : mConnection(connection), mAvailable(x11::ShmSegment::isOffered(connection)) {}

  // Reads the rectangle of a drawable into BGRA rows at `out`; alpha is set to 255 unless
  // `keepAlpha` (depth-32 drawables). False when the server refuses or its pixels of the
  // drawable's depth cannot be read.
  bool read(xcb_drawable_t drawable, int x, int y, int width, int height, uint8_t* out,
            std::ptrdiff_t bytesPerRow, bool keepAlpha) {
    // An empty rectangle counts as success without a request to the server, and `out` stays
    // untouched.
    if (width <= 0 || height <= 0) return true;
    // Rows lie in the segment without gaps at 4 bytes a pixel, so 1920 by 1080 needs 8,294,400
    // bytes; `out` may have a longer stride, hence the copy row by row below.
    const size_t rowBytes = size_t(width) * 4;
    if (!mAvailable || !reserve(rowBytes * size_t(height))) {
      return readPlain(drawable, x, y, width, height, out, bytesPerRow, keepAlpha);
    }
    xcb_connection_t* c = mConnection.get();
    // The server fills the segment before it answers, so the data may be read only once the reply
    // is here. The mask ~0u asks for all bit planes.
    auto reply = mConnection.reply(
        xcb_shm_get_image_reply,
        xcb_shm_get_image(c, drawable, int16_t(x), int16_t(y), uint16_t(width), uint16_t(height),
                          ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, mSegment->id(), 0),
        "ShmGetImage");
    // No plain request is tried here after a refusal; drawWindow does that itself when this
    // returns false.
    if (!reply) return false;
    const uint8_t* data = mSegment->data();
    for (int row = 0; row < height; ++row) {
      std::memcpy(out + row * bytesPerRow, data + size_t(row) * rowBytes, rowBytes);
    }
    return toBGRA(reply->depth, out, bytesPerRow, width, height, keepAlpha);
  }

  // The same with a plain image request.
  bool readPlain(xcb_drawable_t drawable, int x, int y, int width, int height, uint8_t* out,
                 std::ptrdiff_t bytesPerRow, bool keepAlpha) {
    if (width <= 0 || height <= 0) return true;
    // The depth comes from the server's answer; toBGRA takes a depth of 0 as a failed read.
    const uint8_t depth = mConnection.getImage(drawable, x, y, width, height, out, bytesPerRow);
    return toBGRA(depth, out, bytesPerRow, width, height, keepAlpha);
  }

 private:
  // Rows read from a drawable of `depth` made BGRA.
  bool toBGRA(uint8_t depth, uint8_t* rows, std::ptrdiff_t bytesPerRow, int width, int height,
              bool keepAlpha) {
    if (depth == 0) return false;
    const std::optional<x11::PixelFormat> format = mConnection.pixelFormat(depth);
    if (!format) {
      // insert reports true only for a depth not seen before, which keeps a window drawn again and
      // again from filling the log.
      if (mUnreadableDepths.insert(depth).second) {
        logError("Window pictures: the X server's pixels of depth " + std::to_string(depth) +
                 " are in a format that cannot be read; such windows are left out");
      }
      return false;
    }
    // convertToBGRA makes every pixel opaque, so `keepAlpha` matters only for pixels that are
    // already BGRA.
    if (!format->isBGRA()) {
      x11::convertToBGRA(*format, rows, bytesPerRow, width, height);
    } else if (!keepAlpha) {
      for (int row = 0; row < height; ++row) {
        auto* words = reinterpret_cast<uint32_t*>(rows + row * bytesPerRow);
        // At depth 24 the top byte belongs to no channel and may hold anything; setting it to 255
        // leaves the colours as they are.
        for (int i = 0; i < width; ++i) words[i] |= 0xFF000000u;
      }
    }
    return true;
  }

  // A segment of at least `bytes`, made anew when a larger picture comes; without one (the
  // server would not attach it) later reads use plain requests.
  bool reserve(size_t bytes) {
    // A larger segment serves smaller pictures too, so its size never shrinks. The old one is let
    // go before the new one is made, so the two never exist side by side.
    if (mSegment && bytes <= mSegment->size()) return true;
    mSegment.reset();
    mSegment = x11::ShmSegment::create(mConnection, bytes);
    if (!mSegment) mAvailable = false;
    return mSegment != nullptr;
  }

  x11::Connection& mConnection;
  std::set<uint8_t> mUnreadableDepths;  // logged once each
  bool mAvailable = false;
  std::unique_ptr<x11::ShmSegment> mSegment;
};

class X11WindowList final : public WindowList {
 public:
  // Asks for both extensions once, up front. Each wants its version negotiated before other
  // requests are used, and a missing one only clears its flag, so the list still works without it.
  explicit X11WindowList(std::unique_ptr<x11::Connection> connection)
      : mConnection(std::move(connection)), mReader(*mConnection) {
    xcb_connection_t* c = mConnection->get();
    const auto* composite = xcb_get_extension_data(c, &xcb_composite_id);
    if (composite && composite->present) {
      auto version =
          mConnection->reply(xcb_composite_query_version_reply,
                             xcb_composite_query_version(c, 0, 4), "CompositeQueryVersion");
      // Naming a window's pixmap came with Composite 0.2, so 0.4 and 1.0 pass while 0.1 counts as
      // having no Composite.
      mHasComposite = version && (version->major_version > 0 || version->minor_version >= 2);
    }
    const auto* damage = xcb_get_extension_data(c, &xcb_damage_id);
    if (damage && damage->present) {
      auto version = mConnection->reply(xcb_damage_query_version_reply,
                                        xcb_damage_query_version(c, 1, 1), "DamageQueryVersion");
      if (version) {
        mHasDamage = true;
        // The server assigns event numbers at run time; waitForRepaint adds this base to recognise
        // damage events.
        mDamageFirstEvent = damage->first_event;
      }
    }
    if (!mHasComposite) {
      logError(
          "The X server has no Composite extension: window pictures show only what is "
          "visible of each window");
    }
  }

  // Returns the frontmost window first by walking the stacking order backwards. Each filter costs
  // requests per window, so it runs only when its option is set.
  std::vector<WindowID> windows(uint32_t options) override {
    std::vector<WindowID> stacking = stackingBottomToTop();
    std::vector<WindowID> result;
    for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {
      if ((options & kWindowListOptionOnScreenOnly) && !isViewable(*it)) continue;
      if ((options & kWindowListExcludeDesktopElements) &&
          hasWindowType(*it, "_NET_WM_WINDOW_TYPE_DESKTOP")) {
        continue;
      }
      result.push_back(*it);
    }
    return result;
  }

  std::vector<WindowDescription> describe(const std::vector<WindowID>& windows) override {
    std::vector<WindowDescription> descriptions;
    descriptions.reserve(windows.size());
    for (WindowID window : windows) {
      WindowDescription description{window, {}};
      // A dock is named by its window type whatever its class; other windows get their class,
      // which is empty when they have none.
      description.ownerName =
          hasWindowType(window, "_NET_WM_WINDOW_TYPE_DOCK") ? "Dock" : windowClass(window);
      descriptions.push_back(std::move(description));
    }
    return descriptions;
  }

  // Takes `rect` relative to the main monitor and `windows` from front to back, as windows()
  // returns them. Windows that vanish or cannot be read are left out without failing the picture.
  std::optional<Image> imageOfWindows(const Rect& rect,
                                      const std::vector<WindowID>& windows) override {
    if (rect.isEmpty()) return std::nullopt;
    // Two pictures at once would overwrite each other's pixels in the shared segment, change
    // mRedirected together and take each other's damage events from the queue.
    std::lock_guard lock(mImageMutex);
    if (!mConnection->rootPixelFormat()) {
      logError("Window pictures: the X server's pixels (" + mConnection->describeRootPixels() +
               ") are in a format that cannot be read; no window pictures");
      return std::nullopt;
    }
    const auto monitors = mConnection->monitors();
    if (!monitors) return std::nullopt;
    const x11::Monitor* main = x11::mainMonitor(*monitors);
    // With the main monitor at x 1920, a rectangle starting at 100 starts at 2020 on the root.
    // Without a main monitor the two coordinate systems coincide.
    const int originX = main ? main->x : 0;
    const int originY = main ? main->y : 0;
    // The rectangle in root coordinates, in whole pixels.
    const Box capture{originX + int(std::lround(rect.minX())),
                      originY + int(std::lround(rect.minY())), int(std::lround(rect.size.width)),
                      int(std::lround(rect.size.height))};
    // Tested again because rounding can empty a thin rectangle: a width of 0.4 becomes 0.
    if (capture.isEmpty()) return std::nullopt;

    const size_t bytesPerRow = size_t(capture.width) * 4;
    std::shared_ptr<uint8_t[]> pixels(new uint8_t[bytesPerRow * size_t(capture.height)]);
    // Opaque black where nothing is drawn.
    auto* words = reinterpret_cast<uint32_t*>(pixels.get());
    std::fill(words, words + size_t(capture.width) * size_t(capture.height), 0xFF000000u);

    drawBackground(capture, pixels.get(), bytesPerRow);
    // Reversed so that the frontmost window is painted last and covers those behind it.
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
      drawWindow(*it, capture, pixels.get(), bytesPerRow);
    }
    return Image(capture.width, capture.height, std::ptrdiff_t(bytesPerRow), std::move(pixels))
        .markedOpaque();
  }

 private:
  // Prefers the window manager's own list, which names client windows. The fallback takes the
  // root's direct children, which may be the manager's frames instead; the server reports those
  // bottom to top as well, so callers see one order.
  std::vector<WindowID> stackingBottomToTop() {
    xcb_connection_t* c = mConnection->get();
    const xcb_atom_t stacking = mConnection->atom("_NET_CLIENT_LIST_STACKING", true);
    if (stacking != XCB_ATOM_NONE) {
      auto reply = mConnection->reply(
          xcb_get_property_reply,
          xcb_get_property(c, 0, mConnection->root(), stacking, XCB_ATOM_WINDOW, 0, 1u << 16),
          "GetProperty");
      if (reply && reply->type == XCB_ATOM_WINDOW && reply->format == 32) {
        const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
        // The length is in bytes and each id takes 4, so 40 bytes hold 10 windows.
        return std::vector<WindowID>(ids, ids + xcb_get_property_value_length(reply.get()) / 4);
      }
    }
    auto tree = mConnection->reply(xcb_query_tree_reply, xcb_query_tree(c, mConnection->root()),
                                   "QueryTree");
    if (!tree) return {};
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    return std::vector<WindowID>(children, children + xcb_query_tree_children_length(tree.get()));
  }

  // Viewable means that the window and all its ancestors are mapped. Input-only windows have no
  // pixels and are refused, and so is a window destroyed meanwhile, as no reply comes for it.
  bool isViewable(WindowID window) {
    xcb_connection_t* c = mConnection->get();
    auto attributes =
        mConnection->reply(xcb_get_window_attributes_reply, xcb_get_window_attributes(c, window),
                           "GetWindowAttributes");
    return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
           attributes->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT;
  }

  // A window may list several types; a match at any position among the first 64 counts. A missing
  // property or one of another type means no match.
  bool hasWindowType(WindowID window, const char* typeName) {
    const xcb_atom_t type = mConnection->atom(typeName, true);
    const xcb_atom_t property = mConnection->atom("_NET_WM_WINDOW_TYPE", true);
    // Without either atom there is nothing to compare, so the property request is spared.
    if (type == XCB_ATOM_NONE || property == XCB_ATOM_NONE) return false;
    xcb_connection_t* c = mConnection->get();
    auto reply = mConnection->reply(xcb_get_property_reply,
                                    xcb_get_property(c, 0, window, property, XCB_ATOM_ATOM, 0, 64),
                                    "GetProperty");
    if (!reply || reply->type != XCB_ATOM_ATOM || reply->format != 32) return false;
    const auto* types = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
    const int count = xcb_get_property_value_length(reply.get()) / 4;
    return std::find(types, types + count, type) != types + count;
  }

  // The class, the second of WM_CLASS's two strings.
  std::string windowClass(WindowID window) {
    xcb_connection_t* c = mConnection->get();
    auto reply = mConnection->reply(
        xcb_get_property_reply,
        xcb_get_property(c, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), "GetProperty");
    if (!reply || reply->format != 8) return {};
    const char* value = static_cast<const char*>(xcb_get_property_value(reply.get()));
    const std::string both(value, size_t(xcb_get_property_value_length(reply.get())));
    // For "xterm\0XTerm\0" the first zero is at 5 and the second at 11, giving 5 characters from
    // position 6: "XTerm". If the closing zero is missing, the rest of the value is taken.
    const size_t end = both.find('\0');
    if (end == std::string::npos) return {};
    const size_t classEnd = both.find('\0', end + 1);
    return both.substr(end + 1,
                       classEnd == std::string::npos ? std::string::npos : classEnd - end - 1);
  }

  // Tries two properties under which background setters publish their pixmap, and uses the first
  // that names a living one. If neither does, the picture keeps its black ground.
  void drawBackground(const Box& capture, uint8_t* pixels, size_t bytesPerRow) {
    xcb_connection_t* c = mConnection->get();
    for (const char* name : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"}) {
      const xcb_atom_t property = mConnection->atom(name, true);
      if (property == XCB_ATOM_NONE) continue;
      auto reply = mConnection->reply(
          xcb_get_property_reply,
          xcb_get_property(c, 0, mConnection->root(), property, XCB_ATOM_PIXMAP, 0, 1),
          "GetProperty");
      // The length is tested before the value is read as an id, since a property may be empty.
      if (!reply || reply->type != XCB_ATOM_PIXMAP ||
          xcb_get_property_value_length(reply.get()) < 4) {
        continue;
      }
      const xcb_pixmap_t pixmap =
          *static_cast<const xcb_pixmap_t*>(xcb_get_property_value(reply.get()));
      auto geometry =
          mConnection->reply(xcb_get_geometry_reply, xcb_get_geometry(c, pixmap), "GetGeometry");
      if (!geometry) continue;  // a stale property naming a freed pixmap
      // The pixmap covers the root from its origin.
      const Box part = intersection(capture, Box{0, 0, geometry->width, geometry->height});
      if (part.isEmpty()) return;
      // The offset places the part within the picture: a capture starting at x -10 meets the
      // pixmap at 0, so drawing begins 10 pixels, or 40 bytes, into the row.
      uint8_t* target =
          pixels + size_t(part.y - capture.y) * bytesPerRow + size_t(part.x - capture.x) * 4;
      mReader.read(pixmap, part.x, part.y, part.width, part.height, target,
                   std::ptrdiff_t(bytesPerRow), false);
      return;
    }
  }

  // Paints the part of one window that lies inside the capture over what is already there. It
  // works in three steps: find the window on the root, read its pixels into a buffer of its own,
  // then copy or blend them.
  void drawWindow(WindowID window, const Box& capture, uint8_t* pixels, size_t bytesPerRow) {
    xcb_connection_t* c = mConnection->get();
    auto geometry =
        mConnection->reply(xcb_get_geometry_reply, xcb_get_geometry(c, window), "GetGeometry");
    // Geometry gives a position relative to the parent, which may be a window manager's frame, so
    // the root position has to be asked for separately.
    auto position = mConnection->reply(
        xcb_translate_coordinates_reply,
        xcb_translate_coordinates(c, window, mConnection->root(), 0, 0), "TranslateCoordinates");
    if (!geometry || !position) return;  // gone meanwhile
    const Box frame{position->dst_x, position->dst_y, geometry->width, geometry->height};
    const Box part = intersection(capture, frame);
    if (part.isEmpty()) return;

    const bool translucent = geometry->depth == 32;
    // Read into a separate buffer so that a failed read leaves the picture as it was, and because
    // translucent pixels must be blended rather than stored.
    std::vector<uint8_t> contents(size_t(part.width) * size_t(part.height) * 4);
    const std::ptrdiff_t stride = std::ptrdiff_t(part.width) * 4;
    bool read = false;
    if (mHasComposite && ensureRedirected(window)) {
      // The pixmap is named anew for each picture, because the server gives a window a new one
      // when it is resized and an old name would keep showing the old contents.
      const xcb_pixmap_t id = xcb_generate_id(c);
      if (mConnection->check(xcb_composite_name_window_pixmap_checked(c, window, id),
                             "CompositeNameWindowPixmap")) {
        const x11::Pixmap pixmap(*mConnection, id);
        // Coordinates become relative to the window: with the window at 100 and the capture
        // starting at 150, reading starts at 50.
        read = mReader.read(pixmap.get(), part.x - frame.x, part.y - frame.y, part.width,
                            part.height, contents.data(), stride, translucent);
      }
    }
    // Reached without Composite, when redirecting or naming fails, or when the pixmap cannot be
    // read. The server refuses this for an unmapped window, which is then left out.
    if (!read) {
      read = mReader.readPlain(window, part.x - frame.x, part.y - frame.y, part.width, part.height,
                               contents.data(), stride, translucent);
    }
    if (!read) return;

    uint8_t* target =
        pixels + size_t(part.y - capture.y) * bytesPerRow + size_t(part.x - capture.x) * 4;
    if (!translucent) {
      for (int row = 0; row < part.height; ++row) {
        std::memcpy(target + size_t(row) * bytesPerRow, contents.data() + row * stride,
                    size_t(stride));
      }
      return;
    }
    // Both surfaces use the buffers in place. The full picture's stride makes `target` act as a
    // window into it, so cairo draws only within this part.
    cairo_surface_t* destination = cairo_image_surface_create_for_data(
        target, CAIRO_FORMAT_ARGB32, part.width, part.height, int(bytesPerRow));
    cairo_surface_t* source = cairo_image_surface_create_for_data(
        contents.data(), CAIRO_FORMAT_ARGB32, part.width, part.height, int(stride));
    cairo_t* cr = cairo_create(destination);
    cairo_set_source_surface(cr, source, 0, 0);
    // The default operator blends the source over the destination, taking colours as premultiplied
    // by alpha. As the ground is opaque, its alpha stays 255 whatever the source's alpha is.
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(source);
    // Finishes pending drawing before the pixels are read directly again; `contents` must also
    // outlive the source surface, which is released above.
    cairo_surface_flush(destination);
    cairo_surface_destroy(destination);
  }

  // Redirects a window once, for the life of this connection, so that its pixmap keeps all of
  // its contents also where other windows cover it; the first time, waits for it to repaint.
  bool ensureRedirected(WindowID window) {
    // Only the first picture of a window pays for the redirect and the wait.
    if (mRedirected.count(window)) return true;
    xcb_connection_t* c = mConnection->get();
    x11::Damage damage;
    // Damage is watched before the redirect so that a quick repaint is not missed. One report when
    // the damage stops being empty is enough here. The request is unchecked, so its error would
    // turn up in waitForRepaint's event loop.
    if (mHasDamage) {
      const xcb_damage_damage_t id = xcb_generate_id(c);
      xcb_damage_create(c, id, window, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
      damage = x11::Damage(*mConnection, id);
    }
    // Automatic mode leaves the server drawing the window to the screen, and it can exist beside a
    // compositor's manual redirect, which only one client may hold. After a refusal the window is
    // not recorded, so the next picture tries again.
    if (!mConnection->check(
            xcb_composite_redirect_window_checked(c, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC),
            "CompositeRedirectWindow")) {
      return false;
    }
    mRedirected.insert(window);
    waitForRepaint(window, damage.get());
    return true;
  }

  // Returns no result: if no repaint is seen in time, the picture is taken with whatever the
  // pixmap holds.
  void waitForRepaint(WindowID window, xcb_damage_damage_t damage) {
    xcb_connection_t* c = mConnection->get();
    mConnection->sync();
    if (damage == XCB_NONE) {
      // Without damage events there is nothing to watch for, so a fixed pause has to do.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + kRepaintWait;
    while (std::chrono::steady_clock::now() < deadline && !mConnection->hasError()) {
      // Polling does not block, so the queue is emptied and then given 2 ms to fill. Events for
      // other windows are dropped on the way, which is harmless because only this loop uses them.
      while (xcb_generic_event_t* raw = xcb_poll_for_event(c)) {
        x11::Reply<xcb_generic_event_t> event(raw);
        // Type 0 marks an error. In events the top bit only says that a client sent it, so it is
        // masked off: 219 & 0x7f is 91.
        if (event->response_type == 0) {
          // The error of a request sent without waiting for its answer.
          mConnection->reportError(*reinterpret_cast<const xcb_generic_error_t*>(event.get()));
        } else if ((event->response_type & 0x7f) == mDamageFirstEvent + XCB_DAMAGE_NOTIFY &&
                   reinterpret_cast<xcb_damage_notify_event_t*>(event.get())->drawable == window) {
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // Must stay declared before mReader, which holds a reference to the connection: members are
  // built in this order and destroyed in reverse.
  const std::unique_ptr<x11::Connection> mConnection;
  ImageReader mReader;
  bool mHasComposite = false;
  bool mHasDamage = false;
  // Meaningful only while mHasDamage is true.
  uint8_t mDamageFirstEvent = 0;
  std::mutex mImageMutex;
  // Used under mImageMutex; windows are added once redirected and stay for the life of the list.
  std::set<WindowID> mRedirected;
};

}  // namespace

namespace x11 {

// Returns null when the display cannot be opened. Otherwise the list owns its connection, which
// closes with the last reference to it.
std::shared_ptr<WindowList> connectWindowList(const std::string& displayName) {
  std::unique_ptr<Connection> connection = Connection::open(displayName);
  if (!connection) return nullptr;
  return std::make_shared<X11WindowList>(std::move(connection));
}

}  // namespace x11
}  // namespace lv::platform
