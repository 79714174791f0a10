#pragma once

#include <cstdint>
#include <string>

// The monotonic clock, absolute-deadline waits and the real-time thread policy.

namespace lv::platform {

// Nanoseconds of CLOCK_MONOTONIC.
uint64_t monotonicNow();

// Sleeps until the monotonic clock reaches `deadline` (an absolute time; an interrupted wait
// is resumed, a past deadline returns at once).
void waitUntil(uint64_t deadline);

// Moves the calling thread to a real-time policy. Returns an empty string on success, otherwise
// the system's description of the failure.
std::string upgradeCurrentThreadToRealTime();

}  // namespace lv::platform
