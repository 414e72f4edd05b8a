/*
 * Judges whether 512 bytes are an acceptable ReFS boot sector and works out the volume's geometry
 * from them. ProbeBootSector reads the bytes from an image and hands them to CheckBootSector,
 * which tests the fields in a fixed order and stops at the first that fails. The resulting
 * BootSectorCheck holds either the decoded fields or a refusal, and VolumeEnd and ChooseSectorSize
 * work from it. No state is kept between calls. As the numbers come from the disk, the size
 * arithmetic tests for zero divisors and 64-bit overflow before it divides, multiplies or adds.
 */
#include "host/image/boot_sector_probe.h"

#include <array>
#include <cctype>
#include <limits>

#include <fmt/format.h>

#include "host/base/le_bytes.h"

namespace refsdig::host {
namespace {

constexpr std::size_t kNameAt = 3;
// Four of the field's eight bytes decide; the rest only reach the reported name.
constexpr std::size_t kNameCompared = 4;  // "ReFS"
constexpr std::size_t kNameField = 8;
constexpr std::size_t kSignatureAt = 16;      // "FSRS"
constexpr std::size_t kLengthAt = 20;         // u16, must be 512
constexpr std::size_t kVolumeSectorsAt = 24;  // i64
constexpr std::size_t kBytesPerSectorAt = 32;
constexpr std::size_t kSectorsPerClusterAt = 36;
constexpr std::size_t kMajorVersionAt = 40;
constexpr std::size_t kMinorVersionAt = 41;
constexpr std::size_t kContainerBytesAt = 64;  // u64, 3.x only
constexpr std::uint32_t kClusterBytes = 64 * 1024;
// 3.x volumes are formatted with either (the public descriptions of the
// format agree; the real 3.14 volume beside the tests has 4 KiB).
constexpr std::uint32_t kSmallClusterBytes = 4 * 1024;
constexpr std::uint32_t kSectorUnit = 512;

using WholeSector = std::span<const std::uint8_t, kBootSectorSize>;

// A fixed field of a whole sector: that it lies inside is checked when
// compiled, so the load cannot fail.
template <class T, std::size_t At>
T Field(WholeSector sector) {
  // The first half guards the subtraction: an offset above 512 would wrap to a huge unsigned value
  // and let the second half pass.
  static_assert(At <= kBootSectorSize && sizeof(T) <= kBootSectorSize - At);
  return *LoadLE<T>(sector, At);
}

bool SameLetters(WholeSector bytes, std::size_t at, const char* text, std::size_t length) {
  if (at > bytes.size() || length > bytes.size() - at) return false;
  for (std::size_t i = 0; i < length; ++i)
    if (std::tolower(bytes[at + i]) != std::tolower(static_cast<unsigned char>(text[i])))
      return false;
  return true;
}

// Leaves `info` empty, so a check carries a refusal or a result, never both. `fieldAt` counts from
// the start of the sector, not of the image.
BootSectorCheck Refuse(BootSectorFault fault, std::size_t fieldAt, std::uint64_t found = 0) {
  BootSectorCheck check;
  check.refusal = BootSectorRefusal{fault, fieldAt, found};
  return check;
}

}  // namespace

std::uint32_t BootSectorInfo::SectorsPerBlock() const {
  // Zero must be caught before the division, as a default-constructed info has it. Sectors of 512
  // bytes give 32 to a block, 4096 give 4.
  if (bytesPerSector == 0 || bytesPerSector > kMetadataBlockSize) return 0;
  return static_cast<std::uint32_t>(kMetadataBlockSize / bytesPerSector);
}

std::uint64_t BootSectorInfo::BlockCount() const {
  const std::uint32_t perBlock = SectorsPerBlock();
  // A partial block at the end is not counted: 100 sectors of 512 bytes make 3 blocks, with 4
  // sectors left over.
  return perBlock ? volumeSectors / perBlock : 0;
}

std::optional<std::uint64_t> BootSectorInfo::VolumeBytes() const {
  // Dividing the limit finds an overflow without causing one. With 512-byte sectors the largest
  // count that passes is 2^55 - 1, since 2^55 sectors would need exactly 2^64 bytes.
  if (bytesPerSector != 0 &&
      volumeSectors > std::numeric_limits<std::uint64_t>::max() / bytesPerSector)
    return std::nullopt;
  return volumeSectors * bytesPerSector;
}

std::string DescribeRefusal(const BootSectorRefusal& refusal) {
  switch (refusal.fault) {
    case BootSectorFault::kShort: return "the image ends before 512 bytes there";
    case BootSectorFault::kNoName: return "no \"ReFS\" name at byte 3";
    case BootSectorFault::kNoSignature: return "no \"FSRS\" signature at byte 16";
    case BootSectorFault::kStructureLength:
      return fmt::format("structure length {}, not 512", refusal.found);
    case BootSectorFault::kBytesPerSector:
      return fmt::format("bytes per sector {} is not a multiple of 512", refusal.found);
    case BootSectorFault::kClusterSize:
      return fmt::format("clusters of {} bytes; only 64 KiB clusters are read", refusal.found);
    case BootSectorFault::kLaterClusterSize:
      return fmt::format("clusters of {} bytes; a 3.x volume has 4 KiB or 64 KiB clusters",
                         refusal.found);
    case BootSectorFault::kNegativeSectorCount: return "a negative sector count";
  }
  // Every listed fault returns above, so only a value outside the enumeration gets here.
  return "refused";
}

BootSectorCheck CheckBootSector(std::span<const std::uint8_t> bytes) {
  // Must come first: taking the first 512 bytes of a shorter span is undefined. Bytes beyond 512
  // are ignored.
  if (bytes.size() < kBootSectorSize) return Refuse(BootSectorFault::kShort, 0);
  const WholeSector sector = bytes.first<kBootSectorSize>();
  if (!SameLetters(sector, kNameAt, "ReFS", kNameCompared))
    return Refuse(BootSectorFault::kNoName, kNameAt);
  if (!SameLetters(sector, kSignatureAt, "FSRS", 4))
    return Refuse(BootSectorFault::kNoSignature, kSignatureAt);
  const auto length = Field<std::uint16_t, kLengthAt>(sector);
  const auto volumeSectors = Field<std::int64_t, kVolumeSectorsAt>(sector);
  const auto bytesPerSector = Field<std::uint32_t, kBytesPerSectorAt>(sector);
  const auto sectorsPerCluster = Field<std::uint32_t, kSectorsPerClusterAt>(sector);
  if (length != kBootSectorSize)
    return Refuse(BootSectorFault::kStructureLength, kLengthAt, length);
  // Zero needs its own test, because 0 % 512 is 0 and would pass as a multiple.
  if (bytesPerSector == 0 || bytesPerSector % kSectorUnit != 0)
    return Refuse(BootSectorFault::kBytesPerSector, kBytesPerSectorAt, bytesPerSector);
  // The searches compare the product in 32 bits, so this does too.
  const auto clusterBytes = static_cast<std::uint32_t>(bytesPerSector * sectorsPerCluster);
  const bool later = sector[kMajorVersionAt] >= 3;
  // The refusal carries the full 64-bit product, not the 32-bit one compared: 65536 bytes times
  // 65536 sectors compares as 0 but is reported as 4294967296.
  if (later && clusterBytes != kClusterBytes && clusterBytes != kSmallClusterBytes)
    return Refuse(BootSectorFault::kLaterClusterSize, kSectorsPerClusterAt,
                  std::uint64_t{bytesPerSector} * sectorsPerCluster);
  if (!later && clusterBytes != kClusterBytes)
    return Refuse(BootSectorFault::kClusterSize, kSectorsPerClusterAt,
                  std::uint64_t{bytesPerSector} * sectorsPerCluster);
  // Has to precede the unsigned conversion below, where -1 would turn into 2^64 - 1 sectors.
  if (volumeSectors < 0)
    return Refuse(BootSectorFault::kNegativeSectorCount, kVolumeSectorsAt,
                  static_cast<std::uint64_t>(volumeSectors));
  BootSectorInfo info;
  for (std::size_t i = 0; i < kNameField; ++i) {
    const std::uint8_t c = sector[kNameAt + i];
    if (c == 0) break;
    // Unprintable bytes from the disk become '?', so the name can go into a message; its letters
    // keep the case found.
    info.fileSystemName.push_back(std::isprint(c) ? static_cast<char>(c) : '?');
  }
  while (!info.fileSystemName.empty() && info.fileSystemName.back() == ' ')
    info.fileSystemName.pop_back();
  info.volumeSectors = static_cast<std::uint64_t>(volumeSectors);
  info.bytesPerSector = bytesPerSector;
  info.sectorsPerCluster = sectorsPerCluster;
  info.majorVersion = sector[kMajorVersionAt];
  info.minorVersion = sector[kMinorVersionAt];
  // Taken as found, zero included; for earlier versions it keeps its default of 0.
  if (later) info.containerBytes = Field<std::uint64_t, kContainerBytesAt>(sector);
  BootSectorCheck check;
  check.info = std::move(info);
  return check;
}

BootSectorCheck ProbeBootSector(ImageSource& image, std::uint64_t byteOffset) {
  std::array<std::uint8_t, kBootSectorSize> sector{};
  // Returning here keeps a partly filled buffer from being judged as a sector.
  if (!ReadExactly(image, byteOffset, sector)) return Refuse(BootSectorFault::kShort, 0);
  return CheckBootSector(sector);
}

std::optional<std::uint64_t> VolumeEnd(const BootSectorCheck& boot, std::uint64_t byteOffset) {
  if (!boot.info) return std::nullopt;
  const std::optional<std::uint64_t> bytes = boot.info->VolumeBytes();
  // Comparing with the room left above `byteOffset` cannot wrap, whereas testing the sum could.
  if (!bytes || *bytes > std::numeric_limits<std::uint64_t>::max() - byteOffset)
    return std::nullopt;
  return byteOffset + *bytes;
}

std::uint32_t ChooseSectorSize(const BootSectorCheck& boot, const ImageSource& image,
                               std::uint32_t preferred) {
  // An accepted sector can still be passed over: 32 KiB sectors, two to a cluster, make valid 64
  // KiB clusters but hold no whole number of sectors per 16 KiB block, so the choice falls
  // through.
  if (boot.info && boot.info->SectorsPerBlock() != 0) return boot.info->bytesPerSector;
  // A `preferred` of 0 means no preference; the image's native size is then asked for, and the
  // default used if it has none.
  if (preferred != 0) return preferred;
  return image.NativeSectorSize().value_or(kDefaultSectorSize);
}

// Reads the image on each call; a caller that already holds a check can use the other overload
// instead.
std::uint32_t ChooseSectorSize(ImageSource& image, std::uint64_t byteOffset,
                               std::uint32_t preferred) {
  return ChooseSectorSize(ProbeBootSector(image, byteOffset), image, preferred);
}

}  // namespace refsdig::host
