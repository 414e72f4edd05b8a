// The plan of one volume: every directory, file and table it will hold, with
// the names, defaults, run shapes, extent trees and table nodes the writer
// chose, before any block has a place. Allocation gives the blocks their
// places, encoding fills in the checksums, the manifest reads it all back.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tools/content_stream.h"
#include "tools/description.h"
#include "tools/manifest.h"
#include "tools/ondisk_layout.h"

namespace refsdig::mkimage {

// ---- Fixed choices of the writer -------------------------------------------
// Checkpoint generations: the first checkpoint is the newer one; live tables
// were written by the older one, deleted tables and stale copies before that.
// A volume whose files have histories went through one more checkpoint for
// each older version, so its newest generation is that much higher (see
// VolumePlan::newest_generation); these are the values of a volume without.
inline constexpr std::uint64_t kNewestGeneration = 10;
inline constexpr std::uint64_t kTableGeneration = kNewestGeneration - 1;
inline constexpr std::uint8_t kDefaultFileAttributes = 0x20;
inline constexpr std::uint8_t kDefaultDirectoryAttributes = 0x10;

// What a volume needs to know of the disk around it.
struct DiskPlace {
  std::uint32_t sector_size = 512;
  std::uint64_t sector_count = 0;
  bool allow_metadata_in_tail = false;
  std::uint64_t seed = 1;
  std::uint32_t volume_index = 0;
};

// Bytes per sector the volume uses, and its first and past-the-end bytes on the disk.
std::uint32_t VolumeBytesPerSector(const VolumeDescription& volume, const DiskPlace& place);
std::uint64_t VolumeStartByte(const VolumeDescription& volume, const DiskPlace& place);
std::uint64_t VolumeEndByte(const VolumeDescription& volume, const DiskPlace& place);

struct VolumeGeometry {
  std::uint32_t bytes_per_sector = 0, sectors_per_cluster = 0, sectors_per_block = 0;
  std::uint64_t start_byte = 0;  // of the volume on the disk
  std::uint64_t block_count = 0;
  std::uint64_t usable_end = 0;  // past the last block that may hold anything
  std::uint64_t tail_byte = 0;   // where the disk's last 31 sectors start
  std::uint32_t record_header = layout::kFileRecordHeaderLength;
  [[nodiscard]] std::uint64_t BlockByte(std::uint64_t block) const {
    return start_byte + block * layout::kBlockSize;
  }
};

// ---- Tables ------------------------------------------------------------------
enum class EntryKind : std::uint8_t {
  kDirMetadata,
  kFile,
  kLink,
  kObject,
  kLabel,
  kVolumeInfo,
  kVolumeState
};

// One entry of a table: what it is (an index into the plan's directories,
// files or objects), whether it is in its node's key index, and its size.
struct EntryRef {
  EntryKind kind;
  bool live;
  std::uint32_t index;
  std::uint32_t size;
};

struct NodePlan {
  std::uint32_t begin = 0;  // entries (leaves) or nodes of the level below
  std::uint32_t end = 0;
  std::uint64_t block = 0;     // set by allocation
  std::uint64_t checksum = 0;  // set by encoding
  std::int64_t largest = -1;   // index of the largest live entry below, if any
};

struct TablePlan {
  std::uint64_t object_id = 0;
  std::uint64_t sequence = kTableGeneration;  // the generation that wrote it
  BranchForm branch_form = BranchForm::kBlockReferenceKey;
  bool referenced = true;
  std::vector<EntryRef> entries;
  std::vector<std::vector<NodePlan>> levels;  // [0] leaves ... back() the root alone
  [[nodiscard]] const NodePlan& Root() const { return levels.back().front(); }
};

// ---- Directories and files ---------------------------------------------------
// The child blocks of an extent tree that does not fit the record.
struct ExtentPlan {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> leaves;   // runs [first, last)
  std::vector<std::pair<std::uint32_t, std::uint32_t>> indexes;  // leaves [first, last)
  std::vector<std::uint64_t> leaf_blocks, leaf_checksums;
  std::vector<std::uint64_t> index_blocks, index_checksums;
  bool assigned = false;
};

struct DirItem {
  const DirectoryDescription* description = nullptr;
  std::int32_t parent = -1;
  std::u16string name16;
  std::string name, path;
  std::uint64_t object_id = 0;
  ItemState deletion = ItemState::kLive;  // its own state or its nearest deleted ancestor's
  Existence existence = Existence::kLive;
  FileTimes times;
  std::uint8_t attributes = kDefaultDirectoryAttributes;
  BranchForm branch_form = BranchForm::kBlockReferenceKey;
  std::vector<std::uint32_t> files;  // entries of its table, live and left in slack
  std::vector<std::uint32_t> links;  // sub-directory links, live and left in slack
  std::vector<std::uint32_t> children;
  std::uint32_t table = 0;
  std::vector<std::uint64_t> entry_blocks;
};

struct FileItem {
  const FileDescription* description = nullptr;
  std::uint32_t dir = 0;
  std::int32_t stale_copy = -1;
  std::u16string name16;
  std::string name, path;
  Existence existence = Existence::kLive;
  bool indexed = true;  // listed in its node's key index
  std::uint64_t size = 0;
  std::uint64_t record_value = 0;
  FileTimes times;
  std::uint8_t attributes = kDefaultFileAttributes;
  std::uint64_t seed = 0;
  std::vector<std::uint64_t> shape;  // block counts of its runs
  std::vector<Run> runs;             // set by allocation
  std::int32_t reuses = -1;
  std::int32_t reused_by = -1;
  ExtentForm extent_form = ExtentForm::kIndexedLeaf;
  std::unique_ptr<ExtentPlan> tree;  // child blocks, for the forms that have them
  std::array<std::uint8_t, 32> sha256{};
  std::vector<std::uint64_t> entry_blocks;

  // Histories. On a live file: its older versions, the oldest first. On an
  // older version: the live file, its number (1 the oldest), the next newer
  // version's item and how that one was written.
  std::vector<std::uint32_t> versions;
  std::int32_t version_of = -1;
  std::uint32_t version = 0;
  std::int32_t newer = -1;
  VersionRewrite rewrite = VersionRewrite::kNone;
  const FileVersionDescription* history = nullptr;  // what the description said of it
  // The generation of the first table block that held this version's entry;
  // its child extent blocks carry it too. 0: the table's own.
  std::uint64_t generation = 0;

  [[nodiscard]] bool IsOlderVersion() const { return version_of >= 0; }
  // An older version whose runs are those of the version after it (shared,
  // or written over in place): its data is not written, only hashed.
  [[nodiscard]] bool FollowsNewerRuns() const {
    return IsOlderVersion() && rewrite != VersionRewrite::kNewBlocks;
  }
};

// An older version of a directory's table, left where nothing refers to it:
// a stale copy the description asks for (a root leaf), or one of the copies
// of a leaf that the histories of its files left behind, written just
// before that table.
struct StalePlan {
  std::uint32_t dir = 0;
  const StaleCopyDescription* description = nullptr;  // none for a history's copy
  std::vector<EntryRef> entries;
  std::uint64_t block = 0;
  std::uint64_t sequence = 0;
  bool root = true;                 // a copy of the table's root, with its long header
  std::int32_t history_table = -1;  // a history's copy: the table whose leaf it copies
};

// An entry of the object table: a table's object id and which table it is.
struct ObjectRef {
  std::uint64_t object_id = 0;
  std::uint32_t table = 0;
};

struct VolumePlan {
  VolumePlan(const VolumeDescription& volume, const DiskPlace& disk)
      : description(volume), place(disk) {}
  const VolumeDescription& description;
  const DiskPlace& place;
  VolumeGeometry geometry;
  std::deque<DirItem> dirs;  // the root first, then in description order, depth first
  std::deque<FileItem> files;
  // The descriptions of older versions, made whole from the histories: the
  // older versions' items point into it.
  std::deque<FileDescription> version_descriptions;
  std::deque<TablePlan> tables;
  std::vector<StalePlan> stales;
  std::vector<ObjectRef> objects;
  std::uint32_t volume_table = 0, object_table = 0;
  std::vector<std::uint32_t> other_tables, system_tables;
  std::uint64_t newest_generation = kNewestGeneration;

  [[nodiscard]] std::uint64_t TableGeneration() const { return newest_generation - 1; }
  [[nodiscard]] std::uint64_t DeletedGeneration() const { return newest_generation - 2; }
  [[nodiscard]] std::uint64_t StaleGeneration() const { return newest_generation - 3; }
};

// The whole plan but the block places: geometry, the tree of directories and
// files with their defaults (drawn from `random`), data reuse, run shapes,
// extent trees and the nodes of every table. Raises DescriptionError for
// what cannot be written.
void PlanVolume(VolumePlan& plan, SeededRandom& random);

// Bytes of a file's extent node inside its record.
std::uint64_t ExtentNodeBytes(const FileItem& file);

}  // namespace refsdig::mkimage
