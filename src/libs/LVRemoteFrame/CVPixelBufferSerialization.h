#pragma once

#include "LVRemoteFrame/FrameData.h"
#include "platform/video/pixel_buffer.h"

// The wire form of one YUY2 frame: its pixel bytes, rows top to bottom, nothing else. Copies
// nothing: the frame holds the buffer. A buffer whose rows carry padding is an invariant
// violation.
FrameData CVPixelBufferSerialize_YUVS(lv::platform::PixelBuffer* pixelBuffer);
