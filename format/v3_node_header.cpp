/*
 * Decodes a node header in two steps: Parse copies the bytes, then BrokenRule compares the offsets
 * with one another, and only a header that breaks no rule becomes valid.
 */
#include "format/v3_node_header.h"

namespace refsdig {

FieldRefusal CReFSV3NodeHeader::BrokenRule() const {
  if (RowAreaStart() < kSize)
    return Refusal(kStructure, "row area start", kRowAreaStartAt, RowAreaStart(),
                   "40 or more, after the node header");
  if (RowAreaEnd() < RowAreaStart())
    return Refusal(kStructure, "row area end", kRowAreaEndAt, RowAreaEnd(),
                   "at or after the row area's start");
  // In 64 bits: a count near 2^32 must not wrap back under the end.
  const std::uint64_t indexEnd =
      std::uint64_t{KeyIndexStart()} + std::uint64_t{kElementSize} * KeyIndexCount();
  // With a start of 0x3000 and a count of 10, the end must be 0x3028 or more.
  if (KeyIndexEnd() < indexEnd)
    return Refusal(kStructure, "key index end", kKeyIndexEndAt, KeyIndexEnd(),
                   "at or after the key index's start + 4 x its count");
  return {};
}

std::int32_t CReFSV3NodeHeader::Parse(ByteView bytes) {
  valid_ = 0;
  if (!CopyStructure(bytes, bytes_)) return 0;
  valid_ = BrokenRule().IsRefusal() ? 0 : 1;
  return valid_;
}

}  // namespace refsdig
