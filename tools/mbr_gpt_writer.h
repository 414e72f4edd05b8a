// The partition table a disk description may ask for: an MBR with one
// primary entry per volume, or a GPT (a protective MBR, the primary header
// and entry array at the disk's start, their backup copies at its end).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/description.h"
#include "tools/image_file.h"
#include "tools/manifest.h"

namespace refsdig::mkimage {

// One volume as the table lists it, in disk sectors.
struct PartitionPlace {
  std::uint64_t first_sector = 0;
  std::uint64_t sector_count = 0;
  std::string label;  // UTF-8; a GPT entry's name is taken from it
};

// Sectors the table keeps for itself at the disk's start and at its end.
struct TableSectors {
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
};
TableSectors PartitionTableSectors(PartitionTable kind, std::uint32_t sector_size);

// Checks that every partition fits the table and the disk, writes the table
// and says what it wrote. A table the partitions do not fit raises DescriptionError.
ManifestPartitionTable WritePartitionTable(PartitionTable kind,
                                           const std::vector<PartitionPlace>& partitions,
                                           std::uint32_t sector_size, std::uint64_t disk_sectors,
                                           std::uint64_t seed, ImageFile& image);

}  // namespace refsdig::mkimage
