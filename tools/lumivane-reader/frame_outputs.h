#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace lv::reader {

// Where the frames go. Each frame is packed YUY2 (Y0 U Y1 V), rows top to bottom.
class FrameOutput {
 public:
  virtual ~FrameOutput() = default;
  // False, with the reason in `error`, when the frame could not be written.
  virtual bool writeFrame(const uint8_t* frame, std::string* error) = 0;
  // The same for a frame the output may keep: it may swap `frame` for a block of the same size.
  virtual bool takeFrame(std::vector<uint8_t>& frame, std::string* error) {
    return writeFrame(frame.data(), error);
  }
  // After the last frame.
  virtual bool finish(std::string* /*error*/) { return true; }
};

// The frames as they arrive, back to back.
std::unique_ptr<FrameOutput> makeRawOutput(std::FILE* file, unsigned width, unsigned height);

// A YUV4MPEG2 stream. Y4M has no packed 4:2:2 colour space, so each frame is rearranged into
// the planes of "C422" (all Y, then U, then V, each row top to bottom): the same samples,
// nothing lost.
std::unique_ptr<FrameOutput> makeY4mOutput(std::FILE* file, unsigned width, unsigned height);

// The first frame as an 8-bit RGB PNG, written to a temporary file that replaces `path` once
// it is complete.
std::unique_ptr<FrameOutput> makePngOutput(const std::string& path, unsigned width,
                                           unsigned height);

// Conversions, also for tests.
void yuy2ToPlanar422(const uint8_t* frame, unsigned width, unsigned height, uint8_t* planes);
// BT.601 limited range, the matrix of the application's RGB to YUY2 conversion.
void yuy2ToRgb(const uint8_t* frame, unsigned width, unsigned height, uint8_t* rgb);

}  // namespace lv::reader
