#pragma once

#include <cstdint>

// Which frame source the render tick uses.
enum RendererState : uint32_t {
  RendererStateIdle = 0,
  RendererStateLive = 1,
};
