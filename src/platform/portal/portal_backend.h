#pragma once

#include <memory>

#include "platform/display/display_services.h"
#include "platform/display/display_stream.h"
#include "platform/display/window_list.h"
#include "platform/display/window_stream.h"

// The portal backend's services: the displays a screen cast through the desktop portal shows
// (the user picks them once in the system's chooser), their PipeWire streams, and, with no
// window list on Wayland, the desktop background in place of window pictures. The three share
// one screen-cast session, started when the first of them is made. A shared window has a
// session of its own, started when the user chooses the window.

namespace lv::platform::portal {

std::shared_ptr<DisplayServices> connectDisplayServices();
std::shared_ptr<WindowList> connectWindowList();
std::shared_ptr<DisplayStreamSource> connectDisplayStreamSource();
// Only where the portal's ScreenCast offers windows (kSourceWindow).
std::shared_ptr<WindowStreamSource> connectWindowStreamSource();

}  // namespace lv::platform::portal
