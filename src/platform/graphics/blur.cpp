// The Gaussian blur, in its own file so that it is always built optimised: it is the bulk of
// the idle picture's cost.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/graphics/cpu.h"
#include "platform/graphics/filters.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace lv::platform {
namespace {

// Kernel weights in fixed point with kOne as 1.0, adding up to exactly kOne: a uniform picture
// stays exactly as it was. Eight bits keep the weighted sum of 8-bit values within 16 bits.
constexpr int kOne = 256;

std::vector<uint16_t> gaussianKernel(double sigma, int halfWidth) {
  std::vector<double> exact(size_t(2 * halfWidth + 1));
  double total = 0;
  for (int i = -halfWidth; i <= halfWidth; ++i) {
    exact[size_t(i + halfWidth)] = std::exp(-(double(i) * i) / (2 * sigma * sigma));
    total += exact[size_t(i + halfWidth)];
  }
  std::vector<uint16_t> kernel(exact.size());
  int sum = 0;
  for (size_t i = 0; i < exact.size(); ++i) {
    kernel[i] = uint16_t(std::lround(exact[i] / total * kOne));
    sum += kernel[i];
  }
  kernel[size_t(halfWidth)] = uint16_t(kernel[size_t(halfWidth)] + (kOne - sum));
  return kernel;
}

// out[i] = sum over taps k of kernel[k] * rows[k][i], rounded back to 8 bits. With the rows of a
// vertical pass, or shifted views of one padded row for a horizontal pass. Each block of 32
// values keeps its sums in registers across all taps.
using Bytes16 = uint8_t __attribute__((vector_size(16)));
using Words16 = uint16_t __attribute__((vector_size(32)));

__attribute__((always_inline)) inline Words16 widen(const uint8_t* bytes) {
  Bytes16 loaded;
  std::memcpy(&loaded, bytes, sizeof loaded);
  return __builtin_convertvector(loaded, Words16);
}

__attribute__((always_inline)) inline void narrow(Words16 sum, uint8_t* out) {
  const Bytes16 rounded = __builtin_convertvector((sum + uint16_t(kOne / 2)) >> 8, Bytes16);
  std::memcpy(out, &rounded, sizeof rounded);
}

__attribute__((always_inline)) inline void weightedSumBody(const uint8_t* const* rows,
                                                           const uint16_t* kernel, int taps,
                                                           size_t length, uint8_t* out) {
  size_t i = 0;
  for (; i + 32 <= length; i += 32) {
    Words16 low = {};
    Words16 high = {};
    for (int k = 0; k < taps; ++k) {
      const uint8_t* row = rows[k] + i;
      const uint16_t w = kernel[k];
      low += widen(row) * w;
      high += widen(row + 16) * w;
    }
    narrow(low, out + i);
    narrow(high, out + i + 16);
  }
  for (; i < length; ++i) {
    unsigned sum = 0;
    for (int k = 0; k < taps; ++k) sum += unsigned(kernel[k]) * rows[k][i];
    out[i] = uint8_t((sum + kOne / 2) >> 8);
  }
}

void weightedSumPlain(const uint8_t* const* rows, const uint16_t* kernel, int taps, size_t length,
                      uint8_t* out) {
  for (size_t i = 0; i < length; ++i) {
    unsigned sum = 0;
    for (int k = 0; k < taps; ++k) sum += unsigned(kernel[k]) * rows[k][i];
    out[i] = uint8_t((sum + kOne / 2) >> 8);
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
// Two taps at a time: the bytes of rows k and k + 1 interleaved and multiplied by their weights
// in one step (pmaddubsw). Needs weights of at most 127 whose pairs add up to at most 128, so
// that no pair's sum of 8-bit values overflows a signed 16-bit lane; the sums of all pairs then
// add up, modulo 2^16, to at most 255 x 256 as unsigned values.
__attribute__((target("avx2"))) void weightedSumAvx2(const uint8_t* const* rows,
                                                     const uint16_t* kernel, int taps,
                                                     size_t length, uint8_t* out) {
  const int pairs = (taps + 1) / 2;
  __m256i weights[64];
  const uint8_t* first[64];
  const uint8_t* second[64];
  for (int p = 0; p < pairs; ++p) {
    const int k = 2 * p;
    const bool single = k + 1 >= taps;
    first[p] = rows[k];
    second[p] = single ? rows[k] : rows[k + 1];
    const int w0 = kernel[k], w1 = single ? 0 : kernel[k + 1];
    weights[p] = _mm256_set1_epi16(int16_t(w0 | (w1 << 8)));
  }
  const __m256i half = _mm256_set1_epi16(kOne / 2);
  size_t i = 0;
  for (; i + 32 <= length; i += 32) {
    __m256i low = _mm256_setzero_si256();
    __m256i high = _mm256_setzero_si256();
    for (int p = 0; p < pairs; ++p) {
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first[p] + i));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(second[p] + i));
      low = _mm256_add_epi16(low, _mm256_maddubs_epi16(_mm256_unpacklo_epi8(a, b), weights[p]));
      high = _mm256_add_epi16(high, _mm256_maddubs_epi16(_mm256_unpackhi_epi8(a, b), weights[p]));
    }
    low = _mm256_srli_epi16(_mm256_add_epi16(low, half), 8);
    high = _mm256_srli_epi16(_mm256_add_epi16(high, half), 8);
    // Unpacking and packing both work within 128-bit lanes: the bytes come back in order.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_packus_epi16(low, high));
  }
  for (; i < length; ++i) {
    unsigned sum = 0;
    for (int k = 0; k < taps; ++k) sum += unsigned(kernel[k]) * rows[k][i];
    out[i] = uint8_t((sum + kOne / 2) >> 8);
  }
}

bool pairsFitBytes(const std::vector<uint16_t>& kernel) {
  if (kernel.size() > 127) return false;
  for (size_t k = 0; k < kernel.size(); k += 2) {
    const unsigned pair = kernel[k] + (k + 1 < kernel.size() ? kernel[k + 1] : 0u);
    if (kernel[k] > 127 || pair > 128) return false;
  }
  return true;
}
#endif

// Chosen per kernel and CPU level at run time. (No ifunc resolver: those run before a
// sanitizer's runtime is ready.)
class WeightedSum {
 public:
  explicit WeightedSum(const std::vector<uint16_t>& kernel) : mKernel(kernel), mLevel(cpuLevel()) {
#if defined(__x86_64__) && defined(__GNUC__)
    mPaired = mLevel >= CpuLevel::avx2 && pairsFitBytes(kernel);
#endif
  }
  void operator()(const uint8_t* const* rows, size_t length, uint8_t* out) const {
#if defined(__x86_64__) && defined(__GNUC__)
    if (mPaired) return weightedSumAvx2(rows, mKernel.data(), int(mKernel.size()), length, out);
#endif
    if (mLevel == CpuLevel::plain) {
      return weightedSumPlain(rows, mKernel.data(), int(mKernel.size()), length, out);
    }
    weightedSumBody(rows, mKernel.data(), int(mKernel.size()), length, out);
  }

 private:
  const std::vector<uint16_t>& mKernel;
  const CpuLevel mLevel;
  bool mPaired = false;
};

}  // namespace

Image gaussianBlur(const Image& image, double radius) {
  if (image.isNull()) return image;
  const int width = image.width();
  const int height = image.height();
  const int halfWidth = int(std::ceil(3 * radius));
  if (halfWidth <= 0 || width <= 0 || height <= 0) {
    return Image::copyOf(image.pixels(), width, height, image.bytesPerRow())
        .placedAt(image.extent().origin);
  }
  const std::vector<uint16_t> kernel = gaussianKernel(radius, halfWidth);
  const int taps = int(kernel.size());
  const size_t rowBytes = size_t(width) * 4;
  std::vector<const uint8_t*> rows(kernel.size());
  const WeightedSum weightedSum(kernel);

  // Horizontal pass, each row padded with copies of its edge pixels.
  std::unique_ptr<uint8_t[]> across(new uint8_t[rowBytes * size_t(height)]);
  std::vector<uint8_t> padded(size_t(width + 2 * halfWidth) * 4);
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = image.row(y);
    for (int i = 0; i < halfWidth; ++i) {
      std::memcpy(padded.data() + size_t(i) * 4, row, 4);
      std::memcpy(padded.data() + size_t(halfWidth + width + i) * 4, row + rowBytes - 4, 4);
    }
    std::memcpy(padded.data() + size_t(halfWidth) * 4, row, rowBytes);
    for (int k = 0; k < taps; ++k) rows[size_t(k)] = padded.data() + size_t(k) * 4;
    weightedSum(rows.data(), rowBytes, across.get() + rowBytes * size_t(y));
  }

  // Vertical pass, rows beyond the edges clamped to the edge rows.
  std::shared_ptr<uint8_t[]> result(new uint8_t[rowBytes * size_t(height)]);
  for (int y = 0; y < height; ++y) {
    for (int k = 0; k < taps; ++k) {
      const int source = std::clamp(y + k - halfWidth, 0, height - 1);
      rows[size_t(k)] = across.get() + rowBytes * size_t(source);
    }
    weightedSum(rows.data(), rowBytes, result.get() + rowBytes * size_t(y));
  }
  return Image(width, height, std::ptrdiff_t(rowBytes), std::move(result), image.extent().origin);
}

}  // namespace lv::platform
