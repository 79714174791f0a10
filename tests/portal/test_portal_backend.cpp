// lumivane-test-portal: a ScreenCast backend for the real xdg-desktop-portal, for tests. It owns
// org.freedesktop.impl.portal.desktop.lumivanetest on the session bus, answers the portal's
// CreateSession, SelectSources and Start as the test tells it, and publishes its streams as
// PipeWire video sources showing known pictures (tests/portal/support/test_picture.h). Its
// Access dialog grants every request (the camera portal's), with an "event access" line.
//
//   lumivane-test-portal [--version N] [--cursor-modes N] [--source-types N]
//                        [--stream WxH@X,Y[/FORMAT]]... [--announced-size S:WxH]...
//                        [--window WxH[/FORMAT]] [--buffers N]
//
// --announced-size: the size Start gives for stream S, in place of the size it streams at.
// --window: the window that a session asking for windows (types=2) gets, as one stream without a
// place (640x480 unless given); the commands below name it "w", its picture is that of stream 9.
// --buffers: each stream has exactly N buffers (else 2 to 8, 4 where the consumer has no say).
//
// Commands, one a line on standard input, each answered with "ok" (or "error ...") on standard
// output; events are written there too, as "event ..." lines:
//   answer grant|cancel|fail|nostreams|nosize|hang  what the next Start does (hang: the chooser
//                                                   stays open)
//   restore accept|refuse|ask  refuse: SelectSources with restore data fails; ask: the restore
//                              data is ignored and the chooser shows (as when the window it
//                              names is gone)
//                              (restore data is good once, as a real portal's: each Start gives
//                              new data, and data used before is refused)
//   release grant|cancel       answers a Start left hanging
//   paint S X Y W H RRGGBB     fills a rectangle of stream S and sends a frame with that damage
//                              (as given, also past the picture: W and H up to 2^32 - 1)
//   damage S X Y W H           sends S's picture again, unchanged, with that damage
//   crop S X Y W H|none        S's buffers from now on say that the picture is that rectangle of
//                              them (crop metadata), or say nothing of it
//   frame S                    sends stream S's picture again, without damage metadata
//   resize S W H               stream S changes size (a new format), then sends its picture
//   stride S EXTRA             S's buffers get EXTRA bytes more per row than the picture needs
//   badstride S                S's buffers claim a stride smaller than a row
//   cursor S X Y               the pointer, as metadata, at (X, Y) of stream S
//   hidecursor S               the pointer's metadata turns invalid (it left S, or is hidden)
//   lose S                     S's next frame is numbered but never sent (lost on its way)
//   end S                      stream S's node goes away
//   pause S                    stream S stops running (its node stays)
//   fail S                     the stream consuming S fails: PipeWire sends its client an error
//                              for its node, as a session manager does
//   close                      the sessions are closed (Closed)
//   closewindow                the window's session is closed (Closed), its stream ends
//   pipewire                   closes the sessions and reconnects to the PipeWire daemon (after it
//                              restarted)
//   quit

#include <fcntl.h>
#include <pipewire/pipewire.h>
#include <poll.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_picture.h"

namespace {

using Options = std::map<std::string, sdbus::Variant>;
using RestoreData = sdbus::Struct<std::string, uint32_t, sdbus::Variant>;
using sdbus::ObjectPath;

constexpr char kBusName[] = "org.freedesktop.impl.portal.desktop.lumivanetest";
constexpr char kImplPath[] = "/org/freedesktop/portal/desktop";
constexpr char kScreenCastImpl[] = "org.freedesktop.impl.portal.ScreenCast";
constexpr char kAccessImpl[] = "org.freedesktop.impl.portal.Access";
constexpr char kSessionImpl[] = "org.freedesktop.impl.portal.Session";
constexpr char kRequestImpl[] = "org.freedesktop.impl.portal.Request";

std::mutex gOutput;
int gBuffers = 0;  // each stream's buffers; 0: 2 to 8
void say(const std::string& line) {
  std::lock_guard lock(gOutput);
  std::fputs((line + "\n").c_str(), stdout);
  // Standard output is a pipe under the rig and thus fully buffered; without the flush the test
  // would wait for lines that sit in the buffer.
  std::fflush(stdout);
}

// What the command line asks for. The position is the stream's place on the desktop, told to the
// portal in Start's results; it has no part in the pictures.
struct StreamLayout {
  int width = 0, height = 0, x = 0, y = 0;
  uint32_t format = SPA_VIDEO_FORMAT_BGRx;
};

uint32_t formatNamed(const std::string& name) {
  if (name == "BGRx") return SPA_VIDEO_FORMAT_BGRx;
  if (name == "BGRA") return SPA_VIDEO_FORMAT_BGRA;
  if (name == "RGBx") return SPA_VIDEO_FORMAT_RGBx;
  if (name == "RGBA") return SPA_VIDEO_FORMAT_RGBA;
  if (name == "YUY2") return SPA_VIDEO_FORMAT_YUY2;
  if (name == "NV12") return SPA_VIDEO_FORMAT_NV12;
  return SPA_VIDEO_FORMAT_UNKNOWN;
}

// One published stream: a PipeWire video source that sends its picture when told.
class Source {
 public:
  // Runs with the loop's lock held, as publish() does it. The stream is merely on its way to the
  // daemon when this returns: its node id comes later, and frames go out once onState() has seen
  // it streaming.
  Source(pw_thread_loop* loop, pw_core* core, int index, StreamLayout layout, bool cursorMeta)
      : mLoop(loop), mIndex(index), mLayout(layout), mCursorMeta(cursorMeta) {
    mWidth = layout.width;
    mHeight = layout.height;
    paintPattern();
    pw_properties* properties = pw_properties_new(
        PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_ROLE, "Screen", PW_KEY_NODE_NAME,
        ("lumivane-test-screen-" + std::to_string(index)).c_str(), nullptr);
    mStream = pw_stream_new(core, "lumivane test screen", properties);
    // The listener keeps pointers to mEvents and mListener, which is why both are members and not
    // locals.
    mEvents.version = PW_VERSION_STREAM_EVENTS;
    mEvents.state_changed = onState;
    mEvents.param_changed = onParam;
    mEvents.add_buffer = onAddBuffer;
    pw_stream_add_listener(mStream, &mListener, &mEvents, this);
    uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    const spa_pod* format = buildFormat(&builder);
    // DRIVER lets this stream start the graph's cycles itself with pw_stream_trigger_process();
    // MAP_BUFFERS has the buffers' memory mapped, so that send() can write through datas[0].data.
    pw_stream_connect(mStream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                      pw_stream_flags(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), &format,
                      1);
    // A compositor's frame clock keeps the graph going: a frame queued before the consumer
    // joined the graph goes out at the next cycle instead of waiting for the next change.
    pw_loop* events = pw_thread_loop_get_loop(loop);
    mClock = pw_loop_add_timer(events, onClock, this);
    // 50,000,000 ns is 50 ms, so about 20 cycles a second.
    timespec period{0, 50'000'000};
    pw_loop_update_timer(events, mClock, &period, &period, false);
  }

  ~Source() {
    // The timer goes first, since its callback uses the stream, and the listener before the
    // stream, so that destroying the stream calls nothing on this object. Needs the loop's lock.
    pw_loop_destroy_source(pw_thread_loop_get_loop(mLoop), mClock);
    if (mStream) {
      spa_hook_remove(&mListener);
      pw_stream_destroy(mStream);
    }
  }

  uint32_t node() const { return mStream ? pw_stream_get_node_id(mStream) : SPA_ID_INVALID; }
  int index() const { return mIndex; }
  const StreamLayout& layout() const { return mLayout; }

  // With the loop's lock held, as every call below.
  void paint(int32_t x, int32_t y, uint32_t w, uint32_t h, uint32_t rgb) {
    const uint8_t r = rgb >> 16, g = rgb >> 8, b = rgb;
    const int64_t right = std::min<int64_t>(mWidth, int64_t(x) + w);
    const int64_t bottom = std::min<int64_t>(mHeight, int64_t(y) + h);
    for (int64_t row = std::max(0, y); row < bottom; ++row) {
      for (int64_t col = std::max(0, x); col < right; ++col) {
        uint8_t* p = &mPicture[(size_t(row) * mWidth + col) * 3];
        p[0] = b, p[1] = g, p[2] = r;
      }
    }
    sendDamage(x, y, w, h);
  }

  void sendDamage(int32_t x, int32_t y, uint32_t w, uint32_t h) {
    send(std::vector<spa_region>{spa_region{{x, y}, {w, h}}});
  }

  void setCrop(std::optional<spa_region> crop) { mCrop = crop; }

  void hideCursor() {
    mCursor.reset();
    send(std::vector<spa_region>{}, /*cursorOnly=*/true);
  }

  void sendWhole() { send(std::nullopt); }

  // The next frame is lost on its way, as PipeWire drops a buffer the consumer had not taken
  // when a newer one came: it is numbered but never arrives.
  void loseNext() { mLoseNext = true; }

  // Starts a chain that ends in a new frame: the new format is announced, onParam() answers the
  // agreed format with new buffer sizes, and onAddBuffer() sends the picture in the first new
  // buffer. Earlier painted rectangles are gone, as the pattern is drawn afresh at the new size.
  void resize(int width, int height) {
    mWidth = width;
    mHeight = height;
    paintPattern();
    uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    const spa_pod* format = buildFormat(&builder);
    pw_stream_update_params(mStream, &format, 1);
  }

  // onParam() sizes the buffers with the extra bytes, so they get the room at the next agreement
  // on a format, for example through a resize() afterwards. A stream 800 wide with 64 extra has
  // rows of 800 * 4 + 64 = 3264 bytes.
  void setStride(int extra, bool bad) {
    mExtraStride = extra;
    mBadStride = bad;
  }

  // As a compositor that stops its screen cast without removing the stream.
  void pause() {
    mStreaming = false;
    pw_stream_set_active(mStream, false);
  }

  void setCursor(int x, int y) {
    // The position is kept, so later picture frames carry the pointer too.
    mCursor = {x, y};
    send(std::vector<spa_region>{}, /*cursorOnly=*/true);
  }

 private:
  void paintPattern() {
    // Three bytes a pixel, rows without padding: in a picture 1280 wide, pixel (2, 1) starts at (1
    // * 1280 + 2) * 3 = 3846. The format's own byte order and stride come in when send() copies.
    mPicture.assign(size_t(mWidth) * mHeight * 3, 0);
    for (int y = 0; y < mHeight; ++y) {
      for (int x = 0; x < mWidth; ++x) {
        const lv::test::TestColour colour = lv::test::testPictureColour(mIndex, x, y);
        uint8_t* p = &mPicture[(size_t(y) * mWidth + x) * 3];
        p[0] = colour.blue, p[1] = colour.green, p[2] = colour.red;
      }
    }
  }

  // Offers a single pixel format and size, so the consumer takes these or nothing. The frame rate
  // 0/1 means a variable rate, with a maximum to be agreed between 1 and 60. The pod lies in the
  // builder's storage, which the caller has to keep until it has passed the pod on.
  const spa_pod* buildFormat(spa_pod_builder* builder) {
    const spa_rectangle size = SPA_RECTANGLE(uint32_t(mWidth), uint32_t(mHeight));
    const spa_fraction none = SPA_FRACTION(0, 1);
    const spa_fraction most = SPA_FRACTION(60, 1), least = SPA_FRACTION(1, 1);
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(
        builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(mLayout.format),
        SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate,
        SPA_POD_Fraction(&none), SPA_FORMAT_VIDEO_maxFramerate,
        SPA_POD_CHOICE_RANGE_Fraction(&most, &least, &most)));
  }

  // Runs on the loop's thread, which holds the lock while it dispatches, so mStreaming can be read
  // as it is.
  static void onClock(void* data, uint64_t) {
    auto* self = static_cast<Source*>(data);
    if (self->mStreaming) pw_stream_trigger_process(self->mStream);
  }

  static void onState(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* self = static_cast<Source*>(data);
    say("event state " + std::to_string(self->mIndex) + " " + pw_stream_state_as_string(state) +
        (error ? std::string(" ") + error : ""));
    if (state == PW_STREAM_STATE_STREAMING) {
      // Set before sendWhole(), because send() does nothing while this is false.
      self->mStreaming = true;
      self->sendWhole();  // a new consumer gets the picture at once, as a compositor sends it
    } else if (state == PW_STREAM_STATE_PAUSED) {
      self->mStreaming = false;
    }
  }

  static void onParam(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<Source*>(data);
    if (id != SPA_PARAM_Format || !param) return;
    const int stride = self->mWidth * 4 + self->mExtraStride;
    uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    std::vector<const spa_pod*> params;
    params.push_back(static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(gBuffers ? gBuffers : 4, gBuffers ? gBuffers : 2,
                                 gBuffers ? gBuffers : 8),
        SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
        SPA_POD_Int(stride * self->mHeight), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride),
        SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd))));
    params.push_back(static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header)))));
    params.push_back(static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_VideoDamage), SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(sizeof(spa_meta_region) * 16, sizeof(spa_meta_region) * 1,
                                 sizeof(spa_meta_region) * 16))));
    params.push_back(static_cast<const spa_pod*>(
        spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
                                   SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoCrop),
                                   SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_region)))));
    if (self->mCursorMeta) {
      const int most = sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + 64 * 64 * 4;
      params.push_back(static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
          SPA_POD_Id(SPA_META_Cursor), SPA_PARAM_META_size,
          SPA_POD_CHOICE_RANGE_Int(most, int(sizeof(spa_meta_cursor)), most))));
    }
    pw_stream_update_params(self->mStream, params.data(), uint32_t(params.size()));
    // A new format comes with new buffers: the picture goes out in the first of them, as a
    // compositor sends its screen again after a change of size.
    self->mSendOnBuffer = true;
    say("event format " + std::to_string(self->mIndex) + " " + std::to_string(self->mWidth) + "x" +
        std::to_string(self->mHeight));
  }

  static void onAddBuffer(void* data, pw_buffer*) {
    auto* self = static_cast<Source*>(data);
    // The flag makes this a single frame for each new set of buffers. Buffers that come before the
    // stream is streaming are passed over, since onState() sends the picture once it is.
    if (!self->mSendOnBuffer || !self->mStreaming) return;
    self->mSendOnBuffer = false;
    self->sendWhole();
  }

  // Sends the whole picture; `damage` says what changed (none: no damage metadata).
  void send(std::optional<std::vector<spa_region>> damage, bool cursorOnly = false) {
    if (!mStreaming) return;
    if (mLoseNext && !cursorOnly) {
      mLoseNext = false;
      ++mSequence;
      return;
    }
    pw_buffer* buffer = pw_stream_dequeue_buffer(mStream);
    if (!buffer) {
      say("event nobuffer " + std::to_string(mIndex));
      return;
    }
    spa_buffer* content = buffer->buffer;
    spa_data& data = content->datas[0];
    const int stride = mWidth * 4 + mExtraStride;
    const bool redFirst =
        mLayout.format == SPA_VIDEO_FORMAT_RGBx || mLayout.format == SPA_VIDEO_FORMAT_RGBA;
    if (cursorOnly) {
      data.chunk->size = 0;
    } else if (data.data && data.maxsize >= uint32_t(stride * mHeight)) {
      auto* bytes = static_cast<uint8_t*>(data.data);
      for (int y = 0; y < mHeight; ++y) {
        for (int x = 0; x < mWidth; ++x) {
          const uint8_t* p = &mPicture[(size_t(y) * mWidth + x) * 3];
          uint8_t* q = bytes + size_t(y) * stride + size_t(x) * 4;
          q[0] = redFirst ? p[2] : p[0];
          q[1] = p[1];
          q[2] = redFirst ? p[0] : p[2];
          q[3] = 0xff;
        }
      }
      data.chunk->offset = 0;
      data.chunk->size = uint32_t(stride * mHeight);
      data.chunk->stride = mBadStride ? mWidth * 2 : stride;
      data.chunk->flags = 0;
    }
    if (auto* meta = spa_buffer_find_meta(content, SPA_META_VideoDamage)) {
      auto* regions = static_cast<spa_meta_region*>(meta->data);
      const size_t room = meta->size / sizeof(spa_meta_region);
      size_t used = 0;
      if (damage) {
        for (const spa_region& region : *damage) {
          if (used < room) regions[used++].region = region;
        }
      }
      if (used < room) regions[used].region = spa_region{{0, 0}, {0, 0}};
    }
    if (auto* crop = static_cast<spa_meta_region*>(
            spa_buffer_find_meta_data(content, SPA_META_VideoCrop, sizeof(spa_meta_region)))) {
      crop->region = mCrop.value_or(spa_region{{0, 0}, {0, 0}});
    }
    if (auto* cursor = static_cast<spa_meta_cursor*>(
            spa_buffer_find_meta_data(content, SPA_META_Cursor, sizeof(spa_meta_cursor)))) {
      if (mCursor) {
        cursor->id = 1;
        cursor->flags = 0;
        cursor->position = spa_point{mCursor->first, mCursor->second};
        cursor->hotspot = spa_point{0, 0};
        // A 4 x 4 white square the first time; the bitmap is sent once.
        if (!mCursorSent) {
          cursor->bitmap_offset = sizeof(spa_meta_cursor);
          auto* bitmap = SPA_PTROFF(cursor, cursor->bitmap_offset, spa_meta_bitmap);
          bitmap->format = SPA_VIDEO_FORMAT_RGBA;
          bitmap->size = spa_rectangle{4, 4};
          bitmap->stride = 16;
          bitmap->offset = sizeof(spa_meta_bitmap);
          std::memset(SPA_PTROFF(bitmap, bitmap->offset, void), 0xff, 64);
          mCursorSent = true;
        } else {
          cursor->bitmap_offset = 0;
        }
      } else {
        cursor->id = 0;
      }
    }
    // Numbered as compositors do, so a consumer can tell when a buffer went missing.
    if (auto* header = static_cast<spa_meta_header*>(
            spa_buffer_find_meta_data(content, SPA_META_Header, sizeof(spa_meta_header)))) {
      header->seq = ++mSequence;
      header->flags = 0;
    }
    pw_stream_queue_buffer(mStream, buffer);
    pw_stream_trigger_process(mStream);
  }

  pw_thread_loop* mLoop;
  const int mIndex;
  StreamLayout mLayout;
  const bool mCursorMeta;
  int mWidth, mHeight;
  std::vector<uint8_t> mPicture;  // B, G, R
  pw_stream* mStream = nullptr;
  spa_source* mClock = nullptr;
  spa_hook mListener{};
  pw_stream_events mEvents{};
  bool mStreaming = false;
  bool mSendOnBuffer = false;
  int mExtraStride = 0;
  bool mBadStride = false;
  std::optional<std::pair<int, int>> mCursor;
  bool mCursorSent = false;
  std::optional<spa_region> mCrop;
  uint64_t mSequence = 0;
  bool mLoseNext = false;
};

class PipeWire {
 public:
  PipeWire() {
    pw_init(nullptr, nullptr);
    mLoop = pw_thread_loop_new("test-portal", nullptr);
    mContext = pw_context_new(pw_thread_loop_get_loop(mLoop), nullptr, 0);
    pw_thread_loop_start(mLoop);
    connect();
  }
  ~PipeWire() {
    lock();
    mSources.clear();
    dropRegistry();
    if (mCore) pw_core_disconnect(mCore);
    unlock();
    pw_thread_loop_stop(mLoop);
    pw_context_destroy(mContext);
    pw_thread_loop_destroy(mLoop);
  }

  void connect() {
    lock();
    mSources.clear();
    dropRegistry();
    if (mCore) pw_core_disconnect(mCore);
    mCore = pw_context_connect(mContext, nullptr, 0);
    if (!mCore) {
      say("event pipewire unavailable");
    } else {
      mRegistry = pw_core_get_registry(mCore, PW_VERSION_REGISTRY, 0);
      mRegistryEvents.version = PW_VERSION_REGISTRY_EVENTS;
      mRegistryEvents.global = onGlobal;
      mRegistryEvents.global_remove = onGlobalRemoved;
      pw_registry_add_listener(mRegistry, &mRegistryListener, &mRegistryEvents, this);
    }
    unlock();
  }

  void lock() { pw_thread_loop_lock(mLoop); }
  void unlock() { pw_thread_loop_unlock(mLoop); }

  // Puts the stream that consumes `source` into the error state, as a session manager does
  // (WirePlumber's "no node available"): PipeWire sends its client an error for its node.
  std::string failConsumerOf(Source* source) {
    lock();
    const std::string node = std::to_string(source->node());
    std::string consumer;
    for (const auto& [id, global] : mGlobals) {
      const auto output = global.properties.find(PW_KEY_LINK_OUTPUT_NODE);
      const auto input = global.properties.find(PW_KEY_LINK_INPUT_NODE);
      if (global.type == PW_TYPE_INTERFACE_Link && output != global.properties.end() &&
          output->second == node && input != global.properties.end()) {
        consumer = input->second;
      }
    }
    std::string client;
    if (const auto found = consumer.empty() ? mGlobals.end() : mGlobals.find(std::stoul(consumer));
        found != mGlobals.end() && found->second.properties.count(PW_KEY_CLIENT_ID)) {
      client = found->second.properties.at(PW_KEY_CLIENT_ID);
    }
    if (client.empty()) {
      unlock();
      return "error stream " + node + " has no consumer";
    }
    auto* proxy = static_cast<pw_client*>(pw_registry_bind(
        mRegistry, uint32_t(std::stoul(client)), PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT, 0));
    if (!proxy) {
      unlock();
      return "error cannot bind client " + client;
    }
    pw_client_error(proxy, uint32_t(std::stoul(consumer)), -EIO, "the test portal failed it");
    mClients.push_back(reinterpret_cast<pw_proxy*>(proxy));
    unlock();
    return "ok";
  }

  // Publishes the streams, numbered from `first` (in place of those numbered so before), and
  // waits until each has its node.
  std::vector<Source*> publish(const std::vector<StreamLayout>& specs, bool cursorMeta,
                               int first = 0) {
    lock();
    std::erase_if(mSources, [&](const std::unique_ptr<Source>& source) {
      return source->index() >= first && source->index() < first + int(specs.size());
    });
    std::vector<Source*> made;
    for (size_t i = 0; i < specs.size() && mCore; ++i) {
      mSources.push_back(
          std::make_unique<Source>(mLoop, mCore, first + int(i), specs[i], cursorMeta));
      made.push_back(mSources.back().get());
    }
    for (int tries = 0; tries < 500; ++tries) {
      bool all = true;
      for (Source* source : made) all = all && source->node() != SPA_ID_INVALID;
      if (all) break;
      pw_thread_loop_timed_wait(mLoop, 0);
      unlock();
      usleep(10000);
      lock();
    }
    unlock();
    return made;
  }

  void endAll() {
    lock();
    mSources.clear();
    unlock();
  }

  void end(Source* source) {
    lock();
    for (auto it = mSources.begin(); it != mSources.end(); ++it) {
      if (it->get() == source) {
        mSources.erase(it);
        break;
      }
    }
    unlock();
  }

 private:
  struct Global {
    std::string type;
    std::map<std::string, std::string> properties;
  };

  static void onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t,
                       const spa_dict* properties) {
    Global global{type ? type : "", {}};
    const spa_dict_item* item;
    if (properties) spa_dict_for_each(item, properties) global.properties[item->key] = item->value;
    static_cast<PipeWire*>(data)->mGlobals[id] = std::move(global);
  }

  static void onGlobalRemoved(void* data, uint32_t id) {
    static_cast<PipeWire*>(data)->mGlobals.erase(id);
  }

  void dropRegistry() {
    for (pw_proxy* client : mClients) pw_proxy_destroy(client);
    mClients.clear();
    if (mRegistry) {
      spa_hook_remove(&mRegistryListener);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(mRegistry));
      mRegistry = nullptr;
    }
    mGlobals.clear();
  }

  pw_thread_loop* mLoop = nullptr;
  pw_context* mContext = nullptr;
  pw_core* mCore = nullptr;
  std::vector<std::unique_ptr<Source>> mSources;
  pw_registry* mRegistry = nullptr;
  spa_hook mRegistryListener{};
  pw_registry_events mRegistryEvents{};
  std::map<uint32_t, Global> mGlobals;  // what the registry lists now
  std::vector<pw_proxy*> mClients;      // bound to send them errors
};

struct Settings {
  uint32_t version = 4;
  uint32_t cursorModes = 1 | 2 | 4;
  uint32_t sourceTypes = 1;
  std::vector<StreamLayout> streams;
  std::map<size_t, std::pair<int32_t, int32_t>> announcedSizes;  // by stream
  StreamLayout window{640, 480, 0, 0, SPA_VIDEO_FORMAT_BGRx};
};

constexpr int kWindowPicture = 9;  // the window's picture is that of stream 9

class Backend {
 public:
  Backend(sdbus::IConnection& connection, Settings settings)
      : mConnection(connection), mSettings(std::move(settings)) {
    mObject = sdbus::createObject(mConnection, kImplPath);
    mObject->registerMethod(kScreenCastImpl, "CreateSession", "oosa{sv}", "ua{sv}",
                            [this](sdbus::MethodCall call) { createSession(call); });
    mObject->registerMethod(kScreenCastImpl, "SelectSources", "oosa{sv}", "ua{sv}",
                            [this](sdbus::MethodCall call) { selectSources(call); });
    mObject->registerMethod(kScreenCastImpl, "Start", "oossa{sv}", "ua{sv}",
                            [this](sdbus::MethodCall call) { start(call); });
    mObject->registerProperty(
        kScreenCastImpl, "AvailableSourceTypes", "u",
        [this](sdbus::PropertyGetReply& reply) { reply << mSettings.sourceTypes; });
    mObject->registerProperty(
        kScreenCastImpl, "AvailableCursorModes", "u",
        [this](sdbus::PropertyGetReply& reply) { reply << mSettings.cursorModes; });
    mObject->registerProperty(
        kScreenCastImpl, "version", "u",
        [this](sdbus::PropertyGetReply& reply) { reply << mSettings.version; });
    // The dialog that asks whether a program may use the camera: granted, and said.
    mObject->registerMethod(kAccessImpl, "AccessDialog", "osssssa{sv}", "ua{sv}",
                            [this](sdbus::MethodCall call) { accessDialog(call); });
    mObject->finishRegistration();
  }

  ~Backend() { mPipeWire.endAll(); }

  void accessDialog(sdbus::MethodCall call) {
    sdbus::ObjectPath handle;
    std::string appID, parent, title;
    call >> handle >> appID >> parent >> title;
    say("event access " + title);
    auto reply = call.createReply();
    reply << uint32_t(0) << std::map<std::string, sdbus::Variant>{};
    reply.send();
  }

  // Objects that went inside one of their own calls, dropped once it has returned.
  void sweep() { mRetired.clear(); }

  std::string command(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "answer") {
      in >> mAnswer;
    } else if (verb == "restore") {
      std::string how;
      in >> how;
      mRefuseRestore = how == "refuse";
      mIgnoreRestore = how == "ask";
    } else if (verb == "release") {
      std::string how;
      in >> how;
      if (!mHanging) return "error no Start is waiting";
      mAnswer = how;
      sdbus::MethodCall call = *mHanging;
      mHanging.reset();
      finishStart(call);
    } else if (verb == "paint" || verb == "frame" || verb == "resize" || verb == "stride" ||
               verb == "badstride" || verb == "cursor" || verb == "lose" || verb == "end" ||
               verb == "pause" || verb == "fail") {
      std::string name;
      in >> name;
      Source* source = sourceNamed(name);
      if (!source) return "error no stream " + name;
      if (verb == "end") {
        mPipeWire.end(source);
        forget(source);
        return "ok";
      }
      if (verb == "fail") return mPipeWire.failConsumerOf(source);
      mPipeWire.lock();
      if (verb == "paint") {
        int32_t x, y;
        uint32_t w, h;
        std::string colour;
        in >> x >> y >> w >> h >> colour;
        source->paint(x, y, w, h, uint32_t(std::stoul(colour, nullptr, 16)));
      } else if (verb == "frame") {
        source->sendWhole();
      } else if (verb == "resize") {
        int w, h;
        in >> w >> h;
        source->resize(w, h);
      } else if (verb == "stride") {
        int extra;
        in >> extra;
        source->setStride(extra, false);
      } else if (verb == "badstride") {
        source->setStride(0, true);
      } else if (verb == "lose") {
        source->loseNext();
      } else if (verb == "pause") {
        source->pause();

      } else if (verb == "cursor") {
        int x, y;
        in >> x >> y;
        source->setCursor(x, y);
      }
      mPipeWire.unlock();
    } else if (verb == "damage" || verb == "crop" || verb == "hidecursor") {
      return metadataCommand(verb, in);
    } else if (verb == "close") {
      closeSessions();
    } else if (verb == "closewindow") {
      closeSessions(/*windowsOnly=*/true);
    } else if (verb == "pipewire") {
      // As a compositor does when PipeWire goes away: its sessions end with their streams.
      closeSessions();
      mPipeWire.connect();
    } else {
      return "error unknown command " + verb;
    }
    return "ok";
  }

 private:
  struct Session {
    std::unique_ptr<sdbus::IObject> object;
    uint32_t persistMode = 0;
    uint32_t cursorMode = 0;
    bool window = false;  // asked for windows: its stream is the window's
  };

  // "w" for the window's stream, else a display stream's number.
  Source* sourceNamed(const std::string& name) {
    if (name == "w") return mWindow;
    char* end = nullptr;
    const unsigned long index = std::strtoul(name.c_str(), &end, 10);
    if (name.empty() || *end != '\0' || index >= mSources.size()) return nullptr;
    return mSources[index];
  }

  void forget(Source* source) {
    if (source == mWindow) mWindow = nullptr;
    for (Source*& display : mSources) {
      if (display == source) display = nullptr;
    }
  }

  // Commands that send a stream's metadata: damage, crop, the pointer hidden.
  std::string metadataCommand(const std::string& verb, std::istringstream& in) {
    std::string name;
    in >> name;
    Source* source = sourceNamed(name);
    if (!source) return "error no stream " + name;
    std::optional<spa_region> region;
    if (verb != "hidecursor") {
      int32_t x, y;
      uint32_t w, h;
      if (in >> x >> y >> w >> h) {
        region = spa_region{{x, y}, {w, h}};
      } else if (verb == "damage") {
        return "error damage needs X Y W H";
      }
    }
    mPipeWire.lock();
    if (verb == "damage") {
      source->sendDamage(region->position.x, region->position.y, region->size.width,
                         region->size.height);
    } else if (verb == "crop") {
      source->setCrop(region);
    } else {
      source->hideCursor();
    }
    mPipeWire.unlock();
    return "ok";
  }

  void exportRequest(const ObjectPath& handle) {
    auto request = sdbus::createObject(mConnection, handle);
    // The handle is captured by value, as the handler may run long after exportRequest() has
    // returned.
    request->registerMethod(kRequestImpl, "Close", "", "", [this, handle](sdbus::MethodCall call) {
      say("event request closed " + std::string(handle));
      // The waiting Start is given up without a reply, and a later "release" then gets an error.
      if (mHanging) mHanging.reset();
      call.createReply().send();
      // This handler belongs to the object being removed, so the object is set aside for sweep()
      // instead of being destroyed under its own running call.
      retire(std::move(mRequests[handle]));
      mRequests.erase(handle);
    });
    request->finishRegistration();
    mRequests[handle] = std::move(request);
  }

  void createSession(sdbus::MethodCall& call) {
    ObjectPath handle, sessionHandle;
    std::string appID;
    Options options;
    call >> handle >> sessionHandle >> appID >> options;
    auto session = std::make_unique<Session>();
    session->object = sdbus::createObject(mConnection, sessionHandle);
    session->object->registerMethod(kSessionImpl, "Close", "", "",
                                    [this, sessionHandle](sdbus::MethodCall close) {
                                      say("event session closed by the portal");
                                      close.createReply().send();
                                      dropSession(sessionHandle);
                                    });
    session->object->registerSignal(kSessionImpl, "Closed", "");
    session->object->finishRegistration();
    mSessions[sessionHandle] = std::move(session);
    say("event CreateSession");
    auto reply = call.createReply();
    reply << uint32_t{0} << Options{};
    reply.send();
  }

  void selectSources(sdbus::MethodCall& call) {
    ObjectPath handle, sessionHandle;
    std::string appID;
    Options options;
    call >> handle >> sessionHandle >> appID >> options;
    auto number = [&](const char* key) -> long {
      auto found = options.find(key);
      if (found == options.end()) return -1;
      if (found->second.containsValueOfType<uint32_t>()) return found->second.get<uint32_t>();
      if (found->second.containsValueOfType<bool>()) return found->second.get<bool>();
      return -2;
    };
    const auto restoreData = options.find("restore_data");
    const bool restored = restoreData != options.end();
    std::string restoredName;
    if (restored && restoreData->second.containsValueOfType<RestoreData>()) {
      restoredName = std::get<2>(restoreData->second.get<RestoreData>()).get<std::string>();
    }
    say("event SelectSources types=" + std::to_string(number("types")) +
        " multiple=" + std::to_string(number("multiple")) +
        " cursor_mode=" + std::to_string(number("cursor_mode")) + " persist_mode=" +
        std::to_string(number("persist_mode")) + " restore=" + (restored ? "yes" : "no") +
        (restored ? " restore_data=" + restoredName : ""));
    uint32_t response = 0;
    if (auto session = mSessions.find(sessionHandle); session != mSessions.end()) {
      session->second->persistMode = uint32_t(std::max(0L, number("persist_mode")));
      session->second->cursorMode = uint32_t(std::max(0L, number("cursor_mode")));
      session->second->window = number("types") == 2;
    } else {
      response = 2;
    }
    const bool usedBefore = restored && !mUsedRestoreData.insert(restoredName).second;
    if (usedBefore) say("event restore data used before: " + restoredName);
    if (restored && (mRefuseRestore || usedBefore)) response = 2;
    mRestored = restored && !mRefuseRestore && !usedBefore && !mIgnoreRestore;
    auto reply = call.createReply();
    reply << response << Options{};
    reply.send();
  }

  void start(sdbus::MethodCall& call) {
    ObjectPath handle, sessionHandle;
    std::string appID, parent;
    Options options;
    call >> handle >> sessionHandle >> appID >> parent >> options;
    // Exported before anything is answered, so that the portal can close the request while the
    // chooser hangs.
    exportRequest(handle);
    mStartSession = sessionHandle;
    mStartHandle = handle;
    if (!mRestored) say("event chooser");
    if (mAnswer == "hang" && !mRestored) {
      // Returning without a reply leaves the caller waiting, as it would for an open dialogue; the
      // kept call is answered by "release".
      mHanging = call;
      return;
    }
    finishStart(call);
  }

  void finishStart(sdbus::MethodCall& call) {
    mRequests.erase(mStartHandle);
    auto session = mSessions.find(mStartSession);
    auto reply = call.createReply();
    if (session == mSessions.end() || mAnswer == "fail") {
      mAnswer = "grant";
      reply << uint32_t{2} << Options{};
      reply.send();
      return;
    }
    if (mAnswer == "cancel" && !mRestored) {
      mAnswer = "grant";
      say("event Start cancelled");
      reply << uint32_t{1} << Options{};
      reply.send();
      return;
    }
    Options results;
    using StreamEntry = sdbus::Struct<uint32_t, Options>;
    std::vector<StreamEntry> entries;
    const bool window = session->second->window;
    if (window && mAnswer != "nostreams") {
      const bool cursorMeta = session->second->cursorMode == 4;
      mWindow = mPipeWire.publish({mSettings.window}, cursorMeta, kWindowPicture).front();
      Options properties{{"source_type", sdbus::Variant(uint32_t{2})},
                         {"id", sdbus::Variant(std::string("window"))},
                         {"size", sdbus::Variant(sdbus::Struct<int32_t, int32_t>(
                                      mSettings.window.width, mSettings.window.height))}};
      entries.emplace_back(mWindow->node(), properties);
    } else if (mAnswer != "nostreams") {
      const bool cursorMeta = session->second->cursorMode == 4;
      mSources = mPipeWire.publish(mSettings.streams, cursorMeta);
      for (size_t i = 0; i < mSources.size(); ++i) {
        const StreamLayout& layout = mSources[i]->layout();
        Options properties{
            {"position", sdbus::Variant(sdbus::Struct<int32_t, int32_t>(layout.x, layout.y))},
            {"source_type", sdbus::Variant(uint32_t{1})},
            {"id", sdbus::Variant("screen" + std::to_string(i))}};
        if (mAnswer != "nosize") {
          std::pair<int32_t, int32_t> size{layout.width, layout.height};
          if (auto announced = mSettings.announcedSizes.find(i);
              announced != mSettings.announcedSizes.end()) {
            size = announced->second;
          }
          properties["size"] =
              sdbus::Variant(sdbus::Struct<int32_t, int32_t>(size.first, size.second));
        }
        entries.emplace_back(mSources[i]->node(), properties);
      }
    }
    results["streams"] = sdbus::Variant(entries);
    if (session->second->persistMode != 0) {
      results["persist_mode"] = sdbus::Variant(session->second->persistMode);
      const std::string name =
          (window ? "the window " : "both screens ") + std::to_string(++mRestoreDataGiven);
      results["restore_data"] =
          sdbus::Variant(RestoreData("lumivanetest", 1, sdbus::Variant(name)));
      say("event restore data given: " + name);
    }
    std::string nodes;
    for (Source* source : window ? std::vector<Source*>{mWindow} : mSources) {
      if (source) nodes += " " + std::to_string(source->node());
    }
    say("event Start streams=" + std::to_string(entries.size()) + " nodes=" + nodes);
    reply << uint32_t{0} << results;
    reply.send();
    mAnswer = "grant";
  }

  // A session's streams end with it: the window's, or the displays'.
  void endStreamsOf(bool window) {
    if (window) {
      if (mWindow) mPipeWire.end(mWindow);
      mWindow = nullptr;
      return;
    }
    for (Source* source : mSources) {
      if (source) mPipeWire.end(source);
    }
    mSources.clear();
  }

  void dropSession(const ObjectPath& path) {
    if (auto found = mSessions.find(path); found != mSessions.end()) {
      const bool window = found->second->window;
      retire(std::move(found->second->object));
      mSessions.erase(found);
      endStreamsOf(window);
    }
  }

  void closeSessions(bool windowsOnly = false) {
    for (auto it = mSessions.begin(); it != mSessions.end();) {
      if (windowsOnly && !it->second->window) {
        ++it;
        continue;
      }
      auto signal = it->second->object->createSignal(kSessionImpl, "Closed");
      it->second->object->emitSignal(signal);
      it = mSessions.erase(it);
    }
    if (windowsOnly) {
      endStreamsOf(true);
    } else {
      mPipeWire.endAll();
      mSources.clear();
      mWindow = nullptr;
    }
  }

  void retire(std::unique_ptr<sdbus::IObject> object) {
    if (object) mRetired.push_back(std::move(object));
  }

  sdbus::IConnection& mConnection;
  Settings mSettings;
  std::vector<std::unique_ptr<sdbus::IObject>> mRetired;
  std::unique_ptr<sdbus::IObject> mObject;
  std::map<ObjectPath, std::unique_ptr<Session>> mSessions;
  std::map<ObjectPath, std::unique_ptr<sdbus::IObject>> mRequests;
  PipeWire mPipeWire;
  std::vector<Source*> mSources;
  Source* mWindow = nullptr;
  std::string mAnswer = "grant";
  bool mRefuseRestore = false;
  bool mIgnoreRestore = false;
  bool mRestored = false;
  int mRestoreDataGiven = 0;
  std::set<std::string> mUsedRestoreData;
  std::optional<sdbus::MethodCall> mHanging;
  ObjectPath mStartSession, mStartHandle;
};

// "800x600@1280,0/RGBA" fills five fields. Without "/FORMAT" four are read and the preset BGRx
// stays; fewer than four, or a format that formatNamed() does not know, is refused. The 15 in the
// pattern leaves room for the closing zero in the 16 characters.
std::optional<StreamLayout> parseStream(const std::string& text) {
  StreamLayout layout;
  char format[16] = "BGRx";
  const int parsed = std::sscanf(text.c_str(), "%dx%d@%d,%d/%15s", &layout.width, &layout.height,
                                 &layout.x, &layout.y, format);
  if (parsed < 4) return std::nullopt;
  layout.format = formatNamed(format);
  if (layout.format == SPA_VIDEO_FORMAT_UNKNOWN) return std::nullopt;
  return layout;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i], value = argv[i + 1];
    if (option == "--version") {
      settings.version = uint32_t(std::stoul(value));
    } else if (option == "--cursor-modes") {
      settings.cursorModes = uint32_t(std::stoul(value));
    } else if (option == "--source-types") {
      settings.sourceTypes = uint32_t(std::stoul(value));
    } else if (option == "--stream") {
      auto layout = parseStream(value);
      if (!layout) {
        std::fprintf(stderr, "lumivane-test-portal: bad stream %s\n", value.c_str());
        return 2;
      }
      settings.streams.push_back(*layout);
    } else if (option == "--window") {
      auto layout = parseStream(
          value.substr(0, value.find('/')) + "@0,0" +
          (value.find('/') != std::string::npos ? value.substr(value.find('/')) : std::string()));
      if (!layout) {
        std::fprintf(stderr, "lumivane-test-portal: bad window %s\n", value.c_str());
        return 2;
      }
      settings.window = *layout;
    } else if (option == "--buffers") {
      gBuffers = std::stoi(value);
    } else if (option == "--announced-size") {
      size_t index = 0;
      int32_t width = 0, height = 0;
      if (std::sscanf(value.c_str(), "%zu:%dx%d", &index, &width, &height) != 3) {
        std::fprintf(stderr, "lumivane-test-portal: bad announced size %s\n", value.c_str());
        return 2;
      }
      settings.announcedSizes[index] = {width, height};
    } else {
      std::fprintf(stderr, "lumivane-test-portal: unknown option %s\n", option.c_str());
      return 2;
    }
  }
  if (settings.streams.empty()) {
    settings.streams = {StreamLayout{1280, 720, 0, 0, SPA_VIDEO_FORMAT_BGRx},
                        StreamLayout{800, 600, 1280, 0, SPA_VIDEO_FORMAT_BGRx}};
  }

  std::unique_ptr<sdbus::IConnection> connection = sdbus::createSessionBusConnection();
  Backend backend(*connection, settings);
  connection->requestName(kBusName);
  say("ready");

  std::string pending;
  for (;;) {
    while (connection->processPendingRequest()) {
    }
    backend.sweep();
    const auto poll = connection->getEventLoopPollData();
    pollfd fds[2] = {{poll.fd, short(poll.events), 0}, {STDIN_FILENO, POLLIN, 0}};
    ::poll(fds, 2, poll.getPollTimeout());
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buffer[4096];
      const ssize_t count = read(STDIN_FILENO, buffer, sizeof(buffer));
      if (count <= 0) break;
      pending.append(buffer, size_t(count));
      size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (line == "quit") return 0;
        if (!line.empty()) say(backend.command(line));
        while (connection->processPendingRequest()) {
        }
      }
    }
  }
  return 0;
}
