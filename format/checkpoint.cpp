/*
 * Accepts a checkpoint body only when its reference size and count match the fixed values and its
 * sequence repeats the one given through SetExpectedValue. That call must come before Parse, since
 * expected_ is otherwise 0 or left from an earlier block.
 */
#include "format/checkpoint.h"

namespace refsdig {

FieldRefusal CL1MDBlock::BrokenRule() const {
  const auto size = FieldAt<std::uint32_t, kReferenceSizeAt>(bytes_);
  if (size != kReferenceSize)
    return Refusal(kStructure, "reference size", kReferenceSizeAt, size, "24");
  const auto count = FieldAt<std::uint32_t, kReferenceCountAt>(bytes_);
  if (count != kReferenceCount)
    return Refusal(kStructure, "reference count", kReferenceCountAt, count, "6");
  // The repeat ties the body to its header: a torn checkpoint fails here.
  const auto sequence = FieldAt<std::uint64_t, kSequenceAt>(bytes_);
  if (sequence != expected_)
    return Refusal(kStructure, "sequence", kSequenceAt, sequence,
                   "the sequence of its block header");
  return {};
}

std::int32_t CL1MDBlock::Parse(ByteView bytes) {
  // Cleared first, so a copy that fails leaves no earlier pass standing.
  valid_ = 0;
  if (!CopyStructure(bytes, bytes_)) return 0;
  valid_ = BrokenRule().IsRefusal() ? 0 : 1;
  return valid_;
}

}  // namespace refsdig
