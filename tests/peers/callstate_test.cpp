/*
 * Checks how LVTUCallStateListener learns the call state over D-Bus: by a question to a
 * broadcaster while it is constructed, then by notifications. The fixture binds the main queue to
 * a ThreadExecutor, on which the listener is built and released, while the tests post from their
 * own thread. Broadcaster answers the question from within this process, and RecordingDelegate
 * collects under a mutex what the listener passes on. Delivery is asynchronous, so a test waits
 * with eventually, flush or drain before it compares.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "LVCallState/LVTUCallStateListener.h"
#include "platform/dbus/distributed_notification_center.h"
#include "platform/dbus/vended_object.h"
#include "platform/dispatch/main_queue.h"
#include "platform/dispatch/thread_executor.h"
#include "support/private_bus.h"
#include "support/wait.h"

namespace {

using lv::platform::DistributedNotificationCenter;
using lv::platform::ThreadExecutor;
using lv::platform::VendedObject;
using lv::testing::eventually;
using namespace std::chrono_literals;

// Evaluated while the program's globals are initialized, so the private bus is in place before a
// test connects. The comma operator drops the call's result and leaves true as the value.
const bool kPrivateBus = (lv::testing::usePrivateSessionBusForAllTests(), true);

// Notes the state it reads in every call, and whether construction had returned by then.
class RecordingDelegate : public LVTUCallStateListenerDelegate {
 public:
  bool implements(Operation) const override { return true; }
  // Runs on the main-queue thread. Both vectors grow under one lock, so entry i of each belongs to
  // the same call.
  void callStateDidChange(LVTUCallStateListener& listener) override {
    std::lock_guard lock(mutex);
    states.push_back(listener.callState());
    constructedBeforeCall.push_back(constructed.load());
  }
  // Returns a copy made under the lock, so a test can compare it while further calls append.
  std::vector<LVTUCallState> seen() {
    std::lock_guard lock(mutex);
    return states;
  }
  std::mutex mutex;
  std::vector<LVTUCallState> states;
  std::vector<bool> constructedBeforeCall;
  std::atomic<bool> constructed{false};
};

// A broadcaster in this process: the object and the notification the real one provides.
class Broadcaster {
 public:
  // With std::nullopt the handler has no value to give, which the tests use as a broadcaster that
  // never answers.
  explicit Broadcaster(std::optional<LVTUCallState> answer) : mAnswer(answer) {
    std::string error;
    mObject =
        VendedObject::vend(kLVTUCallStateBroadcasterRegisteredName,
                           {{kLVTUCallStateMessage, [this] { return mAnswer.load(); }}}, &error);
    EXPECT_TRUE(mObject) << error;
  }

 private:
  // Declared before mObject and so destroyed after it: the vended handler reads this member
  // through `this`. Atomic because the handler need not run on the test's thread.
  std::atomic<std::optional<LVTUCallState>> mAnswer;
  std::unique_ptr<VendedObject> mObject;
};

void post(const std::optional<std::string>& object) {
  DistributedNotificationCenter::defaultCenter().postNotification(
      kLVTUCallStateBroadcasterNotification, object);
}

struct ListenerTest : ::testing::Test {
  ThreadExecutor mainThread;
  RecordingDelegate delegate;
  std::shared_ptr<LVTUCallStateListener> listener;

  void SetUp() override { lv::platform::bindMainQueue(&mainThread); }
  // The listener goes first, on the thread it was made on. The drain then runs what is still
  // queued while the delegate is alive, and only after that is the queue unbound.
  void TearDown() override {
    onMain([&] { listener.reset(); });
    mainThread.drain();
    lv::platform::bindMainQueue(nullptr);
  }

  void onMain(const std::function<void()>& work) { mainThread.runAndWait(work); }

  // On the main thread, as the application does.
  void createListener() {
    // The flag is set in the same piece of work, right after construction. A delegate call queued
    // on this executor runs later and records true; a call made from inside initWithDelegate would
    // record false.
    onMain([&] {
      listener = LVTUCallStateListener::initWithDelegate(&delegate);
      delegate.constructed = true;
    });
  }

  // Notifications posted before it have been handled once this returns.
  void flush() {
    // The marker is posted last and observed on the same executor, so its arrival shows that
    // earlier notifications were delivered. The final drain keeps a callback from touching the
    // local `seen` after this function has returned.
    std::atomic<bool> seen{false};
    auto marker = DistributedNotificationCenter::defaultCenter().addObserver(
        "LVTestCallStateMarker", mainThread, [&](const auto&) { seen = true; });
    DistributedNotificationCenter::defaultCenter().postNotification("LVTestCallStateMarker",
                                                                    std::nullopt);
    EXPECT_TRUE(eventually([&] { return seen.load(); }));
    DistributedNotificationCenter::defaultCenter().removeObserver(marker);
    mainThread.drain();
  }
};

TEST_F(ListenerTest, WithoutABroadcasterTheStateIsUnknownAndNobodyIsCalled) {
  ::testing::internal::CaptureStdout();
  createListener();
  mainThread.drain();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // 6 is the state that stands for no answer; it is stored without a delegate call.
  EXPECT_EQ(listener->callState(), 6);
  EXPECT_TRUE(delegate.seen().empty());
}

TEST_F(ListenerTest, AsksTheBroadcasterOnceAndReportsAfterConstructionHasReturned) {
  Broadcaster broadcaster(1);
  ::testing::internal::CaptureStdout();
  createListener();
  // Read before the drain: the answer is already stored when construction returns, even if the
  // delegate's call is still queued.
  const LVTUCallState atOnce = listener->callState();
  mainThread.drain();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "State : 1\n");
  EXPECT_EQ(atOnce, 1);
  EXPECT_EQ(delegate.seen(), (std::vector<LVTUCallState>{1}));
  EXPECT_EQ(delegate.constructedBeforeCall, (std::vector<bool>{true}));
}

TEST_F(ListenerTest, ABroadcasterThatNeverAnswersCountsAsNoneAfterTwoSeconds) {
  Broadcaster silent(std::nullopt);
  const auto start = std::chrono::steady_clock::now();
  auto created = std::async(std::launch::async, [&] { createListener(); });
  ASSERT_EQ(created.wait_for(10s), std::future_status::ready);
  const auto waited = std::chrono::steady_clock::now() - start;
  mainThread.drain();
  // The lower bound leaves 100 ms of tolerance below the two seconds, so coarse timers do not fail
  // the test.
  EXPECT_GE(waited, 1900ms);
  EXPECT_EQ(listener->callState(), 6);
  EXPECT_TRUE(delegate.seen().empty());

  post(std::string("1"));  // still listening
  EXPECT_TRUE(eventually([&] { return delegate.seen().size() == 1; }));
}

TEST_F(ListenerTest, EveryReportIsStoredAndPassedOnEvenWhenItRepeats) {
  createListener();
  post(std::string("3"));
  post(std::string("3"));
  post(std::string("1"));
  // Three calls for 3, 3, 1 show that equal neighbours are not merged into one.
  ASSERT_TRUE(eventually([&] { return delegate.seen().size() == 3; }));
  EXPECT_EQ(delegate.seen(), (std::vector<LVTUCallState>{3, 3, 1}));
  EXPECT_EQ(listener->callState(), 1);
}

TEST_F(ListenerTest, ReadsTheObjectAsALeadingDecimalInteger) {
  struct Case {
    std::optional<std::string> object;
    std::optional<LVTUCallState> stored;  // none: ignored, no delegate call
  };
  // A 7 followed by 1048576 nines: the value must stop at the int32 maximum however long the text
  // is.
  const std::string huge = "7" + std::string(1 << 20, '9');
  const std::vector<Case> cases = {
      {std::string(" -2"), -2},
      {std::string("x5"), 0},
      {std::nullopt, std::nullopt},
      {std::string("+4"), 4},
      {std::string("\t12 apples"), 12},
      {std::string(""), 0},
      {std::string("-"), 0},
      {std::string("2147483648"), std::numeric_limits<int32_t>::max()},
      {std::string("-2147483649"), std::numeric_limits<int32_t>::min()},
      {huge, std::numeric_limits<int32_t>::max()},
  };
  createListener();
  size_t calls = 0;
  for (const auto& each : cases) {
    post(std::string("5"));  // a known value before each case
    post(each.object);
    flush();
    // The leading 5 always counts as one call, the case itself only if it is stored. For " -2" the
    // count rises by 2 and the state is -2; without an object it rises by 1 and the state stays 5.
    calls += each.stored ? 2 : 1;
    ASSERT_EQ(delegate.seen().size(), calls);
    EXPECT_EQ(listener->callState(), each.stored.value_or(5))
        << (each.object ? each.object->substr(0, 20) : "(no object)");
  }
}

TEST_F(ListenerTest, AnotherBodyThanOneTextCountsAsNoObject) {
  createListener();
  post(std::string("3"));
  flush();
  // Sent with dbus-send because postNotification takes only an optional text, while this body is
  // an int32. The state 3 and the single call from before must remain.
  ASSERT_EQ(
      std::system("dbus-send --session --type=signal /org/lumivane/DistributedNotifications "
                  "org.lumivane.DistributedNotifications.kLVTUCallStateBroadcasterNotification"
                  " int32:1"),
      0);
  flush();
  EXPECT_EQ(delegate.seen().size(), 1u);
  EXPECT_EQ(listener->callState(), 3);
}

TEST_F(ListenerTest, AfterDestructionNotificationsReachNobody) {
  createListener();
  onMain([&] { listener.reset(); });
  post(std::string("1"));
  // Without the flush the empty list could merely mean that the notification had not arrived yet.
  flush();
  EXPECT_TRUE(delegate.seen().empty());
}

TEST(LVTUCallStateListener, IntValueOfText) {
  EXPECT_EQ(LVTUCallStateListener::intValue("6"), 6);
  EXPECT_EQ(LVTUCallStateListener::intValue("  -17x"), -17);
  // A second sign ends the number before its first digit, giving 0. In "0x10" reading stops at the
  // x, so there is no hexadecimal.
  EXPECT_EQ(LVTUCallStateListener::intValue("--1"), 0);
  EXPECT_EQ(LVTUCallStateListener::intValue("0x10"), 0);
}

}  // namespace
