#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/socket_owner.h"
#include "platform/net/tcp_socket.h"
#include "support/loopback_client.h"
#include "support/wait.h"

namespace {

using lv::platform::SerialQueue;
using lv::platform::SocketEndpoint;
using lv::platform::TcpSocket;
using lv::platform::TcpSocketDelegate;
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
  LoopbackClient connect(bool ipv6 = false) {
    const int before = delegate.inspect([&] { return delegate.acceptCount; });
    LoopbackClient client(listener->localPort(), ipv6);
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
  LoopbackClient client = connect();
  TcpSocket* socket = lastAccepted();
  constexpr size_t kSize = 1843200;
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

TEST_F(TcpSocketTest, AConnectionOfAnotherUserIsClosedAtOnceAndNeverHandedOver) {
  ::testing::internal::CaptureStderr();
  const uint16_t port = listener->localPort();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Another user: connect, identify, and expect the server to close the connection.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    LoopbackClient intruder(port);
    if (!intruder.isConnected()) _exit(4);
    intruder.sendIdentification(1);
    _exit(intruder.waitForEnd(5s) ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user's connection was not closed";
  EXPECT_THAT(errors, ::testing::HasSubstr("it belongs to user 65534"));
  EXPECT_EQ(delegate.inspect([&] { return delegate.acceptCount; }), 0);

  LoopbackClient own = connect();  // still serving this user
  EXPECT_EQ(delegate.inspect([&] { return delegate.acceptCount; }), 1);
}

TEST(SocketOwner, FindsTheOwnerOfOneEndInTheKernelsTable) {
  // The socket 127.0.0.1:40000 -> 127.0.0.1:8080 of user 1000, beside the server's end.
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0  "
      "      0 100 1 0 100 0 0 10 0\n"
      "   1: 0100007F:1F90 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0  "
      "      0 101 1 0 20 4 30 10 -1\n"
      "   2: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000  "
      "      0 102 1 0 20 4 30 10 -1\n";
  SocketEndpoint client, server;
  client.address = {127, 0, 0, 1};
  client.port = 40000;
  server.address = {127, 0, 0, 1};
  server.port = 8080;
  EXPECT_EQ(lv::platform::findSocketOwner(table, client, server), 1000u);
  EXPECT_EQ(lv::platform::findSocketOwner(table, server, client), 0u);
  server.port = 8081;
  EXPECT_EQ(lv::platform::findSocketOwner(table, client, server), std::nullopt);
}

TEST(SocketOwner, ReadsIPv6AddressesWordByWord) {
  const std::string table =
      "  sl  local_address                         remote_address                        st "
      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:9C40 00000000000000000000000001000000:1F90 01 "
      "00000000:00000000 00:00000000 00000000  1234        0 200 1 0 20 4 30 10 -1\n";
  SocketEndpoint client, server;
  client.ipv6 = server.ipv6 = true;
  client.address[15] = server.address[15] = 1;  // ::1
  client.port = 40000;
  server.port = 8080;
  EXPECT_EQ(lv::platform::findSocketOwner(table, client, server), 1234u);
}

}  // namespace
