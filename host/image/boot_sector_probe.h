// The host's own reading of a ReFS boot sector: the one place that answers
// whether a ReFS volume begins at an offset of an image, in what sectors,
// how large it says it is, and why its boot sector is refused when it is.
// The library's parser is not part of its public face.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "host/image/image_source.h"

namespace refsdig::host {

struct BootSectorInfo {
  std::string fileSystemName;  // bytes 3..10, trailing NULs and spaces cut
  std::uint64_t volumeSectors = 0;
  std::uint32_t bytesPerSector = 0;
  std::uint32_t sectorsPerCluster = 0;
  std::uint8_t majorVersion = 0;
  std::uint8_t minorVersion = 0;
  // 3.x: the size of the bands the volume's virtual addresses are mapped
  // in, in bytes (the u64 at byte 64; 1.x keeps nothing there).
  std::uint64_t containerBytes = 0;

  // A 3.x volume (the major version 3 or above): its boot sector is read
  // for `info` and for choosing a volume, but this build lists no files of
  // it.
  [[nodiscard]] bool LaterVersion() const { return majorVersion >= 3; }
  [[nodiscard]] std::uint64_t ClusterBytes() const {
    return std::uint64_t{bytesPerSector} * sectorsPerCluster;
  }
  // Sectors per 16 KiB metadata block; 0 for sectors above 16 KiB.
  [[nodiscard]] std::uint32_t SectorsPerBlock() const;
  [[nodiscard]] std::uint64_t BlockCount() const;
  // The volume's size in bytes as the sector states it; none when that does
  // not fit 64 bits (both factors come from the disk).
  [[nodiscard]] std::optional<std::uint64_t> VolumeBytes() const;
};

// The first check a sector fails, in the order they are made.
enum class BootSectorFault : std::uint8_t {
  kShort,                // fewer than 512 bytes there
  kNoName,               // no "ReFS" at byte 3, in any case
  kNoSignature,          // no "FSRS" at byte 16, in any case
  kStructureLength,      // the u16 at byte 20 is not 512
  kBytesPerSector,       // the u32 at byte 32 is not a non-zero multiple of 512
  kClusterSize,          // bytes per sector times sectors per cluster is not 64 KiB
  kLaterClusterSize,     // a 3.x sector's clusters are neither 4 KiB nor 64 KiB
  kNegativeSectorCount,  // the i64 at byte 24 is below zero
};

struct BootSectorRefusal {
  BootSectorFault fault = BootSectorFault::kShort;
  std::size_t fieldAt = 0;  // the byte of the sector where the field lies
  // The value found there: the field's bits as unsigned, or for clusters
  // their size in bytes; 0 for a short sector, a name or a signature.
  std::uint64_t found = 0;

  // The sector carries the name and signature of a ReFS boot sector: it is
  // one the searches refuse, not a sector of something else.
  [[nodiscard]] bool NamesReFS() const {
    return fault != BootSectorFault::kShort && fault != BootSectorFault::kNoName &&
           fault != BootSectorFault::kNoSignature;
  }
};

// Why, for a message: "structure length 12, not 512".
std::string DescribeRefusal(const BootSectorRefusal& refusal);

struct BootSectorCheck {
  std::optional<BootSectorInfo> info;        // set when the sector is one the searches accept
  std::optional<BootSectorRefusal> refusal;  // set when it is not
};

constexpr std::size_t kBootSectorSize = 512;
constexpr std::uint64_t kMetadataBlockSize = 16 * 1024;
constexpr std::uint64_t kSuperblockBlock = 30;

// Accepts what the searches accept: the name "ReFS" and the signature "FSRS"
// in any case, a structure length of 512, bytes per sector a non-zero
// multiple of 512, and 64 KiB clusters; or, for a 3.x volume, which the
// searches do not read, the same with 4 KiB or 64 KiB clusters, so that it
// is named as what it is.
BootSectorCheck CheckBootSector(std::span<const std::uint8_t> sector);

// The 512 bytes at `byteOffset` of the image, read and checked; a read that
// fails or ends with the image is refused as short.
BootSectorCheck ProbeBootSector(ImageSource& image, std::uint64_t byteOffset);

// The byte where the volume whose boot sector `boot` checked at `byteOffset`
// ends, as the sector states; none without an accepted sector, or when the
// end lies past 64 bits.
std::optional<std::uint64_t> VolumeEnd(const BootSectorCheck& boot, std::uint64_t byteOffset);

// The sector size to read a volume or disk with whose first sector `boot`
// checked: an accepted boot sector names its own (when its sectors hold
// whole metadata blocks); else `preferred`, the container's or 512.
std::uint32_t ChooseSectorSize(const BootSectorCheck& boot, const ImageSource& image,
                               std::uint32_t preferred);
// The same for the volume or disk at `byteOffset`, probed.
std::uint32_t ChooseSectorSize(ImageSource& image, std::uint64_t byteOffset,
                               std::uint32_t preferred);

}  // namespace refsdig::host
