// The host's own reading of a ReFS boot sector, for `info` and for choosing
// the sector size of a volume: the library's parser is not part of its
// public face.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace refsdig::host {

struct BootSectorInfo {
  std::string fileSystemName;  // bytes 3..10, trailing NULs and spaces cut
  std::uint64_t volumeSectors = 0;
  std::uint32_t bytesPerSector = 0;
  std::uint32_t sectorsPerCluster = 0;
  std::uint8_t majorVersion = 0;
  std::uint8_t minorVersion = 0;

  [[nodiscard]] std::uint64_t ClusterBytes() const {
    return std::uint64_t{bytesPerSector} * sectorsPerCluster;
  }
  // Sectors per 16 KiB metadata block; 0 for sectors above 16 KiB.
  [[nodiscard]] std::uint32_t SectorsPerBlock() const;
  [[nodiscard]] std::uint64_t BlockCount() const;
};

struct BootSectorCheck {
  std::optional<BootSectorInfo> info;  // set when the sector is one the searches accept
  std::string refusal;                 // why not, when it is not
};

constexpr std::size_t kBootSectorSize = 512;
constexpr std::uint64_t kMetadataBlockSize = 16 * 1024;
constexpr std::uint64_t kSuperblockBlock = 30;

// Accepts what the searches accept: the name "ReFS" and the signature "FSRS"
// in any case, a structure length of 512, bytes per sector a non-zero
// multiple of 512, and 64 KiB clusters.
BootSectorCheck CheckBootSector(std::span<const std::uint8_t> sector);

}  // namespace refsdig::host
