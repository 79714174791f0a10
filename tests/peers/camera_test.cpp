// lumivane-reader as a PipeWire camera, against the real daemons of the test session (or of the
// test's own, where a test stops and starts them) and the library's frame server in this process.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spa/param/video/raw.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "camera.h"
#include "pipewire_camera.h"
#include "support/child_process.h"
#include "support/frames.h"
#include "support/pipewire_consumer.h"
#include "support/private_bus.h"
#include "support/private_pipewire.h"
#include "support/served_stream.h"
#include "support/wait.h"

namespace {

using lv::testing::ChildProcess;
using lv::testing::eventually;
using lv::testing::numberedFrameBytes;
using lv::testing::PipeWireConsumer;
using lv::testing::pipeWireNodesNamed;
using lv::testing::PrivatePipeWire;
using lv::testing::runProgram;
using lv::testing::ServedStream;
using namespace std::chrono_literals;

// Evaluated while the globals are initialized, ahead of the tests, so that the programs they start
// later inherit the private bus too.
const bool kPrivateBus = (lv::testing::usePrivateSessionBusForAllTests(), true);

// The path comes from a macro set at build time, so the tests run the reader of that build and do
// not search PATH.
const std::string kReader = LUMIVANE_READER_PATH;

// A camera name of this test alone, since the tests share the session's daemon.
std::string uniqueCameraName() {
  // GoogleTest sets the current test before it constructs the fixture, so this already works in a
  // member initializer. The process id keeps apart test programs that run at the same time.
  return std::string("Test ") + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
         " " + std::to_string(getpid());
}

// Serves frames in this process and runs the reader as a child that publishes them as a camera.
// The member order matters: nodeName is computed from cameraName, which must be initialized first.
struct PipeWireCamera : ServedStream {
  std::string cameraName = uniqueCameraName();
  std::string nodeName = lv::reader::pipeWireNodeName(cameraName);

  // A fatal failure in SetUp makes GoogleTest skip the test body, so without a daemon a test ends
  // here with a clear message and not in a later timeout.
  void SetUp() override {
    ServedStream::SetUp();
    if (!std::getenv("LUMIVANE_PIPEWIRE")) {
      GTEST_FAIL() << "no PipeWire daemon: run the tests inside scripts/test-session.sh";
    }
  }

  // Returns only once the reader has reported its camera as published, so a caller can look up the
  // node or attach a consumer right away. The wait is an EXPECT because a fatal assertion cannot
  // be used in a function that returns a value.
  std::unique_ptr<ChildProcess> startReader(std::vector<std::string> extra = {}) {
    std::vector<std::string> command = {kReader, "--stream", streamName(), "--pipewire",
                                        cameraName};
    command.insert(command.end(), extra.begin(), extra.end());
    auto reader = std::make_unique<ChildProcess>(command);
    EXPECT_TRUE(reader->waitForErrors("published the PipeWire camera")) << reader->errors();
    return reader;
  }

  // What a consumer received, the dark picture numbered 0.
  std::vector<PipeWireConsumer::Frame> framesOf(PipeWireConsumer& consumer) {
    // The dark picture carries no number of its own, but numberOf still reads some value from its
    // bytes. Mapping that value to 0 lets the tests demand numbers that never fall, from the dark
    // start into the live frames.
    const uint64_t dark = lv::testing::numberOf(lv::reader::darkFrame(width, height));
    auto frames = consumer.frames();
    for (auto& frame : frames) {
      if (frame.number == dark) frame.number = 0;
    }
    return frames;
  }

  // A consumer asking for the stream's own format, judging every frame against the test
  // frames (and the dark picture before them).
  std::unique_ptr<PipeWireConsumer> consume(uint32_t format = SPA_VIDEO_FORMAT_YUY2,
                                            unsigned consumerWidth = 0) {
    // The size and the dark picture are captured by value, so the check does not depend on the
    // fixture's members, which a later serve may change.
    const unsigned w = width, h = height;
    const auto dark = lv::reader::darkFrame(w, h);
    // A consumerWidth of 0 means the stream's own width. Only the requested format changes with
    // it; the check goes on expecting the stream's real size.
    return std::make_unique<PipeWireConsumer>(
        nodeName, format, consumerWidth ? consumerWidth : w, h,
        [w, h, dark](const uint8_t* bytes, size_t size) {
          // YUY2 takes two bytes per pixel, so 64x48 makes 6144 bytes. The size has to be checked
          // first because the comparisons below read that many bytes.
          if (size != size_t(w) * h * 2) return false;
          if (std::equal(dark.begin(), dark.end(), bytes)) return true;
          // The number found in the frame is used to build the whole picture again. A frame mixed
          // from two pictures therefore fails, even if its number is readable.
          const auto expected = numberedFrameBytes(lv::testing::numberOf(bytes), w, h);
          return std::equal(expected.begin(), expected.end(), bytes);
        });
  }
};

TEST_F(PipeWireCamera, PublishesACameraNodeThatCallProgramsList) {
  serve(64, 48);
  auto reader = startReader();
  const auto nodes = pipeWireNodesNamed(nodeName);
  // Fatal, because nodes.front() below needs an element.
  ASSERT_EQ(nodes.size(), 1u);
  const auto& properties = nodes.front();
  EXPECT_EQ(properties.at("media.class"), "Video/Source");
  EXPECT_EQ(properties.at("media.role"), "Camera");
  EXPECT_EQ(properties.at("node.description"), cameraName);
  EXPECT_THAT(reader->errors(), ::testing::HasSubstr("YUY2 64x48 at 15/1"));

  // The name is lowercased and its spaces become hyphens: "Test Publishes... 4321" gives
  // "lumivane-camera-test-publishes...-4321".
  EXPECT_EQ(nodeName, "lumivane-camera-test-publishesacameranodethatcallprogramslist-" +
                          std::to_string(getpid()));
  EXPECT_EQ(lv::reader::pipeWireNodeName("Lumivane"), "lumivane-camera");  // the default
  // SIGTERM is an orderly end for the reader: it exits with 0 and is not killed by the signal.
  reader->signal(SIGTERM);
  EXPECT_EQ(reader->waitForExit(), 0);
}

TEST_F(PipeWireCamera, ReadsFromTheServerOnlyWhileAConsumerStreams) {
  // 66 ms between frames is about 15 frames a second, the rate the reader announces for its
  // camera.
  serve(1280, 720, 66ms);  // at the application's pace
  auto reader = startReader();
  // Nobody uses the camera: the server sees no reader.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(peerCount(), 0u);

  // The second round shows that the reader joins the server again after it has left once.
  for (int round = 0; round < 2; ++round) {
    auto consumer = consume();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return peerCount() == 1; })) << round;
    const auto joined = std::chrono::steady_clock::now() - start;
    ::testing::Test::RecordProperty(
        "msToPeer" + std::to_string(round),
        int(std::chrono::duration_cast<std::chrono::milliseconds>(joined).count()));
    ASSERT_TRUE(eventually([&] { return consumer->frameCount() >= 20; }, 20s)) << round;
    EXPECT_EQ(peerCount(), 1u);  // exactly one

    const auto frames = framesOf(*consumer);
    size_t live = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_TRUE(frames[i].asExpected) << "frame " << i << " is not one the server sent";
      // 1280 x 720 pixels of two bytes are 1843200 bytes, and one row is 1280 x 2 = 2560.
      EXPECT_EQ(frames[i].size, 1843200u);
      EXPECT_EQ(frames[i].stride, 2560);
      if (i == 0) continue;
      EXPECT_GE(frames[i].number, frames[i - 1].number) << "out of order";
      // Counts changes between neighbours, since a repeated frame is allowed. The numbers 0, 0, 1,
      // 2, 2 would count as 2 live frames.
      if (frames[i].number != frames[i - 1].number) ++live;
    }
    EXPECT_GE(live, 5u);  // new frames, not only repeats (their share is the benchmark's)

    // The consumer stops: the reader leaves the server.
    consumer.reset();
    // Taken after the consumer's destructor has returned, so the recorded time covers the reader's
    // leaving and not the consumer's own shutdown.
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return peerCount() == 0; })) << round;
    ::testing::Test::RecordProperty("msToLeave" + std::to_string(round),
                                    int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - stopped)
                                            .count()));
  }
  EXPECT_TRUE(reader->isRunning());
}

TEST_F(PipeWireCamera, AServerRestartShowsTheLastFrameUntilLiveFramesComeBack) {
  serve(64, 48, 66ms);
  // With --keep-running the reader survives the loss of its server, and the short find timeout
  // makes it report and repeat its search during the outage of two seconds.
  auto reader = startReader({"--keep-running", "--find-timeout", "1"});
  auto consumer = consume();
  ASSERT_TRUE(eventually([&] { return consumer->frameCount() >= 10; }, 20s));
  quit();  // the application quits ...
  // Read after quit, when the server sends no more. Frame numbers go on rising in the second
  // serve, so this value separates frames from before and after the outage.
  const uint64_t lastSent = lastNumber;
  const size_t before = consumer->frameCount();
  std::this_thread::sleep_for(2s);
  const size_t during = consumer->frameCount() - before;
  serve(64, 48, 66ms);  // ... and comes back
  ASSERT_TRUE(eventually(
      [&] {
        const auto frames = consumer->frames();
        // More than five numbers past the last one means that live frames are flowing again, not
        // just that a single one slipped through. The check for an empty list protects back().
        return !frames.empty() && frames.back().number > lastSent + 5;
      },
      20s));

  const auto frames = framesOf(*consumer);
  // Every frame is whole and one the server sent; the camera never stopped: the producer's
  // sequence has no hole, and the outage of 2 s (30 periods) was filled with repeats.
  bool sawRepeatOfLast = false;
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_TRUE(frames[i].asExpected) << i;
    EXPECT_TRUE(frames[i].hasSequence) << i;
    if (i > 0) {
      // The sequence counts what the camera produced, the number what the server sent. A repeat
      // raises the first and keeps the second, so only the sequence can show a lost frame.
      EXPECT_EQ(frames[i].sequence, frames[i - 1].sequence + 1) << "a frame went missing at " << i;
      EXPECT_GE(frames[i].number, frames[i - 1].number) << i;
      // Repeats above lastSent belong to the time after the restart and do not count here.
      sawRepeatOfLast |= frames[i].number == frames[i - 1].number && frames[i].number <= lastSent;
    }
  }
  EXPECT_TRUE(sawRepeatOfLast);
  // Adds the reader's output once if a check so far has failed, and not at each frame.
  if (HasFailure()) ADD_FAILURE() << "the reader said:\n" << reader->errors();
  // Two seconds at 15 frames a second are 30 frames; half of them is enough, so a busy machine
  // does not fail the test.
  EXPECT_GE(during, 15u) << "the camera stalled while the server was away";
  EXPECT_THAT(reader->errors(), ::testing::HasSubstr("looking for it again"));
}

// A picture that stays is sent again as the same block: the camera shows it again without
// writing it anew, and once the picture changes no buffer shows the old one any more.
TEST_F(PipeWireCamera, AStillPictureInSharedMemoryIsShownAgainAndThenReplaced) {
  width = 64;
  height = 48;
  sink = LVRemoteFrameSink::initWithFrameSize({double(width), double(height)});
  std::atomic<uint64_t> showing{1};
  pumping = true;
  pump = std::thread([&] {
    uint64_t number = 0;
    lv::platform::PixelBufferRef frame;
    while (pumping) {
      if (showing != number) {
        number = showing;
        frame = lv::testing::numberedFrame(number, width, height);
      }
      sink->submitLatestPixelBuffer(frame.get());
      std::this_thread::sleep_for(20ms);
    }
  });
  auto reader = startReader();
  auto consumer = consume();
  const auto shownSince = [&](size_t from, uint64_t number) {
    const auto frames = framesOf(*consumer);
    return size_t(std::count_if(frames.begin() + std::ptrdiff_t(std::min(from, frames.size())),
                                frames.end(),
                                [&](const auto& frame) { return frame.number == number; }));
  };
  ASSERT_TRUE(eventually([&] { return shownSince(0, 1) >= 20; }, 20s)) << reader->errors();
  EXPECT_THAT(reader->errors(), ::testing::HasSubstr("connected in shared memory"));
  showing = 2;
  ASSERT_TRUE(eventually([&] { return shownSince(0, 2) >= 1; }, 20s));
  showing = 3;
  ASSERT_TRUE(eventually([&] { return shownSince(0, 3) >= 20; }, 20s));
  stopPump();

  // Each picture whole and in order: no buffer that held an older one went out again as new.
  const auto frames = framesOf(*consumer);
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_TRUE(frames[i].asExpected) << "frame " << i << " is not one the server sent";
    if (i > 0) {
      EXPECT_GE(frames[i].number, frames[i - 1].number) << "an older picture at " << i;
    }
  }
}

// Frames that change a few rows each, the server saying which: each of the node's buffers comes
// back holding some older frame, and gets only the rows changed since that one. Every buffer
// the consumer reads holds exactly a frame the server sent, also after the same picture was
// sent again and after a frame whose changes were not said.
TEST_F(PipeWireCamera, FramesThatChangeAFewRowsReachTheConsumerWhole) {
  width = 64;
  height = 48;
  const size_t rowBytes = size_t(width) * 2;
  constexpr uint64_t kFrames = 120;
  std::vector<std::vector<uint8_t>> frames;
  std::vector<lv::platform::PixelBufferRef> buffers;
  for (uint64_t n = 1; n <= kFrames; ++n) {
    auto bytes = frames.empty() ? numberedFrameBytes(0, width, height) : frames.back();
    const uint32_t top = uint32_t(5 * n % 44);
    std::fill(bytes.begin() + std::ptrdiff_t(top * rowBytes),
              bytes.begin() + std::ptrdiff_t((top + 3) * rowBytes), uint8_t(n));
    auto buffer = lv::testing::pixelBufferWith(bytes, width, height);
    // Every 9th says nothing of what it changed.
    if (!buffers.empty() && n % 9 != 0)
      buffer->setChangedRows({buffers.back()->serial(), top, top + 3});
    frames.push_back(std::move(bytes));
    buffers.push_back(std::move(buffer));
  }
  sink = LVRemoteFrameSink::initWithFrameSize({double(width), double(height)});
  std::atomic<uint64_t> latest{0};  // the latest frame a consumer read
  std::atomic<bool> garbled{false};
  pumping = true;
  pump = std::thread([&] {
    // Round and round, until the consumer has seen the frames a few times; every 7th twice.
    for (uint64_t sent = 0; pumping; ++sent) {
      const size_t n = sent % kFrames;
      sink->submitLatestPixelBuffer(buffers[n].get());
      std::this_thread::sleep_for(15ms);
      if (n % 7 == 0) {
        sink->submitLatestPixelBuffer(buffers[n].get());
        std::this_thread::sleep_for(15ms);
      }
    }
  });
  auto reader = startReader();
  const auto dark = lv::reader::darkFrame(width, height);
  std::atomic<size_t> seen{0};
  PipeWireConsumer consumer(nodeName, SPA_VIDEO_FORMAT_YUY2, width, height,
                            [&](const uint8_t* bytes, size_t size) {
                              if (size != frames.front().size()) return false;
                              if (std::equal(dark.begin(), dark.end(), bytes)) return true;
                              for (size_t n = 0; n < frames.size(); ++n) {
                                if (std::equal(frames[n].begin(), frames[n].end(), bytes)) {
                                  latest = n;
                                  ++seen;
                                  return true;
                                }
                              }
                              garbled = true;
                              return false;
                            });
  ASSERT_TRUE(eventually([&] { return seen >= 2 * kFrames || garbled; }, 60s)) << reader->errors();
  stopPump();
  EXPECT_THAT(reader->errors(), ::testing::HasSubstr("connected in shared memory"));
  const auto received = consumer.frames();
  for (size_t i = 0; i < received.size(); ++i) {
    EXPECT_TRUE(received[i].asExpected) << "frame " << i << " is not one the server sent";
  }
}

TEST_F(PipeWireCamera, AConsumerThatStopsReadingHoldsUpNeitherTheReaderNorTheServer) {
  serve(64, 48, 20ms);
  // Over TCP, where the server's writes show whether the reader kept up.
  auto reader = startReader({"--tcp"});
  auto consumer = consume();
  ASSERT_TRUE(eventually([&] { return consumer->frameCount() >= 5; }, 20s));
  consumer->stopReading();
  ASSERT_TRUE(eventually([&] { return peerCount() == 1; })) << reader->errors();
  const auto tagNow = [&] {
    const auto peers = sink->stateForTesting().peers;
    return peers.empty() ? int64_t(-1) : peers.front().lastWriteTag;
  };
  const int64_t before = tagNow();
  std::this_thread::sleep_for(1500ms);
  // The reader kept taking every frame the server sent, its writes never piling up.
  EXPECT_GE(tagNow(), before + 20);
  {
    std::lock_guard lock(stateMutex);
    EXPECT_LE(mostPendingWrites, 1u);
  }
  EXPECT_TRUE(reader->isRunning());
}

TEST_F(PipeWireCamera, ASecondReaderOfTheSameNameSaysSo) {
  serve(64, 48);
  auto first = startReader();
  std::string errors;
  // The second reader must end by itself with status 1. The checks after it show that the first
  // one keeps both its node and its process.
  EXPECT_EQ(
      runProgram({kReader, "--stream", streamName(), "--pipewire", cameraName}, nullptr, &errors),
      1);
  EXPECT_THAT(errors, ::testing::HasSubstr("another PipeWire node is already named " + nodeName));
  EXPECT_EQ(pipeWireNodesNamed(nodeName).size(), 1u);
  EXPECT_TRUE(first->isRunning());
}

// Daemons of the test's own, so that the test can stop and start them.
// Points this process, and the programs it starts, at a runtime directory of its own.
struct PrivatePipeWireCamera : PipeWireCamera {
  std::string directory;
  std::unique_ptr<PrivatePipeWire> daemons;

  // Calls the base of PipeWireCamera directly, since these tests bring their own daemons and do
  // not need the session's. No daemon runs yet; each test starts them when it wants them.
  void SetUp() override {
    ServedStream::SetUp();
    directory = ::testing::TempDir() + "lumivane-pipewire-XXXXXX";
    // mkdtemp replaces the X characters inside the string itself, so `directory` then holds the
    // real path.
    ASSERT_NE(mkdtemp(directory.data()), nullptr);
    setenv("PIPEWIRE_RUNTIME_DIR", directory.c_str(), 1);
    setenv("XDG_STATE_HOME", directory.c_str(), 1);
    daemons = std::make_unique<PrivatePipeWire>(directory);
  }
  // The daemons stop first, as their socket lies in the directory; then the variable is removed,
  // so that later tests reach the session's daemon again.
  void TearDown() override {
    daemons.reset();
    unsetenv("PIPEWIRE_RUNTIME_DIR");
    PipeWireCamera::TearDown();
  }
};

TEST_F(PrivatePipeWireCamera, WithoutADaemonTheReaderSaysSoOrWaitsForOne) {
  serve(64, 48);
  std::string errors;
  EXPECT_EQ(
      runProgram({kReader, "--stream", streamName(), "--pipewire", cameraName}, nullptr, &errors),
      1);
  EXPECT_THAT(errors, ::testing::HasSubstr("no PipeWire daemon answers"));

  // The same command with --keep-running: the missing daemon is reported as before, but the
  // process stays and publishes its camera once a daemon appears.
  ChildProcess waiting(
      {kReader, "--keep-running", "--stream", streamName(), "--pipewire", cameraName});
  ASSERT_TRUE(waiting.waitForErrors("no PipeWire daemon answers")) << waiting.errors();
  EXPECT_THAT(waiting.errors(), ::testing::HasSubstr("waiting for it"));
  daemons->start();
  ASSERT_TRUE(waiting.waitForErrors("published the PipeWire camera")) << waiting.errors();
  EXPECT_EQ(pipeWireNodesNamed(nodeName).size(), 1u);
}

// A datagram socket of the test's own where a Type=notify unit has systemd's (NOTIFY_SOCKET).
class NotifySocket {
 public:
  // The socket is bound when the constructor returns, so a reader started afterwards can send at
  // once; its message waits in the socket until receive is called.
  explicit NotifySocket(const std::string& path) : mPath(path) {
    mFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    EXPECT_EQ(bind(mFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  }
  ~NotifySocket() {
    close(mFd);
    // Closing a Unix socket leaves its file behind, so it is removed here.
    unlink(mPath.c_str());
  }
  const std::string& path() const { return mPath; }
  // The next message, if one comes in time.
  std::optional<std::string> receive(std::chrono::milliseconds timeout) {
    pollfd readable{mFd, POLLIN, 0};
    // poll gives 0 when the time runs out and -1 on an error; both count as no message.
    if (poll(&readable, 1, int(timeout.count())) != 1) return std::nullopt;
    char message[4096];
    const ssize_t size = recv(mFd, message, sizeof(message), 0);
    return size < 0 ? std::nullopt : std::optional<std::string>(std::string(message, size_t(size)));
  }

 private:
  std::string mPath;
  int mFd = -1;
};

// Stands between PipeWire clients and the daemon and hands on what the clients send only after
// `delay` (file descriptors travel along), so that a client's own view runs ahead of what the
// daemon, and every other client, knows.
class SlowPipeWireLink {
 public:
  // Bound and listening before the thread starts, so a client may connect as soon as the
  // constructor returns.
  SlowPipeWireLink(const std::string& daemonSocket, const std::string& path,
                   std::chrono::milliseconds delay)
      : mDaemonSocket(daemonSocket), mPath(path), mDelay(delay) {
    mListening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = addressOf(path);
    EXPECT_EQ(bind(mListening, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(listen(mListening, 8), 0);
    mAcceptor = std::thread([this] { acceptClients(); });
  }
  // The order matters. Shutting down the listening socket ends accept4, and after the join no
  // thread or socket can be added. Then the connections are shut down to wake blocked reads, and
  // the condition wakes the delayed senders. Descriptors are closed only after all threads have
  // ended, so that none uses a number that has been given out anew.
  ~SlowPipeWireLink() {
    shutdown(mListening, SHUT_RDWR);
    mAcceptor.join();
    {
      std::lock_guard lock(mMutex);
      mStopping = true;
      for (const int fd : mSockets) shutdown(fd, SHUT_RDWR);
    }
    mChanged.notify_all();
    for (auto& thread : mThreads) thread.join();
    for (const int fd : mSockets) close(fd);
    close(mListening);
    unlink(mPath.c_str());
  }

 private:
  // Bytes of one recvmsg call together with the descriptors that came with them. The chunk owns
  // the descriptors until send closes them.
  struct Chunk {
    std::chrono::steady_clock::time_point due;
    std::vector<char> bytes;
    std::vector<int> fds;
  };

  static sockaddr_un addressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    return address;
  }

  // One message's bytes and descriptors; none at the end of the connection.
  static std::optional<Chunk> receive(int fd) {
    Chunk chunk;
    chunk.bytes.resize(65536);
    iovec part{chunk.bytes.data(), chunk.bytes.size()};
    // Room for 64 descriptors in one message. The alignment is needed because the buffer is read
    // as cmsghdr structures.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 64)];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    // The flag marks received descriptors close-on-exec, so child processes started by the test do
    // not inherit them and keep them open.
    const ssize_t size = recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    if (size <= 0) return std::nullopt;
    chunk.bytes.resize(size_t(size));
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header;
         header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
      // cmsg_len includes the header, and CMSG_LEN(0) is that header alone. With three descriptors
      // 12 bytes remain, and 12 / 4 = 3.
      const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      const int* fds = reinterpret_cast<const int*>(CMSG_DATA(header));
      chunk.fds.assign(fds, fds + count);
    }
    return chunk;
  }

  static bool send(int fd, Chunk& chunk) {
    iovec part{chunk.bytes.data(), chunk.bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 64)];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    // Without descriptors no control part is set, since an empty one would still announce a
    // header.
    if (!chunk.fds.empty()) {
      message.msg_control = control;
      // The buffer length uses CMSG_SPACE, which includes the padding, while cmsg_len uses
      // CMSG_LEN, which does not.
      message.msg_controllen = CMSG_SPACE(sizeof(int) * chunk.fds.size());
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int) * chunk.fds.size());
      std::memcpy(CMSG_DATA(header), chunk.fds.data(), sizeof(int) * chunk.fds.size());
    }
    // A write that took only part of the bytes counts as failed, and the forwarding thread ends.
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the test
    // program.
    const bool sent = sendmsg(fd, &message, MSG_NOSIGNAL) == ssize_t(chunk.bytes.size());
    // The kernel gives the receiver its own copies, so these are closed whether or not the message
    // went out.
    for (const int each : chunk.fds) close(each);
    return sent;
  }

  // Each client gets its own connection to the daemon and three threads: one stamps and queues
  // what the client sends, one passes it on when it is due, and one returns the daemon's answers
  // without delay. The loop ends when the destructor shuts down the listening socket.
  void acceptClients() {
    for (;;) {
      const int client = accept4(mListening, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      const int daemon = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const sockaddr_un address = addressOf(mDaemonSocket);
      connect(daemon, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
      std::lock_guard lock(mMutex);
      mSockets.insert(mSockets.end(), {client, daemon});
      // Shared by the two threads of the delayed direction, which outlive this pass of the loop;
      // the last one to end frees it.
      auto chunks = std::make_shared<std::deque<Chunk>>();
      mThreads.emplace_back([this, client, chunks] {  // the client's bytes, held back
        while (auto chunk = receive(client)) {
          // The delay is the same for every chunk, so the queue is already ordered by due time.
          // With 400 ms, chunks arriving at 0 and 50 ms leave at 400 and 450 ms, and their spacing
          // is kept.
          chunk->due = std::chrono::steady_clock::now() + mDelay;
          std::lock_guard lock(mMutex);
          chunks->push_back(std::move(*chunk));
          mChanged.notify_all();
        }
      });
      mThreads.emplace_back([this, daemon, chunks] {
        std::unique_lock lock(mMutex);
        while (!mStopping) {
          // One condition serves all clients, so a wake-up may concern another client's queue; the
          // loop then looks again.
          if (chunks->empty()) {
            mChanged.wait(lock);
            continue;
          }
          // The predicate is only about stopping: true ends the thread and leaves queued chunks
          // unsent, false means that the due time has come.
          if (mChanged.wait_until(lock, chunks->front().due, [&] { return mStopping; })) return;
          Chunk chunk = std::move(chunks->front());
          chunks->pop_front();
          // Sending can block, and the lock is shared by all connections, so it is released
          // meanwhile. The chunk was moved out of the queue beforehand.
          lock.unlock();
          const bool sent = send(daemon, chunk);
          lock.lock();
          if (!sent) return;
        }
      });
      mThreads.emplace_back([client, daemon] {  // the daemon's answers, at once
        while (auto chunk = receive(daemon)) {
          if (!send(client, *chunk)) return;
        }
      });
    }
  }

  const std::string mDaemonSocket;
  const std::string mPath;
  const std::chrono::milliseconds mDelay;
  int mListening = -1;
  std::mutex mMutex;
  std::condition_variable mChanged;
  bool mStopping = false;
  std::vector<int> mSockets;
  std::thread mAcceptor;
  std::vector<std::thread> mThreads;  // the accepting thread's, for each client
};

TEST_F(PrivatePipeWireCamera, TellsItsServiceManagerItIsReadyOnceItsNodeCanBeFound) {
  serve(64, 48);
  NotifySocket notify(directory + "/notify");
  // Set only while the reader is started: the child keeps its copy, and the daemons started later
  // do not get the socket.
  setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
  ChildProcess reader(
      {kReader, "--keep-running", "--stream", streamName(), "--pipewire", cameraName});
  unsetenv("NOTIFY_SOCKET");
  ASSERT_TRUE(reader.waitForErrors("no PipeWire daemon answers")) << reader.errors();
  // The reader has already reported the missing daemon, so a message within this second would be a
  // false report of readiness.
  EXPECT_EQ(notify.receive(1s), std::nullopt) << "ready without PipeWire";

  daemons->start();
  // Received before the lookup, and checked only after it: the lookup with no waiting time has to
  // follow the message as closely as possible.
  const std::optional<std::string> message = notify.receive(20s);
  // Looked up at once: the camera portal, started now, would find the node.
  const auto nodes = pipeWireNodesNamed(nodeName, 0ms);
  ASSERT_TRUE(message.has_value()) << reader.errors();
  EXPECT_EQ(*message, "READY=1");
  EXPECT_EQ(nodes.size(), 1u) << "ready before the node can be found";
  EXPECT_EQ(notify.receive(500ms), std::nullopt) << "once is enough";
  EXPECT_TRUE(reader.isRunning());
}

// What the reader sends the daemon arrives late: only the daemon's own answer that the node is
// published can tell the reader so; its own requests having gone out does not.
TEST_F(PrivatePipeWireCamera, IsNotReadyBeforeTheDaemonHasPublishedItsNode) {
  serve(64, 48);
  daemons->start();
  // The link connects to the daemon's socket only when a client arrives, so the daemons have to
  // run before the reader starts.
  SlowPipeWireLink link(directory + "/pipewire-0", directory + "/slow-link", 400ms);
  NotifySocket notify(directory + "/notify");
  setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
  setenv("PIPEWIRE_REMOTE", (directory + "/slow-link").c_str(), 1);
  ChildProcess reader({kReader, "--stream", streamName(), "--pipewire", cameraName});
  // From here on this process talks to the daemon directly. Had the reader reported readiness
  // right after sending its requests, they would still be held back for up to 400 ms and the
  // lookup below would find no node.
  unsetenv("PIPEWIRE_REMOTE");
  unsetenv("NOTIFY_SOCKET");
  const std::optional<std::string> message = notify.receive(20s);
  const auto nodes = pipeWireNodesNamed(nodeName, 0ms);
  ASSERT_EQ(message, "READY=1") << reader.errors();
  EXPECT_EQ(nodes.size(), 1u) << "ready before the node can be found";
}

TEST_F(PrivatePipeWireCamera, ADaemonRestartWhileAConsumerStreamsIsSurvived) {
  serve(64, 48);
  daemons->start();
  auto reader = startReader({"--keep-running"});
  {
    // The block ends this consumer's life before the daemons return, so frames counted later can
    // only come from the new one.
    auto consumer = consume();
    ASSERT_TRUE(eventually([&] { return consumer->frameCount() >= 5; }, 20s));
    EXPECT_TRUE(eventually([&] { return peerCount() == 1; })) << reader->errors();
    daemons->stop();
    // No daemon, no consumer: the reader leaves the server and waits for PipeWire.
    ASSERT_TRUE(reader->waitForErrors("the PipeWire daemon went away")) << reader->errors();
    EXPECT_TRUE(eventually([&] { return peerCount() == 0; }));
  }
  daemons->start();
  // The reader publishes its node again on its own, at a time the test cannot know, so the lookup
  // is repeated until the node shows up.
  ASSERT_TRUE(eventually([&] { return !pipeWireNodesNamed(nodeName, 1s).empty(); }, 20s))
      << reader->errors();
  auto consumer = consume();
  EXPECT_TRUE(eventually([&] { return consumer->frameCount() >= 5; }, 20s)) << reader->errors();
  EXPECT_TRUE(eventually([&] { return peerCount() == 1; })) << reader->errors();
  EXPECT_TRUE(reader->isRunning());
}

// On daemons of its own: the session manager, failing to link such a consumer, disturbs the
// links of other streams for a moment.
TEST_F(PrivatePipeWireCamera, AConsumerAskingForAnotherFormatGetsNothingAndChangesNothing) {
  serve(64, 48);
  daemons->start();
  auto reader = startReader();
  {
    auto wrong = consume(SPA_VIDEO_FORMAT_I420);
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(wrong->frameCount(), 0u);  // not garbage: no link at all
    // A consumer that gets no link does not make the reader join the server either.
    EXPECT_EQ(peerCount(), 0u);
  }
  // Another size is another format too.
  {
    // Twice the stream's width of 64, with the right pixel format, so the size alone is what
    // differs.
    auto wrongSize = consume(SPA_VIDEO_FORMAT_YUY2, 128);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(wrongSize->frameCount(), 0u);
  }
  // The same reader still serves a fitting consumer, so the two failed attempts left nothing
  // behind that blocks it.
  auto right = consume();
  EXPECT_TRUE(eventually([&] { return right->frameCount() >= 5; }, 20s));
  EXPECT_TRUE(reader->isRunning());
}

}  // namespace
