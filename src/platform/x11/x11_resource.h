#pragma once

// Internal to the X11 backend: owners of the server resources that the display stream and the
// window list make, each freed by its destructor.

#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "platform/x11/x11_connection.h"

namespace lv::platform::x11 {

// One server resource and the request that frees it. The request is flushed at once: the
// connection may be closed right after, and xcb does not flush at a disconnect. The connection
// must outlive the resource.
template <xcb_void_cookie_t (*Free)(xcb_connection_t*, uint32_t)>
class Resource {
 public:
  Resource() = default;
  Resource(Connection& connection, uint32_t id) : mConnection(&connection), mId(id) {}
  ~Resource() { reset(); }
  Resource(Resource&& other) noexcept
      : mConnection(other.mConnection), mId(std::exchange(other.mId, XCB_NONE)) {}
  Resource& operator=(Resource&& other) noexcept {
    if (this != &other) {
      reset();
      mConnection = other.mConnection;
      mId = std::exchange(other.mId, XCB_NONE);
    }
    return *this;
  }

  uint32_t get() const { return mId; }
  explicit operator bool() const { return mId != XCB_NONE; }
  void reset() {
    if (mId == XCB_NONE) return;
    Free(mConnection->get(), mId);
    xcb_flush(mConnection->get());
    mId = XCB_NONE;
  }

 private:
  Connection* mConnection = nullptr;
  uint32_t mId = XCB_NONE;
};

using Damage = Resource<xcb_damage_destroy>;
using Region = Resource<xcb_xfixes_destroy_region>;
using Pixmap = Resource<xcb_free_pixmap>;
using GraphicsContext = Resource<xcb_free_gc>;

// Memory shared with the server for MIT-SHM images: private to this user (mode 0600), marked
// for removal at once so that the system frees it when both sides have let go, attached to the
// server until the destructor detaches and unmaps it. The connection must outlive it.
class ShmSegment {
 public:
  // Whether the server offers MIT-SHM images.
  static bool isOffered(Connection& connection);
  // Whether it also offers pixmaps over shared memory, of the Z format that images come in.
  static bool offersSharedPixmaps(Connection& connection);
  // None when the memory cannot be had or the server does not attach it (its error logged).
  static std::unique_ptr<ShmSegment> create(Connection& connection, size_t bytes);
  ~ShmSegment();
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;

  xcb_shm_seg_t id() const { return mSegment; }
  uint8_t* data() const { return mAddress; }
  size_t size() const { return mSize; }

 private:
  ShmSegment(Connection& connection, xcb_shm_seg_t segment, uint8_t* address, size_t size)
      : mConnection(connection), mSegment(segment), mAddress(address), mSize(size) {}

  Connection& mConnection;
  const xcb_shm_seg_t mSegment;
  uint8_t* const mAddress;
  const size_t mSize;
};

}  // namespace lv::platform::x11
