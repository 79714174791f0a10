// What sharing one window costs in CPU, the X server's included, beside the display stream for
// the same changed area, measured in the same run on a private headless Xorg (1920 x 1080): a
// 1280 x 800 window whose content changes whole 30 times a second (more often than frames are
// taken, so that every frame sees a change), or only in a 50 x 20 box, each stream pulled 15
// times a second as the render tick does. The window stream reads the window's own storage
// (Composite); the display stream reads the same pixels from the screen.
//
//   window_stream_cost [--seconds N] [--rounds N]
//
// The X server's work for the changes themselves (the workload drawing them) is measured alone
// and taken off every figure, so that what remains is the cost of capturing.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/display/display_services.h"
#include "platform/display/display_stream.h"
#include "platform/display/window_stream.h"
#include "platform/x11/x11_backend.h"
#include "private_x_server.h"
#include "process_cpu.h"
#include "x_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kWidth = 1280, kHeight = 800;
constexpr int kLeft = 200, kTop = 100;  // the window's place on the display

// Draws the window and its changes from a process of its own; the window's number comes back
// through a pipe.
class Workload {
 public:
  Workload(const std::string& display, bool whole) {
    int fds[2];
    if (pipe(fds) != 0) return;
    mPid = fork();
    if (mPid != 0) {
      close(fds[1]);
      if (read(fds[0], &mWindow, sizeof mWindow) != ssize_t(sizeof mWindow)) mWindow = 0;
      close(fds[0]);
      return;
    }
    close(fds[0]);
    lv::testing::XClient client(display);
    const xcb_window_t window = client.createWindow(kLeft, kTop, kWidth, kHeight, 0x204060);
    if (write(fds[1], &window, sizeof window) != ssize_t(sizeof window)) _exit(1);
    close(fds[1]);
    const int w = whole ? kWidth : 50, h = whole ? kHeight : 20;
    const int x = whole ? 0 : kWidth / 3, y = whole ? 0 : kHeight / 3;
    for (uint32_t i = 0;; ++i) {
      client.fill(window, x, y, w, h, i % 2 ? 0x204060 : 0x806040);
      std::this_thread::sleep_for(33ms);
    }
  }
  ~Workload() {
    if (mPid <= 0) return;
    kill(mPid, SIGKILL);
    waitpid(mPid, nullptr, 0);
  }
  xcb_window_t window() const { return mWindow; }

 private:
  pid_t mPid = -1;
  xcb_window_t mWindow = 0;
};

struct Cost {
  double frames = 0;
  double perFrameMs = 0;
  double ownMs = 0, serverMs = 0;
};

// Pulls the stream 15 times a second for `seconds` and counts the frames that changed.
Cost pull(lv::platform::DisplayStream& stream, double seconds, pid_t server,
          double drawingPerSecond) {
  lv::platform::DisplayStreamFrame frame;
  const auto period = std::chrono::microseconds(1000000 / 15);
  // The first, whole frame is not counted.
  for (int i = 0; i < 8; ++i) {
    stream.copyNewestFrame(frame);
    std::this_thread::sleep_for(period);
  }
  const double self0 = lv::bench::selfCpuSeconds();
  const double server0 = lv::bench::processCpuSeconds(server);
  const auto t0 = Clock::now();
  auto next = t0;
  double frames = 0;
  while (Clock::now() - t0 < std::chrono::duration<double>(seconds)) {
    stream.copyNewestFrame(frame);
    if (frame.status == lv::platform::DisplayStreamFrameStatus::frameComplete) ++frames;
    next += period;
    std::this_thread::sleep_until(next);
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const lv::bench::FrameCost cost = lv::bench::frameCost(
      lv::bench::selfCpuSeconds() - self0, lv::bench::processCpuSeconds(server) - server0, frames,
      frames, drawingPerSecond, elapsed);
  return Cost{cost.frames, cost.cpuPerFrameMs, cost.ownMs, cost.serverMs};
}

// The X server's CPU per second while only the workload runs; with `redirected`, while the window
// is also redirected by a stream that is never pulled: what the server's own compositing of it
// to the screen costs.
double serverPerSecond(lv::testing::PrivateXServer& server, Workload& workload,
                       lv::platform::WindowStreamSource* redirected, double seconds) {
  std::unique_ptr<lv::platform::DisplayStream> stream;
  if (redirected) stream = redirected->createWindowStream(workload.window(), {});
  std::this_thread::sleep_for(200ms);
  const double before = lv::bench::processCpuSeconds(server.pid());
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  return (lv::bench::processCpuSeconds(server.pid()) - before) / seconds;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::atof(argv[++i]);
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::atoi(argv[++i]);
  }
  rounds = std::max(1, rounds);
  lv::testing::PrivateXServer server;
  if (!server.isRunning() || !server.isXorg()) {
    std::fprintf(stderr, "window_stream_cost: needs Xorg with the dummy driver (root); see %s\n",
                 server.log().c_str());
    return 2;
  }
  auto windows = lv::platform::x11::connectWindowStreamSource(server.display());
  auto displays = lv::platform::x11::connectDisplayStreamSource(server.display());
  auto services = lv::platform::x11::connectDisplayServices(server.display());
  if (!windows || !displays || !services) return 2;

  std::printf(
      "CPU per captured frame, X server included (ms); %d x %d window on a 1920 x 1080 "
      "display, pulled 15 times a second; median of %d rounds of %.0f s\n",
      kWidth, kHeight, rounds, seconds);
  std::printf("%-8s %-8s %9s %9s %9s %7s\n", "change", "stream", "total", "(own", "server)",
              "frames");
  bool ok = true;
  for (const bool whole : {true, false}) {
    std::vector<double> window, windowOwn, windowServer, display, displayOwn, displayServer,
        compositing;
    double frames = 0;
    for (int round = 0; round < rounds; ++round) {
      // Each path with the drawing's own cost measured just before it, in the same conditions.
      Workload workload(server.display(), whole);
      const double drawing = serverPerSecond(server, workload, nullptr, seconds);
      const double redirected = serverPerSecond(server, workload, windows.get(), seconds);
      compositing.push_back((redirected - drawing) / 15 * 1000);
      {
        auto stream = windows->createWindowStream(workload.window(), {});
        if (!stream) return 2;
        const Cost cost = pull(*stream, seconds, server.pid(), drawing);
        window.push_back(cost.perFrameMs);
        windowOwn.push_back(cost.ownMs);
        windowServer.push_back(cost.serverMs);
        frames = cost.frames;
      }
      const double drawingAgain = serverPerSecond(server, workload, nullptr, seconds);
      {
        auto stream = displays->createDisplayStream(services->mainDisplay(), {});
        if (!stream) return 2;
        const Cost cost = pull(*stream, seconds, server.pid(), drawingAgain);
        display.push_back(cost.perFrameMs);
        displayOwn.push_back(cost.ownMs);
        displayServer.push_back(cost.serverMs);
      }
    }
    const char* change = whole ? "whole" : "50x20";
    std::printf("%-8s %-8s %9.3f %9.3f %9.3f %7.0f\n", change, "window", median(window),
                median(windowOwn), median(windowServer), frames);
    std::printf("%-8s %-8s %9.3f %9.3f %9.3f %7.0f\n", change, "display", median(display),
                median(displayOwn), median(displayServer), frames);
    std::printf(
        "%-8s window / display: %.2f; of the window's, the server's compositing of the "
        "redirected window to the screen: %.3f\n",
        change, median(window) / median(display), median(compositing));
    if (whole) ok = median(window) <= median(display) * 1.1;
  }
  std::printf(
      "target: the window stream costs at most the display stream's for the same change "
      "(whole: within 10 %%)\n");
  return ok ? 0 : 1;
}
