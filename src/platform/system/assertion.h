#pragma once

// Invariant checks that stop the process with a report naming the function, the source file,
// the line and the failed condition. Write the condition as `check && "message"` so that the
// message is part of the report. Active in every build type.

namespace lv::platform {

[[noreturn]] void reportAssertionFailure(const char* condition, const char* function,
                                         const char* file, int line) noexcept;

}  // namespace lv::platform

#define LV_ASSERT(condition)          \
  ((condition) ? static_cast<void>(0) \
               : ::lv::platform::reportAssertionFailure(#condition, __func__, __FILE__, __LINE__))
