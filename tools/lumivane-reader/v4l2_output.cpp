#include "v4l2_output.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

namespace lv::reader {
namespace {

class FileV4l2Device final : public V4l2Device {
 public:
  // Takes ownership of the descriptor and closes it on destruction.
  explicit FileV4l2Device(int fd) : mFd(fd) {}
  ~FileV4l2Device() override { close(mFd); }
  // Retries when a signal interrupts the call, so callers see real failures only, with errno still
  // set.
  int ioctl(unsigned long request, void* argument) override {
    int result;
    do {
      result = ::ioctl(mFd, request, argument);
    } while (result < 0 && errno == EINTR);
    return result;
  }
  ssize_t write(const void* data, size_t size) override { return ::write(mFd, data, size); }
  // The zero timeout makes this a check that returns at once. V4L2 signals waiting events as
  // POLLPRI.
  bool eventPending() override {
    pollfd urgent{mFd, POLLPRI, 0};
    return poll(&urgent, 1, 0) == 1 && (urgent.revents & POLLPRI);
  }

 private:
  const int mFd;
};

// Spells a pixel format code for error messages, lowest byte first: 0x56595559 gives "YUYV".
// Unprintable bytes become "?".
std::string fourcc(uint32_t code) {
  std::string text;
  for (int shift = 0; shift < 32; shift += 8) {
    const char c = char((code >> shift) & 0xFF);
    text += (c >= 32 && c < 127) ? c : '?';
  }
  return text;
}

class V4l2Camera final : public Camera {
 public:
  V4l2Camera(std::unique_ptr<V4l2Device> device, unsigned width, unsigned height,
             bool tracksReaders)
      : mDevice(std::move(device)),
        mBytesPerRow(size_t(width) * 2),
        mHeight(height),
        mFrameBytes(mBytesPerRow * height),
        mTracksReaders(tracksReaders),
        mLast(mFrameBytes) {}

  // Returns no value when the device does not report readers, which differs from false, meaning
  // nobody reads.
  std::optional<bool> inUse() override {
    if (!mTracksReaders) return std::nullopt;
    std::lock_guard lock(mMutex);
    // Drains the whole queue so that the newest count wins; with no event waiting, the earlier
    // count still holds.
    while (mDevice->eventPending()) {
      v4l2_event event{};
      if (mDevice->ioctl(VIDIOC_DQEVENT, &event) < 0) break;
      if (event.type == kV4l2ClientUsageEvent) std::memcpy(&mReaders, event.u.data, 4);
    }
    return mReaders > 0;
  }

  bool present(std::vector<uint8_t>& frame, std::string* error) override {
    std::lock_guard lock(mMutex);
    if (!write(frame.data(), error)) return false;
    std::swap(mLast, frame);  // kept for repeats without a copy; the caller gets a block back
    mBorrowed = nullptr;
    mShown = true;
    return true;
  }

  // Written to the device straight from the server's memory, and repeated from there while it
  // is lent: the copy kept for repeats catches up only when it goes, and then only with the
  // rows changed since it was last brought up to date.
  bool presentBorrowed(const uint8_t* frame, std::optional<RowSpan> changed,
                       std::string* error) override {
    std::lock_guard lock(mMutex);
    if (!write(frame, error)) return false;
    mBehind = !mShown ? std::nullopt : mBorrowed ? unite(mBehind, changed) : changed;
    mBorrowed = frame;
    mShown = true;
    return true;
  }

  void letGo() override {
    std::lock_guard lock(mMutex);
    if (!mBorrowed) return;
    const RowSpan whole{0, mHeight};
    RowSpan rows = mBehind.value_or(whole);
    if (rows.bottom > mHeight) rows = whole;
    copyRows(mLast.data(), mBorrowed, mBytesPerRow, rows);
    mBorrowed = nullptr;
  }

  bool repeat(std::string* error) override {
    std::lock_guard lock(mMutex);
    return !mShown || write(mBorrowed ? mBorrowed : mLast.data(), error);
  }

 private:
  // Expects mMutex to be held by the caller; locking it again here would deadlock.
  bool write(const uint8_t* frame, std::string* error) {
    size_t written = 0;
    while (written < mFrameBytes) {
      const ssize_t count = mDevice->write(frame + written, mFrameBytes - written);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0 && errno == EAGAIN) {
        waitForRoom();
        continue;
      }
      if (count < 0) {
        *error = std::string("cannot write to the device: ") + std::strerror(errno);
        return false;
      }
      // Without this a device that keeps accepting nothing would hold the loop for ever.
      if (count == 0) {
        *error = "the device took no bytes";
        return false;
      }
      written += size_t(count);  // a short write goes on from here
    }
    return true;
  }

  // A device opened without blocking that is full: wait a moment for it to take more.
  static void waitForRoom() { poll(nullptr, 0, 2); }

  std::mutex mMutex;  // the device's calls, from the feed and the reader
  std::unique_ptr<V4l2Device> mDevice;
  const size_t mBytesPerRow;
  const uint32_t mHeight;
  const size_t mFrameBytes;
  const bool mTracksReaders;
  uint32_t mReaders = 0;
  // The frame shown last, once `mShown`: the borrowed one while it is lent, else `mLast`, which
  // then lacks `mBehind` of it (nothing: it may lack any row).
  std::vector<uint8_t> mLast;
  const uint8_t* mBorrowed = nullptr;
  std::optional<RowSpan> mBehind;
  bool mShown = false;
};

}  // namespace

std::unique_ptr<V4l2Device> openV4l2Device(const std::string& path, std::string* error) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  return std::make_unique<FileV4l2Device>(fd);
}

std::unique_ptr<Camera> makeV4l2Camera(std::unique_ptr<V4l2Device> device, const std::string& name,
                                       unsigned width, unsigned height, std::string* error) {
  v4l2_capability capability{};
  if (device->ioctl(VIDIOC_QUERYCAP, &capability) < 0) {
    *error = name + " is not a V4L2 device: " + std::strerror(errno);
    return nullptr;
  }
  const uint32_t caps = (capability.capabilities & V4L2_CAP_DEVICE_CAPS) ? capability.device_caps
                                                                         : capability.capabilities;
  if (!(caps & V4L2_CAP_VIDEO_OUTPUT)) {
    *error = name + " is not a video output device (a v4l2loopback camera is one)";
    return nullptr;
  }

  const size_t frameBytes = size_t(width) * height * 2;
  v4l2_format format{};
  format.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
  format.fmt.pix.width = width;
  format.fmt.pix.height = height;
  format.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
  format.fmt.pix.field = V4L2_FIELD_NONE;
  format.fmt.pix.bytesperline = width * 2;
  format.fmt.pix.sizeimage = uint32_t(frameBytes);
  format.fmt.pix.colorspace = V4L2_COLORSPACE_SMPTE170M;  // BT.601, like the frames
  format.fmt.pix.quantization = V4L2_QUANTIZATION_LIM_RANGE;
  if (device->ioctl(VIDIOC_S_FMT, &format) < 0) {
    *error = "cannot set the format of " + name + ": " + std::strerror(errno);
    return nullptr;
  }
  // The driver answers with what it will do; anything but exactly our frames would garble them.
  const auto& pix = format.fmt.pix;
  if (pix.width != width || pix.height != height || pix.pixelformat != V4L2_PIX_FMT_YUYV ||
      pix.bytesperline != width * 2 || pix.sizeimage != frameBytes) {
    *error = name + " does not take YUYV " + std::to_string(width) + "x" + std::to_string(height) +
             " frames (it offers " + fourcc(pix.pixelformat) + " " + std::to_string(pix.width) +
             "x" + std::to_string(pix.height) + ", " + std::to_string(pix.bytesperline) +
             " bytes per row)";
    return nullptr;
  }
  // Without it the device advertises its own default rate to every consumer.
  v4l2_streamparm rate{};
  rate.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
  rate.parm.output.timeperframe = {1, 15};
  if (device->ioctl(VIDIOC_S_PARM, &rate) < 0) {
    *error = "cannot set the frame rate of " + name + ": " + std::strerror(errno);
    return nullptr;
  }
  const auto& period = rate.parm.output.timeperframe;
  if (period.numerator == 0 || uint64_t(period.numerator) * 15 != period.denominator) {
    *error = name + " does not take 15 frames per second (it answers " +
             std::to_string(period.denominator) + "/" + std::to_string(period.numerator) + ")";
    return nullptr;
  }
  v4l2_event_subscription usage{};
  usage.type = kV4l2ClientUsageEvent;
  usage.flags = V4L2_EVENT_SUB_FL_SEND_INITIAL;
  const bool tracksReaders = device->ioctl(VIDIOC_SUBSCRIBE_EVENT, &usage) == 0;
  return std::make_unique<V4l2Camera>(std::move(device), width, height, tracksReaders);
}

}  // namespace lv::reader
