#include "registry/partition_record.h"

#include <new>

#include "format/geometry.h"

namespace refsdig {
namespace {

PartitionRecord NewRecord(std::uint32_t deviceSectorSize, std::uint32_t searchOrigin) {
  return PartitionRecord(new (std::nothrow)
                             CReFSSearchedPartitionInfo(deviceSectorSize, searchOrigin));
}

}  // namespace

PartitionRecord MakeRecordFromBootSector(std::uint32_t deviceSectorSize, std::uint64_t firstSector,
                                         const CReFSDBR& bootSector, std::uint32_t searchOrigin) {
  // The boot sector's own sector size decides; the device's is the fallback
  // when that one is too large to give a whole number.
  std::uint32_t sectorsPerBlock = static_cast<std::uint32_t>(bootSector.SectorsPerBlock());
  if (sectorsPerBlock == 0)
    sectorsPerBlock = static_cast<std::uint32_t>(SectorsPerBlockFor(deviceSectorSize));
  if (sectorsPerBlock == 0) return nullptr;

  PartitionRecord record = NewRecord(deviceSectorSize, searchOrigin);
  if (!record) return nullptr;
  record->FileSystemType = kFileSystemTypeReFS;
  record->FirstSector = firstSector;
  record->StartSector = firstSector;
  record->SourceFlags = CReFSSearchedPartitionInfo::kFromBootSector;
  record->SectorsPerCluster = sectorsPerBlock;
  // A negative volume size tells nothing; 0 is "not known", as in a record
  // just made, rather than a bound near 2^64.
  const std::int64_t volumeSectors = bootSector.VolumeSectors();
  record->BlockCount =
      volumeSectors > 0 ? static_cast<std::uint64_t>(volumeSectors) / sectorsPerBlock : 0;
  record->SizeInSectors = record->BlockCount * sectorsPerBlock;
  return record;
}

PartitionRecord MakeRecordFromBlock(std::uint32_t deviceSectorSize, std::uint64_t blockSector,
                                    std::uint64_t blockNumber) {
  const std::uint32_t sectorsPerBlock =
      static_cast<std::uint32_t>(SectorsPerBlockFor(deviceSectorSize));
  if (sectorsPerBlock == 0) return nullptr;
  // The volume would have to begin before the device does (or the product
  // would wrap): this block number is not its position.
  if (blockNumber > blockSector / sectorsPerBlock) return nullptr;

  PartitionRecord record =
      NewRecord(deviceSectorSize, CReFSSearchedPartitionInfo::kOriginCompleteSearch);
  if (!record) return nullptr;
  record->SourceFlags = CReFSSearchedPartitionInfo::kConfirmedByBlocks;
  record->FileSystemType = kFileSystemTypeReFS;
  record->BlockCount = blockNumber;
  record->SectorsPerCluster = sectorsPerBlock;
  record->SizeInSectors = blockNumber * sectorsPerBlock;
  record->FirstSector = blockSector - record->SizeInSectors;
  record->StartSector = record->FirstSector;
  return record;
}

PartitionRecord CopyRecord(const CReFSSearchedPartitionInfo& record) {
  return PartitionRecord(new (std::nothrow) CReFSSearchedPartitionInfo(record));
}

}  // namespace refsdig
