/*
 * Creates System V shared memory and has the X server attach it, so that both sides see the same
 * bytes. The two queries tell beforehand what the server supports. create() undoes its steps when
 * a later one fails, and the destructor ends both attachments.
 */
#include "platform/x11/x11_resource.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/system/log.h"

namespace lv::platform::x11 {

bool ShmSegment::isOffered(Connection& connection) {
  xcb_connection_t* c = connection.get();
  const auto* shm = xcb_get_extension_data(c, &xcb_shm_id);
  if (!shm || !shm->present) return false;
  // The extension's presence alone is not enough; the server must also answer the version request.
  return connection.reply(xcb_shm_query_version_reply, xcb_shm_query_version(c),
                          "ShmQueryVersion") != nullptr;
}

bool ShmSegment::offersSharedPixmaps(Connection& connection) {
  xcb_connection_t* c = connection.get();
  const auto* shm = xcb_get_extension_data(c, &xcb_shm_id);
  if (!shm || !shm->present) return false;
  auto version =
      connection.reply(xcb_shm_query_version_reply, xcb_shm_query_version(c), "ShmQueryVersion");
  return version && version->shared_pixmaps && version->pixmap_format == XCB_IMAGE_FORMAT_Z_PIXMAP;
}

std::unique_ptr<ShmSegment> ShmSegment::create(Connection& connection, size_t bytes) {
  const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) {
    logError("Could not create a shared-memory segment of " + std::to_string(bytes) +
             " bytes: " + std::strerror(errno));
    return nullptr;
  }
  void* address = shmat(id, nullptr, 0);
  std::unique_ptr<ShmSegment> segment;
  if (address == reinterpret_cast<void*>(-1)) {
    logError(std::string("Could not map a shared-memory segment: ") + std::strerror(errno));
  } else {
    xcb_connection_t* c = connection.get();
    const xcb_shm_seg_t name = xcb_generate_id(c);
    // The checked request waits for the server's verdict, so the server has attached the segment
    // by its id before the removal below. The 0 asks for a writable attachment, which the server
    // needs to put images there.
    if (connection.check(xcb_shm_attach_checked(c, name, uint32_t(id), 0), "ShmAttach")) {
      segment.reset(new ShmSegment(connection, name, static_cast<uint8_t*>(address), bytes));
    } else {
      shmdt(address);
    }
  }
  // Reached on success and on failure alike; without it a segment would outlast the process.
  shmctl(id, IPC_RMID, nullptr);  // gone once both sides have let go
  return segment;
}

ShmSegment::~ShmSegment() {
  xcb_shm_detach(mConnection.get(), mSegment);
  xcb_flush(mConnection.get());
  shmdt(mAddress);
}

}  // namespace lv::platform::x11
