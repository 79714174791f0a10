/*
 * Puts a pipe in place of a descriptor while a thread gathers what arrives into mutex-guarded
 * text.
 */
#include "stdout_tap.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>

namespace lv::test {

StdoutTap::StdoutTap(int fd) : mFd(fd) {
  int ends[2];
  if (pipe(ends) != 0) throw std::runtime_error("StdoutTap: pipe failed");
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  mSavedStdout = dup(mFd);
  dup2(ends[1], mFd);
  // With this copy left open, the reader would never see the pipe's end and the destructor's join
  // would hang.
  close(ends[1]);
  mReadEnd = ends[0];
  mReader = std::thread([this] { readAll(); });
}

StdoutTap::~StdoutTap() {
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  // Putting the saved descriptor back closes the pipe's last write end: the reader sees its end.
  dup2(mSavedStdout, mFd);
  close(mSavedStdout);
  mReader.join();
  close(mReadEnd);
}

bool StdoutTap::waitFor(const std::string& text, std::chrono::milliseconds limit) {
  std::unique_lock lock(mMutex);
  return mGrown.wait_for(lock, limit, [&] { return mText.find(text) != std::string::npos; });
}

std::string StdoutTap::text() {
  // Flushing only fills the pipe; the reader may not have appended those bytes yet.
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::lock_guard lock(mMutex);
  return mText;
}

void StdoutTap::readAll() {
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(mReadEnd, chunk, sizeof chunk);
    if (n <= 0) return;
    // Locked only after read returns, so a quiet pipe does not hold up waitFor or text.
    std::lock_guard lock(mMutex);
    mText.append(chunk, size_t(n));
    mGrown.notify_all();
  }
}

}  // namespace lv::test
