#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace lv::reader {

// The rows [top, bottom) of a frame; empty when top >= bottom.
struct RowSpan {
  uint32_t top = 0;
  uint32_t bottom = 0;
  bool empty() const { return top >= bottom; }
  bool operator==(const RowSpan&) const = default;
};

// The smallest span holding both; nothing (not known: the whole frame) when either is.
std::optional<RowSpan> unite(std::optional<RowSpan> a, std::optional<RowSpan> b);

// The pictures a camera has shown, numbered from 1, each with the rows it changed since the one
// before where that is known. Memory that still holds an older picture (a buffer a consumer
// gave back) is brought up to date with only the rows changed since.
class PictureHistory {
 public:
  explicit PictureHistory(uint32_t height) : mHeight(height) {}

  // Numbers a new picture; `changed` holds all it changed since the newest before it, nothing
  // when that is not known. Rows past the frame's height make it not known.
  uint64_t add(std::optional<RowSpan> changed);
  uint64_t newest() const { return mNewest; }
  // The rows to write into memory holding picture `held` (0: nothing known) to make it hold
  // picture `wanted`: every row where the history does not reach back that far.
  RowSpan rowsToBring(uint64_t held, uint64_t wanted) const;

  static constexpr size_t kDepth = 16;

 private:
  const uint32_t mHeight;
  uint64_t mNewest = 0;
  std::array<std::optional<RowSpan>, kDepth> mChanges{};  // picture n's at n % kDepth
};

// Copies the rows `rows` of a frame of packed rows `bytesPerRow` long.
void copyRows(uint8_t* to, const uint8_t* from, size_t bytesPerRow, RowSpan rows);

}  // namespace lv::reader
