/*
 * Receives video from a PipeWire node as a camera application would, and looks up nodes by name in
 * the registry. The consumer runs its own loop thread: the constructor connects a stream under the
 * loop lock, then callbacks on that thread settle the format and turn each buffer they take into a
 * small record. The test thread reads those records through a mutex. The registry lookup is
 * separate and sets up a short-lived loop and connection for each attempt.
 */
#include "pipewire_consumer.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace lv::testing {

namespace {

struct Library {
  Library() { pw_init(nullptr, nullptr); }
};

// The function-local static runs pw_init() once, even when several threads arrive together.
void ensureLibrary() { static Library library; }

}  // namespace

PipeWireConsumer::PipeWireConsumer(const std::string& target, uint32_t format, unsigned width,
                                   unsigned height, Check check)
    : mCheck(std::move(check)), mListener(new uint8_t[sizeof(spa_hook)]()) {
  ensureLibrary();
  mLoop = pw_thread_loop_new("test-consumer", nullptr);
  mContext = pw_context_new(pw_thread_loop_get_loop(mLoop), nullptr, 0);
  pw_thread_loop_start(mLoop);
  // The loop thread is already running, so calls on its objects from this thread need the loop
  // lock.
  pw_thread_loop_lock(mLoop);
  mCore = pw_context_connect(mContext, nullptr, 0);
  // Without a connection to the daemon no stream is created, and no frames will arrive.
  if (mCore) {
    pw_properties* properties = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Camera",
        PW_KEY_TARGET_OBJECT, target.c_str(), PW_KEY_NODE_NAME, "lumivane-test-consumer", nullptr);
    mStream = pw_stream_new(mCore, "lumivane-test-consumer", properties);
    // Static because the stream keeps a pointer to this table and uses it after the constructor
    // returns.
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.process = onProcess;
      e.param_changed = onParamChanged;
      return e;
    }();
    pw_stream_add_listener(mStream, reinterpret_cast<spa_hook*>(mListener.get()), &events, this);
    // The builder writes the pod into this stack array, so params is valid only within this block.
    uint8_t storage[1024];
    spa_pod_builder builder;
    spa_pod_builder_init(&builder, storage, sizeof(storage));
    spa_pod_frame object;
    // Each property holds one fixed value instead of a range of choices, so only a producer that
    // can deliver exactly this format and size will match. The frame rate is left open.
    spa_pod_builder_push_object(&builder, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_prop(&builder, SPA_FORMAT_mediaType, 0);
    spa_pod_builder_id(&builder, SPA_MEDIA_TYPE_video);
    spa_pod_builder_prop(&builder, SPA_FORMAT_mediaSubtype, 0);
    spa_pod_builder_id(&builder, SPA_MEDIA_SUBTYPE_raw);
    spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_format, 0);
    spa_pod_builder_id(&builder, format);
    spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_size, 0);
    spa_pod_builder_rectangle(&builder, width, height);
    const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &object))};
    // The target is named in the stream's properties, so no id is given here. MAP_BUFFERS makes
    // the frame memory readable through the data pointer that onProcess() uses.
    pw_stream_connect(mStream, PW_DIRECTION_INPUT, PW_ID_ANY,
                      pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                      params, 1);
  }
  pw_thread_loop_unlock(mLoop);
}

// The stream and core go first, under the lock, since the loop thread may still be using them. The
// lock must be released before stopping, because stopping waits for that thread to finish. The
// context and loop are destroyed once nothing runs on them.
PipeWireConsumer::~PipeWireConsumer() {
  pw_thread_loop_lock(mLoop);
  if (mStream) pw_stream_destroy(mStream);
  if (mCore) pw_core_disconnect(mCore);
  pw_thread_loop_unlock(mLoop);
  pw_thread_loop_stop(mLoop);
  pw_context_destroy(mContext);
  pw_thread_loop_destroy(mLoop);
}

std::vector<PipeWireConsumer::Frame> PipeWireConsumer::frames() {
  std::lock_guard lock(mMutex);
  // Returns a copy, since the loop thread may append as soon as the lock is released.
  return mFrames;
}

size_t PipeWireConsumer::frameCount() {
  std::lock_guard lock(mMutex);
  return mFrames.size();
}

// From now on onProcess() returns before taking a buffer, so arriving buffers stay unread and are
// not handed back, like those of a stalled application. A callback already past its check may
// still add one frame.
void PipeWireConsumer::stopReading() {
  std::lock_guard lock(mMutex);
  mReading = false;
}

// Asks for the producer's header (its sequence numbers) once the format is settled.
void PipeWireConsumer::onParamChanged(void* data, uint32_t id, const spa_pod* param) {
  auto* self = static_cast<PipeWireConsumer*>(data);
  // A null param means the format was cleared, which leaves nothing to negotiate.
  if (id != SPA_PARAM_Format || !param) return;
  uint8_t storage[256];
  spa_pod_builder builder;
  spa_pod_builder_init(&builder, storage, sizeof(storage));
  spa_pod_frame object;
  spa_pod_builder_push_object(&builder, &object, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta);
  spa_pod_builder_prop(&builder, SPA_PARAM_META_type, 0);
  spa_pod_builder_id(&builder, SPA_META_Header);
  spa_pod_builder_prop(&builder, SPA_PARAM_META_size, 0);
  spa_pod_builder_int(&builder, int32_t(sizeof(spa_meta_header)));
  const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &object))};
  pw_stream_update_params(self->mStream, params, 1);
}

// Takes at most one buffer per call and copies out what the test needs before handing it back.
void PipeWireConsumer::onProcess(void* data) {
  auto* self = static_cast<PipeWireConsumer*>(data);
  {
    // Held only for the flag, so the test thread is not blocked while the frame is checked.
    std::lock_guard lock(self->mMutex);
    if (!self->mReading) return;
  }
  pw_buffer* buffer = pw_stream_dequeue_buffer(self->mStream);
  if (!buffer) return;
  const spa_data& content = buffer->buffer->datas[0];
  Frame frame;
  frame.size = content.chunk->size;
  frame.stride = content.chunk->stride;
  // A frame that is unmapped or shorter than the 8-byte number is still recorded, but its number
  // is not read and the check is not run.
  if (content.data && frame.size >= 8) {
    const auto* bytes = static_cast<const uint8_t*>(content.data) + content.chunk->offset;
    std::memcpy(&frame.number, bytes, sizeof(frame.number));
    frame.asExpected = self->mCheck(bytes, frame.size);
  }
  // The header is present only if the producer agreed to supply it, so hasSequence tells a real
  // sequence number from none.
  if (auto* header = static_cast<spa_meta_header*>(
          spa_buffer_find_meta_data(buffer->buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
    frame.sequence = header->seq;
    frame.hasSequence = true;
  }
  // The producer may overwrite the memory after this call, so the bytes must not be read below;
  // the record holds only copied values.
  pw_stream_queue_buffer(self->mStream, buffer);
  std::lock_guard lock(self->mMutex);
  self->mFrames.push_back(frame);
}

namespace {

// The least time a look is given before it is abandoned: with a timeout of 100 ms, a slow daemon
// still gets 10 seconds to answer.
constexpr std::chrono::seconds kOneLook{10};

// Shared between the waiting thread and the registry callbacks. The loop lock guards it, as the
// loop thread holds that lock while it runs callbacks.
struct NodeSearch {
  std::string name;
  std::vector<std::map<std::string, std::string>> found;
  pw_thread_loop* loop = nullptr;
  int pendingSync = -1;
  bool done = false;
};

}  // namespace

// Repeats complete looks until one finds a match or the deadline passes, so a node or daemon that
// is still starting can be waited for. At least one look is made even with a zero timeout. The
// result has one property map per matching node and is empty if none appeared.
std::vector<std::map<std::string, std::string>> pipeWireNodesNamed(
    const std::string& name, std::chrono::milliseconds timeout) {
  ensureLibrary();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    NodeSearch search;
    search.name = name;
    search.loop = pw_thread_loop_new("test-registry", nullptr);
    pw_context* context = pw_context_new(pw_thread_loop_get_loop(search.loop), nullptr, 0);
    pw_thread_loop_start(search.loop);
    pw_thread_loop_lock(search.loop);
    pw_core* core = pw_context_connect(context, nullptr, 0);
    if (core) {
      pw_registry* registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
      // The hooks and event tables live in this block, so the listeners must be removed before it
      // ends.
      spa_hook registryListener{}, coreListener{};
      pw_registry_events registryEvents{};
      registryEvents.version = PW_VERSION_REGISTRY_EVENTS;
      registryEvents.global = [](void* data, uint32_t, uint32_t, const char* type, uint32_t,
                                 const spa_dict* props) {
        auto* search = static_cast<NodeSearch*>(data);
        // The registry announces other kinds of objects too; only nodes are compared by name.
        if (!props || std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0) return;
        const char* nodeName = spa_dict_lookup(props, PW_KEY_NODE_NAME);
        if (!nodeName || search->name != nodeName) return;
        std::map<std::string, std::string> properties;
        const spa_dict_item* item;
        // A property without a value is kept as an empty string.
        spa_dict_for_each(item, props) properties[item->key] = item->value ? item->value : "";
        search->found.push_back(std::move(properties));
      };
      pw_core_events coreEvents{};
      coreEvents.version = PW_VERSION_CORE_EVENTS;
      coreEvents.done = [](void* data, uint32_t id, int seq) {
        auto* search = static_cast<NodeSearch*>(data);
        // The daemon answers requests in order, so this reply comes after the existing objects
        // have been announced. Matching the sequence number ignores replies to other syncs.
        if (id == PW_ID_CORE && seq == search->pendingSync) {
          search->done = true;
          pw_thread_loop_signal(search->loop, false);
        }
      };
      pw_registry_add_listener(registry, &registryListener, &registryEvents, &search);
      pw_core_add_listener(core, &coreListener, &coreEvents, &search);
      // The lock is held here, so the reply cannot be handled before its number is stored.
      search.pendingSync = pw_core_sync(core, PW_ID_CORE, 0);
      // Each look reads the whole registry, however short the timeout.
      const auto lookedAt = std::max(deadline, std::chrono::steady_clock::now() + kOneLook);
      // The wait releases the lock so that callbacks can run. It may wake early or after its one
      // second, hence the checks of both the flag and the time.
      while (!search.done && std::chrono::steady_clock::now() < lookedAt) {
        pw_thread_loop_timed_wait(search.loop, 1);
      }
      spa_hook_remove(&registryListener);
      spa_hook_remove(&coreListener);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
      pw_core_disconnect(core);
    }
    // Unlocked before the stop, which waits for the loop thread.
    pw_thread_loop_unlock(search.loop);
    pw_thread_loop_stop(search.loop);
    pw_context_destroy(context);
    pw_thread_loop_destroy(search.loop);
    if (!search.found.empty() || std::chrono::steady_clock::now() >= deadline) {
      return search.found;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace lv::testing
