/*
 * Runs a program with its three standard streams on pipes and lets a test feed it, watch its
 * output and learn how it ended. Two reader threads drain standard output and error into strings
 * guarded by one mutex, so the child does not block on a full pipe while the test does something
 * else. The waiting methods sleep on a condition variable that the readers notify. Exit is found
 * by polling, and the result is kept because a child can be reaped once only.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace lv::testing {

// On Linux a raw status of 256 becomes exit status 1, and a raw status of 9 becomes killed by
// signal 9.
ExitStatus ExitStatus::fromWaitStatus(int status) {
  return WIFSIGNALED(status) ? killedBy(WTERMSIG(status)) : exitedWith(WEXITSTATUS(status));
}

std::ostream& operator<<(std::ostream& out, const ExitStatus& status) {
  if (status.exited()) return out << "exit status " << status.status();
  // Gives the name without its prefix, such as "SEGV", or null for a signal that has no
  // abbreviation.
  const char* name = sigabbrev_np(status.signal());
  if (name) return out << "killed by SIG" << name;
  return out << "killed by signal " << status.signal();
}

ChildProcess::ChildProcess(const std::vector<std::string>& arguments) {
  int input[2], output[2], errors[2];
  // Close-on-exec keeps the spare pipe ends out of the child. If it inherited the write end of its
  // own input, it would not see end of file after closeInput(). The dup2 copies on 0, 1 and 2 do
  // not carry the flag.
  if (pipe2(input, O_CLOEXEC) || pipe2(output, O_CLOEXEC) || pipe2(errors, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errors[1], 2);
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // The program path is used as given, without a PATH search.
  const int failed = posix_spawn(&mPid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends must be closed here: while this process held a write end, the readers would
  // never reach end of file.
  close(input[0]);
  close(output[1]);
  close(errors[1]);
  if (failed) {
    close(input[1]);
    close(output[0]);
    close(errors[0]);
    throw std::runtime_error("cannot start " + arguments[0]);
  }
  mInput = input[1];
  // Each reader owns its descriptor from here on, and collect() closes it.
  mOutputReader = std::thread([this, fd = output[0]] { collect(fd, &mOutput); });
  mErrorReader = std::thread([this, fd = errors[0]] { collect(fd, &mErrors); });
}

// A zero timeout still polls once, so a child that has already ended is reaped, not killed. The
// readers must be joined before the strings and mutex they use go away.
ChildProcess::~ChildProcess() {
  if (!waitForExit(std::chrono::milliseconds(0))) {
    kill(mPid, SIGKILL);
    waitForExit(std::chrono::seconds(10));
  }
  closeInput();
  waitForOutputEnd();
}

void ChildProcess::waitForOutputEnd() {
  if (mOutputReader.joinable()) mOutputReader.join();
  if (mErrorReader.joinable()) mErrorReader.join();
}

void ChildProcess::collect(int fd, std::string* into) {
  char chunk[4096];
  for (;;) {
    // The read happens outside the lock, so a quiet child does not hold up output() or errors().
    const ssize_t count = read(fd, chunk, sizeof(chunk));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    std::lock_guard lock(mMutex);
    into->append(chunk, size_t(count));
    // Waiters for output and for errors share this condition variable, so all of them are woken to
    // recheck.
    mChanged.notify_all();
  }
  close(fd);
}

bool ChildProcess::write(const std::string& text) {
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t count = ::write(mInput, text.data() + written, text.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    written += size_t(count);
  }
  return true;
}

void ChildProcess::closeInput() {
  if (mInput >= 0) close(std::exchange(mInput, -1));
}

void ChildProcess::signal(int number) { kill(mPid, number); }

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mMutex);
  // Searches everything collected so far, so earlier text matches at once and text split across
  // two reads is still found.
  return mChanged.wait_for(lock, timeout, [&] { return mOutput.find(text) != std::string::npos; });
}

bool ChildProcess::waitForErrors(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mMutex);
  return mChanged.wait_for(lock, timeout, [&] { return mErrors.find(text) != std::string::npos; });
}

std::string ChildProcess::output() {
  std::lock_guard lock(mMutex);
  return mOutput;
}

std::string ChildProcess::errors() {
  std::lock_guard lock(mMutex);
  return mErrors;
}

std::optional<ExitStatus> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!mStatus) {
    int status = 0;
    const pid_t done = waitpid(mPid, &status, WNOHANG);
    if (done == mPid) {
      mStatus = ExitStatus::fromWaitStatus(status);
      break;
    }
    // Checked after waitpid(), so even a zero timeout gets one look.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return mStatus;
}

std::optional<ExitStatus> runProgram(const std::vector<std::string>& arguments, std::string* output,
                                     std::string* errors, std::chrono::milliseconds timeout) {
  ChildProcess child(arguments);
  child.closeInput();
  const auto status = child.waitForExit(timeout);
  // Skipped after a timeout, since the readers would wait on a child that still runs. The strings
  // then hold what has arrived so far, and the destructor kills the child.
  if (status) child.waitForOutputEnd();
  if (output) *output = child.output();
  if (errors) *errors = child.errors();
  return status;
}

}  // namespace lv::testing
