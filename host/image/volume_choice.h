// Which volume of an image the quick search and `info` read: the one at -o,
// the one a partition table entry names, the one at byte 0, or the only ReFS
// partition of the image's partition table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/image/image_source.h"
#include "host/image/partition_table.h"

namespace refsdig::host {

struct VolumeRequest {
  std::optional<std::uint64_t> offsetSectors;  // -o
  std::uint32_t sectorSize = 0;                // -b; 0: the container's, else 512
  std::optional<int> tableEntry;               // --partition-table-entry
};

struct VolumeChoice {
  std::optional<std::uint64_t> byte;  // where the volume begins; none: see problem
  std::string problem;                // why there is none, for stderr
  std::string note;                   // how it was chosen, when the user did not say
};

// `table` is the image's partition table, read once by the caller.
VolumeChoice ChooseVolume(const VolumeRequest& request, ImageSource& image,
                          const std::optional<PartitionTable>& table);

// The image's partition table as every command reads it: in the sectors
// TableSectorSize gives, and none where what looks like an MBR is the boot
// sector of another file system.
std::optional<PartitionTable> ReadImageTable(const VolumeRequest& request, ImageSource& image);

// The numbers the user sees for the partitions that begin at `startBytes`
// of the image, in the order a search ranked them: with a partition table,
// the number of the entry that begins there (as `info` lists them, and as
// --partition-table-entry takes them); a partition no entry names, and
// every partition of an image with no table, numbered on from the table's
// largest entry number, or from 1, in their order. No two alike.
std::vector<int> PartitionNumbers(const std::optional<PartitionTable>& table,
                                  const std::vector<std::uint64_t>& startBytes);

// "there is no partition 5: the search found 2, numbered 1 and 3".
std::string NoSuchPartition(int asked, const std::vector<int>& numbers);

// How the numbers are given, for `info`: "as the GPT numbers its entries".
std::string PartitionNumbering(const std::optional<PartitionTable>& table);

// The sector size to read a partition table with: -b, else the container's,
// else 0 (both usual sizes are tried).
std::uint32_t TableSectorSize(const VolumeRequest& request, const ImageSource& image);

}  // namespace refsdig::host
