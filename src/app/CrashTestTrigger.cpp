/*
 * Posts a write to address 24 to the main queue when LUMIVANE_TEST_CRASH is exactly "bad-address",
 * and otherwise does nothing.
 */
#include "CrashTestTrigger.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/dispatch/main_queue.h"

void armCrashTestTrigger() {
  const char* how = std::getenv("LUMIVANE_TEST_CRASH");
  if (!how || std::string_view(how) != "bad-address") return;
  lv::platform::postToMainQueue(
      [] { *reinterpret_cast<volatile int*>(static_cast<std::uintptr_t>(24)) = 1; });
}
