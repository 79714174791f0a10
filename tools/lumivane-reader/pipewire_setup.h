#pragma once

#include <mutex>

namespace lv::reader {

// libpipewire reads the user's name with getpwuid(), whose answer lives in one buffer of the C
// library's: the camera and the call detector make their PipeWire contexts and connections one
// at a time, each under this lock (taken last, inside any loop lock).
inline std::mutex& pipeWireSetUpMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace lv::reader
