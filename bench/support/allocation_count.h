#pragma once

// Counts the heap allocations of this process: malloc, calloc, realloc and aligned allocations,
// C and C++ alike (operator new ends in malloc), so that a frame's allocations in libraries
// (cairo, pixman) count too. Linking allocation_count.cpp into a program replaces glibc's entry
// points with counting ones that pass the calls on.

#include <cstdint>

namespace lv::bench {

// Allocations of this process so far, on every thread.
uint64_t allocations();

}  // namespace lv::bench
