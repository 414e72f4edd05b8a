// Builds the on-disk structures the complete search recognises, one field
// at a time, as a volume lays them out: boot sectors, table blocks with
// live and deleted entries, directory and file records with their extents.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/bytes.h"

namespace refsdig::test {

constexpr std::size_t kBlockBytes = 16384;
constexpr std::uint64_t kRootObject = 0x600;
constexpr std::uint64_t kChecksumInfoV1 = 0x0000000808020000;

// A boot sector of a volume with `bytesPerSector` sectors (64 KiB clusters).
Bytes BootSector(std::uint32_t bytesPerSector, std::int64_t volumeSectors);

struct Extent {
  std::uint64_t first;
  std::uint64_t count;
};

// A 48-byte extent record.
Bytes ExtentRecord(std::uint64_t first, std::uint64_t count);
// An entry: 16-byte header, key, value at the next multiple of 8.
Bytes Entry(const Bytes& key, const Bytes& value);
// An 8-byte key holding `value`, as volume-wide entries and directory
// metadata use.
Bytes NumberKey(std::uint64_t value);

struct DirectoryFields {
  std::uint64_t objectId;
  std::uint64_t parentObjectId = kRootObject;
  std::u16string name;
  std::uint8_t attributes = 0;
  std::uint64_t modificationTime = 0;
  std::uint32_t nameNodeElements = 2;  // the name node must list two
};
// The directory's own metadata entry (key 0x10).
Bytes DirectoryEntry(const DirectoryFields& directory);

struct FileFields {
  std::uint64_t directoryObjectId;
  std::uint64_t recordValue = 1;
  std::u16string name;
  std::uint64_t size = 0;
  std::uint8_t attributes = 0x20;
  std::uint64_t modificationTime = 0;
  std::vector<Extent> runs = {};                // extent records inline
  std::vector<std::uint64_t> childBlocks = {};  // or references to child extent blocks
};
// A file entry: name key, 1040-byte file record with its extent table.
Bytes FileEntry(const FileFields& file);

// A 16 KiB metadata block holding one table node.
class TableBlock {
 public:
  TableBlock(std::uint64_t blockNumber, std::uint64_t objectId)
      : blockNumber_(blockNumber), objectId_(objectId) {}

  // A live entry, listed in the key index.
  TableBlock& Live(const Bytes& entry) { return Add(entry, true); }
  // An entry in the node's free space, listed nowhere: a deleted one.
  TableBlock& Slack(const Bytes& entry) { return Add(entry, false); }

  [[nodiscard]] Bytes Build() const;

  // Positions in the built block.
  static constexpr std::size_t kNodeAt = 48 + 80;

 private:
  TableBlock& Add(const Bytes& entry, bool live);

  std::uint64_t blockNumber_;
  std::uint64_t objectId_;
  std::vector<std::pair<Bytes, bool>> entries_;
};

// The blocks a metadata walk starts from, for a volume at block 0 of its
// device: the superblock (block 30), two checkpoints (31, 32) naming the
// object table (33), and the object table referring to `tables`.
struct WalkStart {
  Bytes superblock, firstCheckpoint, secondCheckpoint, objectTable;
};
WalkStart MakeWalkStart(const std::vector<std::uint64_t>& tables);
// A 24-byte block reference.
Bytes BlockReference(std::uint64_t block);

// A disk image of `sectors` sectors of `sectorSize` bytes, zero-filled,
// to which structures are written at byte or sector positions.
struct Disk {
  Disk(std::uint32_t sectorSize, std::uint64_t sectors)
      : sectorSize(sectorSize), bytes(sectorSize * sectors) {}
  Disk& At(std::uint64_t sector, const Bytes& data);

  std::uint32_t sectorSize;
  std::vector<std::uint8_t> bytes;
};

}  // namespace refsdig::test
