/*
 * Measures a frame stream: a thread reads frames, looks for a code in each and collects arrival
 * times and latencies, which figures() sums up on request. The counts, times, latencies and error
 * text are shared under mMutex, while the connection is used by the thread without it. Call
 * start() first; figures() and error() still work after stop(). start() does not clear mStop, so
 * one object serves one run.
 */
#include "stream_meter.h"

#include <algorithm>
#include <cmath>

#include "frame_connection.h"
#include "platform/system/thread.h"

namespace lv::demo {

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Nearest rank, with no interpolation: of 10 values the median is the 5th and share 0.95 picks
  // the 10th. The clamp below keeps the rank between 1 and the count.
  const size_t rank = size_t(std::ceil(share * double(values.size())));
  return values[std::min(values.size(), std::max<size_t>(rank, 1)) - 1];
}

StreamMeter::StreamMeter(std::vector<CodePlacement> placements, unsigned width, unsigned height)
    : mPlacements(std::move(placements)), mWidth(width), mHeight(height) {}

StreamMeter::~StreamMeter() { stop(); }

bool StreamMeter::start(uint16_t port, std::string* error) {
  mConnection = lv::reader::FrameConnection::connectToLocalPort(port, error);
  if (!mConnection || !mConnection->sendIdentification(1, error)) return false;
  // Set before the thread exists, so that a run() that ends at once is not overwritten with true.
  mReading = true;
  mThread = lv::platform::startThread("lv-meter", [this] { run(); });
  return true;
}

void StreamMeter::stop() {
  mStop = true;
  // The thread must be gone before the connection it reads from is released. A second call, as
  // from the destructor, finds nothing to join.
  if (mThread.joinable()) mThread.join();
  mConnection.reset();
  mReading = false;
}

void StreamMeter::run() {
  std::vector<uint8_t> frame(size_t(mWidth) * mHeight * 2);
  const auto shouldStop = [this] { return mStop.load(); };
  while (!mStop) {
    std::string error;
    const auto result =
        mConnection->readFrame(frame.data(), frame.size(), std::nullopt, shouldStop, &error);
    if (result == lv::reader::FrameConnection::Result::frame) {
      record(frame.data(), Clock::now());
      continue;
    }
    // A requested stop is no error and leaves mError as it was.
    if (result != lv::reader::FrameConnection::Result::stopped) {
      std::lock_guard lock(mMutex);
      mError = result == lv::reader::FrameConnection::Result::ended
                   ? "the server closed the connection"
                   : error;
    }
    break;
  }
  // Cleared after mError is set, so whoever sees reading end can fetch the reason.
  mReading = false;
}

void StreamMeter::record(const uint8_t* frame, Clock::time_point when) {
  std::optional<uint16_t> code;
  for (const CodePlacement& placement : mPlacements) {
    // The first placement with a valid code wins; later ones are not read.
    if ((code = readFrameCode(frame, mWidth, mHeight, placement))) break;
  }
  // Read at once: the latency ends when the whole frame is here.
  const double latency = code ? double(millisecondsSince(*code)) : 0;
  std::lock_guard lock(mMutex);
  if (mFrames == 0) mFirst = when;
  mLast = when;
  ++mFrames;
  // A code seen again is the same screen change sent again, not a new one.
  if (code && int32_t(*code) != mLastCode) mLatencies.push_back(latency);
  // -1 lies outside the 16-bit codes, so after a frame without a code the next one counts as new.
  // Codes 1000, 1000, 1033 give two latencies.
  mLastCode = code ? int32_t(*code) : -1;
}

void StreamMeter::reset() {
  std::lock_guard lock(mMutex);
  // A count of zero makes record() set mFirst again. mLastCode stays, so a code still on screen is
  // not counted anew.
  mFrames = 0;
  mLatencies.clear();
}

StreamMeter::Figures StreamMeter::figures() const {
  std::lock_guard lock(mMutex);
  Figures figures;
  figures.frames = mFrames;
  figures.seconds = mFrames > 1 ? std::chrono::duration<double>(mLast - mFirst).count() : 0;
  // Frames bound intervals, so 31 frames over 1 s make 30 per second.
  figures.framesPerSecond = figures.seconds > 0 ? double(mFrames - 1) / figures.seconds : 0;
  figures.changes = mLatencies.size();
  figures.medianMs = percentile(mLatencies, 0.5);
  figures.p95Ms = percentile(mLatencies, 0.95);
  return figures;
}

std::string StreamMeter::error() const {
  std::lock_guard lock(mMutex);
  return mError;
}

}  // namespace lv::demo
