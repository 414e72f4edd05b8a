/*
 * Copies the 128 bytes first, then accepts them only if the object identifier reaches 0x701.
 */
#include "format/directory_header.h"

#include "format/block_header.h"

namespace refsdig {

std::int32_t CDirMTHeaderData::Parse(ByteView bytes) {
  valid_ = 0;
  if (!CopyStructure(bytes, bytes_)) return 0;
  valid_ = ObjectId() >= kFirstUserDirectoryId ? 1 : 0;
  return valid_;
}

}  // namespace refsdig
