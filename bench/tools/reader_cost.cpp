// lumivane-reader's CPU per frame, its own process only, user and system time together:
//   raw       --output /dev/null, the plain raw read every other path is compared with;
//   pipewire  --pipewire, with a consumer streaming from the node (the consumer is not counted):
//             each frame is received straight into one of the node's buffers;
//   v4l2      --v4l2 on a v4l2loopback device, where the machine has one.
// Each is measured over S seconds of steady reading, start-up (loading PipeWire's modules,
// finding the server) left out, twice in turn with the others; the least counts. Printed beside
// the limit.
//
//   reader_cost [--seconds S]   (default 3)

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

// The application's side: frames of the real size at the clock's rate.
class Server {
 public:
  Server() {
    for (int i = 0; i < 4; ++i) {
      PixelBuffer::Bytes bytes(new uint8_t[kFrameBytes]);
      for (size_t at = 0; at < kFrameBytes; ++at) bytes[at] = uint8_t(at * 7 + i);
      PixelBuffer* buffer = nullptr;
      PixelBuffer::createWithBytes(kWidth, kHeight, lv::platform::kPixelFormatYUVS, bytes,
                                   kWidth * 2, &buffer);
      mFrames.push_back(PixelBufferRef::adopt(buffer));
    }
    mSink = LVRemoteFrameSink::initWithFrameSize({double(kWidth), double(kHeight)});
    mPump = std::thread([this] {
      auto next = std::chrono::steady_clock::now();
      for (size_t n = 0; mRunning; ++n) {
        mSink->submitLatestPixelBuffer(mFrames[n % mFrames.size()].get());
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
  uint16_t port() { return mSink->stateForTesting().port; }
  // Write tags count every frame handed to a connection: with one reader, its frames.
  int64_t framesWritten() {
    const auto peers = mSink->stateForTesting().peers;
    return peers.empty() ? -1 : peers.front().lastWriteTag;
  }

 private:
  std::vector<PixelBufferRef> mFrames;
  std::shared_ptr<LVRemoteFrameSink> mSink;
  std::atomic<bool> mRunning{true};
  std::thread mPump;
};

// CPU time of a process so far, all its threads, user and system, in nanoseconds.
uint64_t cpuNanoseconds(pid_t pid) {
  uint64_t total = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* directory = opendir(tasks.c_str())) {
    while (const dirent* entry = readdir(directory)) {
      if (entry->d_name[0] == '.') continue;
      if (std::FILE* file = std::fopen((tasks + "/" + entry->d_name + "/schedstat").c_str(), "r")) {
        unsigned long long onCpu = 0;
        if (std::fscanf(file, "%llu", &onCpu) == 1) total += onCpu;
        std::fclose(file);
      }
    }
    closedir(directory);
  }
  return total;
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

// The reader's CPU per frame in milliseconds over `seconds` of steady reading, once it reads.
std::optional<double> measure(Server& server, std::vector<std::string> arguments, double seconds,
                              const std::function<std::shared_ptr<void>()>& consumer = {}) {
  arguments.insert(arguments.end(), {"--port", std::to_string(server.port())});
  Reader reader(arguments);
  if (reader.pid() <= 0) return std::nullopt;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto streaming = consumer ? consumer() : nullptr;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server.framesWritten() < 0) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // settled
  const int64_t framesBefore = server.framesWritten();
  const uint64_t cpuBefore = cpuNanoseconds(reader.pid());
  std::this_thread::sleep_for(std::chrono::microseconds(int64_t(seconds * 1e6)));
  const int64_t frames = server.framesWritten() - framesBefore;
  const uint64_t cpu = cpuNanoseconds(reader.pid()) - cpuBefore;
  if (frames <= 0) return std::nullopt;
  return double(cpu) / 1e6 / double(frames);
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
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
  }
  lv::platform::ThreadExecutor mainThread;
  lv::platform::bindMainQueue(&mainThread);
  std::freopen("/dev/null", "w", stdout);  // the sink's log lines
  std::FILE* results = fdopen(dup(2), "w");
  {
    Server server;
    const std::string name = "Lumivane bench " + std::to_string(getpid());
    const std::string node = "lumivane-camera-lumivane-bench-" + std::to_string(getpid());
    const auto pipeWireConsumer = [&]() -> std::shared_ptr<void> {
      return std::make_shared<lv::testing::PipeWireConsumer>(
          node, SPA_VIDEO_FORMAT_YUY2, kWidth, kHeight,
          [](const uint8_t*, size_t) { return true; });
    };
    const std::string device = findV4l2Output();
    // Alternating, twice each; the least of each counts (the machine is shared).
    std::optional<double> raw, pipewire, v4l2;
    const auto least = [](std::optional<double>& best, std::optional<double> figure) {
      if (figure && (!best || *figure < *best)) best = figure;
    };
    for (int round = 0; round < 2; ++round) {
      least(raw, measure(server, {"--output", "/dev/null"}, seconds));
      least(pipewire, measure(server, {"--pipewire", name}, seconds, pipeWireConsumer));
      if (!device.empty()) least(v4l2, measure(server, {"--v4l2", device}, seconds));
    }
    if (!raw) {
      std::fprintf(results, "reader_cost: the raw reader did not read\n");
      return 1;
    }
    std::fprintf(results, "raw read      %.3f ms CPU per frame\n", *raw);
    if (pipewire) {
      std::fprintf(results,
                   "pipewire      %.3f ms CPU per frame = %.2f x the raw read (limit 1.2 x)\n",
                   *pipewire, *pipewire / *raw);
      std::fprintf(results,
                   "              beyond the raw read %.3f ms (for scale: one memcpy of a frame "
                   "into memory out of cache takes %.3f ms here)\n",
                   *pipewire - *raw, coldFrameCopy());
    } else {
      std::fprintf(results,
                   "pipewire      not measured: no PipeWire daemon (run inside "
                   "scripts/test-session.sh)\n");
    }
    if (device.empty()) {
      std::fprintf(results, "v4l2          not measured: no v4l2loopback device on this machine\n");
    } else if (v4l2) {
      std::fprintf(results,
                   "v4l2          %.3f ms CPU per frame = %.2f x the raw read (limit 1.2 x)\n",
                   *v4l2, *v4l2 / *raw);
    } else {
      std::fprintf(results, "v4l2          not measured: %s did not take frames\n", device.c_str());
    }
  }
  mainThread.drain();
  lv::platform::bindMainQueue(nullptr);
  return 0;
}
