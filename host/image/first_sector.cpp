/*
 * Reads one 8 KiB window at an offset and names what lies there from fixed signatures; a separate
 * mapping turns that result into a phrase for messages. The first test that matches wins, so their
 * order matters. NTFS and FAT boot sectors also end in 0x55 0xAA, which is why the partition table
 * test comes after the file systems.
 */
#include "host/image/first_sector.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string_view>

#include "host/base/le_bytes.h"

namespace refsdig::host {
namespace {

// Enough for an ext superblock (at 1024) and a GPT header behind 4 KiB
// sectors (at 4096).
constexpr std::size_t kLooked = 8192;

constexpr std::size_t kBootSignatureAt = 510;  // 0x55 0xAA
constexpr std::size_t kMbrPartitionsAt = 446;  // four 16-byte entries
constexpr std::size_t kMbrEntrySize = 16;
constexpr std::size_t kMbrTypeInEntry = 4;
constexpr std::uint8_t kProtectiveMbrType = 0xEE;
constexpr std::size_t kOemNameAt = 3;
constexpr std::size_t kFat16TypeAt = 54;
constexpr std::size_t kFat32TypeAt = 82;
constexpr std::size_t kExtSuperblockAt = 1024;
constexpr std::size_t kExtMagicInSuperblock = 56;
constexpr std::uint16_t kExtMagic = 0xEF53;
constexpr std::string_view kGptSignature = "EFI PART";
constexpr std::size_t kGptHeaderSectorSizes[] = {512, 4096};

// The first comparison keeps the subtraction from wrapping, so text that would run past the bytes
// is simply not found: 8 characters at 8190 of 8192 do not fit in the 2 left.
bool HasText(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view text) {
  return at <= bytes.size() && text.size() <= bytes.size() - at &&
         std::memcmp(bytes.data() + at, text.data(), text.size()) == 0;
}

}  // namespace

SectorsHold IdentifySectorsAt(ImageSource& image, std::uint64_t byteOffset) {
  std::array<std::uint8_t, kLooked> buffer{};
  const std::optional<std::size_t> got = image.ReadAt(byteOffset, buffer);
  if (!got) return SectorsHold::kUnreadable;
  const std::span<const std::uint8_t> bytes(buffer.data(), *got);
  if (bytes.size() < kBootSignatureAt + 2) return SectorsHold::kImageEnds;
  // The GPT header sits in the second sector, so its byte position depends on the sector size and
  // both are tried.
  for (const std::size_t sector : kGptHeaderSectorSizes)
    if (HasText(bytes, sector, kGptSignature)) return SectorsHold::kGptTable;
  if (HasText(bytes, kOemNameAt, "NTFS    ")) return SectorsHold::kNtfs;
  if (HasText(bytes, kOemNameAt, "EXFAT   ")) return SectorsHold::kExFat;
  // The shorter text matches FAT12 and FAT16 alike.
  if (HasText(bytes, kFat16TypeAt, "FAT1") || HasText(bytes, kFat32TypeAt, "FAT32   "))
    return SectorsHold::kFat;
  // Comes before the zeros test because ext leaves its first 1024 bytes to a boot loader, and they
  // are often all zero.
  if (LoadLE<std::uint16_t>(bytes, kExtSuperblockAt + kExtMagicInSuperblock) == kExtMagic)
    return SectorsHold::kExt;
  if (bytes[kBootSignatureAt] == 0x55 && bytes[kBootSignatureAt + 1] == 0xAA) {
    // A protective entry in any of the four slots means GPT even when no header was found above.
    // The second slot's type byte, for example, is at 446 + 16 + 4 = 466.
    for (std::size_t entry = 0; entry < 4; ++entry)
      if (bytes[kMbrPartitionsAt + entry * kMbrEntrySize + kMbrTypeInEntry] == kProtectiveMbrType)
        return SectorsHold::kGptTable;
    return SectorsHold::kMbrTable;
  }
  const std::span<const std::uint8_t> first = bytes.first(kBootSignatureAt + 2);
  if (std::all_of(first.begin(), first.end(), [](std::uint8_t b) { return b == 0; }))
    return SectorsHold::kZeros;
  return SectorsHold::kUnknown;
}

std::string DescribeSectors(SectorsHold held) {
  switch (held) {
    case SectorsHold::kUnreadable: return "nothing that could be read";
    case SectorsHold::kImageEnds: return "nothing: the image ends there";
    case SectorsHold::kGptTable: return "a GPT partition table";
    case SectorsHold::kNtfs: return "an NTFS boot sector";
    case SectorsHold::kExFat: return "an exFAT boot sector";
    case SectorsHold::kFat: return "a FAT boot sector";
    case SectorsHold::kExt: return "an ext2/3/4 file system";
    case SectorsHold::kMbrTable: return "an MBR partition table";
    case SectorsHold::kZeros: return "only zeros";
    case SectorsHold::kUnknown: break;
  }
  return "nothing this tool knows";
}

}  // namespace refsdig::host
