#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/graphics/geometry.h"
#include "platform/graphics/image.h"

// The desktop's windows: which are on screen, who owns them, and a picture of some of them.
// On X11: EWMH window lists and types, with Composite redirection for window contents.

namespace lv::platform {

// A window's number; on X11 its XID.
using WindowID = uint32_t;

// Options of windowList(), combined with |.
enum WindowListOption : uint32_t {
  kWindowListOptionOnScreenOnly = 1u << 0,
  kWindowListExcludeDesktopElements = 1u << 4,
};

struct WindowDescription {
  WindowID number = 0;
  // "Dock" for panels and docks; otherwise the window's class (WM_CLASS).
  std::string ownerName;
};

// Every operation may be called from any thread.
class WindowList {
 public:
  virtual ~WindowList() = default;

  // The windows on screen, front to back. Desktop elements (the desktop window with its
  // icons) are left out with kWindowListExcludeDesktopElements. Empty when the server cannot
  // be asked.
  virtual std::vector<WindowID> windows(uint32_t options) = 0;

  // One description per window, index for index.
  virtual std::vector<WindowDescription> describe(const std::vector<WindowID>& windows) = 0;

  // A picture of exactly `windows`, drawn back to front from their own contents over the
  // desktop background, within `rect` of the global display space, one pixel per point. None
  // for an empty rectangle or when the server cannot deliver it.
  virtual std::optional<Image> imageOfWindows(const Rect& rect,
                                              const std::vector<WindowID>& windows) = 0;
};

// The process's own window list, on the session's display server.
std::shared_ptr<WindowList> sharedWindowList();

}  // namespace lv::platform
