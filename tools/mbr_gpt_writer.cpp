/*
 * Writes the partition table that lists a disk's volumes, either an MBR or a GPT with its
 * protective MBR and backup copy, and returns the same facts for the manifest.
 * PartitionTableSectors tells how many sectors to keep free at each end of the disk, and WriteGpt
 * takes its usable range from the same numbers. WritePartitionTable picks the writer for the kind;
 * each writer checks all partitions and fills its sectors in memory before the first write, so a
 * DescriptionError leaves no part of a table in the image. Partition i is taken to be volume i,
 * and the identifiers are drawn from the disk's seed.
 */
#include "tools/mbr_gpt_writer.h"

#include <algorithm>
#include <array>
#include <span>

#include <zlib.h>

#include "tools/content_stream.h"
#include "tools/ondisk_layout.h"
#include "tools/utf16.h"

namespace refsdig::mkimage {

namespace {

using layout::Put;
using layout::PutBytes;
using Guid = std::array<std::uint8_t, 16>;

// The CRC-32 of GPT headers and entry arrays is zlib's (reflected, polynomial
// 0xEDB88320, initial and final value all ones).
std::uint32_t Crc32(std::span<const std::uint8_t> bytes) {
  // zlib does the initial and final inversion itself, so a fresh checksum starts from 0 here, not
  // from all ones.
  return static_cast<std::uint32_t>(crc32_z(0, bytes.data(), bytes.size()));
}

// ---- MBR (the first 512 bytes of sector 0, whatever the sector size) -----
constexpr std::size_t kMbrDiskSignatureAt = 440;  // u32
constexpr std::size_t kMbrEntriesAt = 446;        // four entries of 16 bytes
constexpr std::size_t kMbrEntrySize = 16;
constexpr std::size_t kMbrEntryCount = 4;
// The four entries end exactly here: 446 + 4 * 16 = 510.
constexpr std::size_t kMbrBootSignatureAt = 510;  // u16
// Little-endian on disk: 0x55 at offset 510, then 0xAA at 511.
constexpr std::uint16_t kMbrBootSignature = 0xAA55;
constexpr std::size_t kMbrEntryFirstChsAt = 1;  // 3 bytes
constexpr std::size_t kMbrEntryTypeAt = 4;
constexpr std::size_t kMbrEntryLastChsAt = 5;   // 3 bytes
constexpr std::size_t kMbrEntryFirstLbaAt = 8;  // u32
constexpr std::size_t kMbrEntrySectorsAt = 12;  // u32
constexpr std::uint8_t kMbrTypeVolume = 0x07;
// Makes tools that know only the MBR see the disk as occupied instead of empty.
constexpr std::uint8_t kMbrTypeProtective = 0xEE;
// The most an entry's 32-bit start and length fields can hold; with 512-byte sectors that is just
// under 2 TiB.
constexpr std::uint64_t kMbrMaxSectors = 0xFFFFFFFFu;
// Cylinder 1023, head 254, sector 63: past what CHS can say, so readers go by
// the LBA fields, as they do for any disk of today's size.
constexpr std::array<std::uint8_t, 3> kChsUseLba = {0xFE, 0xFF, 0xFF};
// The protective entry starts at CHS 0/0/2 (LBA 1) and ends as far as CHS goes.
constexpr std::array<std::uint8_t, 3> kChsProtectiveFirst = {0x00, 0x02, 0x00};
constexpr std::array<std::uint8_t, 3> kChsProtectiveLast = {0xFF, 0xFF, 0xFF};

// ---- GPT ------------------------------------------------------------------
constexpr std::uint64_t kGptHeaderSector = 1;
constexpr std::uint64_t kGptEntriesSector = 2;
constexpr std::uint32_t kGptEntryCount = 128;
constexpr std::uint32_t kGptEntrySize = 128;
// 128 * 128 = 16384 bytes. The whole array is written and checksummed however few entries are in
// use.
constexpr std::uint32_t kGptEntryArrayBytes = kGptEntryCount * kGptEntrySize;
// The checksum covers these bytes only; the rest of the header's sector stays zero.
constexpr std::uint32_t kGptHeaderSize = 92;
constexpr std::uint64_t kGptSignature = 0x5452415020494645ull;  // "EFI PART"
constexpr std::uint32_t kGptRevision = 0x00010000;
constexpr std::size_t kGptRevisionAt = 8;        // u32
constexpr std::size_t kGptHeaderSizeAt = 12;     // u32
constexpr std::size_t kGptHeaderCrcAt = 16;      // u32, over the header with this field zero
constexpr std::size_t kGptMySectorAt = 24;       // u64
constexpr std::size_t kGptOtherSectorAt = 32;    // u64, the other copy's header
constexpr std::size_t kGptFirstUsableAt = 40;    // u64
constexpr std::size_t kGptLastUsableAt = 48;     // u64, inclusive
constexpr std::size_t kGptDiskGuidAt = 56;       // 16 bytes
constexpr std::size_t kGptEntriesSectorAt = 72;  // u64, this copy's entry array
constexpr std::size_t kGptEntryCountAt = 80;     // u32
constexpr std::size_t kGptEntrySizeAt = 84;      // u32
constexpr std::size_t kGptEntriesCrcAt = 88;     // u32
constexpr std::size_t kGptEntryTypeAt = 0;       // 16 bytes
constexpr std::size_t kGptEntryGuidAt = 16;      // 16 bytes
constexpr std::size_t kGptEntryFirstAt = 32;     // u64
constexpr std::size_t kGptEntryLastAt = 40;      // u64, inclusive
constexpr std::size_t kGptEntryNameAt = 56;      // 36 UTF-16LE code units
// 36 units of 2 bytes from offset 56 reach offset 128, the end of the entry, so a longer name
// would run into the next one.
constexpr std::size_t kGptNameUnits = 36;
// The basic-data partition type, EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, in its
// stored form: the first three fields little-endian.
constexpr Guid kBasicDataType = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                 0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
// Mixed into the disk's seed by both writers, so that the identifiers start from a seed value of
// their own.
constexpr std::uint64_t kGuidSeedSalt = 0x6770742D67756964ull;

// Rounds up to whole sectors: 32 for 512-byte sectors, 4 for 4096, and 11 for 1536, where the last
// sector is only partly used.
std::uint64_t EntryArraySectors(std::uint32_t sector_size) {
  return (kGptEntryArrayBytes + sector_size - 1) / sector_size;
}

std::string HexByte(std::uint8_t b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  return {kDigits[b >> 4], kDigits[b & 15]};
}

// The usual text form: the first three fields as numbers, the rest as bytes.
std::string GuidText(const Guid& g) {
  // Position i holds the index of the stored byte to print there. The first three fields, of 4, 2
  // and 2 bytes, are stored little-endian and so are read backwards: stored A2 A0 D0 EB prints as
  // EBD0A0A2.
  static constexpr std::array<int, 16> kOrder = {3, 2, 1,  0,  5,  4,  7,  6,
                                                 8, 9, 10, 11, 12, 13, 14, 15};
  std::string text;
  for (std::size_t i = 0; i < kOrder.size(); ++i) {
    // Hyphens after 4, 6, 8 and 10 bytes give the 8-4-4-4-12 digit groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += HexByte(g[static_cast<std::size_t>(kOrder[i])]);
  }
  return text;
}

// A random (version 4) GUID from the disk's seed, so the same description
// always gives the same identifiers.
Guid SeededGuid(SeededRandom& random) {
  Guid g{};
  Put<std::uint64_t>(g, 0, random.Next());
  Put<std::uint64_t>(g, 8, random.Next());
  // Byte 7 is the high byte of the little-endian third field, so 0xB3 becomes 0x43 and that group
  // of the text starts with 4. Both fixes must follow the random fill, which would overwrite them.
  g[7] =
      static_cast<std::uint8_t>((g[7] & 0x0F) | 0x40);  // version, high nibble of the third field
  // The top two bits become binary 10: 0xF5 turns into 0xB5.
  g[8] = static_cast<std::uint8_t>((g[8] & 0x3F) | 0x80);  // variant
  return g;
}

// The longest start of the label, cut between code points, that fits the
// entry's 36 code units.
std::string EntryName(const std::string& label) {
  // With the whole label known to be valid, the loop below can take each sequence's length from
  // its lead byte alone.
  if (!Utf8ToUtf16(label)) throw DescriptionError("volume label is not UTF-8");
  std::size_t units = 0, end = 0;
  while (end < label.size()) {
    const auto lead = static_cast<unsigned char>(label[end]);
    const std::size_t bytes = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // A 4-byte sequence is a code point above U+FFFF, which UTF-16 stores as a surrogate pair.
    // After 35 ASCII letters such a character would need units 36 and 37, so it is dropped whole
    // and the name keeps the 35 letters.
    const std::size_t needs = bytes == 4 ? 2 : 1;
    if (units + needs > kGptNameUnits) break;
    units += needs;
    end += bytes;
  }
  return label.substr(0, end);
}

// Fills one 16-byte entry; entry 1 starts at 446 + 16 = 462. The status byte at its front is left
// as it was, zero in a fresh sector, which means not bootable. Start and length are narrowed to 32
// bits here, so callers must have limited them to kMbrMaxSectors.
void PutMbrEntry(std::span<std::uint8_t> sector, std::size_t index, std::uint8_t type,
                 const std::array<std::uint8_t, 3>& first_chs,
                 const std::array<std::uint8_t, 3>& last_chs, std::uint64_t first_lba,
                 std::uint64_t sectors) {
  const std::size_t at = kMbrEntriesAt + index * kMbrEntrySize;
  PutBytes(sector, at + kMbrEntryFirstChsAt, first_chs);
  Put<std::uint8_t>(sector, at + kMbrEntryTypeAt, type);
  PutBytes(sector, at + kMbrEntryLastChsAt, last_chs);
  Put<std::uint32_t>(sector, at + kMbrEntryFirstLbaAt, static_cast<std::uint32_t>(first_lba));
  Put<std::uint32_t>(sector, at + kMbrEntrySectorsAt, static_cast<std::uint32_t>(sectors));
}

std::string PartitionName(std::size_t i) { return "volume " + std::to_string(i); }

ManifestPartitionTable WriteMbr(const std::vector<PartitionPlace>& partitions,
                                std::uint32_t sector_size, std::uint64_t seed, ImageFile& image) {
  if (partitions.size() > kMbrEntryCount)
    throw DescriptionError("an MBR lists at most 4 partitions, not " +
                           std::to_string(partitions.size()));
  ManifestPartitionTable table;
  table.kind = PartitionTable::kMbr;
  // Starts zero-filled, so entries that are not used keep type 0, which marks them as empty.
  std::vector<std::uint8_t> sector(sector_size);
  SeededRandom random(Mix64(seed ^ kGuidSeedSalt));
  const auto signature =
      static_cast<std::uint32_t>(random.Next() | 1);  // never 0, which means "none"
  Put<std::uint32_t>(sector, kMbrDiskSignatureAt, signature);
  table.disk_id = "0x";
  // Goes from the highest byte down, so the text reads as a number although the bytes on disk are
  // in little-endian order.
  for (int shift = 24; shift >= 0; shift -= 8)
    table.disk_id += HexByte(static_cast<std::uint8_t>(signature >> shift));
  for (std::size_t i = 0; i < partitions.size(); ++i) {
    const PartitionPlace& p = partitions[i];
    // Sector 0 holds the MBR itself.
    if (p.first_sector < 1)
      throw DescriptionError(PartitionName(i) + " starts inside the partition table");
    // Tested before PutMbrEntry, whose casts would silently drop the upper bits of a larger value.
    if (p.first_sector > kMbrMaxSectors || p.sector_count > kMbrMaxSectors)
      throw DescriptionError(PartitionName(i) + " lies beyond what an MBR can address");
    PutMbrEntry(sector, i, kMbrTypeVolume, kChsUseLba, kChsUseLba, p.first_sector, p.sector_count);
    table.entries.push_back({.volume = static_cast<std::uint32_t>(i),
                             .first_sector = p.first_sector,
                             .sector_count = p.sector_count,
                             .type = "0x07"});
  }
  Put<std::uint16_t>(sector, kMbrBootSignatureAt, kMbrBootSignature);
  image.Write(0, sector);
  return table;
}

// One copy of the GPT header; its CRC covers the 92 bytes with the CRC field zero.
std::vector<std::uint8_t> GptHeader(std::uint32_t sector_size, std::uint64_t mine,
                                    std::uint64_t other, std::uint64_t entries,
                                    const ManifestPartitionTable& t, const Guid& disk_guid,
                                    std::uint32_t entries_crc) {
  // Serves both copies: the caller swaps `mine` and `other` and passes the start of that copy's
  // own entry array. Fields not set below stay zero.
  std::vector<std::uint8_t> sector(sector_size);
  Put<std::uint64_t>(sector, 0, kGptSignature);
  Put<std::uint32_t>(sector, kGptRevisionAt, kGptRevision);
  Put<std::uint32_t>(sector, kGptHeaderSizeAt, kGptHeaderSize);
  Put<std::uint64_t>(sector, kGptMySectorAt, mine);
  Put<std::uint64_t>(sector, kGptOtherSectorAt, other);
  Put<std::uint64_t>(sector, kGptFirstUsableAt, t.first_usable_sector);
  Put<std::uint64_t>(sector, kGptLastUsableAt, t.last_usable_sector);
  PutBytes(sector, kGptDiskGuidAt, disk_guid);
  Put<std::uint64_t>(sector, kGptEntriesSectorAt, entries);
  Put<std::uint32_t>(sector, kGptEntryCountAt, kGptEntryCount);
  Put<std::uint32_t>(sector, kGptEntrySizeAt, kGptEntrySize);
  Put<std::uint32_t>(sector, kGptEntriesCrcAt, entries_crc);
  // Must stay the last field written: until now its own four bytes are zero, as the checksum
  // requires, and any header field changed afterwards would make it wrong.
  Put<std::uint32_t>(sector, kGptHeaderCrcAt, Crc32(std::span(sector).first(kGptHeaderSize)));
  return sector;
}

// Lays out, from the front, the protective MBR, the header, the entry array, the usable sectors,
// the backup array and, in the last sector, the backup header. On 2081 sectors of 512 bytes the
// usable ones are 34 to 2047, the backup array takes 2048 to 2079 and the backup header 2080.
ManifestPartitionTable WriteGpt(const std::vector<PartitionPlace>& partitions,
                                std::uint32_t sector_size, std::uint64_t disk_sectors,
                                std::uint64_t seed, ImageFile& image) {
  const TableSectors reserved = PartitionTableSectors(PartitionTable::kGpt, sector_size);
  // Leaves at least one usable sector and keeps the subtractions below from wrapping.
  if (disk_sectors < reserved.head + reserved.tail + 1)
    throw DescriptionError("the disk is too small for a GPT");
  ManifestPartitionTable table;
  table.kind = PartitionTable::kGpt;
  table.primary_header_sector = kGptHeaderSector;
  table.backup_header_sector = disk_sectors - 1;
  table.first_usable_sector = reserved.head;
  table.last_usable_sector = disk_sectors - reserved.tail - 1;
  if (partitions.size() > kGptEntryCount)
    throw DescriptionError("a GPT lists at most 128 partitions, not " +
                           std::to_string(partitions.size()));

  SeededRandom random(Mix64(seed ^ kGuidSeedSalt));
  // The disk's GUID is drawn first, then one for each partition in order. Changing the order of
  // the draws would change the identifiers that a given seed yields.
  const Guid disk_guid = SeededGuid(random);
  table.disk_id = GuidText(disk_guid);
  // Whole sectors, zero-filled: an unused entry is recognized by its all-zero type GUID.
  std::vector<std::uint8_t> entries(EntryArraySectors(sector_size) * sector_size);
  for (std::size_t i = 0; i < partitions.size(); ++i) {
    const PartitionPlace& p = partitions[i];
    if (p.first_sector < table.first_usable_sector)
      throw DescriptionError(PartitionName(i) + " starts inside the partition table");
    // Written with subtractions so that no sum can wrap; the zero test comes first because 0 - 1
    // would. With a last usable sector of 2047, a partition at 2000 may have 48 sectors, since 47
    // <= 47, but not 49.
    if (p.sector_count == 0 || p.first_sector > table.last_usable_sector ||
        p.sector_count - 1 > table.last_usable_sector - p.first_sector)
      throw DescriptionError(PartitionName(i) +
                             " reaches into the backup partition table at the disk's end");
    const Guid unique = SeededGuid(random);
    const std::string name = EntryName(p.label);
    const std::size_t at = i * kGptEntrySize;
    PutBytes(entries, at + kGptEntryTypeAt, kBasicDataType);
    PutBytes(entries, at + kGptEntryGuidAt, unique);
    Put<std::uint64_t>(entries, at + kGptEntryFirstAt, p.first_sector);
    // The last sector is inclusive: 48 sectors from 2000 end at 2047.
    Put<std::uint64_t>(entries, at + kGptEntryLastAt, p.first_sector + p.sector_count - 1);
    // The conversion needs no check here: EntryName has refused labels that are not UTF-8 and cuts
    // only between code points. Units the name does not fill stay zero.
    PutBytes(entries, at + kGptEntryNameAt, Utf16Bytes(*Utf8ToUtf16(name)));
    table.entries.push_back({.volume = static_cast<std::uint32_t>(i),
                             .first_sector = p.first_sector,
                             .sector_count = p.sector_count,
                             .type = GuidText(kBasicDataType),
                             .guid = GuidText(unique),
                             .name = name});
  }
  // Covers the 128 entries without the padding after them: with 1536-byte sectors the buffer has
  // 16896 bytes, of which 16384 count. Both headers carry this value, as both arrays hold the same
  // bytes.
  const std::uint32_t entries_crc = Crc32(std::span(entries).first(kGptEntryArrayBytes));

  // The protective MBR covers the whole disk past sector 0, or as much of it
  // as 32 bits can say.
  std::vector<std::uint8_t> mbr(sector_size);
  PutMbrEntry(mbr, 0, kMbrTypeProtective, kChsProtectiveFirst, kChsProtectiveLast, kGptHeaderSector,
              std::min(disk_sectors - 1, kMbrMaxSectors));
  Put<std::uint16_t>(mbr, kMbrBootSignatureAt, kMbrBootSignature);
  image.Write(0, mbr);

  // The backup array stands directly before the backup header, the reverse of the order at the
  // front.
  const std::uint64_t backup_entries = table.backup_header_sector - EntryArraySectors(sector_size);
  image.Write(kGptHeaderSector * sector_size,
              GptHeader(sector_size, kGptHeaderSector, table.backup_header_sector,
                        kGptEntriesSector, table, disk_guid, entries_crc));
  image.Write(kGptEntriesSector * sector_size, entries);
  image.Write(backup_entries * sector_size, entries);
  image.Write(table.backup_header_sector * sector_size,
              GptHeader(sector_size, table.backup_header_sector, kGptHeaderSector, backup_entries,
                        table, disk_guid, entries_crc));
  return table;
}

}  // namespace

// `head` counts the sectors kept free from sector 0 on, so it is also the number of the first
// sector a partition may use; `tail` counts those at the disk's end.
TableSectors PartitionTableSectors(PartitionTable kind, std::uint32_t sector_size) {
  switch (kind) {
    case PartitionTable::kNone: return {};
    case PartitionTable::kMbr: return {1, 0};
    case PartitionTable::kGpt:
      // With 512-byte sectors the head is 2 + 32 = 34 and the tail 32 + 1 = 33, the one being the
      // backup header; with 4096-byte sectors they are 6 and 5.
      return {kGptEntriesSector + EntryArraySectors(sector_size),
              EntryArraySectors(sector_size) + 1};
  }
  return {};
}

// The partitions must come in the order of the volumes, since an entry's index is recorded as its
// volume number. Without a table nothing is written and the returned record is empty; an MBR does
// not need the disk's length, so only the GPT writer gets it.
ManifestPartitionTable WritePartitionTable(PartitionTable kind,
                                           const std::vector<PartitionPlace>& partitions,
                                           std::uint32_t sector_size, std::uint64_t disk_sectors,
                                           std::uint64_t seed, ImageFile& image) {
  switch (kind) {
    case PartitionTable::kNone: return {};
    case PartitionTable::kMbr: return WriteMbr(partitions, sector_size, seed, image);
    case PartitionTable::kGpt: return WriteGpt(partitions, sector_size, disk_sectors, seed, image);
  }
  return {};
}

}  // namespace refsdig::mkimage
