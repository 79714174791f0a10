#pragma once

// Internal to the X11 backend: the steps of a frame that the display stream and the window
// stream take alike: what the frame reports as changed, which rows a read without shared pixmaps
// takes, the pointer's image, and the colours of other depths.

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/display/cursor_overlay.h"
#include "platform/display/display_stream.h"
#include "platform/x11/x11_connection.h"

namespace lv::platform::x11 {

// More changed rectangles than this in one frame are drawn as one change around them all: each
// rectangle costs a scaled draw of its own.
constexpr size_t kMostDirtyRects = 32;
// Damage events kept between two frames before they are taken as the box around them all.
constexpr size_t kMostPendingDamage = 4096;

// The frame as `status` says: the image while there is one, and `dirty` when it is complete.
void fillFrame(DisplayStreamFrame& frame, DisplayStreamFrameStatus status,
               const DisplayStreamImage& image, const std::vector<Box>& dirty);

// Into `dirty` what the frame reports: the copied boxes and where the pointer was and is; the
// whole image where one of them is that, the box around them all where they are too many.
void collectDirty(const std::vector<Box>& copied, const std::vector<Box>& pointer, const Box& whole,
                  std::vector<Box>& dirty);

// The rows that the boxes touch, as sorted bands [top, bottom) that do not overlap.
void mergeRowBands(const std::vector<Box>& boxes, std::vector<std::pair<int, int>>& bands);

// The first event numbers of the extensions a stream listens to, none where the server lacks
// one: XFIXES 2 or later (the pointer's image), and DAMAGE, taken only with XFIXES (which
// clears its record).
struct StreamExtensions {
  std::optional<uint8_t> xfixesFirstEvent;
  std::optional<uint8_t> damageFirstEvent;
};
StreamExtensions queryStreamExtensions(Connection& connection);

// The pointer's image as XFIXES gives it.
CursorImage cursorImageOf(const xcb_xfixes_get_cursor_image_reply_t& reply);

// Colours of other depths (10 bits a channel at depth 30) as 8-bit B, G, R, box by box.
void convertBoxes(const PixelFormat& format, uint8_t* pixels, std::ptrdiff_t bytesPerRow,
                  const std::vector<Box>& boxes);

}  // namespace lv::platform::x11
