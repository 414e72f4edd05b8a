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

bool HasText(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view text) {
  return at <= bytes.size() && text.size() <= bytes.size() - at &&
         std::memcmp(bytes.data() + at, text.data(), text.size()) == 0;
}

}  // namespace

std::string DescribeSectorsAt(ImageSource& image, std::uint64_t byteOffset) {
  std::array<std::uint8_t, kLooked> buffer{};
  const std::optional<std::size_t> got = image.ReadAt(byteOffset, buffer);
  if (!got) return "nothing that could be read";
  const std::span<const std::uint8_t> bytes(buffer.data(), *got);
  if (bytes.size() < kBootSignatureAt + 2) return "nothing: the image ends there";
  for (const std::size_t sector : kGptHeaderSectorSizes)
    if (HasText(bytes, sector, kGptSignature)) return "a GPT partition table";
  if (HasText(bytes, kOemNameAt, "NTFS    ")) return "an NTFS boot sector";
  if (HasText(bytes, kOemNameAt, "EXFAT   ")) return "an exFAT boot sector";
  if (HasText(bytes, kFat16TypeAt, "FAT1") || HasText(bytes, kFat32TypeAt, "FAT32   "))
    return "a FAT boot sector";
  if (LoadLE<std::uint16_t>(bytes, kExtSuperblockAt + kExtMagicInSuperblock) == kExtMagic)
    return "an ext2/3/4 file system";
  if (bytes[kBootSignatureAt] == 0x55 && bytes[kBootSignatureAt + 1] == 0xAA) {
    for (std::size_t entry = 0; entry < 4; ++entry)
      if (bytes[kMbrPartitionsAt + entry * kMbrEntrySize + kMbrTypeInEntry] == kProtectiveMbrType)
        return "a GPT partition table";
    return "an MBR partition table";
  }
  const std::span<const std::uint8_t> first = bytes.first(kBootSignatureAt + 2);
  if (std::all_of(first.begin(), first.end(), [](std::uint8_t b) { return b == 0; }))
    return "only zeros";
  return "nothing this tool knows";
}

}  // namespace refsdig::host
