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

// What capturing costs per frame (or per frame interval), a program's CPU and the X server's
// together, with the server's work for drawing the changes (measured alone, per second) taken
// off. Counts below one are taken as one.
struct FrameCost {
  double frames = 0;
  double cpuPerFrameMs = 0;
  double ownMs = 0, serverMs = 0;  // per frame, before the drawing's share is taken off
};
FrameCost frameCost(double ownSeconds, double serverSeconds, double frames, double per,
                    double drawingServerPerSecond, double elapsedSeconds);

}  // namespace lv::bench
