// The whole program's costs: the real `lumivane` on a private headless Xorg (1920 x 1080) with a
// private session bus and the call-state broadcaster reporting a call, read by a reader of our
// own that decodes the frame code painted on the screen.
//
// - CPU per delivered frame, Lumivane and the X server together, for a window changing every
//   frame (the whole display) and for a small change (the code alone, 224 x 64), beside
//   `ffmpeg -f x11grab` scaling the same display to 1280 x 720 yuyv422 into a pipe at 15 fps,
//   measured in the same run. The X server's work for drawing the changes is measured alone
//   and taken off both. Beside it, Lumivane's thread switches (voluntary and not, from
//   /proc/PID/task/*/status) and heap allocations (a counting allocator loaded into it) per
//   frame.
// - Latency from a screen change to the reader holding the whole frame (median, 95th
//   percentile), from the painting time carried in the frame code: with the window painted 30
//   times a second, and with a one-off change every 230 ms.
// - One 1280 x 800 window changing whole every frame, shared on its own (the preference
//   PreferredWindow names it), beside the display path on the same window: CPU per frame,
//   Lumivane and the X server, and the latency, from the code painted inside the window and read
//   where the window's own frame has it.
// - Lumivane, lumivane-reader --output /dev/null and the X server together per frame, the reader
//   taking the frames in shared memory beside over TCP (--tcp), for both changes, beside ffmpeg.
// - Lumivane's CPU per frame outside a call (the idle picture) with one reader; and with one and
//   two lumivane-readers in shared memory.
// - Lumivane's CPU with no reader connected, while the screen keeps changing.
// - With --minutes N: resident memory of Lumivane over N minutes, after one minute of warm-up,
//   with one stalled reader (connected, never reading) and one fast reader, sampled every 10 s.
//
// Targets: CPU per frame <= 0.40 x ffmpeg's (changing window), <= 0.08 x (small change); with
// lumivane-reader in shared memory <= 0.35 x (changing window), <= 0.03 x (small change); outside
// a call with one reader in shared memory <= 0.05 ms per frame, each more <= 0.02 ms; a shared
// window at most the display path's CPU per frame on the same window; at most 6 thread switches and
// 10 allocations per frame (small change); latency median / 95th percentile <= 25 / 45 ms (painted
// 30 times a second) and <= 40 / 70 ms (one-off change); <= 0.3 ms per frame outside a call; <=
// 0.01 % of a core with no reader; resident memory within 5 MB over ten minutes with a stalled
// reader.
//
//   app_bench [--seconds S] [--idle-seconds S] [--minutes N] [--only outside]
//
// --only outside measures only outside a call: the idle picture to one reader, to one and two
// lumivane-readers in shared memory and to one over TCP.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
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
#include "platform/x11/window_text.h"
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

enum class Change { full, small, window };
const char* nameOf(Change change) {
  switch (change) {
    case Change::full:
      return "changing window";
    case Change::small:
      return "small change";
    case Change::window:
      return "1280 x 800 window";
  }
  return "";
}

// The window shared on its own: 1280 x 800, changing whole every frame, at the same place on the
// display for the display path beside it. The preference names the shared one's title; the
// display path's window has another, so that the display is shared while it is open.
enum class Shared { display, window };
constexpr int kWindowX = 200, kWindowY = 100, kWindowWidth = 1280, kWindowHeight = 800;
const char kWindowClass[] = "LumivaneDemo";
const char kSharedTitle[] = "Lumivane bench: shared window";
const char kDisplayPathTitle[] = "Lumivane bench: display path";

std::string sharedWindowIdentity() {
  return lv::platform::x11::encodeWindowIdentity({kWindowClass, kWindowClass, kSharedTitle});
}

// Paints an animated window from a thread of its own: 30 times a second, more often than
// frames are taken, so that every frame sees a change; or every `period`.
class Workload {
 public:
  Workload(const std::string& display, Change change,
           std::chrono::milliseconds period = std::chrono::milliseconds(33),
           Shared shared = Shared::display)
      : mClient(display), mShared(shared) {
    AnimatedWindow::Geometry geometry;
    if (change == Change::full) {
      geometry = {0, 0, kWidth, kHeight, 48, 72, 24};
      mWindow = std::make_unique<AnimatedWindow>(mClient, geometry, AnimatedWindow::Content::flip);
    } else if (change == Change::window) {
      geometry = {kWindowX, kWindowY, kWindowWidth, kWindowHeight, 48, 72, 24};
      mWindow = std::make_unique<AnimatedWindow>(mClient, geometry, AnimatedWindow::Content::flip);
      nameAndList(shared == Shared::window ? kSharedTitle : kDisplayPathTitle);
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
    mThread = std::thread([this, period] {
      auto next = Clock::now();
      while (!mStop) {
        mWindow->paint();
        next += period;
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~Workload() {
    mStop = true;
    mThread.join();
    if (mListed) {
      xcb_delete_property(mClient.connection(), mClient.root(), atom("_NET_CLIENT_LIST"));
      mClient.sync();
    }
  }
  // Where the code lands in a frame at the application's starting zoom: a shared window is
  // scaled into the frame at its own size, as a display is.
  lv::demo::CodePlacement placement() const {
    const auto& g = mWindow->geometry();
    if (mShared == Shared::window) {
      return lv::demo::placeCode(g.width, g.height, g.codeX, g.codeY, g.cell, 95, 1280, 720);
    }
    return lv::demo::placeCode(kWidth, kHeight, g.x + g.codeX, g.y + g.codeY, g.cell, 95, 1280,
                               720);
  }

 private:
  xcb_atom_t atom(const char* name) {
    xcb_connection_t* c = mClient.connection();
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : XCB_NONE;
    std::free(reply);
    return value;
  }
  // The title (WM_NAME and _NET_WM_NAME; AnimatedWindow sets the class), and the window in the
  // session's window list, which a window manager keeps: this bench runs none, so that the
  // display path's figures stay those of the other lines.
  void nameAndList(const std::string& title) {
    xcb_connection_t* c = mClient.connection();
    const xcb_window_t window = mWindow->window();
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        uint32_t(title.size()), title.data());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_NAME"), atom("UTF8_STRING"),
                        8, uint32_t(title.size()), title.data());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, mClient.root(), atom("_NET_CLIENT_LIST"),
                        XCB_ATOM_WINDOW, 32, 1, &window);
    mClient.sync();
    mListed = true;
  }

  lv::testing::XClient mClient;
  const Shared mShared;
  bool mListed = false;
  std::unique_ptr<AnimatedWindow> mWindow;
  std::atomic<bool> mStop{false};
  std::thread mThread;
};

using Cost = lv::bench::FrameCost;

// Thread switches of a process's live threads so far, voluntary and not.
long threadSwitches(pid_t pid) {
  long switches = 0;
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        switches += std::stol(line.substr(line.find(':') + 1));
      }
    }
  }
  return switches;
}

// The count of the allocator loaded into Lumivane, in a file both map.
class SharedAllocationCount {
 public:
  explicit SharedAllocationCount(const std::filesystem::path& path) : mPath(path) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (ftruncate(fd, sizeof(uint64_t)) == 0) {
      void* shared = mmap(nullptr, sizeof(uint64_t), PROT_READ, MAP_SHARED, fd, 0);
      if (shared != MAP_FAILED) mCount = static_cast<const std::atomic<uint64_t>*>(shared);
    }
    close(fd);
  }
  bool isMapped() const { return mCount != nullptr; }
  uint64_t value() const { return mCount ? mCount->load() : 0; }
  const std::filesystem::path& path() const { return mPath; }

 private:
  std::filesystem::path mPath;
  const std::atomic<uint64_t>* mCount = nullptr;
};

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
    // The window shared on its own is found by this at each start of sharing while it is open;
    // the display is shared while it is not. Quoted: the identity holds ';'.
    std::filesystem::create_directories(mHome / "config" / "Lumivane");
    std::ofstream(mHome / "config" / "Lumivane" / "Lumivane.conf")
        << "[General]\nPreferredWindow=\"" << sharedWindowIdentity() << "\"\n";
    setenv("XDG_STATE_HOME", (mHome / "state").c_str(), 1);
    mCallState = std::make_unique<lv::testing::ChildProcess>(
        std::vector<std::string>{LUMIVANE_CALLSTATE_PATH, "serve", "--state", "1"});
    if (!mCallState->waitForOutput("serving")) return "the call-state broadcaster did not start";
    // Lumivane counts its allocations into a file this process reads.
    mAllocations = std::make_unique<SharedAllocationCount>(mHome / "allocations");
    if (mAllocations->isMapped()) {
      setenv("LD_PRELOAD", LUMIVANE_ALLOCATION_PRELOAD, 1);
      setenv("LUMIVANE_ALLOCATION_COUNT_FILE", mAllocations->path().c_str(), 1);
    }
    mApp = std::make_unique<lv::testing::ChildProcess>(std::vector<std::string>{LUMIVANE_PATH});
    unsetenv("LD_PRELOAD");
    unsetenv("LUMIVANE_ALLOCATION_COUNT_FILE");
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
    double switchesPerFrame = 0;
    double allocationsPerFrame = 0;
    double appMsPerFrame = 0;  // Lumivane alone
  };
  // With the window painted every `period`.
  std::optional<Ours> ours(Change change, double workload,
                           std::chrono::milliseconds period = std::chrono::milliseconds(33),
                           Shared shared = Shared::display) {
    Workload painter(mServer.display(), change, period, shared);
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
    const long switches0 = threadSwitches(mAppPid);
    const uint64_t allocations0 = mAllocations->value();
    const auto t0 = Clock::now();
    sleepSeconds(mSeconds);
    const double elapsed = secondsSince(t0);
    const double app = lv::bench::processCpuTickSeconds(mAppPid) - app0;
    const double server = lv::bench::processCpuSeconds(mServer.pid()) - server0;
    const long switches = threadSwitches(mAppPid) - switches0;
    const uint64_t allocations = mAllocations->value() - allocations0;
    Ours result;
    result.figures = meter.figures();
    meter.stop();
    const double frames = std::max<double>(1, double(result.figures.frames));
    result.cost = lv::bench::frameCost(app, server, frames, frames, workload, elapsed);
    result.switchesPerFrame = double(switches) / frames;
    result.allocationsPerFrame = double(allocations) / frames;
    result.appMsPerFrame = app * 1000 / frames;
    sleepSeconds(0.5);  // the last reader gone: capture stopped
    return result;
  }

  // Outside a call: the idle picture to one reader, while the screen changes.
  std::optional<Ours> outsideACall() {
    setCallState(false);
    auto result = ours(Change::small, 0);
    setCallState(true);
    return result;
  }
  void setCallState(bool inACall) {
    mCallState->write(inACall ? "set 1\n" : "set 6\n");
    sleepSeconds(0.5);
  }

  // With `count` lumivane-reader processes writing to /dev/null, in shared memory or over TCP:
  // Lumivane's, the readers' and the X server's CPU per frame, the frames counted by the
  // readers (their rate over the time connected), the CPU from the run times of the live
  // threads. Nothing when a reader did not connect as asked.
  struct WithReaders {
    Cost cost;             // Lumivane, the readers and the X server
    double appMs = 0;      // Lumivane alone, per frame
    double readersMs = 0;  // the readers, per frame
  };
  std::optional<WithReaders> withReaders(std::optional<Change> change, double workload,
                                         size_t count, bool tcp) {
    std::optional<Workload> painter;
    if (change) painter.emplace(mServer.display(), *change);
    std::vector<std::unique_ptr<lv::testing::ChildProcess>> readers;
    for (size_t i = 0; i < count; ++i) {
      std::vector<std::string> arguments = {LUMIVANE_READER_PATH, "--output", "/dev/null",
                                            "--seconds", std::to_string(mSeconds + 1.5)};
      if (tcp) arguments.push_back("--tcp");
      readers.push_back(std::make_unique<lv::testing::ChildProcess>(arguments));
    }
    for (auto& reader : readers) {
      const char* connected = tcp ? "connected, identified" : "connected in shared memory";
      if (!reader->waitForErrors(connected, 20s)) {
        std::fprintf(stderr, "app_bench: a reader did not connect %s: %s\n",
                     tcp ? "over TCP" : "in shared memory", reader->errors().c_str());
        return std::nullopt;
      }
    }
    sleepSeconds(1.0);  // capture started, first full frame sent
    double readers0 = 0;
    // Nanosecond run times of the live threads: a tick (10 ms) is more than what a reader in
    // shared memory spends in a whole measurement outside a call.
    for (auto& reader : readers) readers0 += lv::bench::processCpuSeconds(reader->pid());
    const double app0 = lv::bench::processCpuSeconds(mAppPid);
    const double server0 = lv::bench::processCpuSeconds(mServer.pid());
    const auto t0 = Clock::now();
    sleepSeconds(mSeconds);
    const double elapsed = secondsSince(t0);
    const double app = lv::bench::processCpuSeconds(mAppPid) - app0;
    const double server = lv::bench::processCpuSeconds(mServer.pid()) - server0;
    double readersCpu = -readers0;
    for (auto& reader : readers) readersCpu += lv::bench::processCpuSeconds(reader->pid());
    // The rate of the slowest reader counts.
    double rate = 1e9;
    for (auto& reader : readers) {
      reader->waitForExit(20s);
      const std::string said = reader->errors();
      const size_t at = said.find(" frames per second)");
      const size_t open = said.rfind('(', at);
      if (at == std::string::npos || open == std::string::npos) return std::nullopt;
      rate = std::min(rate, std::atof(said.c_str() + open + 1));
    }
    const double frames = std::max(1.0, rate * elapsed);
    WithReaders result;
    result.cost = lv::bench::frameCost(app + readersCpu, server, frames, frames, workload, elapsed);
    result.appMs = app * 1000 / frames;
    result.readersMs = readersCpu * 1000 / frames;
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
  std::unique_ptr<SharedAllocationCount> mAllocations;
  uint16_t mPort = 0;
  pid_t mAppPid = -1;
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5, idleSeconds = 30, minutes = 0;
  bool onlyOutside = false;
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
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc &&
               std::strcmp(argv[i + 1], "outside") == 0) {
      onlyOutside = true;
      ++i;
    } else {
      std::fprintf(stderr,
                   "usage: app_bench [--seconds S] [--idle-seconds S] [--minutes N] "
                   "[--only outside]\n");
      return 2;
    }
  }

  Bench bench(seconds);
  // The run's seconds per frame, for figures per second taken per frame.
  const auto secondsPerFrame = [seconds](double frames) { return seconds / std::max(1.0, frames); };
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
  const auto line = [](const std::string& label, double value, const char* unit, double target,
                       bool ok) {
    std::printf("%-44s %9.2f %-29s target <= %-6g %s\n", label.c_str(), value, unit, target,
                ok ? "ok" : "OVER");
    return ok;
  };
  struct Latency {
    double median, p95;
  };
  const auto latency = [&](const std::string& what, const lv::demo::StreamMeter::Figures& f,
                           Latency target) {
    bool ok = line("latency median, " + what + " (ms)", f.medianMs, "", target.median,
                   f.medianMs <= target.median);
    ok = line("latency 95th percentile, " + what + " (ms)", f.p95Ms, "", target.p95,
              f.p95Ms <= target.p95) &&
         ok;
    std::printf("%-44s %9.1f fps, %llu screen changes seen\n", "  delivered", f.framesPerSecond,
                static_cast<unsigned long long>(f.changes));
    return ok;
  };
  for (Change change : {Change::full, Change::small}) {
    if (onlyOutside) break;
    const double workload = bench.workloadServerPerSecond(change);
    const auto ours = bench.ours(change, workload);
    if (!ours) return 1;
    const Cost theirs = bench.ffmpeg(change, workload);
    const double factor = change == Change::full ? 0.40 : 0.08;
    const double target = factor * theirs.cpuPerFrameMs;
    const bool cpuOk = ours->cost.cpuPerFrameMs <= target;
    const std::string label = std::string("CPU per frame, ") + nameOf(change) + " (ms)";
    std::printf("%-44s %9.2f %9.2f %9.2f %7.0f %9.2f %9.2f  (%.2f x ffmpeg) %s\n", label.c_str(),
                ours->cost.cpuPerFrameMs, ours->cost.ownMs, ours->cost.serverMs, ours->cost.frames,
                theirs.cpuPerFrameMs, target, ours->cost.cpuPerFrameMs / theirs.cpuPerFrameMs,
                cpuOk ? "ok" : "OVER");
    ok = cpuOk && ok;
    {
      // The X server's own share, the drawing of the changes taken off both (per frame: the
      // drawing per second over each one's frame rate).
      const double ourServer =
          ours->cost.serverMs - workload * 1000 * secondsPerFrame(ours->cost.frames);
      const double theirServer = theirs.serverMs - workload * 1000 * secondsPerFrame(theirs.frames);
      std::printf(
          "%-44s %9.2f %9s %9s %7s %9.2f  (%.2f x ffmpeg's)%s\n",
          "  X server per frame, drawing taken off", ourServer, "", "", "", theirServer,
          ourServer / theirServer,
          change == Change::full
              ? (ourServer <= 1.2 * theirServer ? " target <= 1.2 x ok" : " target <= 1.2 x OVER")
              : "");
    }
    // The program's own reader beside it, in shared memory and over TCP.
    for (const bool tcp : {false, true}) {
      const auto read = bench.withReaders(change, workload, 1, tcp);
      const std::string what =
          std::string("  with lumivane-reader, ") + (tcp ? "over TCP" : "in shared memory");
      if (!read) {
        std::printf("%-44s not measured\n", what.c_str());
        if (!tcp) ok = false;
        continue;
      }
      const double sharedFactor = change == Change::full ? 0.35 : 0.03;
      const double ratio = read->cost.cpuPerFrameMs / theirs.cpuPerFrameMs;
      std::printf(
          "%-44s %9.2f %9.2f %9.2f %7.0f %9.2f  (%.2f x ffmpeg; lumivane %.2f, reader %.2f)",
          what.c_str(), read->cost.cpuPerFrameMs, read->cost.ownMs, read->cost.serverMs,
          read->cost.frames, theirs.cpuPerFrameMs, ratio, read->appMs, read->readersMs);
      if (tcp) {
        std::printf("\n");
      } else {
        const bool readOk = ratio <= sharedFactor;
        std::printf(" target <= %.2f x %s\n", sharedFactor, readOk ? "ok" : "OVER");
        ok = readOk && ok;
      }
    }
    const bool small = change == Change::small;
    const std::string name = nameOf(change);
    // Their targets are the small change's; the changing window's are shown beside them.
    if (small) {
      ok = line("  thread switches per frame, " + name, ours->switchesPerFrame, "", 6,
                ours->switchesPerFrame <= 6) &&
           ok;
      ok = line("  allocations per frame, " + name, ours->allocationsPerFrame, "", 10,
                ours->allocationsPerFrame <= 10) &&
           ok;
    } else {
      std::printf("%-44s %9.2f\n", ("  thread switches per frame, " + name).c_str(),
                  ours->switchesPerFrame);
      std::printf("%-44s %9.2f\n", ("  allocations per frame, " + name).c_str(),
                  ours->allocationsPerFrame);
    }
    ok = latency(name, ours->figures, {25, 45}) && ok;
  }
  if (!onlyOutside) {
    // One window shared on its own, beside the display path on the same window (the same
    // changed area), the drawing taken off both.
    std::printf("shared %d x %d window changing every frame, beside the display path on it\n",
                kWindowWidth, kWindowHeight);
    const double workload = bench.workloadServerPerSecond(Change::window);
    const auto period = std::chrono::milliseconds(33);
    const auto window = bench.ours(Change::window, workload, period, Shared::window);
    const auto display = bench.ours(Change::window, workload, period, Shared::display);
    if (!window || !display) return 1;
    // The code is read where the window's own frame has it: none seen, the window was not the
    // picture.
    if (window->figures.changes == 0) {
      std::printf("%-44s not measured: the window's frame code is not in the frames (not shared)\n",
                  "CPU per frame, shared window (ms)");
      ok = false;
    } else {
      const double target = display->cost.cpuPerFrameMs;
      const bool windowOk = window->cost.cpuPerFrameMs <= target;
      std::printf("%-44s %9.2f %9.2f %9.2f %7.0f %9s %9.2f  (%.2f x the display path) %s\n",
                  "CPU per frame, shared window (ms)", window->cost.cpuPerFrameMs,
                  window->cost.ownMs, window->cost.serverMs, window->cost.frames, "", target,
                  window->cost.cpuPerFrameMs / target, windowOk ? "ok" : "OVER");
      ok = windowOk && ok;
    }
    std::printf("%-44s %9.2f %9.2f %9.2f %7.0f\n", "  display path, the same window (ms)",
                display->cost.cpuPerFrameMs, display->cost.ownMs, display->cost.serverMs,
                display->cost.frames);
    for (const auto& [what, figures] : {std::pair{"shared window", window->figures},
                                        std::pair{"display path", display->figures}}) {
      std::printf("%-44s %9.1f %9.1f    %.1f fps, %llu screen changes seen\n",
                  (std::string("  latency median / 95th, ") + what + " (ms)").c_str(),
                  figures.medianMs, figures.p95Ms, figures.framesPerSecond,
                  static_cast<unsigned long long>(figures.changes));
    }
  }
  if (!onlyOutside) {
    const auto oneOff = bench.ours(Change::small, 0, std::chrono::milliseconds(230));
    if (!oneOff) return 1;
    ok = latency("one-off change every 230 ms", oneOff->figures, {40, 70}) && ok;
  }
  {
    const auto idle = bench.outsideACall();
    if (!idle) return 1;
    ok = line("CPU per frame outside a call, one reader (ms)", idle->appMsPerFrame,
              "(lumivane alone)", 0.3, idle->appMsPerFrame <= 0.3) &&
         ok;
    std::printf("%-44s %9.2f switches, %.2f allocations per frame\n", "", idle->switchesPerFrame,
                idle->allocationsPerFrame);
    // The program's own readers in shared memory, one and two, beside one over TCP.
    bench.setCallState(false);
    const auto one = bench.withReaders(Change::small, 0, 1, false);
    const auto two = bench.withReaders(Change::small, 0, 2, false);
    const auto overTcp = bench.withReaders(Change::small, 0, 1, true);
    bench.setCallState(true);
    // Three decimals: these figures are a few hundredths of a millisecond.
    const auto fine = [](const char* label, double value, const std::string& unit, double target) {
      const bool within = value <= target;
      std::printf("%-44s %9.3f %-28s target <= %-6g %s\n", label, value, unit.c_str(), target,
                  within ? "ok" : "OVER");
      return within;
    };
    if (one) {
      char unit[64];
      std::snprintf(unit, sizeof(unit), "(lumivane; reader %.3f)", one->readersMs);
      ok = fine("  one lumivane-reader in shared memory (ms)", one->appMs, unit, 0.05) && ok;
    } else {
      std::printf("%-44s not measured\n", "  one lumivane-reader in shared memory");
      ok = false;
    }
    if (one && two) {
      ok = fine("  each more in shared memory (ms)", two->appMs - one->appMs, "(lumivane)", 0.02) &&
           ok;
    }
    if (overTcp) {
      std::printf("%-44s %9.3f (lumivane; reader %.3f)\n", "  one lumivane-reader over TCP (ms)",
                  overTcp->appMs, overTcp->readersMs);
    }
  }
  if (onlyOutside) return ok ? 0 : 1;
  double appPerSecond = 0;
  bench.workloadServerPerSecond(Change::small, &appPerSecond, idleSeconds);
  const bool idleOk = appPerSecond * 100 <= 0.01;
  std::printf("%-44s %9.4f %% of a core over %.0f s          %-14s %s\n",
              "CPU with no reader, screen changing", appPerSecond * 100, idleSeconds,
              "target <= 0.01 %", idleOk ? "ok" : "OVER");
  return ok && idleOk ? 0 : 1;
}
