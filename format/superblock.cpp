/*
 * Accepts a superblock body when its reference length is 24, whatever the checkpoints offset
 * holds.
 */
#include "format/superblock.h"

namespace refsdig {

std::int32_t CL0MDBlockHeader::Parse(ByteView bytes) {
  valid_ = 0;
  if (!CopyStructure(bytes, bytes_)) return 0;
  valid_ = FieldAt<std::uint32_t, kReferenceLengthAt>(bytes_) == kReferenceLength ? 1 : 0;
  return valid_;
}

}  // namespace refsdig
