// What live capture costs in CPU, the X server's included, beside `ffmpeg -f x11grab` scaling
// the same display to 1280 x 720 yuyv422 into a pipe, measured in the same run on a private
// headless Xorg: per captured frame for a full change and for a small (50 x 20) change at 1920 x
// 1080, 2880 x 1800 and 3840 x 2160, per frame interval with the screen unchanged, and the idle
// picture's regeneration time.
//
// ffmpeg runs twice: with its default scaler (bicubic) and with `-sws_flags area`, the nearest
// to our area averaging. The limits use the area run: full change <= 0.33 x at 1920 x 1080 and
// <= 0.3 x at 3840 x 2160; small change <= 0.05 x at 1920 x 1080; unchanged screen < 0.3 ms per
// frame interval; idle picture < 40 ms (1920 x 1080).
//
//   capture_cost [--seconds N] [--quick] [--only full|small|unchanged] [--shares]
//   (--quick: 1920 x 1080 only; --shares: at 1920 x 1080, the X server's cost per frame for
//   changes covering a share of the display, read rectangle by rectangle and read whole, beside
//   ffmpeg's read of the same screen: where the one read pays off)
//
// The X server's work for the changes themselves (the workload drawing them) is measured alone
// and taken off every figure, so that what remains is the cost of capturing.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LVFrameRenderer/LVIdleFrameRenderer.h"
#include "LVFrameRenderer/LVScreenCaptureFrameRenderer.h"
#include "cold_memory.h"
#include "ffmpeg_grab.h"
#include "platform/display/display_services.h"
#include "platform/display/display_stream.h"
#include "platform/display/window_list.h"
#include "platform/x11/x11_backend.h"
#include "private_x_server.h"
#include "process_cpu.h"
#include "utils/LVClockDriver.h"
#include "utils/safe_dispatch_queue.h"
#include "x_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

using lv::bench::pageFaults;
using lv::bench::processCpuSeconds;
using lv::bench::processCpuTickSeconds;
using lv::bench::selfCpuSeconds;

enum class Change { none, small, full };
const char* nameOf(Change change) {
  return change == Change::none ? "unchanged" : change == Change::small ? "small" : "full";
}

// Draws the changes from a process of its own, 30 times a second: more often than frames are
// taken, so that every frame sees one.
class Workload {
 public:
  Workload(const std::string& display, Change change, int width, int height)
      : Workload(display,
                 change == Change::none   ? 0.0
                 : change == Change::full ? 1.0
                                          : -1.0,
                 width, height) {}
  // A window over the top `share` of the display's rows (a 50 x 20 box for a negative share, none
  // for 0).
  Workload(const std::string& display, double share, int width, int height) {
    if (share == 0) return;
    mPid = fork();
    if (mPid != 0) return;
    lv::testing::XClient client(display);
    const bool small = share < 0;
    const int w = small ? 50 : width;
    const int h = small ? 20 : std::max(1, int(height * share));
    const int x = small ? width / 3 : 0;
    const int y = small ? height / 3 : 0;
    const xcb_window_t window = client.createWindow(x, y, w, h, 0x204060);
    for (uint32_t i = 0;; ++i) {
      client.fill(window, 0, 0, w, h, i % 2 ? 0x204060 : 0x806040);
      std::this_thread::sleep_for(33ms);
    }
  }
  ~Workload() {
    if (mPid <= 0) return;
    kill(mPid, SIGKILL);
    waitpid(mPid, nullptr, 0);
  }

 private:
  pid_t mPid = -1;
};

// Pulls a renderer's capture 15 times a second, as the render tick does, and counts the frames
// it draws.
class Ticker {
 public:
  explicit Ticker(LVScreenCaptureFrameRenderer<1280, 720>& renderer)
      : mQueue(std::make_unique<safe_dispatch_queue_t>("org.lumivane.bench.clockqueue")),
        mClock(std::make_unique<LVClockDriver>(15, mQueue->queue(), [this, &renderer] {
          renderer.captureLatestFrame();
          lv::platform::PixelBuffer* latest = nullptr;
          renderer.accessLatestPixelBuffer([&](lv::platform::PixelBuffer* b) { latest = b; });
          if (latest != mLast) ++mFrames;
          mLast = latest;
        })) {
    mClock->mPaused = false;
  }
  ~Ticker() {
    mClock.reset();
    mQueue.reset();
  }
  long frames() const { return mFrames; }

 private:
  std::unique_ptr<safe_dispatch_queue_t> mQueue;
  std::atomic<long> mFrames{0};
  lv::platform::PixelBuffer* mLast = nullptr;  // the clock queue's
  std::unique_ptr<LVClockDriver> mClock;
};

// Per captured frame, or per frame interval without frames.
struct Measurement : lv::bench::FrameCost {
  double faultsPerFrame = 0;  // page faults of this process per frame
};

class Bench {
 public:
  Bench(double seconds) : mSeconds(seconds) {}

  bool start() {
    if (!mServer.isRunning() || !mServer.isXorg()) {
      std::fprintf(stderr, "capture_cost: needs Xorg with the dummy driver (root); see %s\n",
                   mServer.log().c_str());
      return false;
    }
    return true;
  }

  bool setSize(int width, int height) {
    mWidth = width;
    mHeight = height;
    const std::string mode = std::to_string(width) + "x" + std::to_string(height);
    return mServer.run("xrandr --output DUMMY0 --mode " + mode + " --pos 0x0 --primary") == 0;
  }

  double workloadServerCpuPerSecond(Change change) {
    return workloadServerCpuPerSecond(change == Change::none   ? 0.0
                                      : change == Change::full ? 1.0
                                                               : -1.0);
  }

  // The X server's CPU per second while only the workload runs.
  double workloadServerCpuPerSecond(double share) {
    Workload workload(mServer.display(), share, mWidth, mHeight);
    std::this_thread::sleep_for(300ms);
    const double before = processCpuSeconds(mServer.pid());
    std::this_thread::sleep_for(std::chrono::duration<double>(mSeconds));
    return (processCpuSeconds(mServer.pid()) - before) / mSeconds;
  }

  Measurement ours(Change change, double workloadServerPerSecond,
                   const lv::platform::x11::StreamTuning& tuning = {}) {
    return ours(change == Change::none   ? 0.0
                : change == Change::full ? 1.0
                                         : -1.0,
                workloadServerPerSecond, tuning);
  }

  Measurement ours(double share, double workloadServerPerSecond,
                   const lv::platform::x11::StreamTuning& tuning) {
    const Change change = share == 0 ? Change::none : Change::full;
    Workload workload(mServer.display(), share, mWidth, mHeight);
    auto source = lv::platform::x11::connectDisplayStreamSource(mServer.display(), tuning);
    auto services = lv::platform::x11::connectDisplayServices(mServer.display());
    Measurement m;
    {
      LVScreenCaptureFrameRenderer<1280, 720> renderer(source);
      renderer.startForDisplayID(services->mainDisplay());
      Ticker ticker(renderer);
      std::this_thread::sleep_for(500ms);  // the first full frame and the window's appearance
      const long frames0 = ticker.frames();
      const long faults0 = pageFaults();
      const double self0 = selfCpuSeconds(), server0 = processCpuSeconds(mServer.pid());
      const auto t0 = Clock::now();
      std::this_thread::sleep_for(std::chrono::duration<double>(mSeconds));
      const double elapsed = seconds(Clock::now() - t0);
      const double own = selfCpuSeconds() - self0;
      const long faults = pageFaults() - faults0;
      const double server = processCpuSeconds(mServer.pid()) - server0;
      const double frames = double(ticker.frames() - frames0);
      // Without changes there are no frames: the cost is per frame interval.
      const double per = change == Change::none ? elapsed * 15 : frames;
      static_cast<lv::bench::FrameCost&>(m) =
          lv::bench::frameCost(own, server, frames, per, workloadServerPerSecond, elapsed);
      m.faultsPerFrame = double(faults) / std::max(1.0, per);
    }
    return m;
  }

  // `scaler`: ffmpeg's -sws_flags, or empty for its default.
  Measurement ffmpeg(Change change, double workloadServerPerSecond, const std::string& scaler) {
    return ffmpeg(change == Change::none   ? 0.0
                  : change == Change::full ? 1.0
                                           : -1.0,
                  workloadServerPerSecond, scaler);
  }
  Measurement ffmpeg(double share, double workloadServerPerSecond, const std::string& scaler) {
    Workload workload(mServer.display(), share, mWidth, mHeight);
    lv::bench::FfmpegGrab grab(mServer.display(), mWidth, mHeight, scaler);
    std::this_thread::sleep_for(1000ms);  // past ffmpeg's start-up
    const double frames0 = grab.frames();
    const double cpu0 = processCpuTickSeconds(grab.pid());
    const double server0 = processCpuSeconds(mServer.pid());
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(mSeconds));
    const double elapsed = seconds(Clock::now() - t0);
    const double own = processCpuTickSeconds(grab.pid()) - cpu0;
    const double server = processCpuSeconds(mServer.pid()) - server0;
    const double frames = grab.frames() - frames0;
    Measurement m;
    static_cast<lv::bench::FrameCost&>(m) =
        lv::bench::frameCost(own, server, frames, frames, workloadServerPerSecond, elapsed);
    return m;
  }

  // Wall time of one regeneration of the idle picture, the best of a few.
  double idleRegenerationMs(double& cpuMs) {
    lv::testing::XClient client(mServer.display());
    client.setRootBackground(0x3060A0);
    const xcb_window_t dock =
        client.createWindow(mWidth / 4, mHeight - 60, mWidth / 2, 60, 0xE08020, "DOCK", "Panel");
    client.createWindow(mWidth / 8, mHeight / 8, mWidth / 2, mHeight / 2, 0xD02020);
    auto services = lv::platform::x11::connectDisplayServices(mServer.display());
    auto windows = lv::platform::x11::connectWindowList(mServer.display());
    LVIdleFrameRenderer<1280, 720> renderer(services, windows);
    renderer.accessLatestPixelBuffer([](lv::platform::PixelBuffer*) {});  // windows redirected
    double best = 1e9;
    cpuMs = 1e9;
    for (int i = 0; i < 8; ++i) {
      const double self0 = selfCpuSeconds(), server0 = processCpuSeconds(mServer.pid());
      const auto t0 = Clock::now();
      renderer.setNeedsRefresh();  // made on the renderer's own queue
      renderer.waitUntilRefreshed();
      best = std::min(best, seconds(Clock::now() - t0) * 1000);
      cpuMs = std::min(
          cpuMs, (selfCpuSeconds() - self0 + processCpuSeconds(mServer.pid()) - server0) * 1000);
    }
    client.destroyWindow(dock);
    return best;
  }

 private:
  lv::testing::PrivateXServer mServer;
  const double mSeconds;
  int mWidth = 0;
  int mHeight = 0;
};

}  // namespace

// The limit of a figure as a share of ffmpeg's area run; 0 where none applies.
double shareLimit(Change change, int width) {
  if (change == Change::full && width == 1920) return 0.33;
  if (change == Change::full && width == 3840) return 0.3;
  if (change == Change::small && width == 1920) return 0.05;
  return 0;
}

// The X server's share of a frame's cost for changes over part of the display, copied rectangle
// by rectangle and read whole, beside ffmpeg's whole read of the same screen.
int breakEven(Bench& bench) {
  if (!bench.setSize(1920, 1080)) return 2;
  std::printf("X server CPU per captured frame (ms), 1920 x 1080, changes over the top rows\n");
  std::printf("%-7s %12s %12s %12s %14s %14s %10s\n", "share", "rectangles", "whole read",
              "ffmpeg's", "all: rects", "all: whole", "pick");
  const auto server = [](const Measurement& m) { return m.cpuPerFrameMs - m.ownMs; };
  for (double share : {0.05, 0.1, 0.25, 0.4, 0.5, 0.6, 0.75, 1.0}) {
    const double workload = bench.workloadServerCpuPerSecond(share);
    const Measurement copied = bench.ours(share, workload, {.wholeReadShare = 2.0});
    const Measurement whole = bench.ours(share, workload, {.wholeReadShare = 0.0});
    const Measurement grab = bench.ffmpeg(share, workload, "area");
    const double pickedShare = lv::platform::x11::StreamTuning{}.wholeReadShare;
    std::printf("%-7.2f %12.3f %12.3f %12.3f %14.3f %14.3f %10s\n", share, server(copied),
                server(whole), server(grab), copied.cpuPerFrameMs, whole.cpuPerFrameMs,
                share >= pickedShare ? "whole" : "rectangles");
  }
  return 0;
}

int main(int argc, char** argv) {
  double duration = 3;
  bool quick = false;
  bool shares = false;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) duration = std::atof(argv[++i]);
    if (std::strcmp(argv[i], "--quick") == 0) quick = true;
    if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) only = argv[++i];
    if (std::strcmp(argv[i], "--shares") == 0) shares = true;
  }
  std::vector<std::pair<int, int>> sizes = {{1920, 1080}, {2880, 1800}, {3840, 2160}};
  if (quick) sizes.resize(1);

  Bench bench(duration);
  if (!bench.start()) return 2;
  if (shares) return breakEven(bench);
  bool withinLimits = true;
  std::printf("CPU per captured frame, X server included (ms); zoom 100, %.0f s each\n", duration);
  std::printf("ffmpeg: default scaler (bicubic) and -sws_flags area; limits are shares of area\n");
  std::printf("%-10s %-10s %9s %9s %9s %7s %7s %9s %9s %7s %7s   %s\n", "display", "change",
              "lumivane", "(own", "server)", "frames", "faults", "ffmpeg", "ff area", "share",
              "limit", "");
  for (auto [width, height] : sizes) {
    if (!bench.setSize(width, height)) {
      std::fprintf(stderr, "capture_cost: could not set %dx%d\n", width, height);
      return 2;
    }
    for (Change change : {Change::full, Change::small, Change::none}) {
      if (!only.empty() && only != nameOf(change)) continue;
      const double workload = bench.workloadServerCpuPerSecond(change);
      const Measurement ours = bench.ours(change, workload);
      const Measurement bicubic = bench.ffmpeg(change, workload, "");
      const Measurement area = bench.ffmpeg(change, workload, "area");
      const double share = ours.cpuPerFrameMs / area.cpuPerFrameMs;
      const double limit = shareLimit(change, width);
      bool ok = true;
      char limitText[32] = "-";
      char shareText[32] = "-";
      if (change == Change::none) {
        ok = width != 1920 || ours.cpuPerFrameMs < 0.3;
        if (width == 1920) std::snprintf(limitText, sizeof limitText, "0.30ms");
      } else {
        std::snprintf(shareText, sizeof shareText, "%.3f", share);
        if (limit > 0) {
          ok = share <= limit;
          std::snprintf(limitText, sizeof limitText, "%.2f", limit);
        }
      }
      withinLimits = withinLimits && ok;
      const bool limited = std::strcmp(limitText, "-") != 0;
      std::printf("%4dx%-5d %-10s %9.2f %9.2f %9.2f %7.0f %7.1f %9.2f %9.2f %7s %7s   %s\n", width,
                  height, nameOf(change), ours.cpuPerFrameMs, ours.ownMs, ours.serverMs,
                  ours.frames, ours.faultsPerFrame, bicubic.cpuPerFrameMs, area.cpuPerFrameMs,
                  shareText, limitText, limited ? (ok ? "ok" : "OVER") : "");
    }
    if (!only.empty()) continue;
    double idleCpu = 0;
    const double idle = bench.idleRegenerationMs(idleCpu);
    const bool ok = width != 1920 || idle < 40;
    withinLimits = withinLimits && ok;
    std::printf("%4dx%-5d %-10s %9.2f ms (CPU %.2f ms)                        limit %s   %s\n",
                width, height, "idle pic", idle, idleCpu, width == 1920 ? "40.00" : "-",
                width == 1920 ? (ok ? "ok" : "OVER") : "");
  }
  std::printf(
      "share: lumivane / ffmpeg -sws_flags area. faults: page faults per frame. unchanged: per "
      "frame interval (1/15 s), "
      "no frames are taken\n");
  return withinLimits ? 0 : 1;
}
