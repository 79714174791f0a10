#include "camera.h"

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
      mIncoming(mDark.size()),
      mPresenting(mDark) {
  mThread = std::thread([this] { run(); });
}

CameraFeed::~CameraFeed() {
  {
    std::lock_guard lock(mMutex);
    mStopping = true;
  }
  mChanged.notify_all();
  if (mThread.joinable()) mThread.join();
}

bool CameraFeed::writeFrame(const uint8_t* frame, std::string* error) {
  std::vector<uint8_t> copy(frame, frame + mIncoming.size());
  return takeFrame(copy, error);
}

bool CameraFeed::takeFrame(std::vector<uint8_t>& frame, std::string* error) {
  {
    std::lock_guard lock(mMutex);
    if (mFailure) {
      *error = *mFailure;
      return false;
    }
    // The caller gets the older block back to read the next frame into: no copy.
    std::swap(mIncoming, frame);
    mFresh = true;
  }
  mChanged.notify_all();
  return true;
}

bool CameraFeed::finish(std::string* error) {
  std::unique_lock lock(mMutex);
  mStopping = true;
  mChanged.notify_all();
  lock.unlock();
  if (mThread.joinable()) mThread.join();
  lock.lock();
  // The last frame read still reaches the camera.
  if (mFresh && !mFailure && mCamera->inUse().value_or(true)) presentLocked(lock, true);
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

// With `lock` held; presents outside it, so that the reader can hand over the next frame
// meanwhile.
bool CameraFeed::presentLocked(std::unique_lock<std::mutex>& lock, bool live) {
  if (live) {
    std::swap(mIncoming, mPresenting);
    mFresh = false;
  }
  lock.unlock();
  std::string error;
  const bool presented = mCamera->present(mPresenting.data(), &error);
  lock.lock();
  if (!presented) {
    mFailure = error;
    return false;
  }
  ++(live ? mCounts.live : mCounts.repeated);
  return true;
}

void CameraFeed::run() {
  std::unique_lock lock(mMutex);
  auto nextRepeat = Clock::now();
  bool showsDark = true;
  while (!mStopping && !mFailure) {
    lock.unlock();
    std::string error;
    const bool healthy = mCamera->maintain(&error);
    const bool inUse = healthy && mCamera->inUse().value_or(true);
    lock.lock();
    if (!healthy) {
      mFailure = error;
      break;
    }
    if (!inUse) {
      // Nobody looks: the reader leaves the server, and whoever looks next sees the dark
      // picture, never a frame of the screen as it was long ago. The device stays fed all the
      // same: a v4l2loopback device with exclusive_caps shows up as a camera only once written.
      mFresh = false;
      if (!showsDark) std::copy(mDark.begin(), mDark.end(), mPresenting.begin());
      showsDark = true;
    }
    if (!mFresh && Clock::now() < nextRepeat) {
      mChanged.wait_until(lock, nextRepeat, [&] { return mStopping || mFresh; });
      continue;
    }
    const bool live = mFresh;
    if (!presentLocked(lock, live)) break;
    showsDark &= !live;
    // A repeat follows a live frame only once the next one is clearly late; after a repeat,
    // one per period.
    const auto presentedAt = Clock::now();
    nextRepeat = live ? presentedAt + kRepeatAfterLive
                      : std::max(nextRepeat + kPeriod, presentedAt + kPeriod / 2);
  }
}

}  // namespace lv::reader
