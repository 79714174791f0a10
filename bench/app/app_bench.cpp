// The whole program's costs: the real `lumivane` on a private headless Xorg (1920 x 1080) with a
// private session bus and the call-state broadcaster reporting a call, read by a reader of our
// own that decodes the frame code painted on the screen.
//
// - CPU per delivered frame, Lumivane and the X server together, for a window changing every
//   frame (the whole display) and for a small change (the code alone, 224 x 64), beside
//   `ffmpeg -f x11grab` scaling the same display to 1280 x 720 yuyv422 into a pipe at 15 fps,
//   measured in the same run. The X server's work for drawing the changes is measured alone
//   and taken off both.
// - Latency from a screen change to the reader holding the whole frame (median, 95th
//   percentile), from the painting time carried in the frame code.
// - Lumivane's CPU with no reader connected, while the screen keeps changing.
// - With --minutes N: resident memory of Lumivane over N minutes, after one minute of warm-up,
//   with one stalled reader (connected, never reading) and one fast reader, sampled every 10 s.
//
// Targets: CPU per frame <= 0.5 x ffmpeg's (changing window), <= 0.1 x (small change); latency
// median <= 67 ms, 95th percentile <= 100 ms; < 0.2 % of a core with no reader; resident memory
// within 5 MB over ten minutes with a stalled reader.
//
//   app_bench [--seconds S] [--idle-seconds S] [--minutes N]

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "animated_window.h"
#include "ffmpeg_grab.h"
#include "frame_code.h"
#include "frame_connection.h"
#include "port_resolver.h"
#include "private_x_server.h"
#include "process_cpu.h"
#include "stream_meter.h"
#include "support/child_process.h"
#include "support/private_bus.h"
#include "x_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using lv::demo::AnimatedWindow;

constexpr int kWidth = 1920, kHeight = 1080;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void sleepSeconds(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

enum class Change { full, small };
const char* nameOf(Change change) {
  return change == Change::full ? "changing window" : "small change";
}

// Paints an animated window 30 times a second from a thread of its own: more often than frames
// are taken, so that every frame sees a change.
class Workload {
 public:
  Workload(const std::string& display, Change change) : mClient(display) {
    AnimatedWindow::Geometry geometry;
    if (change == Change::full) {
      geometry = {0, 0, kWidth, kHeight, 48, 72, 24};
      mWindow = std::make_unique<AnimatedWindow>(mClient, geometry, AnimatedWindow::Content::flip);
    } else {
      const int cell = 16;
      geometry = {kWidth / 3,
                  kHeight / 3,
                  AnimatedWindow::codeWidth(cell),
                  AnimatedWindow::codeHeight(cell),
                  cell,
                  cell,
                  cell};
      mWindow = std::make_unique<AnimatedWindow>(mClient, geometry, AnimatedWindow::Content::code);
    }
    mThread = std::thread([this] {
      auto next = Clock::now();
      while (!mStop) {
        mWindow->paint();
        next += 33ms;
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~Workload() {
    mStop = true;
    mThread.join();
  }
  // Where the code lands in a frame at the application's starting zoom.
  lv::demo::CodePlacement placement() const {
    const auto& g = mWindow->geometry();
    return lv::demo::placeCode(kWidth, kHeight, g.x + g.codeX, g.y + g.codeY, g.cell, 95, 1280,
                               720);
  }

 private:
  lv::testing::XClient mClient;
  std::unique_ptr<AnimatedWindow> mWindow;
  std::atomic<bool> mStop{false};
  std::thread mThread;
};

using Cost = lv::bench::FrameCost;

class Bench {
 public:
  explicit Bench(double seconds) : mSeconds(seconds) {}

  std::string start() {
    if (!mServer.isRunning() || !mServer.isXorg()) {
      return "needs Xorg with the dummy driver (root); see " + mServer.log();
    }
    setenv("DISPLAY", mServer.display().c_str(), 1);
    mHome =
        std::filesystem::temp_directory_path() / ("lumivane-app-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(mHome);
    setenv("XDG_CONFIG_HOME", (mHome / "config").c_str(), 1);
    setenv("XDG_STATE_HOME", (mHome / "state").c_str(), 1);
    mCallState = std::make_unique<lv::testing::ChildProcess>(
        std::vector<std::string>{LUMIVANE_CALLSTATE_PATH, "serve", "--state", "1"});
    if (!mCallState->waitForOutput("serving")) return "the call-state broadcaster did not start";
    mApp = std::make_unique<lv::testing::ChildProcess>(std::vector<std::string>{LUMIVANE_PATH});
    std::string error;
    const auto port = lv::reader::resolvePort(
        "RF_1280x720", 20s, [] { return false; }, &error);
    if (!port) return "Lumivane's port: " + error;
    mPort = *port;
    mAppPid = appPid();
    if (mAppPid <= 0) return "cannot find Lumivane's process";
    return {};
  }

  ~Bench() {
    if (mApp) {
      mApp->signal(SIGTERM);
      mApp->waitForExit();
    }
    mApp.reset();
    mCallState.reset();
    std::error_code error;
    std::filesystem::remove_all(mHome, error);
  }

  // The X server's CPU per second while only the workload runs (no reader: Lumivane idle).
  double workloadServerPerSecond(Change change, double* appCpuPerSecond = nullptr,
                                 double seconds = 0) {
    if (seconds == 0) seconds = mSeconds;
    Workload workload(mServer.display(), change);
    sleepSeconds(0.5);
    const double server0 = lv::bench::processCpuSeconds(mServer.pid());
    const double app0 = lv::bench::processCpuTickSeconds(mAppPid);
    const auto t0 = Clock::now();
    sleepSeconds(seconds);
    const double elapsed = secondsSince(t0);
    if (appCpuPerSecond) {
      *appCpuPerSecond = (lv::bench::processCpuTickSeconds(mAppPid) - app0) / elapsed;
    }
    return (lv::bench::processCpuSeconds(mServer.pid()) - server0) / elapsed;
  }

  struct Ours {
    Cost cost;
    lv::demo::StreamMeter::Figures figures;
  };
  std::optional<Ours> ours(Change change, double workload) {
    Workload painter(mServer.display(), change);
    lv::demo::StreamMeter meter({painter.placement()});
    std::string error;
    if (!meter.start(mPort, &error)) {
      std::fprintf(stderr, "app_bench: cannot read the stream: %s\n", error.c_str());
      return std::nullopt;
    }
    sleepSeconds(1.0);  // capture started, first full frame sent
    meter.reset();
    const double app0 = lv::bench::processCpuTickSeconds(mAppPid);
    const double server0 = lv::bench::processCpuSeconds(mServer.pid());
    const auto t0 = Clock::now();
    sleepSeconds(mSeconds);
    const double elapsed = secondsSince(t0);
    const double app = lv::bench::processCpuTickSeconds(mAppPid) - app0;
    const double server = lv::bench::processCpuSeconds(mServer.pid()) - server0;
    Ours result;
    result.figures = meter.figures();
    meter.stop();
    result.cost = lv::bench::frameCost(app, server, double(result.figures.frames),
                                       double(result.figures.frames), workload, elapsed);
    sleepSeconds(0.5);  // the last reader gone: capture stopped
    return result;
  }

  Cost ffmpeg(Change change, double workload) {
    Workload painter(mServer.display(), change);
    lv::bench::FfmpegGrab grab(mServer.display(), kWidth, kHeight);
    sleepSeconds(1.0);  // past ffmpeg's start-up
    const double frames0 = grab.frames();
    const double own0 = lv::bench::processCpuTickSeconds(grab.pid());
    const double server0 = lv::bench::processCpuSeconds(mServer.pid());
    const auto t0 = Clock::now();
    sleepSeconds(mSeconds);
    const double elapsed = secondsSince(t0);
    const double own = lv::bench::processCpuTickSeconds(grab.pid()) - own0;
    const double server = lv::bench::processCpuSeconds(mServer.pid()) - server0;
    return lv::bench::frameCost(own, server, grab.frames() - frames0, grab.frames() - frames0,
                                workload, elapsed);
  }

  // Resident memory over `minutes` with one stalled and one fast reader, while the whole
  // display changes. Returns whether it stayed within 5 MB of its first sample.
  bool memory(double minutes) {
    Workload painter(mServer.display(), Change::full);
    std::string error;
    auto stalled = lv::reader::FrameConnection::connectToLocalPort(mPort, &error);
    if (!stalled || !stalled->sendIdentification(1, &error)) {
      std::fprintf(stderr, "app_bench: stalled reader: %s\n", error.c_str());
      return false;
    }
    lv::demo::StreamMeter fast({painter.placement()});
    if (!fast.start(mPort, &error)) {
      std::fprintf(stderr, "app_bench: fast reader: %s\n", error.c_str());
      return false;
    }
    // Samples every 10 s. The first minute is warm-up (the stalled reader's socket buffers
    // filling, the allocator's arenas growing to the threads' needs); growth is counted from
    // the sample at one minute on.
    std::printf("resident memory with a stalled and a fast reader, every 10 s (MB):");
    std::vector<double> samples;
    const auto t0 = Clock::now();
    const double total = 60 + minutes * 60;
    while (secondsSince(t0) < total && fast.isReading()) {
      sleepSeconds(std::min(10.0, total - secondsSince(t0) + 0.01));
      samples.push_back(lv::bench::residentBytes(mAppPid));
      std::printf(" %.1f", samples.back() / 1e6);
      std::fflush(stdout);
    }
    std::printf("\n");
    if (samples.size() < 7) {
      std::fprintf(stderr, "app_bench: the fast reader stopped: %s\n", fast.error().c_str());
      return false;
    }
    const double base = samples[5];  // at one minute
    const double highest = *std::max_element(samples.begin() + 5, samples.end());
    const auto f = fast.figures();
    const bool flat = highest - base <= 5e6;
    std::printf("%-44s %9.1f MB  (at 1 min %.1f, highest %.1f, end %.1f, over %.1f min) %-14s %s\n",
                "resident memory growth, stalled reader", (highest - base) / 1e6, base / 1e6,
                highest / 1e6, samples.back() / 1e6, minutes, "target <= 5 MB",
                flat ? "ok" : "OVER");
    std::printf("%-44s %9.1f MB  (first sample at 10 s %.1f)\n",
                "  warm-up growth in the first minute", (base - samples.front()) / 1e6,
                samples.front() / 1e6);
    std::printf("%-44s %9.1f fps\n", "fast reader beside it", f.framesPerSecond);
    return flat && fast.isReading();
  }

  pid_t appPid() const {
    // The child process runs the program itself (no shell between).
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code error;
      const auto exe = std::filesystem::read_symlink(entry.path() / "exe", error);
      if (error || exe != std::filesystem::path(LUMIVANE_PATH)) continue;
      std::ifstream environ(entry.path() / "environ");
      std::string variables((std::istreambuf_iterator<char>(environ)), {});
      if (variables.find("XDG_CONFIG_HOME=" + (mHome / "config").string()) != std::string::npos) {
        return pid_t(std::stoi(name));
      }
    }
    return -1;
  }

 private:
  lv::testing::PrivateXServer mServer;
  lv::testing::PrivateSessionBus mBus;
  const double mSeconds;
  std::filesystem::path mHome;
  std::unique_ptr<lv::testing::ChildProcess> mCallState;
  std::unique_ptr<lv::testing::ChildProcess> mApp;
  uint16_t mPort = 0;
  pid_t mAppPid = -1;
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5, idleSeconds = 30, minutes = 0;
  for (int i = 1; i < argc; ++i) {
    auto value = [&](double* into) {
      if (i + 1 >= argc || (*into = std::atof(argv[++i])) <= 0) {
        std::fprintf(stderr, "app_bench: %s needs a positive number\n", argv[i - 1]);
        std::exit(2);
      }
    };
    if (std::strcmp(argv[i], "--seconds") == 0) {
      value(&seconds);
    } else if (std::strcmp(argv[i], "--idle-seconds") == 0) {
      value(&idleSeconds);
    } else if (std::strcmp(argv[i], "--minutes") == 0) {
      value(&minutes);
    } else {
      std::fprintf(stderr, "usage: app_bench [--seconds S] [--idle-seconds S] [--minutes N]\n");
      return 2;
    }
  }

  Bench bench(seconds);
  if (const std::string error = bench.start(); !error.empty()) {
    std::fprintf(stderr, "app_bench: %s\n", error.c_str());
    return 2;
  }
  bool ok = true;
  if (minutes > 0) return bench.memory(minutes) ? 0 : 1;

  std::printf(
      "lumivane at 1920 x 1080, zoom 95, in a call; %.0f s each; X server included, the "
      "workload's drawing taken off\n",
      seconds);
  std::printf("%-44s %9s %9s %9s %7s %9s %9s\n", "", "lumivane", "(own", "server)", "frames",
              "ffmpeg", "target");
  for (Change change : {Change::full, Change::small}) {
    const double workload = bench.workloadServerPerSecond(change);
    const auto ours = bench.ours(change, workload);
    if (!ours) return 1;
    const Cost theirs = bench.ffmpeg(change, workload);
    const double factor = change == Change::full ? 0.5 : 0.1;
    const double target = factor * theirs.cpuPerFrameMs;
    const bool cpuOk = ours->cost.cpuPerFrameMs <= target;
    const std::string label = std::string("CPU per frame, ") + nameOf(change) + " (ms)";
    std::printf("%-44s %9.2f %9.2f %9.2f %7.0f %9.2f %9.2f  (%.1f x ffmpeg) %s\n", label.c_str(),
                ours->cost.cpuPerFrameMs, ours->cost.ownMs, ours->cost.serverMs, ours->cost.frames,
                theirs.cpuPerFrameMs, target, ours->cost.cpuPerFrameMs / theirs.cpuPerFrameMs,
                cpuOk ? "ok" : "OVER");
    const auto& f = ours->figures;
    const bool medianOk = f.medianMs <= 67, p95Ok = f.p95Ms <= 100;
    std::printf("%-44s %9.0f %39s  %-14s %s\n",
                (std::string("latency median, ") + nameOf(change) + " (ms)").c_str(), f.medianMs,
                "", "target <= 67", medianOk ? "ok" : "OVER");
    std::printf("%-44s %9.0f %39s  %-14s %s\n",
                (std::string("latency 95th percentile, ") + nameOf(change) + " (ms)").c_str(),
                f.p95Ms, "", "target <= 100", p95Ok ? "ok" : "OVER");
    std::printf("%-44s %9.1f fps, %llu screen changes seen\n", "  delivered", f.framesPerSecond,
                static_cast<unsigned long long>(f.changes));
    ok = ok && cpuOk && medianOk && p95Ok;
  }
  double appPerSecond = 0;
  bench.workloadServerPerSecond(Change::small, &appPerSecond, idleSeconds);
  const bool idleOk = appPerSecond * 100 < 0.2;
  std::printf("%-44s %9.3f %% of a core over %.0f s           %-14s %s\n",
              "CPU with no reader, screen changing", appPerSecond * 100, idleSeconds,
              "target < 0.2 %", idleOk ? "ok" : "OVER");
  return ok && idleOk ? 0 : 1;
}
