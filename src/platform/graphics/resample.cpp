#include "platform/graphics/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

#include "platform/graphics/cpu.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define LV_RESAMPLE_X86 1
#endif

namespace lv::platform {
namespace {

// Weights are fixed point with kOne as 1.0 and add up to exactly kOne for every output
// position, so that a uniform area keeps its exact value.
constexpr int kOne = 256;

// How the output positions along one axis draw on the source: output o blends count[o] source
// positions from first[o], with the weights at o * stride. The stride may exceed the count;
// the spare weights are 0.
struct Axis {
  int stride = 0;
  std::vector<int> first;
  std::vector<int> count;
  std::vector<int16_t> weights;
};

// Area averaging where the picture shrinks, linear interpolation where it grows.
std::vector<double> exactWeights(int o, int sourceSize, double scale, int& first) {
  if (scale > 1.0) {
    const double begin = o * scale;
    const double end = std::min(double(sourceSize), (o + 1) * scale);
    first = std::min(sourceSize - 1, int(std::floor(begin)));
    const int last = std::max(first, std::min(sourceSize - 1, int(std::ceil(end)) - 1));
    std::vector<double> weights;
    for (int i = first; i <= last; ++i) {
      weights.push_back(std::max(0.0, std::min(end, double(i + 1)) - std::max(begin, double(i))));
    }
    return weights;
  }
  if (scale < 1.0) {
    const double centre = (o + 0.5) * scale - 0.5;
    const int left = int(std::floor(centre));
    if (left < 0) {
      first = 0;
      return {1.0};
    }
    if (left >= sourceSize - 1) {
      first = sourceSize - 1;
      return {1.0};
    }
    first = left;
    return {1.0 - (centre - left), centre - left};
  }
  first = o;
  return {1.0};
}

Axis planAxis(int sourceSize, int outputSize, bool evenStride) {
  const double scale = double(sourceSize) / double(outputSize);
  std::vector<std::vector<double>> exact(static_cast<size_t>(outputSize));
  Axis axis;
  axis.first.resize(size_t(outputSize));
  axis.count.resize(size_t(outputSize));
  for (int o = 0; o < outputSize; ++o) {
    exact[size_t(o)] = exactWeights(o, sourceSize, scale, axis.first[size_t(o)]);
    axis.count[size_t(o)] = int(exact[size_t(o)].size());
    axis.stride = std::max(axis.stride, axis.count[size_t(o)]);
  }
  if (evenStride) axis.stride += axis.stride % 2;
  axis.weights.assign(size_t(outputSize) * size_t(axis.stride), 0);
  for (int o = 0; o < outputSize; ++o) {
    const std::vector<double>& weights = exact[size_t(o)];
    double total = 0;
    for (double w : weights) total += w;
    int16_t* out = axis.weights.data() + size_t(o) * size_t(axis.stride);
    int sum = 0;
    size_t largest = 0;
    for (size_t k = 0; k < weights.size(); ++k) {
      out[k] = int16_t(std::lround(weights[k] / total * kOne));
      sum += out[k];
      if (out[k] > out[largest]) largest = k;
    }
    out[largest] = int16_t(out[largest] + (kOne - sum));
  }
  return axis;
}

// Vertical step: `count` source rows blended into one row of 16-bit values, 128 x the 8-bit
// value (at most 32640, so that the horizontal step may use signed 16-bit arithmetic).
// One pass for the common counts (up to six rows: every shrink down to a fifth), the general
// loop otherwise. Exact either way: the weights add up to kOne, so the sum fits 16 bits.
template <int kCount>
__attribute__((always_inline)) inline void blendRowsOf(const uint8_t* const* rows,
                                                       const int16_t* weights, size_t length,
                                                       uint16_t* out) {
  const uint8_t* r[kCount];
  uint16_t w[kCount];
  for (int k = 0; k < kCount; ++k) {
    r[k] = rows[k];
    w[k] = uint16_t(weights[k]);
  }
  for (size_t i = 0; i < length; ++i) {
    uint16_t sum = uint16_t(w[0] * r[0][i]);
    for (int k = 1; k < kCount; ++k) sum = uint16_t(sum + w[k] * r[k][i]);
    out[i] = uint16_t(sum >> 1);
  }
}

// The general loop: row by row over the whole length. The plain path, and the reference the
// others are tested against.
void blendRowsPlain(const uint8_t* const* rows, const int16_t* weights, int count, size_t length,
                    uint16_t* out) {
  {
    const uint8_t* row = rows[0];
    const uint16_t w = uint16_t(weights[0]);
    for (size_t i = 0; i < length; ++i) out[i] = uint16_t(w * row[i]);
  }
  for (int k = 1; k < count; ++k) {
    const uint8_t* row = rows[k];
    const uint16_t w = uint16_t(weights[k]);
    for (size_t i = 0; i < length; ++i) out[i] = uint16_t(out[i] + w * row[i]);
  }
  for (size_t i = 0; i < length; ++i) out[i] = uint16_t(out[i] >> 1);
}

__attribute__((always_inline)) inline void blendRowsBody(const uint8_t* const* rows,
                                                         const int16_t* weights, int count,
                                                         size_t length, uint16_t* out) {
  switch (count) {
    case 1:
      return blendRowsOf<1>(rows, weights, length, out);
    case 2:
      return blendRowsOf<2>(rows, weights, length, out);
    case 3:
      return blendRowsOf<3>(rows, weights, length, out);
    case 4:
      return blendRowsOf<4>(rows, weights, length, out);
    case 5:
      return blendRowsOf<5>(rows, weights, length, out);
    case 6:
      return blendRowsOf<6>(rows, weights, length, out);
    default:
      return blendRowsPlain(rows, weights, count, length, out);
  }
}

#if LV_RESAMPLE_X86
// The vertical step of the AVX2 path, with 64 added to every value: (sum + 128) >> 1, which is
// the plain step's sum >> 1 plus 64 (the sum is at most 65280, so pavgw's 17 bits hold it).
// Since every column's weights add up to kOne, the AVX2 horizontal step then finds its rounding
// term already in the sums (see blendColumnsAvx2Of). Sixteen bytes of each row make a register
// of sixteen 16-bit values. `ahead` are rows the next output row reads that this one does not,
// fetched into the cache at the pace this one is read: the display image is not in any cache.
// (No ifunc resolver: those run before a sanitizer's runtime is ready; the level comes from the
// dispatch point.)
struct RowsAhead {
  const uint8_t* rows[4] = {};
  int count = 0;
};

template <int kCount>
__attribute__((target("avx2"), always_inline)) inline void blendRowsAvx2Of(
    const uint8_t* const* rows, const int16_t* weights, int count, size_t length,
    const RowsAhead& ahead, uint16_t* out) {
  if constexpr (kCount > 0) count = kCount;
  constexpr int kMost = kCount > 0 ? kCount : 64;
  __m256i w[kMost];
  const uint8_t* r[kMost];
  for (int k = 0; k < count && k < kMost; ++k) {
    w[k] = _mm256_set1_epi16(weights[k]);
    r[k] = rows[k];
  }
  const __m256i half = _mm256_set1_epi16(127);
  const auto widened = [](const uint8_t* p) __attribute__((target("avx2"))) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  };
  size_t i = 0;
  for (; i + 32 <= length; i += 32) {
    if (i % 64 == 0) {
      for (int a = 0; a < ahead.count; ++a) _mm_prefetch(ahead.rows[a] + i, _MM_HINT_T0);
    }
    __m256i lo = _mm256_mullo_epi16(widened(r[0] + i), w[0]);
    __m256i hi = _mm256_mullo_epi16(widened(r[0] + i + 16), w[0]);
    for (int k = 1; k < count; ++k) {
      lo = _mm256_add_epi16(lo, _mm256_mullo_epi16(widened(r[k] + i), w[k]));
      hi = _mm256_add_epi16(hi, _mm256_mullo_epi16(widened(r[k] + i + 16), w[k]));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_avg_epu16(lo, half));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 16), _mm256_avg_epu16(hi, half));
  }
  for (; i < length; ++i) {
    uint16_t sum = 0;
    for (int k = 0; k < count; ++k) sum = uint16_t(sum + uint16_t(weights[k]) * rows[k][i]);
    out[i] = uint16_t((sum + 128) >> 1);
  }
}

__attribute__((target("avx2"))) void blendRowsAvx2(const uint8_t* const* rows,
                                                   const int16_t* weights, int count, size_t length,
                                                   const RowsAhead& ahead, uint16_t* out) {
  switch (count) {
    case 1:
      return blendRowsAvx2Of<1>(rows, weights, count, length, ahead, out);
    case 2:
      return blendRowsAvx2Of<2>(rows, weights, count, length, ahead, out);
    case 3:
      return blendRowsAvx2Of<3>(rows, weights, count, length, ahead, out);
    case 4:
      return blendRowsAvx2Of<4>(rows, weights, count, length, ahead, out);
    default:
      if (count <= 64) return blendRowsAvx2Of<0>(rows, weights, count, length, ahead, out);
      // Taller than any register file: no faster than the loop row by row.
      blendRowsPlain(rows, weights, count, length, out);
      for (size_t i = 0; i < length; ++i) out[i] = uint16_t(out[i] + 64);
  }
}
#endif

// The plain and SSE2 paths (AVX2 has its own, above).
void blendRows(CpuLevel level, const uint8_t* const* rows, const int16_t* weights, int count,
               size_t length, uint16_t* out) {
  if (level == CpuLevel::plain) return blendRowsPlain(rows, weights, count, length, out);
  blendRowsBody(rows, weights, count, length, out);
}

// Horizontal step: output pixels [x0, x1) of one row from the blended row, whose pixel 0 is
// source column sx0 and which has `stride` spare pixels at its end (read by taps of weight 0).
// Output pixel x0 goes to out[0]. With an ignored source alpha the fourth byte is set to 255.
struct Columns {
  const Axis& axis;
  int sx0;
  const uint16_t* blended;
  const uint16_t* input(int x) const { return blended + size_t(axis.first[size_t(x)] - sx0) * 4; }
};

void blendColumnsPlain(const Columns& columns, int x0, int x1, bool opaque, uint8_t* out) {
  const int stride = columns.axis.stride;
  for (int x = x0; x < x1; ++x, out += 4) {
    const int16_t* weights = columns.axis.weights.data() + size_t(x) * size_t(stride);
    const uint16_t* in = columns.input(x);
    for (int c = 0; c < 4; ++c) {
      int sum = 0;
      for (int k = 0; k < stride; ++k) sum += weights[k] * in[k * 4 + c];
      out[c] = uint8_t(std::min(255, (sum + (1 << 14)) >> 15));
    }
    if (opaque) out[3] = 255;
  }
}

#if LV_RESAMPLE_X86
// The weights of one pair of taps (k, k + 1) as (wk, wk+1) repeated over a register.
struct PairWeight {
  __m128i value;
};

std::vector<PairWeight> pairWeights(const Axis& columns) {
  std::vector<PairWeight> pairs;
  pairs.reserve(columns.weights.size() / 2);
  for (size_t i = 0; i + 1 < columns.weights.size(); i += 2) {
    pairs.push_back(PairWeight{_mm_set1_epi32(int(uint16_t(columns.weights[i])) |
                                              (int(uint16_t(columns.weights[i + 1])) << 16))});
  }
  return pairs;
}

template <int kPairs>
inline __m128i blendPixel(const uint16_t* in, const PairWeight* weights, int pairs) {
  if constexpr (kPairs > 0) pairs = kPairs;
  __m128i sum = _mm_setzero_si128();
  for (int p = 0; p < pairs; ++p) {
    // Pixels 2p and 2p + 1 channel by channel (a0 b0 a1 b1 a2 b2 a3 b3), times (wa wb ...).
    const __m128i pair = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + p * 8));
    const __m128i interleaved = _mm_unpacklo_epi16(pair, _mm_srli_si128(pair, 8));
    sum = _mm_add_epi32(sum, _mm_madd_epi16(interleaved, weights[p].value));
  }
  return _mm_srai_epi32(_mm_add_epi32(sum, _mm_set1_epi32(1 << 14)), 15);
}

template <int kPairs>
void blendColumnsSse2Of(const Columns& columns, const PairWeight* weights, int x0, int x1,
                        bool opaque, uint8_t* out) {
  const int pairs = columns.axis.stride / 2;
  auto weightsOf = [&](int x) { return weights + size_t(x) * size_t(pairs); };
  const __m128i alpha = _mm_set1_epi32(opaque ? int(0xFF000000u) : 0);
  int x = x0;
  for (; x + 4 <= x1; x += 4, out += 16) {
    const __m128i a = blendPixel<kPairs>(columns.input(x), weightsOf(x), pairs);
    const __m128i b = blendPixel<kPairs>(columns.input(x + 1), weightsOf(x + 1), pairs);
    const __m128i c = blendPixel<kPairs>(columns.input(x + 2), weightsOf(x + 2), pairs);
    const __m128i d = blendPixel<kPairs>(columns.input(x + 3), weightsOf(x + 3), pairs);
    const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_or_si128(packed, alpha));
  }
  for (; x < x1; ++x, out += 4) {
    const __m128i a = blendPixel<kPairs>(columns.input(x), weightsOf(x), pairs);
    const int pixel =
        _mm_cvtsi128_si32(_mm_or_si128(_mm_packus_epi16(_mm_packs_epi32(a, a), a), alpha));
    std::memcpy(out, &pixel, 4);
  }
}

// The AVX2 horizontal step works on the vertical step's values with 64 added (v + 64) and on
// doubled weights: since a column's weights add up to kOne, sum(2 w (v + 64)) is
// 2 (sum(w v) + (1 << 14)), whose bits from 16 on are the rounded result of the plain step,
// read with one shift and no addition (the largest sum, 512 x 32704, fits 31 bits).
//
// The columns' taps and weights repeat after a period (three source columns to two output
// columns at 1920 to 1280): the kernel reads per group of eight output columns one small entry
// of the period's table, which stays in the first-level cache, instead of a table as wide as the
// row. Where no short period holds, the period is the whole row.
struct Avx2Columns {
  int period = 0;        // output columns (a multiple of 8)
  int sourcePeriod = 0;  // source columns the pattern moves on by each period
  int pairs = 0;         // pairs of taps per output column
  // One register's worth.
  struct alignas(32) Block {
    int32_t values[8];
  };
  // Per group of eight output columns in the first period: the first source columns of its
  // columns j, then per column j < 4 and pair of taps, the doubled weights of columns j and
  // j + 4, one in each lane.
  std::vector<Block> groups;
  // Per output column and pair of taps, the doubled weights (one lane's worth of a block): for
  // columns outside whole groups.
  std::vector<int32_t> single;
  size_t entrySize() const { return 1 + 4 * size_t(pairs); }
};

// The doubled weights of taps 2p and 2p + 1 of output column x, as the pair of 16-bit values
// that is repeated over a lane.
int32_t doubledPair(const Axis& columns, int x, int p) {
  const int16_t* w = columns.weights.data() + size_t(x) * size_t(columns.stride) + size_t(p) * 2;
  return int32_t(uint32_t(uint16_t(w[0] * 2)) | (uint32_t(uint16_t(w[1] * 2)) << 16));
}

// The shortest period of whole groups that the columns' plan repeats after exactly, or 0.
int periodOf(const Axis& columns, int sourceWidth, int width, int& sourcePeriod) {
  const int common = std::gcd(sourceWidth, width);
  const int outputs = width / common, sources = sourceWidth / common;
  const int period = outputs * 8 / std::gcd(outputs, 8);
  if (period > 256 || period >= width) return 0;
  sourcePeriod = sources * (period / outputs);
  const size_t stride = size_t(columns.stride);
  for (int x = period; x < width; ++x) {
    if (columns.first[size_t(x)] != columns.first[size_t(x - period)] + sourcePeriod) return 0;
    if (!std::equal(columns.weights.begin() + ptrdiff_t(size_t(x) * stride),
                    columns.weights.begin() + ptrdiff_t(size_t(x + 1) * stride),
                    columns.weights.begin() + ptrdiff_t(size_t(x - period) * stride))) {
      return 0;
    }
  }
  return period;
}

Avx2Columns planAvx2Columns(const Axis& columns, int sourceWidth, int width) {
  Avx2Columns plan;
  plan.pairs = columns.stride / 2;
  plan.period = periodOf(columns, sourceWidth, width, plan.sourcePeriod);
  if (plan.period == 0) {
    plan.period = (width + 7) & ~7;
    plan.sourcePeriod = 0;
  }
  const int groups = plan.period / 8;
  plan.groups.resize(size_t(groups) * plan.entrySize());
  for (int g = 0; g < groups; ++g) {
    Avx2Columns::Block* entry = plan.groups.data() + size_t(g) * plan.entrySize();
    // Columns past the last are never read as a group; they get its values.
    const auto column = [&](int j) { return std::min(g * 8 + j, width - 1); };
    for (int j = 0; j < 8; ++j) entry[0].values[j] = columns.first[size_t(column(j))];
    for (int j = 0; j < 4; ++j) {
      for (int p = 0; p < plan.pairs; ++p) {
        Avx2Columns::Block& lanes = entry[1 + size_t(j * plan.pairs + p)];
        for (int i = 0; i < 4; ++i) {
          lanes.values[i] = doubledPair(columns, column(j), p);
          lanes.values[4 + i] = doubledPair(columns, column(j + 4), p);
        }
      }
    }
  }
  plan.single.resize(size_t(width) * size_t(plan.pairs));
  for (int x = 0; x < width; ++x) {
    for (int p = 0; p < plan.pairs; ++p) {
      plan.single[size_t(x) * size_t(plan.pairs) + size_t(p)] = doubledPair(columns, x, p);
    }
  }
  return plan;
}

// The result bytes of one output column's sums (result in the high half of each).
__attribute__((target("avx2"), always_inline)) inline uint32_t resultOf(__m128i sums) {
  const __m128i words = _mm_packus_epi32(_mm_srli_epi32(sums, 16), _mm_setzero_si128());
  return uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(words, words)));
}

// Output columns [x0, x1) one at a time.
template <int kPairs>
__attribute__((target("avx2"), always_inline)) inline void blendSinglesAvx2(
    const Axis& axis, const Avx2Columns& plan, const uint16_t* blended, int sx0, int x0, int x1,
    uint32_t alpha, uint8_t* out) {
  const int pairs = kPairs > 0 ? kPairs : plan.pairs;
  const __m128i interleave = _mm_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  for (int x = x0; x < x1; ++x, out += 4) {
    const uint16_t* in = blended + size_t(axis.first[size_t(x)] - sx0) * 4;
    const int32_t* weights = plan.single.data() + size_t(x) * size_t(pairs);
    __m128i sum = _mm_setzero_si128();
    for (int p = 0; p < pairs; ++p) {
      const __m128i two = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + p * 8));
      sum = _mm_add_epi32(
          sum, _mm_madd_epi16(_mm_shuffle_epi8(two, interleave), _mm_set1_epi32(weights[p])));
    }
    const uint32_t pixel = resultOf(sum) | alpha;
    std::memcpy(out, &pixel, 4);
  }
}

// Eight output columns from the blended row: column j from source column first[j] on, which
// lies at base + first[j] * 8 bytes. Columns j and j + 4 side by side in the two lanes, so that
// packing (which works within lanes) leaves them in order.
template <int kPairs>
__attribute__((target("avx2"), always_inline)) inline void blendGroupAvx2(const uint8_t* base,
                                                                          const int32_t* first,
                                                                          const __m256i* weights,
                                                                          int pairs, __m256i alpha,
                                                                          uint8_t* out) {
  if constexpr (kPairs > 0) pairs = kPairs;
  const __m256i interleave = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15,
                                              0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  __m256i sums[4];
  for (int j = 0; j < 4; ++j) {
    const uint8_t* a = base + ptrdiff_t(first[j]) * 8;
    const uint8_t* b = base + ptrdiff_t(first[j + 4]) * 8;
    __m256i sum = _mm256_setzero_si256();
    for (int p = 0; p < pairs; ++p) {
      const __m256i two = _mm256_inserti128_si256(
          _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + p * 16))),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + p * 16)), 1);
      sum = _mm256_add_epi32(
          sum, _mm256_madd_epi16(_mm256_shuffle_epi8(two, interleave), weights[j * pairs + p]));
    }
    sums[j] = _mm256_srli_epi32(sum, 16);
  }
  const __m256i bytes = _mm256_packus_epi16(_mm256_packus_epi32(sums[0], sums[1]),
                                            _mm256_packus_epi32(sums[2], sums[3]));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_or_si256(bytes, alpha));
}

// Output columns [x0, x1) of one row from the blended row, whose pixel 0 is source column sx0.
template <int kPairs>
__attribute__((target("avx2"))) void blendColumnsAvx2Of(const Axis& axis, const Avx2Columns& plan,
                                                        const uint16_t* blended, int sx0, int x0,
                                                        int x1, bool opaque, uint8_t* out) {
  const int pairs = kPairs > 0 ? kPairs : plan.pairs;
  const uint32_t alpha = opaque ? 0xFF000000u : 0;
  const int groupsFrom = std::min(x1, (x0 + 7) & ~7);
  const int groupsTo = std::max(groupsFrom, x1 & ~7);
  blendSinglesAvx2<kPairs>(axis, plan, blended, sx0, x0, groupsFrom, alpha, out);
  out += size_t(groupsFrom - x0) * 4;

  const __m256i alphas = _mm256_set1_epi32(int(alpha));
  const int groups = plan.period / 8;
  int inPeriod = (groupsFrom % plan.period) / 8;
  // Source column c of the current period is at base + c * 8 bytes (base may lie before the
  // blended row; no column read does).
  const ptrdiff_t periodBytes = ptrdiff_t(plan.sourcePeriod) * 8;
  const uint8_t* base = reinterpret_cast<const uint8_t*>(
      uintptr_t(blended) +
      uintptr_t(ptrdiff_t(groupsFrom / plan.period) * periodBytes - ptrdiff_t(sx0) * 8));
  const size_t entrySize = plan.entrySize();
  if (groups == 1) {
    // One group a period (3 : 2, 5 : 2, 3 : 1): its columns and weights stay in registers.
    const Avx2Columns::Block* entry = plan.groups.data();
    int32_t first[8];
    for (int j = 0; j < 8; ++j) first[j] = entry[0].values[j];
    constexpr int kMost = kPairs > 0 ? 4 * kPairs : 64;
    __m256i weights[kMost];
    const int count = std::min(kMost, 4 * pairs);
    for (int i = 0; i < count; ++i) {
      weights[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(entry + 1 + i));
    }
    if (kPairs > 0 || 4 * pairs <= kMost) {
      for (int x = groupsFrom; x < groupsTo; x += 8, out += 32, base += periodBytes) {
        blendGroupAvx2<kPairs>(base, first, weights, pairs, alphas, out);
      }
      return blendSinglesAvx2<kPairs>(axis, plan, blended, sx0, groupsTo, x1, alpha, out);
    }
  }
  const Avx2Columns::Block* entry = plan.groups.data() + size_t(inPeriod) * entrySize;
  for (int x = groupsFrom; x < groupsTo; x += 8, out += 32) {
    blendGroupAvx2<kPairs>(base, entry[0].values, reinterpret_cast<const __m256i*>(entry + 1),
                           pairs, alphas, out);
    entry += entrySize;
    if (++inPeriod == groups) {
      inPeriod = 0;
      entry = plan.groups.data();
      base += periodBytes;
    }
  }
  blendSinglesAvx2<kPairs>(axis, plan, blended, sx0, groupsTo, x1, alpha, out);
}

// Unrolled for the common tap counts: up to six taps cover every shrink down to a fifth.
template <template <int> class Kernel>
void withPairs(int pairs, auto&&... args) {
  switch (pairs) {
    case 1:
      return Kernel<1>::run(args...);
    case 2:
      return Kernel<2>::run(args...);
    case 3:
      return Kernel<3>::run(args...);
    default:
      return Kernel<0>::run(args...);
  }
}
template <int kPairs>
struct Sse2Kernel {
  static void run(const Columns& c, const PairWeight* w, int x0, int x1, bool o, uint8_t* out) {
    blendColumnsSse2Of<kPairs>(c, w, x0, x1, o, out);
  }
};
template <int kPairs>
struct Avx2Kernel {
  static void run(const Axis& a, const Avx2Columns& plan, const uint16_t* blended, int sx0, int x0,
                  int x1, bool o, uint8_t* out) {
    blendColumnsAvx2Of<kPairs>(a, plan, blended, sx0, x0, x1, o, out);
  }
};
#endif

}  // namespace

struct Resampler::Plan {
  bool identity = false;
  Axis columns;
  Axis rows;
#if LV_RESAMPLE_X86
  std::vector<PairWeight> pairs;
  Avx2Columns avx2;
#endif
  std::vector<uint16_t> blended;
  std::vector<const uint8_t*> sourceRows;
};

Resampler::Resampler(int sourceWidth, int sourceHeight, int width, int height)
    : mSourceWidth(sourceWidth),
      mSourceHeight(sourceHeight),
      mWidth(width),
      mHeight(height),
      mPlan(std::make_unique<Plan>()) {
  if (sourceWidth <= 0 || sourceHeight <= 0 || width <= 0 || height <= 0) return;
  if (width == sourceWidth && height == sourceHeight) {
    mPlan->identity = true;
    return;
  }
  mPlan->columns = planAxis(sourceWidth, width, true);
  mPlan->rows = planAxis(sourceHeight, height, false);
#if LV_RESAMPLE_X86
  mPlan->pairs = pairWeights(mPlan->columns);
  if (supportedCpuLevel() >= CpuLevel::avx2) {
    mPlan->avx2 = planAvx2Columns(mPlan->columns, sourceWidth, width);
  }
#endif
  // Spare pixels after the row, read by padding taps of weight 0.
  mPlan->blended.assign(size_t(sourceWidth) * 4 + size_t(mPlan->columns.stride) * 4 + 8, 0);
  mPlan->sourceRows.resize(size_t(mPlan->rows.stride));
}

Resampler::~Resampler() = default;

void Resampler::resampleRow(const PixelView& source, int y, int x0, int x1, uint8_t* out,
                            SourceAlpha alpha) {
  if (!source.pixels || x0 >= x1 || y < 0 || y >= mHeight) return;
  const bool opaque = alpha == SourceAlpha::ignored;
  Plan& plan = *mPlan;
  if (plan.identity) {
    const uint8_t* row = source.pixels + y * source.bytesPerRow + x0 * 4;
    const size_t bytes = size_t(x1 - x0) * 4;
    if (!opaque) {
      std::memcpy(out, row, bytes);
      return;
    }
    for (size_t i = 0; i < bytes; i += 4) {
      uint32_t pixel;
      std::memcpy(&pixel, row + i, 4);
      pixel |= 0xFF000000u;
      std::memcpy(out + i, &pixel, 4);
    }
    return;
  }

  const CpuLevel level = cpuLevel();
  // The source columns that output columns [x0, x1) draw on.
  const Axis& columns = plan.columns;
  const int sx0 = columns.first[size_t(x0)];
  const int sx1 = columns.first[size_t(x1 - 1)] + columns.count[size_t(x1 - 1)];
  const size_t length = size_t(sx1 - sx0) * 4;
  const int first = plan.rows.first[size_t(y)];
  const int count = plan.rows.count[size_t(y)];
  for (int k = 0; k < count; ++k) {
    plan.sourceRows[size_t(k)] = source.pixels + (first + k) * source.bytesPerRow + sx0 * 4;
  }
  const int16_t* rowWeights = plan.rows.weights.data() + size_t(y) * size_t(plan.rows.stride);
#if LV_RESAMPLE_X86
  if (level >= CpuLevel::avx2) {
    // The rows the next output row adds, fetched while these are read.
    RowsAhead ahead;
    if (y + 1 < mHeight) {
      const int nextFirst = plan.rows.first[size_t(y) + 1];
      const int nextEnd = nextFirst + plan.rows.count[size_t(y) + 1];
      for (int row = std::max(first + count, nextFirst); row < nextEnd && ahead.count < 4; ++row) {
        ahead.rows[ahead.count++] = source.pixels + row * source.bytesPerRow + sx0 * 4;
      }
    }
    blendRowsAvx2(plan.sourceRows.data(), rowWeights, count, length, ahead, plan.blended.data());
    return withPairs<Avx2Kernel>(columns.stride / 2, columns, plan.avx2, plan.blended.data(), sx0,
                                 x0, x1, opaque, out);
  }
#endif
  blendRows(level, plan.sourceRows.data(), rowWeights, count, length, plan.blended.data());
  const Columns blended{columns, sx0, plan.blended.data()};
#if LV_RESAMPLE_X86
  if (level >= CpuLevel::sse2) {
    return withPairs<Sse2Kernel>(columns.stride / 2, blended, plan.pairs.data(), x0, x1, opaque,
                                 out);
  }
#endif
  blendColumnsPlain(blended, x0, x1, opaque, out);
}

void resamplePixels(const PixelView& source, int width, int height,
                    const MutablePixelView& destination, int offsetX, int offsetY,
                    SourceAlpha alpha) {
  if (!source.pixels || source.width <= 0 || source.height <= 0 || width <= 0 || height <= 0) {
    return;
  }
  // The output columns and rows that land inside the destination.
  const int x0 = std::max(0, -offsetX);
  const int x1 = std::min(width, destination.width - offsetX);
  const int y0 = std::max(0, -offsetY);
  const int y1 = std::min(height, destination.height - offsetY);
  if (x0 >= x1 || y0 >= y1) return;

  Resampler resampler(source.width, source.height, width, height);
  for (int y = y0; y < y1; ++y) {
    uint8_t* out =
        destination.pixels + (y + offsetY) * destination.bytesPerRow + (x0 + offsetX) * 4;
    resampler.resampleRow(source, y, x0, x1, out, alpha);
  }
}

}  // namespace lv::platform
