/*
 * Reads running totals of CPU time, and resident memory, from the process clock and /proc, and
 * turns measured CPU time into a cost per frame. A caller takes a total before and after an
 * interval and passes the differences to frameCost. A process whose /proc files cannot be read
 * counts as 0.
 */
#include "process_cpu.h"

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace lv::bench {

double selfCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double processCpuSeconds(pid_t pid) {
  double total = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
    double runNanoseconds = 0;
    // The first number is the thread's time on a CPU in nanoseconds. A thread that ended after
    // readdir listed it has no file to read and adds nothing.
    if (stat >> runNanoseconds) total += runNanoseconds * 1e-9;
  }
  closedir(dir);
  return total;
}

double processCpuTickSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself contain spaces or ")", so the fields are
  // counted from the last ")". Skipping two characters lands on field 3.
  const size_t end = content.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream fields(content.substr(end + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  // With 100 ticks per second, a utime of 250 and an stime of 50 give 3 seconds.
  return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

double residentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel gives this figure in units of 1024 bytes.
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) * 1024;
  }
  return 0;
}

FrameCost frameCost(double ownSeconds, double serverSeconds, double frames, double per,
                    double drawingServerPerSecond, double elapsedSeconds) {
  FrameCost cost;
  cost.frames = frames;
  per = per < 1 ? 1 : per;
  cost.ownMs = ownSeconds / per * 1000;
  cost.serverMs = serverSeconds / per * 1000;
  // With 0.3 s own, 0.6 s server, drawing at 0.1 s per second over 3 s and 45 frames: (0.3 + 0.6 -
  // 0.3) / 45 * 1000 = 13.3 ms.
  cost.cpuPerFrameMs =
      (ownSeconds + serverSeconds - drawingServerPerSecond * elapsedSeconds) / per * 1000;
  return cost;
}

}  // namespace lv::bench
