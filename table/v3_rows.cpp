#include "table/v3_rows.h"

#include "format/block_buffer.h"
#include "format/table_header.h"

namespace refsdig {
namespace {

// The table header follows the 3.x page header (1.x: the 48-byte block
// header).
constexpr std::uint64_t kTableHeaderAt = 0x50;

}  // namespace

std::optional<V3NodeHeaders> DecodeV3NodeHeaders(ByteView page, V3RowsEnd& refusal,
                                                 FieldRefusal& why) {
  CMetadataTableHeader table;
  if (!DecodeAt(page, table, kTableHeaderAt)) {
    refusal = V3RowsEnd::TableHeaderRefused;
    why = table.Why();
    return std::nullopt;
  }
  V3NodeHeaders headers;
  headers.node = kTableHeaderAt + table.Length();
  if (!DecodeAt(page, headers.header, headers.node)) {
    refusal = V3RowsEnd::NodeHeaderRefused;
    why = headers.header.Why();
    return std::nullopt;
  }
  return headers;
}

std::optional<V3Row> DecodeV3Row(ByteView page, std::uint64_t at, FieldRefusal& why) {
  V3Row row;
  row.at = at;
  if (!DecodeAt(page, row.header, at)) {
    why = row.header.Why();
    return std::nullopt;
  }
  const auto bytes = page.Sub(at, row.header.RowLength());
  if (!bytes) {
    why = {CReFSV3RowHeader::kStructure, "row length", "a row that ends inside the page",
           row.header.RowLength(), at + CReFSV3RowHeader::kRowLengthAt};
    return std::nullopt;
  }
  // The header's rule placed both inside the row.
  row.key = *bytes->Sub(row.header.KeyOffset(), row.header.KeyLength());
  row.value = *bytes->Sub(row.header.ValueOffset(), row.header.ValueLength());
  return row;
}

}  // namespace refsdig
