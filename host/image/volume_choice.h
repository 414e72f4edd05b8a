// Which volume of an image the quick search and `info` read: the one at -o,
// the one a partition table entry names, the one at byte 0, or the only ReFS
// partition of the image's partition table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

// The sector size to read a partition table with: -b, else the container's,
// else 0 (both usual sizes are tried).
std::uint32_t TableSectorSize(const VolumeRequest& request, const ImageSource& image);

}  // namespace refsdig::host
