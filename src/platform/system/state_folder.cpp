/*
 * Works out the path from the environment at each call and creates nothing on disk.
 */
#include "platform/system/state_folder.h"

#include <cstdlib>

namespace lv::platform {

std::filesystem::path applicationStateFolder() {
  std::filesystem::path state;
  const char* stateHome = std::getenv("XDG_STATE_HOME");
  // A relative value is ignored: "state" falls back to HOME.
  if (stateHome && stateHome[0] == '/') {
    state = stateHome;
  } else {
    const char* home = std::getenv("HOME");
    state = std::filesystem::path(home && home[0] ? home : "/") / ".local" / "state";
  }
  return state / "Lumivane";
}

}  // namespace lv::platform
