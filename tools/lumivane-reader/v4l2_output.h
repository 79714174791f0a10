#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "camera.h"

namespace lv::reader {

// The calls the V4L2 writer makes on its device; tests put a fake behind it.
class V4l2Device {
 public:
  virtual ~V4l2Device() = default;
  virtual int ioctl(unsigned long request, void* argument) = 0;  // -1 and errno on failure
  virtual ssize_t write(const void* data, size_t size) = 0;      // like write(2)
  virtual bool eventPending() = 0;                               // an event waits, now
};

// Opens a device node for writing; nothing, with the reason in `error`, when it cannot.
std::unique_ptr<V4l2Device> openV4l2Device(const std::string& path, std::string* error);

// v4l2loopback's event that carries how many programs read the device (a 32-bit count first in
// the event's data); older versions of the module do not have it.
constexpr uint32_t kV4l2ClientUsageEvent = 0x08000000 + 0x08E00000 + 1;

// A V4L2 output device (a v4l2loopback camera) as a camera: sets the format to YUYV at the
// stream's size and the rate to 15/1, refuses a device that answers with anything else, and
// writes each frame whole, continuing a short write from where it stopped. Where the device
// reports its readers it is in use while it has one; elsewhere it cannot tell.
std::unique_ptr<Camera> makeV4l2Camera(std::unique_ptr<V4l2Device> device, const std::string& name,
                                       unsigned width, unsigned height, std::string* error);

}  // namespace lv::reader
