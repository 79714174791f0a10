// What the portal path costs beside the X11 path, on the same picture at 1920 x 1080: CPU per
// captured frame for a change of the whole display and for a small (50 x 20) change, and the
// latency from a one-off change to the reader holding the frame.
//
// - Portal: the real xdg-desktop-portal with our test backend (tests/portal), which publishes a
//   1920 x 1080 BGRx PipeWire stream; our stream thread lends the newest buffer to the frame
//   store, from which the pull copies what changed. CPU: this process (the copy) and the
//   PipeWire daemon. The backend's own painting stands for the compositor's drawing and is not
//   counted, as the X server's drawing is not.
// - X11: a private headless Xorg; the X11 display stream (MIT-SHM images of the damaged rows).
//   CPU: the pulls (this process) and the X server while the frame is taken (the drawing is
//   done first).
// - Latency: the real lumivane on the portal rig, outside a call with "Live Outside Calls",
//   read by a reader of our own; from a one-off change of the whole display's colour (every
//   230 ms, in no step with the frames) to the reader holding a frame that shows it. (The X11
//   path's is bench/app's.)
//
// Targets: portal CPU per full-change frame <= 1.2 x X11's; a small change <= 0.1 x a full one;
// latency median <= 40 ms, 95th percentile <= 70 ms.
//
//   portal_capture_cost [--frames N] [--changes N]

#include <sys/resource.h>
#include <unistd.h>

#include <xcb/xcb.h>
#include <xcb/xcb_aux.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame_connection.h"
#include "platform/dispatch/main_queue.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/dispatch/thread_executor.h"
#include "platform/display/display_stream.h"
#include "platform/portal/portal_session_backend.h"
#include "platform/x11/x11_backend.h"
#include "port_resolver.h"
#include "private_x_server.h"
#include "process_cpu.h"
#include "support/child_process.h"
#include "support/portal_rig.h"
#include "support/wait.h"
#include "x_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using lv::bench::processCpuSeconds;
using lv::platform::portal::PulledFrame;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// CPU of this process's threads of that name (the PipeWire loop's), in seconds.
double namedThreadsCpuSeconds(const std::string& name) {
  double total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string command;
    std::getline(comm, command);
    if (command != name) continue;
    std::ifstream schedstat(task.path() / "schedstat");
    double runNs = 0;
    schedstat >> runNs;
    total += runNs / 1e9;
  }
  return total;
}

struct Cost {
  double ownMs = 0;     // this process, per frame
  double serverMs = 0;  // the X server or the PipeWire daemon, per frame
  double total() const { return ownMs + serverMs; }
};

void say(const char* what, const Cost& cost) {
  std::printf("%-34s %7.3f ms per frame (this process %.3f, server %.3f)\n", what, cost.total(),
              cost.ownMs, cost.serverMs);
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5))];
}

// The X11 path: change, then take the frame, as often as asked.
bool x11Cost(int frames, Cost& full, Cost& small) {
  lv::testing::PrivateXServer server;
  if (!server.isRunning() || !server.isXorg()) {
    std::fprintf(stderr, "portal_capture_cost: the X11 path needs Xorg with the dummy driver\n");
    return false;
  }
  lv::testing::XClient client(server.display());
  const xcb_window_t window = client.createWindow(0, 0, 1920, 1080, 0x204060);
  client.mapWindow(window);
  auto source = lv::platform::x11::connectDisplayStreamSource(server.display());
  auto services = lv::platform::x11::connectDisplayServices(server.display());
  if (!source || !services) return false;
  auto stream = source->createDisplayStream(services->mainDisplay(), {false});
  if (!stream) return false;
  lv::platform::DisplayStreamFrame frame;
  auto take = [&] {
    const auto deadline = Clock::now() + 5s;
    do {
      stream->copyNewestFrame(frame);
    } while (frame.status != lv::platform::DisplayStreamFrameStatus::frameComplete &&
             Clock::now() < deadline);
  };
  std::this_thread::sleep_for(300ms);
  take();
  for (Cost* cost : {&full, &small}) {
    const bool whole = cost == &full;
    double own = 0, srv = 0;
    for (int i = 0; i < frames; ++i) {
      const uint32_t colour = i % 2 ? 0x806040 : 0x204060;
      if (whole) {
        client.fill(window, 0, 0, 1920, 1080, colour);
      } else {
        client.fill(window, 640, 360, 50, 20, colour);
      }
      xcb_aux_sync(client.connection());
      std::this_thread::sleep_for(5ms);  // the drawing done, and counted against nobody
      const double own0 = threadCpuSeconds(), srv0 = processCpuSeconds(server.pid());
      take();
      own += threadCpuSeconds() - own0;
      srv += processCpuSeconds(server.pid()) - srv0;
    }
    cost->ownMs = own * 1000 / frames;
    cost->serverMs = srv * 1000 / frames;
  }
  return true;
}

pid_t pidOfProcessWithRuntime(const std::string& name, const std::string& runtime) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string command;
    std::getline(comm, command);
    if (command != name) continue;
    std::ifstream environment(entry.path() / "environ");
    std::string all((std::istreambuf_iterator<char>(environment)), {});
    if (all.find("XDG_RUNTIME_DIR=" + runtime) != std::string::npos) return pid_t(std::stol(pid));
  }
  return -1;
}

// The portal path on the rig: paint through the backend, then take the newest picture.
bool portalCost(lv::testing::PortalRig& rig, int frames, Cost& full, Cost& small,
                std::vector<double>& hops) {
  lv::platform::startSharedWorkerPool();
  lv::platform::ThreadExecutor mainQueue;
  lv::platform::bindMainQueue(&mainQueue);
  auto backend =
      lv::platform::portal::PortalSessionBackend::start(lv::platform::portal::RestoreTokenStore());
  if (!lv::testing::eventually([&] { return backend->displays().size() == 1; }, 30s)) {
    std::fprintf(stderr, "portal_capture_cost: the portal shared no display\n");
    return false;
  }
  const auto id = backend->displays()[0].id;
  auto store = backend->attach(id);
  PulledFrame frame;
  // The pulls' own CPU only: the waiting between them is the bench's.
  double pulling = 0;
  auto take = [&] {
    const auto deadline = Clock::now() + 5s;
    do {
      const double before = threadCpuSeconds();
      store->pull(frame);
      pulling += threadCpuSeconds() - before;
      if (frame.status != PulledFrame::Status::complete) std::this_thread::sleep_for(200us);
    } while (frame.status != PulledFrame::Status::complete && Clock::now() < deadline);
  };
  take();
  const pid_t daemon = pidOfProcessWithRuntime("pipewire", (rig.folder() / "runtime").string());
  for (Cost* cost : {&full, &small}) {
    const bool whole = cost == &full;
    double own = 0, srv = 0;
    for (int i = 0; i < frames; ++i) {
      const char* colour = i % 2 ? "806040" : "204060";
      const std::string command = whole ? std::string("paint 0 0 0 1920 1080 ") + colour
                                        : std::string("paint 0 640 360 50 20 ") + colour;
      const double stream0 = namedThreadsCpuSeconds("lv-pipewire");
      const double srv0 = daemon > 0 ? processCpuSeconds(daemon) : 0;
      pulling = 0;
      const auto sent = Clock::now();
      rig.command(command);
      take();
      if (whole) hops.push_back(ms(Clock::now() - sent));
      own += namedThreadsCpuSeconds("lv-pipewire") - stream0 + pulling;
      srv += daemon > 0 ? processCpuSeconds(daemon) - srv0 : 0;
    }
    cost->ownMs = own * 1000 / frames;
    cost->serverMs = srv * 1000 / frames;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("(faults so far %ld)\n", usage.ru_minflt);
  }
  backend->detach(id);
  backend.reset();
  mainQueue.drain();
  lv::platform::bindMainQueue(nullptr);
  return true;
}

// The whole program, read back by a reader of our own: one-off changes of the whole display's
// colour every 230 ms, at times that keep no step with the frames, and the time until the reader
// holds a frame that shows each.
bool latency(const std::function<void(bool bright)>& change, int changes,
             std::vector<double>& latencies, const char* lumivane, const std::string& label) {
  lv::testing::ChildProcess app({lumivane});
  if (!app.waitForOutput("Listening on port", 30s)) {
    std::fprintf(stderr, "portal_capture_cost: lumivane (%s) did not start:\n%s\n", label.c_str(),
                 app.errors().c_str());
    return false;
  }
  std::string error;
  const auto never = [] { return false; };
  const auto port = lv::reader::resolvePort("RF_1280x720", 10s, never, &error);
  if (!port) return false;
  auto connection = lv::reader::FrameConnection::connectToLocalPort(*port, &error);
  if (!connection || !connection->sendIdentification(1, &error)) return false;

  // The reader keeps reading on a thread of its own; each frame's centre luma and arrival.
  struct Seen {
    Clock::time_point at;
    int luma;
  };
  std::mutex mutex;
  std::vector<Seen> seen;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::vector<uint8_t> bytes(1280 * 720 * 2);
    while (!stop) {
      const auto result = connection->readFrame(
          bytes.data(), bytes.size(), Clock::now() + 1s, [&] { return stop.load(); }, &error);
      if (result != lv::reader::FrameConnection::Result::frame) continue;
      std::lock_guard lock(mutex);
      seen.push_back(Seen{Clock::now(), int(bytes[(360 * 1280 + 640) * 2])});
    }
  });
  std::this_thread::sleep_for(1500ms);
  std::vector<Clock::time_point> times;
  auto next = Clock::now();
  for (int i = 0; i < changes; ++i) {
    change(i % 2 == 0);
    times.push_back(Clock::now());
    next += 230ms;
    std::this_thread::sleep_until(next);
  }
  std::this_thread::sleep_for(500ms);
  stop = true;
  reader.join();
  for (int i = 0; i < changes; ++i) {
    const bool bright = i % 2 == 0;
    for (const Seen& frame : seen) {
      if (frame.at < times[i]) continue;
      if (i + 1 < changes && frame.at >= times[i + 1]) break;
      if (bright ? frame.luma > 180 : frame.luma < 60) {
        latencies.push_back(ms(frame.at - times[i]));
        break;
      }
    }
  }
  if (latencies.size() < size_t(changes) * 9 / 10) {
    std::fprintf(stderr, "portal_capture_cost: %s: only %zu of %d changes reached the reader\n",
                 label.c_str(), latencies.size(), changes);
  }
  return !latencies.empty();
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 60, changes = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--frames") == 0) frames = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--changes") == 0) changes = std::atoi(argv[i + 1]);
  }
  Cost x11Full, x11Small, portalFull, portalSmall;
  std::vector<double> hops, latencies;
  const bool x11 = x11Cost(frames, x11Full, x11Small);
  // One rig for the whole run: the process keeps its first session bus.
  lv::testing::PortalRig rig({{"--stream", "1920x1080@0,0/BGRx"}, true});
  if (!rig.problem().empty()) {
    std::fprintf(stderr, "portal_capture_cost: %s\n", rig.problem().c_str());
    return 1;
  }
  const bool portal = portalCost(rig, frames, portalFull, portalSmall, hops);
  if (x11) {
    say("X11, whole display changed", x11Full);
    say("X11, 50 x 20 changed", x11Small);
  }
  if (portal) {
    say("portal, whole display changed", portalFull);
    say("portal, 50 x 20 changed", portalSmall);
    std::printf("portal, change to picture in the store: median %.1f ms, 95th %.1f ms\n",
                percentile(hops, 0.5), percentile(hops, 0.95));
  }
  bool ok = true;
  if (x11 && portal) {
    const double ratio = portalFull.total() / x11Full.total();
    std::printf("portal / X11, whole display: %.2f x (target <= 1.2) %s\n", ratio,
                ratio <= 1.2 ? "ok" : "MISSED");
    ok = ok && ratio <= 1.2;
  }
  if (portal) {
    const double ratio = portalSmall.total() / portalFull.total();
    std::printf("portal, small / whole change: %.3f x (target <= 0.1) %s\n", ratio,
                ratio <= 0.1 ? "ok" : "MISSED");
    ok = ok && ratio <= 0.1;
  }
  // The whole program outside a call ("Live Outside Calls"); bench/app measures the X11 path.
  const std::filesystem::path config = rig.folder() / "config" / "Lumivane";
  std::filesystem::create_directories(config);
  std::ofstream(config / "Lumivane.conf") << "[General]\nWorkOutsideFaceTime=true\n";
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  auto report = [](const char* what, const std::vector<double>& values) {
    const double median = percentile(values, 0.5), p95 = percentile(values, 0.95);
    std::printf(
        "%s (%zu changes): median %.1f ms (target <= 40) %s, 95th percentile %.1f ms "
        "(target <= 70) %s\n",
        what, values.size(), median, median <= 40 ? "ok" : "MISSED", p95,
        p95 <= 70 ? "ok" : "MISSED");
    return median <= 40 && p95 <= 70;
  };
  setenv("XDG_SESSION_TYPE", "wayland", 1);
  if (latency(
          [&](bool bright) {
            rig.command(bright ? "paint 0 0 0 1920 1080 f0f0f0" : "paint 0 0 0 1920 1080 101010");
          },
          changes, latencies, LUMIVANE_PATH, "portal")) {
    ok = report("portal, latency of a one-off change to the reader", latencies) && ok;
  } else {
    std::printf("portal, latency: not measured (lumivane served no frames on the portal rig)\n");
    ok = false;
  }
  return ok ? 0 : 1;
}
