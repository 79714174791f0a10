// lumivane-reader's CPU per frame, its own process only, user and system time together:
//   raw       --output /dev/null, the plain raw read every other path is compared with;
//   pipewire  --pipewire, with a consumer streaming from the node (the consumer is not counted);
//   v4l2      --v4l2 on a v4l2loopback device, where the machine has one.
// Each is measured as the difference between a short and a long run, so that start-up (loading
// PipeWire's modules, finding the server) does not count, and printed beside the limit.
//
//   reader_cost [--seconds S]   (default 3: runs of S and 2 S seconds)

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

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

 private:
  std::vector<PixelBufferRef> mFrames;
  std::shared_ptr<LVRemoteFrameSink> mSink;
  std::atomic<bool> mRunning{true};
  std::thread mPump;
};

struct Run {
  double cpuSeconds = 0;
  uint64_t frames = 0;
};

// Runs the reader to its end and takes its CPU time and the frame count it reports.
std::optional<Run> runReader(std::vector<std::string> arguments,
                             const std::function<void()>& whileRunning = {}) {
  int errors[2];
  if (pipe2(errors, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, errors[1], 2);
  arguments.insert(arguments.begin(), LUMIVANE_READER_PATH);
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(errors[1]);
  if (failed) {
    close(errors[0]);
    return std::nullopt;
  }
  std::string messages;
  std::thread collector([&] {
    char chunk[4096];
    ssize_t count;
    while ((count = read(errors[0], chunk, sizeof(chunk))) > 0) messages.append(chunk, count);
  });
  if (whileRunning) whileRunning();
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  collector.join();
  close(errors[0]);
  Run run;
  run.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  const size_t at = messages.find("received ");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || at == std::string::npos) {
    std::fprintf(stderr, "reader_cost: the reader failed:\n%s", messages.c_str());
    return std::nullopt;
  }
  run.frames = std::strtoull(messages.c_str() + at + 9, nullptr, 10);
  return run;
}

// CPU per frame in milliseconds: the long run's extra over the short one.
std::optional<double> perFrame(const std::function<std::optional<Run>(double)>& run,
                               double seconds) {
  const auto shortRun = run(seconds);
  const auto longRun = run(2 * seconds);
  if (!shortRun || !longRun || longRun->frames <= shortRun->frames) return std::nullopt;
  return (longRun->cpuSeconds - shortRun->cpuSeconds) * 1e3 /
         double(longRun->frames - shortRun->frames);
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
    const std::string port = std::to_string(server.port());
    const auto timed = [&](std::vector<std::string> arguments, double duration) {
      arguments.insert(arguments.end(), {"--port", port, "--seconds", std::to_string(duration)});
      return arguments;
    };

    const auto raw = perFrame(
        [&](double s) {
          return runReader(timed({"--output", "/dev/null"}, s));
        },
        seconds);
    if (!raw) return 1;
    std::fprintf(results, "raw read      %.3f ms CPU per frame\n", *raw);

    const std::string name = "Lumivane bench " + std::to_string(getpid());
    const auto pipewire = perFrame(
        [&](double s) {
          std::unique_ptr<lv::testing::PipeWireConsumer> consumer;
          return runReader(timed({"--pipewire", name}, s), [&] {
            // The reader connects once the consumer streams; its time starts then.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            consumer = std::make_unique<lv::testing::PipeWireConsumer>(
                "lumivane-camera-lumivane-bench-" + std::to_string(getpid()), SPA_VIDEO_FORMAT_YUY2,
                kWidth, kHeight, [](const uint8_t*, size_t) { return true; });
          });
        },
        seconds);
    if (pipewire) {
      std::fprintf(results,
                   "pipewire      %.3f ms CPU per frame = %.2f x the raw read (limit 1.2 x)\n",
                   *pipewire, *pipewire / *raw);
    } else {
      std::fprintf(results,
                   "pipewire      not measured: no PipeWire daemon (run inside "
                   "scripts/test-session.sh)\n");
    }

    const std::string device = findV4l2Output();
    if (device.empty()) {
      std::fprintf(results, "v4l2          not measured: no v4l2loopback device on this machine\n");
    } else {
      const auto v4l2 = perFrame(
          [&](double s) {
            return runReader(timed({"--v4l2", device}, s));
          },
          seconds);
      if (v4l2) {
        std::fprintf(results,
                     "v4l2          %.3f ms CPU per frame = %.2f x the raw read (limit 1.2 x)\n",
                     *v4l2, *v4l2 / *raw);
      }
    }
  }
  mainThread.drain();
  lv::platform::bindMainQueue(nullptr);
  return 0;
}
