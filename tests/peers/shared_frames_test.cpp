// The shared-memory frame server against readers that speak its protocol by hand: what a reader
// gets, what it may hold, and what happens to one that misbehaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LVRemoteFrame/LVRemoteFrameSink.h"
#include "platform/dispatch/main_queue.h"
#include "platform/dispatch/thread_executor.h"
#include "platform/net/shared_frame_server.h"
#include "platform/net/shared_frames.h"
#include "platform/video/frame_block_pool.h"
#include "support/frames.h"
#include "support/loopback_client.h"

namespace {

using namespace std::chrono_literals;
using lv::platform::PixelBuffer;
using lv::platform::PixelBufferRef;
using lv::platform::SharedFrameServer;
namespace wire = lv::platform::sharedframes;
namespace fs = std::filesystem;
using lv::testing::numberedFrame;
using lv::testing::numberedFrameBytes;

constexpr unsigned kWidth = 64, kHeight = 48;
constexpr size_t kFrameBytes = size_t(kWidth) * kHeight * 2;

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class CountingObserver : public SharedFrameServer::Observer {
 public:
  void sharedFrameReaderArrived() override { ++arrived; }
  void sharedFrameReaderIdentified(int32_t) override { ++identified; }
  void sharedFrameReaderLeft(std::optional<int32_t>, const std::string& why) override {
    std::lock_guard lock(mutex);
    reasons.push_back(why);
    ++left;
  }
  std::vector<std::string> reasonsSoFar() {
    std::lock_guard lock(mutex);
    return reasons;
  }
  std::atomic<int> arrived{0}, identified{0}, left{0};

 private:
  std::mutex mutex;
  std::vector<std::string> reasons;
};

// A reader that speaks the protocol by hand, and can break it.
class RawReader {
 public:
  explicit RawReader(const std::string& path) {
    fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~RawReader() {
    for (auto& [block, bytes] : mapped) munmap(bytes, kFrameBytes);
    if (fd >= 0) close(fd);
  }
  bool hello(int32_t identification = 1) {
    wire::Hello message;
    message.identification = identification;
    if (!sendBytes(&message, sizeof(message))) return false;
    wire::Format format;
    return receive(&format, sizeof(format), nullptr, 5s) == ssize_t(sizeof(format)) &&
           format.type == wire::kFormat && format.width == kWidth;
  }
  bool sendBytes(const void* bytes, size_t size) {
    return send(fd, bytes, size, MSG_NOSIGNAL) == ssize_t(size);
  }
  bool handBack(uint64_t block) {
    wire::HandBack message;
    message.block = block;
    return sendBytes(&message, sizeof(message));
  }
  // The next frame message, with its block mapped; none within `limit`.
  std::optional<wire::Frame> next(std::chrono::milliseconds limit = 5s) {
    wire::Frame message;
    int received = -1;
    if (receive(&message, sizeof(message), &received, limit) != ssize_t(sizeof(message))) {
      return std::nullopt;
    }
    if (received >= 0) {
      if (!mapped.count(message.block)) {
        void* bytes = mmap(nullptr, kFrameBytes, PROT_READ, MAP_SHARED, received, 0);
        if (bytes != MAP_FAILED) mapped[message.block] = static_cast<uint8_t*>(bytes);
        writable = writable || mmap(nullptr, kFrameBytes, PROT_READ | PROT_WRITE, MAP_SHARED,
                                    received, 0) != MAP_FAILED;
      }
      close(received);
    }
    return message;
  }
  std::vector<uint8_t> bytesOf(uint64_t block) {
    const uint8_t* bytes = mapped.at(block);
    return std::vector<uint8_t>(bytes, bytes + kFrameBytes);
  }
  // Whether the server closed its end.
  bool closedByServer(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd polled{fd, POLLIN, 0};
      if (poll(&polled, 1, 50) > 0) {
        char bytes[64];
        if (recv(fd, bytes, sizeof(bytes), MSG_DONTWAIT) == 0) return true;
        if (polled.revents & (POLLHUP | POLLERR)) return true;
      }
    }
    return false;
  }

  int fd = -1;
  bool connected = false;
  bool writable = false;  // a block could be mapped for writing
  std::map<uint64_t, uint8_t*> mapped;

 private:
  ssize_t receive(void* bytes, size_t size, int* received, std::chrono::milliseconds limit) {
    pollfd polled{fd, POLLIN, 0};
    if (poll(&polled, 1, int(limit.count())) <= 0) return -1;
    iovec piece{bytes, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr header{};
    header.msg_iov = &piece;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof(control);
    const ssize_t count = recvmsg(fd, &header, MSG_CMSG_CLOEXEC);
    for (cmsghdr* item = CMSG_FIRSTHDR(&header); item; item = CMSG_NXTHDR(&header, item)) {
      if (item->cmsg_type == SCM_RIGHTS) {
        int descriptor = -1;
        std::memcpy(&descriptor, CMSG_DATA(item), sizeof(int));
        if (received) {
          *received = descriptor;
        } else {
          close(descriptor);
        }
      }
    }
    return count;
  }
};

class SharedFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    char base[] = "/tmp/lumivane-shared-frames-XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    folder = base;
    path = folder + "/RF_64x48-1.frames";
  }
  void TearDown() override {
    server.reset();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  void start(SharedFrameServer::Limits limits = {}) {
    std::string why;
    server = SharedFrameServer::start(path, kWidth, kHeight, lv::platform::kPixelFormatYUVS,
                                      kWidth * 2, &observer, limits, &why);
    ASSERT_TRUE(server) << why;
  }
  std::unique_ptr<RawReader> reader() {
    auto raw = std::make_unique<RawReader>(path);
    EXPECT_TRUE(raw->connected);
    EXPECT_TRUE(raw->hello());
    EXPECT_TRUE(eventually([&] { return observer.identified >= 1; }));
    return raw;
  }

  std::string folder, path;
  CountingObserver observer;
  std::unique_ptr<SharedFrameServer> server;
};

TEST_F(SharedFrames, AReaderGetsEachFrameOnceMappedReadOnlyAndAnUnchangedOneAsTheSame) {
  start();
  auto raw = reader();
  const PixelBufferRef first = numberedFrame(1, kWidth, kHeight);
  ASSERT_TRUE(server->submit(first.get()));
  const auto frame = raw->next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->type, wire::kFrame);
  EXPECT_EQ(raw->bytesOf(frame->block), numberedFrameBytes(1, kWidth, kHeight));
  EXPECT_FALSE(raw->writable) << "a reader could map a frame block for writing";

  // The same buffer again: the same block, said in a message without a descriptor.
  ASSERT_TRUE(server->submit(first.get()));
  const auto same = raw->next();
  ASSERT_TRUE(same);
  EXPECT_EQ(same->type, wire::kSame);
  EXPECT_EQ(same->block, frame->block);
  EXPECT_EQ(same->sequence, frame->sequence);

  const PixelBufferRef second = numberedFrame(2, kWidth, kHeight);
  ASSERT_TRUE(server->submit(second.get()));
  const auto next = raw->next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->type, wire::kFrame);
  EXPECT_GT(next->sequence, frame->sequence);
  EXPECT_EQ(raw->bytesOf(next->block), numberedFrameBytes(2, kWidth, kHeight));
}

// A frame made from the one before says which rows changed; a reader that got that one is told
// them, any other (one that came in between) the whole frame, as is everyone for a frame made
// from another one.
TEST_F(SharedFrames, TheChangedRowsGoToAReaderThatGotTheFrameBeforeAndWholeRowsToOthers) {
  start();
  auto early = reader();
  const PixelBufferRef first = numberedFrame(1, kWidth, kHeight);
  ASSERT_TRUE(server->submit(first.get()));
  const auto firstMessage = early->next();
  ASSERT_TRUE(firstMessage);
  ASSERT_TRUE(early->handBack(firstMessage->block));
  auto late = reader();
  ASSERT_TRUE(eventually([&] { return observer.identified >= 2; }));
  const PixelBufferRef second = numberedFrame(2, kWidth, kHeight);
  second->setChangedRows({first->serial(), 10, 20});
  ASSERT_TRUE(server->submit(second.get()));
  const auto toEarly = early->next();
  const auto toLate = late->next();
  ASSERT_TRUE(toEarly && toLate);
  EXPECT_EQ(toEarly->type, wire::kFrame);
  EXPECT_EQ(toEarly->dirtyTop, 10u);
  EXPECT_EQ(toEarly->dirtyBottom, 20u);
  EXPECT_EQ(toLate->dirtyTop, 0u);
  EXPECT_EQ(toLate->dirtyBottom, kHeight);
  ASSERT_TRUE(early->handBack(toEarly->block) && late->handBack(toLate->block));

  // Told against a frame that was not the last one sent, or beyond the frame: whole rows.
  struct Case {
    PixelBuffer::ChangedRows rows;
    const char* what;
  };
  const PixelBufferRef elsewhere = numberedFrame(9, kWidth, kHeight);
  const Case cases[] = {
      {{elsewhere->serial(), 3, 4}, "another frame"},
      {{0, 3, 4}, "no frame"},
      {{0, 3, 4}, "no frame, the sequence going on"},
  };
  uint64_t number = 3;
  PixelBufferRef last = second;
  for (const Case& c : cases) {
    const PixelBufferRef next = numberedFrame(number++, kWidth, kHeight);
    next->setChangedRows(c.rows);
    ASSERT_TRUE(server->submit(next.get()));
    const auto message = early->next();
    ASSERT_TRUE(message) << c.what;
    EXPECT_EQ(message->dirtyTop, 0u) << c.what;
    EXPECT_EQ(message->dirtyBottom, kHeight) << c.what;
    const auto toLate = late->next();
    ASSERT_TRUE(toLate);
    // Let go at once, so that no reader runs out of blocks it may hold.
    ASSERT_TRUE(early->handBack(message->block) && late->handBack(toLate->block));
    last = next;
  }
  const PixelBufferRef beyond = numberedFrame(number++, kWidth, kHeight);
  beyond->setChangedRows({last->serial(), 40, kHeight + 1});
  ASSERT_TRUE(server->submit(beyond.get()));
  const auto message = early->next();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->dirtyTop, 0u);
  EXPECT_EQ(message->dirtyBottom, kHeight);
}

// Frames of the composer's pool are in memory files already: they go out as they are, and the
// block is not written again while a reader holds it.
TEST_F(SharedFrames, APooledFrameIsSentAsItIsAndItsBlockIsKeptWhileHeld) {
  start();
  auto raw = reader();
  lv::platform::FrameBlockPool pool(kWidth, kHeight, lv::platform::kPixelFormatYUVS, kWidth * 2, 1);
  auto block = pool.take();
  ASSERT_NE(block.memory.fd, -1);
  const auto content = numberedFrameBytes(7, kWidth, kHeight);
  std::memcpy(block.bytes, content.data(), content.size());
  PixelBufferRef frame = pool.wrap(block, 1);
  ASSERT_TRUE(server->submit(frame.get()));
  const auto message = raw->next();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->block, block.memory.id);
  EXPECT_EQ(raw->bytesOf(message->block), content);
  // The reader holds it: the server keeps the buffer, so the pool cannot hand the block out.
  EXPECT_GT(frame->referenceCountForTesting(), 1);
  frame.reset();
  EXPECT_NE(pool.take().bytes, block.bytes);
  ASSERT_TRUE(raw->handBack(message->block));
}

// A reader that keeps every block it gets holds at most three: the newest frame waits for it
// while others go on, and it is dropped once it has handed nothing back for the stall limit.
TEST_F(SharedFrames, AReaderThatKeepsItsBlocksHoldsThreeAtMostAndIsDroppedAfterTheStall) {
  SharedFrameServer::Limits limits;
  limits.stall = 500ms;
  start(limits);
  auto keeper = reader();
  auto other = reader();
  ASSERT_TRUE(eventually([&] { return observer.identified == 2; }));
  std::vector<PixelBufferRef> frames;
  int keeperGot = 0, otherGot = 0;
  for (uint64_t number = 1; number <= 8; ++number) {
    frames.push_back(numberedFrame(number, kWidth, kHeight));
    ASSERT_TRUE(server->submit(frames.back().get()));
    if (keeper->next(100ms)) ++keeperGot;
    if (const auto got = other->next()) {
      ++otherGot;
      other->handBack(got->block);  // done with each at once
    }
  }
  EXPECT_EQ(keeperGot, 3);
  EXPECT_EQ(otherGot, 8);
  // Nothing of the first frames is kept beyond what the keeper holds.
  EXPECT_EQ(frames[3]->referenceCountForTesting(), 1);
  EXPECT_TRUE(keeper->closedByServer());
  ASSERT_TRUE(eventually([&] { return observer.left == 1; }));
  EXPECT_THAT(observer.reasonsSoFar(),
              ::testing::ElementsAre(::testing::HasSubstr("has handed back no frame for")));
  // Its blocks came back with it.
  EXPECT_TRUE(eventually([&] { return frames[0]->referenceCountForTesting() == 1; }));
}

// Alone, with nothing else coming to the server's socket to wake its thread, a reader that
// keeps its blocks is dropped all the same.
TEST_F(SharedFrames, AReaderThatKeepsItsBlocksAloneIsDroppedAfterTheStall) {
  SharedFrameServer::Limits limits;
  limits.stall = 300ms;
  start(limits);
  auto keeper = reader();
  std::vector<PixelBufferRef> frames;
  for (uint64_t number = 1; number <= 4; ++number) {
    frames.push_back(numberedFrame(number, kWidth, kHeight));
    ASSERT_TRUE(server->submit(frames.back().get()));
    keeper->next(100ms);
  }
  EXPECT_TRUE(keeper->closedByServer());
}

// A reader that breaks the protocol is dropped; the others go on as before.
TEST_F(SharedFrames, AReaderThatBreaksTheProtocolIsDroppedAndOnlyIt) {
  start();
  struct Case {
    const char* what;
    std::function<bool(RawReader&, uint64_t block)> breaks;
    const char* reason;
  };
  const Case cases[] = {
      {"a short message",
       [](RawReader& r, uint64_t) {
         const uint32_t bytes[1] = {wire::kMagic};
         return r.sendBytes(bytes, sizeof(bytes));
       },
       "a message of 4 bytes"},
      {"a message too long",
       [](RawReader& r, uint64_t block) {
         uint8_t bytes[40] = {};
         wire::HandBack message;
         message.block = block;
         std::memcpy(bytes, &message, sizeof(message));
         return r.sendBytes(bytes, sizeof(bytes));
       },
       "40 bytes"},
      {"another protocol",
       [](RawReader& r, uint64_t) {
         const uint32_t bytes[4] = {0x1234, wire::kHandBack, 0, 0};
         return r.sendBytes(bytes, sizeof(bytes));
       },
       "not of this protocol"},
      {"a block it does not hold",
       [](RawReader& r, uint64_t block) { return r.handBack(block + 1000); },
       "which it does not hold"},
      {"a block handed back twice",
       [](RawReader& r, uint64_t block) { return r.handBack(block) && r.handBack(block); },
       "which it does not hold"},
  };
  uint64_t number = 0;
  for (const Case& each : cases) {
    SCOPED_TRACE(each.what);
    auto bad = reader();
    auto good = reader();
    const PixelBufferRef frame = numberedFrame(++number, kWidth, kHeight);
    ASSERT_TRUE(server->submit(frame.get()));
    const auto badFrame = bad->next();
    const auto goodFrame = good->next();
    ASSERT_TRUE(badFrame && goodFrame);
    const int leftBefore = observer.left;
    ASSERT_TRUE(each.breaks(*bad, badFrame->block));
    EXPECT_TRUE(bad->closedByServer());
    ASSERT_TRUE(eventually([&] { return observer.left == leftBefore + 1; }));
    EXPECT_THAT(observer.reasonsSoFar().back(), ::testing::HasSubstr(each.reason));
    // The good one still gets frames.
    const PixelBufferRef after = numberedFrame(++number, kWidth, kHeight);
    ASSERT_TRUE(server->submit(after.get()));
    const auto next = good->next();
    ASSERT_TRUE(next);
    EXPECT_EQ(good->bytesOf(next->block), numberedFrameBytes(number, kWidth, kHeight));
    good.reset();
    ASSERT_TRUE(eventually([&] { return server->readerCountForTesting() == 0; }));
  }
}

// A reader that goes while something is on its way, either way: it is dropped, whatever it was
// sent goes back, and the others see nothing of it.
TEST_F(SharedFrames, AReaderThatClosesInTheMiddleOfAMessageIsDroppedAndOnlyIt) {
  start();
  auto good = reader();
  lv::platform::FrameBlockPool pool(kWidth, kHeight, lv::platform::kPixelFormatYUVS, kWidth * 2, 1);
  struct Case {
    const char* what;
    // Leaves the reader as it closes; true when it said hello.
    std::function<bool(RawReader&)> leaves;
  };
  const Case cases[] = {
      {"half a hello",
       [](RawReader& r) {
         wire::Hello hello;
         r.sendBytes(&hello, sizeof(hello) / 2);
         return false;
       }},
      {"a hello whose answer it never reads",
       [](RawReader& r) {
         wire::Hello hello;
         return r.sendBytes(&hello, sizeof(hello));
       }},
      {"a frame on its way", [](RawReader& r) { return r.hello(); }},
  };
  uint64_t number = 0;
  for (const Case& each : cases) {
    SCOPED_TRACE(each.what);
    const int leftBefore = observer.left;
    const int identifiedBefore = observer.identified;
    {
      RawReader leaving(path);
      ASSERT_TRUE(leaving.connected);
      const bool saidHello = each.leaves(leaving);
      if (saidHello) {
        ASSERT_TRUE(eventually([&] { return observer.identified == identifiedBefore + 1; }));
      }
      // A frame in the pool's memory goes to it (and to the good one) before it closes, unread.
      auto block = pool.take();
      ASSERT_NE(block.bytes, nullptr);
      const auto content = numberedFrameBytes(++number, kWidth, kHeight);
      std::memcpy(block.bytes, content.data(), content.size());
      PixelBufferRef frame = pool.wrap(block, number);
      ASSERT_TRUE(server->submit(frame.get()));
      const auto toGood = good->next();
      ASSERT_TRUE(toGood);
      ASSERT_TRUE(good->handBack(toGood->block));
      // Only this test holds the frame once the leaving reader is gone.
      frame.reset();
    }
    ASSERT_TRUE(eventually([&] { return observer.left == leftBefore + 1; }));
    ASSERT_TRUE(eventually([&] { return server->readerCountForTesting() == 1; }));
    // The good one goes on; the newer frame replaces the pooled one, whose block, held by no
    // reader now, is back in the pool.
    const PixelBufferRef after = numberedFrame(++number, kWidth, kHeight);
    ASSERT_TRUE(server->submit(after.get()));
    EXPECT_TRUE(eventually([&] { return pool.freeBlocksForTesting() == 1; }));
    const auto next = good->next();
    ASSERT_TRUE(next);
    EXPECT_EQ(good->bytesOf(next->block), numberedFrameBytes(number, kWidth, kHeight));
    ASSERT_TRUE(good->handBack(next->block));
  }
}

// A reader that dies holding blocks gives them all back.
TEST_F(SharedFrames, AReaderThatDiesHoldingBlocksGivesThemBack) {
  start();
  lv::platform::FrameBlockPool pool(kWidth, kHeight, lv::platform::kPixelFormatYUVS, kWidth * 2, 4);
  std::vector<PixelBufferRef> frames;
  for (uint64_t number = 1; number <= 4; ++number) {
    frames.push_back(pool.wrap(pool.take(), number));
  }
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    RawReader raw(path);
    if (!raw.hello()) _exit(2);
    const char one = 1;
    if (write(ready[1], &one, 1) != 1) _exit(3);
    for (;;) raw.next(1s);
  }
  char one = 0;
  ASSERT_EQ(read(ready[0], &one, 1), 1);
  ASSERT_TRUE(eventually([&] { return observer.identified == 1; }));
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(server->submit(frames[i].get()));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GT(frames[0]->referenceCountForTesting(), 1) << "the reader holds no block";
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(eventually([&] { return server->readerCountForTesting() == 0; }));
  // Nothing holds the blocks the reader had, nor keeps a frame for no reader.
  EXPECT_FALSE(server->submit(frames[3].get()));
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(frames[i]->referenceCountForTesting(), 1) << i;
  close(ready[0]);
  close(ready[1]);
}

// Readers of another user are refused at once, with a line; they never get a frame.
TEST_F(SharedFrames, AReaderOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "becoming another user (nobody) needs root";
  // Here, unlike in the runtime folder, another user may reach the socket at all.
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  start();
  ASSERT_EQ(chmod(path.c_str(), 0777), 0);
  ::testing::internal::CaptureStderr();
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    RawReader raw(path);
    if (!raw.connected) _exit(4);
    raw.hello();
    _exit(raw.closedByServer(5s) ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_THAT(errors,
              ::testing::HasSubstr(
                  "Refused a shared-memory reader of another user: it belongs to user 65534"));
  EXPECT_EQ(observer.arrived, 0);
}

// A runtime folder of the test's own in XDG_RUNTIME_DIR; the variable is put back as it was,
// and the folder removed, at the end.
class PrivateRuntimeFolder {
 public:
  PrivateRuntimeFolder() {
    char base[] = "/tmp/lumivane-runtime-XXXXXX";
    if (mkdtemp(base)) mPath = base;
    if (const char* saved = std::getenv("XDG_RUNTIME_DIR")) mBefore = saved;
    if (!mPath.empty()) setenv("XDG_RUNTIME_DIR", mPath.c_str(), 1);
  }
  ~PrivateRuntimeFolder() {
    if (mBefore) {
      setenv("XDG_RUNTIME_DIR", mBefore->c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
    std::error_code ignored;
    if (!mPath.empty()) fs::remove_all(mPath, ignored);
  }
  PrivateRuntimeFolder(const PrivateRuntimeFolder&) = delete;
  PrivateRuntimeFolder& operator=(const PrivateRuntimeFolder&) = delete;
  const std::string& path() const { return mPath; }

 private:
  std::string mPath;
  std::optional<std::string> mBefore;
};

// The sink serves shared memory only in a runtime folder of this user's that nobody else may
// enter; otherwise, or without one, it says so in one line and serves TCP alone.
TEST(SharedFramesOfTheSink, OnlyInAPrivateRuntimeFolder) {
  const PrivateRuntimeFolder folder;
  ASSERT_FALSE(folder.path().empty());
  const std::string& runtime = folder.path();
  struct Case {
    const char* what;
    std::optional<mode_t> folderMode;  // of runtime/lumivane; none: not there yet
    bool unset;                        // XDG_RUNTIME_DIR
    const char* line;                  // on standard error; empty: shared memory is served
  };
  const Case cases[] = {
      {"no folder yet", std::nullopt, false, ""},
      {"a private folder", 0700, false, ""},
      {"a folder others may enter", 0755, false, "may be entered by other users"},
      {"a folder others may write", 0777, false, "may be entered by other users"},
      {"no runtime folder", std::nullopt, true, "XDG_RUNTIME_DIR is not set"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.what);
    std::error_code ignored;
    fs::remove_all(runtime + "/lumivane", ignored);
    if (each.folderMode) {
      ASSERT_EQ(mkdir((runtime + "/lumivane").c_str(), 0700), 0);
      ASSERT_EQ(chmod((runtime + "/lumivane").c_str(), *each.folderMode), 0);
    }
    if (each.unset) {
      unsetenv("XDG_RUNTIME_DIR");
    } else {
      setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto sink = LVRemoteFrameSink::initWithFrameSize({double(kWidth), double(kHeight)});
    const uint16_t port = sink->stateForTesting().port;
    sink.reset();
    const std::string output = ::testing::internal::GetCapturedStdout();
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(port, 0);
    if (std::string(each.line).empty()) {
      EXPECT_THAT(output,
                  ::testing::HasSubstr("Serving frames in shared memory at " + runtime +
                                       "/lumivane/RF_64x48-" + std::to_string(port) + ".frames"));
      struct stat status {};
      ASSERT_EQ(stat((runtime + "/lumivane").c_str(), &status), 0);
      EXPECT_EQ(status.st_mode & 0777, 0700u);
      EXPECT_FALSE(fs::exists(runtime + "/lumivane/RF_64x48-" + std::to_string(port) + ".frames"))
          << "the socket is left behind";
    } else {
      EXPECT_THAT(errors, ::testing::HasSubstr("Frames only over TCP, not in shared memory: "));
      EXPECT_THAT(errors, ::testing::HasSubstr(each.line));
      EXPECT_THAT(output, ::testing::Not(::testing::HasSubstr("Serving frames in shared memory")));
    }
  }
}

// The clock's own thread tells the readers in shared memory of an unchanged frame without
// waiting, but only the frame submitted last, and only where no TCP peer needs the whole frame
// written again: then nobody hears of it, and the submit that follows serves everyone once.
TEST(SharedFramesOfTheSink, ARepeatIsTheSameAgainOnlyForTheLastFrameAndOnlyWithoutTcpPeers) {
  const PrivateRuntimeFolder folder;
  ASSERT_FALSE(folder.path().empty());
  lv::platform::ThreadExecutor mainThread;
  lv::platform::bindMainQueue(&mainThread);
  {
    auto sink = LVRemoteFrameSink::initWithFrameSize({double(kWidth), double(kHeight)});
    const uint16_t port = sink->stateForTesting().port;
    std::string why;
    RawReader raw(wire::socketPath("RF_64x48", port, &why));
    ASSERT_TRUE(raw.connected) << why;
    ASSERT_TRUE(raw.hello());
    ASSERT_TRUE(eventually([&] { return sink->stateForTesting().sharedMemoryReaders == 1; }));
    const PixelBufferRef first = numberedFrame(1, kWidth, kHeight);
    const PixelBufferRef second = numberedFrame(2, kWidth, kHeight);
    ASSERT_TRUE(sink->submitLatestPixelBuffer(first.get()));
    const auto frame = raw.next();
    ASSERT_TRUE(frame && frame->type == wire::kFrame);

    EXPECT_TRUE(sink->repeatPixelBufferWithoutWaiting(first.get()));
    const auto same = raw.next();
    ASSERT_TRUE(same);
    EXPECT_EQ(same->type, wire::kSame);
    EXPECT_EQ(same->sequence, frame->sequence);

    EXPECT_FALSE(sink->repeatPixelBufferWithoutWaiting(second.get())) << "not the last frame";
    EXPECT_FALSE(raw.next(200ms)) << "a frame never submitted was repeated";

    lv::testing::LoopbackClient peer(port, false);
    ASSERT_TRUE(peer.isConnected());
    ASSERT_TRUE(eventually([&] { return sink->stateForTesting().peers.size() == 1; }));
    EXPECT_FALSE(sink->repeatPixelBufferWithoutWaiting(first.get())) << "with a TCP peer";
    EXPECT_FALSE(raw.next(200ms)) << "shared memory was told while TCP was not";
    ASSERT_TRUE(sink->submitLatestPixelBuffer(first.get()));
    const auto again = raw.next();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->type, wire::kSame);
    EXPECT_EQ(again->sequence, frame->sequence);
    EXPECT_EQ(lv::testing::numberOf(peer.read(kFrameBytes)), 1u);
    EXPECT_FALSE(raw.next(200ms)) << "told twice";
  }
  mainThread.drain();
  lv::platform::bindMainQueue(nullptr);
}

}  // namespace
