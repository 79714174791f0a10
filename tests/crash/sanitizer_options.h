#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

namespace lv::testing {

// Crashes the reporter leaves alone end as the system ends them, also in builds with a
// sanitizer, whose own handlers would otherwise take them. For the child processes only: this
// process has read its options already.
inline void leaveCrashesToTheSystem() {
  constexpr std::string_view kSystemHandlesCrashes =
      ":handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
  for (const char* variable : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* current = std::getenv(variable);
    std::string options = current ? current : "";
    if (options.find("handle_segv=0") != std::string::npos) continue;
    options += kSystemHandlesCrashes;
    setenv(variable, options.c_str(), 1);
  }
}

}  // namespace lv::testing
