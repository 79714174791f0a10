/*
 * Reads and writes a single token in a small text file. Both directions share one plausibility
 * test, so a damaged file reads as no token and a malformed token never reaches the disk. Saving
 * fills a neighbouring file and renames it into place; a failure is logged and leaves no
 * half-written neighbour. The object holds nothing but the path, so each call looks at the disk
 * afresh.
 */
#include "platform/portal/restore_token_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/system/log.h"
#include "platform/system/state_folder.h"

namespace lv::platform::portal {
namespace {

constexpr size_t kLongestToken = 256;

// The portal's tokens are UUIDs; anything else in the file is not one of ours.
bool isPlausibleToken(const std::string& token) {
  return !token.empty() && token.size() <= kLongestToken &&
         std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 127; });
}

}  // namespace

std::filesystem::path RestoreTokenStore::defaultPath() {
  return applicationStateFolder() / "ScreenCastRestoreToken";
}

RestoreTokenStore::RestoreTokenStore(std::filesystem::path path) : mPath(std::move(path)) {}

std::optional<std::string> RestoreTokenStore::load() const {
  // O_NONBLOCK keeps the open from hanging should the path be a FIFO; O_NOFOLLOW makes it fail on
  // a symbolic link.
  const int fd = open(mPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  // Two bytes beyond the limit leave room for a line end: 256 characters plus "\r\n" fill all 258.
  char buffer[kLongestToken + 2];
  const ssize_t count = read(fd, buffer, sizeof(buffer));
  close(fd);
  if (count <= 0) return std::nullopt;
  std::string token(buffer, size_t(count));
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  if (!isPlausibleToken(token)) return std::nullopt;
  return token;
}

bool RestoreTokenStore::save(const std::string& token) const {
  if (!isPlausibleToken(token)) {
    // Refusing a token also deletes the stored one, so the next load() finds none.
    remove();
    return false;
  }
  std::error_code error;
  if (mPath.parent_path() == applicationStateFolder()) prepareApplicationStateFolder();
  std::filesystem::create_directories(mPath.parent_path(), error);
  if (error) {
    logError("Cannot keep the screen-cast restore token in " + mPath.parent_path().string() + ": " +
             error.message());
    return false;
  }
  // Written beside it and renamed over it, so that a crash leaves the old token or the new.
  const std::filesystem::path temporary = mPath.string() + ".new";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                      S_IRUSR | S_IWUSR);
  if (fd < 0) {
    logError("Cannot keep the screen-cast restore token in " + mPath.string() + ": " +
             std::strerror(errno));
    return false;
  }
  const std::string line = token + "\n";
  const bool written = write(fd, line.data(), line.size()) == ssize_t(line.size());
  // close() can report a write error that write() did not, so the rename waits for both results.
  const bool closed = close(fd) == 0;
  if (!written || !closed || rename(temporary.c_str(), mPath.c_str()) != 0) {
    logError("Cannot keep the screen-cast restore token in " + mPath.string() + ": " +
             std::strerror(errno));
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

void RestoreTokenStore::remove() const { unlink(mPath.c_str()); }

}  // namespace lv::platform::portal
