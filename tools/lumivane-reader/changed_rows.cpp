#include "changed_rows.h"

#include <algorithm>
#include <cstring>

namespace lv::reader {

std::optional<RowSpan> unite(std::optional<RowSpan> a, std::optional<RowSpan> b) {
  if (!a || !b) return std::nullopt;
  if (a->empty()) return b;
  if (b->empty()) return a;
  return RowSpan{std::min(a->top, b->top), std::max(a->bottom, b->bottom)};
}

uint64_t PictureHistory::add(std::optional<RowSpan> changed) {
  if (changed && !changed->empty() && changed->bottom > mHeight) changed.reset();
  ++mNewest;
  mChanges[mNewest % kDepth] = changed;
  return mNewest;
}

RowSpan PictureHistory::rowsToBring(uint64_t held, uint64_t wanted) const {
  const RowSpan whole{0, mHeight};
  if (held == wanted) return {};
  if (held == 0 || held > wanted || wanted > mNewest || mNewest - held > kDepth) return whole;
  std::optional<RowSpan> rows = RowSpan{};
  for (uint64_t picture = held + 1; picture <= wanted && rows; ++picture) {
    rows = unite(rows, mChanges[picture % kDepth]);
  }
  return rows.value_or(whole);
}

void copyRows(uint8_t* to, const uint8_t* from, size_t bytesPerRow, RowSpan rows) {
  if (rows.empty()) return;
  const size_t at = size_t(rows.top) * bytesPerRow;
  std::memcpy(to + at, from + at, size_t(rows.bottom - rows.top) * bytesPerRow);
}

}  // namespace lv::reader
