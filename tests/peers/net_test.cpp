#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/detail/io_thread.h"
#include "platform/net/socket_owner.h"
#include "platform/net/tcp_socket.h"
#include "support/loopback_client.h"
#include "support/wait.h"

namespace {

using lv::platform::SerialQueue;
using lv::platform::SocketEndpoint;
using lv::platform::SocketOwner;
using lv::platform::TcpSocket;
using lv::platform::TcpSocketDelegate;
using lv::platform::detail::IoThreads;
using lv::testing::eventually;
using lv::testing::LoopbackClient;
using namespace std::chrono_literals;

// Records every callback; its state is touched on the delegate queue only.
class RecordingDelegate : public TcpSocketDelegate {
 public:
  explicit RecordingDelegate(SerialQueue& queue) : mQueue(queue) {}

  bool implements(Operation operation) const override {
    return operation != Operation::socketDidReadData || mImplementsRead;
  }

  void socketDidAcceptNewSocket(TcpSocket&, std::unique_ptr<TcpSocket> newSocket) override {
    onQueue();
    if (mKeepAccepted) accepted.push_back(std::move(newSocket));
    ++acceptCount;
  }
  void socketDidReadData(TcpSocket& socket, std::vector<uint8_t> data, int64_t tag) override {
    onQueue();
    reads.push_back({&socket, std::move(data), tag});
    if (onRead) onRead();
  }
  void socketDidWriteData(TcpSocket&, int64_t tag) override {
    onQueue();
    writeTags.push_back(tag);
  }
  void socketDidDisconnect(TcpSocket& socket, std::error_code error) override {
    onQueue();
    disconnects.push_back({&socket, error});
    // Like the frame sink: forget a connection once it has ended.
    for (auto it = accepted.begin(); it != accepted.end(); ++it) {
      if (it->get() == &socket) {
        accepted.erase(it);
        break;
      }
    }
  }

  struct Read {
    TcpSocket* socket;
    std::vector<uint8_t> data;
    int64_t tag;
  };
  struct Disconnect {
    TcpSocket* socket;
    std::error_code error;
  };

  // Read on the delegate queue: what the test wants to know, at one moment.
  template <typename F>
  auto inspect(F f) {
    decltype(f()) result{};
    mQueue.syncOnQueue([&] { result = f(); });
    return result;
  }

  std::vector<std::unique_ptr<TcpSocket>> accepted;
  int acceptCount = 0;
  std::vector<Read> reads;
  std::vector<int64_t> writeTags;
  std::vector<Disconnect> disconnects;
  std::function<void()> onRead;
  bool mKeepAccepted = true;
  bool mImplementsRead = true;
  std::atomic<int> offQueueCallbacks{0};

 private:
  void onQueue() {
    if (!mQueue.isCurrent()) ++offQueueCallbacks;
  }
  SerialQueue& mQueue;
};

std::shared_ptr<const uint8_t[]> block(size_t size, uint8_t seed) {
  std::shared_ptr<uint8_t[]> bytes(new uint8_t[size]);
  for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(seed + i * 7);
  return bytes;
}

struct TcpSocketTest : ::testing::Test {
  SerialQueue queue{"org.lumivane.test.net"};
  RecordingDelegate delegate{queue};
  std::unique_ptr<TcpSocket> listener;

  void SetUp() override {
    listener = TcpSocket::create(&delegate, queue);
    std::error_code error;
    ASSERT_TRUE(listener->acceptOnLoopback(0, error)) << error.message();
    ASSERT_NE(listener->localPort(), 0);
  }

  void TearDown() override {
    queue.syncOnQueue([&] {
      for (auto& socket : delegate.accepted) socket->setDelegateSynchronously(nullptr);
      delegate.accepted.clear();
      listener->setDelegateSynchronously(nullptr);
      listener.reset();
    });
    EXPECT_EQ(delegate.offQueueCallbacks.load(), 0);
  }

  // Connects and waits until the server holds the connection.
  LoopbackClient connect(bool ipv6 = false, int receiveBuffer = 0) {
    const int before = delegate.inspect([&] { return delegate.acceptCount; });
    LoopbackClient client(listener->localPort(), ipv6, receiveBuffer);
    EXPECT_TRUE(client.isConnected());
    EXPECT_TRUE(eventually(
        [&] { return delegate.inspect([&] { return delegate.acceptCount; }) > before; }));
    return client;
  }

  TcpSocket* lastAccepted() {
    return delegate.inspect([&] { return delegate.accepted.back().get(); });
  }
};

TEST_F(TcpSocketTest, ListensOnIPv4AndIPv6LoopbackOnOnePort) {
  LoopbackClient overIPv4 = connect(false);
  LoopbackClient overIPv6 = connect(true);
  EXPECT_EQ(delegate.inspect([&] { return delegate.accepted.size(); }), 2u);
}

TEST_F(TcpSocketTest, ReadsExactlyTheLengthAskedForAndKeepsTheRestForLaterReads) {
  LoopbackClient client = connect();
  TcpSocket* socket = lastAccepted();
  queue.syncOnQueue([&] { socket->readDataToLength(4, 0); });
  client.send({1, 0});
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(delegate.inspect([&] { return delegate.reads.size(); }), 0u);  // 2 of 4 bytes
  client.send({0, 0, 9, 9, 9, 9, 9, 9, 9, 9});
  ASSERT_TRUE(
      eventually([&] { return delegate.inspect([&] { return delegate.reads.size(); }) == 1; }));

  queue.syncOnQueue([&] { socket->readDataToLength(3, 5); });
  ASSERT_TRUE(
      eventually([&] { return delegate.inspect([&] { return delegate.reads.size(); }) == 2; }));
  queue.syncOnQueue([&] {
    EXPECT_EQ(delegate.reads[0].data, (std::vector<uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ(delegate.reads[0].tag, 0);
    EXPECT_EQ(delegate.reads[1].data, (std::vector<uint8_t>{9, 9, 9}));
    EXPECT_EQ(delegate.reads[1].tag, 5);
  });
}

TEST_F(TcpSocketTest, WritesGoOutWholeAndInOrderWithOneCompletionEach) {
  LoopbackClient client = connect(false, 4096);  // holds the writes until it reads
  TcpSocket* socket = lastAccepted();
  constexpr size_t kSize = 8 << 20;  // more than the system buffers: the first write stays pending
  std::vector<std::shared_ptr<const uint8_t[]>> blocks = {block(kSize, 1), block(kSize, 2),
                                                          block(kSize, 3)};
  queue.syncOnQueue([&] {
    for (int i = 0; i < 3; ++i) socket->writeData(blocks[i], kSize, 10 + i);
    EXPECT_EQ(socket->pendingWriteCount(), 3u);
  });
  for (int i = 0; i < 3; ++i) {
    const auto frame = client.read(kSize);
    ASSERT_EQ(frame.size(), kSize);
    EXPECT_EQ(std::memcmp(frame.data(), blocks[i].get(), kSize), 0) << "frame " << i;
  }
  ASSERT_TRUE(
      eventually([&] { return delegate.inspect([&] { return delegate.writeTags.size(); }) == 3; }));
  EXPECT_EQ(delegate.inspect([&] { return delegate.writeTags; }),
            (std::vector<int64_t>{10, 11, 12}));
  EXPECT_EQ(delegate.inspect([&] { return socket->pendingWriteCount(); }), 0u);
  for (auto& each : blocks) EXPECT_TRUE(eventually([&] { return each.use_count() == 1; }));
}

TEST_F(TcpSocketTest, AGatherWriteSendsItsPiecesBackToBackAndKeepsTheirOwnersUntilDone) {
  LoopbackClient client = connect();
  TcpSocket* socket = lastAccepted();
  constexpr size_t kHeader = 7, kPixels = 1843201;
  auto header = block(kHeader, 9);
  auto pixels = block(kPixels, 4);
  auto single = block(5, 1);
  queue.syncOnQueue([&] {
    socket->writeData({{header, header.get(), kHeader}, {pixels, pixels.get(), kPixels}}, 1);
    socket->writeData({{single, single.get(), 5}}, 2);
  });
  const auto received = client.read(kHeader + kPixels + 5);
  ASSERT_EQ(received.size(), kHeader + kPixels + 5);
  EXPECT_EQ(std::memcmp(received.data(), header.get(), kHeader), 0);
  EXPECT_EQ(std::memcmp(received.data() + kHeader, pixels.get(), kPixels), 0);
  EXPECT_EQ(std::memcmp(received.data() + kHeader + kPixels, single.get(), 5), 0);
  ASSERT_TRUE(
      eventually([&] { return delegate.inspect([&] { return delegate.writeTags.size(); }) == 2; }));
  EXPECT_EQ(delegate.inspect([&] { return delegate.writeTags; }), (std::vector<int64_t>{1, 2}));
  for (auto* each : {&header, &pixels, &single}) {
    EXPECT_TRUE(eventually([&] { return each->use_count() == 1; }));
  }
}

TEST_F(TcpSocketTest, APeerThatClosesIsReportedOnceWithoutAnError) {
  LoopbackClient client = connect();
  TcpSocket* socket = lastAccepted();
  client.close();
  ASSERT_TRUE(eventually(
      [&] { return delegate.inspect([&] { return delegate.disconnects.size(); }) == 1; }));
  std::this_thread::sleep_for(50ms);
  queue.syncOnQueue([&] {
    ASSERT_EQ(delegate.disconnects.size(), 1u);
    EXPECT_EQ(delegate.disconnects[0].socket, socket);
    EXPECT_FALSE(delegate.disconnects[0].error);
  });
}

TEST_F(TcpSocketTest, DisconnectClosesAtOnceDiscardsPendingWritesAndReportsOnce) {
  LoopbackClient client = connect();
  client.shrinkReceiveBuffer();
  TcpSocket* socket = lastAccepted();
  auto huge = block(64 << 20, 5);  // far more than the kernel buffers: stays pending
  queue.syncOnQueue([&] { socket->writeData(huge, 64 << 20, 1); });
  ASSERT_TRUE(eventually([&] { return huge.use_count() >= 2; }));
  std::this_thread::sleep_for(50ms);
  queue.syncOnQueue([&] { socket->disconnect(); });

  EXPECT_TRUE(client.waitForEnd());  // at once, not after the data the system still held
  ASSERT_TRUE(eventually(
      [&] { return delegate.inspect([&] { return delegate.disconnects.size(); }) == 1; }));
  EXPECT_TRUE(eventually([&] { return huge.use_count() == 1; }));  // the pending write let go
  std::this_thread::sleep_for(50ms);
  queue.syncOnQueue([&] {
    EXPECT_TRUE(delegate.writeTags.empty());
    EXPECT_EQ(delegate.disconnects.size(), 1u);
    EXPECT_FALSE(delegate.disconnects[0].error);
  });
}

TEST_F(TcpSocketTest, AResetPeerEndsTheConnectionAndLaterWritesAreDiscarded) {
  LoopbackClient client = connect();
  std::unique_ptr<TcpSocket> socket;
  queue.syncOnQueue([&] {
    socket = std::move(delegate.accepted.back());
    delegate.accepted.pop_back();
  });
  client.closeWithReset();
  ASSERT_TRUE(eventually(
      [&] { return delegate.inspect([&] { return delegate.disconnects.size(); }) == 1; }));
  EXPECT_TRUE(delegate.inspect([&] { return delegate.disconnects[0].error; }));  // a reset
  auto bytes = block(4096, 6);
  queue.syncOnQueue([&] {
    socket->writeData(bytes, 4096, 7);
    EXPECT_EQ(socket->pendingWriteCount(), 0u);
  });
  EXPECT_EQ(bytes.use_count(), 1);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(delegate.inspect([&] { return delegate.writeTags.empty(); }));
  queue.syncOnQueue([&] { socket.reset(); });
}

TEST_F(TcpSocketTest, NoCallbackReachesADelegateRemovedSynchronously) {
  LoopbackClient client = connect();
  TcpSocket* socket = lastAccepted();
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> callbackDone{false};
  delegate.onRead = [&] {
    entered.set_value();
    released.wait();
    callbackDone = true;
  };
  queue.syncOnQueue([&] { socket->readDataToLength(1, 0); });
  client.send({42});
  entered.get_future().wait();

  // From another thread while the callback runs: returns only after it has finished.
  auto removal = std::async(std::launch::async, [&] {
    socket->setDelegateSynchronously(nullptr);
    return callbackDone.load();
  });
  EXPECT_EQ(removal.wait_for(100ms), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(removal.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(removal.get());

  client.close();
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(delegate.inspect([&] { return delegate.disconnects.empty(); }));
}

TEST_F(TcpSocketTest, ADestroyedSocketClosesItsConnectionSilently) {
  LoopbackClient client = connect();
  queue.syncOnQueue([&] { delegate.accepted.clear(); });
  EXPECT_TRUE(client.waitForEnd());
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(delegate.inspect([&] { return delegate.disconnects.empty(); }));
}

TEST_F(TcpSocketTest, AnAcceptedSocketNobodyKeepsIsClosed) {
  delegate.mKeepAccepted = false;
  LoopbackClient client = connect();
  EXPECT_TRUE(client.waitForEnd());
}

TEST_F(TcpSocketTest, APeerThatTalksWithoutBeingReadIsDrainedAndStillServed) {
  LoopbackClient client = connect();
  TcpSocket* socket = lastAccepted();
  std::vector<uint8_t> chatter(8 << 20, 0xAB);
  ASSERT_TRUE(client.send(chatter));  // would block for ever if nobody drained it
  auto bytes = block(1000, 8);
  queue.syncOnQueue([&] { socket->writeData(bytes, 1000, 3); });
  const auto received = client.read(1000);
  ASSERT_EQ(received.size(), 1000u);
  EXPECT_EQ(std::memcmp(received.data(), bytes.get(), 1000), 0);
  client.close();
  EXPECT_TRUE(eventually(
      [&] { return delegate.inspect([&] { return delegate.disconnects.size(); }) == 1; }));
}

// A write completion handler takes the place of the delegate's callback, on the socket's own
// thread, and what it returns goes out next; once it is cleared, completions go back to the
// delegate.
TEST_F(TcpSocketTest, AWriteCompletionHandlerRunsInPlaceOfTheDelegateUntilCleared) {
  LoopbackClient client = connect();
  TcpSocket* socket = lastAccepted();
  std::promise<std::pair<int64_t, bool>> completed;
  const auto first = block(1000, 1);
  const auto next = block(500, 3);
  queue.syncOnQueue([&] {
    socket->setWriteCompletionHandler([&](int64_t tag) -> std::optional<TcpSocket::NextWrite> {
      if (tag == 7) return TcpSocket::NextWrite{{next, next.get(), 500}, 9};
      completed.set_value({tag, queue.isCurrent()});
      return std::nullopt;
    });
    socket->writeData(first, 1000, 7);
  });
  auto done = completed.get_future();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(done.get(), (std::pair<int64_t, bool>{9, false}));
  const auto received = client.read(1500);
  ASSERT_EQ(received.size(), 1500u);
  EXPECT_EQ(std::memcmp(received.data(), first.get(), 1000), 0);
  EXPECT_EQ(std::memcmp(received.data() + 1000, next.get(), 500), 0);

  queue.syncOnQueue([&] {
    socket->setWriteCompletionHandler(nullptr);
    socket->writeData(block(1000, 2), 1000, 8);
  });
  EXPECT_TRUE(eventually([&] {
    return delegate.inspect([&] { return delegate.writeTags; }) == std::vector<int64_t>{8};
  }));
}

// A reader that shuts down its sending side (it has said all it will) still reads what is
// written; its connection ends once its process closes its end, which the server notices also
// while it writes nothing.
TEST_F(TcpSocketTest, APeerThatOnlyStopsSendingStillReceivesUntilItCloses) {
  LoopbackClient client = connect();
  TcpSocket* socket = lastAccepted();
  ASSERT_TRUE(client.sendIdentification(1));
  ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0);
  std::this_thread::sleep_for(200ms);  // the server has seen the end of its data by now
  ASSERT_EQ(delegate.inspect([&] { return delegate.disconnects.size(); }), 0u)
      << "the connection ended with the peer's sending side";
  constexpr size_t kBytes = 1 << 20;
  auto bytes = block(kBytes, 3);
  for (int64_t tag = 0; tag < 3; ++tag) {
    queue.syncOnQueue([&] { socket->writeData(bytes, kBytes, tag); });
    const auto received = client.read(kBytes);
    ASSERT_EQ(received.size(), kBytes) << "write " << tag;
    EXPECT_EQ(std::memcmp(received.data(), bytes.get(), kBytes), 0);
  }
  EXPECT_EQ(delegate.inspect([&] { return delegate.disconnects.size(); }), 0u);
  client.close();
  ASSERT_TRUE(eventually(
      [&] { return delegate.inspect([&] { return delegate.disconnects.size(); }) == 1; }, 10s));
  EXPECT_FALSE(delegate.inspect([&] { return delegate.disconnects[0].error; }));
}

// A reader that takes nothing is dropped once its write has made no progress for the limit;
// one that reads slowly but steadily is not.
TEST_F(TcpSocketTest, AWriteStalledPastTheLimitEndsTheConnection) {
  LoopbackClient stalled = connect(false, 4096);
  TcpSocket* stalledSocket = lastAccepted();
  LoopbackClient slow = connect(false, 4096);
  TcpSocket* slowSocket = lastAccepted();
  constexpr size_t kBytes = 4 << 20;
  auto bytes = block(kBytes, 9);
  queue.syncOnQueue([&] {
    for (TcpSocket* socket : {stalledSocket, slowSocket}) {
      socket->setStallLimit(1s);
      socket->writeData(bytes, kBytes, 1);
    }
  });
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading) slow.read(16 << 10, 20ms);  // a little at a time, well within the limit
  });
  const bool ended = eventually(
      [&] { return delegate.inspect([&] { return delegate.disconnects.size(); }) >= 1; }, 10s);
  // Only the stalled one, while the slow one still reads.
  const auto disconnects = delegate.inspect([&] { return delegate.disconnects; });
  reading = false;
  reader.join();
  ASSERT_TRUE(ended) << "the stalled write never ended its connection";
  ASSERT_EQ(disconnects.size(), 1u);
  EXPECT_EQ(disconnects[0].socket, stalledSocket);
  EXPECT_EQ(disconnects[0].error, std::errc::timed_out);
  EXPECT_TRUE(stalled.waitForEnd(5s));
}

// Past the limit a new connection is closed at once; the first refusal is logged, the others
// are summed up at most once a second. A place that frees up is taken again.
TEST_F(TcpSocketTest, ConnectionsBeyondTheLimitAreClosedAndLoggedInFewLines) {
  listener->setConnectionLimit(2);
  LoopbackClient first = connect();
  LoopbackClient second = connect();
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 50; ++i) {
    LoopbackClient extra(listener->localPort());
    ASSERT_TRUE(extra.isConnected());
    EXPECT_TRUE(extra.waitForEnd(5s)) << i;
  }
  std::this_thread::sleep_for(1200ms);  // the summary of the others
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(delegate.inspect([&] { return delegate.acceptCount; }), 2);
  const auto lines = [&](const std::string& text) {
    size_t count = 0;
    for (size_t at = errors.find(text); at != std::string::npos; at = errors.find(text, at + 1)) {
      ++count;
    }
    return count;
  };
  EXPECT_EQ(lines("Refused a connection from"), 1u) << errors;
  EXPECT_GE(lines("more connections in the last second: 2 are open already"), 1u) << errors;
  EXPECT_LE(lines("Refused"), 6u) << errors;

  first.close();
  ASSERT_TRUE(eventually(
      [&] { return delegate.inspect([&] { return delegate.disconnects.size(); }) == 1; }));
  LoopbackClient again = connect();
  EXPECT_EQ(delegate.inspect([&] { return delegate.acceptCount; }), 3);
}

TEST_F(TcpSocketTest, ClosingTheListenerReportsItsEndOnce) {
  queue.syncOnQueue([&] { listener->disconnect(); });
  ASSERT_TRUE(eventually(
      [&] { return delegate.inspect([&] { return delegate.disconnects.size(); }) == 1; }));
  EXPECT_EQ(delegate.inspect([&] { return delegate.disconnects[0].socket; }), listener.get());
  EXPECT_FALSE(LoopbackClient(listener->localPort()).isConnected());
}

TEST(TcpSocket, ListeningOnAPortInUseFails) {
  SerialQueue queue{"org.lumivane.test.net.busy"};
  RecordingDelegate delegate{queue};
  auto first = TcpSocket::create(&delegate, queue);
  std::error_code error;
  ASSERT_TRUE(first->acceptOnLoopback(0, error));
  auto second = TcpSocket::create(&delegate, queue);
  EXPECT_FALSE(second->acceptOnLoopback(first->localPort(), error));
  EXPECT_TRUE(error);
  queue.syncOnQueue([&] {
    first->setDelegateSynchronously(nullptr);
    second->setDelegateSynchronously(nullptr);
    first.reset();
    second.reset();
  });
}

// Becoming another user needs root: run as an ordinary user, these tests cannot show that
// another user's connection is refused, and their skip says so.
constexpr char kNoOtherUser[] =
    "not tested that another user's connection is refused: becoming another user (nobody) "
    "needs root; run the tests as root, as CI does";

// Runs body in a child process as user and group 65534 (`nobody`) and waits for it: body's
// result is the child's exit code, 3 when it could not become that user, -1 when there was no
// child or it did not exit.
template <typename Body>
int exitCodeAsNobody(Body body) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    _exit(body());
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(TcpSocketTest, AConnectionOfAnotherUserIsClosedAtOnceAndNeverHandedOver) {
  if (geteuid() != 0) GTEST_SKIP() << kNoOtherUser;
  ::testing::internal::CaptureStderr();
  const uint16_t port = listener->localPort();
  // Another user: connect, identify, and expect the server to close the connection.
  const int exitCode = exitCodeAsNobody([port] {
    LoopbackClient intruder(port);
    if (!intruder.isConnected()) return 4;
    intruder.sendIdentification(1);
    return intruder.waitForEnd(5s) ? 0 : 5;
  });
  const std::string errors = ::testing::internal::GetCapturedStderr();
  ASSERT_NE(exitCode, -1);
  EXPECT_EQ(exitCode, 0) << "the other user's connection was not closed";
  EXPECT_THAT(errors, ::testing::HasSubstr("it belongs to user 65534"));
  EXPECT_EQ(delegate.inspect([&] { return delegate.acceptCount; }), 0);

  // A burst of them: the first line, then at most a summary line a second.
  ::testing::internal::CaptureStderr();
  const auto started = std::chrono::steady_clock::now();
  const int burst = exitCodeAsNobody([port] {
    for (int i = 0; i < 200; ++i) {
      LoopbackClient intruder(port);
      if (!intruder.isConnected()) return 4;
      intruder.sendIdentification(1);
      if (!intruder.waitForEnd(5s)) return 5;
    }
    return 0;
  });
  std::this_thread::sleep_for(1200ms);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::string burstErrors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(burst, 0);
  size_t lines = 0;
  for (size_t at = burstErrors.find("Refused"); at != std::string::npos;
       at = burstErrors.find("Refused", at + 1)) {
    ++lines;
  }
  EXPECT_GE(lines, 1u);
  EXPECT_LE(double(lines), 2 + seconds) << burstErrors;
  EXPECT_THAT(burstErrors, ::testing::HasSubstr("more connections of other users in the last "
                                                "second"));

  LoopbackClient own = connect();  // still serving this user
  EXPECT_EQ(delegate.inspect([&] { return delegate.acceptCount; }), 1);
}

// Quick rounds as a reader that changes its mind: connect, identify, close, some at once and
// some a moment later, so that the server sees both connections still open and already closed.
void connectIdentifyAndClose(uint16_t port, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    LoopbackClient client(port);
    client.sendIdentification(1);
    std::this_thread::sleep_for(std::chrono::microseconds(round % 4 * 300));
  }
}

// Waits until every connection made before it has been checked: checks are answered in the
// order of acceptance, so once this one is accepted, all earlier ones have been decided.
void waitForTheChecksBefore(TcpSocketTest& test) { LoopbackClient marker = test.connect(); }

TEST_F(TcpSocketTest, QuickRoundsOfAnotherUserNeverBecomePeers) {
  if (geteuid() != 0) GTEST_SKIP() << kNoOtherUser;
  ::testing::internal::CaptureStderr();
  const uint16_t port = listener->localPort();
  ASSERT_EQ(exitCodeAsNobody([port] {
              connectIdentifyAndClose(port, 1000);
              return 0;
            }),
            0);
  waitForTheChecksBefore(*this);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(delegate.inspect([&] { return delegate.acceptCount; }), 1) << "only the marker";
}

// The server runs as an unprivileged user, in a process of its own (a death test's) that drops
// to `nobody` before it starts any thread; a child it forks first stays root: another user.
// Failures are told on standard error and end the process with a status other than 0.
int serveAsNobody() {
  int toServer[2], toOther[2];
  if (pipe(toServer) != 0 || pipe(toOther) != 0) return 10;
  const pid_t other = fork();
  if (other < 0) return 11;
  if (other == 0) {
    uint16_t port = 0;
    if (read(toOther[0], &port, sizeof(port)) != sizeof(port)) _exit(12);
    connectIdentifyAndClose(port, 500);
    LoopbackClient staying(port);  // a real connection of another user: refused out loud
    staying.sendIdentification(1);
    const bool closed = staying.waitForEnd(10s);
    const char done = closed ? 1 : 0;
    _exit(write(toServer[1], &done, 1) == 1 ? 0 : 13);
  }
  if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 14;

  // What the server logs goes to a file that this process reads back.
  char logPath[] = "/tmp/lumivane-owner-log-XXXXXX";
  const int log = mkstemp(logPath);
  const int originalErrors = dup(2);
  dup2(log, 2);
  const auto readLog = [&] {
    std::string logged;
    char chunk[4096];
    ssize_t count;
    for (off_t at = 0; (count = pread(log, chunk, sizeof(chunk), at)) > 0; at += count) {
      logged.append(chunk, size_t(count));
    }
    return logged;
  };
  const auto fail = [&](const std::string& what) {
    dup2(originalErrors, 2);
    std::fprintf(stderr, "%s\n", what.c_str());
    return 1;
  };

  SerialQueue queue{"org.lumivane.test.net.nobody"};
  RecordingDelegate delegate{queue};
  std::unique_ptr<TcpSocket> server;
  uint16_t port = 0;
  const auto listen = [&] {
    server = TcpSocket::create(&delegate, queue);
    std::error_code error;
    if (!server->acceptOnLoopback(0, error)) return "cannot listen: " + error.message();
    port = server->localPort();
    return std::string();
  };
  // Once its last handlers have run, a server is gone with its one-second summary of refused
  // connections, which could otherwise be logged later, among the next server's lines.
  const auto endServer = [&] {
    queue.syncOnQueue([&] {
      server->setDelegateSynchronously(nullptr);
      server.reset();
    });
    IoThreads::shared().drain();  // the end of its acceptors
    IoThreads::shared().drain();  // the accepts that this cancelled
  };
  const auto accepts = [&] { return delegate.inspect([&] { return delegate.acceptCount; }); };
  const auto ended = [&] { return delegate.inspect([&] { return delegate.disconnects.size(); }); };

  // Another user's quick rounds and one connection that stays: none of them a peer.
  if (const std::string problem = listen(); !problem.empty()) return fail(problem);
  if (write(toOther[1], &port, sizeof(port)) != sizeof(port)) return fail("no other user");
  char refused = 0;
  if (read(toServer[0], &refused, 1) != 1 || !refused) {
    return fail("another user's connection was not closed");
  }
  int status = 0;
  waitpid(other, &status, 0);
  {
    LoopbackClient marker(port);
    if (!eventually([&] { return accepts() == 1; })) return fail("own connection not accepted");
  }
  if (accepts() != 1) return fail("another user's connection became a peer");
  endServer();
  const std::string afterOtherUser = readLog();
  if (afterOtherUser.find("it belongs to user 0, not to user 65534") == std::string::npos) {
    return fail("no refusal line: " + afterOtherUser);
  }

  // The same user's quick rounds, on a server of their own: each one accepted is also ended,
  // and none is refused.
  if (const std::string problem = listen(); !problem.empty()) return fail(problem);
  constexpr int kRounds = 500;
  connectIdentifyAndClose(port, kRounds);
  {
    LoopbackClient marker(port);
    if (!eventually([&] { return accepts() >= 2; })) return fail("own marker not accepted");
  }
  if (!eventually([&] { return int(ended()) == accepts(); })) {
    return fail("accepted " + std::to_string(accepts()) + ", ended " + std::to_string(ended()));
  }
  endServer();

  const std::string ownRounds = readLog().substr(afterOtherUser.size());
  unlink(logPath);
  if (ownRounds.find("Refused") != std::string::npos) return fail("refused: " + ownRounds);
  dup2(originalErrors, 2);
  std::fprintf(stderr, "accepted %d own connections of %d rounds\n", accepts(), kRounds + 2);
  return 0;
}

TEST(OwnerCheck, AnUnprivilegedServerServesItsOwnQuickRoundsAndNoneOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << kNoOtherUser;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(serveAsNobody()), ::testing::ExitedWithCode(0), "own connections");
}

TEST(SocketOwner, NamesTheOwnerOfAConnectedSocketByItsPairOfEnds) {
  for (const bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
    const int family = ipv6 ? AF_INET6 : AF_INET;
    const int listening = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length = ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (ipv6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
    } else {
      auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
      in4->sin_family = AF_INET;
      in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(listen(listening, 4), 0);
    ASSERT_EQ(getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const uint16_t port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    auto client = std::make_unique<LoopbackClient>(port, ipv6);
    ASSERT_TRUE(client->isConnected());

    const auto endOf = [&](int fd, bool own) {
      sockaddr_storage end{};
      socklen_t size = sizeof(end);
      own ? getsockname(fd, reinterpret_cast<sockaddr*>(&end), &size)
          : getpeername(fd, reinterpret_cast<sockaddr*>(&end), &size);
      SocketEndpoint endpoint;
      endpoint.ipv6 = ipv6;
      if (ipv6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&end);
        std::memcpy(endpoint.address.data(), &in6->sin6_addr, 16);
        endpoint.port = ntohs(in6->sin6_port);
      } else {
        const auto* in4 = reinterpret_cast<const sockaddr_in*>(&end);
        std::memcpy(endpoint.address.data(), &in4->sin_addr, 4);
        endpoint.port = ntohs(in4->sin_port);
      }
      return endpoint;
    };
    const SocketEndpoint clientEnd = endOf(client->fd(), true);
    const SocketEndpoint serverEnd = endOf(client->fd(), false);

    lv::platform::SocketOwnerLookup lookup;
    auto owner = lookup.lookUp(clientEnd, serverEnd);
    EXPECT_EQ(owner.state, SocketOwner::State::connected);
    EXPECT_EQ(owner.uid, geteuid());
    SocketEndpoint elsewhere = serverEnd;
    ++elsewhere.port;
    EXPECT_EQ(lookup.lookUp(clientEnd, elsewhere).state, SocketOwner::State::unknown);

    client.reset();  // closed before it was ever accepted
    EXPECT_EQ(lookup.lookUp(clientEnd, serverEnd).state, SocketOwner::State::closing);
    close(listening);
  }
}

}  // namespace
