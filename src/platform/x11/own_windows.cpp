/*
 * Tracks the rectangles that this process's own top-level windows cover, and cuts such rectangles
 * out of a box. The constructor selects the root's events before it lists the existing windows, so
 * a window that appears in between still arrives through handle(). From then on handle() keeps
 * mWindows current and marks the result stale, and covered() rebuilds the list only when asked
 * after such a change. mChecked remembers whose window an id is, which saves a round trip to the
 * server for ids already seen.
 */
#include "platform/x11/own_windows.h"

#include <unistd.h>
#include <xcb/shape.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace lv::platform::x11 {
namespace {

// An answer, or none; a window that is gone meanwhile is not a fault, so errors are not logged.
template <typename R, typename Cookie>
Reply<R> quietReply(xcb_connection_t* c,
                    R* (*get)(xcb_connection_t*, Cookie, xcb_generic_error_t**), Cookie cookie) {
  // The get function fills in the error when the server refuses the request, and xcb leaves
  // freeing it to the caller. A lost connection can give neither answer nor error, so callers test
  // only whether the answer is there.
  xcb_generic_error_t* error = nullptr;
  Reply<R> answer(get(c, cookie, &error));
  if (!error) return answer;
  std::free(error);
  return nullptr;
}

// X gives the position of the border's outer corner but the size without the border. A 100 x 50
// window with a border of 2 therefore covers 104 x 54 from the same x and y.
Box frameOf(int x, int y, int width, int height, int border) {
  return Box{x, y, width + 2 * border, height + 2 * border};
}

// The length is in bytes, so 4 means exactly one 32-bit value. A window without the property, or
// no reply at all, counts as not own.
bool isPid(const xcb_get_property_reply_t* reply, uint32_t pid) {
  return reply && reply->format == 32 && xcb_get_property_value_length(reply) == 4 &&
         *static_cast<const uint32_t*>(xcb_get_property_value(reply)) == pid;
}

}  // namespace

OwnWindows::OwnWindows(Connection& connection) : mConnection(connection), mPid(uint32_t(getpid())) {
  xcb_connection_t* c = mConnection.get();
  mPidAtom = mConnection.atom("_NET_WM_PID");
  int screen = 0;
  // The tray's selection is named after the screen's number, which is found by counting screens
  // until the one with the connection's root. The first screen gives _NET_SYSTEM_TRAY_S0.
  for (auto each = xcb_setup_roots_iterator(xcb_get_setup(c));
       each.rem > 0 && each.data->root != mConnection.root(); xcb_screen_next(&each)) {
    ++screen;
  }
  mTrayAtom = mConnection.atom("_NET_SYSTEM_TRAY_S" + std::to_string(screen));
  const auto* shape = xcb_get_extension_data(c, &xcb_shape_id);
  if (shape && shape->present) {
    mHasShape = true;
    mShapeFirstEvent = shape->first_event;
  }
  const xcb_window_t root = mConnection.root();
  const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);

  // The windows there now; an own one that is shown is tracked as when it appears.
  auto tree = quietReply(c, xcb_query_tree_reply, xcb_query_tree(c, root));
  // Without the list nothing is tracked yet, but the events are already selected, so windows
  // mapped later are still found.
  if (!tree) return;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const int count = xcb_query_tree_children_length(tree.get());
  std::vector<xcb_get_property_cookie_t> pids;
  pids.reserve(size_t(count));
  // All the questions go out before the first answer is awaited, so the whole list costs about one
  // round trip instead of one for each window.
  for (int i = 0; i < count; ++i) {
    pids.push_back(xcb_get_property(c, 0, children[i], mPidAtom, XCB_ATOM_CARDINAL, 0, 1));
  }
  for (int i = 0; i < count; ++i) {
    auto pid = quietReply(c, xcb_get_property_reply, pids[size_t(i)]);
    const bool own = isPid(pid.get(), mPid);
    // Windows of other processes are remembered as well, so that mapping them again asks the
    // server nothing.
    mChecked[children[i]] = own;
    if (own) track(children[i], true);
  }
}

// The first answer is kept until the window is destroyed or reparented to the root. A window that
// vanished before it could answer is remembered as not own.
bool OwnWindows::isOwn(xcb_window_t window) {
  if (const auto known = mChecked.find(window); known != mChecked.end()) return known->second;
  xcb_connection_t* c = mConnection.get();
  auto pid = quietReply(c, xcb_get_property_reply,
                        xcb_get_property(c, 0, window, mPidAtom, XCB_ATOM_CARDINAL, 0, 1));
  const bool own = isPid(pid.get(), mPid);
  mChecked[window] = own;
  return own;
}

// Whether `window` belongs to the tray, which embeds the icon: the client that owns the tray's
// selection made it (one client's resources share the bits outside the server's id mask).
bool OwnWindows::isTrays(xcb_window_t window) {
  xcb_connection_t* c = mConnection.get();
  auto owner = quietReply(c, xcb_get_selection_owner_reply, xcb_get_selection_owner(c, mTrayAtom));
  if (!owner || owner->owner == XCB_WINDOW_NONE) return false;
  // With an id mask of 0x1fffff, the ids 0x3a00001 and 0x3a00007 both reduce to 0x3a00000 and so
  // belong to one client.
  const uint32_t clientBits = ~xcb_get_setup(c)->resource_id_mask;
  return (owner->owner & clientBits) == (window & clientBits);
}

// Climbs from parent to parent until the next one up is the root. A window that vanishes on the
// way, the root itself, or a nesting deeper than eight levels gives XCB_WINDOW_NONE.
xcb_window_t OwnWindows::topLevelOf(xcb_window_t window) {
  xcb_connection_t* c = mConnection.get();
  const xcb_window_t root = mConnection.root();
  for (int depth = 0; depth < 8 && window != XCB_WINDOW_NONE; ++depth) {
    auto tree = quietReply(c, xcb_query_tree_reply, xcb_query_tree(c, window));
    if (!tree) return XCB_WINDOW_NONE;
    if (tree->parent == root) return window;
    window = tree->parent;
  }
  return XCB_WINDOW_NONE;
}

void OwnWindows::track(xcb_window_t window, bool selectShape) {
  xcb_connection_t* c = mConnection.get();
  const auto geometryCookie = xcb_get_geometry(c, window);
  const auto attributesCookie = xcb_get_window_attributes(c, window);
  // Selected before readShape() asks for the shape, so a change after that answer is reported by
  // an event.
  if (mHasShape && selectShape) xcb_shape_select_input(c, window, 1);
  auto geometry = quietReply(c, xcb_get_geometry_reply, geometryCookie);
  auto attributes = quietReply(c, xcb_get_window_attributes_reply, attributesCookie);
  if (!geometry || !attributes) return;  // gone already
  Window& tracked = mWindows[window];
  tracked.frame =
      frameOf(geometry->x, geometry->y, geometry->width, geometry->height, geometry->border_width);
  // Set before readShape(), which shifts the shape's rectangles by it.
  tracked.border = geometry->border_width;
  tracked.mapped = attributes->map_state != XCB_MAP_STATE_UNMAPPED;
  if (selectShape) readShape(window, tracked);
  mCoveredStale = true;
}

// Starts from unshaped, so when the server gives no shape the window counts with its full frame.
void OwnWindows::readShape(xcb_window_t window, Window& tracked) {
  tracked.shaped = false;
  tracked.shape.clear();
  if (!mHasShape) return;
  xcb_connection_t* c = mConnection.get();
  auto extents = quietReply(c, xcb_shape_query_extents_reply, xcb_shape_query_extents(c, window));
  if (!extents || !extents->bounding_shaped) return;
  auto rectangles = quietReply(c, xcb_shape_get_rectangles_reply,
                               xcb_shape_get_rectangles(c, window, XCB_SHAPE_SK_BOUNDING));
  if (!rectangles) return;
  const xcb_rectangle_t* each = xcb_shape_get_rectangles_rectangles(rectangles.get());
  const int count = xcb_shape_get_rectangles_rectangles_length(rectangles.get());
  // The bounding shape is relative to the window's inside corner; the frame starts at its border.
  tracked.shaped = true;
  for (int i = 0; i < count; ++i) {
    tracked.shape.push_back(
        Box{each[i].x + tracked.border, each[i].y + tracked.border, each[i].width, each[i].height});
  }
}

void OwnWindows::handle(const xcb_generic_event_t& event) {
  // The top bit only marks an event sent by another client with SendEvent; the rest is the event's
  // number.
  const uint8_t type = event.response_type & 0x7f;
  const xcb_window_t root = mConnection.root();
  switch (type) {
    case XCB_MAP_NOTIFY: {
      const auto& map = reinterpret_cast<const xcb_map_notify_event_t&>(event);
      // Only the root's reports count here and below. They concern children of the root, whose
      // positions are root coordinates.
      if (map.event != root) return;
      if (auto found = mWindows.find(map.window); found != mWindows.end()) {
        found->second.mapped = true;
        mCoveredStale = true;
      } else if (isOwn(map.window)) {
        track(map.window, true);
      }
      return;
    }
    case XCB_UNMAP_NOTIFY: {
      const auto& unmap = reinterpret_cast<const xcb_unmap_notify_event_t&>(event);
      if (unmap.event != root) return;
      if (auto found = mWindows.find(unmap.window); found != mWindows.end()) {
        found->second.mapped = false;
        mCoveredStale = true;
      }
      return;
    }
    case XCB_CONFIGURE_NOTIFY: {
      const auto& configure = reinterpret_cast<const xcb_configure_notify_event_t&>(event);
      if (configure.event != root) return;
      if (auto found = mWindows.find(configure.window); found != mWindows.end()) {
        found->second.frame = frameOf(configure.x, configure.y, configure.width, configure.height,
                                      configure.border_width);
        found->second.border = configure.border_width;
        mCoveredStale = true;
      }
      return;
    }
    case XCB_DESTROY_NOTIFY: {
      const auto& destroy = reinterpret_cast<const xcb_destroy_notify_event_t&>(event);
      if (destroy.event != root) return;
      // The erase stands on the left of the || so that it runs even when the list is already
      // stale; the other way round it would be skipped.
      mCoveredStale = mWindows.erase(destroy.window) > 0 || mCoveredStale;
      // The server may give the id to a new window later, which must be asked about afresh.
      mChecked.erase(destroy.window);
      return;
    }
    case XCB_REPARENT_NOTIFY: {
      const auto& reparent = reinterpret_cast<const xcb_reparent_notify_event_t&>(event);
      if (reparent.event != root) return;
      if (reparent.parent == root) {
        mChecked.erase(reparent.window);  // asked again when it appears
        return;
      }
      // An own window that the window manager frames: the frame counts as own, as it is shown.
      // The tray icon, which the tray embeds, is the tray's panel and not covered.
      mCoveredStale = mWindows.erase(reparent.window) > 0 || mCoveredStale;
      if (!isOwn(reparent.window)) return;
      const xcb_window_t frame = topLevelOf(reparent.parent);
      if (frame == XCB_WINDOW_NONE || isTrays(frame)) return;
      mChecked[frame] = true;
      // The frame is taken as a full rectangle: its shape is neither read nor followed.
      track(frame, false);
      return;
    }
    default:
      break;
  }
  // The server assigns an extension's event numbers at run time, so this cannot be a case of the
  // switch.
  if (mHasShape && type == mShapeFirstEvent + XCB_SHAPE_NOTIFY) {
    const auto& notify = reinterpret_cast<const xcb_shape_notify_event_t&>(event);
    if (notify.shape_kind != XCB_SHAPE_SK_BOUNDING) return;
    if (auto found = mWindows.find(notify.affected_window); found != mWindows.end()) {
      readShape(notify.affected_window, found->second);
      mCoveredStale = true;
    }
  }
}

// The reference stays valid, but its contents change with the next rebuild. Boxes of different
// windows may overlap.
const std::vector<Box>& OwnWindows::covered() {
  if (!mCoveredStale) return mCovered;
  mCoveredStale = false;
  mCovered.clear();
  for (const auto& [id, window] : mWindows) {
    if (!window.mapped) continue;
    if (!window.shaped) {
      mCovered.push_back(window.frame);
      continue;
    }
    for (const Box& part : window.shape) {
      // A shape may reach beyond its window, where nothing is shown, so each part is clipped to
      // the frame.
      const Box placed = intersection(
          Box{window.frame.x + part.x, window.frame.y + part.y, part.width, part.height},
          window.frame);
      if (!placed.isEmpty()) mCovered.push_back(placed);
    }
  }
  return mCovered;
}

// Cutting 20 x 20 at (40, 40) out of 100 x 100 at (0, 0) leaves 100 x 40 above, 100 x 40 below,
// and 40 x 20 on either side. `taken` and `out` must be different vectors, since `out` grows while
// `taken` is read.
void subtractBoxes(const Box& box, const std::vector<Box>& taken, std::vector<Box>& out) {
  // Boxes that the caller already had in `out` lie before this index and stay untouched.
  const size_t first = out.size();
  if (!box.isEmpty()) out.push_back(box);
  for (const Box& cut : taken) {
    // Each piece so far that `cut` overlaps is replaced by the bands around the overlap.
    const size_t end = out.size();
    for (size_t i = first; i < end; ++i) {
      // A copy, because push_back below may move the vector's storage.
      const Box piece = out[i];
      const Box overlap = intersection(piece, cut);
      if (overlap.isEmpty()) continue;
      // Only emptied here and removed after the loop, so the indexes stay valid.
      out[i] = Box{};
      const int pieceBottom = piece.y + piece.height, overlapBottom = overlap.y + overlap.height;
      const int pieceRight = piece.x + piece.width, overlapRight = overlap.x + overlap.width;
      if (overlap.y > piece.y)
        out.push_back(Box{piece.x, piece.y, piece.width, overlap.y - piece.y});
      if (overlapBottom < pieceBottom) {
        out.push_back(Box{piece.x, overlapBottom, piece.width, pieceBottom - overlapBottom});
      }
      // The side bands are only as high as the overlap; the bands above and below already hold the
      // corners.
      if (overlap.x > piece.x) {
        out.push_back(Box{piece.x, overlap.y, overlap.x - piece.x, overlap.height});
      }
      if (overlapRight < pieceRight) {
        out.push_back(Box{overlapRight, overlap.y, pieceRight - overlapRight, overlap.height});
      }
    }
    out.erase(std::remove_if(out.begin() + std::ptrdiff_t(first), out.end(),
                             [](const Box& b) { return b.isEmpty(); }),
              out.end());
  }
}

}  // namespace lv::platform::x11
