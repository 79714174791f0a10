/*
 * Decides whether a server is XWayland over a short-lived connection of its own, closed on each
 * path out. It looks for the extension first and examines output names only when that is absent.
 * Failed queries count as no evidence, so a reachable server always yields true or false.
 */
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/x11/x11_backend.h"

namespace lv::platform::x11 {

// XWayland names its RandR outputs XWAYLAND0, XWAYLAND1, ...; newer servers also announce an
// extension of that name.
std::optional<bool> isXWayland(const std::string& displayName) {
  xcb_connection_t* connection =
      xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), nullptr);
  // A failed connection is still an object that must be released.
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    return std::nullopt;
  }
  const char extension[] = "XWAYLAND";
  // The request takes a length without the terminating zero: sizeof gives 9, so 8 is sent.
  xcb_query_extension_reply_t* announced = xcb_query_extension_reply(
      connection, xcb_query_extension(connection, sizeof(extension) - 1, extension), nullptr);
  bool xwayland = announced && announced->present;
  std::free(announced);
  if (!xwayland) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    xcb_randr_get_screen_resources_current_reply_t* resources =
        xcb_randr_get_screen_resources_current_reply(
            connection, xcb_randr_get_screen_resources_current(connection, screen->root), nullptr);
    if (resources) {
      const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_current_outputs(resources);
      const int count = xcb_randr_get_screen_resources_current_outputs_length(resources);
      // Stops at the first match.
      for (int i = 0; i < count && !xwayland; ++i) {
        xcb_randr_get_output_info_reply_t* info = xcb_randr_get_output_info_reply(
            connection,
            xcb_randr_get_output_info(connection, outputs[i], resources->config_timestamp),
            nullptr);
        if (info) {
          const std::string name(
              reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info)),
              size_t(xcb_randr_get_output_info_name_length(info)));
          // Searching backwards from position 0 can match only at the start, so this is a prefix
          // test: "XWAYLAND0" passes, "HDMI-1" does not.
          xwayland = name.rfind("XWAYLAND", 0) == 0;
          std::free(info);
        }
      }
      std::free(resources);
    }
  }
  xcb_disconnect(connection);
  return xwayland;
}

}  // namespace lv::platform::x11
