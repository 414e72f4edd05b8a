#include "registry/flat_index.h"

namespace refsdig {

void FlatIndex::Place(std::vector<Slot>& slots, std::size_t mask, Slot slot) noexcept {
  std::size_t at = slot.tag & mask;
  while (slots[at].positionPlusOne != 0) at = (at + 1) & mask;
  slots[at] = slot;
}

void FlatIndex::ReserveOne() {
  if (!slots_.empty() && (used_ + 1) * 4 <= slots_.size() * 3) return;
  // The tag holds 32 bits of the hash, enough to place an entry in up to
  // 2^32 slots; the positions run out long before.
  const std::size_t size = slots_.empty() ? kFirstSlots : slots_.size() * 2;
  std::vector<Slot> grown(size, Slot{0, 0});
  for (const Slot& slot : slots_)
    if (slot.positionPlusOne != 0) Place(grown, size - 1, slot);
  slots_ = std::move(grown);
  mask_ = size - 1;
}

void FlatIndex::Insert(std::uint64_t hash, std::uint32_t position) noexcept {
  Place(slots_, mask_, Slot{static_cast<std::uint32_t>(hash), position + 1});
  ++used_;
}

void FlatIndex::Clear() noexcept {
  slots_ = {};
  mask_ = 0;
  used_ = 0;
}

}  // namespace refsdig
