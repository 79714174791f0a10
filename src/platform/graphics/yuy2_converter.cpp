#include "platform/graphics/yuy2_converter.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>

#include <algorithm>

#include "platform/graphics/cpu.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define LV_YUY2_X86 1
#endif

namespace lv::platform {
namespace {

#if LV_YUY2_X86
// Sixteen pixels at a time in one pass, with libyuv's arithmetic (its C rows and its AVX2 rows
// agree):
//   Y = (66 r + 129 g + 25 b + 0x1080) >> 8, pixel by pixel;
//   U = ((112 b - 74 g - 38 r) >> 8) + 128, V = ((112 r - 94 g - 18 b) >> 8) + 128, from the
//   rounded average of the pair's two pixels.
// Returns how many pixels it converted (a multiple of 16); libyuv does the rest.
__attribute__((target("avx2"))) int convertRowAvx2(const uint8_t* bgra, uint8_t* yuy2, int width) {
  // Y with unsigned coefficients against pixels made signed (x - 128): 129 does not fit a
  // signed byte. The bias puts back 220 * 128 and adds libyuv's 0x1080.
  const __m256i sign = _mm256_set1_epi8(char(0x80));
  const __m256i toY = _mm256_set1_epi32(0x00428119);  // b 25, g 129, r 66, a 0
  const __m256i yBias = _mm256_set1_epi16(0x7e80);
  const __m256i toU = _mm256_set1_epi32(0x00dab670);  // b 112, g -74, r -38, a 0
  const __m256i toV = _mm256_set1_epi32(0x0070a2ee);  // b -18, g -94, r 112, a 0
  const __m256i uvBias = _mm256_set1_epi16(int16_t(0x8000));
  // U and V of each pair into the high bytes of the words that hold its Y values.
  const __m256i uvPlaces =
      _mm256_setr_epi8(-128, 0, -128, 8, -128, 2, -128, 10, -128, 4, -128, 12, -128, 6, -128, 14,
                       -128, 0, -128, 8, -128, 2, -128, 10, -128, 4, -128, 12, -128, 6, -128, 14);
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bgra + x * 4));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bgra + x * 4 + 32));
    // Pixels 0-3, 8-11 | 4-7, 12-15 (the lanes of a and b, side by side).
    const __m256i ya = _mm256_maddubs_epi16(toY, _mm256_xor_si256(a, sign));
    const __m256i yb = _mm256_maddubs_epi16(toY, _mm256_xor_si256(b, sign));
    const __m256i y = _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(ya, yb), yBias), 8);
    // Pairs 0, 1, 4, 5 | 2, 3, 6, 7: their first and second pixels averaged.
    const __m256 fa = _mm256_castsi256_ps(a), fb = _mm256_castsi256_ps(b);
    const __m256i pairs = _mm256_avg_epu8(_mm256_castps_si256(_mm256_shuffle_ps(fa, fb, 0x88)),
                                          _mm256_castps_si256(_mm256_shuffle_ps(fa, fb, 0xdd)));
    // U of those four pairs, then V, in each lane.
    const __m256i uv = _mm256_srli_epi16(
        _mm256_add_epi16(
            _mm256_hadd_epi16(_mm256_maddubs_epi16(pairs, toU), _mm256_maddubs_epi16(pairs, toV)),
            uvBias),
        8);
    const __m256i words = _mm256_or_si256(y, _mm256_shuffle_epi8(uv, uvPlaces));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(yuy2 + x * 2),
                        _mm256_permute4x64_epi64(words, 0xd8));
  }
  return x;
}
#endif

}  // namespace

// Chroma rounds up: width 5 gives 40 bytes of Y and 24 each of U and V.
Yuy2Converter::Yuy2Converter(int width)
    : mWidth(std::max(width, 0)),
      mY(size_t(mWidth) * kRows),
      mU(size_t((mWidth + 1) / 2) * kRows),
      mV(mU.size()) {}

void Yuy2Converter::convert(const uint8_t* bgra, std::ptrdiff_t bgraBytesPerRow, uint8_t* yuy2,
                            std::ptrdiff_t yuy2BytesPerRow, int width, int height) {
  if (width <= 0 || width > mWidth) return;
#if LV_YUY2_X86
  if (cpuLevel() >= CpuLevel::avx2) {
    for (int row = 0; row < height; ++row) {
      const uint8_t* in = bgra + row * bgraBytesPerRow;
      uint8_t* out = yuy2 + row * yuy2BytesPerRow;
      const int done = convertRowAvx2(in, out, width);
      if (done < width)
        convertRows(in + done * 4, bgraBytesPerRow, out + done * 2, 0, width - done, 1);
    }
    return;
  }
#endif
  convertRows(bgra, bgraBytesPerRow, yuy2, yuy2BytesPerRow, width, height);
}

void Yuy2Converter::convertRows(const uint8_t* bgra, std::ptrdiff_t bgraBytesPerRow, uint8_t* yuy2,
                                std::ptrdiff_t yuy2BytesPerRow, int width, int height) {
  const int half = (width + 1) / 2;
  for (int row = 0; row < height; row += kRows) {
    const int rows = std::min(kRows, height - row);
    libyuv::ARGBToI422(bgra + row * bgraBytesPerRow, int(bgraBytesPerRow), mY.data(), width,
                       mU.data(), half, mV.data(), half, width, rows);
    libyuv::I422ToYUY2(mY.data(), width, mU.data(), half, mV.data(), half,
                       yuy2 + row * yuy2BytesPerRow, int(yuy2BytesPerRow), width, rows);
  }
}

}  // namespace lv::platform
