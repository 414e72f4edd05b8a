/*
 * Decodes a metadata block's header in one pass: the bytes are copied in, the object id is turned
 * into a class, and one rule check then decides validity and can also name the field at fault.
 */
#include "format/block_header.h"

namespace refsdig {

BlockClass ClassifyObjectId(std::uint64_t objectId) {
  switch (objectId) {
    case kSuperblockObjectId: return BlockClass::SuperblockOrCheckpoint;
    case kObjectTableId: return BlockClass::ObjectTable;
    case 1:
    case 3:
    case 12:
    case 13:
    case 14: return BlockClass::SystemTable;
    case kVolumeTableId: return BlockClass::VolumeTable;
    case 0x520: return BlockClass::DirectoryTable;
    case 0x530:
    case 0x700: return BlockClass::DirectoryLike;
    case kRootDirectoryId: return BlockClass::RootDirectory;
    default:
      // An id without its own case counts as a directory only from 0x701 up, so 0x701 passes and
      // 0x6FF is refused.
      return objectId >= kFirstUserDirectoryId ? BlockClass::DirectoryTable : BlockClass::Refused;
  }
}

bool CReFSBlockHeader::IsWithinBound() const {
  return BlockNumber() <= (bound_ == 0 ? kDefaultBlockBound : bound_);
}

FieldRefusal CReFSBlockHeader::BrokenRule() const {
  // Tested first because class_ may still describe an earlier block when the number is out of
  // bound.
  if (!IsWithinBound())
    return Refusal(
        kStructure, "block number", kBlockNumberAt, BlockNumber(),
        bound_ == 0 ? "at most 0x28000000, 10 TiB of blocks" : "at most the volume's block count");
  if (class_ == BlockClass::Refused)
    return Refusal(kStructure, "object id", kObjectIdAt, ObjectId(), "the id of a known table");
  return {};
}

std::int32_t CReFSBlockHeader::Parse(ByteView bytes) {
  // Cleared before the copy, so a reused parser whose copy fails does not stay valid.
  valid_ = 0;
  if (!CopyStructure(bytes, bytes_)) return 0;
  // A number past the bound says nothing of the object: the class of the
  // block before stays.
  if (IsWithinBound()) class_ = ClassifyObjectId(ObjectId());
  valid_ = BrokenRule().IsRefusal() ? 0 : 1;
  return valid_;
}

}  // namespace refsdig
