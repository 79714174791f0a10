/*
 * Works out where a stream's socket lies and checks that a folder is the user's alone. An empty
 * path or false comes with its reason in `why`, and socketPath passes on the one from
 * runtimeFolder.
 */
#include "platform/net/shared_frames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace lv::platform::sharedframes {

std::string runtimeFolder(std::string* why) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || runtime[0] != '/') {
    *why = "XDG_RUNTIME_DIR is not set";
    return {};
  }
  return std::string(runtime) + "/lumivane";
}

std::string socketPath(const std::string& streamName, uint16_t port, std::string* why) {
  const std::string folder = runtimeFolder(why);
  if (folder.empty()) return {};
  std::string path = folder + "/" + streamName + "-" + std::to_string(port) + ".frames";
  // Equal is too long already, as the terminating zero must fit as well.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    *why = "the runtime folder's path is too long for a socket (" + path + ")";
    return {};
  }
  return path;
}

bool isPrivateFolder(const std::string& folder, bool create, std::string* why) {
  // A folder that exists already is no failure here, but has to pass the same checks below.
  if (create && mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    *why = "cannot make " + folder + ": " + std::strerror(errno);
    return false;
  }
  // O_NOFOLLOW makes a link fail, and fstat on the descriptor judges the very folder opened, even
  // if the path changes meanwhile.
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *why = "cannot open " + folder + ": " + std::strerror(errno);
    return false;
  }
  struct stat status {};
  const bool known = fstat(fd, &status) == 0;
  close(fd);
  if (!known) {
    *why = "cannot look at " + folder + ": " + std::strerror(errno);
  } else if (status.st_uid != geteuid()) {
    *why = folder + " belongs to another user";
  } else if ((status.st_mode & 077) != 0) {
    *why = folder + " may be entered by other users";
  } else {
    return true;
  }
  return false;
}

}  // namespace lv::platform::sharedframes
