#pragma once

#include <filesystem>

namespace lv::platform {

// Where the program keeps what it learns between launches (crash reports, the screen-cast
// restore token): $XDG_STATE_HOME/Lumivane, default ~/.local/state/Lumivane.
std::filesystem::path applicationStateFolder();

// Makes the state folder private to the user (0700), creating it where it is missing. An
// existing folder of the user's own that others may enter is closed to them, with one line on
// standard error; one of another user is left as it is (what goes into it checks it again).
void prepareApplicationStateFolder();

}  // namespace lv::platform
