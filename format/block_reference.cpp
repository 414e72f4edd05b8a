#include "format/block_reference.h"

namespace refsdig {

std::int32_t CReFSBlockNumber::Parse(ByteView bytes) {
  valid_ = 0;
  if (!CopyStructure(bytes, bytes_)) return 0;
  // Version 1 writes a single checksum layout; any other value means these
  // 24 bytes are not a reference, however plausible the block number looks.
  const bool layout = FieldAt<std::uint64_t, kChecksumInfoAt>(bytes_) == kChecksumInfoV1;
  const bool inside = bound_ == 0 || Block() <= bound_;
  valid_ = layout && inside ? 1 : 0;
  return valid_;
}

}  // namespace refsdig
