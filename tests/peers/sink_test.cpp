#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LVRemoteFrame/LVRemoteFrameSink.h"
#include "LVRemoteFrame/TcpFrameTransport.h"
#include "platform/dispatch/main_queue.h"
#include "platform/dispatch/thread_executor.h"
#include "platform/net/detail/io_thread.h"
#include "platform/system/log.h"
#include "support/frames.h"
#include "support/loopback_client.h"
#include "support/private_bus.h"
#include "support/wait.h"

namespace {

using lv::platform::PixelBuffer;
using lv::platform::PixelBufferRef;
using lv::platform::ThreadExecutor;
using lv::testing::countOf;
using lv::testing::eventually;
using lv::testing::linesOf;
using lv::testing::LoopbackClient;
using namespace std::chrono_literals;
using Operation = LVRemoteFrameSinkDelegate::Operation;

const bool kPrivateBus = (lv::testing::usePrivateSessionBusForAllTests(), true);

constexpr unsigned kWidth = 1280;
constexpr unsigned kHeight = 720;
constexpr size_t kFrameBytes = size_t(kWidth) * kHeight * 2;
constexpr int kStalledBuffer = 4096;  // a peer that does not read stalls its write at once

using lv::testing::numberedFrame;
using lv::testing::numberOf;

// Counts the delegate calls; they must come on the main queue.
class CountingDelegate : public LVRemoteFrameSinkDelegate {
 public:
  explicit CountingDelegate(ThreadExecutor& mainThread) : mMainThread(mainThread) {}
  bool implements(Operation) const override { return true; }
  void remoteFrameSinkDidStartAskingForFrames(LVRemoteFrameSink&) override {
    EXPECT_TRUE(mMainThread.isCurrentThread());
    ++starts;
  }
  void remoteFrameSinkDidStopAskingForFrames(LVRemoteFrameSink&) override {
    EXPECT_TRUE(mMainThread.isCurrentThread());
    ++stops;
  }
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};

 private:
  ThreadExecutor& mMainThread;
};

// Reads whole frames on a thread of its own and notes their numbers.
class FrameCollector {
 public:
  FrameCollector(LoopbackClient client, size_t frameBytes = kFrameBytes)
      : mClient(std::move(client)), mFrameBytes(frameBytes), mThread([this] { run(); }) {}
  ~FrameCollector() {
    mStop = true;
    mThread.join();
  }
  std::vector<uint64_t> numbers() {
    std::lock_guard lock(mMutex);
    return mNumbers;
  }
  size_t count() { return numbers().size(); }

 private:
  void run() {
    while (!mStop) {
      auto frame = mClient.read(mFrameBytes, 50ms);
      if (frame.empty()) continue;
      if (frame.size() < mFrameBytes) {
        auto rest = mClient.read(mFrameBytes - frame.size());
        frame.insert(frame.end(), rest.begin(), rest.end());
      }
      if (frame.size() < mFrameBytes) return;  // the connection ended
      std::lock_guard lock(mMutex);
      mNumbers.push_back(numberOf(frame));
    }
  }
  LoopbackClient mClient;
  const size_t mFrameBytes;
  std::atomic<bool> mStop{false};
  std::mutex mMutex;
  std::vector<uint64_t> mNumbers;
  std::thread mThread;
};

struct SinkTest : ::testing::Test {
  ThreadExecutor mainThread;
  CountingDelegate delegate{mainThread};
  std::shared_ptr<LVRemoteFrameSink> sink;

  void SetUp() override {
    lv::platform::bindMainQueue(&mainThread);
    sink = LVRemoteFrameSink::initWithFrameSize({kWidth, kHeight});
    sink->setDelegate(&delegate);
  }
  void TearDown() override {
    sink.reset();
    mainThread.drain();
    lv::platform::bindMainQueue(nullptr);
  }

  uint16_t port() { return sink->stateForTesting().port; }
  size_t peerCount() { return sink->stateForTesting().peers.size(); }

  LoopbackClient connect(int receiveBuffer = 0) {
    const size_t before = peerCount();
    LoopbackClient client(port(), false, receiveBuffer);
    EXPECT_TRUE(client.isConnected());
    EXPECT_TRUE(eventually([&] { return peerCount() == before + 1; }));
    return client;
  }

  // The newest peer's label once it has identified itself.
  void waitForLabel(size_t peer) {
    EXPECT_TRUE(eventually([&] {
      auto state = sink->stateForTesting();
      return state.peers.size() > peer && !state.peers[peer].label.empty();
    }));
  }

  // Submits numbered frames from `first` on until the write to `peer`, which does not read,
  // stays pending: the system's buffers take a few frames first. Returns the number of the
  // frame whose write is pending.
  uint64_t submitUntilStalled(size_t peer, uint64_t first) {
    for (uint64_t number = first; number < first + 64; ++number) {
      sink->submitLatestPixelBuffer(numberedFrame(number).get());
      const bool completed = eventually(
          [&] {
            const auto state = sink->stateForTesting();
            return state.peers.size() > peer && !state.peers[peer].frameInFlight;
          },
          300ms);
      if (!completed) return number;
    }
    ADD_FAILURE() << "the write to peer " << peer << " never stalled";
    return 0;
  }

  // Every frame the client can read now, by number.
  static std::vector<uint64_t> readAvailableFrames(LoopbackClient& client) {
    std::vector<uint64_t> numbers;
    for (;;) {
      auto frame = client.read(kFrameBytes, 500ms);
      if (frame.size() < kFrameBytes) {
        EXPECT_TRUE(frame.empty()) << "a partial frame";
        return numbers;
      }
      numbers.push_back(numberOf(frame));
    }
  }

  static std::vector<uint64_t> range(uint64_t first, uint64_t last) {
    std::vector<uint64_t> numbers;
    for (uint64_t number = first; number <= last; ++number) numbers.push_back(number);
    return numbers;
  }

  void settle() {
    std::this_thread::sleep_for(50ms);
    mainThread.drain();
  }

  void servesAHealthyPeerBesideAStalledOne(bool stalledFirst);
};

TEST_F(SinkTest, LabelsEachPeerByItsIdentificationAndSendsThemAllTheSameFrame) {
  struct Case {
    std::vector<uint8_t> sent;
    const char* label;
  };
  const std::vector<Case> cases = {
      {{0x01, 0x00, 0x00, 0x00}, "avconferenced"},
      {{0x02, 0x00, 0x00, 0x00}, "other"},
      {{0x00, 0x00, 0x00, 0x01}, "other"},                                  // 16777216
      {{0x01, 0x00, 0x00, 0x00, 9, 9, 9, 9, 9, 9, 9, 9}, "avconferenced"},  // 8 bytes unread
  };
  ::testing::internal::CaptureStdout();
  std::vector<LoopbackClient> clients;
  for (size_t i = 0; i < cases.size(); ++i) {
    clients.push_back(connect());
    ASSERT_TRUE(clients.back().send(cases[i].sent));
    waitForLabel(i);
  }
  const auto state = sink->stateForTesting();
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(state.peers[i].label, cases[i].label) << i;

  PixelBufferRef frame = numberedFrame(7);
  EXPECT_TRUE(sink->submitLatestPixelBuffer(frame.get()));
  for (auto& client : clients) {
    const auto received = client.read(kFrameBytes);
    ASSERT_EQ(received.size(), kFrameBytes);
    EXPECT_EQ(std::memcmp(received.data(), frame->baseAddress(), kFrameBytes), 0);
  }
  for (auto& client : clients) client.close();
  ASSERT_TRUE(eventually([&] { return peerCount() == 0; }));
  const auto lines = linesOf(::testing::internal::GetCapturedStdout());
  EXPECT_EQ(countOf(lines, "avconferenced connected!!"), 2u);
  EXPECT_EQ(countOf(lines, "avconferenced disconnected!!"), 2u);
  EXPECT_EQ(countOf(lines, "Did accept new socket (waiting to identify)..."), 4u);
  EXPECT_EQ(countOf(lines, "Accepted new socket... (4)"), 1u);
  EXPECT_EQ(countOf(lines, "Disconnected socket... (0)"), 1u);
}

TEST_F(SinkTest, SchedulesOneStartForTheFirstPeerAndOneStopAfterTheLast) {
  LoopbackClient first = connect();
  settle();
  EXPECT_EQ(delegate.starts, 1) << "first peer";
  LoopbackClient second = connect();
  settle();
  EXPECT_EQ(delegate.starts, 1) << "second peer";
  first.close();
  ASSERT_TRUE(eventually([&] { return peerCount() == 1; }));
  settle();
  EXPECT_EQ(delegate.stops, 0) << "one of two gone";
  second.close();
  ASSERT_TRUE(eventually([&] { return peerCount() == 0; }));
  settle();
  EXPECT_EQ(delegate.stops, 1) << "last gone";
  EXPECT_EQ(delegate.starts, 1);
}

TEST_F(SinkTest, APeerThatLeavesBeforeIdentifyingStartsAndStopsOnce) {
  ::testing::internal::CaptureStdout();
  { LoopbackClient client = connect(); }
  ASSERT_TRUE(eventually([&] { return peerCount() == 0; }));
  settle();
  const std::string output = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(delegate.starts, 1);
  EXPECT_EQ(delegate.stops, 1);
  EXPECT_THAT(output, ::testing::Not(::testing::HasSubstr("avconferenced")));
}

TEST_F(SinkTest, WithoutPeersNothingIsSent) {
  PixelBufferRef frame = numberedFrame(1);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(sink->submitLatestPixelBuffer(frame.get()));
  const auto state = sink->stateForTesting();
  EXPECT_FALSE(state.activelyWriting);
  EXPECT_FALSE(state.holdsNewestFrame);
  EXPECT_EQ(frame->referenceCountForTesting(), 1);  // nothing kept
}

TEST_F(SinkTest, SubmitsDuringAPendingWriteCollapseIntoTheNewest) {
  LoopbackClient reader = connect(kStalledBuffer);
  const uint64_t pending = submitUntilStalled(0, 1);
  ::testing::internal::CaptureStdout();
  bool allKept = true;
  for (uint64_t number = pending + 1; number <= pending + 3; ++number) {
    allKept &= sink->submitLatestPixelBuffer(numberedFrame(number).get());
  }
  const bool queued = sink->stateForTesting().hasQueuedBuffer;
  const auto frames = readAvailableFrames(reader);
  const auto lines = linesOf(::testing::internal::GetCapturedStdout());

  EXPECT_TRUE(allKept);
  EXPECT_TRUE(queued);
  auto expected = range(1, pending);
  expected.push_back(pending + 3);  // only the newest of the three
  EXPECT_EQ(frames, expected);
  EXPECT_EQ(countOf(lines, "Deferring..."), 3u);
  EXPECT_EQ(countOf(lines, "Pushing out queued buffer..."), 1u);
}

TEST_F(SinkTest, OneFrameToTwoPeersTakesTwoConsecutiveTagsOlderPeerFirst) {
  LoopbackClient older = connect();
  LoopbackClient newer = connect();
  EXPECT_TRUE(sink->submitLatestPixelBuffer(numberedFrame(1).get()));
  auto state = sink->stateForTesting();
  ASSERT_EQ(state.peers.size(), 2u);
  EXPECT_EQ(state.peers[1].lastWriteTag, state.peers[0].lastWriteTag + 1);
  EXPECT_EQ(numberOf(older.read(kFrameBytes)), 1u);
  EXPECT_EQ(numberOf(newer.read(kFrameBytes)), 1u);
}

TEST_F(SinkTest, TheFirstFrameWriteOfTheProcessCarriesTagZero) {
  // In a process of its own, so that no earlier test has counted.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        LoopbackClient older = connect();
        LoopbackClient newer = connect();
        sink->submitLatestPixelBuffer(numberedFrame(1).get());
        const auto state = sink->stateForTesting();
        const bool tagged = state.peers[0].lastWriteTag == 0 && state.peers[1].lastWriteTag == 1;
        std::_Exit(tagged ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SinkTest, ADisconnectDropsTheQueuedFrameSoNoPeerSeesAnOlderFrameAfterANewerOne) {
  {
    LoopbackClient stalled = connect(kStalledBuffer);
    const uint64_t pending = submitUntilStalled(0, 1);
    EXPECT_TRUE(sink->submitLatestPixelBuffer(numberedFrame(pending + 1).get()));  // queued
    ASSERT_TRUE(sink->stateForTesting().hasQueuedBuffer);
    stalled.closeWithReset();
  }
  ASSERT_TRUE(eventually([&] { return peerCount() == 0; }));
  auto state = sink->stateForTesting();
  EXPECT_FALSE(state.activelyWriting);  // the next submit writes at once
  EXPECT_FALSE(state.hasQueuedBuffer);

  LoopbackClient reader = connect();
  EXPECT_TRUE(sink->submitLatestPixelBuffer(numberedFrame(1000).get()));
  EXPECT_EQ(readAvailableFrames(reader), (std::vector<uint64_t>{1000}));  // no older one after it
}

TEST_F(SinkTest, AfterADisconnectWhileWritingTheNextSubmitWritesAtOnce) {
  LoopbackClient staying = connect(kStalledBuffer);  // reads only when the test says so
  LoopbackClient leaving = connect(kStalledBuffer);
  const uint64_t pending = submitUntilStalled(1, 1);
  submitUntilStalled(0, pending + 1);
  ASSERT_TRUE(sink->stateForTesting().activelyWriting);

  leaving.closeWithReset();
  ASSERT_TRUE(eventually([&] { return peerCount() == 1; }));
  EXPECT_FALSE(sink->stateForTesting().activelyWriting);
  ::testing::internal::CaptureStdout();
  const bool kept = sink->submitLatestPixelBuffer(numberedFrame(1000).get());
  const std::string output = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(kept);
  EXPECT_THAT(output, ::testing::Not(::testing::HasSubstr("Deferring...")));
  const auto frames = readAvailableFrames(staying);
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(std::is_sorted(frames.begin(), frames.end()));
  EXPECT_EQ(frames.back(), 1000u);
}

// A peer that reads beside one that has stopped reading, connected before or after it: the
// reading one gets every frame, one per submit, while the stalled one holds one write at most.
void SinkTest::servesAHealthyPeerBesideAStalledOne(bool stalledFirst) {
  constexpr size_t kStalled = 0;
  std::optional<LoopbackClient> stalled;
  std::optional<FrameCollector> healthy;
  uint64_t first = 1;
  if (stalledFirst) {
    stalled.emplace(connect(kStalledBuffer));
    first = submitUntilStalled(kStalled, 1) + 1;
    healthy.emplace(connect());
  } else {
    healthy.emplace(connect());
    stalled.emplace(connect(kStalledBuffer));
  }
  const size_t healthyPeer = stalledFirst ? 1 : 0;
  const size_t stalledPeer = 1 - healthyPeer;
  constexpr uint64_t kFrames = 40;
  const uint64_t last = first + kFrames - 1;
  size_t mostPendingForStalled = 0;
  for (uint64_t number = first; number <= last; ++number) {
    sink->submitLatestPixelBuffer(numberedFrame(number).get());
    // Wait for the healthy peer, as a clock would at its pace.
    ASSERT_TRUE(eventually([&] { return healthy->count() == number - first + 1; })) << number;
    const auto state = sink->stateForTesting();
    mostPendingForStalled = std::max(mostPendingForStalled, state.peers[stalledPeer].pendingWrites);
    EXPECT_LE(state.peers[healthyPeer].pendingWrites, 1u);
  }
  EXPECT_EQ(healthy->numbers(), range(first, last));      // every frame, in order
  EXPECT_EQ(mostPendingForStalled, 1u);                   // one frame at a time, never a backlog
  EXPECT_TRUE(sink->stateForTesting().holdsNewestFrame);  // the stalled peer has yet to get it

  // Once it reads again, the stalled peer gets what the system held for it, its pending frame
  // and then the newest one: in order, never an older frame after a newer one.
  const auto frames = readAvailableFrames(*stalled);
  ASSERT_GE(frames.size(), 2u);
  EXPECT_TRUE(std::adjacent_find(frames.begin(), frames.end(), std::greater_equal<>()) ==
              frames.end());
  EXPECT_EQ(frames.back(), last);
  EXPECT_LT(frames.size(), first + kFrames / 2);  // it skipped frames instead of queueing them
  EXPECT_FALSE(sink->stateForTesting().holdsNewestFrame);
}

TEST_F(SinkTest, AStalledPeerHoldsOneFrameWhileAFastPeerKeepsItsRate) {
  servesAHealthyPeerBesideAStalledOne(false);
}

TEST_F(SinkTest, APeerThatConnectsAfterAStalledOneGetsEveryFrame) {
  servesAHealthyPeerBesideAStalledOne(true);
}

TEST_F(SinkTest, TeardownWithPeersConnectedClosesThemAndMakesNoDelegateCall) {
  LoopbackClient first = connect();
  LoopbackClient second = connect();
  settle();
  ASSERT_EQ(delegate.starts, 1);
  ::testing::internal::CaptureStdout();
  sink.reset();
  const auto lines = linesOf(::testing::internal::GetCapturedStdout());
  EXPECT_TRUE(first.waitForEnd());
  EXPECT_TRUE(second.waitForEnd());
  settle();
  EXPECT_EQ(delegate.stops, 0);
  EXPECT_EQ(countOf(lines, "Releasing portwriter..."), 1u);
  EXPECT_EQ(countOf(lines, "Socket did disconnect...."), 0u);
}

TEST_F(SinkTest, TheListeningSocketsEndIsReportedAndSchedulesAStop) {
  ::testing::internal::CaptureStdout();
  sink->disconnectListeningSocketForTesting();
  settle();
  const auto lines = linesOf(::testing::internal::GetCapturedStdout());
  EXPECT_EQ(countOf(lines, "Main server disconnected..."), 1u);
  EXPECT_EQ(countOf(lines, "COULD NOT FIND SOCKET TO DISCONNECT!!!"), 1u);
  EXPECT_EQ(delegate.stops, 1);
}

TEST_F(SinkTest, AnEmptyBufferIsRefusedAndTheNextOneIsWrittenAtOnce) {
  LoopbackClient reader = connect();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(sink->submitLatestPixelBuffer(nullptr));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Got empty frame buffer!!\n");
  EXPECT_FALSE(sink->stateForTesting().activelyWriting);
  EXPECT_TRUE(sink->submitLatestPixelBuffer(numberedFrame(5).get()));
  EXPECT_EQ(numberOf(reader.read(kFrameBytes)), 5u);
}

TEST_F(SinkTest, PeersThatMisbehaveLeaveTheOthersServed) {
  FrameCollector good(connect());
  // One that never identifies, one that floods, one that sends fewer than 4 bytes.
  FrameCollector silent(connect());
  LoopbackClient flooding = connect();
  ASSERT_TRUE(flooding.send(std::vector<uint8_t>(16 << 20, 0x5A)));
  LoopbackClient shortOne = connect();
  ASSERT_TRUE(shortOne.send({1, 0}));

  // And many that connect and vanish at once.
  for (int i = 0; i < 1000; ++i) LoopbackClient passing(port());
  ASSERT_TRUE(eventually([&] { return peerCount() == 4; }));

  for (uint64_t number = 1; number <= 5; ++number) {
    sink->submitLatestPixelBuffer(numberedFrame(number).get());
    ASSERT_TRUE(eventually([&] { return good.count() == number && silent.count() == number; }));
  }
  EXPECT_EQ(good.numbers(), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(silent.numbers(), good.numbers());
  settle();
  EXPECT_EQ(delegate.starts, 1);  // the sink never lost all its peers meanwhile
  EXPECT_EQ(delegate.stops, 0);
}

// A reader that takes no byte of its frame is dropped with one line after the limit, and no
// more peers than the limit are served; a place that frees up is taken again.
TEST_F(SinkTest, AStalledPeerIsDroppedAndPeersBeyondTheLimitAreRefused) {
  // Well above the 300 ms in which a write counts as stalled, so the peer is seen stalled first.
  sink = LVRemoteFrameSink::initWithFrameSize({kWidth, kHeight}, {1500ms, 2});
  sink->setDelegate(&delegate);
  FrameCollector reading(connect());
  LoopbackClient stalled = connect(kStalledBuffer);
  ::testing::internal::CaptureStderr();
  LoopbackClient beyond(port());
  EXPECT_TRUE(beyond.waitForEnd(5s));
  EXPECT_EQ(peerCount(), 2u);

  const uint64_t pending = submitUntilStalled(1, 1);
  ASSERT_NE(pending, 0u);
  // The clock goes on; the reading peer keeps up, the stalled one is dropped after the limit.
  uint64_t number = pending;
  ASSERT_TRUE(eventually(
      [&] {
        sink->submitLatestPixelBuffer(numberedFrame(++number).get());
        std::this_thread::sleep_for(20ms);
        return peerCount() == 1;
      },
      20s));
  EXPECT_TRUE(stalled.waitForEnd(5s));
  LoopbackClient again = connect();
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(errors, ::testing::HasSubstr(
                          "Dropped a reader that has taken no byte of its frame for 1.5 s"));
  EXPECT_THAT(errors, ::testing::HasSubstr(": 2 are open already"));
  EXPECT_TRUE(eventually([&] { return reading.count() >= number - 1; }));
  EXPECT_EQ(delegate.stops, 0);
}

TEST_F(SinkTest, TheFrameSizeNamesTheStream) {
  EXPECT_EQ(LVRemoteFrameSink::streamNameForFrameSize({1280, 720}), "RF_1280x720");
  EXPECT_EQ(LVRemoteFrameSink::streamNameForFrameSize({64, 48.5}), "RF_64x48.5");
}

// A transport of the test's: it starts or fails as told, notes what the sink asks of it, and
// sends the events the test makes.
class ScriptedTransport : public FrameTransport {
 public:
  explicit ScriptedTransport(bool starts = true) : mStarts(starts) {}
  bool startServing(Events given) override {
    events = std::move(given);
    if (!mStarts) lv::platform::logError("Scripted transport: it does not start");
    return mStarts;
  }
  void stopServing() override { ++stops; }
  bool deliver(PixelBuffer* frame, Delivery) override {
    ++deliveries;
    return frame != nullptr;
  }
  Events events;
  std::atomic<int> deliveries{0};
  std::atomic<int> stops{0};

 private:
  const bool mStarts;
};

struct SinkTransportsTest : ::testing::Test {
  ThreadExecutor mainThread;
  CountingDelegate delegate{mainThread};
  void SetUp() override { lv::platform::bindMainQueue(&mainThread); }
  void TearDown() override {
    mainThread.drain();
    lv::platform::bindMainQueue(nullptr);
  }
  void settle() {
    std::this_thread::sleep_for(50ms);
    mainThread.drain();
  }
};

// One that cannot serve is left out (never given a frame, never stopped); the one after it
// serves its readers as if it were alone.
TEST_F(SinkTransportsTest, ATransportThatFailsToStartLeavesTheOtherServing) {
  auto failing = std::make_shared<ScriptedTransport>(false);
  auto tcp = std::make_shared<TcpFrameTransport>(
      "RF_1280x720", TcpFrameTransport::Limits{LVRemoteFrameSink::kStallLimit, 4});
  ::testing::internal::CaptureStderr();
  auto sink = LVRemoteFrameSink::initWithTransportsForTesting({failing, tcp});
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::HasSubstr("Scripted transport: it does not start"));
  ASSERT_TRUE(sink);
  sink->setDelegate(&delegate);
  const uint16_t port = sink->stateForTesting().port;
  ASSERT_NE(port, 0);
  {
    LoopbackClient reader(port, false);
    ASSERT_TRUE(eventually([&] { return sink->stateForTesting().peers.size() == 1; }));
    const PixelBufferRef frame = numberedFrame(3);
    EXPECT_TRUE(sink->submitLatestPixelBuffer(frame.get()));
    EXPECT_EQ(numberOf(reader.read(kFrameBytes)), 3u);
  }
  ASSERT_TRUE(eventually([&] { return sink->stateForTesting().peers.empty(); }));
  settle();
  EXPECT_EQ(delegate.starts, 1);
  EXPECT_EQ(delegate.stops, 1);
  sink.reset();
  EXPECT_EQ(failing->deliveries, 0);
  EXPECT_EQ(failing->stops, 0);
}

// The readers of all transports count as one: the delegate hears of the first to come and the
// last to go, whichever transport they come by, and a transport that ends of its own stops
// nothing while another still has readers.
TEST_F(SinkTransportsTest, ReadersOfAllTransportsCountAsOne) {
  auto first = std::make_shared<ScriptedTransport>();
  auto second = std::make_shared<ScriptedTransport>();
  auto sink = LVRemoteFrameSink::initWithTransportsForTesting({first, second});
  ASSERT_TRUE(sink);
  sink->setDelegate(&delegate);
  struct Step {
    const char* what;
    std::function<void()> act;
    int starts, stops;
    const char* line;  // logged by the step
  };
  const Step steps[] = {
      {"a reader of the first", [&] { first->events.readerArrived(); }, 1, 0,
       "Accepted new socket... (1)"},
      {"a reader of the second", [&] { second->events.readerArrived(); }, 1, 0,
       "Accepted new socket... (2)"},
      {"it says it is the call's", [&] { second->events.readerIdentified(1); }, 1, 0,
       "avconferenced connected!!"},
      {"the first's reader goes", [&] { first->events.readerLeft(std::nullopt); }, 1, 0,
       "Disconnected socket... (1)"},
      {"the first ends", [&] { first->events.servingEnded(); }, 1, 0, ""},
      {"the second's reader goes", [&] { second->events.readerLeft(1); }, 1, 1,
       "avconferenced disconnected!!"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ::testing::internal::CaptureStdout();
    step.act();
    settle();
    const auto lines = linesOf(::testing::internal::GetCapturedStdout());
    EXPECT_EQ(delegate.starts, step.starts);
    EXPECT_EQ(delegate.stops, step.stops);
    if (std::string(step.line).empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_EQ(countOf(lines, step.line), 1u);
    }
  }
  // Both are given every frame, and both are stopped once.
  EXPECT_TRUE(sink->submitLatestPixelBuffer(numberedFrame(1).get()));
  EXPECT_EQ(first->deliveries, 1);
  EXPECT_EQ(second->deliveries, 1);
  sink.reset();
  EXPECT_EQ(first->stops, 1);
  EXPECT_EQ(second->stops, 1);
}

// Leaves the process no file descriptor to open, also none that another thread closes later
// (a ceiling at the lowest free number would let the listening socket take one of those).
void exhaustFileDescriptors() {
  rlimit limit;
  limit.rlim_cur = limit.rlim_max = 0;
  setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(SinkDeathTest, ListeningThatFailsStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ThreadExecutor mainThread;
  lv::platform::bindMainQueue(&mainThread);
  EXPECT_DEATH(
      {
        // Bring up the process's I/O and bus first, then leave no descriptor for a socket. The
        // first sink's last handlers run before that: the sanitizers check types with a pipe.
        LVRemoteFrameSink::initWithFrameSize({64, 48}).reset();
        lv::platform::detail::IoThreads::shared().drain();
        exhaustFileDescriptors();
        LVRemoteFrameSink::initWithFrameSize({64, 48});
      },
      "Assertion failed: \\(connected && \"Could not start server!\"\\), function "
      "initWithFrameSize, file src/libs/LVRemoteFrame/LVRemoteFrameSink.cpp, line [0-9]+");
  lv::platform::bindMainQueue(nullptr);
}

}  // namespace
