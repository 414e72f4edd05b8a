/*
 * Decodes the superblock's body and accepts it on one rule, a reference length of 24; the
 * checkpoints offset is returned as read.
 */
#include "format/superblock.h"

namespace refsdig {

FieldRefusal CL0MDBlockHeader::BrokenRule() const {
  const auto length = FieldAt<std::uint32_t, kReferenceLengthAt>(bytes_);
  if (length != kReferenceLength)
    return Refusal(kStructure, "reference length", kReferenceLengthAt, length, "24");
  return {};
}

std::int32_t CL0MDBlockHeader::Parse(ByteView bytes) {
  valid_ = 0;
  if (!CopyStructure(bytes, bytes_)) return 0;
  valid_ = BrokenRule().IsRefusal() ? 0 : 1;
  return valid_;
}

}  // namespace refsdig
