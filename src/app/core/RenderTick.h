#pragma once

#include <concepts>

#include "core/RendererState.h"
#include "platform/system/log.h"
#include "platform/video/pixel_buffer.h"

namespace lv {

namespace detail {
inline void ignoreBuffer(lv::platform::PixelBuffer*) {}
}  // namespace detail

// Always has a frame: calls the handler exactly once with a buffer valid for the call.
template <typename T>
concept IdleFrameSource = requires(T& source) {
  { source.accessLatestPixelBuffer(detail::ignoreBuffer) } -> std::same_as<void>;
};

// Calls the handler once when it has a frame and returns whether it did. Draws its frame only
// when asked to (captureLatestFrame), so that nothing is captured while the idle picture is sent;
// invalidate() makes the next one take the whole display again. hasDisplayToCapture(): false
// while no display is being captured (none is shared, or its stream has ended).
template <typename T>
concept LiveFrameSource = requires(T& source) {
  { source.accessLatestPixelBuffer(detail::ignoreBuffer) } -> std::convertible_to<bool>;
  source.captureLatestFrame();
  source.invalidate();
  { source.hasDisplayToCapture() } -> std::convertible_to<bool>;
};

// Takes a buffer (retaining what it keeps); callable from the clock queue.
template <typename T>
concept FrameSink = requires(T& sink, lv::platform::PixelBuffer* buffer) {
  sink.submitLatestPixelBuffer(buffer);
};

// An idle source that can also hand its frame to a thread that must not wait: false when it
// cannot at this moment.
template <typename T>
concept IdleFrameSourceWithoutWaiting = IdleFrameSource<T> && requires(T& source) {
  {
    source.accessLatestPixelBufferWithoutWaiting(detail::ignoreBuffer)
    } -> std::convertible_to<bool>;
};

// A sink that can also tell its readers, without waiting, that a frame is the one they have:
// true when it did, false (nothing done) when the frame has to be submitted.
template <typename T>
concept RepeatingFrameSink = FrameSink<T> && requires(T& sink, lv::platform::PixelBuffer* buffer) {
  { sink.repeatPixelBufferWithoutWaiting(buffer) } -> std::convertible_to<bool>;
};

// What one tick leaves for the next; owned by the clock queue.
struct RenderTickMemory {
  bool lastTickWasLive = false;
  bool nothingToCapture = false;  // said once, when it began
};

// One render tick: takes the latest buffer of the source that the state selects and submits
// it, or reports that there was nothing to send. A live tick first lets the capture draw what
// changed, so that the frame sent was taken within this tick's period; the first live tick
// after idle ones takes the whole display. With nothing to capture the idle picture goes out,
// in a call too: a camera that gets no frame stalls the call.
template <IdleFrameSource Idle, LiveFrameSource Live, FrameSink Sink>
void renderTick(RendererState rendererState, bool workOutsideFaceTime, Idle& idleSource,
                Live& liveSource, Sink& sink, RenderTickMemory& memory) {
  lv::platform::PixelBufferRef buffer;
  const auto keep = [&buffer](lv::platform::PixelBuffer* latest) {
    buffer = lv::platform::PixelBufferRef::retaining(latest);
  };

  const bool wantsLive = rendererState != RendererStateIdle || workOutsideFaceTime;
  const bool nothingToCapture = wantsLive && !liveSource.hasDisplayToCapture();
  if (nothingToCapture && !memory.nothingToCapture) {
    lv::platform::logError("No display is being captured: sending the idle picture");
  }
  memory.nothingToCapture = nothingToCapture;
  const bool live = wantsLive && !nothingToCapture;
  if (live) {
    if (!memory.lastTickWasLive) liveSource.invalidate();
    liveSource.captureLatestFrame();
    liveSource.accessLatestPixelBuffer(keep);
  } else {
    idleSource.accessLatestPixelBuffer(keep);
  }
  memory.lastTickWasLive = live;

  if (buffer) {
    sink.submitLatestPixelBuffer(buffer.get());
  } else {
    lv::platform::logError("Vending empty frame...");
  }
}

// The tick of an unchanged idle picture, for a thread that must not wait (the clock's own):
// when renderTick would send the idle picture and the sink can tell its readers that it is the
// frame they have, this does so and returns true, leaving the memory as renderTick would.
// False, with nothing done, when the tick has more to do than that: renderTick is then due.
template <IdleFrameSourceWithoutWaiting Idle, RepeatingFrameSink Sink>
bool repeatUnchangedIdleTick(RendererState rendererState, bool workOutsideFaceTime,
                             Idle& idleSource, Sink& sink, RenderTickMemory& memory) {
  const bool wantsLive = rendererState != RendererStateIdle || workOutsideFaceTime;
  if (wantsLive || memory.lastTickWasLive) return false;
  bool repeated = false;
  idleSource.accessLatestPixelBufferWithoutWaiting([&](lv::platform::PixelBuffer* latest) {
    repeated = sink.repeatPixelBufferWithoutWaiting(latest);
  });
  if (repeated) memory.nothingToCapture = false;
  return repeated;
}

}  // namespace lv
