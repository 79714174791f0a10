#pragma once

#include <string_view>

// Progress and error lines of the system: each written as one whole line and flushed at once, so
// that lines from different threads never interleave.

namespace lv::platform {

void logProgress(std::string_view line);  // standard output
void logError(std::string_view line);     // standard error

}  // namespace lv::platform
