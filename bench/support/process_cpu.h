#pragma once

#include <sys/types.h>

namespace lv::bench {

// CPU time of this process, in seconds.
double selfCpuSeconds();
// CPU time of another process's live threads (nanosecond run times), in seconds.
double processCpuSeconds(pid_t pid);
// User and system time of a process in clock ticks, ended threads included, in seconds.
double processCpuTickSeconds(pid_t pid);
// Resident memory of a process, in bytes (0 when it is gone).
double residentBytes(pid_t pid);

}  // namespace lv::bench
