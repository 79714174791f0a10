/*
 * Opens an xcb connection and turns its raw replies into plain values that no longer depend on the
 * reply's memory. open() is the way in: it picks the screen and insists on RandR before handing
 * out an object, so the monitor and output queries can rely on it. Queries with an answer go
 * through reply(), requests without one through check(), and both pass server errors to
 * reportError(). The screen pointer belongs to the connection's setup data, and the atom cache and
 * the set of logged errors each have a mutex.
 */
#include "platform/x11/x11_connection.h"

#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <iterator>

#include "platform/system/log.h"

namespace lv::platform::x11 {

// The result points into `monitors`, so it is valid only while that vector is alive and unchanged.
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

// Null for an empty name makes xcb read DISPLAY itself; shownName repeats that lookup so that log
// lines and displayName() show the server really meant.
std::unique_ptr<Connection> Connection::open(const std::string& displayName) {
  const char* requested = displayName.empty() ? nullptr : displayName.c_str();
  const std::string shownName =
      requested ? displayName : (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "");
  int screenNumber = 0;
  xcb_connection_t* connection = xcb_connect(requested, &screenNumber);
  // xcb_connect returns an object even when it fails, so the error has to be asked for, and the
  // failed connection still has to be disconnected.
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    logError("Could not connect to the X server \"" + shownName + "\"");
    return nullptr;
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  // The screen number counts from 0, so for ":1.2" the iterator advances twice. Running out of
  // screens on the way leaves rem at 0, which the next test catches.
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) {
    xcb_disconnect(connection);
    logError("The X server \"" + shownName + "\" has no screen " + std::to_string(screenNumber));
    return nullptr;
  }
  // From here `result` owns the connection, and the early return below closes it through the
  // destructor.
  std::unique_ptr<Connection> result(new Connection(connection, screens.data, shownName));

  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(connection, &xcb_randr_id);
  Reply<xcb_randr_query_version_reply_t> version;
  if (randr && randr->present) {
    version = result->reply(xcb_randr_query_version_reply,
                            xcb_randr_query_version(connection, 1, 6), "RandRQueryVersion");
  }
  // 1.4 is refused, 1.5 and 2.0 pass. An absent extension or a failed query leaves `version` null
  // and ends here too, so randr is known to be non-null below.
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

// Also frees the setup data that mScreen points into.
Connection::~Connection() { xcb_disconnect(mConnection); }

// The lock is not held during the round trip, so two threads may both ask for a new name; the
// server gives both the same atom, and the second store changes nothing. A miss is not cached, so
// an atom that another client creates later is still found.
xcb_atom_t Connection::atom(const std::string& name, bool onlyIfExists) {
  {
    std::lock_guard lock(mAtomMutex);
    auto found = mAtoms.find(name);
    if (found != mAtoms.end()) return found->second;
  }
  auto reply = this->reply(
      xcb_intern_atom_reply,
      xcb_intern_atom(mConnection, onlyIfExists, uint16_t(name.size()), name.data()), "InternAtom");
  if (!reply || reply->atom == XCB_ATOM_NONE) return XCB_ATOM_NONE;
  std::lock_guard lock(mAtomMutex);
  mAtoms[name] = reply->atom;
  return reply->atom;
}

// Asks the server afresh for the whole list, and copies the match out because the list ends with
// this call.
std::optional<Monitor> Connection::monitor(xcb_atom_t name) {
  const auto all = monitors();
  const Monitor* found = all ? findMonitor(*all, name) : nullptr;
  if (!found) return std::nullopt;
  return *found;
}

// The final 1 in the request asks for active monitors only. An empty vector means that the server
// answered with no monitors, while nullopt means that it did not answer.
std::optional<std::vector<Monitor>> Connection::monitors() {
  auto reply = this->reply(xcb_randr_get_monitors_reply,
                           xcb_randr_get_monitors(mConnection, root(), 1), "RandRGetMonitors");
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
    // The outputs lie behind the monitor's record inside the reply, so they are copied before the
    // reply is freed.
    const xcb_randr_output_t* outputs = xcb_randr_monitor_info_outputs(it.data);
    monitor.outputs.assign(outputs, outputs + xcb_randr_monitor_info_outputs_length(it.data));
    result.push_back(std::move(monitor));
  }
  return result;
}

// The "current" request returns what the server already knows, without making it probe the
// hardware for changes.
std::optional<std::vector<xcb_randr_output_t>> Connection::outputs() {
  auto reply = this->reply(xcb_randr_get_screen_resources_current_reply,
                           xcb_randr_get_screen_resources_current(mConnection, root()),
                           "RandRGetScreenResourcesCurrent");
  if (!reply) return std::nullopt;
  const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_current_outputs(reply.get());
  return std::vector<xcb_randr_output_t>(
      outputs, outputs + xcb_randr_get_screen_resources_current_outputs_length(reply.get()));
}

std::string Connection::outputName(xcb_randr_output_t output) {
  auto reply = this->reply(xcb_randr_get_output_info_reply,
                           xcb_randr_get_output_info(mConnection, output, XCB_CURRENT_TIME),
                           "RandRGetOutputInfo");
  if (!reply) return {};
  const char* name = reinterpret_cast<const char*>(xcb_randr_get_output_info_name(reply.get()));
  // The name in the reply has no terminating zero, so its length must be passed along.
  return std::string(name, size_t(xcb_randr_get_output_info_name_length(reply.get())));
}

std::optional<std::vector<uint8_t>> Connection::outputEdid(xcb_randr_output_t output) {
  // If nobody has interned the name yet, no output can carry such a property, and the second
  // request is spared.
  const xcb_atom_t edid = atom("EDID", true);
  if (edid == XCB_ATOM_NONE) return std::nullopt;
  // 1024 bytes: the base block and up to seven extension blocks.
  auto reply = this->reply(xcb_randr_get_output_property_reply,
                           xcb_randr_get_output_property(mConnection, output, edid,
                                                         XCB_GET_PROPERTY_TYPE_ANY, 0, 256, 0, 0),
                           "RandRGetOutputProperty");
  // A missing property is a normal reply with type None, not an error. With format 8 an item is
  // one byte, so the length below counts bytes.
  if (!reply || reply->type == XCB_ATOM_NONE || reply->format != 8) return std::nullopt;
  const uint8_t* data = xcb_randr_get_output_property_data(reply.get());
  return std::vector<uint8_t>(data, data + xcb_randr_get_output_property_data_length(reply.get()));
}

namespace {

// At the root's depth only the root's own visual qualifies, so the result is null when that one is
// not TrueColor. At another depth, such as 32 under a root of 24, the first TrueColor visual is
// taken.
const xcb_visualtype_t* trueColorVisual(const xcb_screen_t* screen, uint8_t depth) {
  for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem > 0;
       xcb_depth_next(&depths)) {
    if (depths.data->depth != depth) continue;
    for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem > 0;
         xcb_visualtype_next(&visuals)) {
      // The root's own visual first, where it has this depth.
      if (visuals.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR &&
          (depth != screen->root_depth || visuals.data->visual_id == screen->root_visual)) {
        return visuals.data;
      }
    }
  }
  return nullptr;
}

// Depth counts the meaningful bits and bits_per_pixel the storage: depth 24 is commonly stored in
// 32. Returns 0 for a depth the server does not list.
int bitsPerPixel(const xcb_setup_t* setup, uint8_t depth) {
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
    if (it.data->depth == depth) return it.data->bits_per_pixel;
  }
  return 0;
}

}  // namespace

std::optional<PixelFormat> Connection::pixelFormat(uint8_t depth) const {
  const xcb_setup_t* setup = xcb_get_setup(mConnection);
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return std::nullopt;
  if (bitsPerPixel(setup, depth) != 32) return std::nullopt;
  const xcb_visualtype_t* visual = trueColorVisual(mScreen, depth);
  if (!visual) return std::nullopt;
  const PixelFormat format{depth, visual->red_mask, visual->green_mask, visual->blue_mask};
  if (!format.isReadable()) return std::nullopt;
  return format;
}

// Reports the same properties that pixelFormat() tests, but without stopping at the first that
// does not fit.
std::string Connection::describeRootPixels() const {
  const xcb_setup_t* setup = xcb_get_setup(mConnection);
  const uint8_t depth = mScreen->root_depth;
  const xcb_visualtype_t* visual = trueColorVisual(mScreen, depth);
  std::string text =
      visual
          ? PixelFormat{depth, visual->red_mask, visual->green_mask, visual->blue_mask}.describe()
          : "depth " + std::to_string(depth) + " (no TrueColor visual)";
  text += ", " + std::to_string(bitsPerPixel(setup, depth)) + " bits per pixel";
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) text += ", most significant byte first";
  return text;
}

uint8_t Connection::getImage(xcb_drawable_t drawable, int x, int y, int width, int height,
                             uint8_t* out, std::ptrdiff_t bytesPerRow) {
  if (width <= 0 || height <= 0) return 0;
  auto reply =
      this->reply(xcb_get_image_reply,
                  xcb_get_image(mConnection, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, int16_t(x),
                                int16_t(y), uint16_t(width), uint16_t(height), ~0u),
                  "GetImage");
  if (!reply) return 0;
  const size_t rowBytes = size_t(width) * 4;
  // Checked before any copying, so `out` is untouched on failure. An image of 10 by 3 must come as
  // 3 rows of 40 bytes, 120 in all; at 16 bits per pixel it would be 60 and is refused.
  if (size_t(xcb_get_image_data_length(reply.get())) != rowBytes * size_t(height)) return 0;
  const uint8_t* data = xcb_get_image_data(reply.get());
  for (int row = 0; row < height; ++row) {
    // The reply's rows are tightly packed while those at `out` start bytesPerRow apart; bytes
    // beyond rowBytes in a row keep their old content.
    std::memcpy(out + row * bytesPerRow, data + size_t(row) * rowBytes, rowBytes);
  }
  return reply->depth;
}

namespace {

// The core protocol's error names, by code.
const char* errorName(uint8_t code) {
  static const char* const names[] = {
      "",          "BadRequest", "BadValue",    "BadWindow",   "BadPixmap", "BadAtom",
      "BadCursor", "BadFont",    "BadMatch",    "BadDrawable", "BadAccess", "BadAlloc",
      "BadColor",  "BadGC",      "BadIDChoice", "BadName",     "BadLength", "BadImplementation"};
  // The table covers codes 1 to 17; extensions get their codes from 128 up.
  return code < std::size(names) && code > 0 ? names[code] : "an extension's error";
}

}  // namespace

// The cookie must come from a _checked request, since other requests deliver their errors as
// events. xcb_request_check also returns null on a broken connection, hence the extra hasError().
bool Connection::check(xcb_void_cookie_t cookie, const char* request) {
  Reply<xcb_generic_error_t> error(xcb_request_check(mConnection, cookie));
  if (error) reportError(*error, request);
  return !error && !hasError();
}

void Connection::reportError(const xcb_generic_error_t& error, const char* request) {
  {
    std::lock_guard lock(mErrorMutex);
    // emplace() reports false for a combination already in the set, so a request that fails on
    // every frame fills one log line. The resource id is not part of the key: the same failure on
    // another window stays silent.
    if (!mReportedErrors.emplace(error.error_code, error.major_code, error.minor_code).second) {
      return;
    }
  }
  logError(std::string("X request ") + (request ? std::string(request) + " " : std::string()) +
           "failed on \"" + mDisplayName + "\": error " + std::to_string(error.error_code) + " (" +
           errorName(error.error_code) + "), major opcode " + std::to_string(error.major_code) +
           ", minor opcode " + std::to_string(error.minor_code) + ", resource " +
           std::to_string(error.resource_id));
}

// The server handles a connection's requests in order, so the answer to this cheap query proves
// that the earlier ones are done.
bool Connection::sync() {
  auto reply =
      this->reply(xcb_get_input_focus_reply, xcb_get_input_focus(mConnection), "GetInputFocus");
  return reply != nullptr;
}

// Only the socket's traffic ends here; the descriptor and the xcb object stay valid until the
// destructor, so a thread just waking up can still use them. The leading :: picks the system call
// over this method.
void Connection::shutdown() { ::shutdown(xcb_get_file_descriptor(mConnection), SHUT_RDWR); }

}  // namespace lv::platform::x11
