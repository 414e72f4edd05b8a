// The blocks of a volume already taken, as disjoint half-open spans, and the
// first-fit search for room among them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <optional>

namespace refsdig::mkimage {

class IntervalSet {
 public:
  [[nodiscard]] bool Overlaps(std::uint64_t start, std::uint64_t end) const {
    auto it = spans_.upper_bound(start);
    if (it != spans_.begin() && std::prev(it)->second > start) return true;
    return it != spans_.end() && it->first < end;
  }
  void Insert(std::uint64_t start, std::uint64_t end) {
    if (start >= end) return;
    auto it = spans_.upper_bound(start);
    if (it != spans_.begin() && std::prev(it)->second >= start) {
      --it;
      start = it->first;
      end = std::max(end, it->second);
      it = spans_.erase(it);
    }
    while (it != spans_.end() && it->first <= end) {
      end = std::max(end, it->second);
      it = spans_.erase(it);
    }
    spans_.emplace(start, end);
  }
  // The first start at or after `from` of `count` free blocks ending by `limit`.
  [[nodiscard]] std::optional<std::uint64_t> FirstFit(std::uint64_t from, std::uint64_t count,
                                                      std::uint64_t limit) const {
    constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t pos = from;
    auto it = spans_.upper_bound(pos);
    if (it != spans_.begin() && std::prev(it)->second > pos) pos = std::prev(it)->second;
    while (it != spans_.end() && count <= kNoLimit - pos && it->first < pos + count) {
      pos = std::max(pos, it->second);
      ++it;
    }
    if (pos > limit || count > limit - pos) return std::nullopt;
    return pos;
  }

 private:
  std::map<std::uint64_t, std::uint64_t> spans_;
};

}  // namespace refsdig::mkimage
