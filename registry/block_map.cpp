/*
 * Linear probing: Home gives the first slot, and Find and Make step on, wrapping by the mask,
 * until they meet the block or an empty slot. Entries are never removed singly, so an empty slot
 * proves absence.
 */
#include "registry/block_map.h"

#include "registry/seeded_hash.h"

namespace refsdig {

BlockMap::BlockMap() noexcept : seed_(FreshSeed(this)) {}

std::size_t BlockMap::Home(std::uint64_t block) const noexcept {
  return static_cast<std::size_t>(MixHash(seed_, block)) & (slots_.size() - 1);
}

const std::uint32_t* BlockMap::Find(std::uint64_t block) const noexcept {
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = Home(block);; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.full == 0) return nullptr;
    if (slot.block == block) return &slot.value;
  }
}

std::uint32_t& BlockMap::Make(std::uint64_t block) {
  // With 64 slots and 32 used, 33 * 2 exceeds 64 and the table doubles; an empty table gets its
  // first slots here.
  if ((used_ + 1) * 2 > slots_.size()) Grow();
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = Home(block);
  for (; slots_[at].full != 0; at = (at + 1) & mask)
    if (slots_[at].block == block) return slots_[at].value;
  slots_[at] = Slot{block, 0, 1};
  ++used_;
  return slots_[at].value;
}

void BlockMap::Grow() {
  std::vector<Slot> old(slots_.empty() ? kFirstSlots : slots_.size() * 2, Slot{0, 0, 0});
  // Swapped only after the allocation succeeded; Home then uses the new size.
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.full == 0) continue;
    std::size_t at = Home(slot.block);
    while (slots_[at].full != 0) at = (at + 1) & mask;
    slots_[at] = slot;
  }
}

void BlockMap::Clear() noexcept {
  slots_ = {};
  used_ = 0;
}

}  // namespace refsdig
