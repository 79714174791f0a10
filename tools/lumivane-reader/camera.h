#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "changed_rows.h"
#include "frame_connection.h"
#include "frame_outputs.h"

namespace lv::reader {

// A camera that call programs read: a PipeWire node or a v4l2loopback device. Its calls come
// from one thread at a time; inUse() from any.
class Camera {
 public:
  virtual ~Camera() = default;
  // Shows one frame without waiting for the consumers: a consumer that is behind loses it,
  // never holds up the caller. The camera may keep `frame` and give back another block of the
  // same size. False, with the reason, when the camera has failed for good.
  virtual bool present(std::vector<uint8_t>& frame, std::string* error) = 0;
  // Shows a frame that stays the caller's, readable until letGo(): `changed`, where known,
  // holds all that differs from the frame shown last, so that a camera keeping copies of that
  // one writes only those rows.
  virtual bool presentBorrowed(const uint8_t* frame, std::optional<RowSpan> changed,
                               std::string* error) = 0;
  // The frame of the last presentBorrowed() is about to go: a camera that still reads it (for
  // its repeats) takes what it needs now.
  virtual void letGo() {}
  // Shows the last frame again (nothing before the first).
  virtual bool repeat(std::string* error) = 0;
  // Whether repeat() would show the last frame presented: false where the camera has lost it
  // (a PipeWire consumer that renegotiated took its buffers away).
  virtual bool holdsLastFrame() { return true; }
  // Where a camera that can take a live frame straight into its own memory wants it read; such
  // a frame is then shown by presentReceived(). Nothing: read it elsewhere and present() it. The
  // destination may be used from another thread than the other calls.
  virtual FrameDestination* liveDestination() { return nullptr; }
  virtual bool presentReceived(std::string* /*error*/) { return true; }
  // Whether some program streams from the camera now; nothing where the camera cannot tell.
  virtual std::optional<bool> inUse() = 0;
  // Called between frames: a camera that lost its service may try to get it back here. False,
  // with the reason, when it cannot go on.
  virtual bool maintain(std::string* /*error*/) { return true; }
};

// Keeps a camera fed at the stream's rate whatever the frame server does: live frames go out
// as they arrive, on the reader's thread; while none come (the server is away or restarting)
// the last one is repeated once per period, and before any a neutral dark picture, so that no
// consumer ever sees the camera stop. While the camera is not in use it shows the dark picture
// and wants no frames.
class CameraFeed final : public FrameOutput {
 public:
  static constexpr std::chrono::nanoseconds kPeriod{1'000'000'000 / 15};

  CameraFeed(std::unique_ptr<Camera> camera, unsigned width, unsigned height);
  ~CameraFeed() override;

  bool writeFrame(const uint8_t* frame, std::string* error) override;
  bool takeFrame(std::vector<uint8_t>& frame, std::string* error) override;
  bool finish(std::string* error) override;

  // Where the reader reads live frames, when the camera takes them into its own memory; then
  // presentReceived() shows each once it is whole.
  FrameDestination* liveDestination() { return mCamera->liveDestination(); }
  bool presentReceived(std::string* error);
  // A live frame in the server's memory, readable until letGo() (or the next frame), of which
  // `changed`, where known, holds all that differs from the live frame before it.
  bool presentBorrowed(const uint8_t* frame, std::optional<RowSpan> changed, std::string* error);
  // Before the memory of the last borrowed frame goes back to the server.
  void letGo();
  // A live frame that the server says is the one before: shown again through the camera's
  // repeat, which need not copy it. Only while canRepeatLive(): the camera shows the last live
  // frame (not the dark picture) and still has it; else the frame is presented anew.
  bool canRepeatLive();
  bool presentRepeated(std::string* error);

  // Whether frames are wanted: the camera is in use, or was within the last half second (so that
  // a consumer renegotiating its format does not make the reader leave and come back).
  bool wanted();
  // The camera's failure, once it has failed for good.
  std::optional<std::string> failure();

  struct Counts {
    uint64_t live = 0;      // frames from the server presented
    uint64_t repeated = 0;  // repeats of the last frame, or of the dark picture
  };
  Counts counts();

 private:
  void run();
  bool showDark(std::unique_lock<std::mutex>& lock);
  void wake();
  void wakeAt(std::chrono::steady_clock::time_point when);
  enum class Shows { other, borrowed, same };  // the frame `present` shows
  // `present` is called in place, never kept: nothing allocated per frame.
  template <typename Present>
  bool presentLive(const Present& present, std::string* error, Shows shows = Shows::other);

  std::unique_ptr<Camera> mCamera;
  const std::vector<uint8_t> mDark;
  const int mTimer;               // the feed's thread's alarm
  const int mWake;                // and its wake-up call
  std::mutex mMutex;              // the camera's calls and all below
  std::vector<uint8_t> mScratch;  // for the dark picture, which the camera may keep
  bool mShowsDark = false;
  // The camera's last picture is the last live frame given by presentBorrowed(): the rows the
  // next one changed are then what it changed on the camera.
  bool mShowsPreviousBorrowed = false;
  bool mWasInUse = false;  // when last looked at
  bool mStopping = false;
  std::chrono::steady_clock::time_point mNextRepeat;
  std::optional<std::string> mFailure;
  std::optional<std::chrono::steady_clock::time_point> mLastInUse;
  Counts mCounts;
  std::thread mThread;
};

// Packed YUY2 black (BT.601 limited range): what a camera shows before the first frame.
std::vector<uint8_t> darkFrame(unsigned width, unsigned height);

}  // namespace lv::reader
