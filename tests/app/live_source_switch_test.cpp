// The live source across a display switch, over scripted streams: the capture being replaced
// may still publish a frame it was converting, after the new capture's first frame.
#include <gtest/gtest.h>
#include <libyuv.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "LVFrameRenderer/LVScreenCaptureFrameRenderer.h"
#include "platform/dispatch/main_queue.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/dispatch/thread_executor.h"
#include "platform/display/display_stream.h"

namespace {

using lv::platform::DisplayStreamFrameStatus;

constexpr int kWidth = 64, kHeight = 36;

// Opens once; waits are bounded so that a fault fails instead of hanging.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mMutex);
    mOpen = true;
    mChanged.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mMutex);
    return mChanged.wait_for(lock, std::chrono::seconds(10), [this] { return mOpen; });
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  bool mOpen = false;
};

// Each display is one colour; its stream delivers one whole frame at start, once `release`
// has opened, and then `delivered` opens. Nothing changes afterwards, so no frame follows.
class OneFrameSource : public lv::platform::DisplayStreamSource {
 public:
  struct Display {
    uint32_t rgb;
    Gate release;
    Gate delivered;
  };
  std::map<uint32_t, Display> displays;
  // Delivers the frame within start(), before the capture's constructor has returned.
  bool deliverAtOnce = false;

  lv::platform::Size displayPixelSize(uint32_t) override { return {kWidth, kHeight}; }

  std::unique_ptr<lv::platform::DisplayStream> createDisplayStream(
      uint32_t display, size_t, size_t, const lv::platform::DisplayStreamProperties&,
      lv::platform::SerialQueue& queue, lv::platform::DisplayStreamHandler handler) override {
    return std::make_unique<Stream>(displays.at(display), queue, std::move(handler), deliverAtOnce);
  }

 private:
  class Stream : public lv::platform::DisplayStream {
   public:
    Stream(Display& display, lv::platform::SerialQueue& queue,
           lv::platform::DisplayStreamHandler handler, bool atOnce)
        : mDisplay(display), mQueue(queue), mHandler(std::move(handler)), mAtOnce(atOnce) {
      for (int i = 0; i < kWidth * kHeight; ++i) {
        const uint32_t bgra = 0xff000000u | display.rgb;
        std::memcpy(mPixels.data() + i * 4, &bgra, 4);
      }
    }
    bool start() override {
      if (mAtOnce) {
        deliver();  // on the queue already: start() runs in the capture's set-up
      } else {
        mQueue.async([this] {
          mDisplay.release.wait();
          deliver();
        });
      }
      return true;
    }
    bool stop() override {
      mQueue.async([this] { mHandler(DisplayStreamFrameStatus::stopped, 0, nullptr, nullptr); });
      return true;
    }

   private:
    void deliver() {
      const lv::platform::DisplayStreamSurface surface{mPixels.data(), kWidth * 4, kWidth, kHeight};
      const lv::platform::DisplayStreamUpdate update{
          {lv::platform::makeRect(0, 0, kWidth, kHeight)}};
      mHandler(DisplayStreamFrameStatus::frameComplete, 0, &surface, &update);
      mDisplay.delivered.open();
    }

    Display& mDisplay;
    lv::platform::SerialQueue& mQueue;
    lv::platform::DisplayStreamHandler mHandler;
    const bool mAtOnce;
    std::vector<uint8_t> mPixels = std::vector<uint8_t>(size_t(kWidth) * kHeight * 4);
  };
};

int lumaOf(uint32_t rgb) {
  const uint8_t bgra[8] = {uint8_t(rgb), uint8_t(rgb >> 8), uint8_t(rgb >> 16), 255,
                           uint8_t(rgb), uint8_t(rgb >> 8), uint8_t(rgb >> 16), 255};
  uint8_t yuy2[4];
  libyuv::ARGBToYUY2(bgra, 8, yuy2, 4, 2, 1);
  return yuy2[0];
}

TEST(LiveSourceSwitch, AFrameOfTheReplacedCaptureNeverReplacesOneOfTheNewCapture) {
  lv::platform::ThreadExecutor mainQueue;
  lv::platform::bindMainQueue(&mainQueue);
  auto source = std::make_shared<OneFrameSource>();
  source->displays[1].rgb = 0xd02020;
  source->displays[2].rgb = 0x2020d0;
  {
    LVScreenCaptureFrameRenderer<1280, 720> renderer(source);
    renderer.startForDisplayID(1);  // its one frame is still being made when 2 is chosen
    source->displays[2].release.open();
    // Display 1's frame comes only after display 2's has been handed on.
    std::thread lateFrame([&] {
      EXPECT_TRUE(source->displays[2].delivered.wait());
      source->displays[1].release.open();
    });
    renderer.startForDisplayID(2);
    lateFrame.join();
    EXPECT_TRUE(source->displays[1].delivered.wait());
    mainQueue.runAndWait([] {});  // every publication posted so far has run

    int luma = -1;
    EXPECT_TRUE(renderer.accessLatestPixelBuffer([&](lv::platform::PixelBuffer* buffer) {
      luma = buffer->baseAddress()[360 * buffer->bytesPerRow() + 640 * 2];
    }));
    EXPECT_NEAR(luma, lumaOf(0x2020d0), 3)
        << "the frame shows display 1 (luma " << lumaOf(0xd02020) << ")";
    renderer.stop();
    mainQueue.runAndWait([] {});
  }
  lv::platform::bindMainQueue(nullptr);
}

TEST(LiveSourceZoom, TheFirstFrameOfANewCaptureIsDrawnAtTheKeptZoom) {
  lv::platform::ThreadExecutor mainQueue;
  lv::platform::bindMainQueue(&mainQueue);
  auto source = std::make_shared<OneFrameSource>();
  source->deliverAtOnce = true;
  source->displays[3].rgb = 0xd02020;
  {
    LVScreenCaptureFrameRenderer<1280, 720> renderer(source);
    renderer.setZoomValue(70);  // before the capture: 896 x 504 at (192, 108)
    renderer.startForDisplayID(3);
    mainQueue.runAndWait([] {});
    std::vector<int> lumas;
    EXPECT_TRUE(renderer.accessLatestPixelBuffer([&](lv::platform::PixelBuffer* buffer) {
      for (int x : {100, 640})
        lumas.push_back(buffer->baseAddress()[360 * buffer->bytesPerRow() + x * 2]);
    }));
    EXPECT_EQ(lumas, (std::vector<int>{lumaOf(0x000000), lumaOf(0xd02020)}))
        << "the only frame is drawn at 100 %";
    renderer.stop();
    mainQueue.runAndWait([] {});
  }
  lv::platform::bindMainQueue(nullptr);
}

}  // namespace
