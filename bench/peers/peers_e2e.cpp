// End-to-end figures of the frame server, each printed beside its limit:
//   1. frames per second, CPU and page faults per frame delivered to 1, 4 and 8 local readers
//      (the readers are lumivane-reader processes, so their own CPU is not counted), and each
//      reader beyond the first beside the kernel's plain sends to as many readers; then the same
//      readers taking the frames in shared memory beside over TCP (they find the server through
//      its port announcement: run it inside scripts/test-session.sh);
//   2. the time from submission to the last byte of the frame at 1 and 8 readers, beside plain
//      loopback sends to as many;
//   3. what the server holds with one stalled reader beside a fast one;
//   4. a same-user reader's wait for its first frame after a burst of another user's connections
//      (as root, which runs the burst as the user nobody).
//
//   peers_e2e [--seconds S] [--only delivery|latency|stalled|burst]   (default 4 s per
//   measurement, every figure)

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LVRemoteFrame/LVRemoteFrameSink.h"
#include "platform/dispatch/main_queue.h"
#include "platform/dispatch/thread_executor.h"
#include "platform/system/realtime.h"
#include "platform/video/frame_block_pool.h"

extern char** environ;

namespace {

using lv::platform::PixelBuffer;
using lv::platform::PixelBufferRef;
using Clock = std::chrono::steady_clock;

constexpr unsigned kWidth = 1280;
constexpr unsigned kHeight = 720;
constexpr size_t kFrameBytes = size_t(kWidth) * kHeight * 2;
constexpr double kTickRate = 15;
constexpr uint64_t kTickPeriod = uint64_t(1e9 / kTickRate);

std::FILE* gResults = stdout;  // the figures; the sink's log lines go elsewhere

void report(const char* format, ...) __attribute__((format(printf, 1, 2)));
void report(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(gResults, format, arguments);
  va_end(arguments);
  std::fflush(gResults);
}

// Frames of the size the application sends. Made beforehand and used in turn, or, as the
// renderer makes them, written anew for every frame into a block from a pool or a fresh one.
class FrameSource {
 public:
  enum class Blocks { madeBeforehand, fromPool, freshEachFrame };

  explicit FrameSource(Blocks blocks = Blocks::madeBeforehand)
      : mBlocks(blocks),
        mPool(kWidth, kHeight, lv::platform::kPixelFormatYUVS, kWidth * 2),
        mPattern(kFrameBytes) {
    for (size_t at = 0; at < kFrameBytes; ++at) mPattern[at] = uint8_t(at * 7);
    if (blocks != Blocks::madeBeforehand) return;
    for (int i = 0; i < 4; ++i)
      mBuffers.push_back(written(PixelBuffer::Bytes(new uint8_t[kFrameBytes])));
  }
  PixelBuffer* next() {
    switch (mBlocks) {
      case Blocks::madeBeforehand:
        return mBuffers[mNext++ % mBuffers.size()].get();
      case Blocks::fromPool: {
        const lv::platform::FrameBlockPool::Block block = mPool.take();
        std::memcpy(block.bytes, mPattern.data(), kFrameBytes);
        mCurrent = mPool.wrap(block, ++mFrameNumber);
        return mCurrent.get();
      }
      case Blocks::freshEachFrame:
        mCurrent = written(PixelBuffer::Bytes(new uint8_t[kFrameBytes]));
        return mCurrent.get();
    }
    return nullptr;
  }

 private:
  PixelBufferRef written(PixelBuffer::Bytes bytes) {
    std::memcpy(bytes.get(), mPattern.data(), kFrameBytes);
    PixelBuffer* buffer = nullptr;
    PixelBuffer::createWithBytes(kWidth, kHeight, lv::platform::kPixelFormatYUVS, bytes, kWidth * 2,
                                 &buffer);
    return PixelBufferRef::adopt(buffer);
  }

  const Blocks mBlocks;
  lv::platform::FrameBlockPool mPool;
  uint64_t mFrameNumber = lv::platform::FrameBlockPool::kNoFrame;
  std::vector<uint8_t> mPattern;
  std::vector<PixelBufferRef> mBuffers;
  PixelBufferRef mCurrent;  // the renderer's newest frame
  size_t mNext = 0;
};

// CPU time of this process so far: in user space, and in the system on its behalf (which for
// loopback TCP includes the delivery into the readers' sockets).
struct CpuTime {
  double user = 0;
  double system = 0;
  double pageFaults = 0;  // minor and major: each a page the process touched for the first time
  CpuTime operator-(const CpuTime& other) const {
    return {user - other.user, system - other.system, pageFaults - other.pageFaults};
  }
};

CpuTime cpuTime() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return {double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) / 1e6,
          double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) / 1e6,
          double(usage.ru_minflt + usage.ru_majflt)};
}

size_t residentBytes() {
  long pages = 0, resident = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return size_t(resident) * size_t(sysconf(_SC_PAGESIZE));
}

// Submits at the clock's rate for `seconds`; returns the rate achieved.
double submitAtClockRate(LVRemoteFrameSink& sink, FrameSource& frames, double seconds,
                         uint64_t* ticks) {
  *ticks = uint64_t(seconds * kTickRate);
  const uint64_t start = lv::platform::monotonicNow();
  uint64_t deadline = start;
  uint64_t last = start;
  for (uint64_t tick = 0; tick < *ticks; ++tick) {
    lv::platform::waitUntil(deadline);
    last = lv::platform::monotonicNow();
    sink.submitLatestPixelBuffer(frames.next());
    deadline += kTickPeriod;
  }
  return double(*ticks - 1) / (double(last - start) / 1e9);
}

// A lumivane-reader process that reads and discards frames until told to stop: from `port`
// over TCP, or, with port 0, from the server it finds through the port announcement (in shared
// memory where offered, unless `extra` says --tcp).
class ReaderProcess {
 public:
  ReaderProcess(uint16_t port, std::vector<std::string> extra = {}) {
    int errors[2];
    if (pipe(errors) != 0) return;
    std::vector<std::string> arguments = {LUMIVANE_READER_PATH, "--output", "/dev/null"};
    if (port != 0) {
      arguments.insert(arguments.end(), {"--port", std::to_string(port)});
    } else {
      arguments.insert(arguments.end(), {"--stream", "RF_1280x720"});
    }
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, errors[1], 2);
    posix_spawn_file_actions_addclose(&actions, errors[0]);
    posix_spawn(&mPid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(errors[1]);
    mErrors = errors[0];
  }
  ~ReaderProcess() {
    if (mPid > 0) {
      kill(mPid, SIGKILL);
      waitpid(mPid, nullptr, 0);
    }
    if (mErrors >= 0) close(mErrors);
  }

  // Stops the reader and returns the number of frames it received.
  uint64_t stop() {
    kill(mPid, SIGTERM);
    std::string text;
    char chunk[512];
    ssize_t count;
    while ((count = read(mErrors, chunk, sizeof(chunk))) > 0) text.append(chunk, size_t(count));
    waitpid(mPid, nullptr, 0);
    mPid = -1;
    unsigned long long frames = 0;
    const size_t at = text.find("received ");
    if (at != std::string::npos) std::sscanf(text.c_str() + at, "received %llu", &frames);
    return frames;
  }

 private:
  pid_t mPid = -1;
  int mErrors = -1;
};

// A reader in this process that notes when the last byte of each frame has arrived.
class TimingReader {
 public:
  explicit TimingReader(uint16_t port, int receiveBuffer = 0, bool reads = true) {
    mFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) {
      setsockopt(mFd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(mFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return;
    const uint8_t identification[4] = {1, 0, 0, 0};
    (void)!send(mFd, identification, 4, MSG_NOSIGNAL);
    if (reads) mThread = std::thread([this] { run(); });
  }
  ~TimingReader() {
    mStop = true;
    if (mThread.joinable()) mThread.join();
    close(mFd);
  }
  std::vector<uint64_t> arrivals() {
    std::lock_guard lock(mMutex);
    return mArrivals;
  }

 private:
  void run() {
    std::vector<uint8_t> frame(kFrameBytes);
    size_t received = 0;
    while (!mStop) {
      pollfd readable{mFd, POLLIN, 0};
      if (poll(&readable, 1, 50) <= 0) continue;
      const ssize_t count = recv(mFd, frame.data() + received, kFrameBytes - received, 0);
      if (count <= 0) return;
      received += size_t(count);
      if (received == kFrameBytes) {
        const uint64_t now = lv::platform::monotonicNow();
        std::lock_guard lock(mMutex);
        mArrivals.push_back(now);
        received = 0;
      }
    }
  }
  int mFd = -1;
  std::atomic<bool> mStop{false};
  std::mutex mMutex;
  std::vector<uint64_t> mArrivals;
  std::thread mThread;
};

bool waitForPeers(LVRemoteFrameSink& sink, size_t count) {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    const auto state = sink.stateForTesting();
    size_t identified = 0;
    for (const auto& peer : state.peers) identified += !peer.label.empty();
    // Readers in shared memory count once they have said hello.
    if (state.readers() == count && identified + state.sharedMemoryReaders == count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, size_t(fraction * double(values.size())))];
}

// A socket listening on a free loopback port; `address` is set to where it listens.
int listenOnLoopback(sockaddr_in& address) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  address = sockaddr_in{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  listen(listener, 1);
  return listener;
}

// Sending one frame over plain loopback connections to `readers` reading threads, one sending
// thread per connection, all started together: the floor of the latency, measured on this
// machine now, under its present load.
double plainLoopbackFrameMilliseconds(size_t readers) {
  struct Connection {
    int server = -1;
    int client = -1;
  };
  std::vector<Connection> connections(readers);
  for (auto& connection : connections) {
    sockaddr_in address{};
    const int listener = listenOnLoopback(address);
    connection.client = socket(AF_INET, SOCK_STREAM, 0);
    connect(connection.client, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    connection.server = accept(listener, nullptr, nullptr);
    close(listener);
  }
  constexpr int kRounds = 30;
  const std::vector<uint8_t> frame(kFrameBytes, 0x42);
  std::barrier roundStart(std::ptrdiff_t(2 * readers + 1)),
      roundEnd(std::ptrdiff_t(2 * readers + 1));
  std::vector<std::thread> threads;
  for (auto& connection : connections) {
    threads.emplace_back([&, fd = connection.server] {
      for (int round = 0; round < kRounds; ++round) {
        roundStart.arrive_and_wait();
        for (size_t sent = 0; sent < kFrameBytes;) {
          const ssize_t count = send(fd, frame.data() + sent, kFrameBytes - sent, 0);
          if (count <= 0) break;
          sent += size_t(count);
        }
        roundEnd.arrive_and_wait();
      }
    });
    threads.emplace_back([&, fd = connection.client] {
      std::vector<uint8_t> into(kFrameBytes);
      for (int round = 0; round < kRounds; ++round) {
        roundStart.arrive_and_wait();
        for (size_t received = 0; received < kFrameBytes;) {
          const ssize_t count = recv(fd, into.data() + received, kFrameBytes - received, 0);
          if (count <= 0) break;
          received += size_t(count);
        }
        roundEnd.arrive_and_wait();
      }
    });
  }
  std::vector<double> times;
  for (int round = 0; round < kRounds; ++round) {
    roundStart.arrive_and_wait();
    const uint64_t start = lv::platform::monotonicNow();
    roundEnd.arrive_and_wait();
    times.push_back(double(lv::platform::monotonicNow() - start) / 1e6);
  }
  for (auto& thread : threads) thread.join();
  for (auto& connection : connections) {
    close(connection.server);
    close(connection.client);
  }
  return median(times);
}

// The system's own CPU cost per frame of sending frames over loopback to `readers` reader
// processes, one sending thread per connection, all sending each frame at once as the server's
// threads do: what the server costs at the least.
double plainSendCpuPerFrameMs(FrameSource& frames, size_t readers) {
  // The same readers as the server's: lumivane-reader processes.
  sockaddr_in address{};
  const int listener = listenOnLoopback(address);
  listen(listener, int(readers));
  std::vector<std::unique_ptr<ReaderProcess>> readerProcesses;
  std::vector<int> servers;
  for (size_t i = 0; i < readers; ++i) {
    readerProcesses.push_back(std::make_unique<ReaderProcess>(ntohs(address.sin_port)));
    servers.push_back(accept(listener, nullptr, nullptr));
  }
  close(listener);
  constexpr int kFrames = 30;
  std::barrier frameStart(std::ptrdiff_t(readers + 1));
  std::vector<std::thread> senders;
  std::vector<double> used(readers);
  const uint8_t* bytes = nullptr;
  for (size_t i = 0; i < readers; ++i) {
    senders.emplace_back([&, i] {
      timespec start{}, end{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
      for (int frame = 0; frame < kFrames; ++frame) {
        frameStart.arrive_and_wait();
        for (size_t sent = 0; sent < kFrameBytes;) {
          const ssize_t count = send(servers[i], bytes + sent, kFrameBytes - sent, MSG_NOSIGNAL);
          if (count <= 0) break;
          sent += size_t(count);
        }
      }
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
      used[i] = double(end.tv_sec - start.tv_sec) * 1e3 + double(end.tv_nsec - start.tv_nsec) / 1e6;
    });
  }
  for (int frame = 0; frame < kFrames; ++frame) {
    bytes = frames.next()->baseAddress();
    frameStart.arrive_and_wait();
    std::this_thread::sleep_for(std::chrono::nanoseconds(kTickPeriod));
  }
  for (auto& sender : senders) sender.join();
  for (int server : servers) close(server);
  double total = 0;
  for (double each : used) total += each;
  return total / kFrames;
}

struct Delivery {
  size_t readers;
  CpuTime perFrameMs;
  double slowestReaderFps;
  double submittedFps;
  double pageFaultsPerFrame;
  double total() const { return perFrameMs.user + perFrameMs.system; }
};

enum class Transport { tcpByPort, sharedMemory, tcpFound };

Delivery measureDelivery(size_t readerCount, double seconds, FrameSource& frames,
                         Transport transport = Transport::tcpByPort) {
  auto sink = LVRemoteFrameSink::initWithFrameSize({kWidth, kHeight});
  const uint16_t port = sink->stateForTesting().port;
  std::vector<std::unique_ptr<ReaderProcess>> readers;
  for (size_t i = 0; i < readerCount; ++i) {
    readers.push_back(
        transport == Transport::tcpByPort
            ? std::make_unique<ReaderProcess>(port)
            : std::make_unique<ReaderProcess>(0, transport == Transport::tcpFound
                                                     ? std::vector<std::string>{"--tcp"}
                                                     : std::vector<std::string>{}));
  }
  if (!waitForPeers(*sink, readerCount)) report("  (not all readers connected)\n");
  // A few frames first, so that what is made once (the pool's blocks) is not counted.
  uint64_t warmUpTicks = 0, ticks = 0;
  submitAtClockRate(*sink, frames, 0.5, &warmUpTicks);

  const CpuTime before = cpuTime();
  const double rate = submitAtClockRate(*sink, frames, seconds, &ticks);
  // Let the last frame reach the readers before they stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const CpuTime used = cpuTime() - before;

  double slowest = 1e9;
  for (auto& reader : readers) {
    slowest = std::min(slowest, double(reader->stop()) / (double(ticks + warmUpTicks) / rate));
  }
  sink.reset();
  const double perFrame = 1000 / double(ticks);
  return {readerCount,
          {used.user * perFrame, used.system * perFrame},
          slowest,
          rate,
          used.pageFaults / double(ticks)};
}

// The same readers in shared memory and over TCP, in turn, with frames made beforehand (the
// server copies each once into a block of its own) and, as the renderer makes them, written
// into the frame-block pool's memory files (which go out as they are).
void sharedMemoryDelivery(double seconds) {
  if (!std::getenv("XDG_RUNTIME_DIR") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    report(
        "  shared memory: not measured (no runtime folder or bus: run inside "
        "scripts/test-session.sh)\n");
    return;
  }
  report(
      "  server CPU per frame, shared memory beside TCP (ms; both found through the port "
      "announcement):\n");
  for (const auto blocks : {FrameSource::Blocks::madeBeforehand, FrameSource::Blocks::fromPool}) {
    const bool pooled = blocks == FrameSource::Blocks::fromPool;
    std::vector<Delivery> shared, tcp;
    for (size_t readers : {1, 4, 8}) {
      FrameSource sharedFrames(blocks), tcpFrames(blocks);
      shared.push_back(measureDelivery(readers, seconds, sharedFrames, Transport::sharedMemory));
      tcp.push_back(measureDelivery(readers, seconds, tcpFrames, Transport::tcpFound));
    }
    report("    %-28s", pooled ? "frames in the pool's blocks" : "frames made beforehand");
    for (size_t i = 0; i < shared.size(); ++i) {
      report("  %zu: %.3f vs %.3f (%.2f x)", shared[i].readers, shared[i].total(), tcp[i].total(),
             shared[i].total() / tcp[i].total());
    }
    report(
        "\n    %-28s  each reader beyond the first %.3f ms in shared memory (8 readers), "
        "%.3f ms over TCP; slowest shared reader %.1f frames/s\n",
        "", (shared[2].total() - shared[0].total()) / 7, (tcp[2].total() - tcp[0].total()) / 7,
        std::min(
            {shared[0].slowestReaderFps, shared[1].slowestReaderFps, shared[2].slowestReaderFps}));
  }
}

void deliveryFigures(double seconds) {
  FrameSource frames;
  report("Delivery at the clock's rate (%.0f frames per second, %.0f s each):\n", kTickRate,
         seconds);
  // The kernel's own cost of a frame to 1, 4 and 8 readers, sent as the server sends them,
  // measured before and after the server's figures to even out the machine's drift.
  const auto plainCosts = [&] {
    std::vector<double> costs;
    for (size_t readers : {1, 4, 8}) costs.push_back(plainSendCpuPerFrameMs(frames, readers));
    return costs;
  };
  const std::vector<double> plainBefore = plainCosts();
  std::vector<Delivery> results;
  for (size_t readers : {1, 4, 8}) results.push_back(measureDelivery(readers, seconds, frames));
  const std::vector<double> plainAfter = plainCosts();
  std::vector<double> plain;
  for (size_t i = 0; i < plainBefore.size(); ++i)
    plain.push_back((plainBefore[i] + plainAfter[i]) / 2);
  const Delivery& one = results[0];
  for (const auto& result : results) {
    report(
        "  %zu reader%s: slowest reader %.1f frames/s (limit: the submission rate, %.1f "
        "frames/s)\n",
        result.readers, result.readers == 1 ? " " : "s", result.slowestReaderFps,
        result.submittedFps);
    report("             server CPU per frame %.3f ms, page faults per frame %.1f%s\n",
           result.total(), result.pageFaultsPerFrame, result.readers == 1 ? " (limit 5)" : "");
    if (result.readers > 1) {
      const size_t at = result.readers == 4 ? 1 : 2;
      const double perExtra = (result.total() - one.total()) / double(result.readers - 1);
      const double plainPerExtra = (plain[at] - plain[0]) / double(result.readers - 1);
      report(
          "             each reader beyond the first %.3f ms = %.2f x the kernel's plain send of "
          "a frame to one more reader, %.3f ms, sent the same way (limit 1.15 x)\n",
          perExtra, perExtra / plainPerExtra, plainPerExtra);
    }
  }
  // Page faults with the frames made as the renderer makes them.
  FrameSource pooled(FrameSource::Blocks::fromPool), fresh(FrameSource::Blocks::freshEachFrame);
  const double pooledFaults = measureDelivery(1, seconds, pooled).pageFaultsPerFrame;
  const double freshFaults = measureDelivery(1, seconds, fresh).pageFaultsPerFrame;
  report(
      "  1 reader, each frame written anew: page faults per frame %.1f with the frame-block "
      "pool (limit 5), %.1f with a fresh block per frame\n",
      pooledFaults, freshFaults);
  report(
      "  plain loopback sends of a frame, CPU of the sending threads: %.3f ms to one reader, "
      "%.3f ms to 4, %.3f ms to 8 (means of before and after)\n",
      plain[0], plain[1], plain[2]);
  sharedMemoryDelivery(seconds);
}

void latencyFigures(double seconds) {
  FrameSource frames;
  report("Submission to the last byte at a reader:\n");
  for (size_t readerCount : {1, 8}) {
    auto sink = LVRemoteFrameSink::initWithFrameSize({kWidth, kHeight});
    const uint16_t port = sink->stateForTesting().port;
    std::vector<std::unique_ptr<TimingReader>> readers;
    for (size_t i = 0; i < readerCount; ++i)
      readers.push_back(std::make_unique<TimingReader>(port));
    waitForPeers(*sink, readerCount);
    std::vector<uint64_t> submitted;
    uint64_t deadline = lv::platform::monotonicNow();
    for (uint64_t tick = 0; tick < uint64_t(seconds * kTickRate); ++tick) {
      lv::platform::waitUntil(deadline);
      submitted.push_back(lv::platform::monotonicNow());
      sink->submitLatestPixelBuffer(frames.next());
      deadline += kTickPeriod;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Every frame reaches every reader here (each is fast): the n-th arrival is the n-th frame.
    std::vector<double> latencies;
    for (size_t frame = 0; frame < submitted.size(); ++frame) {
      uint64_t last = 0;
      bool complete = true;
      for (auto& reader : readers) {
        const auto arrivals = reader->arrivals();
        if (frame >= arrivals.size()) {
          complete = false;
          break;
        }
        last = std::max(last, arrivals[frame]);
      }
      if (complete) latencies.push_back(double(last - submitted[frame]) / 1e6);
    }
    readers.clear();
    sink.reset();
    report(
        "  %zu reader%s: median %.2f ms, 95th percentile %.2f ms over %zu frames (limit: "
        "median %s; one frame over plain loopback connections to as many readers here, a "
        "thread for each: %.2f ms)\n",
        readerCount, readerCount == 1 ? " " : "s", median(latencies), percentile(latencies, 0.95),
        latencies.size(), readerCount == 8 ? "at most 4 ms" : "under 5 ms",
        plainLoopbackFrameMilliseconds(readerCount));
  }
}

// From a reader's connect to the last byte of its first frame, the sink submitting a frame as
// soon as the reader has become its peer (the clock would at its next tick). `extraPeers` is set
// to the peers beside the reader.
double connectToFirstFrameMs(LVRemoteFrameSink& sink, FrameSource& frames, uint16_t port,
                             size_t* extraPeers) {
  const uint64_t start = lv::platform::monotonicNow();
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return -1;
  const uint8_t identification[4] = {1, 0, 0, 0};
  (void)!send(fd, identification, 4, MSG_NOSIGNAL);
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (sink.stateForTesting().peers.empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  sink.submitLatestPixelBuffer(frames.next());
  std::vector<uint8_t> frame(kFrameBytes);
  size_t received = 0;
  while (received < kFrameBytes) {
    const ssize_t count = recv(fd, frame.data() + received, kFrameBytes - received, 0);
    if (count <= 0) break;
    received += size_t(count);
  }
  const double elapsed = double(lv::platform::monotonicNow() - start) / 1e6;
  *extraPeers = sink.stateForTesting().peers.size() - 1;
  close(fd);
  while (!sink.stateForTesting().peers.empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return received == kFrameBytes ? elapsed : -1;
}

// Another user's process doing connect(); close() `rounds` times as fast as it can, started when
// told through `go`; it tells how long the burst took through `done`.
pid_t startBurstOfAnotherUser(uint16_t port, int rounds, int go, int done) {
  const pid_t child = fork();
  if (child != 0) return child;
  if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
  char start;
  if (read(go, &start, 1) != 1) _exit(2);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timespec begin{}, end{};
  clock_gettime(CLOCK_MONOTONIC, &begin);
  for (int round = 0; round < rounds; ++round) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    close(fd);
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  const double seconds =
      double(end.tv_sec - begin.tv_sec) + double(end.tv_nsec - begin.tv_nsec) / 1e9;
  _exit(write(done, &seconds, sizeof(seconds)) == sizeof(seconds) ? 0 : 3);
}

void burstFigures() {
  constexpr int kRounds = 3000;
  report("A same-user reader after a burst of %d connect-close rounds of another user:\n", kRounds);
  if (geteuid() != 0) {
    report("  not measured: it takes root to run the burst as another user\n");
    return;
  }
  FrameSource frames;
  auto sink = LVRemoteFrameSink::initWithFrameSize({kWidth, kHeight});
  const uint16_t port = sink->stateForTesting().port;
  std::vector<double> quiet, afterBurst, burstSeconds;
  size_t mostExtraPeers = 0, extra = 0;
  for (int round = 0; round < 5; ++round) {
    quiet.push_back(connectToFirstFrameMs(*sink, frames, port, &extra));
    mostExtraPeers = std::max(mostExtraPeers, extra);
  }
  // The reader connects while the burst runs, and once it is over (all of it queued ahead).
  std::vector<double> duringBurst;
  for (int round = 0; round < 10; ++round) {
    const bool during = round % 2 == 0;
    int go[2], done[2];
    if (pipe(go) != 0 || pipe(done) != 0) return;
    const pid_t child = startBurstOfAnotherUser(port, kRounds, go[0], done[1]);
    (void)!write(go[1], "g", 1);
    double seconds = 0;
    if (during) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      duringBurst.push_back(connectToFirstFrameMs(*sink, frames, port, &extra));
    }
    if (read(done[0], &seconds, sizeof(seconds)) == sizeof(seconds)) {
      burstSeconds.push_back(seconds);
    }
    if (!during) afterBurst.push_back(connectToFirstFrameMs(*sink, frames, port, &extra));
    mostExtraPeers = std::max(mostExtraPeers, extra);
    waitpid(child, nullptr, 0);
    for (int fd : {go[0], go[1], done[0], done[1]}) close(fd);
  }
  sink.reset();
  report(
      "  connect to the last byte of the first frame (limit 100 ms): during the burst median "
      "%.2f ms, worst %.2f ms; right after it median %.2f ms, worst %.2f ms; %.2f ms without "
      "a burst\n",
      median(duringBurst), percentile(duringBurst, 1.0), median(afterBurst),
      percentile(afterBurst, 1.0), median(quiet));
  report(
      "  the burst took %.3f s (median of %zu); connections of the other user that became "
      "peers: %zu (limit 0)\n",
      median(burstSeconds), burstSeconds.size(), mostExtraPeers);
}

void stalledReaderFigures(double seconds) {
  FrameSource frames;
  auto sink = LVRemoteFrameSink::initWithFrameSize({kWidth, kHeight});
  const uint16_t port = sink->stateForTesting().port;
  TimingReader fast(port);
  TimingReader stalled(port, 4096, /*reads=*/false);
  waitForPeers(*sink, 2);

  // Four times the clock's rate, to press harder than the application ever does.
  const size_t residentBefore = residentBytes();
  size_t mostHeldForStalled = 0, mostHeldInAll = 0, mostPendingForFast = 0;
  const uint64_t ticks = uint64_t(seconds * kTickRate * 4);
  uint64_t deadline = lv::platform::monotonicNow();
  for (uint64_t tick = 0; tick < ticks; ++tick) {
    lv::platform::waitUntil(deadline);
    sink->submitLatestPixelBuffer(frames.next());
    const auto state = sink->stateForTesting();
    // A connection holds the frames of its pending writes; the sink the newest frame for a
    // skipped peer, and the queued buffer.
    const size_t shared = (state.holdsNewestFrame ? 1 : 0) + (state.hasQueuedBuffer ? 1 : 0);
    mostHeldForStalled = std::max(mostHeldForStalled,
                                  state.peers[1].pendingWrites + (state.holdsNewestFrame ? 1 : 0));
    mostPendingForFast = std::max(mostPendingForFast, state.peers[0].pendingWrites);
    mostHeldInAll = std::max(mostHeldInAll,
                             state.peers[0].pendingWrites + state.peers[1].pendingWrites + shared);
    deadline += kTickPeriod / 4;
  }
  const double residentGrowth = double(residentBytes()) - double(residentBefore);
  const double fastFps = double(fast.arrivals().size()) / seconds;
  sink.reset();
  report("One stalled reader beside a fast one (%.0f frames submitted per second):\n",
         kTickRate * 4);
  report("  frames held for the stalled connection: at most %zu (limit 2)\n", mostHeldForStalled);
  report("  frames held by the server in all: at most %zu (limit 2 per connection = 4)\n",
         mostHeldInAll);
  report("  writes pending for the fast connection: at most %zu\n", mostPendingForFast);
  report("  resident memory growth: %.1f MB (limit: 2 frames per connection = %.1f MB)\n",
         residentGrowth / 1e6, 4.0 * double(kFrameBytes) / 1e6);
  report("  fast reader: %.1f frames/s (limit: the submission rate, %.1f frames/s)\n", fastFps,
         kTickRate * 4);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 4;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--seconds" && i + 1 < argc) {
      seconds = std::max(1.0, std::atof(argv[++i]));
    } else if (std::string(argv[i]) == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else {
      std::fprintf(stderr,
                   "Usage: peers_e2e [--seconds S] [--only delivery|latency|stalled|burst]\n");
      return 2;
    }
  }
  // The figures keep standard output; the sink's log lines go to /dev/null.
  gResults = fdopen(dup(STDOUT_FILENO), "w");
  if (!std::freopen("/dev/null", "w", stdout)) return 1;
  signal(SIGPIPE, SIG_IGN);

  lv::platform::ThreadExecutor mainThread;
  lv::platform::bindMainQueue(&mainThread);
  const auto wanted = [&](const char* name) { return only.empty() || only == name; };
  if (wanted("delivery")) deliveryFigures(seconds);
  if (wanted("latency")) latencyFigures(seconds);
  if (wanted("stalled")) stalledReaderFigures(seconds);
  if (wanted("burst")) burstFigures();
  mainThread.drain();
  lv::platform::bindMainQueue(nullptr);
  return 0;
}
