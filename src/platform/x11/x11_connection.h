#pragma once

// Internal to the X11 backend: a connection to the X server with the few queries that the
// display services, the window list and the display stream share.

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/display/pixel_box.h"
#include "platform/x11/pixel_format.h"

namespace lv::platform::x11 {

struct FreeDeleter {
  void operator()(void* pointer) const { std::free(pointer); }
};
// An xcb reply or event, freed with free().
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

using lv::platform::boundingBox;
using lv::platform::Box;
using lv::platform::intersection;

// One active RandR 1.5 monitor, in root coordinates.
struct Monitor {
  xcb_atom_t name = XCB_ATOM_NONE;
  bool primary = false;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  std::vector<xcb_randr_output_t> outputs;
};

// The main monitor: the one flagged primary, else the first; nullptr for none.
const Monitor* mainMonitor(const std::vector<Monitor>& monitors);
const Monitor* findMonitor(const std::vector<Monitor>& monitors, xcb_atom_t name);

// A connection to one X server screen. Thread-safe as xcb is; the atom cache has its own lock.
class Connection {
 public:
  // Null, with a log line saying why, when the server cannot be reached or lacks RandR 1.5.
  static std::unique_ptr<Connection> open(const std::string& displayName);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  xcb_connection_t* get() const { return mConnection; }
  xcb_screen_t* screen() const { return mScreen; }
  xcb_window_t root() const { return mScreen->root; }
  const std::string& displayName() const { return mDisplayName; }
  bool hasError() const { return xcb_connection_has_error(mConnection) != 0; }
  uint8_t randrFirstEvent() const { return mRandrFirstEvent; }

  // Interned once and cached; XCB_ATOM_NONE on failure (or, with onlyIfExists, when the server
  // has no such atom yet).
  xcb_atom_t atom(const std::string& name, bool onlyIfExists = false);

  // The active monitors in the server's order; none when the server cannot be asked.
  std::optional<std::vector<Monitor>> monitors();
  // The active monitor named `name`; none when there is no such monitor or no answer.
  std::optional<Monitor> monitor(xcb_atom_t name);
  // The outputs in the order of the screen resources; none when the server cannot be asked.
  std::optional<std::vector<xcb_randr_output_t>> outputs();
  std::string outputName(xcb_randr_output_t output);
  // The output's EDID property; none when it has none.
  std::optional<std::vector<uint8_t>> outputEdid(xcb_randr_output_t output);

  // The format of images of `depth`: none unless they come as 32-bit little-endian words of
  // a TrueColor visual whose channels PixelFormat can read.
  std::optional<PixelFormat> pixelFormat(uint8_t depth) const;
  std::optional<PixelFormat> rootPixelFormat() const { return pixelFormat(mScreen->root_depth); }
  // What the root's pixels are, for a log line that says why they cannot be read.
  std::string describeRootPixels() const;

  // Reads the rectangle (x, y, width, height) of a drawable into rows of 32-bit pixels at
  // `out`, as the server sends them (see pixelFormat). The drawable's depth; 0 when the server
  // refuses or sends another size of pixel.
  uint8_t getImage(xcb_drawable_t drawable, int x, int y, int width, int height, uint8_t* out,
                   std::ptrdiff_t bytesPerRow);

  // The reply to a request. None when the server answers with an error, which is then logged
  // (see reportError), or when the connection has broken.
  template <typename R, typename Cookie>
  Reply<R> reply(R* (*get)(xcb_connection_t*, Cookie, xcb_generic_error_t**), Cookie cookie,
                 const char* request) {
    xcb_generic_error_t* error = nullptr;
    Reply<R> answer(get(mConnection, cookie, &error));
    if (error) {
      reportError(*error, request);
      std::free(error);
    }
    return answer;
  }
  // Waits for a checked request without a reply: true when the server carried it out; its
  // error is logged as above.
  bool check(xcb_void_cookie_t cookie, const char* request);
  // Logs an error of a request (named by `request`, or by its opcodes alone when it came as
  // an event) in one line with its code and opcodes, each kind of error once per connection.
  void reportError(const xcb_generic_error_t& error, const char* request = nullptr);

  // Returns once the server has handled every request sent before; false when it is gone.
  bool sync();

  // Ends the connection's socket, so that a thread blocked in xcb_wait_for_event returns.
  void shutdown();

 private:
  Connection(xcb_connection_t* connection, xcb_screen_t* screen, std::string displayName);

  xcb_connection_t* mConnection;
  xcb_screen_t* mScreen;
  std::string mDisplayName;
  uint8_t mRandrFirstEvent = 0;
  std::mutex mAtomMutex;
  std::map<std::string, xcb_atom_t> mAtoms;
  std::mutex mErrorMutex;
  std::set<std::tuple<uint8_t, uint8_t, uint16_t>> mReportedErrors;  // code, major, minor
};

}  // namespace lv::platform::x11
