// An open-addressed hash index over entries the caller keeps in a dense
// array: each slot holds a 32-bit position and 32 bits of the entry's hash,
// 8 bytes a slot instead of a tree node and its key for every entry. The
// caller hashes (with a seed of its own, so that names chosen on a hostile
// disk cannot be made to collide) and tells whether an entry is the key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace refsdig {

class FlatIndex {
 public:
  // Slots are at most three quarters full, so a probe ends at an empty
  // slot after a few steps. An index starts small: there may be one for
  // each of a million directories of a few files.
  static constexpr std::size_t kFirstSlots = 8;

  // The position of the entry with hash `hash` that `isKey(position)`
  // accepts; none when there is none.
  template <class IsKey>
  [[nodiscard]] std::optional<std::uint32_t> Find(std::uint64_t hash, IsKey&& isKey) const {
    if (slots_.empty()) return std::nullopt;
    const auto tag = static_cast<std::uint32_t>(hash);
    for (std::size_t at = tag & mask_;; at = (at + 1) & mask_) {
      const Slot slot = slots_[at];
      if (slot.positionPlusOne == 0) return std::nullopt;
      if (slot.tag == tag && isKey(slot.positionPlusOne - 1)) return slot.positionPlusOne - 1;
    }
  }

  // Room for one more entry. Throws std::bad_alloc as the containers do;
  // the index is unchanged then.
  void ReserveOne();
  // Adds the entry at `position` (below UINT32_MAX), not yet in the index,
  // after ReserveOne made room for it.
  void Insert(std::uint64_t hash, std::uint32_t position) noexcept;

  void Clear() noexcept;

 private:
  struct Slot {
    std::uint32_t tag;              // the low half of the hash
    std::uint32_t positionPlusOne;  // 0: empty
  };
  static void Place(std::vector<Slot>& slots, std::size_t mask, Slot slot) noexcept;

  std::vector<Slot> slots_;  // a power of two of them, or none
  std::size_t mask_ = 0;
  std::size_t used_ = 0;
};

}  // namespace refsdig
