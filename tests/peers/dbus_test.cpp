/*
 * Checks notifications and remote int32 calls by sending them through a session bus and observing
 * what comes back, so most tests cross thread or process boundaries. Handlers run on an executor
 * and append to a locked record, while the test thread polls that record until the expected count
 * is there. To show that something did not happen, a test sends a marker behind it and waits for
 * the marker. The later tests publish an object under a bus name, look it up by that name and
 * compare its answers, including the cases where no answer comes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dbus/distributed_notification_center.h"
#include "platform/dbus/vended_object.h"
#include "platform/dispatch/thread_executor.h"
#include "support/private_bus.h"
#include "support/wait.h"

namespace {

using lv::platform::DistributedNotificationCenter;
using lv::platform::NotificationObserver;
using lv::platform::RemoteObjectProxy;
using lv::platform::ThreadExecutor;
using lv::platform::VendedObject;
using lv::testing::eventually;
using namespace std::chrono_literals;

// The comma expression makes the call for its side effect during static initialization, before any
// test body can open a bus connection; the bool is merely what gives it a place to run.
const bool kPrivateBus = (lv::testing::usePrivateSessionBusForAllTests(), true);

DistributedNotificationCenter& center() { return DistributedNotificationCenter::defaultCenter(); }

// Everything one observer received, in order, and on which thread.
struct Received {
  // Guards both vectors: handlers append on the executor's thread while the test thread counts and
  // compares.
  std::mutex mutex;
  std::vector<std::optional<std::string>> objects;
  std::vector<std::thread::id> threads;

  DistributedNotificationCenter::Handler handler() {
    // Captures a bare `this`, so the record has to outlive every run of the handler. The tests
    // declare it before the observer, which is therefore destroyed first.
    return [this](const std::optional<std::string>& object) {
      std::lock_guard lock(mutex);
      // Both appends happen under one lock, so index i means the same delivery in both vectors and
      // count() never sees half of one.
      objects.push_back(object);
      threads.push_back(std::this_thread::get_id());
    };
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return objects.size();
  }
};

// The notification `name` as an unrelated program posts it; `arguments` are dbus-send's.
void postWithDbusSend(const std::string& name, const std::string& arguments = "") {
  // The string goes through a shell, so arguments need shell quoting: string:'from outside'
  // reaches dbus-send as one argument despite its space.
  const std::string command =
      "dbus-send --session --type=signal /org/lumivane/DistributedNotifications "
      "org.lumivane.DistributedNotifications." +
      name + " " + arguments;
  // A failing ASSERT leaves just this helper; the calling test carries on and then fails on its
  // own count.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A notification observed by a second observer of `marker` has been through the bus after
// everything posted before it, so that what did not arrive by then never will.
void flushBus(ThreadExecutor& executor) {
  Received marker;
  auto observer = center().addObserver("LVTestFlushMarker", executor, marker.handler());
  center().postNotification("LVTestFlushMarker", std::nullopt);
  ASSERT_TRUE(eventually([&] { return marker.count() == 1; }));
  // The count becomes 1 inside the marker's handler, so draining lets that handler finish before
  // `marker` goes out of scope.
  executor.drain();
}

TEST(DistributedNotificationCenter, DeliversNameAndObjectOnTheObserversExecutor) {
  ThreadExecutor executor;
  std::thread::id executorThread;
  // Learns the executor's thread id from a task of its own; the drain below makes the plain
  // variable readable here without a lock.
  executor.post([&] { executorThread = std::this_thread::get_id(); });
  executor.drain();

  Received received;
  auto observer = center().addObserver("LVTestPlain", executor, received.handler());
  center().postNotification("LVTestPlain", std::string("4711"));
  center().postNotification("LVTestPlain", std::nullopt);
  // An empty string is an object too and must not arrive as std::nullopt, which is why both are
  // posted.
  center().postNotification("LVTestPlain", std::string(""));
  ASSERT_TRUE(eventually([&] { return received.count() == 3; }));

  // count() takes this same non-recursive mutex, so it must not be called from here to the end of
  // the test.
  std::lock_guard lock(received.mutex);
  EXPECT_EQ(received.objects, (std::vector<std::optional<std::string>>{
                                  std::string("4711"), std::nullopt, std::string("")}));
  for (auto thread : received.threads) EXPECT_EQ(thread, executorThread);
}

TEST(DistributedNotificationCenter, HearsOtherProgramsAndTreatsOtherBodiesAsNoObject) {
  ThreadExecutor executor;
  Received received;
  auto observer = center().addObserver("LVTestForeign", executor, received.handler());
  postWithDbusSend("LVTestForeign", "string:'from outside'");
  // Only a body of exactly one string gives an object. A number, two strings and an empty body are
  // still delivered, each as std::nullopt.
  postWithDbusSend("LVTestForeign", "int32:5");
  postWithDbusSend("LVTestForeign", "string:a string:b");
  postWithDbusSend("LVTestForeign");
  ASSERT_TRUE(eventually([&] { return received.count() == 4; }));

  std::lock_guard lock(received.mutex);
  EXPECT_EQ(received.objects,
            (std::vector<std::optional<std::string>>{std::string("from outside"), std::nullopt,
                                                     std::nullopt, std::nullopt}));
}

TEST(DistributedNotificationCenter, ObserversHearOnlyTheirOwnName) {
  ThreadExecutor executor;
  Received first, second;
  auto firstObserver = center().addObserver("LVTestFirst", executor, first.handler());
  auto secondObserver = center().addObserver("LVTestSecond", executor, second.handler());
  center().postNotification("LVTestFirst", std::string("1"));
  // The marker shares the executor with both observers, so a stray delivery to the second one
  // would have been counted by the time this returns.
  flushBus(executor);
  EXPECT_EQ(first.count(), 1u);
  EXPECT_EQ(second.count(), 0u);
}

TEST(DistributedNotificationCenter, CarriesAHugeObjectWhole) {
  ThreadExecutor executor;
  Received received;
  auto observer = center().addObserver("LVTestHuge", executor, received.handler());
  // 4 << 20 is 4,194,304 bytes. The differing first byte makes a lost or shifted beginning show up
  // in the comparison.
  std::string huge(4 << 20, 'x');
  huge.front() = '7';
  center().postNotification("LVTestHuge", huge);
  ASSERT_TRUE(eventually([&] { return received.count() == 1; }));
  std::lock_guard lock(received.mutex);
  ASSERT_TRUE(received.objects[0].has_value());
  EXPECT_EQ(received.objects[0]->size(), huge.size());
  EXPECT_TRUE(*received.objects[0] == huge);  // not printed: 4 MB
}

TEST(DistributedNotificationCenter, InvalidNamesAreRefusedWithoutHarm) {
  ThreadExecutor executor;
  Received received;
  ::testing::internal::CaptureStderr();
  // D-Bus member names consist of letters, digits and underscores, are not empty and do not start
  // with a digit; the three names here each break one of these rules.
  auto observer = center().addObserver("not.a-member", executor, received.handler());
  center().postNotification("9starts_with_a_digit", std::string("x"));
  center().postNotification("", std::nullopt);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(errors, ::testing::HasSubstr("Cannot observe the notification \"not.a-member\""));
  EXPECT_THAT(errors,
              ::testing::HasSubstr("Cannot post the notification \"9starts_with_a_digit\""));
  center().removeObserver(observer);  // an inert registration is removed like any other
  EXPECT_FALSE(observer.isRegistered());
}

TEST(DistributedNotificationCenter, RemovalWaitsForARunningHandlerAndCancelsQueuedOnes) {
  ThreadExecutor executor;
  std::promise<void> handlerEntered;
  std::promise<void> releaseHandler;
  std::shared_future<void> released = releaseHandler.get_future().share();
  std::atomic<int> runs{0};
  std::atomic<bool> handlerFinished{false};
  auto observer = center().addObserver("LVTestRemoval", executor, [&](const auto&) {
    // Only the first run blocks. A wrongly delivered later one would just raise the count, instead
    // of setting the promise a second time, which throws.
    if (runs.fetch_add(1) == 0) {
      handlerEntered.set_value();
      released.wait();
      handlerFinished = true;
    }
  });
  center().postNotification("LVTestRemoval", std::nullopt);
  handlerEntered.get_future().wait();
  // Queued behind the running handler: must never run once removal has returned.
  center().postNotification("LVTestRemoval", std::nullopt);
  center().postNotification("LVTestRemoval", std::nullopt);
  // Gives both posts time to get from the bus into the executor's queue, so that removal has
  // queued runs to cancel.
  std::this_thread::sleep_for(50ms);

  // Removal has to block on another thread, because this one must stay free to release the handler
  // it is waiting for.
  auto removal = std::async(std::launch::async, [&] {
    center().removeObserver(observer);
    return handlerFinished.load();
  });
  EXPECT_EQ(removal.wait_for(100ms), std::future_status::timeout);  // still waiting
  releaseHandler.set_value();
  ASSERT_EQ(removal.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(removal.get());  // returned only after the handler had finished

  center().postNotification("LVTestRemoval", std::nullopt);
  flushBus(executor);
  EXPECT_EQ(runs.load(), 1);
}

TEST(DistributedNotificationCenter, AHandlerMayRemoveItsOwnObserver) {
  ThreadExecutor executor;
  NotificationObserver observer;
  std::atomic<int> runs{0};
  // The handler refers to `observer` itself, so the assignment must be complete before the first
  // post below can trigger it.
  observer = center().addObserver("LVTestSelfRemoval", executor, [&](const auto&) {
    ++runs;
    // Runs on the executor's thread inside the very handler being removed; waiting for that
    // handler to finish here would never end.
    center().removeObserver(observer);
  });
  center().postNotification("LVTestSelfRemoval", std::nullopt);
  center().postNotification("LVTestSelfRemoval", std::nullopt);
  ASSERT_TRUE(eventually([&] { return runs.load() >= 1; }));
  flushBus(executor);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(observer.isRegistered());
}

TEST(VendedObject, AnswersMessagesOfAnotherProcessAndOfThisOne) {
  // The callback reads this at each call, so the answers follow it from -12 to 6; the negative
  // value also shows that the sign survives the trip.
  std::atomic<int32_t> state{-12};
  std::string error;
  auto vended = VendedObject::vend(
      "org.lumivane.test.vended",
      {{"callState", [&]() -> std::optional<int32_t> { return state.load(); }}}, &error);
  ASSERT_TRUE(vended) << error;

  auto proxy = RemoteObjectProxy::lookUp("org.lumivane.test.vended", 2000ms);
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->sendInt32Message("callState"), -12);
  state = 6;
  EXPECT_EQ(proxy->sendInt32Message("callState"), 6);

  // The exit status of a pipeline is that of its last command, so 0 means grep found the 6 set
  // above in the printed reply.
  const int status = std::system(
      "dbus-send --session --print-reply --dest=org.lumivane.test.vended / "
      "org.lumivane.test.vended.callState | grep -q 'int32 6'");
  EXPECT_EQ(status, 0);
}

TEST(VendedObject, ATakenNameIsRefusedAndAFreedOneIsGone) {
  std::string error;
  auto method = [] { return std::optional<int32_t>(1); };
  auto first = VendedObject::vend("org.lumivane.test.taken", {{"callState", method}}, &error);
  ASSERT_TRUE(first) << error;
  // The name is refused even though its holder is this same process.
  auto second = VendedObject::vend("org.lumivane.test.taken", {{"callState", method}}, &error);
  EXPECT_FALSE(second);
  EXPECT_THAT(error, ::testing::HasSubstr("already taken"));

  first.reset();
  EXPECT_FALSE(RemoteObjectProxy::lookUp("org.lumivane.test.taken", 2000ms));
}

TEST(RemoteObjectProxy, NothingIsFoundUnderAnUnregisteredName) {
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(RemoteObjectProxy::lookUp("org.lumivane.test.nobody", 2000ms));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // not worth a line
}

TEST(RemoteObjectProxy, AnUnansweredMessageGivesNothingOnceTheTimeHasPassed) {
  std::string error;
  auto silent = VendedObject::vend(
      "org.lumivane.test.silent", {{"callState", [] { return std::optional<int32_t>(); }}}, &error);
  ASSERT_TRUE(silent) << error;

  const auto start = std::chrono::steady_clock::now();
  auto answer = std::async(std::launch::async, [] {
    auto proxy = RemoteObjectProxy::lookUp("org.lumivane.test.silent", 300ms);
    // 99 stands for a failed lookup, which would otherwise look like the expected std::nullopt.
    return proxy ? proxy->sendInt32Message("callState") : std::optional<int32_t>(99);
  });
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answer.get(), std::nullopt);
  // Shows that the empty result came from waiting out the 300 ms and not from an early refusal; 10
  // ms are allowed for timer inaccuracy.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);
  // The object is still vended here, so it is the zero time limit that makes this lookup fail.
  EXPECT_FALSE(RemoteObjectProxy::lookUp("org.lumivane.test.silent", 0ms));
}

TEST(RemoteObjectProxy, AMessageTheObjectDoesNotKnowGivesNothing) {
  std::string error;
  auto vended =
      VendedObject::vend("org.lumivane.test.narrow",
                         {{"callState", [] { return std::optional<int32_t>(3); }}}, &error);
  ASSERT_TRUE(vended) << error;
  auto proxy = RemoteObjectProxy::lookUp("org.lumivane.test.narrow", 2000ms);
  ASSERT_TRUE(proxy);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(proxy->sendInt32Message("somethingElse"), std::nullopt);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::HasSubstr("No answer to somethingElse"));
  // An unknown message must not spoil the proxy: the next known one is answered as usual.
  EXPECT_EQ(proxy->sendInt32Message("callState"), 3);
}

}  // namespace
