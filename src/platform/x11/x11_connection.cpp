#include "platform/x11/x11_connection.h"

#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "platform/system/log.h"

namespace lv::platform::x11 {

const Monitor* mainMonitor(const std::vector<Monitor>& monitors) {
  for (const Monitor& monitor : monitors) {
    if (monitor.primary) return &monitor;
  }
  return monitors.empty() ? nullptr : &monitors.front();
}

const Monitor* findMonitor(const std::vector<Monitor>& monitors, xcb_atom_t name) {
  for (const Monitor& monitor : monitors) {
    if (monitor.name == name) return &monitor;
  }
  return nullptr;
}

std::unique_ptr<Connection> Connection::open(const std::string& displayName) {
  const char* requested = displayName.empty() ? nullptr : displayName.c_str();
  const std::string shownName =
      requested ? displayName : (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "");
  int screenNumber = 0;
  xcb_connection_t* connection = xcb_connect(requested, &screenNumber);
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    logError("Could not connect to the X server \"" + shownName + "\"");
    return nullptr;
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) {
    xcb_disconnect(connection);
    logError("The X server \"" + shownName + "\" has no screen " + std::to_string(screenNumber));
    return nullptr;
  }
  std::unique_ptr<Connection> result(new Connection(connection, screens.data, shownName));

  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(connection, &xcb_randr_id);
  Reply<xcb_randr_query_version_reply_t> version;
  if (randr && randr->present) {
    version.reset(xcb_randr_query_version_reply(
        connection, xcb_randr_query_version(connection, 1, 6), nullptr));
  }
  if (!version || version->major_version < 1 ||
      (version->major_version == 1 && version->minor_version < 5)) {
    logError("The X server \"" + shownName + "\" lacks RandR 1.5 (needed for its monitors)");
    return nullptr;
  }
  result->mRandrFirstEvent = randr->first_event;
  return result;
}

Connection::Connection(xcb_connection_t* connection, xcb_screen_t* screen, std::string displayName)
    : mConnection(connection), mScreen(screen), mDisplayName(std::move(displayName)) {}

Connection::~Connection() { xcb_disconnect(mConnection); }

xcb_atom_t Connection::atom(const std::string& name, bool onlyIfExists) {
  {
    std::lock_guard lock(mAtomMutex);
    auto found = mAtoms.find(name);
    if (found != mAtoms.end()) return found->second;
  }
  Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      mConnection, xcb_intern_atom(mConnection, onlyIfExists, uint16_t(name.size()), name.data()),
      nullptr));
  if (!reply || reply->atom == XCB_ATOM_NONE) return XCB_ATOM_NONE;
  std::lock_guard lock(mAtomMutex);
  mAtoms[name] = reply->atom;
  return reply->atom;
}

std::optional<Monitor> Connection::monitor(xcb_atom_t name) {
  const auto all = monitors();
  const Monitor* found = all ? findMonitor(*all, name) : nullptr;
  if (!found) return std::nullopt;
  return *found;
}

std::optional<std::vector<Monitor>> Connection::monitors() {
  Reply<xcb_randr_get_monitors_reply_t> reply(xcb_randr_get_monitors_reply(
      mConnection, xcb_randr_get_monitors(mConnection, root(), 1), nullptr));
  if (!reply) return std::nullopt;
  std::vector<Monitor> result;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
       xcb_randr_monitor_info_next(&it)) {
    Monitor monitor;
    monitor.name = it.data->name;
    monitor.primary = it.data->primary != 0;
    monitor.x = it.data->x;
    monitor.y = it.data->y;
    monitor.width = it.data->width;
    monitor.height = it.data->height;
    const xcb_randr_output_t* outputs = xcb_randr_monitor_info_outputs(it.data);
    monitor.outputs.assign(outputs, outputs + xcb_randr_monitor_info_outputs_length(it.data));
    result.push_back(std::move(monitor));
  }
  return result;
}

std::optional<std::vector<xcb_randr_output_t>> Connection::outputs() {
  Reply<xcb_randr_get_screen_resources_current_reply_t> reply(
      xcb_randr_get_screen_resources_current_reply(
          mConnection, xcb_randr_get_screen_resources_current(mConnection, root()), nullptr));
  if (!reply) return std::nullopt;
  const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_current_outputs(reply.get());
  return std::vector<xcb_randr_output_t>(
      outputs, outputs + xcb_randr_get_screen_resources_current_outputs_length(reply.get()));
}

std::string Connection::outputName(xcb_randr_output_t output) {
  Reply<xcb_randr_get_output_info_reply_t> reply(xcb_randr_get_output_info_reply(
      mConnection, xcb_randr_get_output_info(mConnection, output, XCB_CURRENT_TIME), nullptr));
  if (!reply) return {};
  const char* name = reinterpret_cast<const char*>(xcb_randr_get_output_info_name(reply.get()));
  return std::string(name, size_t(xcb_randr_get_output_info_name_length(reply.get())));
}

std::optional<std::vector<uint8_t>> Connection::outputEdid(xcb_randr_output_t output) {
  const xcb_atom_t edid = atom("EDID", true);
  if (edid == XCB_ATOM_NONE) return std::nullopt;
  // 1024 bytes: the base block and up to seven extension blocks.
  Reply<xcb_randr_get_output_property_reply_t> reply(xcb_randr_get_output_property_reply(
      mConnection,
      xcb_randr_get_output_property(mConnection, output, edid, XCB_GET_PROPERTY_TYPE_ANY, 0, 256, 0,
                                    0),
      nullptr));
  if (!reply || reply->type == XCB_ATOM_NONE || reply->format != 8) return std::nullopt;
  const uint8_t* data = xcb_randr_get_output_property_data(reply.get());
  return std::vector<uint8_t>(data, data + xcb_randr_get_output_property_data_length(reply.get()));
}

bool Connection::hasBGRAImages() const {
  const xcb_setup_t* setup = xcb_get_setup(mConnection);
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
  bool depth24 = false;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
    if (it.data->depth == 24) depth24 = it.data->bits_per_pixel == 32;
  }
  return depth24;
}

bool Connection::getImage(xcb_drawable_t drawable, int x, int y, int width, int height,
                          uint8_t* out, std::ptrdiff_t bytesPerRow, bool keepAlpha) {
  if (width <= 0 || height <= 0) return true;
  Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
      mConnection,
      xcb_get_image(mConnection, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, int16_t(x), int16_t(y),
                    uint16_t(width), uint16_t(height), ~0u),
      nullptr));
  if (!reply || (reply->depth != 24 && reply->depth != 32)) return false;
  const size_t rowBytes = size_t(width) * 4;
  if (size_t(xcb_get_image_data_length(reply.get())) < rowBytes * size_t(height)) return false;
  const uint8_t* data = xcb_get_image_data(reply.get());
  for (int row = 0; row < height; ++row) {
    uint8_t* target = out + row * bytesPerRow;
    std::memcpy(target, data + size_t(row) * rowBytes, rowBytes);
    if (!keepAlpha) {
      for (size_t i = 3; i < rowBytes; i += 4) target[i] = 0xFF;
    }
  }
  return true;
}

bool Connection::sync() {
  Reply<xcb_get_input_focus_reply_t> reply(
      xcb_get_input_focus_reply(mConnection, xcb_get_input_focus(mConnection), nullptr));
  return reply != nullptr;
}

void Connection::shutdown() { ::shutdown(xcb_get_file_descriptor(mConnection), SHUT_RDWR); }

namespace {

struct EndOfServices {
  std::mutex mutex;
  std::vector<std::function<void()>> ends;
};

EndOfServices& endOfServices() {
  static auto* const registry = new EndOfServices;  // never destroyed, as the services
  return *registry;
}

}  // namespace

void onEndOfProcessWideServices(std::function<void()> end) {
  std::lock_guard lock(endOfServices().mutex);
  endOfServices().ends.push_back(std::move(end));
}

void endProcessWideServices() {
  std::vector<std::function<void()>> ends;
  {
    std::lock_guard lock(endOfServices().mutex);
    ends.swap(endOfServices().ends);
  }
  for (auto end = ends.rbegin(); end != ends.rend(); ++end) (*end)();
}

}  // namespace lv::platform::x11
