/*
 * Exercises the request and reply notifications by which a port writer tells readers its port: one
 * reply on construction, one per request for its stream, none once destroyed. Each test plays the
 * reader, posting requests through the default center while a listener gathers replies on an
 * executor of its own. Since delivery is asynchronous, tests poll for an expected count or flush
 * the listener before they compare. The last test runs the same exchange through a whole frame
 * sink. Captured standard output is compared as well, so the wording and order of the log lines
 * matter here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "LVRemoteFrame/LVPortWriter.h"
#include "LVRemoteFrame/LVRemoteFrameSink.h"
#include "platform/dbus/distributed_notification_center.h"
#include "platform/dispatch/main_queue.h"
#include "platform/dispatch/thread_executor.h"
#include "support/private_bus.h"
#include "support/wait.h"

namespace {

using lv::platform::DistributedNotificationCenter;
using lv::platform::ThreadExecutor;
using lv::testing::countOf;
using lv::testing::eventually;
using lv::testing::linesOf;
using namespace std::chrono_literals;

// The comma expression makes the call during static initialisation, ahead of the test bodies that
// use the center, and leaves the constant true.
const bool kPrivateBus = (lv::testing::usePrivateSessionBusForAllTests(), true);

DistributedNotificationCenter& center() { return DistributedNotificationCenter::defaultCenter(); }

// The replies of one stream, as a reader would see them.
class ReplyListener {
 public:
  explicit ReplyListener(const std::string& streamName) {
    mObserver = center().addObserver(LVPortWriter::replyNotificationName(streamName), mExecutor,
                                     [this](const std::optional<std::string>& object) {
                                       std::lock_guard lock(mMutex);
                                       mReplies.push_back(object);
                                     });
  }
  // The block captures this, and mReplies and mMutex are destroyed before mExecutor, so the
  // observer has to go while all members still exist.
  ~ReplyListener() { center().removeObserver(mObserver); }

  // Returns a copy taken under the lock, because the block may append on the executor while a test
  // is comparing.
  std::vector<std::optional<std::string>> replies() {
    std::lock_guard lock(mMutex);
    return mReplies;
  }
  size_t count() { return replies().size(); }

  // Everything posted before this call has arrived once a marker posted after it has.
  void flush() {
    std::atomic<size_t> seen{0};
    // Shares the executor with the reply block, so the marker queues behind earlier replies
    // instead of racing them on another thread.
    auto marker =
        center().addObserver("LVTestPortWriterMarker", mExecutor, [&](const auto&) { ++seen; });
    center().postNotification("LVTestPortWriterMarker", std::nullopt);
    EXPECT_TRUE(eventually([&] {
      mExecutor.drain();
      return seen == 1;
    }));
    // The marker's block refers to the local seen, so it must be unregistered before this function
    // returns.
    center().removeObserver(marker);
  }

 private:
  ThreadExecutor mExecutor;
  lv::platform::NotificationObserver mObserver;
  std::mutex mMutex;
  std::vector<std::optional<std::string>> mReplies;
};

void request(const std::string& streamName, const std::optional<std::string>& object) {
  center().postNotification(LVPortWriter::requestNotificationName(streamName), object);
}

TEST(LVPortWriter, NamesItsNotificationsAfterTheStream) {
  EXPECT_EQ(LVPortWriter::requestNotificationName("RF_1280x720"),
            "RF_1280x720_LVPortResolverImplReaderRequestNotification");
  // The other tests build the reply name with this same function, so only this literal would
  // reveal a changed suffix.
  EXPECT_EQ(LVPortWriter::replyNotificationName("RF_1280x720"),
            "RF_1280x720_LVPortResolverImplWriterReplyNotification");
}

TEST(LVPortWriter, RepliesOnceAtConstructionWithThePortInDecimal) {
  // Must exist before the writer, whose single unasked reply is posted during construction.
  ReplyListener listener("RF_1280x720");
  ::testing::internal::CaptureStdout();
  auto writer = std::make_unique<LVPortWriter>("RF_1280x720", 49152);
  const auto lines = linesOf(::testing::internal::GetCapturedStdout());
  listener.flush();
  EXPECT_EQ(listener.replies(), (std::vector<std::optional<std::string>>{std::string("49152")}));
  EXPECT_EQ(lines,
            (std::vector<std::string>{"Listening to portreaderrequest notification... "
                                      "RF_1280x720_LVPortResolverImplReaderRequestNotification",
                                      "LVPortWriter, firing once..."}));
}

TEST(LVPortWriter, AnswersEveryRequestOfItsStreamAndNoOther) {
  auto writer = std::make_unique<LVPortWriter>("RF_1280x720", 50123);
  // Created after the writer, so the construction reply is not counted: three requests for this
  // stream make exactly three replies.
  ReplyListener listener("RF_1280x720");
  ReplyListener otherStream("RF_640x480");
  ::testing::internal::CaptureStdout();
  request("RF_1280x720", std::string("first"));
  request("RF_1280x720", std::nullopt);
  request("RF_1280x720", std::string("50123"));
  request("RF_640x480", std::nullopt);
  const bool answered = eventually([&] { return listener.count() == 3; });
  // A count of three does not rule out a fourth; flushing lets a surplus reply already posted show
  // up in the exact comparison below.
  listener.flush();
  const auto lines = linesOf(::testing::internal::GetCapturedStdout());
  // Asserted only after the capture has ended, since an early return would leave standard output
  // captured for the next test.
  ASSERT_TRUE(answered);
  EXPECT_EQ(listener.replies(), std::vector<std::optional<std::string>>(3, std::string("50123")));
  EXPECT_EQ(otherStream.count(), 0u);
  EXPECT_EQ(countOf(lines, "Reader request..."), 3u);
  EXPECT_EQ(countOf(lines, "LVPortWriter, firing once..."), 3u);
}

TEST(LVPortWriter, IsSilentOnceDestroyed) {
  auto writer = std::make_unique<LVPortWriter>("RF_1280x720", 50124);
  ReplyListener listener("RF_1280x720");
  ::testing::internal::CaptureStdout();
  writer.reset();
  request("RF_1280x720", std::nullopt);
  listener.flush();
  const auto lines = linesOf(::testing::internal::GetCapturedStdout());
  EXPECT_EQ(listener.count(), 0u);
  EXPECT_EQ(lines, (std::vector<std::string>{"Releasing portwriter..."}));
}

TEST(LVPortWriter, SurvivesAStormOfRequestsAndAnswersEachOne) {
  auto writer = std::make_unique<LVPortWriter>("RF_1280x720", 50125);
  ReplyListener listener("RF_1280x720");
  constexpr size_t kRequests = 2000;
  ::testing::internal::CaptureStdout();
  // The objects cycle through lengths 0 to 6, so an empty string is sent as well as none at all;
  // request 9, for example, carries "xx".
  for (size_t i = 0; i < kRequests; ++i) request("RF_1280x720", std::string(i % 7, 'x'));
  const bool answered = eventually([&] { return listener.count() == kRequests; }, 60s);
  // Destroyed in the middle of another storm: returns, and nothing answers afterwards.
  for (size_t i = 0; i < 200; ++i) request("RF_1280x720", std::nullopt);
  writer.reset();
  listener.flush();  // replies posted before the destructor returned have arrived now
  // How many of the 200 extra requests were answered before destruction is a matter of timing, so
  // the test compares with this snapshot, not a fixed total.
  const size_t afterDestruction = listener.count();
  for (size_t i = 0; i < 200; ++i) request("RF_1280x720", std::nullopt);
  listener.flush();
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(answered) << listener.count() << " of " << kRequests;
  EXPECT_EQ(listener.count(), afterDestruction);
}

TEST(LVRemoteFrameSink, AnnouncesItsPortUnderItsStreamName) {
  ThreadExecutor mainThread;
  lv::platform::bindMainQueue(&mainThread);
  ReplyListener listener("RF_1280x720");
  ::testing::internal::CaptureStdout();
  auto sink = LVRemoteFrameSink::initWithFrameSize({1280, 720});
  const std::string port = std::to_string(sink->stateForTesting().port);
  request("RF_1280x720", std::nullopt);
  // Two replies are due: the one from construction, which the listener was early enough to hear,
  // and the answer to the request.
  const bool answered = eventually([&] { return listener.count() == 2; });
  sink.reset();
  request("RF_1280x720", std::nullopt);
  listener.flush();
  const auto lines = linesOf(::testing::internal::GetCapturedStdout());
  // Work left on the main queue runs before it is unbound, and unbinding comes before mainThread
  // goes out of scope.
  mainThread.drain();
  lv::platform::bindMainQueue(nullptr);

  ASSERT_TRUE(answered);
  // Also proves that the request posted after the sink was reset went unanswered, as a third reply
  // would make the vectors differ.
  EXPECT_EQ(listener.replies(), std::vector<std::optional<std::string>>(2, port));
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "Creating LVRemoteFrameSink for 1280x720");
  EXPECT_EQ(lines[1], "Listening on port: " + port);
  EXPECT_EQ(lines[2],
            "Listening to portreaderrequest notification... "
            "RF_1280x720_LVPortResolverImplReaderRequestNotification");
  EXPECT_EQ(lines[3], "LVPortWriter, firing once...");
  EXPECT_EQ(countOf(lines, "Releasing portwriter..."), 1u);
}

}  // namespace
