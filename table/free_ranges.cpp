/*
 * Shrinks, drops or splits at most one free range per call, editing the list in place.
 */
#include "table/free_ranges.h"

namespace refsdig {

void CarveRange(FreeRanges& ranges, std::uint64_t start, std::uint64_t length) {
  // An entry whose end wraps lies nowhere.
  if (length > UINT64_MAX - start) return;
  const std::uint64_t end = start + length;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // Copied, because the append below still needs `s` after its slot has been erased or changed.
    auto [s, t] = ranges[i];
    if (s == start) {
      if (end < t)
        ranges[i].first = end;
      else
        ranges.erase(ranges.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
    // Carving 16 bytes at 48 from [32, 96) leaves [64, 96) in this slot and appends [32, 48).
    if (s < start && t >= end) {
      if (end == t)
        ranges.erase(ranges.begin() + static_cast<std::ptrdiff_t>(i));
      else
        ranges[i].first = end;
      ranges.emplace_back(s, start);
      return;
    }
  }
}

}  // namespace refsdig
