/*
 * Sends each message first to syslog, then to standard error, where the time and thread prefix is
 * built by hand.
 */
#include "platform/system/system_log.h"

#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace lv::platform {
namespace {

std::once_flag gSyslogOpened;

std::string stderrLine(std::string_view message) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // Only the part within the second: 1234567 ms since the epoch leaves 567.
  const auto milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char prefix[96];
  const std::size_t dateLength = std::strftime(prefix, sizeof(prefix), "%Y-%m-%d %H:%M:%S", &local);
  // Continues over strftime's terminator: a 19-character date puts the dot at index 19.
  std::snprintf(prefix + dateLength, sizeof(prefix) - dateLength, ".%03d Lumivane[%ld:%ld] ",
                int(milliseconds), long(getpid()), long(syscall(SYS_gettid)));
  std::string line(prefix);
  line.append(message);
  line.push_back('\n');
  return line;
}

}  // namespace

void systemLog(std::string_view message) {
  std::call_once(gSyslogOpened, [] { openlog("Lumivane", LOG_PID, LOG_USER); });
  // syslog needs a terminated string, which a string_view does not promise.
  const std::string text(message);
  // The fixed format keeps a percent sign in the message literal.
  syslog(LOG_NOTICE, "%s", text.c_str());

  const std::string line = stderrLine(message);
  flockfile(stderr);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  funlockfile(stderr);
}

}  // namespace lv::platform
