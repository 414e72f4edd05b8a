/*
 * Decodes a row header by copying it and then checking that the key and the value each lie between
 * the header and the row's end.
 */
#include "format/v3_row_header.h"

namespace refsdig {

FieldRefusal CReFSV3RowHeader::BrokenRule() const {
  const std::uint32_t row = RowLength();
  if (row < kSize) return Refusal(kStructure, "row length", kRowLengthAt, row, "16 or more");
  // 16-bit offsets and lengths: their sums cannot wrap in 32 bits.
  if (KeyOffset() < kSize || std::uint32_t{KeyOffset()} + KeyLength() > row)
    return Refusal(kStructure, "key offset", kKeyOffsetAt, KeyOffset(),
                   "a key after the header and inside the row");
  // Tested apart from the key, so the two may overlap: a value of 160 bytes at 16 fits a row of
  // 176 exactly, and one of 161 is refused.
  if (ValueOffset() < kSize || std::uint32_t{ValueOffset()} + ValueLength() > row)
    return Refusal(kStructure, "value offset", kValueOffsetAt, ValueOffset(),
                   "a value after the header and inside the row");
  return {};
}

std::int32_t CReFSV3RowHeader::Parse(ByteView bytes) {
  valid_ = 0;
  if (!CopyStructure(bytes, bytes_)) return 0;
  valid_ = BrokenRule().IsRefusal() ? 0 : 1;
  return valid_;
}

}  // namespace refsdig
