// A growable array kept in fixed pages: it grows without moving what it
// holds (no copy, and no second buffer beside the first while it grows),
// and an index far past the last one used costs only the table of pages.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <vector>

namespace refsdig {

template <class T>
class PagedArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  static constexpr std::size_t kPageEntries = 4096;

  // The entry at `index`; none when its page was never made.
  [[nodiscard]] const T* Find(std::size_t index) const {
    const std::size_t page = index / kPageEntries;
    if (page >= pages_.size() || !pages_[page]) return nullptr;
    return &pages_[page][index % kPageEntries];
  }

  // The entry at `index`, its page made (every entry value-initialised)
  // when it is the first there. The caller bounds `index`: the table of
  // pages grows to it. Throws std::bad_alloc as the containers do; nothing
  // changes then.
  T& Make(std::size_t index) {
    const std::size_t page = index / kPageEntries;
    if (page >= pages_.size()) pages_.resize(page + 1);
    if (!pages_[page]) pages_[page] = std::make_unique<T[]>(kPageEntries);
    return pages_[page][index % kPageEntries];
  }

  // An entry Make has returned before.
  T& operator[](std::size_t index) { return pages_[index / kPageEntries][index % kPageEntries]; }
  const T& operator[](std::size_t index) const {
    return pages_[index / kPageEntries][index % kPageEntries];
  }

  void Clear() noexcept {
    pages_.clear();
    pages_.shrink_to_fit();
  }

 private:
  std::vector<std::unique_ptr<T[]>> pages_;
};

}  // namespace refsdig
