#include "platform/portal/pipewire_remote.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/system/log.h"
#include "platform/system/thread.h"

namespace lv::platform::portal {
namespace {

constexpr uint32_t kFormats[] = {SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                                 SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA};
constexpr int kMostDamageRegions = 16;
constexpr int kLargestCursor = 256;
constexpr int kFewestBuffersToLend = 3;

// Room for the cursor header, the bitmap header and 4 bytes a pixel: a 64 by 64 pointer adds 16384
// bytes to the two headers, the largest one of 256 by 256 adds 262144.
constexpr size_t cursorMetaSize(int width, int height) {
  return sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + size_t(width) * size_t(height) * 4;
}

uint64_t monotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The seconds are widened before the multiplication; in 32 bits the product would overflow after
  // four seconds.
  return uint64_t(now.tv_sec) * 1'000'000'000u + uint64_t(now.tv_nsec);
}

const char* formatName(uint32_t format) {
  switch (format) {
    case SPA_VIDEO_FORMAT_BGRx:
      return "BGRx";
    case SPA_VIDEO_FORMAT_BGRA:
      return "BGRA";
    case SPA_VIDEO_FORMAT_RGBx:
      return "RGBx";
    case SPA_VIDEO_FORMAT_RGBA:
      return "RGBA";
    default:
      return "another format";
  }
}

// The daemon connection and its loop, shared by the remote and its streams so that the last of
// them ends it.
struct Connection {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  // PipeWire keeps pointers to the hook and to the event table while the listener is attached, so
  // both live here and not on the stack of connect().
  spa_hook coreListener{};
  pw_core_events coreEvents{};
  std::function<void(const std::string&)> lost;
  bool lostReported = false;  // loop thread
  // The number of the round trip answers() waits for; a reply with another number leaves synced
  // alone.
  int pendingSync = -1;       // under the loop's lock
  bool synced = false;

  // The order matters. The core goes under the lock, as the loop thread may still be running; the
  // lock is then released, because stopping waits for that thread to finish. The context uses the
  // loop, so the loop is destroyed last. The null checks let connect() drop a half-built
  // connection. As the stop waits for the thread, the last owner must not let go on the loop
  // thread itself.
  ~Connection() {
    if (loop) pw_thread_loop_lock(loop);
    if (core) {
      spa_hook_remove(&coreListener);
      pw_core_disconnect(core);
    }
    if (loop) {
      pw_thread_loop_unlock(loop);
      pw_thread_loop_stop(loop);
    }
    if (context) pw_context_destroy(context);
    if (loop) pw_thread_loop_destroy(loop);
  }

  static void onCoreDone(void* data, uint32_t id, int seq) {
    auto* self = static_cast<Connection*>(data);
    if (id == PW_ID_CORE && seq == self->pendingSync) self->synced = true;
    // Wakes answers(), which checks synced again after each wake-up.
    pw_thread_loop_signal(self->loop, false);
  }

  static void onCoreError(void* data, uint32_t id, int /*seq*/, int res, const char* message) {
    auto* self = static_cast<Connection*>(data);
    // Errors of other objects concern one stream or proxy and do not mean the connection is lost.
    // The flag makes the report a single one, even if the core fails repeatedly.
    if (id != PW_ID_CORE || self->lostReported) return;
    self->lostReported = true;
    // Ends a wait in answers() early, before its time is up.
    pw_thread_loop_signal(self->loop, false);
    if (self->lost) {
      // PipeWire passes the error as a negative errno value, hence the minus. The callback runs on
      // the loop thread.
      self->lost(std::string(message ? message : "") + " (" + std::strerror(-res) + ")");
    }
  }
};

class PipeWireNodeStream final : public NodeStream {
 public:
  PipeWireNodeStream(std::shared_ptr<Connection> connection, uint32_t node, std::string label,
                     std::shared_ptr<FrameStore> store, bool drawsCursor, NodeStreamEvents events)
      : mConnection(std::move(connection)),
        mNode(node),
        mLabel(std::move(label)),
        mStore(std::move(store)),
        mDrawsCursor(drawsCursor),
        mEvents(std::move(events)) {}

  ~PipeWireNodeStream() override {
    pw_thread_loop_lock(mConnection->loop);
    // The store outlives the stream: it reads no buffer of this one's from now on.
    mStore->detachHolder(this);
    if (mWake) {
      pw_loop_destroy_source(pw_thread_loop_get_loop(mConnection->loop), mWake);
      mWake = nullptr;
    }
    if (mRegistry) {
      spa_hook_remove(&mRegistryListener);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(mRegistry));
      mRegistry = nullptr;
    }
    if (mStream) {
      spa_hook_remove(&mListener);
      pw_stream_destroy(mStream);
      mStream = nullptr;
    }
    pw_thread_loop_unlock(mConnection->loop);
  }

  bool connect(std::string* reason) {
    pw_thread_loop_lock(mConnection->loop);
    pw_properties* properties = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                                  "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr);
    mStream = pw_stream_new(mConnection->core, mLabel.c_str(), properties);
    if (!mStream) {
      pw_thread_loop_unlock(mConnection->loop);
      *reason = std::string("cannot make a PipeWire stream: ") + std::strerror(errno);
      return false;
    }
    mStreamEvents.version = PW_VERSION_STREAM_EVENTS;
    mStreamEvents.state_changed = onState;
    mStreamEvents.param_changed = onParam;
    mStreamEvents.process = onProcess;
    mStreamEvents.add_buffer = onAddBuffer;
    mStreamEvents.remove_buffer = onRemoveBuffer;
    pw_stream_add_listener(mStream, &mListener, &mStreamEvents, this);
    // The buffer lent to the store goes back to the producer once the consumer has copied
    // from it: the consumer wakes this thread for that.
    pw_loop* loop = pw_thread_loop_get_loop(mConnection->loop);
    mWake = pw_loop_add_event(loop, onWake, this);
    if (!mWake) {
      pw_thread_loop_unlock(mConnection->loop);
      *reason = std::string("cannot make a PipeWire event: ") + std::strerror(errno);
      return false;
    }
    mStore->attachHolder(this, [loop, wake = mWake] { pw_loop_signal_event(loop, wake); });
    // A node the compositor removes leaves a consumer stream merely paused: its removal from
    // the registry is what says that it has gone.
    mRegistry = pw_core_get_registry(mConnection->core, PW_VERSION_REGISTRY, 0);
    if (mRegistry) {
      mRegistryEvents.version = PW_VERSION_REGISTRY_EVENTS;
      mRegistryEvents.global_remove = onGlobalRemoved;
      pw_registry_add_listener(mRegistry, &mRegistryListener, &mRegistryEvents, this);
    }

    uint8_t storage[4096];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    std::vector<const spa_pod*> params;
    const spa_rectangle defaultSize = SPA_RECTANGLE(1920, 1080);
    const spa_rectangle minSize = SPA_RECTANGLE(1, 1);
    const spa_rectangle maxSize = SPA_RECTANGLE(kLargestStreamSide, kLargestStreamSide);
    // No rate is asked for: the compositor sends at its display's own (mutter 43 and KWin 5.27
    // offer up to the refresh rate), and the tick takes the newest picture, so that a change
    // waits for the compositor's next frame and the tick, not for a slower clock of its own.
    for (uint32_t format : kFormats) {
      params.push_back(static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
          SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
          SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(format),
          SPA_FORMAT_VIDEO_size,
          SPA_POD_CHOICE_RANGE_Rectangle(&defaultSize, &minSize, &maxSize))));
    }
    const int connected =
        pw_stream_connect(mStream, PW_DIRECTION_INPUT, mNode,
                          pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                          PW_STREAM_FLAG_INACTIVE),
                          params.data(), uint32_t(params.size()));
    pw_thread_loop_unlock(mConnection->loop);
    if (connected < 0) {
      *reason = std::string("cannot connect to PipeWire node ") + std::to_string(mNode) + ": " +
                std::strerror(-connected);
      return false;
    }
    return true;
  }

  void setActive(bool active) override {
    pw_thread_loop_lock(mConnection->loop);
    mActive = active;
    if (mStream) pw_stream_set_active(mStream, active);
    if (!active) {
      // The producer gets its buffers back while nobody copies from them.
      giveBack(mStore->takeBack(this));
      mRunning = false;
    } else if (mHasStreamed) {
      // Not running until it streams again: a producer paused meanwhile never does.
      mRunning = true;
      setRunning(false);
    }
    pw_thread_loop_unlock(mConnection->loop);
  }

 private:
  static void onState(void* data, pw_stream_state old, pw_stream_state state, const char* error) {
    auto* self = static_cast<PipeWireNodeStream*>(data);
    if (state == PW_STREAM_STATE_ERROR) {
      self->end(std::string("the PipeWire stream failed: ") + (error ? error : "no reason given"));
    } else if (state == PW_STREAM_STATE_UNCONNECTED && old != PW_STREAM_STATE_UNCONNECTED &&
               old != PW_STREAM_STATE_CONNECTING) {
      self->end("the PipeWire node went away");
    } else if (state == PW_STREAM_STATE_STREAMING) {
      self->mHasStreamed = true;
      self->setRunning(true);
    } else if (state == PW_STREAM_STATE_PAUSED && old == PW_STREAM_STATE_STREAMING &&
               self->mActive) {
      self->setRunning(false);
    }
  }

  static void onGlobalRemoved(void* data, uint32_t id) {
    auto* self = static_cast<PipeWireNodeStream*>(data);
    if (id == self->mNode) self->end("the PipeWire node went away");
  }

  // Said only for what the producer does: a stream told to pause is not reported.
  void setRunning(bool running) {
    if (running == mRunning || mEnded) return;
    mRunning = running;
    if (mEvents.runningChanged) mEvents.runningChanged(running);
  }

  void end(const std::string& reason) {
    // An error is often followed by a disconnect, so both branches of onState() may come here; the
    // owner is told once.
    if (mEnded) return;
    mEnded = true;
    // Cleared and not ended: the consumer's pulls report blank, and the same store can still take
    // pictures from another stream.
    mStore->clear();
    if (mEvents.ended) mEvents.ended(reason);
  }

  static void onParam(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<PipeWireNodeStream*>(data);
    if (id != SPA_PARAM_Format || !param) return;
    spa_video_info_raw info{};
    uint32_t mediaType = 0, mediaSubtype = 0;
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 ||
        mediaType != SPA_MEDIA_TYPE_video || mediaSubtype != SPA_MEDIA_SUBTYPE_raw ||
        spa_format_video_raw_parse(param, &info) < 0) {
      self->refuseFormat("a format that is not raw video");
      return;
    }
    bool known = false;
    for (uint32_t format : kFormats) known = known || format == info.format;
    // Sizes past what was asked for are refused too: the frame store allocates what comes.
    if (!known || info.size.width == 0 || info.size.height == 0 ||
        info.size.width > uint32_t(kLargestStreamSide) ||
        info.size.height > uint32_t(kLargestStreamSide)) {
      self->refuseFormat(std::string(formatName(info.format)) + " " +
                         std::to_string(info.size.width) + "x" + std::to_string(info.size.height));
      return;
    }
    const bool renegotiated = self->mFormat != SPA_VIDEO_FORMAT_UNKNOWN;
    self->mFormat = info.format;
    self->mWidth = int(info.size.width);
    self->mHeight = int(info.size.height);
    const spa_fraction& rate = info.max_framerate.num ? info.max_framerate : info.framerate;
    logProgress(self->mLabel + ": " + formatName(info.format) + " " + std::to_string(self->mWidth) +
                "x" + std::to_string(self->mHeight) +
                (rate.num && rate.denom
                     ? " at up to " + std::to_string(rate.num / rate.denom) + " fps"
                     : " at the compositor's own rate"));

    uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    std::vector<const spa_pod*> params;
    params.push_back(static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr)))));
    params.push_back(static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header)))));
    params.push_back(static_cast<const spa_pod*>(
        spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
                                   SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoCrop),
                                   SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_region)))));
    params.push_back(static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_VideoDamage), SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(sizeof(spa_meta_region) * kMostDamageRegions,
                                 sizeof(spa_meta_region) * 1,
                                 sizeof(spa_meta_region) * kMostDamageRegions))));
    if (self->mDrawsCursor) {
      params.push_back(static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
          SPA_POD_Id(SPA_META_Cursor), SPA_PARAM_META_size,
          SPA_POD_CHOICE_RANGE_Int(cursorMetaSize(64, 64), cursorMetaSize(1, 1),
                                   cursorMetaSize(kLargestCursor, kLargestCursor)))));
    }
    pw_stream_update_params(self->mStream, params.data(), uint32_t(params.size()));
    // A running stream whose format changed stays paused (PipeWire 0.3.65) until it is started
    // again.
    if (renegotiated && self->mActive) {
      pw_stream_set_active(self->mStream, false);
      pw_stream_set_active(self->mStream, true);
    }
    if (self->mEvents.sizeNegotiated) self->mEvents.sizeNegotiated(self->mWidth, self->mHeight);
  }

  void refuseFormat(const std::string& what) {
    mFormat = SPA_VIDEO_FORMAT_UNKNOWN;
    if (!mSaidFormat) {
      mSaidFormat = true;
      logError(mLabel + ": the stream offers " + what +
               ", which this stream cannot read (it takes BGRx, BGRA, RGBx and RGBA of up to " +
               std::to_string(kLargestStreamSide) + "x" + std::to_string(kLargestStreamSide) +
               "); no frames");
    }
    mStore->clear();
  }

  static void onProcess(void* data) { static_cast<PipeWireNodeStream*>(data)->process(); }

  static void onWake(void* data, uint64_t) {
    auto* self = static_cast<PipeWireNodeStream*>(data);
    self->giveBack(self->mStore->takeBackIfDone(self));
  }

  static void onAddBuffer(void* data, pw_buffer*) {
    ++static_cast<PipeWireNodeStream*>(data)->mBuffers;
  }

  static void onRemoveBuffer(void* data, pw_buffer* buffer) {
    auto* self = static_cast<PipeWireNodeStream*>(data);
    --self->mBuffers;
    // Its memory goes with it: the store reads it no more.
    const void* lent = self->mStore->takeBack(self);
    if (lent && lent != buffer) self->giveBack(lent);
  }

  void giveBack(const void* buffer) {
    if (buffer) pw_stream_queue_buffer(mStream, static_cast<pw_buffer*>(const_cast<void*>(buffer)));
  }

  // Only the newest picture is kept, lent to the store until the consumer copies from it; the
  // others go back at once, and their damage with the newest's.
  void process() {
    std::vector<pw_buffer*> buffers;
    while (pw_buffer* buffer = pw_stream_dequeue_buffer(mStream)) buffers.push_back(buffer);
    if (buffers.empty()) return;

    pw_buffer* newest = nullptr;
    std::vector<Box> damage;
    bool damageKnown = true;
    for (pw_buffer* buffer : buffers) {
      // PipeWire may replace a buffer the producer queued before this stream took it; the
      // damage of the lost one is known only as "anything".
      damageKnown = followSequence(buffer->buffer) && damageKnown;
      if (mDrawsCursor) readCursor(buffer->buffer);
      if (!hasPicture(buffer->buffer)) continue;
      newest = buffer;
      damageKnown = damageKnown && readDamage(buffer->buffer, damage);
    }
    for (pw_buffer* buffer : buffers) {
      if (buffer != newest) pw_stream_queue_buffer(mStream, buffer);
    }
    if (!newest) return;
    if (mFormat == SPA_VIDEO_FORMAT_UNKNOWN) {
      pw_stream_queue_buffer(mStream, newest);
      return;
    }
    // A buffer given back outside PipeWire's cycle goes back to the producer only when the next
    // one comes: with one lent and one on its way back, a producer of fewer than three buffers
    // would have none to draw into. Its pictures are copied at once instead.
    const bool copyNow = mBuffers < kFewestBuffersToLend;
    const void* back = lend(newest, damageKnown ? &damage : nullptr, copyNow);
    giveBack(back);
    if (copyNow && back != newest) pw_stream_queue_buffer(mStream, newest);
  }

  // False when buffers were numbered and this one is not the next: some went missing.
  bool followSequence(const spa_buffer* buffer) {
    const auto* header = static_cast<const spa_meta_header*>(
        spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)));
    if (!header) return true;
    const std::optional<uint64_t> last = mLastSequence;
    // Stored even after a gap, so one loss costs one full copy. After 7, both 7 and 8 are accepted
    // and 9 is not; the first number seen is accepted whatever it is.
    mLastSequence = header->seq;
    // A producer that leaves the number alone does not number its buffers.
    return !last || header->seq == *last || header->seq == *last + 1;
  }

  // copy() relies on this check: it reads the first data block and its chunk without testing for
  // them again. A missing header does not count against the buffer.
  static bool hasPicture(const spa_buffer* buffer) {
    if (buffer->n_datas < 1) return false;
    const spa_data& data = buffer->datas[0];
    if (!data.chunk || data.chunk->size == 0) return false;  // a pointer-only update
    if (data.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) return false;
    const auto* header = static_cast<const spa_meta_header*>(
        spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)));
    return !(header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED));
  }

  // A region of the producer's within the buffer (its size may be up to 2^32 - 1, its end
  // anywhere); empty where none of it is.
  Box inBuffer(const spa_region& region) const {
    return clippedTo(region.position.x, region.position.y, region.size.width, region.size.height,
                     Box{0, 0, mWidth, mHeight});
  }

  // False when the buffer does not say what changed. What it says, within the buffer.
  bool readDamage(const spa_buffer* buffer, std::vector<Box>& damage) const {
    const spa_meta* meta = spa_buffer_find_meta(buffer, SPA_META_VideoDamage);
    if (!meta || meta->size < sizeof(spa_meta_region)) return false;
    size_t found = 0;
    spa_meta_region* region;
    spa_meta_for_each(region, meta) {
      if (!spa_meta_region_is_valid(region)) break;
      if (const Box box = inBuffer(region->region); !box.isEmpty()) damage.push_back(box);
      ++found;
    }
    return found > 0;
  }

  // The picture's rectangle within the buffer: the crop where one is given.
  Box cropOf(const spa_buffer* buffer) const {
    const Box whole{0, 0, mWidth, mHeight};
    const auto* crop = static_cast<const spa_meta_region*>(
        spa_buffer_find_meta_data(buffer, SPA_META_VideoCrop, sizeof(spa_meta_region)));
    if (!crop || !spa_meta_region_is_valid(crop)) return whole;
    const Box box = inBuffer(crop->region);
    return box.isEmpty() ? whole : box;
  }

  // Lends the buffer's picture to the store; what to give back (the buffer lent before, or this
  // one where it cannot be read).
  const void* lend(pw_buffer* lent, const std::vector<Box>* damage, bool copyNow) {
    const spa_buffer* buffer = lent->buffer;
    const spa_data& data = buffer->datas[0];
    if (!data.data) {
      if (!mSaidBuffer) {
        mSaidBuffer = true;
        logError(mLabel + ": a buffer that is not in shared memory (type " +
                 std::to_string(data.type) + "); skipping such buffers");
      }
      return lent;
    }
    const Box crop = cropOf(buffer);
    const int64_t stride = data.chunk->stride != 0 ? data.chunk->stride : int64_t(mWidth) * 4;
    const uint64_t offset = data.chunk->offset % std::max<uint32_t>(data.maxsize, 1);
    const uint64_t needed =
        uint64_t(crop.y + crop.height - 1) * uint64_t(std::max<int64_t>(stride, 0)) +
        uint64_t(crop.x + crop.width) * 4;
    if (stride < int64_t(mWidth) * 4 || offset + needed > data.maxsize) {
      if (!mSaidBuffer) {
        mSaidBuffer = true;
        logError(mLabel + ": a buffer of unexpected size or stride (stride " +
                 std::to_string(stride) + " for " + std::to_string(mWidth) + "x" +
                 std::to_string(mHeight) + " pixels, " + std::to_string(data.maxsize) +
                 " bytes); skipping such buffers");
      }
      return lent;
    }
    SourcePicture picture;
    picture.pixels = static_cast<const uint8_t*>(data.data) + offset +
                     uint64_t(crop.y) * uint64_t(stride) + uint64_t(crop.x) * 4;
    picture.bytesPerRow = std::ptrdiff_t(stride);
    picture.width = crop.width;
    picture.height = crop.height;
    picture.redFirst = mFormat == SPA_VIDEO_FORMAT_RGBx || mFormat == SPA_VIDEO_FORMAT_RGBA;
    picture.hasAlpha = mFormat == SPA_VIDEO_FORMAT_BGRA || mFormat == SPA_VIDEO_FORMAT_RGBA;
    // The buffer's damage says what changed in the buffer: where the crop moved, all of the
    // picture did.
    if (crop != mCrop) damage = nullptr;
    mCrop = crop;
    if (damage && (crop.x != 0 || crop.y != 0)) {
      // Both within the buffer: no end overflows. The store clips to the crop.
      std::vector<Box> moved;
      for (const Box& box : *damage)
        moved.push_back(Box{box.x - crop.x, box.y - crop.y, box.width, box.height});
      return mStore->hold(this, lent, picture, &moved, monotonicNanoseconds(), copyNow);
    }
    return mStore->hold(this, lent, picture, damage, monotonicNanoseconds(), copyNow);
  }

  void readCursor(const spa_buffer* buffer) {
    const spa_meta* meta = spa_buffer_find_meta(buffer, SPA_META_Cursor);
    if (!meta || meta->size < sizeof(spa_meta_cursor)) return;
    const auto* cursor = static_cast<const spa_meta_cursor*>(meta->data);
    if (!spa_meta_cursor_is_valid(cursor)) {
      mStore->receiveCursor(std::nullopt, std::nullopt);
      return;
    }
    std::optional<CursorImage> image;
    if (cursor->bitmap_offset >= sizeof(spa_meta_cursor) &&
        cursor->bitmap_offset + sizeof(spa_meta_bitmap) <= meta->size) {
      const auto* bitmap = SPA_PTROFF(cursor, cursor->bitmap_offset, const spa_meta_bitmap);
      image = readBitmap(bitmap, meta->size - cursor->bitmap_offset, cursor->hotspot);
    }
    // In the picture's pixels, clamped: a position far outside stays outside.
    const auto inPicture = [](int64_t position, int origin) {
      return int(
          std::clamp<int64_t>(position - origin, -kLargestStreamSide * 2, kLargestStreamSide * 2));
    };
    mStore->receiveCursor(std::move(image), std::pair{inPicture(cursor->position.x, mCrop.x),
                                                      inPicture(cursor->position.y, mCrop.y)});
  }

  // The pointer's bitmap as premultiplied ARGB words; none when it is not one we read.
  std::optional<CursorImage> readBitmap(const spa_meta_bitmap* bitmap, size_t available,
                                        const spa_point& hotspot) {
    const int width = int(bitmap->size.width), height = int(bitmap->size.height);
    if (width <= 0 || height <= 0 || width > kLargestCursor || height > kLargestCursor) {
      return std::nullopt;
    }
    const int stride = bitmap->stride != 0 ? bitmap->stride : width * 4;
    if (stride < width * 4 || bitmap->offset + size_t(stride) * size_t(height) > available) {
      return std::nullopt;
    }
    int red, green, blue, alpha;  // byte positions
    switch (bitmap->format) {
      case SPA_VIDEO_FORMAT_RGBA:
        red = 0, green = 1, blue = 2, alpha = 3;
        break;
      case SPA_VIDEO_FORMAT_BGRA:
        blue = 0, green = 1, red = 2, alpha = 3;
        break;
      case SPA_VIDEO_FORMAT_ARGB:
        alpha = 0, red = 1, green = 2, blue = 3;
        break;
      case SPA_VIDEO_FORMAT_ABGR:
        alpha = 0, blue = 1, green = 2, red = 3;
        break;
      default:
        return std::nullopt;
    }
    CursorImage image;
    image.width = width;
    image.height = height;
    // Within the bitmap, as any pointer's is: so that no sum with it overflows.
    image.hotX = std::clamp(hotspot.x, 0, width - 1);
    image.hotY = std::clamp(hotspot.y, 0, height - 1);
    image.pixels.resize(size_t(width) * size_t(height));
    const auto* rows = SPA_PTROFF(bitmap, bitmap->offset, const uint8_t);
    for (int y = 0; y < height; ++y) {
      const uint8_t* row = rows + size_t(y) * size_t(stride);
      for (int x = 0; x < width; ++x) {
        const uint8_t* p = row + x * 4;
        image.pixels[size_t(y) * size_t(width) + size_t(x)] =
            uint32_t(p[alpha]) << 24 | uint32_t(p[red]) << 16 | uint32_t(p[green]) << 8 | p[blue];
      }
    }
    return image;
  }

  // Shared ownership keeps the loop running for this stream even after the remote is gone.
  const std::shared_ptr<Connection> mConnection;
  const uint32_t mNode;
  const std::string mLabel;
  const std::shared_ptr<FrameStore> mStore;
  const bool mDrawsCursor;
  const NodeStreamEvents mEvents;

  pw_stream* mStream = nullptr;
  spa_hook mListener{};
  pw_stream_events mStreamEvents{};
  spa_source* mWake = nullptr;
  int mBuffers = 0;  // the stream's, as PipeWire added them
  pw_registry* mRegistry = nullptr;
  spa_hook mRegistryListener{};
  pw_registry_events mRegistryEvents{};
  // Under the loop's lock.
  bool mActive = false;
  bool mRunning = false;  // streaming while active, as last reported
  bool mHasStreamed = false;
  uint32_t mFormat = SPA_VIDEO_FORMAT_UNKNOWN;
  int mWidth = 0;
  int mHeight = 0;
  Box mCrop;  // of the last picture taken
  bool mEnded = false;
  bool mSaidFormat = false;
  bool mSaidBuffer = false;
  std::optional<uint64_t> mLastSequence;  // of the last buffer taken, when numbered
};

class PipeWireRemoteImpl final : public PipeWireRemote {
 public:
  explicit PipeWireRemoteImpl(std::shared_ptr<Connection> connection)
      : mConnection(std::move(connection)) {}

  ~PipeWireRemoteImpl() override {
    // No more reports once the remote is gone; streams still open keep the connection.
    pw_thread_loop_lock(mConnection->loop);
    // Under the lock onCoreError() cannot be halfway through the callback, so whatever the
    // callback refers to may be destroyed once this destructor returns.
    mConnection->lost = nullptr;
    pw_thread_loop_unlock(mConnection->loop);
  }

  // Sends a sync to the daemon and waits for the matching reply. It must not be called on the loop
  // thread, which has to be free to receive that reply.
  bool answers(int timeoutMs) override {
    pw_thread_loop_lock(mConnection->loop);
    mConnection->synced = false;
    // The lock is held from here until the wait gives it up, so the reply cannot be handled before
    // its number is stored.
    mConnection->pendingSync = pw_core_sync(mConnection->core, PW_ID_CORE, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!mConnection->synced && !mConnection->lostReported &&
           std::chrono::steady_clock::now() < deadline) {
      // Waits in steps of whole seconds: without a reply, a timeout of 2500 ms ends after about 3
      // seconds. A wake-up for another reason goes through the loop's conditions again.
      pw_thread_loop_timed_wait(mConnection->loop, 1);
    }
    const bool alive = mConnection->synced && !mConnection->lostReported;
    pw_thread_loop_unlock(mConnection->loop);
    return alive;
  }

  std::unique_ptr<NodeStream> openStream(uint32_t node, const std::string& label,
                                         std::shared_ptr<FrameStore> store, bool drawsCursor,
                                         NodeStreamEvents events) override {
    auto stream = std::make_unique<PipeWireNodeStream>(mConnection, node, label, std::move(store),
                                                       drawsCursor, std::move(events));
    std::string reason;
    // On failure the half-made stream is destroyed on return and the caller gets null. A stream
    // that is returned sends no pictures until setActive(true).
    if (!stream->connect(&reason)) {
      logError(label + ": " + reason);
      return nullptr;
    }
    return stream;
  }

 private:
  const std::shared_ptr<Connection> mConnection;
};

// Has the signature PipeWire requires of a function invoked on a loop, because the alternate
// signal stack belongs to the thread that installs it and so must be set up on the loop thread.
int giveThreadAStack(spa_loop*, bool, uint32_t, const void*, size_t, void*) {
  installAlternateSignalStack();
  return 0;
}

}  // namespace

std::unique_ptr<PipeWireRemote> PipeWireRemote::connect(
    UniqueFd remote, std::function<void(const std::string&)> lost, std::string* reason) {
  static std::once_flag initialised;
  // PipeWire needs initialising before its other calls; the once flag also covers several threads
  // connecting at the same time.
  std::call_once(initialised, [] { pw_init(nullptr, nullptr); });

  auto connection = std::make_shared<Connection>();
  // Set before the thread starts, so the loop thread cannot see it half assigned.
  connection->lost = std::move(lost);
  connection->loop = pw_thread_loop_new("lv-pipewire", nullptr);
  connection->context = connection->loop
                            ? pw_context_new(pw_thread_loop_get_loop(connection->loop), nullptr, 0)
                            : nullptr;
  // Covers a missing loop as well, as the context is null then. Returning drops the connection,
  // and its destructor frees the parts that exist.
  if (!connection->context || pw_thread_loop_start(connection->loop) != 0) {
    *reason = std::string("cannot start PipeWire's event loop: ") + std::strerror(errno);
    return nullptr;
  }
  pw_thread_loop_lock(connection->loop);
  // Handed to the loop thread without waiting for it to run.
  pw_loop_invoke(pw_thread_loop_get_loop(connection->loop), giveThreadAStack, 0, nullptr, 0, false,
                 nullptr);
  // PipeWire takes over the descriptor and closes it itself, on failure too, hence release().
  connection->core = pw_context_connect_fd(connection->context, remote.release(), nullptr, 0);
  if (!connection->core) {
    // Saved before the unlock, which may change errno. The unlock has to come before the return,
    // because the connection's destructor waits for the loop thread, and that thread needs the
    // lock to finish.
    const int failure = errno;
    pw_thread_loop_unlock(connection->loop);
    *reason = std::string("cannot connect to PipeWire over the portal's remote: ") +
              std::strerror(failure);
    return nullptr;
  }
  connection->coreEvents.version = PW_VERSION_CORE_EVENTS;
  connection->coreEvents.done = Connection::onCoreDone;
  connection->coreEvents.error = Connection::onCoreError;
  // The listener gets a raw pointer that does not keep the connection alive; the connection's
  // destructor removes the hook before the object goes. As the lock is still held, no core event
  // is handled before the listener is in place.
  pw_core_add_listener(connection->core, &connection->coreListener, &connection->coreEvents,
                       connection.get());
  pw_thread_loop_unlock(connection->loop);
  return std::make_unique<PipeWireRemoteImpl>(std::move(connection));
}

}  // namespace lv::platform::portal
