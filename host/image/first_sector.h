// What the first sectors at an offset look like when they hold no ReFS boot
// sector: a partition table, another file system's boot sector or
// superblock, zeros or nothing known. Only signatures are read, for the
// message that tells the user where they pointed the tool and what to try
// instead.
#pragma once

#include <cstdint>
#include <string>

#include "host/image/image_source.h"

namespace refsdig::host {

enum class SectorsHold : std::uint8_t {
  kUnreadable,  // the read failed
  kImageEnds,   // fewer than a sector's bytes there
  kGptTable,
  kNtfs,
  kExFat,
  kFat,
  kExt,
  kMbrTable,
  kZeros,
  kUnknown,
};

SectorsHold IdentifySectorsAt(ImageSource& image, std::uint64_t byteOffset);

[[nodiscard]] constexpr bool IsPartitionTable(SectorsHold held) {
  return held == SectorsHold::kMbrTable || held == SectorsHold::kGptTable;
}

// "an MBR partition table", "a GPT partition table", "an NTFS boot sector",
// "a FAT boot sector", "an exFAT boot sector", "an ext2/3/4 file system",
// "only zeros", "nothing this tool knows", "nothing: the image ends there"
// or "nothing that could be read".
std::string DescribeSectors(SectorsHold held);

}  // namespace refsdig::host
