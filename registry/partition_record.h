// Making found-partition records: from a boot sector, from a lone metadata
// block, or as a copy.
#pragma once

#include <cstdint>
#include <memory>

#include "format/boot_sector.h"
#include "refsdig/partition_info.h"

namespace refsdig {

using PartitionRecord = std::unique_ptr<CReFSSearchedPartitionInfo>;

// A record of the volume whose boot sector `bootSector` accepted, which
// begins at device sector `firstSector`. None when memory is short, and
// when neither the boot sector nor the device sector size gives a whole
// number of sectors per 16 KiB block (sectors above 16 KiB): no block could
// then be found in it.
[[nodiscard]] PartitionRecord MakeRecordFromBootSector(std::uint32_t deviceSectorSize,
                                                       std::uint64_t firstSector,
                                                       const CReFSDBR& bootSector,
                                                       std::uint32_t searchOrigin);

// A record guessed from a metadata block that no known record explains: the
// block at device sector `blockSector` calls itself block `blockNumber`, so
// its volume is taken to begin that many blocks before it. None when memory
// is short, for sectors above 16 KiB, and when that beginning would lie
// before the device's first sector.
[[nodiscard]] PartitionRecord MakeRecordFromBlock(std::uint32_t deviceSectorSize,
                                                  std::uint64_t blockSector,
                                                  std::uint64_t blockNumber);

// Every field equal, AttachedObject included (the copy shares it and owns it
// no more than the original does). None when memory is short.
[[nodiscard]] PartitionRecord CopyRecord(const CReFSSearchedPartitionInfo& record);

}  // namespace refsdig
