// The portal backend against the real xdg-desktop-portal and our test backend, on a private bus
// with PipeWire and WirePlumber of the test's own.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "platform/dispatch/main_queue.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/dispatch/thread_executor.h"
#include "platform/portal/portal_backend.h"
#include "platform/portal/portal_session_backend.h"
#include "platform/portal/screencast_portal.h"
#include "stdout_tap.h"
#include "support/portal_rig.h"
#include "support/test_picture.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using lv::platform::DisplayID;
using lv::platform::Rect;
using lv::platform::portal::PortalDisplay;
using lv::platform::portal::PortalSessionBackend;
using lv::platform::portal::PulledFrame;
using lv::platform::portal::RestoreTokenStore;
using lv::testing::eventually;
using lv::testing::PortalRig;
using lv::testing::PortalRigOptions;

constexpr auto kPatience = 30s;

// Every pixel of the frame as the test backend paints stream `stream`; the first that differs.
::testing::AssertionResult showsTestPicture(const PulledFrame& frame, int stream) {
  if (frame.status != PulledFrame::Status::complete && frame.status != PulledFrame::Status::idle) {
    return ::testing::AssertionFailure() << "no picture (status " << int(frame.status) << ")";
  }
  for (int y = 0; y < frame.height; ++y) {
    const uint8_t* row = frame.pixels + y * frame.bytesPerRow;
    for (int x = 0; x < frame.width; ++x) {
      const lv::test::TestColour expected = lv::test::testPictureColour(stream, x, y);
      const lv::test::TestColour got{row[x * 4], row[x * 4 + 1], row[x * 4 + 2]};
      if (!(got == expected)) {
        return ::testing::AssertionFailure()
               << "pixel (" << x << ", " << y << ") is B,G,R " << int(got.blue) << ","
               << int(got.green) << "," << int(got.red) << ", not " << int(expected.blue) << ","
               << int(expected.green) << "," << int(expected.red);
      }
    }
  }
  return ::testing::AssertionSuccess();
}

uint32_t rgbAt(const PulledFrame& frame, int x, int y) {
  const uint8_t* p = frame.pixels + y * frame.bytesPerRow + x * 4;
  return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

class PortalSessionTest : public ::testing::Test {
 protected:
  explicit PortalSessionTest(PortalRigOptions options = {}) : mOptions(std::move(options)) {}

  void SetUp() override {
    rig = std::make_unique<PortalRig>(mOptions);
    ASSERT_EQ(rig->problem(), "");
    lv::platform::startSharedWorkerPool();
    lv::platform::bindMainQueue(&mainQueue);
    errors = std::make_unique<lv::test::StdoutTap>(2);
  }

  void TearDown() override {
    backend.reset();
    const std::string logged = errors ? errors->text() : std::string();
    errors.reset();
    mainQueue.drain();
    lv::platform::bindMainQueue(nullptr);
    if (HasFailure()) {
      std::printf("--- logged:\n%s--- backend:\n%s\n", logged.c_str(),
                  rig->backendOutput().c_str());
    }
    rig.reset();
  }

  RestoreTokenStore tokens() const {
    return RestoreTokenStore(RestoreTokenStore::defaultPath());
  }

  void startBackend() { backend = PortalSessionBackend::start(tokens()); }

  bool waitForDisplays(size_t count) {
    return eventually([&] { return backend->displays().size() == count; }, kPatience);
  }

  // Pulls until the frame has a picture of the given size (the stream may still negotiate).
  bool pullPicture(lv::platform::portal::FrameStore& store, PulledFrame& frame, int width,
                   int height) {
    return eventually(
        [&] {
          store.pull(frame);
          return frame.status == PulledFrame::Status::complete && frame.width == width &&
                 frame.height == height;
        },
        kPatience);
  }

  PortalRigOptions mOptions;
  std::unique_ptr<PortalRig> rig;
  lv::platform::ThreadExecutor mainQueue;
  std::unique_ptr<lv::test::StdoutTap> errors;
  std::shared_ptr<PortalSessionBackend> backend;
};

TEST_F(PortalSessionTest, ListsTheChosenDisplaysInThePortalsOrderAndAsksOnceForAll) {
  startBackend();
  ASSERT_TRUE(waitForDisplays(2));
  const auto displays = backend->displays();
  EXPECT_EQ(displays[0].bounds, lv::platform::makeRect(0, 0, 1280, 720));
  EXPECT_EQ(displays[1].bounds, lv::platform::makeRect(1280, 0, 800, 600));
  EXPECT_TRUE(displays[0].isMain);
  EXPECT_FALSE(displays[1].isMain);
  EXPECT_NE(displays[0].id, lv::platform::kNoDisplay);
  EXPECT_NE(displays[1].id, lv::platform::kNoDisplay);
  EXPECT_NE(displays[0].id, displays[1].id);
  // Monitors, all of them at once, the pointer embedded, kept until revoked.
  EXPECT_EQ(rig->eventCount("SelectSources types=1 multiple=1 cursor_mode=2 persist_mode=2 "
                            "restore=no"),
            1)
      << rig->backendOutput();
  EXPECT_EQ(rig->eventCount("chooser"), 1);
}

struct FormatCase {
  const char* format;
  int extraStride;
};

class PortalFormatTest : public PortalSessionTest,
                         public ::testing::WithParamInterface<FormatCase> {
 protected:
  PortalFormatTest()
      : PortalSessionTest(PortalRigOptions{
            {"--stream", std::string("640x360@0,0/") + GetParam().format}, true}) {}
};

TEST_P(PortalFormatTest, DeliversThePicturePixelExactInBlueGreenRedOrder) {
  startBackend();
  ASSERT_TRUE(waitForDisplays(1));
  const DisplayID id = backend->displays()[0].id;
  if (GetParam().extraStride) {
    ASSERT_EQ(rig->command("stride 0 " + std::to_string(GetParam().extraStride)), "ok");
  }
  auto store = backend->attach(id);
  PulledFrame frame;
  ASSERT_TRUE(pullPicture(*store, frame, 640, 360));
  EXPECT_TRUE(showsTestPicture(frame, 0));
  ASSERT_EQ(frame.dirty.size(), 1u);
  EXPECT_EQ(frame.dirty[0], (lv::platform::Box{0, 0, 640, 360}));
  backend->detach(id);
}

INSTANTIATE_TEST_SUITE_P(Formats, PortalFormatTest,
                         ::testing::Values(FormatCase{"BGRx", 0}, FormatCase{"BGRA", 0},
                                           FormatCase{"RGBx", 0}, FormatCase{"RGBA", 0},
                                           FormatCase{"BGRx", 64}, FormatCase{"RGBx", 12}),
                         [](const auto& info) {
                           return std::string(info.param.format) +
                                  (info.param.extraStride ? "Padded" : "");
                         });

TEST_F(PortalSessionTest, ReportsWhatChangedAsTheDamagedRectangles) {
  startBackend();
  ASSERT_TRUE(waitForDisplays(2));
  const DisplayID id = backend->displays()[1].id;
  auto store = backend->attach(id);
  PulledFrame frame;
  ASSERT_TRUE(pullPicture(*store, frame, 800, 600));
  ASSERT_TRUE(showsTestPicture(frame, 1));

  ASSERT_EQ(rig->command("paint 1 100 50 30 20 ff0000"), "ok");
  ASSERT_TRUE(eventually(
      [&] {
        store->pull(frame);
        return frame.status == PulledFrame::Status::complete;
      },
      kPatience));
  ASSERT_EQ(frame.dirty.size(), 1u);
  EXPECT_EQ(frame.dirty[0], (lv::platform::Box{100, 50, 30, 20}));
  EXPECT_EQ(rgbAt(frame, 100, 50), 0xff0000u);
  EXPECT_EQ(rgbAt(frame, 129, 69), 0xff0000u);
  const lv::test::TestColour outside = lv::test::testPictureColour(1, 130, 70);
  EXPECT_EQ(rgbAt(frame, 130, 70),
            uint32_t(outside.red) << 16 | uint32_t(outside.green) << 8 | outside.blue);

  // Nothing new: idle, with the same picture.
  store->pull(frame);
  EXPECT_EQ(frame.status, PulledFrame::Status::idle);
  EXPECT_EQ(rgbAt(frame, 110, 60), 0xff0000u);

  // Two changes: what changed comes as their rectangles, in one pull or two.
  ASSERT_EQ(rig->command("paint 1 0 0 10 10 00ff00"), "ok");
  ASSERT_EQ(rig->command("paint 1 700 500 20 20 0000ff"), "ok");
  std::vector<lv::platform::Box> changed;
  ASSERT_TRUE(eventually(
      [&] {
        store->pull(frame);
        if (frame.status == PulledFrame::Status::complete) {
          changed.insert(changed.end(), frame.dirty.begin(), frame.dirty.end());
        }
        return rgbAt(frame, 710, 510) == 0x0000ffu;
      },
      kPatience));
  EXPECT_EQ(rgbAt(frame, 5, 5), 0x00ff00u);
  EXPECT_EQ(changed, (std::vector<lv::platform::Box>{{0, 0, 10, 10}, {700, 500, 20, 20}}));
  backend->detach(id);
}

}  // namespace
