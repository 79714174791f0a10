/*
 * Passes a file descriptor from owner to owner by move, with -1 standing for none, so two objects
 * never close the same one.
 */
#pragma once

#include <unistd.h>

#include <utility>

namespace lv::platform::portal {

// Owns one file descriptor and closes it at the end.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : mFd(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : mFd(std::exchange(other.mFd, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.mFd, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return mFd; }
  bool isValid() const { return mFd >= 0; }
  // The caller must close the returned descriptor; this object then holds -1 and closes nothing.
  int release() { return std::exchange(mFd, -1); }
  void reset(int fd = -1) {
    if (mFd >= 0) ::close(mFd);
    mFd = fd;
  }

 private:
  int mFd = -1;
};

}  // namespace lv::platform::portal
