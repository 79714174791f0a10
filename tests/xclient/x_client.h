#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <string>
#include <vector>

namespace lv::testing {

// What tests draw on an X server: windows of one colour, a root background, pointer moves and
// output EDIDs. Colours are 0xRRGGBB, shown at any depth of the root visual. Each call is complete
// when it returns (synced).
class XClient {
 public:
  explicit XClient(const std::string& display);
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  bool isConnected() const { return mConnection && !xcb_connection_has_error(mConnection); }
  xcb_connection_t* connection() const { return mConnection; }
  xcb_window_t root() const { return mScreen->root; }

  // A mapped top-level window without a window manager's frame (override-redirect unless
  // `managed`), filled with `rgb`. `type` names an EWMH window type ("DOCK", "DESKTOP"); the
  // class is set in WM_CLASS.
  xcb_window_t createWindow(int x, int y, int width, int height, uint32_t rgb,
                            const std::string& type = {}, const std::string& windowClass = "App",
                            bool managed = false, bool map = true);
  void mapWindow(xcb_window_t window);
  void fill(xcb_drawable_t drawable, int x, int y, int width, int height, uint32_t rgb);
  void moveWindow(xcb_window_t window, int x, int y);
  void raiseWindow(xcb_window_t window);
  void destroyWindow(xcb_window_t window);

  // A root background pixmap of one colour, published in _XROOTPMAP_ID and shown on the root.
  // Returns the pixmap so that more can be drawn on it (then call showRootBackground()).
  xcb_pixmap_t setRootBackground(uint32_t rgb);
  void showRootBackground();

  void warpPointer(int x, int y);
  // The root window's pointer: premultiplied ARGB words, row by row, with its hot spot.
  void setRootCursor(const std::vector<uint32_t>& argb, int width, int height, int hotX, int hotY);

  // Asks a window manager to show the window full screen (before it is mapped).
  void requestFullScreen(xcb_window_t window);
  // Waits until a window manager lists all of `windows` in _NET_CLIENT_LIST_STACKING.
  bool waitUntilManaged(const std::vector<xcb_window_t>& windows, int milliseconds = 5000);
  // The window's place on the root: x, y, width, height.
  std::vector<int> rootGeometry(xcb_window_t window);

  // Sets (or, with no bytes, deletes) the EDID property of the output of that name.
  bool setEdid(const std::string& outputName, const std::vector<uint8_t>& edid);

  void sync();

 private:
  uint32_t pixelOf(uint32_t rgb) const;
  xcb_atom_t atom(const std::string& name);
  xcb_gcontext_t gc(uint32_t rgb);

  xcb_connection_t* mConnection = nullptr;
  xcb_screen_t* mScreen = nullptr;
  xcb_pixmap_t mRootPixmap = XCB_NONE;
};

// An EDID base block with a valid header and checksum: manufacturer as three letters
// ("ACM"), product code, serial, and a monitor-name descriptor unless `name` is empty.
std::vector<uint8_t> makeEdid(const std::string& manufacturer, uint16_t product, uint32_t serial,
                              const std::string& name);

}  // namespace lv::testing
