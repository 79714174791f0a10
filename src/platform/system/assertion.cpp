/*
 * Prints the failed condition and its place to stderr, then ends the process with SIGABRT through
 * abort, never returning.
 */
#include "platform/system/assertion.h"

#include <cstdio>
#include <cstdlib>

namespace lv::platform {

void reportAssertionFailure(const char* condition, const char* function, const char* file,
                            int line) noexcept {
  std::fprintf(stderr, "Assertion failed: (%s), function %s, file %s, line %d.\n", condition,
               function, file, line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace lv::platform
