#pragma once

#include <functional>
#include <string>

// A notice shown by the desktop's notification server (org.freedesktop.Notifications), where
// the session has one.

namespace lv::platform {

struct DesktopNotice {
  std::string appName;
  std::string desktopEntry;  // the desktop entry's name without ".desktop", for the server's icon
  std::string summary;
  std::string body;
};

// Hands the notice to the server and returns at once: nothing waits for the server, which may
// be slow to start or never answer. `done` runs later on the bus's thread, with an empty text
// once the server has taken the notice, else why it did not (no server, no answer in time).
void showDesktopNotice(const DesktopNotice& notice,
                       std::function<void(const std::string& problem)> done);

}  // namespace lv::platform
