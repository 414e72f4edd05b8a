// A small value for each of the block numbers a search has met, in one
// open-addressed table: a probe or two a lookup, where a tree spends a
// node of 40 or 48 bytes and a chain of misses for every block. Block
// numbers come from disk, so they are hashed with a seed of the table's
// own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace refsdig {

class BlockMap {
 public:
  BlockMap() noexcept;

  // The value of `block`; none when it was never made.
  [[nodiscard]] const std::uint32_t* Find(std::uint64_t block) const noexcept;
  // The value of `block`, made 0 when it is new; valid until the next
  // Make or Clear. Throws std::bad_alloc as the containers do; the map is
  // unchanged then.
  std::uint32_t& Make(std::uint64_t block);

  [[nodiscard]] std::size_t size() const { return used_; }
  void Clear() noexcept;

 private:
  struct Slot {
    std::uint64_t block;
    std::uint32_t value;
    std::uint32_t full;  // 0: empty
  };
  // Slots are at most half full, so a probe ends after a step or two.
  static constexpr std::size_t kFirstSlots = 64;

  [[nodiscard]] std::size_t Home(std::uint64_t block) const noexcept;
  void Grow();

  std::vector<Slot> slots_;  // a power of two of them, or none
  std::size_t used_ = 0;
  std::uint64_t seed_;
};

}  // namespace refsdig
