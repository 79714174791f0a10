/*
 * Carries signals from the handler to the event loop through a non-blocking pipe: writeSignal()
 * puts the signal number in, and the notifier wakes readSignals(), which hands each byte to the
 * callback. The pipe is file-wide because a plain signal handler receives no object.
 */
#include "TerminationSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>

#include "platform/system/assertion.h"

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
int gPipe[2] = {-1, -1};
struct sigaction gPrevious[std::size(kSignals)];

void writeSignal(int signal) {
  // write() may change errno, which the interrupted code could be about to read.
  const int savedErrno = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  // A full pipe already holds a wake-up; nothing is lost.
  [[maybe_unused]] const ssize_t written = write(gPipe[1], &byte, 1);
  errno = savedErrno;
}

}  // namespace

TerminationSignals::TerminationSignals(std::function<void(int)> onSignal)
    : onSignal(std::move(onSignal)) {
  LV_ASSERT(gPipe[0] < 0 && "Only one TerminationSignals may exist!");
  LV_ASSERT(pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) == 0 && "Could not create the signal pipe!");
  notifier = std::make_unique<QSocketNotifier>(gPipe[0], QSocketNotifier::Read);
  QObject::connect(notifier.get(), &QSocketNotifier::activated, this, [this] { readSignals(); });

  // Installed last, since the handler needs the pipe to exist.
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    struct sigaction action {};
    action.sa_handler = writeSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(kSignals[i], &action, &gPrevious[i]);
  }
}

TerminationSignals::~TerminationSignals() {
  // The previous dispositions return before the pipe closes, so that later signals do not write to
  // a closed descriptor.
  for (std::size_t i = 0; i < std::size(kSignals); ++i)
    sigaction(kSignals[i], &gPrevious[i], nullptr);
  notifier.reset();
  close(gPipe[0]);
  close(gPipe[1]);
  gPipe[0] = gPipe[1] = -1;
}

void TerminationSignals::readSignals() {
  unsigned char byte = 0;
  // Several signals may wait behind one wake-up, so this reads until the pipe is empty.
  while (read(gPipe[0], &byte, 1) == 1) {
    if (onSignal) onSignal(byte);
  }
}
