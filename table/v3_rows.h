// The rows of a table node in a ReFS 3.x page: the table header at 0x50
// (the 1.x rule holds: both its long and its short form appear in the 3.14
// pages), the 3.x node header after it, and each row the key index names.
// The walk owns the loop and its bounds: elements end at the key index's
// exclusive end, at its count and at the page's end; each row is offered
// once however many elements name it.
//
//   struct Visitor {
//     bool Row(const V3Row& row);  // false: stop the walk
//     void OtherElement(std::uint64_t at, const FieldRefusal& why);
//   };
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>

#include "format/byte_view.h"
#include "format/v3_node_header.h"
#include "format/v3_row_header.h"

namespace refsdig {

struct V3Row {
  std::uint64_t at = 0;  // in the page
  CReFSV3RowHeader header;
  ByteView key;
  ByteView value;
};

enum class V3RowsEnd : std::uint8_t { Decoded, Stopped, TableHeaderRefused, NodeHeaderRefused };

struct V3NodeHeaders {
  std::uint64_t node = 0;  // where the node header lies in the page
  CReFSV3NodeHeader header;
};

// The page's table node header, or why there is none.
[[nodiscard]] std::optional<V3NodeHeaders> DecodeV3NodeHeaders(ByteView page, V3RowsEnd& refusal,
                                                               FieldRefusal& why);
// The row at `at`; none, with `why`, when its header is refused.
[[nodiscard]] std::optional<V3Row> DecodeV3Row(ByteView page, std::uint64_t at, FieldRefusal& why);

template <class Visitor>
V3RowsEnd WalkV3Rows(ByteView page, Visitor& visitor, FieldRefusal& why) {
  V3RowsEnd refusal = V3RowsEnd::Decoded;
  const std::optional<V3NodeHeaders> headers = DecodeV3NodeHeaders(page, refusal, why);
  if (!headers) return refusal;
  const std::uint64_t node = headers->node;
  const CReFSV3NodeHeader& header = headers->header;
  const std::uint64_t indexEnd = node + header.KeyIndexEnd();
  // Each row is offered once, however many elements name it; an element
  // holds a 16-bit offset, so every position has its bit.
  std::bitset<CReFSV3NodeHeader::kElementOffsetMask + 1> offered;
  std::uint64_t j = node + header.KeyIndexStart();
  for (std::uint32_t i = 0; i < header.KeyIndexCount(); ++i, j += CReFSV3NodeHeader::kElementSize) {
    if (j + CReFSV3NodeHeader::kElementSize > indexEnd) break;
    const auto element = page.Read<std::uint32_t>(j);
    if (!element) break;  // the page ends: no later element can be read either
    const std::uint32_t offset = *element & CReFSV3NodeHeader::kElementOffsetMask;
    if (offered.test(offset)) continue;
    offered.set(offset);
    const std::uint64_t at = node + offset;
    FieldRefusal rowWhy;
    const std::optional<V3Row> row = DecodeV3Row(page, at, rowWhy);
    if (!row) {
      visitor.OtherElement(at, rowWhy);
      continue;
    }
    if (!visitor.Row(*row)) return V3RowsEnd::Stopped;
  }
  return V3RowsEnd::Decoded;
}

}  // namespace refsdig
