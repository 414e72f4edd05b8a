/*
 * Checks an extent record in two separate steps: whether the bytes form a record at all, and
 * whether its run fits the volume. Parse keeps the two answers apart, so that a well-formed record
 * that runs too far can be told from bytes that are no record.
 */
#include "format/extent_record.h"

namespace refsdig {

// What makes 48 bytes an extent record at all.
FieldRefusal CFileDataRunRaw::LayoutRefusal() const {
  if (Length() != kSize) return Refusal(kStructure, "length", kLengthAt, Length(), "48");
  const auto fixedFirst = FieldAt<std::uint16_t, kFixedFirstAt>(bytes_);
  if (fixedFirst != kFixedValue)
    return Refusal(kStructure, "fixed field at 4", kFixedFirstAt, fixedFirst, "16");
  const auto fixedSecond = FieldAt<std::uint16_t, kFixedSecondAt>(bytes_);
  if (fixedSecond != kFixedValue)
    return Refusal(kStructure, "fixed field at 6", kFixedSecondAt, fixedSecond, "16");
  // Every test in subtraction form: the end of the extent is never computed
  // where it could wrap.
  if (FirstBlock() > kLargestFirstBlock)
    return Refusal(kStructure, "first block", kFirstBlockAt, FirstBlock(), "at most 2^63 - 1");
  // A first block of 2^63 - 1 leaves room for a count of at most 2^63.
  if (BlockCount() > UINT64_MAX - FirstBlock())
    return Refusal(kStructure, "block count", kBlockCountAt, BlockCount(),
                   "a run that ends within 64 bits");
  return {};
}

FieldRefusal CFileDataRunRaw::BoundRefusal() const {
  // A bound of 0 turns the volume test off. With a bound of 1,000, a run from block 990 may hold
  // 10 blocks but not 11.
  if (bound_ == 0) return {};
  if (FirstBlock() > bound_)
    return Refusal(kStructure, "first block", kFirstBlockAt, FirstBlock(),
                   "at most the volume's block count");
  if (BlockCount() > bound_ - FirstBlock())
    return Refusal(kStructure, "block count", kBlockCountAt, BlockCount(),
                   "a run that ends inside the volume");
  return {};
}

FieldRefusal CFileDataRunRaw::BrokenRule() const {
  if (FieldRefusal layout = LayoutRefusal(); layout.IsRefusal()) return layout;
  return BoundRefusal();
}

std::int32_t CFileDataRunRaw::Parse(ByteView bytes) {
  valid_ = 0;
  pastBound_ = false;
  if (!CopyStructure(bytes, bytes_)) return 0;
  const bool record = !LayoutRefusal().IsRefusal();
  const bool inside = !BoundRefusal().IsRefusal();
  valid_ = record && inside ? 1 : 0;
  // Set only for a sound layout, since the block fields of other bytes mean nothing.
  pastBound_ = record && !inside;
  return valid_;
}

}  // namespace refsdig
