// The partition table at the start of a disk image, MBR or GPT (behind its
// protective MBR), read with util-linux's libblkid, and which of its entries
// hold a ReFS volume. Everything in a table is hostile: entries are taken
// only as far as the image reaches, their count is bounded, and a GPT header
// that claims an entry array larger than any real one is refused before the
// library would read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/image/boot_sector_probe.h"
#include "host/image/image_source.h"

namespace refsdig::host {

struct TableEntry {
  int number = 0;  // as the table numbers it: GPT slot, MBR 1-4 and 5 on for logical ones
  std::uint64_t firstSector = 0;  // in the table's sectors
  std::uint64_t sectorCount = 0;
  std::string type;                    // "0x07" for an MBR entry, the type GUID for a GPT one
  std::string typeName;                // of the common types; else empty
  std::string name;                    // a GPT entry's name (from disk, hostile); else empty
  bool extended = false;               // an MBR container of logical partitions
  bool pastImageEnd = false;           // reaches beyond the image
  std::optional<BootSectorInfo> refs;  // a ReFS boot sector at its first sector
};

struct PartitionTable {
  std::string kind;                               // "MBR" or "GPT"
  std::string diskId;                             // MBR disk signature or GPT disk GUID, when set
  std::uint32_t sectorSize = kDefaultSectorSize;  // the unit of every entry
  std::vector<TableEntry> entries;                // in table order
  std::vector<std::string> notes;                 // what was left out, and why

  [[nodiscard]] std::uint64_t ByteOf(const TableEntry& entry) const {
    return entry.firstSector * sectorSize;
  }
  [[nodiscard]] const TableEntry* Entry(int number) const;
  [[nodiscard]] std::vector<const TableEntry*> ReFSEntries() const;
};

// More entries than any table a disk tool writes; the rest are left out.
constexpr std::size_t kMaxTableEntries = 256;

// The table at the image's start, read in `sectorSize` sectors, or when that
// is 0 in 512- and 4096-byte sectors (the size under which the table holds a
// ReFS volume, else the first under which there is a table). None when there
// is no MBR or GPT, or the image is too small to hold one.
std::optional<PartitionTable> ReadPartitionTable(ImageSource& image, std::uint32_t sectorSize);

}  // namespace refsdig::host
