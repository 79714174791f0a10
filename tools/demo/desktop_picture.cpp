/*
 * Renders a landscape in memory with cairo, back to front, and uploads it to the X server as the
 * root background. The size comes from the root window, so the picture spans all of it. The upload
 * goes into the pixmap that setRootBackground() returns, and showRootBackground() must follow it
 * for the new pixels to appear.
 */
#include "desktop_picture.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

namespace lv::demo {

bool setDesktopPicture(lv::testing::XClient& client) {
  xcb_connection_t* connection = client.connection();
  std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> root(
      xcb_get_geometry_reply(connection, xcb_get_geometry(connection, client.root()), nullptr),
      &std::free);
  // No geometry means no size to draw at; nothing has been changed on the server yet.
  if (!root) return false;
  const int width = root->width, height = root->height;

  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_pattern_t* sky = cairo_pattern_create_linear(0, 0, 0, height);
  cairo_pattern_add_color_stop_rgb(sky, 0, 0.10, 0.20, 0.45);
  cairo_pattern_add_color_stop_rgb(sky, 0.6, 0.85, 0.55, 0.40);
  cairo_pattern_add_color_stop_rgb(sky, 1, 0.95, 0.75, 0.45);
  cairo_set_source(cr, sky);
  cairo_paint(cr);
  // The context holds its own reference to the pattern.
  cairo_pattern_destroy(sky);
  // A sun on every 1920 pixels, so that each display shows one.
  for (int x = width / 6; x < width; x += 1920) {
    cairo_set_source_rgb(cr, 1.0, 0.90, 0.55);
    // A root of 3840 x 1080 gets suns at x 640 and 2560, with a radius of 86.4.
    cairo_arc(cr, x, height * 0.45, std::min(width, height) * 0.08, 0, 2 * M_PI);
    cairo_fill(cr);
  }
  // Two ranges of hills.
  const double colours[2][3] = {{0.25, 0.35, 0.30}, {0.12, 0.22, 0.16}};
  for (int range = 0; range < 2; ++range) {
    cairo_set_source_rgb(cr, colours[range][0], colours[range][1], colours[range][2]);
    cairo_move_to(cr, 0, height);
    for (int x = 0; x <= width; x += 8) {
      // The waves add at most 8% of the height either way, so the far range stays between 0.60 and
      // 0.76 of it. The near one sits 10% lower and is filled second, over the far one.
      const double y = height * (0.68 + 0.1 * range) +
                       height * 0.05 * std::sin(x / (230.0 - 80 * range) + range * 2.1) +
                       height * 0.03 * std::sin(x / 97.0 + range);
      cairo_line_to(cr, x, y);
    }
    cairo_line_to(cr, width, height);
    cairo_close_path(cr);
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  // Cairo may hold back drawing until a flush, which must come before the pixels are read
  // directly.
  cairo_surface_flush(surface);

  // Into the root pixmap, a band of rows per request to stay below the request size limit.
  const xcb_pixmap_t pixmap = client.setRootBackground(0x000000);
  const xcb_gcontext_t gc = xcb_generate_id(connection);
  xcb_create_gc(connection, gc, pixmap, 0, nullptr);
  const int stride = cairo_image_surface_get_stride(surface);
  const uint8_t* pixels = cairo_image_surface_get_data(surface);
  // At a width of 1920 the stride is 7680 bytes, so a band has 136 rows and 1080 rows take eight
  // requests, the last with 128.
  const int rows = std::max(1, (1 << 20) / stride);
  for (int y = 0; y < height; y += rows) {
    const int band = std::min(rows, height - y);
    xcb_put_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, uint16_t(width),
                  uint16_t(band), 0, int16_t(y), 0, 24, uint32_t(band * stride),
                  pixels + size_t(y) * size_t(stride));
  }
  xcb_free_gc(connection, gc);
  cairo_surface_destroy(surface);
  client.showRootBackground();
  return true;
}

}  // namespace lv::demo
