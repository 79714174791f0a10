/*
 * Asks the Wayland compositor for its outputs and returns them as plain values. The registry
 * callback binds each wl_output during the first round trip, and the output callbacks fill the
 * matching record during the second. Those callbacks run on the calling thread, from the dispatch
 * calls inside roundTrip. If either trip fails, the result is empty rather than half filled.
 */
#include "platform/portal/wayland_outputs.h"

#include <poll.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace lv::platform::portal {
namespace {

struct Output {
  wl_output* proxy = nullptr;
  WaylandOutput info;
};

struct Registry {
  // Held by pointer because each Output's address is its listener's user data: a growing vector
  // moves its elements, but not what they point to.
  std::vector<std::unique_ptr<Output>> outputs;
};

void onGeometry(void* data, wl_output*, int32_t x, int32_t y, int32_t, int32_t, int32_t,
                const char* make, const char* model, int32_t) {
  auto* output = static_cast<Output*>(data);
  output->info.x = x;
  output->info.y = y;
  output->info.make = make ? make : "";
  output->info.model = model ? model : "";
}
// The empty handlers are needed: libwayland aborts when an event arrives whose listener entry is
// null.
void onMode(void*, wl_output*, uint32_t, int32_t, int32_t, int32_t) {}
void onDone(void*, wl_output*) {}
void onScale(void*, wl_output*, int32_t) {}
void onName(void* data, wl_output*, const char* name) {
  static_cast<Output*>(data)->info.name = name ? name : "";
}
void onDescription(void* data, wl_output*, const char* description) {
  static_cast<Output*>(data)->info.description = description ? description : "";
}

const wl_output_listener kOutputListener = {onGeometry, onMode, onDone,
                                            onScale,    onName, onDescription};

void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface,
              uint32_t version) {
  if (std::strcmp(interface, wl_output_interface.name) != 0) return;
  auto* outputs = static_cast<Registry*>(data);
  auto output = std::make_unique<Output>();
  // Capped at 4, the newest version whose events the listener covers. A compositor offering 3 is
  // bound at 3 and sends no name or description.
  output->proxy = static_cast<wl_output*>(
      wl_registry_bind(registry, name, &wl_output_interface, std::min<uint32_t>(version, 4)));
  wl_output_add_listener(output->proxy, &kOutputListener, output.get());
  outputs->outputs.push_back(std::move(output));
}
void onGlobalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener = {onGlobal, onGlobalRemove};

void onSyncDone(void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }
const wl_callback_listener kSyncListener = {onSyncDone};

// One round trip that gives up at `deadline`: a compositor that does not answer must not hang us.
bool roundTrip(wl_display* display, std::chrono::steady_clock::time_point deadline) {
  bool done = false;
  wl_callback* callback = wl_display_sync(display);
  wl_callback_add_listener(callback, &kSyncListener, &done);
  bool ok = true;
  while (!done && ok) {
    // Preparing a read fails while events are still queued, so those are dispatched first; one of
    // them may already be the sync answer.
    while (wl_display_prepare_read(display) != 0) {
      if (wl_display_dispatch_pending(display) < 0) ok = false;
      if (done || !ok) break;
    }
    if (done || !ok) {
      if (!done) wl_display_cancel_read(display);
      break;
    }
    // Requests wait in a client buffer until flushed; unsent, they would get no answer and the
    // poll would run out.
    wl_display_flush(display);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd fd{wl_display_get_fd(display), POLLIN, 0};
    if (left <= 0 || poll(&fd, 1, int(left)) <= 0) {
      wl_display_cancel_read(display);
      ok = false;
      break;
    }
    if (wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0) ok = false;
  }
  // Destroyed on failure too, since the listener points at the local done, which ends with this
  // call.
  wl_callback_destroy(callback);
  return ok && done;
}

}  // namespace

std::vector<WaylandOutput> waylandOutputs(std::chrono::milliseconds timeout) {
  std::vector<WaylandOutput> result;
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return result;
  // Shared by both trips: with a timeout of 500 ms, a first trip of 120 ms leaves 380 ms for the
  // second.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Registry outputs;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, &outputs);
  // The first round trip announces the outputs, the second their properties.
  const bool answered = roundTrip(display, deadline) && roundTrip(display, deadline);
  if (answered) {
    for (const auto& output : outputs.outputs) result.push_back(output->info);
  }
  for (const auto& output : outputs.outputs) {
    // The release request exists only since version 3; older outputs can only be destroyed on the
    // client side.
    if (wl_proxy_get_version(reinterpret_cast<wl_proxy*>(output->proxy)) >= 3) {
      wl_output_release(output->proxy);
    } else {
      wl_output_destroy(output->proxy);
    }
  }
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return result;
}

}  // namespace lv::platform::portal
