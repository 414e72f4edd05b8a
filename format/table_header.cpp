/*
 * Accepts a table header when length and marker agree: 48 with 40 passes, 48 with 0 fails.
 */
#include "format/table_header.h"

namespace refsdig {

std::int32_t CMetadataTableHeader::Parse(ByteView bytes) {
  valid_ = 0;
  if (!CopyStructure(bytes, bytes_)) return 0;
  valid_ = IsTableHeaderLength(Length(), Marker()) ? 1 : 0;
  return valid_;
}

}  // namespace refsdig
