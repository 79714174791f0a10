// What the portal path costs beside the X11 path, on the same picture at 1920 x 1080: CPU per
// captured frame for a change of the whole display and for a small (50 x 20) change, and the
// latency from a one-off change to the reader holding the frame.
//
// - Portal: the real xdg-desktop-portal with our test backend (tests/portal), which publishes a
//   1920 x 1080 BGRx PipeWire stream; its buffers are copied by our stream thread, and the
//   newest picture is taken as the tick takes it. CPU: this process (both copies) and the
//   PipeWire daemon. The backend's own painting stands for the compositor's drawing and is not
//   counted, as the X server's drawing is not.
// - X11: a private headless Xorg; the X11 display stream (MIT-SHM images of the damaged rows).
//   CPU: this process and the X server while the frame is taken (the drawing is done first).
// - Latency: the real lumivane on the portal rig, outside a call with "Work outside FaceTime",
//   read by a reader of our own; from a one-off change of the whole display's colour (every
//   230 ms) to the reader holding a frame that shows it.
//
// Targets: portal CPU per full-change frame <= 1.2 x X11's; a small change <= 0.1 x a full one;
// latency median <= 40 ms, 95th percentile <= 70 ms.
//
//   portal_capture_cost [--frames N] [--changes N]

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <xcb/xcb.h>
#include <xcb/xcb_aux.h>
#include <fstream>
#include <memory>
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
using lv::bench::selfCpuSeconds;
using lv::platform::portal::PulledFrame;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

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
      const double own0 = selfCpuSeconds(), srv0 = processCpuSeconds(server.pid());
      take();
      own += selfCpuSeconds() - own0;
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
  auto backend = lv::platform::portal::PortalSessionBackend::start(
      lv::platform::portal::RestoreTokenStore());
  if (!lv::testing::eventually([&] { return backend->displays().size() == 1; }, 30s)) {
    std::fprintf(stderr, "portal_capture_cost: the portal shared no display\n");
    return false;
  }
  const auto id = backend->displays()[0].id;
  auto store = backend->attach(id);
  PulledFrame frame;
  auto take = [&] {
    const auto deadline = Clock::now() + 5s;
    do {
      store->pull(frame);
      if (frame.status != PulledFrame::Status::complete) std::this_thread::sleep_for(200us);
    } while (frame.status != PulledFrame::Status::complete && Clock::now() < deadline);
  };
  take();
  const pid_t daemon =
      pidOfProcessWithRuntime("pipewire", (rig.folder() / "runtime").string());
  for (Cost* cost : {&full, &small}) {
    const bool whole = cost == &full;
    double own = 0, srv = 0;
    for (int i = 0; i < frames; ++i) {
      const char* colour = i % 2 ? "806040" : "204060";
      const std::string command = whole ? std::string("paint 0 0 0 1920 1080 ") + colour
                                        : std::string("paint 0 640 360 50 20 ") + colour;
      const double own0 = selfCpuSeconds(), srv0 = daemon > 0 ? processCpuSeconds(daemon) : 0;
      const auto sent = Clock::now();
      rig.command(command);
      take();
      if (whole) hops.push_back(ms(Clock::now() - sent));
      own += selfCpuSeconds() - own0;
      srv += daemon > 0 ? processCpuSeconds(daemon) - srv0 : 0;
    }
    cost->ownMs = own * 1000 / frames;
    cost->serverMs = srv * 1000 / frames;
  }
  backend->detach(id);
  backend.reset();
  mainQueue.drain();
  lv::platform::bindMainQueue(nullptr);
  return true;
}

// The whole program on the rig: one-off changes, read back by a reader.
bool latency(lv::testing::PortalRig& rig, int changes, std::vector<double>& latencies,
             const char* lumivane) {
  const std::filesystem::path config = rig.folder() / "config" / "Lumivane";
  std::filesystem::create_directories(config);
  std::ofstream(config / "Lumivane.conf") << "[General]\nWorkOutsideFaceTime=true\n";
  setenv("XDG_SESSION_TYPE", "wayland", 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  lv::testing::ChildProcess app({lumivane});
  if (!app.waitForOutput("Screen cast: sharing 1 display", 30s)) {
    std::fprintf(stderr, "portal_capture_cost: lumivane shares no display:\n%s\n",
                 app.errors().c_str());
    return false;
  }
  std::string error;
  const auto never = [] { return false; };
  const auto port = lv::reader::resolvePort("RF_1280x720", 10s, never, &error);
  if (!port) return false;
  auto connection = lv::reader::FrameConnection::connectToLocalPort(*port, &error);
  if (!connection || !connection->sendIdentification(1, &error)) return false;
  std::vector<uint8_t> bytes(1280 * 720 * 2);
  // The luma of the frame's centre for a colour filling the display.
  auto centreLuma = [&] { return int(bytes[(360 * 1280 + 640) * 2]); };
  auto readFrame = [&](Clock::time_point deadline) {
    return connection->readFrame(bytes.data(), bytes.size(), deadline, never, &error) ==
           lv::reader::FrameConnection::Result::frame;
  };
  for (int i = 0; i < 15; ++i) readFrame(Clock::now() + 2s);
  for (int i = 0; i < changes; ++i) {
    const bool bright = i % 2 == 0;
    rig.command(bright ? "paint 0 0 0 1920 1080 f0f0f0" : "paint 0 0 0 1920 1080 101010");
    const auto changed = Clock::now();
    const auto deadline = changed + 2s;
    while (readFrame(deadline)) {
      if (bright ? centreLuma() > 180 : centreLuma() < 60) {
        latencies.push_back(ms(Clock::now() - changed));
        break;
      }
    }
    // Frames keep coming at 15 a second; the next change comes 230 ms after this one.
    while (Clock::now() < changed + 230ms) readFrame(changed + 230ms);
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
  if (latency(rig, changes, latencies, LUMIVANE_PATH)) {
    const double median = percentile(latencies, 0.5), p95 = percentile(latencies, 0.95);
    std::printf("latency of a one-off change to the reader (%zu changes): median %.1f ms "
                "(target <= 40) %s, 95th percentile %.1f ms (target <= 70) %s\n",
                latencies.size(), median, median <= 40 ? "ok" : "MISSED", p95,
                p95 <= 70 ? "ok" : "MISSED");
    ok = ok && median <= 40 && p95 <= 70;
  } else {
    std::printf("latency: not measured (lumivane did not serve frames on the portal rig)\n");
    ok = false;
  }
  return ok ? 0 : 1;
}
