#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "platform/x11/x11_connection.h"

namespace lv::platform::x11 {

// Where this process's own windows are on the screen: the top-level windows whose _NET_WM_PID
// is this process (menus, views, dialogs, the display border; Qt sets it on every window it
// makes), and the window manager's frame around one that it manages. Kept from the events of
// one connection, which it asks for the root's SubstructureNotify; the server is asked only when
// a window appears, is reparented or changes its shape, never for a frame.
class OwnWindows {
 public:
  // Selects the events and finds the own windows already shown (not their frames).
  explicit OwnWindows(Connection& connection);
  OwnWindows(const OwnWindows&) = delete;
  OwnWindows& operator=(const OwnWindows&) = delete;

  // Takes one event of the connection, in the order they came.
  void handle(const xcb_generic_event_t& event);

  // What the shown own windows cover, in root coordinates (a shaped window by its shape);
  // empty while none is shown.
  const std::vector<Box>& covered();

 private:
  struct Window {
    Box frame;  // with its border, in root coordinates
    int border = 0;
    bool mapped = false;
    bool shaped = false;
    std::vector<Box> shape;  // relative to the frame's corner, while shaped
  };

  bool isOwn(xcb_window_t window);
  bool isTrays(xcb_window_t window);
  xcb_window_t topLevelOf(xcb_window_t window);
  void track(xcb_window_t window, bool selectShape);
  void readShape(xcb_window_t window, Window& tracked);

  Connection& mConnection;
  const uint32_t mPid;
  xcb_atom_t mPidAtom = XCB_ATOM_NONE;
  xcb_atom_t mTrayAtom = XCB_ATOM_NONE;
  uint8_t mShapeFirstEvent = 0;
  bool mHasShape = false;

  std::unordered_map<xcb_window_t, Window> mWindows;  // own top-level windows and frames
  std::unordered_map<xcb_window_t, bool> mChecked;    // other windows once asked about
  std::vector<Box> mCovered;
  bool mCoveredStale = true;
};

// `box` without any part of `taken`, as boxes appended to `out` (that do not overlap).
void subtractBoxes(const Box& box, const std::vector<Box>& taken, std::vector<Box>& out);

}  // namespace lv::platform::x11
