/*
 * Packs a node's fields into one 64-bit number and unpacks them again, keeping no state. Both
 * directions must be given the same `onePartition`, since it decides what number 1 means. NodeOf
 * checks its result by packing it again, so the two functions have to change together.
 */
#include "host/mount/node_number.h"

namespace refsdig::host {
namespace {
constexpr std::uint64_t kFieldMask = 0xF;
constexpr std::uint64_t kPartitionMask = kMaxPartitions - 1;
// NodeOf refuses kinds and places beyond these two, so they must stay the last enumerators.
constexpr NodeKind kLastKind = NodeKind::kVersions;
constexpr Place kLastPlace = Place::kDeletedOfItem;
}  // namespace

std::optional<NodeNumber> NumberOf(const Node& node, bool onePartition) {
  if (node.kind == NodeKind::kMountRoot) {
    if (onePartition) return std::nullopt;
    return kMountRootNumber;
  }
  if (node.kind == NodeKind::kPartitionRoot && onePartition && node.partition == 0)
    return kMountRootNumber;
  if (node.partition >= kMaxPartitions) return std::nullopt;
  std::uint64_t low = node.index;
  if (node.kind == NodeKind::kVersion) {
    if (node.index >= kVersionIndexLimit || node.version == 0 || node.version > kMaxVersions)
      return std::nullopt;
    // Versions 1 to 64 are stored as 0 to 63 to fit six bits: index 5, version 3 gives 5 * 64 + 2
    // = 322.
    low = (node.index << kVersionBits) | (node.version - 1);
  } else if (node.index >= kIndexLimit) {
    return std::nullopt;
  }
  // For other kinds the place is dropped, so a leftover value cannot give one node two numbers.
  const bool placed = node.kind == NodeKind::kDeleted || node.kind == NodeKind::kVersions;
  const std::uint64_t place = placed ? static_cast<std::uint64_t>(node.place) : 0;
  return (static_cast<std::uint64_t>(node.kind) << kKindShift) |
         (std::uint64_t{node.partition} << kPartitionShift) | (place << kPlaceShift) | low;
}

std::optional<Node> NodeOf(NodeNumber number, bool onePartition) {
  Node node;
  // Number 1 has kind bits of zero, so it must be handled before the check that refuses kind 0.
  if (number == kMountRootNumber) {
    if (onePartition) node.kind = NodeKind::kPartitionRoot;
    return node;
  }
  const std::uint64_t kind = number >> kKindShift;
  const std::uint64_t place = (number >> kPlaceShift) & kFieldMask;
  if (kind == 0 || kind > static_cast<std::uint64_t>(kLastKind) ||
      place > static_cast<std::uint64_t>(kLastPlace))
    return std::nullopt;
  node.kind = static_cast<NodeKind>(kind);
  node.partition = static_cast<std::uint32_t>((number >> kPartitionShift) & kPartitionMask);
  node.place = static_cast<Place>(place);
  const std::uint64_t low = number & (kIndexLimit - 1);
  node.index = low;
  if (node.kind == NodeKind::kVersion) {
    node.index = low >> kVersionBits;
    node.version = static_cast<std::uint32_t>(low & (kMaxVersions - 1)) + 1;
  }
  // One number per node: the one NumberOf gives back.
  if (NumberOf(node, onePartition) != number) return std::nullopt;
  return node;
}

}  // namespace refsdig::host
