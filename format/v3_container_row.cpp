/*
 * Reads a container row of either length through one set of accessors and checks it against the id
 * and cluster count given to Expect, which must therefore come before Parse.
 */
#include "format/v3_container_row.h"

#include <algorithm>
#include <span>

namespace refsdig {

std::optional<std::uint64_t> V3ContainerKeyId(ByteView key) {
  if (key.size() != CReFSV3ContainerRow::kKeySize) return std::nullopt;
  return key.Read<std::uint64_t>(0);
}

// Offsets counted from the end fit both forms: the first cluster lies at 160 - 16 = 0x90 or 224 -
// 16 = 0xD0. A read outside the held bytes gives 0.
std::uint64_t CReFSV3ContainerRow::Field(std::size_t at) const {
  const std::size_t held = length_ < kLongSize ? length_ : kLongSize;
  return ByteView(bytes_.data(), held).Read<std::uint64_t>(at).value_or(0);
}

FieldRefusal CReFSV3ContainerRow::BrokenRule() const {
  // Comes first because the position of the cluster count depends on length_.
  if (length_ != kSize && length_ != kLongSize)
    return Refusal(kStructure, "value length", 0, length_, "160, or 224 with 64 KiB clusters");
  if (ContainerId() != keyId_)
    return Refusal(kStructure, "container id", kIdAt, ContainerId(), "the id its key holds");
  if (ClusterCount() != clustersPerContainer_)
    return Refusal(kStructure, "cluster count", length_ - kClusterCountFromEnd, ClusterCount(),
                   "the clusters per container the boot sector gives");
  return {};
}

std::int32_t CReFSV3ContainerRow::Parse(ByteView value) {
  valid_ = 0;
  HoldBytes(value, kSize);
  if (value.size() < kSize) return 0;
  bytes_ = {};
  // Any other length is refused by its rule, after a copy of what fits.
  length_ = static_cast<std::uint32_t>(std::min<std::size_t>(value.size(), UINT32_MAX));
  value.CopyTo(
      0, std::span<std::uint8_t>(bytes_.data(), std::min<std::size_t>(value.size(), kLongSize)));
  valid_ = BrokenRule().IsRefusal() ? 0 : 1;
  return valid_;
}

}  // namespace refsdig
