/*
 * Checks the length and marker that open a table header, in a function that other structures with
 * the same two fields can call with their own name and positions.
 */
#include "format/table_header.h"

namespace refsdig {

FieldRefusal TableHeaderLengthRefusal(const char* structure, std::uint32_t length,
                                      std::uint16_t marker, std::uint64_t base,
                                      std::size_t lengthAt, std::size_t markerAt) {
  using namespace table_header;
  if (IsTableHeaderLength(length, marker)) return {};
  // The marker says which form the header claims; the length is then
  // judged by that form's rule.
  if (marker == kLongMarker)
    return {structure, "length", "more than 40, for the long form (marker 40)", length,
            base + lengthAt};
  if (marker == kShortMarker)
    return {structure, "length", "8, for the short form (marker 0)", length, base + lengthAt};
  // With an unknown marker no length rule applies, so the marker itself is named: at base 200 with
  // markerAt 4, the position given is 204.
  return {structure, "marker", "40 (the long form) or 0 (the short form)", marker, base + markerAt};
}

FieldRefusal CMetadataTableHeader::BrokenRule() const {
  return TableHeaderLengthRefusal(kStructure, Length(), Marker(), DecodedAt(), kLengthAt,
                                  kMarkerAt);
}

std::int32_t CMetadataTableHeader::Parse(ByteView bytes) {
  valid_ = 0;
  if (!CopyStructure(bytes, bytes_)) return 0;
  valid_ = BrokenRule().IsRefusal() ? 0 : 1;
  return valid_;
}

}  // namespace refsdig
