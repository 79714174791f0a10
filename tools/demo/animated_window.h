#pragma once

#include <xcb/xcb.h>

#include <cstdint>

#include "frame_code.h"
#include "x_client.h"

namespace lv::demo {

// A window whose content changes each time it is painted, carrying the frame code (the time of
// painting) at a fixed place. Each paint is drawn off-screen and copied in one request, so that
// a capture never sees half of a change.
class AnimatedWindow {
 public:
  enum class Content {
    scene,  // a small animated application: moving bars over a slowly changing colour
    flip,   // the whole window changes colour each time
    code,   // nothing but the code
  };
  struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;  // root coordinates
    int codeX = 0, codeY = 0;                 // window-local top-left corner of the code
    int cell = 16;                            // code cell size
  };

  // An unmanaged window (override-redirect) stays where it is put, undecorated, also under a
  // window manager.
  AnimatedWindow(lv::testing::XClient& client, const Geometry& geometry, Content content,
                 bool managed = true);
  ~AnimatedWindow();
  AnimatedWindow(const AnimatedWindow&) = delete;
  AnimatedWindow& operator=(const AnimatedWindow&) = delete;

  // Draws the next picture and waits until the server has shown it.
  void paint();

  xcb_window_t window() const { return mWindow; }
  const Geometry& geometry() const { return mGeometry; }
  // The size a window of `Content::code` needs.
  static int codeWidth(int cell) { return cell * (2 + kCodeColumns); }
  static int codeHeight(int cell) { return cell * (2 + kCodeRows); }

 private:
  void fill(uint32_t rgb, int x, int y, int width, int height);
  void drawScene();
  void drawCode();

  lv::testing::XClient& mClient;
  xcb_connection_t* mConnection;
  const Geometry mGeometry;
  const Content mContent;
  xcb_window_t mWindow = XCB_NONE;
  xcb_pixmap_t mPixmap = XCB_NONE;
  xcb_gcontext_t mGc = XCB_NONE;
  uint32_t mFrame = 0;
};

}  // namespace lv::demo
