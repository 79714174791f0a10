#pragma once

#include <chrono>
#include <memory>

#include "platform/display/window_stream.h"
#include "platform/portal/restore_token_store.h"

// One window shared through the ScreenCast portal, in a screen-cast session of its own beside
// the displays' one. The user picks the window in the system's chooser; the portal's restore
// token finds it again at the next launch without the chooser. The portal names no window: it
// hands over a stream, whose properties carry no title.

namespace lv::platform::portal {

struct PortalWindowStores {
  // The restore token of the window's session of the moment (single use: each start replaces
  // it).
  RestoreTokenStore token;
  // The window's identity: the token the chooser gave, which stays while the choice is
  // restored from launch to launch.
  RestoreTokenStore identity;
};

// $XDG_STATE_HOME/Lumivane/ScreenCastWindowRestoreToken and .../ScreenCastWindowIdentity,
// beside the displays' token.
PortalWindowStores defaultWindowStores();

// How long findWindow() waits for the portal to restore the window: a portal that could not
// restore it shows its chooser instead, which findWindow() does not leave open.
inline constexpr std::chrono::milliseconds kWindowRestorePatience{10'000};

std::shared_ptr<WindowStreamSource> makePortalWindowSource(
    PortalWindowStores stores, std::chrono::milliseconds restorePatience = kWindowRestorePatience);

}  // namespace lv::platform::portal
