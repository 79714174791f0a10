#include "camera.h"
#include "platform/system/thread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace lv::reader {

using Clock = std::chrono::steady_clock;

namespace {

// A live frame that is a little late is not yet replaced by a repeat: the server's clock and
// ours drift against each other, and a repeat just before each late frame would double them.
constexpr auto kRepeatAfterLive = CameraFeed::kPeriod + CameraFeed::kPeriod / 4;
constexpr auto kInUseGrace = std::chrono::milliseconds(500);

}  // namespace

std::vector<uint8_t> darkFrame(unsigned width, unsigned height) {
  std::vector<uint8_t> frame(size_t(width) * height * 2);
  for (size_t at = 0; at + 4 <= frame.size(); at += 4) {
    frame[at] = 16;
    frame[at + 1] = 128;
    frame[at + 2] = 16;
    frame[at + 3] = 128;
  }
  return frame;
}

CameraFeed::CameraFeed(std::unique_ptr<Camera> camera, unsigned width, unsigned height)
    : mCamera(std::move(camera)),
      mDark(darkFrame(width, height)),
      mTimer(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)),
      mWake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      mScratch(mDark.size()) {
  mThread = lv::platform::startThread("lv-camera", [this] { run(); });
}

CameraFeed::~CameraFeed() {
  {
    std::lock_guard lock(mMutex);
    mStopping = true;
  }
  wake();
  if (mThread.joinable()) mThread.join();
  if (mTimer >= 0) close(mTimer);
  if (mWake >= 0) close(mWake);
}

void CameraFeed::wake() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(mWake, &one, sizeof(one));
}

// The steady clock is the monotonic one.
void CameraFeed::wakeAt(Clock::time_point when) {
  const auto since = std::max(when.time_since_epoch(), Clock::duration(1));
  itimerspec at{};
  at.it_value.tv_sec = time_t(std::chrono::duration_cast<std::chrono::seconds>(since).count());
  at.it_value.tv_nsec = long((since - std::chrono::seconds(at.it_value.tv_sec)).count());
  timerfd_settime(mTimer, TFD_TIMER_ABSTIME, &at, nullptr);
}

bool CameraFeed::writeFrame(const uint8_t* frame, std::string* error) {
  std::vector<uint8_t> copy(frame, frame + mDark.size());
  return takeFrame(copy, error);
}

bool CameraFeed::takeFrame(std::vector<uint8_t>& frame, std::string* error) {
  return presentLive([&](std::string* reason) { return mCamera->present(frame, reason); }, error);
}

bool CameraFeed::presentReceived(std::string* error) {
  return presentLive([&](std::string* reason) { return mCamera->presentReceived(reason); }, error);
}

bool CameraFeed::presentBorrowed(const uint8_t* frame, std::optional<RowSpan> changed,
                                 std::string* error) {
  return presentLive(
      [&](std::string* reason) {
        // What changed since the frame before says nothing to a camera that did not show that
        // one last (it showed the dark picture since, or skipped frames while unused).
        return mCamera->presentBorrowed(frame, mShowsPreviousBorrowed ? changed : std::nullopt,
                                        reason);
      },
      error, Shows::borrowed);
}

void CameraFeed::letGo() {
  std::lock_guard lock(mMutex);
  mCamera->letGo();
}

bool CameraFeed::canRepeatLive() {
  std::lock_guard lock(mMutex);
  return mCounts.live > 0 && !mShowsDark && mCamera->holdsLastFrame();
}

bool CameraFeed::presentRepeated(std::string* error) {
  return presentLive([&](std::string* reason) { return mCamera->repeat(reason); }, error,
                     Shows::same);
}

template <typename Present>
bool CameraFeed::presentLive(const Present& present, std::string* error, Shows shows) {
  std::unique_lock lock(mMutex);
  bool shown = false;
  if (!mFailure && mCamera->inUse().value_or(true)) {
    std::string reason;
    if (present(&reason)) {
      shown = true;
      ++mCounts.live;
      mShowsDark = false;
      mWasInUse = true;
      mNextRepeat = Clock::now() + kRepeatAfterLive;
      // The feed's thread sleeps on: while live frames come it need not wake for each.
      wakeAt(mNextRepeat);
    } else {
      mFailure = reason;
    }
  }
  // A repeat leaves the picture as it was.
  if (shows != Shows::same || !shown) mShowsPreviousBorrowed = shows == Shows::borrowed && shown;
  // Not shown: nothing may read it once this returns.
  if (shows == Shows::borrowed && !shown) mCamera->letGo();
  if (mFailure) {
    *error = *mFailure;
    return false;
  }
  return true;
}

bool CameraFeed::finish(std::string* error) {
  std::unique_lock lock(mMutex);
  mStopping = true;
  wake();
  lock.unlock();
  if (mThread.joinable()) mThread.join();
  lock.lock();
  if (mFailure) {
    *error = *mFailure;
    return false;
  }
  return true;
}

bool CameraFeed::wanted() {
  const auto inUse = mCamera->inUse();
  if (!inUse) return true;
  std::lock_guard lock(mMutex);
  const auto now = Clock::now();
  if (*inUse) mLastInUse = now;
  return mLastInUse && now - *mLastInUse < kInUseGrace;
}

std::optional<std::string> CameraFeed::failure() {
  std::lock_guard lock(mMutex);
  return mFailure;
}

CameraFeed::Counts CameraFeed::counts() {
  std::lock_guard lock(mMutex);
  return mCounts;
}

bool CameraFeed::showDark(std::unique_lock<std::mutex>&) {
  std::copy(mDark.begin(), mDark.end(), mScratch.begin());
  std::string reason;
  if (!mCamera->present(mScratch, &reason)) {
    mFailure = reason;
    return false;
  }
  mShowsDark = true;
  mShowsPreviousBorrowed = false;
  ++mCounts.repeated;
  return true;
}

void CameraFeed::run() {
  std::unique_lock lock(mMutex);
  mNextRepeat = Clock::now();
  while (!mStopping) {
    std::string reason;
    if (!mCamera->maintain(&reason)) {
      mFailure = reason;
      break;
    }
    const auto now = Clock::now();
    if (mCamera->inUse().value_or(true)) mLastInUse = now;
    // In use unless unused for a while: a consumer renegotiating, or the graph being rebuilt,
    // pauses a stream for a moment.
    const bool inUse = mLastInUse && now - *mLastInUse < kInUseGrace;
    // Whoever starts looking sees the dark picture first, never a frame of the screen as it was
    // long ago. An unused camera stays fed all the same: a v4l2loopback device with
    // exclusive_caps shows up as a camera only once written.
    if (inUse != mWasInUse || (!inUse && !mShowsDark)) {
      if (!showDark(lock)) break;
      mNextRepeat = now + kPeriod;
    } else if (now >= mNextRepeat) {
      if (!mCamera->repeat(&reason)) {
        mFailure = reason;
        break;
      }
      ++mCounts.repeated;
      mNextRepeat = std::max(mNextRepeat + kPeriod, now + kPeriod / 2);
    }
    mWasInUse = inUse;
    // Wakes for the next repeat, once a period at least (to look after the camera), or for a
    // stop; a live frame moves the alarm on.
    wakeAt(std::min(mNextRepeat, Clock::now() + kPeriod));
    lock.unlock();
    // Without an alarm (no timer to be had), once a period.
    pollfd waits[2] = {{mTimer, POLLIN, 0}, {mWake, POLLIN, 0}};
    const int timeout =
        mTimer >= 0 ? -1
                    : int(std::chrono::duration_cast<std::chrono::milliseconds>(kPeriod).count());
    if (poll(waits, 2, timeout) < 0 && errno != EINTR) {
      std::this_thread::sleep_for(kPeriod / 4);  // not expected; never spin
    }
    uint64_t count = 0;
    [[maybe_unused]] ssize_t drained = read(mTimer, &count, sizeof(count));
    drained = read(mWake, &count, sizeof(count));
    lock.lock();
  }
}

}  // namespace lv::reader
