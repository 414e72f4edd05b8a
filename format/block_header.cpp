/*
 * Accepts a block header when its number is within the bound and its object identifier maps to a
 * class other than Refused.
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
      // Identifiers not listed above start to pass at 0x701: 0x6FF is refused, 0x702 is a
      // directory table.
      return objectId >= kFirstUserDirectoryId ? BlockClass::DirectoryTable : BlockClass::Refused;
  }
}

std::int32_t CReFSBlockHeader::Parse(ByteView bytes) {
  valid_ = 0;
  if (!CopyStructure(bytes, bytes_)) return 0;
  const std::uint64_t limit = bound_ == 0 ? kDefaultBlockBound : bound_;
  // The bound itself passes. This return leaves class_ from the previous parse, so Class()
  // describes these bytes only after a success.
  if (BlockNumber() > limit) return 0;
  const BlockClass found = ClassifyObjectId(ObjectId());
  class_ = found;
  if (found == BlockClass::Refused) return 0;
  valid_ = 1;
  return 1;
}

}  // namespace refsdig
