// Sizes every ReFS version 1 volume shares.
#pragma once

#include <cstdint>

namespace refsdig {

constexpr std::uint32_t kMetadataBlockSize = 16 * 1024;
constexpr std::uint32_t kClusterSize = 64 * 1024;
constexpr std::uint32_t kSectorUnit = 512;  // sector sizes are multiples of it
// 16 KiB blocks in 512-byte sectors; other sector sizes divide it.
constexpr std::uint64_t kSectorsPerBlockAt512 = kMetadataBlockSize / kSectorUnit;
constexpr std::uint64_t kSuperblockBlock = 30;

// Device sectors per 16 KiB metadata block: 32 for 512-byte sectors, 4 for
// 4096, and 0 for sectors larger than a block.
constexpr std::uint64_t SectorsPerBlockFor(std::uint64_t bytesPerSector) {
  const std::uint64_t units = bytesPerSector / kSectorUnit;
  return units == 0 ? kSectorsPerBlockAt512 : kSectorsPerBlockAt512 / units;
}

}  // namespace refsdig
