/*
 * Builds the per-user state path from the environment and closes that folder to other users.
 * Preparing asks the first function for the path, so both work on the same folder. A step that
 * fails ends the preparation silently; a line is logged only once a mode has been changed.
 */
#include "platform/system/state_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "platform/system/log.h"

namespace lv::platform {

std::filesystem::path applicationStateFolder() {
  std::filesystem::path state;
  const char* stateHome = std::getenv("XDG_STATE_HOME");
  // A relative value such as "state" is passed over for HOME; with HOME missing or empty the
  // result is /.local/state/Lumivane.
  if (stateHome && stateHome[0] == '/') {
    state = stateHome;
  } else {
    const char* home = std::getenv("HOME");
    state = std::filesystem::path(home && home[0] ? home : "/") / ".local" / "state";
  }
  return state / "Lumivane";
}

void prepareApplicationStateFolder() {
  const std::filesystem::path folder = applicationStateFolder();
  std::error_code ignored;
  std::filesystem::create_directories(folder.parent_path(), ignored);
  if (mkdir(folder.c_str(), S_IRWXU) == 0 || errno != EEXIST) return;
  // Opened without following a link, so that the mode changed is the folder's own.
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat status {};
  // Owner check and mode change use one descriptor, so they concern the same folder even if the
  // path is replaced meanwhile. Mode 0755 becomes 0700.
  if (fstat(fd, &status) == 0 && status.st_uid == geteuid() &&
      (status.st_mode & (S_IRWXG | S_IRWXO)) && fchmod(fd, status.st_mode & S_IRWXU) == 0) {
    char modes[32];
    std::snprintf(modes, sizeof modes, "%04o", unsigned(status.st_mode & 07777));
    logError("The state folder " + folder.string() + " was open to other users (mode " + modes +
             "); it is now private to you (mode 0700)");
  }
  close(fd);
}

}  // namespace lv::platform
