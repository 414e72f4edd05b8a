/*
 * Tallies refusals of on-disk data by damage kind, keeping a count and a short list of block
 * numbers for each. Refused fills one fixed table indexed by kind, and the getters read it by the
 * same index until Clear empties it.
 */
#include "interface/damage_counts.h"

#include <algorithm>

namespace refsdig {

void DamageCounts::Refused(DamageKind kind, std::uint64_t block) {
  const auto index = static_cast<std::uint32_t>(kind);
  if (index >= kDamageKindCount) return;
  Kind& counted = kinds_[index];
  ++counted.count;
  // A block refused twice in a row for one reason (met again through
  // deleted data, say) is listed once.
  if (counted.kept > 0 && counted.blocks[counted.kept - 1] == block) return;
  // Once the list is full, later blocks are counted but not listed, so a count may exceed the
  // number of blocks that can be fetched.
  if (counted.kept < kDamageBlocksKept) counted.blocks[counted.kept++] = block;
}

std::uint64_t DamageCounts::GetRefusalCount(DamageKind kind) {
  const auto index = static_cast<std::uint32_t>(kind);
  return index < kDamageKindCount ? kinds_[index].count : 0;
}

std::uint32_t DamageCounts::GetRefusedBlocks(DamageKind kind, std::uint64_t* blocks,
                                             std::uint32_t capacity) {
  const auto index = static_cast<std::uint32_t>(kind);
  if (index >= kDamageKindCount || !blocks) return 0;
  const Kind& counted = kinds_[index];
  const std::uint32_t written = std::min(capacity, counted.kept);
  std::copy_n(counted.blocks.begin(), written, blocks);
  return written;
}

void DamageCounts::Clear() { kinds_ = {}; }

std::uint64_t DamageCounts::Total() const {
  std::uint64_t total = 0;
  for (const Kind& kind : kinds_) total += kind.count;
  return total;
}

}  // namespace refsdig
