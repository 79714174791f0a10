#pragma once

#include <sys/types.h>

#include <string>
#include <thread>

namespace lv::bench {

// `ffmpeg -f x11grab` taking a display at 15 fps, scaling it to 1280 x 720 yuyv422 and writing
// the frames into a pipe that this process drains and discards: the baseline that capture costs are
// compared with. Stopped by the destructor.
class FfmpegGrab {
 public:
  // `display` as ":N"; the grabbed area is width x height at the root's origin. `scaler`: the
  // -sws_flags to scale with, or empty for ffmpeg's default.
  FfmpegGrab(const std::string& display, int width, int height, const std::string& scaler = {});
  ~FfmpegGrab();
  FfmpegGrab(const FfmpegGrab&) = delete;
  FfmpegGrab& operator=(const FfmpegGrab&) = delete;

  bool isRunning() const;
  pid_t pid() const { return mPid; }
  // Frames ffmpeg has reported so far (from its progress output).
  double frames() const;

 private:
  pid_t mPid = -1;
  std::string mProgressPath;
  std::thread mDrain;
};

}  // namespace lv::bench
