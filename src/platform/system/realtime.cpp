#include "platform/system/realtime.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cerrno>
#include <cstring>

namespace lv::platform {

uint64_t monotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return uint64_t(now.tv_sec) * 1'000'000'000u + uint64_t(now.tv_nsec);
}

void waitUntil(uint64_t deadline) {
  timespec until{};
  until.tv_sec = time_t(deadline / 1'000'000'000u);
  until.tv_nsec = long(deadline % 1'000'000'000u);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

std::string upgradeCurrentThreadToRealTime() {
  // A low FIFO priority is enough to run ahead of ordinary threads; the thread does almost
  // nothing per wake-up.
  sched_param parameters{};
  parameters.sched_priority = sched_get_priority_min(SCHED_FIFO) + 9;
  const int result = pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters);
  if (result == 0) return {};
  return std::strerror(result);
}

}  // namespace lv::platform
