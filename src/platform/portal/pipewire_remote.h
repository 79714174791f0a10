#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/display/display_stream.h"
#include "platform/portal/frame_store.h"
#include "platform/portal/unique_fd.h"

// The PipeWire side of a screen cast: one connection to the daemon over the remote that the
// portal opened, on a thread loop of its own, and one consuming stream per portal stream. Each
// stream asks for 4-byte RGB formats (B, G, R or R, G, B; x or alpha) in shared memory at up to
// 15 frames a second, with the damage, crop and (where the pointer is sent apart) cursor
// metadata, and copies each buffer into its frame store before giving it back.

struct pw_thread_loop;
struct pw_context;

namespace lv::platform::portal {

// The largest width and height of a stream that is captured (kLargestStreamSide, the same for
// every stream); larger ones are refused.
using lv::platform::kLargestStreamSide;

// What a stream reports, on the PipeWire thread.
struct NodeStreamEvents {
  std::function<void(int width, int height)> sizeNegotiated;
  std::function<void(const std::string& reason)> ended;  // the node went away, or failed
  // While active: false when the stream stops running without being told to (the producer
  // paused it), true when it runs again.
  std::function<void(bool running)> runningChanged;
};

class NodeStream {
 public:
  virtual ~NodeStream() = default;
  // Active: buffers flow into the store. Inactive: the producer pauses.
  virtual void setActive(bool active) = 0;
};

class PipeWireRemote {
 public:
  // Connects over `remote` (taken). `lost` runs on the PipeWire thread when the daemon goes away.
  // Nullptr, with the reason, when the connection cannot be made.
  static std::unique_ptr<PipeWireRemote> connect(UniqueFd remote,
                                                 std::function<void(const std::string&)> lost,
                                                 std::string* reason);
  virtual ~PipeWireRemote() = default;

  // A stream of `node` into `store`, inactive until told. `label` names it in log lines.
  // `drawsCursor`: the pointer comes as metadata, to be drawn into the pictures.
  virtual std::unique_ptr<NodeStream> openStream(uint32_t node, const std::string& label,
                                                 std::shared_ptr<FrameStore> store,
                                                 bool drawsCursor, NodeStreamEvents events) = 0;

  // Whether the daemon still answers, asked with a round trip of at most `timeoutMs`.
  virtual bool answers(int timeoutMs) = 0;
};

}  // namespace lv::platform::portal
