#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_stream;
struct spa_pod;

namespace lv::testing {

// A program that streams from a PipeWire camera node, as a call program does: a pw_stream
// input linked to the node by name (through the session manager), asking for one raw video
// format at one size.
class PipeWireConsumer {
 public:
  struct Frame {
    uint64_t number = 0;  // the first 8 bytes, as the test frames carry it
    bool asExpected = false;
    uint32_t size = 0;
    int32_t stride = 0;
    uint64_t sequence = 0;  // of the producer's header, when it sent one
    bool hasSequence = false;
  };
  using Check = std::function<bool(const uint8_t* bytes, size_t size)>;

  // `format` is an spa_video_format value; `check` judges each frame's bytes.
  PipeWireConsumer(const std::string& target, uint32_t format, unsigned width, unsigned height,
                   Check check);
  ~PipeWireConsumer();
  PipeWireConsumer(const PipeWireConsumer&) = delete;
  PipeWireConsumer& operator=(const PipeWireConsumer&) = delete;

  bool isConnected() const { return mStream != nullptr; }
  std::vector<Frame> frames();
  size_t frameCount();
  // From now on takes no more buffers from the stream, holding the ones it has.
  void stopReading();

 private:
  static void onProcess(void* data);
  static void onParamChanged(void* data, uint32_t id, const struct spa_pod* param);

  Check mCheck;
  pw_thread_loop* mLoop = nullptr;
  pw_context* mContext = nullptr;
  pw_core* mCore = nullptr;
  pw_stream* mStream = nullptr;
  std::unique_ptr<uint8_t[]> mListener;  // the stream's spa_hook
  std::mutex mMutex;
  std::vector<Frame> mFrames;
  bool mReading = true;
};

// The properties of the nodes named `name` on the PipeWire daemon, one map per node (waits up to
// `timeout` for at least one; with none, the registry as it is now).
std::vector<std::map<std::string, std::string>> pipeWireNodesNamed(
    const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace lv::testing
