#include "format/block_reference.h"

namespace refsdig {

FieldRefusal CReFSBlockNumber::BrokenRule() const {
  // Version 1 writes a single checksum layout; any other value means these
  // 24 bytes are not a reference, however plausible the block number looks.
  const auto info = FieldAt<std::uint64_t, kChecksumInfoAt>(bytes_);
  if (info != kChecksumInfoV1)
    return Refusal(kStructure, "checksum info", kChecksumInfoAt, info, "0x0000000808020000");
  if (bound_ != 0 && Block() > bound_)
    return Refusal(kStructure, "block", kBlockAt, Block(), "at most the volume's block count");
  return {};
}

std::int32_t CReFSBlockNumber::Parse(ByteView bytes) {
  valid_ = 0;
  if (!CopyStructure(bytes, bytes_)) return 0;
  valid_ = BrokenRule().IsRefusal() ? 0 : 1;
  return valid_;
}

}  // namespace refsdig
