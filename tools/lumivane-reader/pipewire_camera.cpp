#include "pipewire_camera.h"
#include "pipewire_setup.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace lv::reader {
namespace {

using Clock = std::chrono::steady_clock;

// Time for the buffer headers, from the monotonic clock so that changes to the wall clock do not
// make timestamps jump.
uint64_t monotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return uint64_t(now.tv_sec) * 1'000'000'000u + uint64_t(now.tv_nsec);
}

class PipeWireCamera final : public Camera, private FrameDestination {
 public:
  // How an attempt to connect ended. unavailable may pass with time and is worth another try;
  // refused means the name is taken, which ends the camera even when keepTrying is set.
  enum class Connection { published, unavailable, refused };

  PipeWireCamera(PipeWireCameraSettings settings, std::function<void(const std::string&)> say)
      : mSettings(std::move(settings)),
        mSay(std::move(say)),
        mFrameBytes(size_t(mSettings.width) * mSettings.height * 2),
        mHistory(mSettings.height),
        mScratch(mFrameBytes) {
    pw_init(nullptr, nullptr);
  }

  // The connection has to be gone before pw_deinit(), which balances the constructor's pw_init().
  ~PipeWireCamera() override {
    {
      std::lock_guard lock(mConnection);
      disconnect();
    }
    pw_deinit();
  }

  // connect() expects mConnection to be held, which maintain() already does; this is the way in
  // for the factory function.
  Connection connectFirst(std::string* error) {
    std::lock_guard connection(mConnection);
    return connect(error);
  }

  bool present(std::vector<uint8_t>& frame, std::string* error) override;
  bool presentBorrowed(const uint8_t* frame, std::optional<RowSpan> changed,
                       std::string* error) override;
  bool repeat(std::string* error) override;
  bool holdsLastFrame() override;
  FrameDestination* liveDestination() override { return this; }
  bool presentReceived(std::string* error) override;
  std::optional<bool> inUse() override {
    return !mLost && mState.load() == PW_STREAM_STATE_STREAMING;
  }
  bool maintain(std::string* error) override;

 private:
  Connection connect(std::string* error);
  void disconnect();
  bool nameIsTaken(std::string* error);
  void negotiated(const spa_pod* format);
  pw_buffer* fill(const uint8_t* frame, uint64_t content);
  void send(pw_buffer* buffer);
  bool streaming() const {
    return mPublished && !mLost && mState.load() == PW_STREAM_STATE_STREAMING;
  }
  ssize_t receiveAt(size_t offset, size_t size,
                    const std::function<ssize_t(uint8_t*, size_t)>& receive) override;

  static void onCoreDone(void* data, uint32_t id, int seq);
  static void onCoreError(void* data, uint32_t id, int seq, int res, const char* message);
  static void onRegistryGlobal(void* data, uint32_t id, uint32_t permissions, const char* type,
                               uint32_t version, const spa_dict* props);
  static void onStreamState(void* data, pw_stream_state old, pw_stream_state state,
                            const char* error);
  static void onStreamParam(void* data, uint32_t id, const spa_pod* param);
  static void onAddBuffer(void* data, pw_buffer* buffer);
  static void onRemoveBuffer(void* data, pw_buffer* buffer);

  const PipeWireCameraSettings mSettings;
  const std::function<void(const std::string&)> mSay;
  const size_t mFrameBytes;

  // Null while disconnected; receiveAt() and presentReceived() test it before they take its lock.
  pw_thread_loop* mLoop = nullptr;
  pw_context* mContext = nullptr;
  pw_core* mCore = nullptr;
  spa_hook mCoreListener{};
  pw_stream* mStream = nullptr;
  spa_hook mStreamListener{};
  // Members, not locals, because a listener keeps a pointer to its event table for as long as it
  // is registered.
  pw_core_events mCoreEvents{};
  pw_stream_events mStreamEvents{};

  // Written on the loop's thread, read anywhere.
  std::atomic<bool> mLost{false};  // the daemon went away, or the stream failed
  // The stream's last reported state, a pw_stream_state held as an int.
  std::atomic<int> mState{PW_STREAM_STATE_UNCONNECTED};
  std::string mLostReason;  // under the loop's lock
  // Name check, under the loop's lock.
  int mPendingSync = -1;
  bool mSynced = false;
  bool mNameTaken = false;

  bool mPublished = false;
  bool mSaidWaiting = false;
  Clock::time_point mNextAttempt{};
  uint64_t mSequence = 0;
  // The pictures shown: each buffer notes (in its user_data) the number of the one it holds, so
  // that bringing it to a later picture copies only the rows changed since (none for a repeat
  // into a buffer that holds the picture already).
  PictureHistory mHistory;
  // The loop and everything on it: held by each call, so that a reconnection on one thread
  // never pulls them from under another. Taken before the loop's lock.
  std::mutex mConnection;
  // Under the loop's lock:
  pw_buffer* mLast = nullptr;     // the buffer shown last
  pw_buffer* mFilling = nullptr;  // the buffer the frame being read goes into
  bool mFillingWhole = false;     // it holds the frame from its first byte
  bool mScratchWhole = false;     // or `mScratch` does, where no buffer was free
  std::vector<uint8_t> mScratch;
};

PipeWireCamera::Connection PipeWireCamera::connect(std::string* error) {
  mLost = false;
  mState = PW_STREAM_STATE_UNCONNECTED;
  mLoop = pw_thread_loop_new("lumivane-camera", nullptr);
  {
    std::lock_guard setUp(pipeWireSetUpMutex());
    mContext = mLoop ? pw_context_new(pw_thread_loop_get_loop(mLoop), nullptr, 0) : nullptr;
  }
  if (!mContext || pw_thread_loop_start(mLoop) != 0) {
    *error = std::string("cannot start PipeWire's event loop: ") + std::strerror(errno);
    disconnect();
    return Connection::unavailable;
  }
  pw_thread_loop_lock(mLoop);
  {
    std::lock_guard setUp(pipeWireSetUpMutex());
    mCore = pw_context_connect(mContext, nullptr, 0);
  }
  if (!mCore) {
    const int failure = errno;
    pw_thread_loop_unlock(mLoop);
    *error = std::string("no PipeWire daemon answers (") + std::strerror(failure) +
             "); is PipeWire running in this session?";
    disconnect();
    return Connection::unavailable;
  }
  mCoreEvents.version = PW_VERSION_CORE_EVENTS;
  mCoreEvents.done = onCoreDone;
  mCoreEvents.error = onCoreError;
  pw_core_add_listener(mCore, &mCoreListener, &mCoreEvents, this);

  if (nameIsTaken(error)) {
    pw_thread_loop_unlock(mLoop);
    disconnect();
    return mLost ? Connection::unavailable : Connection::refused;
  }

  const std::string size = std::to_string(mSettings.width) + "x" + std::to_string(mSettings.height);
  pw_properties* properties = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Camera",
      PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_NODE_NAME, mSettings.nodeName.c_str(),
      PW_KEY_NODE_DESCRIPTION, mSettings.description.c_str(), PW_KEY_NODE_NICK,
      mSettings.description.c_str(), nullptr);
  mStream = pw_stream_new(mCore, mSettings.description.c_str(), properties);
  if (!mStream) {
    pw_thread_loop_unlock(mLoop);
    *error = std::string("cannot create the camera's stream: ") + std::strerror(errno);
    disconnect();
    return Connection::unavailable;
  }
  mStreamEvents.version = PW_VERSION_STREAM_EVENTS;
  mStreamEvents.state_changed = onStreamState;
  mStreamEvents.param_changed = onStreamParam;
  mStreamEvents.add_buffer = onAddBuffer;
  mStreamEvents.remove_buffer = onRemoveBuffer;
  pw_stream_add_listener(mStream, &mStreamListener, &mStreamEvents, this);

  // Exactly the frames as they come: a consumer that wants anything else fails to negotiate.
  uint8_t storage[1024];
  spa_pod_builder builder;
  spa_pod_builder_init(&builder, storage, sizeof(storage));
  spa_pod_frame object;
  spa_pod_builder_push_object(&builder, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_pod_builder_prop(&builder, SPA_FORMAT_mediaType, 0);
  spa_pod_builder_id(&builder, SPA_MEDIA_TYPE_video);
  spa_pod_builder_prop(&builder, SPA_FORMAT_mediaSubtype, 0);
  spa_pod_builder_id(&builder, SPA_MEDIA_SUBTYPE_raw);
  spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_format, 0);
  spa_pod_builder_id(&builder, SPA_VIDEO_FORMAT_YUY2);
  spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_size, 0);
  spa_pod_builder_rectangle(&builder, mSettings.width, mSettings.height);
  spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_framerate, 0);
  spa_pod_builder_fraction(&builder, 15, 1);
  spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_colorRange, 0);
  spa_pod_builder_id(&builder, SPA_VIDEO_COLOR_RANGE_16_235);
  spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_colorMatrix, 0);
  spa_pod_builder_id(&builder, SPA_VIDEO_COLOR_MATRIX_BT601);
  const spa_pod* format = static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &object));
  // No process callback: RT_PROCESS keeps each cycle on the data thread, where it would
  // otherwise wake the loop's thread (and contend for its lock) once per frame for nothing.
  // No trigger_done callback either: where the library can (1.1 on), it is not posted to the
  // loop's thread at the end of every cycle. Older ones post it for every cycle once
  // pw_stream_trigger_process() has been called: there send() leaves the cycle to the queued
  // buffer (see there).
  auto flags = pw_stream_flags(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS |
                               PW_STREAM_FLAG_RT_PROCESS);
#if PW_CHECK_VERSION(1, 1, 0)
  flags = pw_stream_flags(flags | PW_STREAM_FLAG_RT_TRIGGER_DONE);
#endif
  const int connected =
      pw_stream_connect(mStream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, &format, 1);
  pw_thread_loop_unlock(mLoop);
  if (connected < 0) {
    *error = std::string("cannot publish the camera: ") + std::strerror(-connected);
    disconnect();
    return Connection::unavailable;
  }
  mSay("published the PipeWire camera \"" + mSettings.description + "\" (node " +
       mSettings.nodeName + ", YUY2 " + size + " at 15/1)");
  mPublished = true;
  mSaidWaiting = false;
  return Connection::published;
}

// With the loop's lock held: whether some node of the daemon already has our name.
bool PipeWireCamera::nameIsTaken(std::string* error) {
  mNameTaken = false;
  mSynced = false;
  pw_registry* registry = pw_core_get_registry(mCore, PW_VERSION_REGISTRY, 0);
  // The hook and the event table live on this stack frame, so the listener must be removed before
  // the function returns.
  spa_hook registryListener{};
  pw_registry_events events{};
  events.version = PW_VERSION_REGISTRY_EVENTS;
  events.global = onRegistryGlobal;
  pw_registry_add_listener(registry, &registryListener, &events, this);
  // The daemon answers requests in order: once this sync is done, the nodes that existed when the
  // registry was requested have been reported to onRegistryGlobal().
  mPendingSync = pw_core_sync(mCore, PW_ID_CORE, 0);
  // The wait releases the loop's lock so that callbacks can run. It wakes on their signal or after
  // a second, and gives up after about five.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!mSynced && !mLost && Clock::now() < deadline) pw_thread_loop_timed_wait(mLoop, 1);
  spa_hook_remove(&registryListener);
  pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
  if (mLost || !mSynced) {
    *error = "the PipeWire daemon does not answer";
    // Makes connect() report unavailable, not refused, so that the attempt may be repeated.
    mLost = true;
    return true;
  }
  if (mNameTaken) {
    *error = "another PipeWire node is already named " + mSettings.nodeName +
             " (is a second lumivane-reader publishing \"" + mSettings.description +
             "\"?); give this camera another name: --pipewire NAME";
  }
  return mNameTaken;
}

// Copes with any half-built connection, since each object is tested first, and may be called
// twice. The stream and the core go under the loop's lock; the thread is then stopped before the
// context and the loop it runs on are destroyed.
void PipeWireCamera::disconnect() {
  if (mLoop) pw_thread_loop_lock(mLoop);
  if (mStream) {
    // With the listener gone first, destroying the stream calls back neither onStreamState() nor
    // onRemoveBuffer(); the buffer pointers are therefore cleared by hand below.
    spa_hook_remove(&mStreamListener);
    pw_stream_destroy(mStream);
    mStream = nullptr;
  }
  if (mCore) {
    spa_hook_remove(&mCoreListener);
    pw_core_disconnect(mCore);
    mCore = nullptr;
  }
  if (mLoop) {
    pw_thread_loop_unlock(mLoop);
    pw_thread_loop_stop(mLoop);
  }
  if (mContext) pw_context_destroy(mContext);
  mContext = nullptr;
  if (mLoop) pw_thread_loop_destroy(mLoop);
  mLoop = nullptr;
  mState = PW_STREAM_STATE_UNCONNECTED;
  mPublished = false;
  // These buffers went with the stream. Left set, repeat() or the next receiveAt() would use freed
  // memory.
  mLast = nullptr;
  mFilling = nullptr;
  mFillingWhole = false;
}

bool PipeWireCamera::present(std::vector<uint8_t>& frame, std::string* /*error*/) {
  std::lock_guard connection(mConnection);
  if (!streaming()) return true;
  pw_thread_loop_lock(mLoop);
  if (pw_buffer* buffer = fill(frame.data(), mHistory.add(std::nullopt))) mLast = buffer;
  pw_thread_loop_unlock(mLoop);
  return true;
}

bool PipeWireCamera::presentBorrowed(const uint8_t* frame, std::optional<RowSpan> changed,
                                     std::string* /*error*/) {
  std::lock_guard connection(mConnection);
  // Numbered also when nobody streams: the rows the next one changed are counted from it.
  const uint64_t picture = mHistory.add(changed);
  if (!streaming()) return true;
  pw_thread_loop_lock(mLoop);
  if (pw_buffer* buffer = fill(frame, picture)) mLast = buffer;
  pw_thread_loop_unlock(mLoop);
  return true;
}

bool PipeWireCamera::repeat(std::string* /*error*/) {
  std::lock_guard connection(mConnection);
  if (!streaming()) return true;
  pw_thread_loop_lock(mLoop);
  // The last frame is still in its buffer: consumers only read buffers, and only this camera
  // writes them, once it has dequeued them again.
  const spa_data* last = mLast ? &mLast->buffer->datas[0] : nullptr;
  if (last && last->data && last->chunk->size == mFrameBytes) {
    const auto content = uint64_t(reinterpret_cast<uintptr_t>(mLast->user_data));
    if (pw_buffer* buffer = fill(static_cast<const uint8_t*>(last->data), content)) {
      mLast = buffer;
    }
  }
  pw_thread_loop_unlock(mLoop);
  return true;
}

bool PipeWireCamera::holdsLastFrame() {
  std::lock_guard connection(mConnection);
  if (!mLoop) return false;
  pw_thread_loop_lock(mLoop);
  const spa_data* last = mLast ? &mLast->buffer->datas[0] : nullptr;
  const bool holds = last && last->data && last->chunk->size == mFrameBytes;
  pw_thread_loop_unlock(mLoop);
  return holds;
}

// A live frame goes straight from the socket into a free buffer of the node. Each piece is
// received with the loop's lock held, so that the buffer cannot be taken away meanwhile (when
// it is, between pieces, the rest of the frame goes to the scratch block and the frame is lost).
ssize_t PipeWireCamera::receiveAt(size_t offset, size_t size,
                                  const std::function<ssize_t(uint8_t*, size_t)>& receive) {
  std::lock_guard connection(mConnection);
  if (!mLoop) return receive(mScratch.data() + offset, size);
  pw_thread_loop_lock(mLoop);
  if (offset == 0) {
    if (!mFilling && streaming()) mFilling = pw_stream_dequeue_buffer(mStream);
    const spa_data* data = mFilling ? &mFilling->buffer->datas[0] : nullptr;
    mFillingWhole = data && data->data && data->maxsize >= mFrameBytes;
    mScratchWhole = !mFillingWhole;
    if (mFilling) mFilling->user_data = nullptr;  // its picture is being written over
  } else if (!mFilling) {
    mFillingWhole = false;
  }
  uint8_t* frame =
      mFillingWhole ? static_cast<uint8_t*>(mFilling->buffer->datas[0].data) : mScratch.data();
  const ssize_t count = receive(frame + offset, size);
  pw_thread_loop_unlock(mLoop);
  return count;
}

bool PipeWireCamera::presentReceived(std::string* /*error*/) {
  std::lock_guard connection(mConnection);
  if (!mLoop) return true;
  pw_thread_loop_lock(mLoop);
  if (streaming() && mFillingWhole && mFilling) {
    mFilling->user_data = reinterpret_cast<void*>(uintptr_t(mHistory.add(std::nullopt)));
    send(mFilling);
    mLast = std::exchange(mFilling, nullptr);
  } else if (streaming() && mScratchWhole) {
    // No buffer was free before.
    if (pw_buffer* buffer = fill(mScratch.data(), mHistory.add(std::nullopt))) mLast = buffer;
  }
  mFillingWhole = mScratchWhole = false;
  pw_thread_loop_unlock(mLoop);
  return true;
}

// With the loop's lock held: one frame, picture number `content`, into a free buffer, handed to
// the consumers. Nothing when every buffer is still with a consumer that is behind: it misses
// this frame.
pw_buffer* PipeWireCamera::fill(const uint8_t* frame, uint64_t content) {
  pw_buffer* buffer = pw_stream_dequeue_buffer(mStream);
  if (!buffer) return nullptr;
  spa_data& data = buffer->buffer->datas[0];
  const bool fits = data.data && data.maxsize >= mFrameBytes;
  // Consumers only read the buffers: one that holds a picture from before still does, and
  // lacks only the rows changed since. Rows are packed on both sides.
  if (fits && data.data != frame) {
    const auto held = uint64_t(reinterpret_cast<uintptr_t>(buffer->user_data));
    copyRows(static_cast<uint8_t*>(data.data), frame, size_t(mSettings.width) * 2,
             mHistory.rowsToBring(held, content));
  }
  if (!fits) {
    data.chunk->size = 0;
    buffer->user_data = nullptr;
    pw_stream_queue_buffer(mStream, buffer);
    return nullptr;
  }
  buffer->user_data = reinterpret_cast<void*>(uintptr_t(content));
  send(buffer);
  return buffer;
}

// With the loop's lock held: a buffer holding a whole frame, to the consumers.
void PipeWireCamera::send(pw_buffer* buffer) {
  spa_buffer* content = buffer->buffer;
  spa_data& data = content->datas[0];
  data.chunk->offset = 0;
  data.chunk->size = uint32_t(mFrameBytes);
  data.chunk->stride = int32_t(mSettings.width * 2);
  data.chunk->flags = 0;
  if (auto* header = static_cast<spa_meta_header*>(
          spa_buffer_find_meta_data(content, SPA_META_Header, sizeof(spa_meta_header)))) {
    header->flags = 0;
    header->offset = 0;
    header->pts = int64_t(monotonicNanoseconds());
    header->dts_offset = 0;
    header->seq = mSequence++;
  }
  pw_stream_queue_buffer(mStream, buffer);
#if PW_CHECK_VERSION(1, 1, 0)
  if (pw_stream_is_driving(mStream)) pw_stream_trigger_process(mStream);
#else
  // Before 1.1 a driving stream that never called pw_stream_trigger_process() starts its
  // cycle as the buffer is queued, the same cycle on the data thread, but without waking the
  // loop's thread at its end (trigger_done, which nobody here listens to): one hand-over
  // between threads less per frame.
#endif
}

// Meant to be called regularly: it notices a loss, tears the connection down and, at least a
// second later, connects again. False means the camera has ended for good, with the reason in
// `error`.
bool PipeWireCamera::maintain(std::string* error) {
  std::lock_guard connection(mConnection);
  if (mPublished && mLost) {
    std::string reason;
    // mLostReason is written on the loop's thread, so it is copied under the lock, and before
    // disconnect() destroys that lock.
    pw_thread_loop_lock(mLoop);
    reason = mLostReason;
    pw_thread_loop_unlock(mLoop);
    disconnect();
    if (!mSettings.keepTrying) {
      *error = reason;
      return false;
    }
    mSay(reason + "; trying again");
    // The loss was announced just now, so failed attempts that follow stay silent until the camera
    // is published again.
    mSaidWaiting = true;
    mNextAttempt = Clock::now() + std::chrono::seconds(1);
    return true;
  }
  if (mPublished || Clock::now() < mNextAttempt) return true;
  std::string reason;
  switch (connect(&reason)) {
    case Connection::published:
      return true;
    // Ends the camera even with keepTrying: waiting would not free a name that another node holds.
    case Connection::refused:
      *error = reason;
      return false;
    case Connection::unavailable:
      if (!mSettings.keepTrying) {
        *error = reason;
        return false;
      }
      if (!mSaidWaiting) mSay(reason + "; waiting for it");
      mSaidWaiting = true;
      mNextAttempt = Clock::now() + std::chrono::seconds(1);
      return true;
  }
  return true;
}

// Runs on the loop's thread once a consumer has settled on a format. It turns down anything but
// the offered one, then states which buffers and metadata the stream needs.
void PipeWireCamera::negotiated(const spa_pod* format) {
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(format, &info) < 0 || info.format != SPA_VIDEO_FORMAT_YUY2 ||
      info.size.width != mSettings.width || info.size.height != mSettings.height) {
    pw_stream_set_error(mStream, -EINVAL, "only YUY2 at the stream's size is offered");
    return;
  }
  uint8_t storage[1024];
  spa_pod_builder builder;
  spa_pod_builder_init(&builder, storage, sizeof(storage));
  spa_pod_frame object, choice;
  spa_pod_builder_push_object(&builder, &object, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
  spa_pod_builder_prop(&builder, SPA_PARAM_BUFFERS_buffers, 0);
  spa_pod_builder_push_choice(&builder, &choice, SPA_CHOICE_Range, 0);
  // A range lists the default first, then the minimum and maximum: 3 buffers, but from 2 to 8 are
  // accepted.
  spa_pod_builder_int(&builder, 3);
  spa_pod_builder_int(&builder, 2);
  spa_pod_builder_int(&builder, 8);
  spa_pod_builder_pop(&builder, &choice);
  spa_pod_builder_prop(&builder, SPA_PARAM_BUFFERS_blocks, 0);
  // Packed YUY2 is a single plane, which is why the rest of the code looks at datas[0] alone.
  spa_pod_builder_int(&builder, 1);
  spa_pod_builder_prop(&builder, SPA_PARAM_BUFFERS_size, 0);
  spa_pod_builder_int(&builder, int32_t(mFrameBytes));
  spa_pod_builder_prop(&builder, SPA_PARAM_BUFFERS_stride, 0);
  spa_pod_builder_int(&builder, int32_t(mSettings.width * 2));
  spa_pod_builder_prop(&builder, SPA_PARAM_BUFFERS_dataType, 0);
  spa_pod_builder_push_choice(&builder, &choice, SPA_CHOICE_Flags, 0);
  // A mask of the accepted memory types, one bit for each type number.
  spa_pod_builder_int(&builder, (1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd));
  spa_pod_builder_pop(&builder, &choice);
  const spa_pod* buffers = static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &object));
  // The builder appends this object behind the first in the same storage, so `buffers` stays
  // valid.
  spa_pod_builder_push_object(&builder, &object, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta);
  spa_pod_builder_prop(&builder, SPA_PARAM_META_type, 0);
  spa_pod_builder_id(&builder, SPA_META_Header);
  spa_pod_builder_prop(&builder, SPA_PARAM_META_size, 0);
  spa_pod_builder_int(&builder, int32_t(sizeof(spa_meta_header)));
  const spa_pod* meta = static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &object));
  const spa_pod* params[] = {buffers, meta};
  pw_stream_update_params(mStream, params, 2);
}

void PipeWireCamera::onAddBuffer(void* /*data*/, pw_buffer* buffer) {
  buffer->user_data = nullptr;  // holds no picture yet
}

// PipeWire is about to free this buffer. Forgetting it here is what lets repeat() and receiveAt()
// trust a pointer that is not null.
void PipeWireCamera::onRemoveBuffer(void* data, pw_buffer* buffer) {
  auto* self = static_cast<PipeWireCamera*>(data);
  if (self->mLast == buffer) self->mLast = nullptr;
  if (self->mFilling == buffer) self->mFilling = nullptr;  // its frame is lost
}

void PipeWireCamera::onCoreDone(void* data, uint32_t id, int seq) {
  auto* self = static_cast<PipeWireCamera*>(data);
  // Answers to other syncs are ignored, so that nameIsTaken() does not stop waiting before the
  // list of nodes is complete.
  if (id == PW_ID_CORE && seq == self->mPendingSync) {
    self->mSynced = true;
    pw_thread_loop_signal(self->mLoop, false);
  }
}

void PipeWireCamera::onCoreError(void* data, uint32_t id, int /*seq*/, int res,
                                 const char* message) {
  auto* self = static_cast<PipeWireCamera*>(data);
  // Other errors concern single objects or requests and leave the connection usable.
  if (id != PW_ID_CORE || res != -EPIPE) return;  // only a lost daemon ends the camera
  self->mLostReason = std::string("the PipeWire daemon went away (") +
                      (message ? message : std::strerror(-res)) + ")";
  self->mLost = true;
  // Wakes nameIsTaken(), which would otherwise sleep out its current second.
  pw_thread_loop_signal(self->mLoop, false);
}

void PipeWireCamera::onRegistryGlobal(void* data, uint32_t /*id*/, uint32_t /*permissions*/,
                                      const char* type, uint32_t /*version*/,
                                      const spa_dict* props) {
  auto* self = static_cast<PipeWireCamera*>(data);
  // The registry reports every kind of object; only nodes can clash with the camera's name.
  if (!props || std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0) return;
  const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
  if (name && self->mSettings.nodeName == name) self->mNameTaken = true;
}

// Runs on the loop's thread. It records the new state for streaming() and inUse(), and announces
// the moments at which use begins and ends.
void PipeWireCamera::onStreamState(void* data, pw_stream_state old, pw_stream_state state,
                                   const char* error) {
  auto* self = static_cast<PipeWireCamera*>(data);
  // The daemon has bound the node to its global: other clients see it from now on.
  if (old == PW_STREAM_STATE_CONNECTING && state == PW_STREAM_STATE_PAUSED &&
      pw_stream_get_node_id(self->mStream) != SPA_ID_INVALID && self->mSettings.published) {
    self->mSettings.published();
  }
  // exchange() yields the previous state, so a message appears only when streaming starts or
  // stops, not on changes such as connecting to paused.
  const bool wasStreaming = self->mState.exchange(state) == PW_STREAM_STATE_STREAMING;
  if (wasStreaming != (state == PW_STREAM_STATE_STREAMING)) {
    self->mSay(state == PW_STREAM_STATE_STREAMING ? "a program streams from the camera"
                                                  : "no program streams from the camera");
  }
  if (state == PW_STREAM_STATE_ERROR) {
    // Published again from scratch by the next maintain().
    self->mLostReason = std::string("the PipeWire camera failed (") + (error ? error : "") + ")";
    self->mLost = true;
  }
}

void PipeWireCamera::onStreamParam(void* data, uint32_t id, const spa_pod* param) {
  auto* self = static_cast<PipeWireCamera*>(data);
  // A null param means that the format was cleared, which leaves nothing to negotiate.
  if (id == SPA_PARAM_Format && param) self->negotiated(param);
}

}  // namespace

// Turns the visible name into a node name of lower-case letters, digits and single dashes: "My Cam
// 2!" becomes "lumivane-camera-my-cam-2". Different descriptions can give the same result, such as
// "Cam A" and "cam-a"; nameIsTaken() then refuses the second camera.
std::string pipeWireNodeName(const std::string& description) {
  std::string name = "lumivane-camera";
  if (description == "Lumivane") return name;
  // Starts as true because a dash is appended right below, so leading separators add no second
  // one.
  bool dash = true;
  name += '-';
  for (const unsigned char c : description) {
    // Bytes from 128 up count as separators whatever the locale says, so a description without any
    // ASCII letter or digit ends as plain "lumivane-camera" once the trailing dash is trimmed.
    if (std::isalnum(c) && c < 128) {
      name += char(std::tolower(c));
      dash = false;
    } else if (!dash) {
      name += '-';
      dash = true;
    }
  }
  while (name.back() == '-') name.pop_back();
  return name;
}

// Null means failure, with the reason in `error`. With keepTrying an unreachable daemon is no
// failure: the camera is returned unpublished and ignores frames until maintain() has connected
// it.
std::unique_ptr<Camera> makePipeWireCamera(const PipeWireCameraSettings& settings,
                                           std::function<void(const std::string&)> say,
                                           std::string* error) {
  auto camera = std::make_unique<PipeWireCamera>(settings, say);
  std::string reason;
  switch (camera->connectFirst(&reason)) {
    case PipeWireCamera::Connection::published:
      return camera;
    case PipeWireCamera::Connection::refused:
      *error = reason;
      return nullptr;
    case PipeWireCamera::Connection::unavailable:
      if (!settings.keepTrying) {
        *error = reason;
        return nullptr;
      }
      // maintain() tries again, and says so.
      return camera;
  }
  return nullptr;
}

}  // namespace lv::reader
