/*
 * Checks against a private X server that the owners of a pixmap and of a shared memory segment
 * release them on the server when they go. Each test sees a request on the resource succeed, lets
 * the owner go, then sends the same request again with stderr captured. A reply that comes back
 * null is the sign that the server has dropped the id, and the captured text shows how the failure
 * was logged.
 */
#include "platform/x11/x11_resource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "private_x_server.h"

namespace {

using lv::platform::x11::Connection;

class X11Resources : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.isRunning()) << "see " << server.log();
    connection = Connection::open(server.display());
    ASSERT_TRUE(connection);
  }

  // Whether the server still knows `drawable`; a failed answer is logged.
  bool exists(xcb_drawable_t drawable) {
    return connection->reply(xcb_get_geometry_reply, xcb_get_geometry(connection->get(), drawable),
                             "GetGeometry") != nullptr;
  }

  // Declared before the connection and so destroyed after it: the client disconnects while the
  // server is still there.
  lv::testing::PrivateXServer server{{}, "640x480x24"};
  std::unique_ptr<Connection> connection;
};

TEST_F(X11Resources, AResourceIsFreedByItsOwnerAndAFailedRequestIsLoggedOnceWithItsError) {
  xcb_connection_t* c = connection->get();
  const xcb_pixmap_t id = xcb_generate_id(c);
  xcb_create_pixmap(c, 24, id, connection->root(), 8, 8);
  {
    const lv::platform::x11::Pixmap pixmap(*connection, id);
    EXPECT_TRUE(exists(pixmap.get()));
  }
  // Capturing starts once the pixmap's scope has closed, so the text holds just what the failing
  // requests write.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(exists(id));
  EXPECT_FALSE(exists(id));  // the same error again: not logged again
  const std::string log = testing::internal::GetCapturedStderr();
  // GetGeometry is the core request 14; a drawable that is gone is error 9.
  EXPECT_NE(log.find("X request GetGeometry failed on \"" + server.display() +
                     "\": error 9 (BadDrawable), major opcode 14, minor opcode 0"),
            std::string::npos)
      << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

TEST_F(X11Resources, ASharedMemorySegmentIsAttachedUntilItsOwnerGoes) {
  ASSERT_TRUE(lv::platform::x11::ShmSegment::isOffered(*connection));
  // 64 x 64 pixels of 4 bytes, 16384 bytes in all: room for the image read below at offset 0.
  auto segment = lv::platform::x11::ShmSegment::create(*connection, 64 * 64 * 4);
  ASSERT_TRUE(segment);
  // Kept apart from the segment, which is gone when the second read needs the id.
  const xcb_shm_seg_t id = segment->id();
  xcb_connection_t* c = connection->get();
  auto read = [&] {
    return connection->reply(xcb_shm_get_image_reply,
                             xcb_shm_get_image(c, connection->root(), 0, 0, 64, 64, ~0u,
                                               XCB_IMAGE_FORMAT_Z_PIXMAP, id, 0),
                             "ShmGetImage");
  };
  EXPECT_TRUE(read());
  segment.reset();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(read());  // detached: the server no longer knows the segment
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("X request ShmGetImage failed"), std::string::npos) << log;
}

}  // namespace
