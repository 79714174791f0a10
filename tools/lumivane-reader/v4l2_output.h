#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "frame_outputs.h"

namespace lv::reader {

// The calls the V4L2 writer makes on its device; tests put a fake behind it.
class V4l2Device {
 public:
  virtual ~V4l2Device() = default;
  virtual int ioctl(unsigned long request, void* argument) = 0;  // -1 and errno on failure
  virtual ssize_t write(const void* data, size_t size) = 0;      // like write(2)
};

// Opens a device node for writing; nothing, with the reason in `error`, when it cannot.
std::unique_ptr<V4l2Device> openV4l2Device(const std::string& path, std::string* error);

// Frames to a V4L2 output device (a v4l2loopback camera): sets the format to YUYV at the
// stream's size, refuses a device that offers anything else, and writes each frame whole,
// continuing a short write from where it stopped.
std::unique_ptr<FrameOutput> makeV4l2Output(std::unique_ptr<V4l2Device> device,
                                            const std::string& name, unsigned width,
                                            unsigned height, std::string* error);

}  // namespace lv::reader
