/*
 * Takes the id from a row's key and the root's page reference from its value, the latter under the
 * layout that SetLayout must supply before Parse.
 */
#include "format/v3_object_row.h"

namespace refsdig {

std::optional<std::uint64_t> V3ObjectKeyId(ByteView key) {
  if (key.size() != CReFSV3ObjectRow::kKeySize) return std::nullopt;
  return key.Read<std::uint64_t>(CReFSV3ObjectRow::kKeyObjectIdAt);
}

std::int32_t CReFSV3ObjectRow::Parse(ByteView value) {
  valid_ = 0;
  refusal_ = {};
  HoldBytes(value, kSize);
  // 72 bytes is only the least a value needs; a 104-byte reference needs 136, which
  // DecodeV3Reference tests.
  if (value.size() < kSize) return 0;
  if (!layout_) {
    refusal_ = Refusal(kStructure, "layout", 0, 0, "the volume's version, from its boot sector");
    return 0;
  }
  if (!DecodeV3Reference(value, kReferenceAt, *layout_, reference_)) {
    refusal_ = reference_.Why();
    refusal_.at += DecodedAt();
    return 0;
  }
  valid_ = 1;
  return 1;
}

}  // namespace refsdig
