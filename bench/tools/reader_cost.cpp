// lumivane-reader's CPU per frame, its own process only, user and system time together, with
// the frames in shared memory and over TCP (--tcp) side by side:
//   raw       --output /dev/null, the plain raw read every other path is compared with;
//   pipewire  --pipewire, with a consumer streaming from the node (the consumer is not counted):
//             each frame is written once into one of the node's buffers;
//   small     the same, each frame changing only a 224 x 64 box (the rows it changed known);
//   still     the same, the server sending one unchanged picture (as outside a call);
//   v4l2      --v4l2 on a v4l2loopback device, where the machine has one.
// Beside each PipeWire figure, the frames its consumer took per frame served (1: none lost).
// Each is measured over S seconds of steady reading, start-up (loading PipeWire's modules,
// finding the server) left out, twice in turn with the others; the least counts. Printed beside
// the limit. The reader finds the server through its port announcement, so run it inside
// scripts/test-session.sh (the bus, PipeWire and a runtime folder for the shared memory).
//
//   reader_cost [--seconds S] [--only raw|pipewire|small|still|v4l2] [--shared]
//   (S 3 by default; --only and --shared measure one path, to profile it)

#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <signal.h>
#include <spa/param/video/raw.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LVRemoteFrame/LVRemoteFrameSink.h"
#include "platform/dispatch/main_queue.h"
#include "platform/dispatch/thread_executor.h"
#include "platform/video/pixel_buffer.h"
#include "support/pipewire_consumer.h"

extern char** environ;

namespace {

using lv::platform::PixelBuffer;
using lv::platform::PixelBufferRef;

constexpr unsigned kWidth = 1280;
constexpr unsigned kHeight = 720;
constexpr size_t kFrameBytes = size_t(kWidth) * kHeight * 2;

// The application's side: frames of the real size at the clock's rate, four in turn that differ
// everywhere or, `small`, four that differ only in a box, or, `still`, one picture again and
// again.
class Server {
 public:
  enum Motion { moving, small, still };

  Server() {
    for (int i = 0; i < 8; ++i) {
      PixelBuffer::Bytes bytes(new uint8_t[kFrameBytes]);
      for (size_t at = 0; at < kFrameBytes; ++at) {
        const size_t row = at / (kWidth * 2), column = at % (kWidth * 2) / 2;
        const bool inBox = row >= kBoxTop && row < kBoxTop + 64 && column >= 600 && column < 824;
        bytes[at] = uint8_t(at * 7 + (i < 4 || inBox ? i : 0));
      }
      PixelBuffer* buffer = nullptr;
      PixelBuffer::createWithBytes(kWidth, kHeight, lv::platform::kPixelFormatYUVS, bytes,
                                   kWidth * 2, &buffer);
      mFrames.push_back(PixelBufferRef::adopt(buffer));
    }
    // Each small change made from the one before it, as the composer says of its frames.
    for (int i = 4; i < 8; ++i) {
      mFrames[i]->setChangedRows({mFrames[4 + (i - 1) % 4]->serial(), kBoxTop, kBoxTop + 64});
    }
    mSink = LVRemoteFrameSink::initWithFrameSize({double(kWidth), double(kHeight)});
    mPump = std::thread([this] {
      auto next = std::chrono::steady_clock::now();
      for (size_t n = 0; mRunning; ++n) {
        const Motion motion = mMotion;
        const size_t frame = motion == still ? 0 : (motion == small ? 4 : 0) + n % 4;
        mSink->submitLatestPixelBuffer(mFrames[frame].get());
        ++mSubmitted;
        next += std::chrono::nanoseconds(1'000'000'000 / 15);
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~Server() {
    mRunning = false;
    mPump.join();
    mSink.reset();
  }
  size_t readers() { return mSink->stateForTesting().readers(); }
  // A fast reader gets every frame submitted.
  int64_t framesSubmitted() const { return mSubmitted; }
  void setMotion(Motion motion) { mMotion = motion; }

 private:
  std::vector<PixelBufferRef> mFrames;
  std::shared_ptr<LVRemoteFrameSink> mSink;
  std::atomic<bool> mRunning{true};
  std::atomic<Motion> mMotion{moving};
  static constexpr uint32_t kBoxTop = 300;
  std::atomic<int64_t> mSubmitted{0};
  std::thread mPump;
};

// The sum over a process's threads of what `read` takes from each one's /proc/PID/task/TID/`file`.
template <typename Read>
uint64_t sumOverThreads(pid_t pid, const char* file, Read read) {
  uint64_t total = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* directory = opendir(tasks.c_str())) {
    while (const dirent* entry = readdir(directory)) {
      if (entry->d_name[0] == '.') continue;
      if (std::FILE* opened = std::fopen((tasks + "/" + entry->d_name + "/" + file).c_str(), "r")) {
        total += read(opened);
        std::fclose(opened);
      }
    }
    closedir(directory);
  }
  return total;
}

// CPU time of a process so far, all its threads, user and system, in nanoseconds.
uint64_t cpuNanoseconds(pid_t pid) {
  return sumOverThreads(pid, "schedstat", [](std::FILE* file) -> uint64_t {
    unsigned long long onCpu = 0;
    return std::fscanf(file, "%llu", &onCpu) == 1 ? onCpu : 0;
  });
}

// Times the threads of a process have gone to sleep so far (each a wake-up later): what a frame
// costs in hand-overs between threads, beside its CPU.
uint64_t wakeUps(pid_t pid) {
  return sumOverThreads(pid, "status", [](std::FILE* file) -> uint64_t {
    char line[256];
    unsigned long long count = 0;
    while (std::fgets(line, sizeof(line), file)) {
      if (std::sscanf(line, "voluntary_ctxt_switches: %llu", &count) == 1) return count;
    }
    return 0;
  });
}

// Pages a process has touched for the first time so far (minor faults and major).
uint64_t pageFaults(pid_t pid) {
  uint64_t minor = 0, major = 0;
  if (std::FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
    // After the name in parentheses: state, 6 numbers, minflt, cminflt, majflt.
    char line[1024];
    if (std::fgets(line, sizeof(line), file)) {
      if (const char* after = std::strrchr(line, ')')) {
        unsigned long long minorFaults = 0, majorFaults = 0;
        if (std::sscanf(after + 2, "%*c %*d %*d %*d %*d %*d %*u %llu %*u %llu", &minorFaults,
                        &majorFaults) == 2) {
          minor = minorFaults;
          major = majorFaults;
        }
      }
    }
    std::fclose(file);
  }
  return minor + major;
}

// A reader process, its messages thrown away.
class Reader {
 public:
  explicit Reader(std::vector<std::string> arguments) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    arguments.insert(arguments.begin(), LUMIVANE_READER_PATH);
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (posix_spawn(&mPid, argv[0], &actions, nullptr, argv.data(), environ) != 0) mPid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Reader() {
    if (mPid <= 0) return;
    kill(mPid, SIGTERM);
    waitpid(mPid, nullptr, 0);
  }
  pid_t pid() const { return mPid; }

 private:
  pid_t mPid = -1;
};

struct Cost {
  double ms = 0;      // CPU per frame
  double faults = 0;  // pages first touched per frame
  double shown = 0;   // frames the consumer took per frame served, where there is one
  double wakes = 0;   // wake-ups of the reader's threads per frame
};

// The reader's CPU per frame in milliseconds over `seconds` of steady reading, once it reads.
std::optional<Cost> measure(
    Server& server, std::vector<std::string> arguments, double seconds,
    const std::function<std::shared_ptr<lv::testing::PipeWireConsumer>()>& consumer = {}) {
  Reader reader(arguments);
  if (reader.pid() <= 0) return std::nullopt;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto streaming = consumer ? consumer() : nullptr;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server.readers() == 0) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // settled
  const int64_t framesBefore = server.framesSubmitted();
  const size_t shownBefore = streaming ? streaming->frameCount() : 0;
  const uint64_t cpuBefore = cpuNanoseconds(reader.pid());
  const uint64_t faultsBefore = pageFaults(reader.pid());
  const uint64_t wakesBefore = wakeUps(reader.pid());
  std::this_thread::sleep_for(std::chrono::microseconds(int64_t(seconds * 1e6)));
  const int64_t frames = server.framesSubmitted() - framesBefore;
  const uint64_t cpu = cpuNanoseconds(reader.pid()) - cpuBefore;
  const uint64_t faults = pageFaults(reader.pid()) - faultsBefore;
  const uint64_t wakes = wakeUps(reader.pid()) - wakesBefore;
  const size_t shown = streaming ? streaming->frameCount() - shownBefore : 0;
  if (frames <= 0) return std::nullopt;
  return Cost{double(cpu) / 1e6 / double(frames), double(faults) / double(frames),
              double(shown) / double(frames), double(wakes) / double(frames)};
}

// One memcpy of a frame into memory that is not in the cache, as the copy into a node's buffer
// is: milliseconds, the least of a few rounds.
double coldFrameCopy() {
  std::vector<std::vector<uint8_t>> blocks(16, std::vector<uint8_t>(kFrameBytes, 1));
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 1; i < blocks.size(); ++i) {
      std::memcpy(blocks[i].data(), blocks[i - 1].data(), kFrameBytes);
    }
    const double each =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count() /
        double(blocks.size() - 1);
    best = std::min(best, each);
  }
  return best;
}

std::string findV4l2Output() {
  for (int n = 0; n < 64; ++n) {
    const std::string path = "/dev/video" + std::to_string(n);
    const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0) continue;
    v4l2_capability capability{};
    const bool output = ioctl(fd, VIDIOC_QUERYCAP, &capability) == 0 &&
                        (capability.device_caps & V4L2_CAP_VIDEO_OUTPUT);
    close(fd);
    if (output) return path;
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  std::string only;
  bool sharedOnly = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
    if (std::string(argv[i]) == "--only" && i + 1 < argc) only = argv[++i];
    if (std::string(argv[i]) == "--shared") sharedOnly = true;
  }
  lv::platform::ThreadExecutor mainThread;
  lv::platform::bindMainQueue(&mainThread);
  std::freopen("/dev/null", "w", stdout);  // the sink's log lines
  std::FILE* results = fdopen(dup(2), "w");
  {
    Server server;
    const std::string name = "Lumivane bench " + std::to_string(getpid());
    const std::string node = "lumivane-camera-lumivane-bench-" + std::to_string(getpid());
    const auto pipeWireConsumer = [&]() -> std::shared_ptr<lv::testing::PipeWireConsumer> {
      return std::make_shared<lv::testing::PipeWireConsumer>(
          node, SPA_VIDEO_FORMAT_YUY2, kWidth, kHeight,
          [](const uint8_t*, size_t) { return true; });
    };
    const std::string device = findV4l2Output();
    // Both transports: the reader finds the stream through its announcement, and takes shared
    // memory unless told --tcp.
    enum Path { raw, pipewire, small, still, v4l2, kPaths };
    const char* keys[kPaths] = {"raw", "pipewire", "small", "still", "v4l2"};
    struct Figures {
      std::optional<double> shared, tcp;
      Cost sharedCost, tcpCost;  // the rest of the least's figures
    } figures[kPaths];
    const auto least = [](std::optional<double>& best, Cost& rest, std::optional<Cost> cost) {
      if (cost && (!best || cost->ms < *best)) {
        best = cost->ms;
        rest = *cost;
      }
    };
    const auto run = [&](Path path, bool tcp) {
      std::vector<std::string> arguments = {"--stream", "RF_1280x720"};
      if (tcp) arguments.push_back("--tcp");
      std::function<std::shared_ptr<lv::testing::PipeWireConsumer>()> consumer;
      if (path == raw) {
        arguments.insert(arguments.end(), {"--output", "/dev/null"});
      } else if (path == v4l2) {
        arguments.insert(arguments.end(), {"--v4l2", device});
      } else {
        arguments.insert(arguments.end(), {"--pipewire", name});
        consumer = pipeWireConsumer;
      }
      server.setMotion(path == still   ? Server::still
                       : path == small ? Server::small
                                       : Server::moving);
      Figures& f = figures[path];
      least(tcp ? f.tcp : f.shared, tcp ? f.tcpCost : f.sharedCost,
            measure(server, arguments, seconds, consumer));
      server.setMotion(Server::moving);
    };
    // Alternating, twice each; the least of each counts (the machine is shared).
    for (int round = 0; round < 2; ++round) {
      for (Path path : {raw, pipewire, small, still, v4l2}) {
        if (path == v4l2 && device.empty()) continue;
        if (!only.empty() && only != keys[path]) continue;
        run(path, false);
        if (!sharedOnly) run(path, true);
      }
    }
    if (only.empty() && !figures[raw].shared && !figures[raw].tcp) {
      std::fprintf(results, "reader_cost: the raw reader did not read\n");
      return 1;
    }
    const auto cell = [](std::optional<double> figure) {
      char text[32];
      if (figure) {
        std::snprintf(text, sizeof(text), "%9.3f", *figure);
      } else {
        std::snprintf(text, sizeof(text), "%9s", "-");
      }
      return std::string(text);
    };
    std::fprintf(results,
                 "ms CPU per frame      shared       tcp   (per frame, shared and tcp: pages "
                 "first touched; wake-ups of its threads)\n");
    const char* names[kPaths] = {"raw read", "pipewire", "pipewire small", "pipewire still",
                                 "v4l2"};
    for (Path path : {raw, pipewire, small, still, v4l2}) {
      const Figures& f = figures[path];
      std::fprintf(results, "%-16s %s %s   (%.1f, %.1f; %.1f, %.1f)", names[path],
                   cell(f.shared).c_str(), cell(f.tcp).c_str(), f.sharedCost.faults,
                   f.tcpCost.faults, f.sharedCost.wakes, f.tcpCost.wakes);
      // Every frame served reaches the camera's consumer: none is saved by starving it.
      if (path == pipewire || path == small || path == still) {
        std::fprintf(results, "   consumer took %.2f, %.2f per frame", f.sharedCost.shown,
                     f.tcpCost.shown);
      }
      if ((path == pipewire || path == still) && f.shared) {
        std::fprintf(results, "   shared: limit 0.10 ms %s", *f.shared <= 0.10 ? "ok" : "OVER");
      }
      if (path != raw && f.tcp && figures[raw].tcp) {
        std::fprintf(results, "   tcp: %.2f x the raw read (limit 1.2 x)",
                     *f.tcp / *figures[raw].tcp);
      }
      std::fprintf(results, "\n");
    }
    if (!figures[raw].shared) {
      std::fprintf(results,
                   "shared memory not measured: not offered (no runtime folder, or no bus to "
                   "find the server on; run inside scripts/test-session.sh)\n");
    }
    if (figures[pipewire].tcp && figures[raw].tcp) {
      std::fprintf(results,
                   "pipewire over tcp beyond the raw read %.3f ms (for scale: one memcpy of a "
                   "frame into memory out of cache takes %.3f ms here)\n",
                   *figures[pipewire].tcp - *figures[raw].tcp, coldFrameCopy());
    }
    if (!figures[pipewire].shared && !figures[pipewire].tcp) {
      std::fprintf(results,
                   "pipewire      not measured: no PipeWire daemon (run inside "
                   "scripts/test-session.sh)\n");
    }
    if (device.empty()) {
      std::fprintf(results, "v4l2          not measured: no v4l2loopback device on this machine\n");
    }
  }
  mainThread.drain();
  lv::platform::bindMainQueue(nullptr);
  return 0;
}
