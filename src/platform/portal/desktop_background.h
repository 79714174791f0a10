#pragma once

#include <optional>
#include <string>

#include "platform/graphics/geometry.h"
#include "platform/graphics/image.h"

// The desktop's background picture where the session publishes it: GNOME's
// org.gnome.desktop.background settings (picture-uri, or picture-uri-dark with the dark style,
// and picture-options with its colours), KDE Plasma's wallpaper of the desktop containments;
// else a neutral dark picture. It shows no window: the stand-in for "the desktop without
// application windows" where the compositor lists no windows.

namespace lv::platform::portal {

class DesktopBackground {
 public:
  // Reads the session's settings at each call: a change of wallpaper shows at the next picture.
  // `display` is the rectangle of one display in the global display space and `desktop` the
  // rectangle around all of them (for pictures spanned across the displays). None for an empty
  // rectangle.
  std::optional<Image> picture(const Rect& display, const Rect& desktop);
};

}  // namespace lv::platform::portal
