/*
 * Holds the steps that turn changed boxes into a reported frame. queryStreamExtensions() runs once
 * at the start to learn which events to expect. For each frame, mergeRowBands() plans the rows to
 * read, convertBoxes() brings the pixels to 8-bit colours, collectDirty() gathers the changes and
 * fillFrame() writes the result. The functions keep no state; callers pass in vectors that are
 * reused.
 */
#include "platform/x11/stream_frame.h"

#include <xcb/damage.h>

#include <algorithm>

namespace lv::platform::x11 {

StreamExtensions queryStreamExtensions(Connection& connection) {
  xcb_connection_t* c = connection.get();
  StreamExtensions found;
  const auto* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (xfixes && xfixes->present) {
    // Both extensions expect a client to state its version before it makes other requests, so the
    // query is needed even where its answer matters little.
    auto version = connection.reply(xcb_xfixes_query_version_reply,
                                    xcb_xfixes_query_version(c, 5, 0), "XFixesQueryVersion");
    if (version && version->major_version >= 2) found.xfixesFirstEvent = xfixes->first_event;
  }
  const auto* damage = xcb_get_extension_data(c, &xcb_damage_id);
  if (damage && damage->present && found.xfixesFirstEvent) {
    auto version = connection.reply(xcb_damage_query_version_reply,
                                    xcb_damage_query_version(c, 1, 1), "DamageQueryVersion");
    if (version) found.damageFirstEvent = damage->first_event;
  }
  return found;
}

// An idle frame carries the image but no rectangles; a blank or stopped one carries neither.
void fillFrame(DisplayStreamFrame& frame, DisplayStreamFrameStatus status,
               const DisplayStreamImage& image, const std::vector<Box>& dirty) {
  frame.dirtyRects.clear();
  frame.status = status;
  if (status == DisplayStreamFrameStatus::frameComplete ||
      status == DisplayStreamFrameStatus::frameIdle) {
    frame.image = image;
  } else {
    frame.image = DisplayStreamImage{};
  }
  if (status != DisplayStreamFrameStatus::frameComplete) return;
  for (const Box& box : dirty) {
    frame.dirtyRects.push_back(makeRect(box.x, box.y, box.width, box.height));
  }
}

void collectDirty(const std::vector<Box>& copied, const std::vector<Box>& pointer, const Box& whole,
                  std::vector<Box>& dirty) {
  dirty = copied;
  dirty.insert(dirty.end(), pointer.begin(), pointer.end());
  // Only a box exactly equal to the whole counts. Otherwise 32 boxes stay separate, and 33 become
  // one.
  if (std::find(dirty.begin(), dirty.end(), whole) != dirty.end()) {
    dirty.assign(1, whole);
  } else if (dirty.size() > kMostDirtyRects) {
    dirty.assign(1, boundingBox(dirty));
  }
}

void mergeRowBands(const std::vector<Box>& boxes, std::vector<std::pair<int, int>>& bands) {
  bands.clear();
  for (const Box& box : boxes) bands.emplace_back(box.y, box.y + box.height);
  std::sort(bands.begin(), bands.end());
  size_t merged = 0;
  for (size_t i = 0; i < bands.size(); ++i) {
    // Bands that merely touch are joined too: 10-20, 15-30 and 30-40 become 10-40, while 50-60
    // stays apart.
    if (merged > 0 && bands[i].first <= bands[merged - 1].second) {
      bands[merged - 1].second = std::max(bands[merged - 1].second, bands[i].second);
    } else {
      bands[merged++] = bands[i];
    }
  }
  bands.resize(merged);
}

CursorImage cursorImageOf(const xcb_xfixes_get_cursor_image_reply_t& reply) {
  const uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(&reply);
  // The pixels are copied, so the image outlives the reply.
  return CursorImage{
      reply.width, reply.height, reply.xhot, reply.yhot,
      std::vector<uint32_t>(pixels, pixels + size_t(reply.width) * size_t(reply.height))};
}

void convertBoxes(const PixelFormat& format, uint8_t* pixels, std::ptrdiff_t bytesPerRow,
                  const std::vector<Box>& boxes) {
  if (format.isBGRA()) return;
  for (const Box& box : boxes) {
    // Each pixel takes 4 bytes. Boxes must lie within the image, as nothing is clipped here.
    convertToBGRA(format, pixels + box.y * bytesPerRow + box.x * 4, bytesPerRow, box.width,
                  box.height);
  }
}

}  // namespace lv::platform::x11
