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

// Calls the handler once when it has a frame and returns whether it did.
template <typename T>
concept LiveFrameSource = requires(T& source) {
  { source.accessLatestPixelBuffer(detail::ignoreBuffer) } -> std::convertible_to<bool>;
};

// Takes a buffer (retaining what it keeps); callable from the clock queue.
template <typename T>
concept FrameSink = requires(T& sink, lv::platform::PixelBuffer* buffer) {
  sink.submitLatestPixelBuffer(buffer);
};

// One render tick: takes the latest buffer of the source that the state selects and submits
// it, or reports that there was nothing to send.
template <IdleFrameSource Idle, LiveFrameSource Live, FrameSink Sink>
void renderTick(RendererState rendererState, bool workOutsideFaceTime, Idle& idleSource,
                Live& liveSource, Sink& sink) {
  lv::platform::PixelBufferRef buffer;
  const auto keep = [&buffer](lv::platform::PixelBuffer* latest) {
    buffer = lv::platform::PixelBufferRef::retaining(latest);
  };

  if (rendererState == RendererStateIdle && !workOutsideFaceTime) {
    idleSource.accessLatestPixelBuffer(keep);
  } else {
    liveSource.accessLatestPixelBuffer(keep);
  }

  if (buffer) {
    sink.submitLatestPixelBuffer(buffer.get());
  } else {
    lv::platform::logError("Vending empty frame...");
  }
}

}  // namespace lv
