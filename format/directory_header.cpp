/*
 * Accepts a directory header by its object id alone; times and attributes are not tested.
 */
#include "format/directory_header.h"

#include "format/block_header.h"

namespace refsdig {

FieldRefusal CDirMTHeaderData::BrokenRule() const {
  if (ObjectId() < kFirstUserDirectoryId)
    return Refusal(kStructure, "object id", kObjectIdAt, ObjectId(),
                   "at least 0x701, a directory made on the volume");
  return {};
}

std::int32_t CDirMTHeaderData::Parse(ByteView bytes) {
  // Cleared first, so a failed copy cannot leave an earlier pass standing.
  valid_ = 0;
  if (!CopyStructure(bytes, bytes_)) return 0;
  valid_ = BrokenRule().IsRefusal() ? 0 : 1;
  return valid_;
}

}  // namespace refsdig
