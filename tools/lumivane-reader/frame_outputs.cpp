/*
 * Writes packed YUY2 frames, two bytes per pixel, as a raw stream, a YUV4MPEG2 stream or a single
 * PNG picture. The make functions at the end choose the form and hide the classes behind
 * FrameOutput. The two stream forms write to a FILE that the caller opened and that they do not
 * close, while the PNG form opens and closes its own. Conversion to planes or RGB happens per
 * frame, in the two functions that the Y4M and PNG outputs call.
 */
#include "frame_outputs.h"

#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstring>

namespace lv::reader {
namespace {

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// Flushes after each piece, so that a frame does not linger in the buffer and a write error is
// reported with the frame that caused it.
bool writeAll(std::FILE* file, const void* data, size_t size, std::string* error) {
  if (std::fwrite(data, 1, size, file) != size || std::fflush(file) != 0) {
    *error = systemError("cannot write the output");
    return false;
  }
  return true;
}

class RawOutput final : public FrameOutput {
 public:
  RawOutput(std::FILE* file, size_t frameBytes) : mFile(file), mFrameBytes(frameBytes) {}
  bool writeFrame(const uint8_t* frame, std::string* error) override {
    return writeAll(mFile, frame, mFrameBytes, error);
  }

 private:
  std::FILE* mFile;
  size_t mFrameBytes;
};

// Writes the stream header just before the first frame, so nothing is written if no frame comes.
// mPlanes is reused for each frame and holds two bytes per pixel: a full Y plane and two half-size
// chroma planes.
class Y4mOutput final : public FrameOutput {
 public:
  Y4mOutput(std::FILE* file, unsigned width, unsigned height)
      : mFile(file), mWidth(width), mHeight(height), mPlanes(size_t(width) * height * 2) {}

  bool writeFrame(const uint8_t* frame, std::string* error) override {
    if (!mHeaderWritten) {
      // 15 frames per second is the application's rate; BT.601 limited range like its frames.
      const std::string header = "YUV4MPEG2 W" + std::to_string(mWidth) + " H" +
                                 std::to_string(mHeight) +
                                 " F15:1 Ip A1:1 C422 XCOLORRANGE=LIMITED\n";
      if (!writeAll(mFile, header.data(), header.size(), error)) return false;
      mHeaderWritten = true;
    }
    yuy2ToPlanar422(frame, mWidth, mHeight, mPlanes.data());
    static const char kFrameHeader[] = "FRAME\n";
    // The size less one leaves out the string's terminating NUL, so six bytes go out.
    return writeAll(mFile, kFrameHeader, sizeof(kFrameHeader) - 1, error) &&
           writeAll(mFile, mPlanes.data(), mPlanes.size(), error);
  }

 private:
  std::FILE* mFile;
  const unsigned mWidth;
  const unsigned mHeight;
  std::vector<uint8_t> mPlanes;
  bool mHeaderWritten = false;
};

// Saves the first frame and accepts later ones without doing anything.
class PngOutput final : public FrameOutput {
 public:
  PngOutput(std::string path, unsigned width, unsigned height)
      : mPath(std::move(path)), mWidth(width), mHeight(height) {}

  bool writeFrame(const uint8_t* frame, std::string* error) override {
    if (mWritten) return true;  // a snapshot: the first frame only
    std::vector<uint8_t> rgb(size_t(mWidth) * mHeight * 3);
    yuy2ToRgb(frame, mWidth, mHeight, rgb.data());
    // The picture is built beside its target and then renamed over it, so whoever opens mPath does
    // not find a half-written file. Being in the same directory keeps the rename within one file
    // system.
    const std::string temporary = mPath + ".part";
    if (!writePng(temporary, rgb, error)) {
      unlink(temporary.c_str());
      return false;
    }
    if (std::rename(temporary.c_str(), mPath.c_str()) != 0) {
      *error = systemError("cannot create " + mPath);
      unlink(temporary.c_str());
      return false;
    }
    // Set only once the rename has worked, so after a failure a further frame would be tried
    // again.
    mWritten = true;
    return true;
  }

 private:
  bool writePng(const std::string& path, const std::vector<uint8_t>& rgb, std::string* error) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
      *error = systemError("cannot create " + path);
      return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    volatile bool written = false;  // kept across libpng's longjmp on failure
    // setjmp returns 0 at first. When a libpng call below fails, it jumps back here with another
    // value, the block is skipped and written stays false.
    if (png && info && setjmp(png_jmpbuf(png)) == 0) {
      png_init_io(png, file);
      png_set_IHDR(png, info, mWidth, mHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                   PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
      png_write_info(png, info);
      for (unsigned row = 0; row < mHeight; ++row) {
        png_write_row(png, rgb.data() + size_t(row) * mWidth * 3);
      }
      png_write_end(png, nullptr);
      written = true;
    }
    // Reached after success and failure alike, so the structures and the file are released either
    // way.
    png_destroy_write_struct(&png, &info);
    // Closing flushes what is still buffered, so a full disk may show only here.
    if (std::fclose(file) != 0) written = false;
    if (!written) *error = "cannot write the PNG picture " + path;
    return written;
  }

  const std::string mPath;
  const unsigned mWidth;
  const unsigned mHeight;
  bool mWritten = false;
};

// Needed because limited-range input can overshoot: Y 255 with neutral chroma comes to 278 and
// must become 255, not wrap round to 22.
uint8_t clamp(int value) { return uint8_t(std::clamp(value, 0, 255)); }

}  // namespace

// `planes` needs room for width * height * 2 bytes. For 4 x 2 pixels Y takes bytes 0 to 7, U 8 to
// 11 and V 12 to 15. Pixels are taken in pairs across the whole frame, so the width should be
// even.
void yuy2ToPlanar422(const uint8_t* frame, unsigned width, unsigned height, uint8_t* planes) {
  const size_t pixels = size_t(width) * height;
  uint8_t* y = planes;
  uint8_t* u = planes + pixels;
  uint8_t* v = u + pixels / 2;
  for (size_t pair = 0; pair < pixels / 2; ++pair) {
    const uint8_t* quad = frame + pair * 4;
    y[pair * 2] = quad[0];
    u[pair] = quad[1];
    y[pair * 2 + 1] = quad[2];
    v[pair] = quad[3];
  }
}

// BT.601 limited range in integers: the factors are scaled by 256, and adding 128 before the shift
// rounds. With neutral chroma, Y 16 gives 128 >> 8 = 0 and Y 235 gives (298 * 219 + 128) >> 8 =
// 255.
void yuy2ToRgb(const uint8_t* frame, unsigned width, unsigned height, uint8_t* rgb) {
  const size_t pairs = size_t(width) * height / 2;
  for (size_t pair = 0; pair < pairs; ++pair) {
    const uint8_t* quad = frame + pair * 4;
    const int d = quad[1] - 128;
    const int e = quad[3] - 128;
    // Both pixels of a pair share one U and one V; only the Y differs, at bytes 0 and 2.
    for (int half = 0; half < 2; ++half) {
      const int c = quad[half * 2] - 16;
      uint8_t* out = rgb + (pair * 2 + half) * 3;
      out[0] = clamp((298 * c + 409 * e + 128) >> 8);
      out[1] = clamp((298 * c - 100 * d - 208 * e + 128) >> 8);
      out[2] = clamp((298 * c + 516 * d + 128) >> 8);
    }
  }
}

std::unique_ptr<FrameOutput> makeRawOutput(std::FILE* file, unsigned width, unsigned height) {
  // The cast comes first, so that the product is computed in size_t rather than in unsigned.
  return std::make_unique<RawOutput>(file, size_t(width) * height * 2);
}

std::unique_ptr<FrameOutput> makeY4mOutput(std::FILE* file, unsigned width, unsigned height) {
  return std::make_unique<Y4mOutput>(file, width, height);
}

std::unique_ptr<FrameOutput> makePngOutput(const std::string& path, unsigned width,
                                           unsigned height) {
  return std::make_unique<PngOutput>(path, width, height);
}

}  // namespace lv::reader
