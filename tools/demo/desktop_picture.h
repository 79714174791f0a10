#pragma once

#include "x_client.h"

namespace lv::demo {

// A landscape (sky, sun, hills) of the root window's size, set as the root background pixmap
// (_XROOTPMAP_ID), as a desktop's wallpaper setter does.
bool setDesktopPicture(lv::testing::XClient& client);

}  // namespace lv::demo
