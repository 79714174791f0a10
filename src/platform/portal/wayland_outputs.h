#pragma once

#include <chrono>
#include <string>
#include <vector>

// The outputs that the session's Wayland compositor announces (wl_output), for the names of the
// displays a screen cast shows: a Wayland client learns nothing of the monitors' EDID.

namespace lv::platform::portal {

struct WaylandOutput {
  std::string name;         // the connector ("DP-1", "eDP-1"; wl_output version 4)
  std::string description;  // for people ("Dell Inc. 27\""; version 4)
  std::string make;
  std::string model;
  int x = 0;  // in the compositor's global space
  int y = 0;
};

// The outputs of the compositor that WAYLAND_DISPLAY names; none without one, or when it does not
// answer within `timeout`.
std::vector<WaylandOutput> waylandOutputs(std::chrono::milliseconds timeout);

}  // namespace lv::platform::portal
