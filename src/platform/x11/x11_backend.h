#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/display/display_services.h"
#include "platform/display/display_stream.h"
#include "platform/display/window_list.h"

// The X11 backend's services over connections of their own to one X server (":1"; empty: the
// one the environment names in DISPLAY). Each is nullptr when that server cannot be reached or
// lacks RandR 1.5, with a log line saying why.

namespace lv::platform::x11 {

std::shared_ptr<DisplayServices> connectDisplayServices(const std::string& displayName);
std::shared_ptr<WindowList> connectWindowList(const std::string& displayName);
std::shared_ptr<DisplayStreamSource> connectDisplayStreamSource(const std::string& displayName);

// Whether the X server is XWayland, whose root window reads as black (a rootless server draws
// no desktop); none when it cannot be reached.
std::optional<bool> isXWayland(const std::string& displayName);

}  // namespace lv::platform::x11
