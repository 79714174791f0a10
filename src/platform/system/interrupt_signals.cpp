/*
 * One handler serves both termination signals and does nothing but raise a flag, which callers
 * poll.
 */
#include "platform/system/interrupt_signals.h"

#include <signal.h>

namespace lv::platform {

namespace {

// Nothing clears it, so one signal is remembered for good.
volatile sig_atomic_t gInterrupted = 0;

void interrupt(int) { gInterrupted = 1; }

}  // namespace

void installInterruptHandlers() {
  struct sigaction action {};
  action.sa_handler = interrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

bool interruptRequested() { return gInterrupted != 0; }

}  // namespace lv::platform
