#include "host/image/boot_sector_probe.h"

#include <cctype>

#include "host/base/le_bytes.h"

namespace refsdig::host {
namespace {

constexpr std::size_t kNameAt = 3;
constexpr std::size_t kNameCompared = 4;  // "ReFS"
constexpr std::size_t kNameField = 8;
constexpr std::size_t kSignatureAt = 16;      // "FSRS"
constexpr std::size_t kLengthAt = 20;         // u16, must be 512
constexpr std::size_t kVolumeSectorsAt = 24;  // i64
constexpr std::size_t kBytesPerSectorAt = 32;
constexpr std::size_t kSectorsPerClusterAt = 36;
constexpr std::size_t kMajorVersionAt = 40;
constexpr std::size_t kMinorVersionAt = 41;
constexpr std::uint32_t kClusterBytes = 64 * 1024;
constexpr std::uint32_t kSectorUnit = 512;

bool SameLetters(std::span<const std::uint8_t> bytes, std::size_t at, const char* text,
                 std::size_t length) {
  if (at > bytes.size() || length > bytes.size() - at) return false;
  for (std::size_t i = 0; i < length; ++i)
    if (std::tolower(bytes[at + i]) != std::tolower(static_cast<unsigned char>(text[i])))
      return false;
  return true;
}

}  // namespace

std::uint32_t BootSectorInfo::SectorsPerBlock() const {
  if (bytesPerSector == 0 || bytesPerSector > kMetadataBlockSize) return 0;
  return static_cast<std::uint32_t>(kMetadataBlockSize / bytesPerSector);
}

std::uint64_t BootSectorInfo::BlockCount() const {
  const std::uint32_t perBlock = SectorsPerBlock();
  return perBlock ? volumeSectors / perBlock : 0;
}

BootSectorCheck CheckBootSector(std::span<const std::uint8_t> sector) {
  BootSectorCheck check;
  if (sector.size() < kBootSectorSize) {
    check.refusal = "fewer than 512 bytes";
    return check;
  }
  if (!SameLetters(sector, kNameAt, "ReFS", kNameCompared)) {
    check.refusal = "no \"ReFS\" name at byte 3";
    return check;
  }
  if (!SameLetters(sector, kSignatureAt, "FSRS", 4)) {
    check.refusal = "no \"FSRS\" signature at byte 16";
    return check;
  }
  BootSectorInfo info;
  const auto length = LoadLE<std::uint16_t>(sector, kLengthAt);
  const auto volumeSectors = LoadLE<std::int64_t>(sector, kVolumeSectorsAt);
  const auto bytesPerSector = LoadLE<std::uint32_t>(sector, kBytesPerSectorAt);
  const auto sectorsPerCluster = LoadLE<std::uint32_t>(sector, kSectorsPerClusterAt);
  if (!length || !volumeSectors || !bytesPerSector || !sectorsPerCluster) {
    check.refusal = "truncated";
    return check;
  }
  if (*length != kBootSectorSize) {
    check.refusal = "structure length " + std::to_string(*length) + ", not 512";
    return check;
  }
  if (*bytesPerSector == 0 || *bytesPerSector % kSectorUnit != 0) {
    check.refusal =
        "bytes per sector " + std::to_string(*bytesPerSector) + " is not a multiple of 512";
    return check;
  }
  if (static_cast<std::uint32_t>(*bytesPerSector * *sectorsPerCluster) != kClusterBytes) {
    check.refusal = "clusters of " +
                    std::to_string(std::uint64_t{*bytesPerSector} * *sectorsPerCluster) +
                    " bytes; only 64 KiB clusters are read";
    return check;
  }
  if (*volumeSectors < 0) {
    check.refusal = "a negative sector count";
    return check;
  }
  for (std::size_t i = 0; i < kNameField; ++i) {
    const std::uint8_t c = sector[kNameAt + i];
    if (c == 0) break;
    info.fileSystemName.push_back(std::isprint(c) ? static_cast<char>(c) : '?');
  }
  while (!info.fileSystemName.empty() && info.fileSystemName.back() == ' ')
    info.fileSystemName.pop_back();
  info.volumeSectors = static_cast<std::uint64_t>(*volumeSectors);
  info.bytesPerSector = *bytesPerSector;
  info.sectorsPerCluster = *sectorsPerCluster;
  info.majorVersion = sector[kMajorVersionAt];
  info.minorVersion = sector[kMinorVersionAt];
  check.info = info;
  return check;
}

}  // namespace refsdig::host
