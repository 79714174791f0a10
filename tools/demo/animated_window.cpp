/*
 * Each paint() draws a whole picture into an off-screen pixmap, copies it to the window in one
 * request and waits for the server. The constructor creates the window, pixmap and graphics
 * context that later paints reuse, and they live on the client's connection, so the client must
 * outlive this object. Movement depends on the paint counter, not on the clock; only the frame
 * code carries real time, and it is drawn last, over the picture.
 */
#include "animated_window.h"

#include <algorithm>
#include <cmath>

#include "frame_code.h"

namespace lv::demo {
namespace {

// A colour of the hue wheel, 0xRRGGBB, at a fixed saturation and lightness.
uint32_t hueColour(double hue, double lightness) {
  // The channels are one cosine shifted by thirds of a turn. Hue 0 at lightness 0.55 gives red
  // 0.55 * 255 = 140 and green and blue 0.55 * 0.5125 * 255 = 71, so 0x8C4747.
  auto channel = [&](double offset) {
    const double v = 0.5 + 0.5 * std::cos(2 * M_PI * (hue + offset));
    return uint32_t(std::clamp(lightness * (0.35 + 0.65 * v), 0.0, 1.0) * 255);
  };
  return channel(0) << 16 | channel(1.0 / 3) << 8 | channel(2.0 / 3);
}

}  // namespace

AnimatedWindow::AnimatedWindow(lv::testing::XClient& client, const Geometry& geometry,
                               Content content, bool managed)
    : mClient(client), mConnection(client.connection()), mGeometry(geometry), mContent(content) {
  mWindow = client.createWindow(geometry.x, geometry.y, geometry.width, geometry.height, 0x202020,
                                "NORMAL", "LumivaneDemo", managed);
  const xcb_setup_t* setup = xcb_get_setup(mConnection);
  uint8_t depth = 24;
  // X copies only between drawables of equal depth, so the pixmap takes the depth of the root's
  // screen.
  for (auto it = xcb_setup_roots_iterator(setup); it.rem; xcb_screen_next(&it)) {
    if (it.data->root == client.root()) depth = it.data->root_depth;
  }
  mPixmap = xcb_generate_id(mConnection);
  xcb_create_pixmap(mConnection, depth, mPixmap, mWindow, uint16_t(geometry.width),
                    uint16_t(geometry.height));
  mGc = xcb_generate_id(mConnection);
  // Values follow the order of the mask bits. With graphics exposures off, the copy in each paint
  // queues no exposure event on the client.
  const uint32_t values[] = {0, 0};
  xcb_create_gc(mConnection, mGc, mPixmap, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, values);
  client.sync();
}

AnimatedWindow::~AnimatedWindow() {
  xcb_free_gc(mConnection, mGc);
  xcb_free_pixmap(mConnection, mPixmap);
  mClient.destroyWindow(mWindow);
}

void AnimatedWindow::fill(uint32_t rgb, int x, int y, int width, int height) {
  const uint32_t pixel = rgb & 0xFFFFFF;  // TrueColor, 24 bits
  xcb_change_gc(mConnection, mGc, XCB_GC_FOREGROUND, &pixel);
  const xcb_rectangle_t rect = {int16_t(x), int16_t(y), uint16_t(width), uint16_t(height)};
  xcb_poly_fill_rectangle(mConnection, mPixmap, mGc, 1, &rect);
}

void AnimatedWindow::drawScene() {
  const int w = mGeometry.width, h = mGeometry.height;
  const double t = mFrame / 30.0;
  fill(hueColour(t / 20, 0.55), 0, 0, w, h);
  // A title bar and a few "lines of text", as an application has.
  fill(0x303848, 0, 0, w, std::max(24, h / 14));
  for (int line = 0; line < 6; ++line) {
    const int y = h / 4 + line * h / 12;
    const int length = w / 2 + int((line * 97) % 5) * w / 14;
    fill(0xF0F0F0, w / 12, y, std::min(length, w - w / 6), std::max(4, h / 40));
  }
  // Bars sweeping across the lower part.
  for (int bar = 0; bar < 3; ++bar) {
    const double phase = std::fmod(t * (0.25 + 0.1 * bar) + bar / 3.0, 1.0);
    // A bar starts hidden left of the window and leaves fully on the right: at w = 800, x runs
    // from -100 to just under 800.
    const int x = int(phase * (w + w / 8)) - w / 8;
    fill(hueColour(bar / 3.0 + t / 10, 0.95), x, h * 3 / 4 + bar * h / 16, w / 8, h / 20);
  }
}

void AnimatedWindow::drawCode() {
  const int cell = mGeometry.cell;
  const int x0 = mGeometry.codeX, y0 = mGeometry.codeY;
  // A black margin of one cell around the cells, so that their edges stay sharp once scaled.
  fill(0x000000, x0 - cell, y0 - cell, cell * (kCodeColumns + 2), cell * (kCodeRows + 2));
  // The clock is read before the copy, so a measured latency includes the copy.
  const CodeCells cells = frameCodeCells(codeClockNow());
  for (int row = 0; row < kCodeRows; ++row) {
    for (int column = 0; column < kCodeColumns; ++column) {
      if (cells[size_t(row * kCodeColumns + column)]) {
        fill(0xFFFFFF, x0 + column * cell, y0 + row * cell, cell, cell);
      }
    }
  }
}

void AnimatedWindow::paint() {
  switch (mContent) {
    case Content::scene:
      drawScene();
      break;
    case Content::flip:
      fill(mFrame % 2 ? 0x204060 : 0x806040, 0, 0, mGeometry.width, mGeometry.height);
      break;
    // A new pixmap's content is undefined. With the code at (cell, cell), its black margin covers
    // a window of codeWidth() by codeHeight() entirely.
    case Content::code:
      break;
  }
  drawCode();
  xcb_copy_area(mConnection, mPixmap, mWindow, mGc, 0, 0, 0, 0, uint16_t(mGeometry.width),
                uint16_t(mGeometry.height));
  mClient.sync();
  ++mFrame;
}

}  // namespace lv::demo
