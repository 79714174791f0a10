#pragma once

#include <filesystem>

namespace lv::platform {

// Where the program keeps what it learns between launches (crash reports, the screen-cast
// restore token): $XDG_STATE_HOME/Lumivane, default ~/.local/state/Lumivane.
std::filesystem::path applicationStateFolder();

}  // namespace lv::platform
