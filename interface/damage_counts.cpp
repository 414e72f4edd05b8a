#include "interface/damage_counts.h"

#include <algorithm>

namespace refsdig {
namespace {

// The words of a refusal: never null across the boundary, whatever a
// decoder left out.
const char* Words(const char* text) { return text ? text : ""; }

// One field at one place holding one value is one refusal, however often
// it is met.
bool IsSameRefusal(const DamageRefusal& kept, std::uint64_t block, const FieldRefusal& why) {
  return kept.Block == block && kept.ByteOffset == why.at && kept.Found == why.found;
}

}  // namespace

void DamageCounts::Refused(DamageKind kind, std::uint64_t block, const FieldRefusal& why) {
  const auto index = static_cast<std::uint32_t>(kind);
  if (index >= kDamageKindCount) return;
  Kind& counted = kinds_[index];
  ++counted.count;
  // The same refusal twice in a row (a block met again through deleted
  // data, say) is kept once; a block refused twice in a row for one
  // reason is listed once.
  if (counted.detailed == 0 || !IsSameRefusal(counted.refusals[counted.detailed - 1], block, why))
    if (counted.detailed < kDamageRefusalsKept)
      counted.refusals[counted.detailed++] = DamageRefusal{
          kind,  0,     Words(why.structure), Words(why.field), Words(why.expected), why.found,
          block, why.at};
  if (counted.kept > 0 && counted.blocks[counted.kept - 1] == block) return;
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

std::uint32_t DamageCounts::GetRefusalDetails(DamageKind kind, DamageRefusal* refusals,
                                              std::uint32_t capacity) {
  const auto index = static_cast<std::uint32_t>(kind);
  if (index >= kDamageKindCount || !refusals) return 0;
  const Kind& counted = kinds_[index];
  const std::uint32_t written = std::min(capacity, counted.detailed);
  std::copy_n(counted.refusals.begin(), written, refusals);
  return written;
}

void DamageCounts::Clear() { kinds_ = {}; }

std::uint64_t DamageCounts::Total() const {
  std::uint64_t total = 0;
  for (const Kind& kind : kinds_) total += kind.count;
  return total;
}

}  // namespace refsdig
