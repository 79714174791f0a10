/*
 * Acts as an ordinary X client for tests: it creates and arranges windows, paints the root
 * background, sets the cursor and edits the EDID property of outputs. The constructor opens one
 * connection and picks the screen whose root window the other calls work on. XCB only queues
 * requests, so the methods that change what the server shows finish with sync(), which waits until
 * the server has handled them. Colours are given as 0xRRGGBB and pass through pixelOf() to fit the
 * root visual.
 */
#include "x_client.h"

#include <xcb/randr.h>
#include <xcb/render.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace lv::testing {
namespace {

// XCB hands out replies allocated with malloc, so they must go back through free rather than
// delete. A failed request gives a null reply, for which unique_ptr does not call the deleter.
struct Free {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, Free>;

}  // namespace

// xcb_connect returns a connection object even on failure, which is why the error has to be asked
// for. In that case the constructor leaves without choosing a screen, and methods that use mScreen
// must not be called.
XClient::XClient(const std::string& display) {
  int screen = 0;
  mConnection = xcb_connect(display.c_str(), &screen);
  if (xcb_connection_has_error(mConnection)) return;
  auto it = xcb_setup_roots_iterator(xcb_get_setup(mConnection));
  // xcb_connect stores the screen number of the display name here: ":1.2" gives 2, so the iterator
  // steps twice from the first screen.
  for (int i = 0; i < screen; ++i) xcb_screen_next(&it);
  mScreen = it.data;
}

XClient::~XClient() {
  // Closing the connection also makes the server destroy the windows and pixmaps this client
  // created, so they last no longer than this object.
  if (mConnection) xcb_disconnect(mConnection);
}

// TrueColor: each 8-bit channel widened (or narrowed) to its field of the root visual by bit
// replication, as 8-bit colours are shown at depth 30.
uint32_t XClient::pixelOf(uint32_t rgb) const {
  const xcb_visualtype_t* visual = nullptr;
  for (auto depths = xcb_screen_allowed_depths_iterator(mScreen); depths.rem && !visual;
       xcb_depth_next(&depths)) {
    for (auto v = xcb_depth_visuals_iterator(depths.data); v.rem; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == mScreen->root_visual) visual = v.data;
    }
  }
  if (!visual) return rgb & 0xFFFFFF;
  auto field = [](uint32_t value8, uint32_t mask) {
    if (mask == 0) return 0u;
    const int shift = __builtin_ctz(mask);
    const int bits = __builtin_popcount(mask);
    uint32_t wide = 0;
    // For the 10-bit mask 0x3FF00000 and value 0xAB, two passes give 0xABAB, made is 16, and
    // shifting right by 6 leaves 0x2AE, which then moves up by 20 bits. A 5-bit field takes one
    // pass and keeps the top bits, 0x15. 0xFF fills a field of either width.
    for (int filled = 0; filled < bits; filled += 8) wide = (wide << 8) | value8;
    const int made = ((bits + 7) / 8) * 8;
    return ((wide >> (made - bits)) << shift) & mask;
  };
  return field((rgb >> 16) & 0xFF, visual->red_mask) |
         field((rgb >> 8) & 0xFF, visual->green_mask) | field(rgb & 0xFF, visual->blue_mask);
}

// Creates the atom if the server does not know the name yet. Each call costs a round trip, as
// nothing is cached.
xcb_atom_t XClient::atom(const std::string& name) {
  Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      mConnection, xcb_intern_atom(mConnection, 0, uint16_t(name.size()), name.data()), nullptr));
  return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// The caller frees the context, as fill() does. It is made for the root, so it only suits
// drawables of the root's depth.
xcb_gcontext_t XClient::gc(uint32_t rgb) {
  const xcb_gcontext_t context = xcb_generate_id(mConnection);
  const uint32_t values[] = {pixelOf(rgb), 0};
  xcb_create_gc(mConnection, context, mScreen->root, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES,
                values);
  return context;
}

xcb_window_t XClient::createWindow(int x, int y, int width, int height, uint32_t rgb,
                                   const std::string& type, const std::string& windowClass,
                                   bool managed, bool map) {
  const xcb_window_t window = xcb_generate_id(mConnection);
  // X reads the values in the order of their mask bits, lowest first: background pixel, then
  // override-redirect. A 1 there keeps the window manager from handling the window.
  const uint32_t values[] = {pixelOf(rgb), managed ? 0u : 1u};
  xcb_create_window(mConnection, XCB_COPY_FROM_PARENT, window, mScreen->root, int16_t(x),
                    int16_t(y), uint16_t(width), uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    mScreen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  if (!type.empty()) {
    const xcb_atom_t value = atom("_NET_WM_WINDOW_TYPE_" + type);
    xcb_change_property(mConnection, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_WINDOW_TYPE"),
                        XCB_ATOM_ATOM, 32, 1, &value);
  }
  // WM_CLASS holds two null-terminated strings, instance and class. The nulls are appended as
  // characters because a "\0" literal would add nothing; "App" becomes 8 bytes.
  const std::string classes = windowClass + '\0' + windowClass + '\0';
  xcb_change_property(mConnection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS,
                      XCB_ATOM_STRING, 8, uint32_t(classes.size()), classes.data());
  if (managed) {
    // WM_NORMAL_HINTS: the position and size are the program's own (USPosition, USSize).
    uint32_t hints[18] = {};
    hints[0] = 1 | 2;
    hints[1] = uint32_t(x), hints[2] = uint32_t(y), hints[3] = uint32_t(width);
    hints[4] = uint32_t(height);
    xcb_change_property(mConnection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NORMAL_HINTS,
                        XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
  }
  // Mapping comes last, so a window manager that reacts to it finds the type, class and hints in
  // place.
  if (map) mapWindow(window);
  sync();
  return window;
}

void XClient::mapWindow(xcb_window_t window) {
  xcb_map_window(mConnection, window);
  sync();
}

// Replaces the whole state list with this one entry. EWMH window managers read the property when a
// window is mapped, so set it on a window created with map false, then call mapWindow().
void XClient::requestFullScreen(xcb_window_t window) {
  const xcb_atom_t state = atom("_NET_WM_STATE_FULLSCREEN");
  xcb_change_property(mConnection, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_STATE"),
                      XCB_ATOM_ATOM, 32, 1, &state);
  sync();
}

// Polls until the window manager lists every given window. Only the sleeps count towards the
// limit: 100 allows six checks, at 0, 20 and so on up to 100, and the round trips come on top. A
// limit of 0 still checks once.
bool XClient::waitUntilManaged(const std::vector<xcb_window_t>& windows, int milliseconds) {
  const xcb_atom_t list = atom("_NET_CLIENT_LIST_STACKING");
  for (int waited = 0; waited <= milliseconds; waited += 20) {
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        mConnection,
        xcb_get_property(mConnection, 0, mScreen->root, list, XCB_ATOM_WINDOW, 0, 1024), nullptr));
    // The format is 0 while the property does not exist, as before a window manager has written
    // it. The length below is in bytes, four to a window id.
    if (reply && reply->format == 32) {
      const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
      const int count = xcb_get_property_value_length(reply.get()) / 4;
      bool all = true;
      for (xcb_window_t window : windows)
        all = all && std::find(ids, ids + count, window) != ids + count;
      if (all) return true;
    }
    usleep(20 * 1000);
  }
  return false;
}

// Returns x, y, width and height, or an empty vector if either query fails, for example because
// the window is gone. The window's own geometry is relative to its parent, which may be a window
// manager's frame, so the position comes from translating its origin to the root.
std::vector<int> XClient::rootGeometry(xcb_window_t window) {
  Reply<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(mConnection, xcb_get_geometry(mConnection, window), nullptr));
  Reply<xcb_translate_coordinates_reply_t> position(xcb_translate_coordinates_reply(
      mConnection, xcb_translate_coordinates(mConnection, window, mScreen->root, 0, 0), nullptr));
  if (!geometry || !position) return {};
  return {position->dst_x, position->dst_y, geometry->width, geometry->height};
}

void XClient::fill(xcb_drawable_t drawable, int x, int y, int width, int height, uint32_t rgb) {
  const xcb_gcontext_t context = gc(rgb);
  const xcb_rectangle_t rect = {int16_t(x), int16_t(y), uint16_t(width), uint16_t(height)};
  xcb_poly_fill_rectangle(mConnection, drawable, context, 1, &rect);
  xcb_free_gc(mConnection, context);
  sync();
}

// A window manager may intercept this request for a managed window, as it may raiseWindow().
// sync() then shows only that the server passed the request on, not that the window has moved.
void XClient::moveWindow(xcb_window_t window, int x, int y) {
  const uint32_t values[] = {uint32_t(x), uint32_t(y)};
  xcb_configure_window(mConnection, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
  sync();
}

void XClient::raiseWindow(xcb_window_t window) {
  const uint32_t value = XCB_STACK_MODE_ABOVE;
  xcb_configure_window(mConnection, window, XCB_CONFIG_WINDOW_STACK_MODE, &value);
  sync();
}

void XClient::destroyWindow(xcb_window_t window) {
  xcb_destroy_window(mConnection, window);
  sync();
}

xcb_pixmap_t XClient::setRootBackground(uint32_t rgb) {
  if (mRootPixmap != XCB_NONE) xcb_free_pixmap(mConnection, mRootPixmap);
  // The root's size now, which RandR may have changed since the connection was made.
  Reply<xcb_get_geometry_reply_t> root(
      xcb_get_geometry_reply(mConnection, xcb_get_geometry(mConnection, mScreen->root), nullptr));
  const uint16_t width = root ? root->width : mScreen->width_in_pixels;
  const uint16_t height = root ? root->height : mScreen->height_in_pixels;
  mRootPixmap = xcb_generate_id(mConnection);
  xcb_create_pixmap(mConnection, mScreen->root_depth, mRootPixmap, mScreen->root, width, height);
  // A new pixmap has undefined contents, so it is filled before the property announces it to other
  // clients.
  fill(mRootPixmap, 0, 0, width, height, rgb);
  xcb_change_property(mConnection, XCB_PROP_MODE_REPLACE, mScreen->root, atom("_XROOTPMAP_ID"),
                      XCB_ATOM_PIXMAP, 32, 1, &mRootPixmap);
  showRootBackground();
  return mRootPixmap;
}

void XClient::showRootBackground() {
  xcb_change_window_attributes(mConnection, mScreen->root, XCB_CW_BACK_PIXMAP, &mRootPixmap);
  // Changing the background does not repaint the root by itself. A width and height of 0 clear
  // everything to the right of and below the origin, here the whole root.
  xcb_clear_area(mConnection, 0, mScreen->root, 0, 0, 0, 0);
  sync();
}

void XClient::warpPointer(int x, int y) {
  xcb_warp_pointer(mConnection, XCB_NONE, mScreen->root, 0, 0, 0, 0, int16_t(x), int16_t(y));
  sync();
}

void XClient::setRootCursor(const std::vector<uint32_t>& argb, int width, int height, int hotX,
                            int hotY) {
  Reply<xcb_render_query_version_reply_t> version(xcb_render_query_version_reply(
      mConnection, xcb_render_query_version(mConnection, 0, 11), nullptr));
  Reply<xcb_render_query_pict_formats_reply_t> formats(xcb_render_query_pict_formats_reply(
      mConnection, xcb_render_query_pict_formats(mConnection), nullptr));
  if (!version || !formats) return;
  // The pixels are 32-bit words with alpha in the top byte, so only a direct format with that
  // layout fits. Without one the cursor stays as it was.
  xcb_render_pictformat_t argb32 = XCB_NONE;
  for (auto it = xcb_render_query_pict_formats_formats_iterator(formats.get()); it.rem;
       xcb_render_pictforminfo_next(&it)) {
    const xcb_render_directformat_t& d = it.data->direct;
    if (it.data->type == XCB_RENDER_PICT_TYPE_DIRECT && it.data->depth == 32 &&
        d.alpha_shift == 24 && d.alpha_mask == 0xFF && d.red_shift == 16 && d.red_mask == 0xFF &&
        d.green_shift == 8 && d.blue_shift == 0) {
      argb32 = it.data->id;
    }
  }
  if (argb32 == XCB_NONE) return;
  const xcb_pixmap_t pixmap = xcb_generate_id(mConnection);
  xcb_create_pixmap(mConnection, 32, pixmap, mScreen->root, uint16_t(width), uint16_t(height));
  // gc() makes contexts for the root's depth, which need not be 32, so this one is created on the
  // pixmap itself.
  const xcb_gcontext_t context = xcb_generate_id(mConnection);
  xcb_create_gc(mConnection, context, pixmap, 0, nullptr);
  // At 32 bits per pixel rows need no padding, so argb must hold exactly width * height entries:
  // 16 by 16 makes 1024 bytes.
  xcb_put_image(mConnection, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, context, uint16_t(width),
                uint16_t(height), 0, 0, 0, 32, uint32_t(argb.size() * 4),
                reinterpret_cast<const uint8_t*>(argb.data()));
  const xcb_render_picture_t picture = xcb_generate_id(mConnection);
  xcb_render_create_picture(mConnection, picture, pixmap, argb32, 0, nullptr);
  const xcb_cursor_t cursor = xcb_generate_id(mConnection);
  xcb_render_create_cursor(mConnection, cursor, picture, uint16_t(hotX), uint16_t(hotY));
  xcb_change_window_attributes(mConnection, mScreen->root, XCB_CW_CURSOR, &cursor);
  // Freeing drops only this client's ids. The cursor no longer needs the picture it was made from,
  // and the root keeps its cursor alive.
  xcb_render_free_picture(mConnection, picture);
  xcb_free_gc(mConnection, context);
  xcb_free_pixmap(mConnection, pixmap);
  xcb_free_cursor(mConnection, cursor);
  sync();
}

// An empty edid removes the property. False means that the resources could not be read or no
// output has that name; true means the request was sent and handled, not that the server accepted
// it.
bool XClient::setEdid(const std::string& outputName, const std::vector<uint8_t>& edid) {
  Reply<xcb_randr_get_screen_resources_current_reply_t> resources(
      xcb_randr_get_screen_resources_current_reply(
          mConnection, xcb_randr_get_screen_resources_current(mConnection, mScreen->root),
          nullptr));
  if (!resources) return false;
  const xcb_randr_output_t* outputs =
      xcb_randr_get_screen_resources_current_outputs(resources.get());
  const int count = xcb_randr_get_screen_resources_current_outputs_length(resources.get());
  const xcb_atom_t property = atom("EDID");
  for (int i = 0; i < count; ++i) {
    Reply<xcb_randr_get_output_info_reply_t> info(xcb_randr_get_output_info_reply(
        mConnection, xcb_randr_get_output_info(mConnection, outputs[i], XCB_CURRENT_TIME),
        nullptr));
    if (!info) continue;
    // The name in the reply is not null-terminated, so its length must be passed along.
    const std::string name(
        reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
        size_t(xcb_randr_get_output_info_name_length(info.get())));
    if (name != outputName) continue;
    if (edid.empty()) {
      xcb_randr_delete_output_property(mConnection, outputs[i], property);
    } else {
      xcb_randr_change_output_property(mConnection, outputs[i], property, XCB_ATOM_INTEGER, 8,
                                       XCB_PROP_MODE_REPLACE, uint32_t(edid.size()), edid.data());
    }
    sync();
    return true;
  }
  return false;
}

// The server handles one client's requests in order, so a reply to this harmless query shows that
// the earlier ones were processed. Their errors are not reported here.
void XClient::sync() {
  Reply<xcb_get_input_focus_reply_t> reply(
      xcb_get_input_focus_reply(mConnection, xcb_get_input_focus(mConnection), nullptr));
}

// Builds one 128-byte EDID block in which fields not set here stay zero. The manufacturer must
// have at least three characters, capitals A to Z: "ABC" packs to 0x0443, stored high byte first,
// while product and serial are stored low byte first.
std::vector<uint8_t> makeEdid(const std::string& manufacturer, uint16_t product, uint32_t serial,
                              const std::string& name) {
  std::vector<uint8_t> edid(128, 0);
  const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::memcpy(edid.data(), header, 8);
  // Three letters of five bits each, 'A' = 1.
  const uint16_t packed =
      uint16_t(((manufacturer[0] - 'A' + 1) << 10) | ((manufacturer[1] - 'A' + 1) << 5) |
               (manufacturer[2] - 'A' + 1));
  edid[8] = uint8_t(packed >> 8);
  edid[9] = uint8_t(packed & 0xFF);
  edid[10] = uint8_t(product & 0xFF);
  edid[11] = uint8_t(product >> 8);
  for (int i = 0; i < 4; ++i) edid[size_t(12 + i)] = uint8_t(serial >> (8 * i));
  edid[18] = 1;  // EDID 1.4
  edid[19] = 4;
  if (!name.empty()) {
    // The descriptors are 18 bytes each and start at offset 54, so 72 is the second. Tag 0xFC
    // marks its text as the display name.
    uint8_t* descriptor = edid.data() + 72;
    descriptor[3] = 0xFC;
    size_t i = 0;
    for (; i < 13 && i < name.size(); ++i) descriptor[5 + i] = uint8_t(name[i]);
    // Text shorter than 13 bytes ends in a newline and is padded with spaces: "Lab" is followed by
    // 0x0A and nine spaces. Longer names are cut at 13 and get no newline.
    if (i < 13) descriptor[5 + i++] = 0x0A;
    for (; i < 13; ++i) descriptor[5 + i] = ' ';
  }
  uint8_t sum = 0;
  for (size_t i = 0; i < 127; ++i) sum = uint8_t(sum + edid[i]);
  // Makes all 128 bytes add up to 0 modulo 256: a sum of 0x30 gives 0xD0, and a sum of 0 gives
  // 256, which the cast turns into 0.
  edid[127] = uint8_t(256 - sum);
  return edid;
}

}  // namespace lv::testing
