#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/display/display_services.h"
#include "platform/display/display_stream.h"
#include "platform/display/window_list.h"
#include "platform/display/window_stream.h"

// The X11 backend's services over connections of their own to one X server (":1"; empty: the
// one the environment names in DISPLAY). Each is nullptr when that server cannot be reached or
// lacks RandR 1.5, with a log line saying why.

namespace lv::platform::x11 {

std::shared_ptr<DisplayServices> connectDisplayServices(const std::string& displayName);
std::shared_ptr<WindowList> connectWindowList(const std::string& displayName);
// How the display streams read the screen; the defaults are measured, other values are for
// benchmarks that measure them.
struct StreamTuning {
  // A frame whose changes cover at least this share of the display is read with one
  // ShmGetImage instead of a CopyArea per changed rectangle into the shared pixmap. The read
  // costs the server the same whatever changed (0.64-0.87 ms at 1920 x 1080, as ffmpeg's), the
  // copies grow with the area (0.08 ms at 5 %, 0.55 at 75 %, 0.87 at 100 %): they cross near the
  // whole display (capture_cost --shares). 0: always whole; above 1: never.
  double wholeReadShare = 0.9;
};
std::shared_ptr<DisplayStreamSource> connectDisplayStreamSource(const std::string& displayName,
                                                                const StreamTuning& tuning = {});

// Single windows through Composite (0.2 or later) and DAMAGE. Where the server lacks Composite,
// the source offers no window and says why, in a line it also logs once.
std::shared_ptr<WindowStreamSource> connectWindowStreamSource(const std::string& displayName);

// Whether the X server is XWayland, whose root window reads as black (a rootless server draws
// no desktop); none when it cannot be reached.
std::optional<bool> isXWayland(const std::string& displayName);

}  // namespace lv::platform::x11
